// hlctl's subcommands, each a short session with Hublane: initialise, do
// the work, close what was opened, terminate. Each returns the exit code
// and reports a failure on stderr as "hlctl: STEP: NAME (0xCODE): sentence."
#pragma once

#include "common/exit_codes.h"
#include "target_args.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

namespace hlctl {

using hublane::tools::kExitFailed;
using hublane::tools::kExitOk;
using hublane::tools::kExitUsage;
// A command ended by signal N exits with 128 + N, as shells report it
// (130 for Ctrl-C).
constexpr int kExitSignalBase = 128;

// Prints "Hublane VERSION".
int RunVersion();
// HL_IsPortAlive on the target: prints "alive" for HL_OK.
int RunAlive(const OpenTarget& target);
// signal: the number of the signal that asks the command to stop (Ctrl-C,
// SIGTERM), 0 while none came.
//
// Open, register for data and status events, lock, send, print the events
// that arrive until the first data event or waitMs (no wait without it),
// unlock, close. With a wait, no data event within it is a failure; a
// signal ends the wait and the command with kExitSignalBase + its number.
int RunSend(const OpenTarget& target, const std::vector<std::uint8_t>& bytes, std::optional<std::uint32_t> waitMs,
            const std::atomic<int>& signal);
// Open holding the receive side, register for data, status and module
// events, start receiving, print the events until a signal (or, with count,
// until that many events came), close. A status event that says the device
// went away ends it too, as a failure.
int RunListen(const OpenTarget& target, std::optional<std::uint64_t> count, const std::atomic<int>& signal);

// The plain sentence for a result code.
const char* ResultSentence(HL_RESULT code);

}  // namespace hlctl
