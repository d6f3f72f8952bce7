# Tracewell's tests, included at the end of the top level (they use the
# project's test helpers). Paths are relative to this file.
set(tracewell_tests_dir ${CMAKE_CURRENT_LIST_DIR})
hublane_runtime_path(TRACEWELL_LIBRARY_FILE_RT "$<TARGET_FILE:tracewell>")

# The parts, linked directly: records, configuration, the writer over
# scripted files, and the platform services they use.
hublane_add_gtest(tracewell_unit_tests
  SOURCES
    ${tracewell_tests_dir}/config_test.cpp
    ${tracewell_tests_dir}/housekeeping_test.cpp
    ${tracewell_tests_dir}/platform_test.cpp
    ${tracewell_tests_dir}/record_test.cpp
    ${tracewell_tests_dir}/writer_test.cpp
  LIBS tracewell_core hublane_test_support)
target_compile_definitions(tracewell_unit_tests PRIVATE
  TRACEWELL_LIBRARY_FILE="${TRACEWELL_LIBRARY_FILE_RT}" TRACEWELL_TEST_PROCESS="tracewell_unit_tests")

# The built library through its entries, alone and loaded by Hublane.
set(tracewell_library_tests ${tracewell_tests_dir}/library_test.cpp ${tracewell_tests_dir}/hublane_cycle_test.cpp)
if(NOT WIN32)
  list(APPEND tracewell_library_tests ${tracewell_tests_dir}/posix_files_test.cpp)
endif()
hublane_add_gtest(tracewell_tests
  SOURCES ${tracewell_library_tests}
  LIBS fake_module_client hublane_test_support)
target_include_directories(tracewell_tests PRIVATE ${tracewell_tests_dir}/../include)
target_compile_definitions(tracewell_tests PRIVATE
  TRACEWELL_LIBRARY_FILE="${TRACEWELL_LIBRARY_FILE_RT}" TRACEWELL_TEST_PROCESS="tracewell_tests"
  TRACEWELL_VERSION="${PROJECT_VERSION}")
add_dependencies(tracewell_tests tracewell fake_module)

# Exactly the four entries are exported; on Windows only system DLLs are
# imported.
if(WIN32)
  add_test(NAME tracewell_binary COMMAND bash ${tracewell_tests_dir}/check_tracewell_binary.sh windows $<TARGET_FILE:tracewell>)
else()
  add_test(NAME tracewell_binary COMMAND bash ${tracewell_tests_dir}/check_tracewell_binary.sh linux $<TARGET_FILE:tracewell>)
endif()
