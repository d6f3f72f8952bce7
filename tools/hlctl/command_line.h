// The program's arguments as UTF-8 text, whatever the platform hands to
// main: one implementation per platform (command_line_posix.cpp,
// command_line_win32.cpp), chosen by CMake.
#pragma once

#include <string>
#include <vector>

namespace hlctl {

// argv[0] included.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

}  // namespace hlctl
