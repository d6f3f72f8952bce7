# HlParallel's tests: the record decoding, the driver requests through the
# seam, and the module through Hublane's exports with a pipe, a
# pseudo-terminal or a file standing in for the port. Included at the end
# of the top-level directory, after tests/ set up the test support.
set(hlparallel_tests_dir ${PROJECT_SOURCE_DIR}/modules/parallel/tests)
hublane_add_gtest(hlparallel_tests
  SOURCES ${hlparallel_tests_dir}/parallel_record_test.cpp
          ${hlparallel_tests_dir}/driver_requests_${HUBLANE_PLATFORM}_test.cpp
          ${hlparallel_tests_dir}/parallel_module_test.cpp
          ${hlparallel_tests_dir}/parallel_peer_${HUBLANE_PLATFORM}.cpp
  LIBS hlparallel_record hublane_test_support)
target_include_directories(hlparallel_tests PRIVATE ${hlparallel_tests_dir})
if(NOT WIN32)
  target_link_libraries(hlparallel_tests PRIVATE util)
endif()
hublane_runtime_path(HLPARALLEL_FILE_RT "$<TARGET_FILE:hlparallel>")
target_compile_definitions(hlparallel_tests PRIVATE HLPARALLEL_FILE="${HLPARALLEL_FILE_RT}")
add_dependencies(hlparallel_tests hlparallel capture_tracelog)
