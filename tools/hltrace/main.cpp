// hltrace: reads the trace files of Hublane. See cli.cpp for the commands.
#include "cli.h"
#include "platform/stdout_mode.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::ios::sync_with_stdio(false);
    hublane::hltrace::SetBinaryStdout();
    const std::vector<std::string> args(argv + 1, argv + argc);
    int code = hublane::hltrace::RunHltrace(args, std::cout, std::cerr);
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "hltrace: cannot write to standard output\n";
        code = 2;
    }
    return code;
}
