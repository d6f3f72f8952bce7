/*
 * Counts violations without a lock and takes the mutex only to print one.
 */
#include "stress/report.h"

#include <cstdarg>
#include <cstdio>

namespace hublane::stress {

void Report::Violation(const char* invariant, const char* format, ...)
{
    // One atomic step gives each caller its own number; with a limit of 10, the eleventh returns
    // unprinted.
    const std::uint64_t number = ++m_violations;
    if (number > m_printLimit) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_printMutex);
    std::fprintf(stderr, "VIOLATION %llu [%s] ", static_cast<unsigned long long>(number), invariant);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace hublane::stress
