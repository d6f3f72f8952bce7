// What a stress run found and did: the invariant violations (all counted,
// the first few printed with their detail) and the run's counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace hublane::stress {

class Report {
public:
    explicit Report(unsigned printLimit) : m_printLimit(printLimit) {}

    // Counts a violation of the named invariant; prints the detail (printf
    // style) while fewer than the print limit have been printed.
    void Violation(const char* invariant, const char* format, ...);
    std::uint64_t Violations() const { return m_violations.load(); }

private:
    const unsigned m_printLimit;
    std::atomic<std::uint64_t> m_violations{0};
    // Keeps printed reports whole. A leaf: held only while printing.
    std::mutex m_printMutex;
};

// Counters of the run, bumped from any thread.
struct Counters {
    std::atomic<std::uint64_t> calls{0};          // exported calls made by the program
    std::atomic<std::uint64_t> callbackCalls{0};  // of these, made from callbacks
    std::atomic<std::uint64_t> eventsRaised{0};   // events the fakes were told to raise
    std::atomic<std::uint64_t> callbacks{0};      // callbacks that ran
    std::atomic<std::uint64_t> blocked{0};        // operations held inside a module
    std::atomic<std::uint64_t> cycles{0};         // HL_Terminate / HL_Initialize cycles
    std::atomic<std::uint64_t> quiesces{0};       // stops with every thread parked
    std::atomic<std::uint64_t> traceLines{0};
    std::atomic<std::uint64_t> eventRecords{0};
    std::atomic<std::uint64_t> connections{0};  // successful HL_Open
};

}  // namespace hublane::stress
