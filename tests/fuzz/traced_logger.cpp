// The start of every fuzz target that writes records: the capture library
// is staged and loaded before the fuzzer starts, so that its code does not
// count as coverage found by the first input.
#include "fuzz/traced_logger.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    hublane::fuzz::TracedLogger::Get();
    return 0;
}
