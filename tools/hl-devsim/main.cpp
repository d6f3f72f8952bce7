// hl-devsim: runs the device simulator from the command line. The first
// line on standard output is the port it listens on.
#include "devsim.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    hublane::devsim::Options options;
    if (auto code = hublane::devsim::ParseOptions(args, options, std::cout, std::cerr)) {
        return *code;
    }
    hublane::net::CNetSession session;
    if (!session.Ok()) {
        std::fprintf(stderr, "hl-devsim: no socket service\n");
        return 1;
    }
    hublane::devsim::CDeviceSim sim(options);
    std::string error;
    if (!sim.Listen(error)) {
        std::fprintf(stderr, "hl-devsim: %s\n", error.c_str());
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(sim.Port()));
    std::fflush(stdout);
    const unsigned served = sim.Run();
    std::fprintf(stderr, "hl-devsim: served %u connection(s)\n", served);
    return 0;
}
