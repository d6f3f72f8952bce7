# Tests of hltrace, included from the top-level directory (see
# tools/CMakeLists.txt). The commands run inside the test process on trace
# files that the tests write; two more tests run the built tool itself.
set(dir ${CMAKE_CURRENT_LIST_DIR})
# The Chrome trace is read back with a JSON library, apart from the tool's
# own writer.
hublane_header_library(hublane_nlohmann_json nlohmann/json.hpp)
hublane_add_gtest(hltrace_tests
  SOURCES
    ${dir}/chrome_trace_test.cpp
    ${dir}/cli_test.cpp
    ${dir}/csv_reader_test.cpp
    ${dir}/grep_test.cpp
    ${dir}/summary_test.cpp
    ${dir}/trace_files.cpp
    ${dir}/trace_record_test.cpp
  LIBS hltrace_core hublane_test_support hublane_nlohmann_json)

add_test(NAME hltrace_help COMMAND hltrace --help)
set_tests_properties(hltrace_help PROPERTIES PASS_REGULAR_EXPRESSION "Usage: hltrace COMMAND")
add_test(NAME hltrace_version COMMAND hltrace --version)
set_tests_properties(hltrace_version PROPERTIES PASS_REGULAR_EXPRESSION "^hltrace \\(Hublane\\) 3\\.12\\.0\\.0")

# Standard output keeps the records' CR LF byte for byte (on Windows it is
# put into binary mode for that).
add_test(NAME hltrace_output_keeps_line_ends
         COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:hltrace> "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
                 -DWORK_DIR=${CMAKE_BINARY_DIR}/hltrace-tests -P ${dir}/output_line_ends.cmake)
