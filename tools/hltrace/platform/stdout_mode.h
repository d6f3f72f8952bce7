// The one platform service of the tool, chosen by CMake.
#pragma once

namespace hublane::hltrace {

// Puts standard output into binary mode, so that records printed as they
// are keep their CR LF, and JSON its LF, on every platform.
void SetBinaryStdout();

}  // namespace hublane::hltrace
