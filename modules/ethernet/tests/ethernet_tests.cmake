# Tests of HlEthernet and HlEthernetDhcp through Hublane's exports, with the
# device simulator on a thread, and of hl-devsim itself. Included at the end
# of the top level (see modules/CMakeLists.txt).
hublane_runtime_path(HUBLANE_MODULES_DIR_RT "$<TARGET_FILE_DIR:hl_ethernet>")

hublane_add_gtest(ethernet_module_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ethernet_fixture.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ethernet_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/shutdown_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/socat_echo_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/devsim_test.cpp
  LIBS hublane_test_support hl_devsim_core)
target_include_directories(ethernet_module_tests PRIVATE ${PROJECT_SOURCE_DIR}/modules/ethernet)
target_compile_definitions(ethernet_module_tests PRIVATE HUBLANE_MODULES_DIR="${HUBLANE_MODULES_DIR_RT}")
add_dependencies(ethernet_module_tests hl_ethernet hl_ethernet_dhcp capture_tracelog)

# The same echo against socat, where socat is installed (Linux).
if(NOT WIN32)
  find_program(HUBLANE_SOCAT socat)
  if(HUBLANE_SOCAT)
    add_test(NAME ethernet_socat_echo
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/with-socat.sh $<TARGET_FILE:ethernet_module_tests>
                     --gtest_filter=*SocatEchoes*)
    set_tests_properties(ethernet_socat_echo PROPERTIES TIMEOUT 120 FAIL_REGULAR_EXPRESSION "SKIPPED|FAILED")
  endif()
endif()
