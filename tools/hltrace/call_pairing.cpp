/*
 * Turns a stream of trace records into call spans, with one stack of open calls per pid and tid.
 * Add pushes entry records, and for an exit record searches that thread's stack from the top down.
 * Close hands the top frame to the sink and pops it, and Finish does the same for whatever is
 * left. The pointers in a span are good only during the sink call.
 */
#include "call_pairing.h"

#include <algorithm>

namespace hublane::hltrace {

namespace {

bool SameCall(const TraceRecord& entry, const TraceRecord& exit)
{
    return entry.hasHandle == exit.hasHandle && entry.handle == exit.handle && entry.Function() == exit.Function();
}

}  // namespace

const char* EndingText(CallSpan::Ending ending)
{
    switch (ending) {
    case CallSpan::Ending::kExitMissing: return "exit line missing: the enclosing call exited first";
    case CallSpan::Ending::kUnfinished: return "no exit line: still running when the trace ends";
    case CallSpan::Ending::kEntryMissing: return "entry line missing: begun before the trace, or lost";
    case CallSpan::Ending::kExit: break;
    }
    return nullptr;
}

// Needs a non-empty stack. The pop comes after the sink call because span.entry points into the
// frame.
void CallPairing::Close(Thread& thread, CallSpan::Ending ending, const TraceRecord* exit, Micros end)
{
    Frame& frame = thread.stack.back();
    CallSpan span;
    span.ending = ending;
    span.entry = &frame.entry;
    span.exit = exit;
    span.start = frame.start;
    span.end = end;
    span.depth = thread.stack.size() - 1;
    m_sink(span);
    thread.stack.pop_back();
}

void CallPairing::Add(const TraceRecord& record)
{
    // Taken before the filter, so that records other than calls also push out the end time that
    // Finish uses.
    m_latest = std::max(m_latest, record.time);
    if (!record.IsCall()) {
        return;
    }
    Thread& thread = m_threads[{record.pid, record.tid}];
    // With the clock at 500, a record stamped 480 counts as 500.
    const Micros time = std::max(thread.clock, record.time);
    thread.clock = time;
    if (record.kind == RecordKind::kCallEntry) {
        thread.stack.push_back(Frame{record, time});
        return;
    }
    auto& stack = thread.stack;
    auto match =
        std::find_if(stack.rbegin(), stack.rend(), [&](const Frame& f) { return SameCall(f.entry, record); });
    // The stack stays as it is, and the span has zero length because its real start is unknown.
    if (match == stack.rend()) {
        CallSpan span;
        span.ending = CallSpan::Ending::kEntryMissing;
        span.exit = &record;
        span.start = time;
        span.end = time;
        span.depth = stack.size();
        m_sink(span);
        return;
    }
    // The calls inside the matched one lost their exit lines; they end with it.
    const std::size_t matched = static_cast<std::size_t>(stack.rend() - match) - 1;
    // With A, B, C open and an exit for A, matched is 0: C and then B close as missing their
    // exits, which leaves A on top for the final Close.
    while (stack.size() > matched + 1) {
        Close(thread, CallSpan::Ending::kExitMissing, nullptr, time);
    }
    Close(thread, CallSpan::Ending::kExit, &record, time);
}

void CallPairing::Finish()
{
    for (auto& [key, thread] : m_threads) {
        const Micros end = std::max(m_latest, thread.clock);
        while (!thread.stack.empty()) {
            Close(thread, CallSpan::Ending::kUnfinished, nullptr, end);
        }
    }
}

}  // namespace hublane::hltrace
