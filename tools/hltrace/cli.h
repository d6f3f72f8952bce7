// The command line of hltrace: picks the command, reads its options and
// runs it. Output goes to out, messages and malformed records to err.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace hublane::hltrace {

// Returns the exit code (kExitOk, kExitMalformed, kExitUsage; trace_input.h).
// args: the command line without the program name. Never throws.
int RunHltrace(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace hublane::hltrace
