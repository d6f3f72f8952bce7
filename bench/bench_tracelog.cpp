// A trace-log library for hublane_bench that writes nothing: TWLog_Log
// returns at once, so that a benchmark driving Hublane's record writer
// times the building of the record and not the storing of it.
//
// BenchTrace_Measure(1) makes the next TWLog_Log note the length of its
// text in code units, which BenchTrace_LastLength then returns; the
// benchmark uses it once, outside the timed loop, to learn how long the
// record is.
#include <hublane/tracelog.h>

#include <atomic>
#include <cstdint>

namespace {

std::atomic<bool> g_measure{false};
std::atomic<std::uint64_t> g_lastLength{0};

}  // namespace

extern "C" {

TWLOG_API uint32_t TWLog_Initialize(void) { return 0; }

TWLOG_API uint32_t TWLog_Terminate(void) { return 0; }

TWLOG_API uint32_t TWLog_Log(const HL_WCHAR*, const HL_WCHAR* text)
{
    if (g_measure.load(std::memory_order_relaxed) && text != nullptr) {
        std::uint64_t length = 0;
        while (text[length] != 0) {
            ++length;
        }
        g_lastLength.store(length, std::memory_order_relaxed);
        g_measure.store(false, std::memory_order_relaxed);
    }
    return 0;
}

TWLOG_API uint32_t TWLog_LogData(const HL_WCHAR*, const HL_WCHAR*, const void*, uint32_t) { return 0; }

TWLOG_API void BenchTrace_Measure(int on) { g_measure.store(on != 0, std::memory_order_relaxed); }

TWLOG_API uint64_t BenchTrace_LastLength(void) { return g_lastLength.load(std::memory_order_relaxed); }

}  // extern "C"
