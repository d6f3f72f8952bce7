// The one platform service of the tool, chosen by CMake.
#pragma once

namespace hublane::hltrace {

// Puts standard output (and standard input) into binary mode, so that
// records printed or read as they are keep their CR LF, and JSON its LF, on
// every platform.
void SetBinaryStdout();

}  // namespace hublane::hltrace
