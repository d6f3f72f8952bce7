// The program's arguments as UTF-8 text, whatever the platform hands to
// main: one implementation per platform (command_line_posix.cpp,
// command_line_win32.cpp), chosen by CMake.
#pragma once

#include <string>
#include <vector>

namespace hlctl {

// argv[0] included.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// Where Tracewell puts this process's trace file: TRACEWELL_DIR, else the
// user's temporary directory, and "<process name>-<pid>.csv" in it, as
// Tracewell names it (tracewell/include/tracewell/tracewell.h). Empty when
// tracing is off by TRACEWELL_DIR=off. The file need not exist.
std::string TraceFilePath();

}  // namespace hlctl
