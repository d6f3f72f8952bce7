# Runs a program with TRACEWELL_DIR pointed at a fresh directory of its own,
# so that its trace goes nowhere else, and removes the directory afterwards.
# The program's output passes through; the script fails when the program
# does.
#
#   cmake -DPROGRAM=<file> [-DEMULATOR=<runner>] [-DWINDOWS_PROGRAM=ON]
#         -P with_trace_dir.cmake
#
# WINDOWS_PROGRAM: the program runs under Wine, which sees the host's root
# as drive Z:.
if(DEFINED ENV{TMPDIR} AND NOT "$ENV{TMPDIR}" STREQUAL "")
  set(base "$ENV{TMPDIR}")
else()
  set(base "/tmp")
endif()
string(RANDOM LENGTH 12 tag)
set(dir "${base}/hublane-trace-${tag}")
file(MAKE_DIRECTORY "${dir}")
if(WINDOWS_PROGRAM)
  set(ENV{TRACEWELL_DIR} "Z:${dir}")
else()
  set(ENV{TRACEWELL_DIR} "${dir}")
endif()
execute_process(COMMAND ${EMULATOR} "${PROGRAM}" RESULT_VARIABLE result)
file(REMOVE_RECURSE "${dir}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed: ${result}")
endif()
