# The module SDK: slot-by-slot layout against the bare contract (with a C
# translation unit that calls through IPortControlVtbl), the entry points,
# event sources and text helpers, and the example module made with it,
# loaded by Hublane. Included at the end of the top level.
hublane_runtime_path(HUBLANE_ECHO_MODULE_RT "$<TARGET_FILE:hublane_echo_module>")
set(module_sdk_test_sources
  ${CMAKE_CURRENT_LIST_DIR}/module_sdk_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/echo_module_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vtable_calls.c)
# Ending a thread unwinds it only on POSIX.
if(NOT WIN32)
  list(APPEND module_sdk_test_sources ${CMAKE_CURRENT_LIST_DIR}/thread_exit_test.cpp)
endif()
hublane_add_gtest(module_sdk_tests
  SOURCES ${module_sdk_test_sources}
  LIBS hublane_test_support)
target_compile_definitions(module_sdk_tests PRIVATE HUBLANE_ECHO_MODULE="${HUBLANE_ECHO_MODULE_RT}")
add_dependencies(module_sdk_tests hublane_echo_module)
