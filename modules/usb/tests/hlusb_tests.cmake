# HlUsb's tests. Included at the end of the top-level directory, after
# tests/ set up the test support.
set(hlusb_tests_dir ${PROJECT_SOURCE_DIR}/modules/usb/tests)
hublane_runtime_path(HLUSB_FILE_RT "$<TARGET_FILE:hlusb>")

# Linux: the real module on libusb against devices that umockdev emulates.
# The tests skip unless run under umockdev-wrapper, which ctest puts in
# front of each of them.
if(NOT WIN32)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(UMOCKDEV IMPORTED_TARGET umockdev-1.0)
  endif()
  if(UMOCKDEV_FOUND)
    # hlctl runs as a child process with its library beside it; it asks
    # for the library by its SONAME.
    hublane_runtime_path(HLUSB_HLCTL_FILE_RT "$<TARGET_FILE:hlctl>")
    # Built like hublane_add_gtest's tests, but discovered and run under
    # the wrapper script, each test on its own.
    add_executable(hlusb_emulated_tests
      ${hlusb_tests_dir}/usb_emulated_test.cpp
      ${hlusb_tests_dir}/usb_emulator.cpp
      ${PROJECT_SOURCE_DIR}/tools/hlctl/tests/process_posix.cpp)
    target_link_libraries(hlusb_emulated_tests PRIVATE hublane_test_support PkgConfig::UMOCKDEV
                          GTest::gmock GTest::gtest_main hublane_flags)
    target_include_directories(hlusb_emulated_tests PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests
                               ${hlusb_tests_dir} ${PROJECT_SOURCE_DIR}/tools/hlctl/tests)
    target_compile_definitions(hlusb_emulated_tests PRIVATE
      HLUSB_FILE="${HLUSB_FILE_RT}"
      HLCTL_FILE="${HLUSB_HLCTL_FILE_RT}"
      HLCTL_HUBLANE_STAGED_NAME="$<TARGET_SONAME_FILE_NAME:hublane>")
    # GCC 12's false -Wrestrict in std::string's operator+ (GCC bug 105329).
    target_compile_options(hlusb_emulated_tests PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
    add_dependencies(hlusb_emulated_tests hlusb hlctl)
    set_target_properties(hlusb_emulated_tests PROPERTIES
      CROSSCOMPILING_EMULATOR "bash;${hlusb_tests_dir}/with-umockdev.sh")
    # A test that skips did not run under the wrapper: that is a failure here.
    gtest_discover_tests(hlusb_emulated_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 120 FAIL_REGULAR_EXPRESSION "SKIPPED")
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

# What the binaries link: on Windows HlUsb.dll imports system DLLs only; on
# Linux libusb is HlUsb.so's alone, never the library's.
if(WIN32)
  add_test(NAME hlusb_imports_system_dlls_only
           COMMAND bash -c "x86_64-w64-mingw32-objdump -p \"$0\" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | grep -vxE 'kernel32.dll|msvcrt.dll|advapi32.dll|setupapi.dll|winusb.dll' && exit 1 || exit 0"
                   $<TARGET_FILE:hlusb>)
else()
  add_test(NAME hlusb_links_libusb_and_the_library_does_not
           COMMAND bash -c "readelf -d \"$0\" | grep -q 'libusb-1.0' && ! readelf -d \"$1\" | grep -q 'libusb'"
                   $<TARGET_FILE:hlusb> $<TARGET_FILE:hublane>)
endif()
