#include "platform/stdout_mode.h"

namespace hublane::hltrace {

// POSIX streams do not translate line ends.
void SetBinaryStdout() {}

}  // namespace hublane::hltrace
