// hlctl's subcommands, each a short session with Hublane: initialise, do
// the work, close what was opened, terminate. Each returns the exit code
// and reports a failure on stderr as "hlctl: STEP: NAME (0xCODE): sentence."
#pragma once

#include "target_args.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

namespace hlctl {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Prints "Hublane VERSION".
int RunVersion();
// HL_IsPortAlive on the target: prints "alive" for HL_OK.
int RunAlive(const OpenTarget& target);
// Open, register for data and status events, lock, send, print the events
// that arrive within waitMs (no wait without it), unlock, close. With a
// wait, no data event within it is a failure.
int RunSend(const OpenTarget& target, const std::vector<std::uint8_t>& bytes,
            std::optional<std::uint32_t> waitMs, const std::atomic<bool>& stop);
// Open, register for data, status and module events, print them until stop
// is set (or, with count, until that many events came), close.
int RunListen(const OpenTarget& target, std::optional<std::uint64_t> count, const std::atomic<bool>& stop);

// The plain sentence for a result code.
const char* ResultSentence(HL_RESULT code);

}  // namespace hlctl
