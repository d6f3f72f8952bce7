// Pairs the entry and exit lines of calls. The two lines of one call are
// written on the same thread, and calls nest (HL_Terminate writes the
// Close calls of the connections still open inside its own pair), so each
// thread (pid and tid) keeps a stack of calls that have entered: an exit
// line closes the innermost open call of the same function and handle.
//
// Traces are not always whole: the oldest rotated file may be gone, the
// trace-log library may have dropped lines, a call may still be running
// when the trace ends. Such calls are handed on too, marked by how they end.
//
// Times on one thread never go back in the spans: a start or end earlier
// than a time already seen on the thread (the system clock was set back)
// is moved up to it, so that the spans of a thread always nest.
#pragma once

#include "trace_record.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <utility>
#include <vector>

namespace hublane::hltrace {

struct CallSpan {
    enum class Ending {
        kExit,          // entry and exit lines paired
        kExitMissing,   // an enclosing call exited first: this call's exit line is lost
        kUnfinished,    // no exit line before the end of the trace
        kEntryMissing,  // an exit line without its entry line
    };
    Ending ending = Ending::kExit;
    const TraceRecord* entry = nullptr;  // null for kEntryMissing
    const TraceRecord* exit = nullptr;   // set for kExit and kEntryMissing
    Micros start = 0;
    Micros end = 0;
    std::size_t depth = 0;  // 0 for a call that no other call on its thread encloses

    const TraceRecord& Line() const { return entry != nullptr ? *entry : *exit; }
    Micros Duration() const { return end - start; }
};

// For a span that is not whole, what is missing and why, in a few words;
// null for a paired call.
const char* EndingText(CallSpan::Ending ending);

class CallPairing {
public:
    using Sink = std::function<void(const CallSpan&)>;
    // Each span goes to sink when it ends: an inner call before the call that encloses it.
    explicit CallPairing(Sink sink) : m_sink(std::move(sink)) {}

    // Takes every record, in order; only call lines open or close spans.
    void Add(const TraceRecord& record);
    // The end of the trace: the calls still open end as unfinished, at the latest time seen.
    void Finish();

private:
    struct Frame {
        TraceRecord entry;
        Micros start;
    };
    struct Thread {
        std::vector<Frame> stack;
        Micros clock = std::numeric_limits<Micros>::min();  // latest time seen on the thread
    };
    void Close(Thread& thread, CallSpan::Ending ending, const TraceRecord* exit, Micros end);

    Sink m_sink;
    std::map<std::pair<std::uint64_t, std::uint64_t>, Thread> m_threads;  // by pid, tid
    Micros m_latest = std::numeric_limits<Micros>::min();
};

}  // namespace hublane::hltrace
