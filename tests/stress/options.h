// The stress program's command line.
#pragma once

#include <cstdint>
#include <string>

namespace hublane::stress {

struct Options {
    unsigned seconds = 10;
    // Always printed, so that a run can be repeated with --seed.
    std::uint64_t seed = 0;
    unsigned threads = 8;
    // A step of any thread that takes longer than this is a hang.
    unsigned hangSeconds = 20;
    // How many violations are printed in full; all are counted.
    unsigned printLimit = 10;
};

// Fills options from the arguments; false with a message for the user on a
// bad or unknown argument (or --help).
bool ParseOptions(int argc, char** argv, Options& options, std::string& message);

}  // namespace hublane::stress
