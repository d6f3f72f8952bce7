# Runs the built hltrace on a small trace file and checks that grep prints
# the records exactly as they are in the file. TOOL, EMULATOR (may be
# empty) and WORK_DIR come from the test.
file(MAKE_DIRECTORY ${WORK_DIR})
set(name hltrace_line_ends.csv)
set(records "2026-03-01T10:00:00.000001Z,1,2,PORT,->,7,,CHublane::Lock,7\r\n")
string(APPEND records "2026-03-01T10:00:00.000002Z,1,2,PORT,<-,7,0,CHublane::Send,\"\"\"a\r\nb\"\"\"\r\n")
file(WRITE ${WORK_DIR}/${name} "${records}")

# The file name is relative, so that it means the same under Wine.
execute_process(COMMAND ${EMULATOR} ${TOOL} grep --handle 7 ${name}
                WORKING_DIRECTORY ${WORK_DIR}
                OUTPUT_FILE ${WORK_DIR}/${name}.out
                RESULT_VARIABLE code)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "hltrace grep exited with ${code}")
endif()
file(READ ${WORK_DIR}/${name} expected HEX)
file(READ ${WORK_DIR}/${name}.out actual HEX)
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "the output differs from the records:\n  expected ${expected}\n  got      ${actual}")
endif()

# The same records from standard input ("-", after "--" which ends the
# options), byte for byte as well.
execute_process(COMMAND ${EMULATOR} ${TOOL} grep --handle=7 -- -
                WORKING_DIRECTORY ${WORK_DIR}
                INPUT_FILE ${WORK_DIR}/${name}
                OUTPUT_FILE ${WORK_DIR}/${name}.stdin.out
                RESULT_VARIABLE code)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "hltrace grep - exited with ${code}")
endif()
file(READ ${WORK_DIR}/${name}.stdin.out actual HEX)
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "from standard input the output differs:\n  expected ${expected}\n  got      ${actual}")
endif()

# Nothing matches: exit 1, as grep.
execute_process(COMMAND ${EMULATOR} ${TOOL} grep --handle 8 ${name}
                WORKING_DIRECTORY ${WORK_DIR} OUTPUT_QUIET RESULT_VARIABLE code)
if(NOT code EQUAL 1)
  message(FATAL_ERROR "hltrace grep without a match exited with ${code}, not 1")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
