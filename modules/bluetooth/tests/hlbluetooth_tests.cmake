# HlBluetooth's tests: the record decoding as a table, and the module
# through Hublane's exports on a machine without a Bluetooth stack.
# Included at the end of the top-level directory, after tests/ set up the
# test support.
set(hlbluetooth_tests_dir ${PROJECT_SOURCE_DIR}/modules/bluetooth/tests)
hublane_add_gtest(hlbluetooth_tests
  SOURCES ${hlbluetooth_tests_dir}/bluetooth_record_test.cpp
          ${hlbluetooth_tests_dir}/bluetooth_module_test.cpp
  LIBS hlbluetooth_record hublane_test_support)
hublane_runtime_path(HLBLUETOOTH_FILE_RT "$<TARGET_FILE:hlbluetooth>")
target_compile_definitions(hlbluetooth_tests PRIVATE HLBLUETOOTH_FILE="${HLBLUETOOTH_FILE_RT}")
add_dependencies(hlbluetooth_tests hlbluetooth capture_tracelog)
