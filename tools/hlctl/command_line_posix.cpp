// POSIX: the arguments are the bytes that were given, UTF-8 in a UTF-8
// locale; passed on as they are.
#include "command_line.h"

namespace hlctl {

std::vector<std::string> Utf8Arguments(int argc, char** argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace hlctl
