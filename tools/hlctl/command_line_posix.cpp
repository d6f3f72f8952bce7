// POSIX: the arguments are the bytes that were given, UTF-8 in a UTF-8
// locale; passed on as they are.
#include "command_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace hlctl {

std::vector<std::string> Utf8Arguments(int argc, char** argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

std::string TraceFilePath()
{
    const char* configured = std::getenv("TRACEWELL_DIR");
    std::string directory = configured != nullptr ? configured : "";
    if (directory == "off") {
        return std::string();
    }
    if (directory.empty()) {
        const char* temporary = std::getenv("TMPDIR");
        directory = temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
    }
    // The process name as Tracewell takes it: the executable's file name.
    std::string name = program_invocation_short_name;
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        name = exe.filename().string();
    }
    if (directory.back() != '/') {
        directory += '/';
    }
    return directory + name + "-" + std::to_string(getpid()) + ".csv";
}

}  // namespace hlctl
