# The module SDK: slot-by-slot layout against the bare contract (with a C
# translation unit that calls through IPortControlVtbl), the entry points,
# event sources and text helpers, and the example module made with it,
# loaded by Hublane. Included at the end of the top level.
hublane_runtime_path(HUBLANE_ECHO_MODULE_RT "$<TARGET_FILE:hublane_echo_module>")
hublane_add_gtest(module_sdk_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/module_sdk_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/echo_module_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/vtable_calls.c
  LIBS hublane_test_support)
target_compile_definitions(module_sdk_tests PRIVATE HUBLANE_ECHO_MODULE="${HUBLANE_ECHO_MODULE_RT}")
add_dependencies(module_sdk_tests hublane_echo_module)
