// What every benchmark program here shares: a process that has had a
// second thread before anything is timed, thread counts that fit the CPUs
// the run may use, and the median, minimum and maximum of repetitions.
#ifndef HUBLANE_BENCH_SUPPORT_H
#define HUBLANE_BENCH_SUPPORT_H

#include "platform/platform.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

namespace hublane::bench {

// glibc's mutexes skip their atomic instruction while the process has never
// had a second thread, which makes any baseline timed before then look about
// a third cheaper than in a real application. Every benchmark program calls
// this first.
inline void StartThreading()
{
    std::thread([] {}).join();
}

// The CPUs this run may use (its affinity mask, as taskset sets it).
inline int UsableCpus() { return static_cast<int>(UsableCpuCount()); }

// The wanted thread counts that do not outnumber the usable CPUs: a row
// with more threads than CPUs measures the scheduler, not the code.
inline std::vector<int> ThreadCounts(std::initializer_list<int> wanted)
{
    std::vector<int> counts;
    for (int n : wanted) {
        if (n <= UsableCpus()) {
            counts.push_back(n);
        }
    }
    return counts;
}

// The repetitions of one figure.
struct CSpread {
    double median = 0;
    double min = 0;
    double max = 0;
    std::size_t count = 0;
};

inline CSpread Spread(std::vector<double> values)
{
    CSpread spread;
    if (values.empty()) {
        return spread;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    spread.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    spread.min = values.front();
    spread.max = values.back();
    spread.count = n;
    return spread;
}

// "12.3 (11.9-13.0, 5 runs)": a figure with its spread, in the given unit.
inline std::string SpreadText(const CSpread& spread, double scale, const char* unit)
{
    char text[96];
    std::snprintf(text, sizeof text, "%.1f%s (%.1f-%.1f, %zu run%s)", spread.median * scale, unit,
                  spread.min * scale, spread.max * scale, spread.count, spread.count == 1 ? "" : "s");
    return text;
}

}  // namespace hublane::bench

#endif  // HUBLANE_BENCH_SUPPORT_H
