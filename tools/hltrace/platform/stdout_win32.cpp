#include "platform/stdout_mode.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace hublane::hltrace {

// The C runtime opens standard output in text mode, which would turn every
// LF into CR LF, and so a record's CR LF into CR CR LF; standard input, read
// for the file "-", would lose the CR of each CR LF the same way.
void SetBinaryStdout()
{
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
}

}  // namespace hublane::hltrace
