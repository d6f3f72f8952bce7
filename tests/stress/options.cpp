/*
 * Turns the command line into an Options value, taking arguments as name and value pairs from left
 * to right, so a repeated option keeps its last value. A bad argument stops the parse at once with
 * a message; the limits on the result are tested only after the last pair.
 */
#include "stress/options.h"

#include <chrono>
#include <cstdlib>

namespace hublane::stress {

namespace {

constexpr const char* kUsage =
    "usage: hublane_stress [--seconds N] [--seed S] [--threads N] [--hang-seconds N] [--print N]\n"
    "  --seconds N       how long the operations run (default 10)\n"
    "  --seed S          seeds every random choice (default: from the clock)\n"
    "  --threads N       application threads, at least 8 (default 8)\n"
    "  --hang-seconds N  a step that takes longer is reported as a hang (default 20)\n"
    "  --print N         violations printed in full (default 10)\n";

// Base 0 lets the prefix choose the radix, so 0x1f reads as 31 and 010 as 8. The end pointer must
// reach the terminator, which turns down 10s.
bool ParseNumber(const char* text, std::uint64_t& value)
{
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char* end = nullptr;
    value = std::strtoull(text, &end, 0);
    return end != nullptr && *end == '\0';
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options& options, std::string& message)
{
    // Set before the loop so that a --seed argument replaces it.
    options.seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            message = kUsage;
            return false;
        }
        std::uint64_t value = 0;
        // The value is read before the name is looked up, so an unknown option at the end of the
        // line is reported as lacking a value.
        if (i + 1 >= argc || !ParseNumber(argv[i + 1], value)) {
            message = "missing or bad value for " + name + "\n" + kUsage;
            return false;
        }
        ++i;
        if (name == "--seconds") {
            options.seconds = static_cast<unsigned>(value);
        } else if (name == "--seed") {
            options.seed = value;
        } else if (name == "--threads") {
            options.threads = static_cast<unsigned>(value);
        } else if (name == "--hang-seconds") {
            options.hangSeconds = static_cast<unsigned>(value);
        } else if (name == "--print") {
            options.printLimit = static_cast<unsigned>(value);
        } else {
            message = "unknown argument " + name + "\n" + kUsage;
            return false;
        }
    }
    if (options.threads < 8 || options.threads > 64) {
        message = "--threads must be between 8 and 64\n";
        return false;
    }
    if (options.hangSeconds == 0) {
        message = "--hang-seconds must be at least 1\n";
        return false;
    }
    return true;
}

}  // namespace hublane::stress
