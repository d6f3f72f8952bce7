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

# The receive and send tests under Wine over a real line: socat joins two
# pseudo-terminals, which the script maps as COM ports in a Wine prefix of
# its own. (The cases above skip what needs a far end there.) The hang-up
# test is left out: a COM port cannot hang up the line from its end; so are
# the tests of a far end that never reads, which socat's relay cannot be.
if(WIN32 AND CMAKE_CROSSCOMPILING)
  find_program(HUBLANE_SOCAT socat)
  if(HUBLANE_SOCAT)
    add_test(NAME hlserial_com_pair
             COMMAND bash ${hlserial_tests_dir}/with-com-pair.sh ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh
                     $<TARGET_FILE:hlserial_tests>
                     "--gtest_filter=SerialPortTest.WritesAndReadsRawBytes:Peers/SerialLine.*/socat:SerialModuleTest.SendOfNothing*:SerialModuleTest.CallbackMayClose*-*HangUp*")
    set_tests_properties(hlserial_com_pair PROPERTIES TIMEOUT 300 FAIL_REGULAR_EXPRESSION "SKIPPED|FAILED")
  endif()
endif()
