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
          ${hlparallel_tests_dir}/parallel_control_${HUBLANE_PLATFORM}_test.cpp
  LIBS hlparallel_control hublane_test_support)
target_include_directories(hlparallel_tests PRIVATE ${hlparallel_tests_dir})
if(NOT WIN32)
  target_link_libraries(hlparallel_tests PRIVATE util)
endif()
hublane_runtime_path(HLPARALLEL_FILE_RT "$<TARGET_FILE:hlparallel>")
target_compile_definitions(hlparallel_tests PRIVATE HLPARALLEL_FILE="${HLPARALLEL_FILE_RT}")
add_dependencies(hlparallel_tests hlparallel capture_tracelog)

# hlctl against the module, where the tools are built.
if(TARGET hlctl)
  set(hlctl_tests_dir ${PROJECT_SOURCE_DIR}/tools/hlctl/tests)
  hublane_add_gtest(hlparallel_hlctl_tests
    SOURCES ${hlparallel_tests_dir}/hlctl_parallel_test.cpp ${hlctl_tests_dir}/process_${HUBLANE_PLATFORM}.cpp
    LIBS hublane_test_support)
  target_include_directories(hlparallel_hlctl_tests PRIVATE ${hlctl_tests_dir})
  if(WIN32)
    set(hlparallel_hublane_name "$<TARGET_FILE_NAME:hublane>")
  else()
    set(hlparallel_hublane_name "$<TARGET_SONAME_FILE_NAME:hublane>")  # hlctl asks for the SONAME
  endif()
  hublane_runtime_path(hlparallel_hlctl_rt "$<TARGET_FILE:hlctl>")
  target_compile_definitions(hlparallel_hlctl_tests PRIVATE
    HLCTL_FILE="${hlparallel_hlctl_rt}"
    HLCTL_HUBLANE_STAGED_NAME="${hlparallel_hublane_name}"
    HLPARALLEL_FILE="${HLPARALLEL_FILE_RT}")
  add_dependencies(hlparallel_hlctl_tests hlctl hlparallel)
endif()
