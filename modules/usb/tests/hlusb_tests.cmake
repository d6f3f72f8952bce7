# HlUsb's tests. Included at the end of the top-level directory, after
# tests/ set up the test support.
set(hlusb_tests_dir ${PROJECT_SOURCE_DIR}/modules/usb/tests)
hublane_runtime_path(HLUSB_FILE_RT "$<TARGET_FILE:hlusb>")

# Linux: the real module on libusb against devices that umockdev emulates.
# The tests skip unless run under umockdev-wrapper; the one ctest entry
# below runs them so.
if(NOT WIN32)
  find_package(PkgConfig QUIET)
  pkg_check_modules(UMOCKDEV IMPORTED_TARGET umockdev-1.0)
  if(UMOCKDEV_FOUND)
    # hlctl runs as a child process with its library beside it; it asks
    # for the library by its SONAME.
    hublane_runtime_path(HLUSB_HLCTL_FILE_RT "$<TARGET_FILE:hlctl>")
    hublane_add_gtest(hlusb_emulated_tests
      SOURCES ${hlusb_tests_dir}/usb_emulated_test.cpp
              ${hlusb_tests_dir}/usb_emulator.cpp
              ${PROJECT_SOURCE_DIR}/tools/hlctl/tests/process_posix.cpp
      LIBS hublane_test_support PkgConfig::UMOCKDEV)
    target_include_directories(hlusb_emulated_tests PRIVATE ${hlusb_tests_dir}
                               ${PROJECT_SOURCE_DIR}/tools/hlctl/tests)
    target_compile_definitions(hlusb_emulated_tests PRIVATE
      HLUSB_FILE="${HLUSB_FILE_RT}"
      HLCTL_FILE="${HLUSB_HLCTL_FILE_RT}"
      HLCTL_HUBLANE_STAGED_NAME="$<TARGET_SONAME_FILE_NAME:hublane>")
    add_dependencies(hlusb_emulated_tests hlusb hlctl)
    add_test(NAME hlusb_emulated
             COMMAND bash ${hlusb_tests_dir}/with-umockdev.sh $<TARGET_FILE:hlusb_emulated_tests>)
    set_tests_properties(hlusb_emulated PROPERTIES TIMEOUT 300 FAIL_REGULAR_EXPRESSION "SKIPPED|FAILED")
  else()
    message(STATUS "umockdev-1.0 not found: HlUsb's emulated-device tests are left out")
  endif()
endif()

# Every platform: the module's logic on a fake of the USB layer, and the
# real module through Hublane with no device present.
hublane_add_gtest(hlusb_tests
  SOURCES ${hlusb_tests_dir}/usb_logic_test.cpp
          ${hlusb_tests_dir}/fake_usb.cpp
          ${hlusb_tests_dir}/usb_absent_test.cpp
  LIBS hlusb_logic hublane_test_support)
target_include_directories(hlusb_tests PRIVATE ${hlusb_tests_dir})
target_compile_definitions(hlusb_tests PRIVATE HLUSB_FILE="${HLUSB_FILE_RT}")
add_dependencies(hlusb_tests hlusb)
