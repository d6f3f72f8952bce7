# hlctl's tests run the built tool as a child process against a staged
# Hublane whose IO modules are relay modules in front of the fake module.
# Included from hlctl's CMakeLists.txt at the end of the top-level directory,
# once the test helpers exist; paths are relative to this file.
set(hlctl_tests_dir ${CMAKE_CURRENT_LIST_DIR})
hublane_add_test_library(hlctl_relay_module OUTPUT_NAME HlctlRelay
  SOURCES ${hlctl_tests_dir}/relay_module.cpp
  LIBS fake_module_client)

if(WIN32)
  set(hlctl_hublane_name "$<TARGET_FILE_NAME:hublane>")
else()
  # hlctl asks for the library by its SONAME.
  set(hlctl_hublane_name "$<TARGET_SONAME_FILE_NAME:hublane>")
endif()
hublane_runtime_path(hlctl_file_rt "$<TARGET_FILE:hlctl>")

hublane_add_gtest(hlctl_tests
  SOURCES ${hlctl_tests_dir}/hlctl_test.cpp ${hlctl_tests_dir}/process_${HUBLANE_PLATFORM}.cpp
  LIBS fake_module_client hublane_test_support)
target_compile_definitions(hlctl_tests PRIVATE
  HLCTL_FILE="${hlctl_file_rt}"
  HLCTL_HUBLANE_STAGED_NAME="${hlctl_hublane_name}")
add_dependencies(hlctl_tests hlctl hlctl_relay_module fake_module fake_module_no_alive)
