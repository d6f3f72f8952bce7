# HlSerial's tests: the record decoding, the serial layer on a
# pseudo-terminal, and the module through Hublane's exports. Included at the
# end of the top-level directory, after tests/ set up the test support.
set(hlserial_tests_dir ${PROJECT_SOURCE_DIR}/modules/serial/tests)
hublane_add_gtest(hlserial_tests
  SOURCES ${hlserial_tests_dir}/serial_record_test.cpp
          ${hlserial_tests_dir}/serial_port_test.cpp
          ${hlserial_tests_dir}/serial_module_test.cpp
          ${hlserial_tests_dir}/serial_peer_${HUBLANE_PLATFORM}.cpp
  LIBS hlserial_record hublane_test_support)
target_include_directories(hlserial_tests PRIVATE ${hlserial_tests_dir})
if(NOT WIN32)
  target_link_libraries(hlserial_tests PRIVATE util)
endif()
hublane_runtime_path(HLSERIAL_FILE_RT "$<TARGET_FILE:hlserial>")
target_compile_definitions(hlserial_tests PRIVATE HLSERIAL_FILE="${HLSERIAL_FILE_RT}")
add_dependencies(hlserial_tests hlserial capture_tracelog)
