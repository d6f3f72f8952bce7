// Shared by the command-line tools: their exit codes.
#pragma once

namespace hublane::tools {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;  // 128 + SIGINT, as shells report it (hlctl: 128 + the signal)

}  // namespace hublane::tools
