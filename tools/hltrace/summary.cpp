/*
 * Gathers totals in one pass over the records and prints them as tables. SummaryBuilder::Add
 * counts each record and passes it to the call pairing, which reports calls back to AddSpan; that
 * fills the function statistics and, through AddToConnection, the connections. Finish must come
 * after the last Add, because it makes the pairing report the calls still open. RunSummary drives
 * this and gives the result to PrintSummary.
 */
#include "summary.h"

#include "hublane_codes.h"
#include "text_table.h"

#include <hublane/hublane.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace hublane::hltrace {

namespace {

// Limits the rows of the incomplete-calls table; PrintSummary gives the number of the rest in one
// line.
constexpr std::size_t kIncompleteShown = 20;

// Results that say the handle named no live connection: such a call tells
// nothing about a connection.
bool NamesNoConnection(std::uint32_t result)
{
    return result == HL_ERR_INVALID_HANDLE || result == HL_ERR_INVALID_PARAMETER ||
           result == HL_ERR_NOT_INITIALIZED;
}

std::string OrDash(const std::string& text) { return text.empty() ? "-" : text; }

}  // namespace

// Sorts the caller's samples in place. No samples give no value, which keeps the index in rank
// from going below zero.
std::optional<Latency> LatencyOf(std::vector<Micros>& samples)
{
    if (samples.empty()) {
        return std::nullopt;
    }
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    // Nearest rank, rounded up, so each percentile is a latency that was measured. With 10 samples
    // p50 is (500 + 99) / 100 = 5, the fifth smallest, and p99 is (990 + 99) / 100 = 10, the
    // largest.
    auto rank = [&](std::size_t percent) { return samples[(percent * n + 99) / 100 - 1]; };
    return Latency{rank(50), rank(90), rank(99), samples.back()};
}

// The callback holds this, so the builder must stay at the address where it was built.
SummaryBuilder::SummaryBuilder() : m_pairing([this](const CallSpan& span) { AddSpan(span); }) {}

void SummaryBuilder::Add(const TraceRecord& record)
{
    TraceSummary& s = m_summary;
    // Finds the earliest and latest time even if records are out of order. The test for zero
    // records makes the first one set both, so the count may only go up afterwards.
    if (s.records == 0 || record.time < m_firstTime) {
        m_firstTime = record.time;
        s.first = record.Timestamp();
    }
    if (s.records == 0 || record.time > m_lastTime) {
        m_lastTime = record.time;
        s.last = record.Timestamp();
    }
    ++s.records;
    switch (record.kind) {
    case RecordKind::kCallEntry:
    case RecordKind::kCallExit: ++s.callLines; break;
    case RecordKind::kEvent:
        ++s.eventRecords;
        ++s.events[record.eventCode];
        break;
    case RecordKind::kTraceLog: {
        ++s.traceLogRecords;
        TraceLogKey& key = s.traceLog[record.Field(field::kTraceLogKey)];
        ++key.records;
        // The value is the field after the key; a record without one leaves an empty last value.
        const std::size_t valueField = field::kTraceLogKey + 1;
        key.lastValue = record.FieldCount() > valueField ? record.Field(valueField) : std::string();
        std::uint64_t dropped = 0;
        const std::string& value = key.lastValue;
        // The numbers of all "dropped" records are added up. Text that does not start with a
        // number adds nothing.
        if (record.Field(field::kTraceLogKey) == "dropped" &&
            std::from_chars(value.data(), value.data() + value.size(), dropped).ec == std::errc()) {
            s.droppedLines += dropped;
        }
        break;
    }
    case RecordKind::kData: ++s.dataRecords; break;
    case RecordKind::kStandIn: ++s.standIns; break;
    }
    m_pairing.Add(record);
}

// Calls are counted whether complete or not, but only a span that ended in its exit gives a
// latency. An exit line counts for results and connections even when the span is incomplete, so a
// function may have more calls than latencies.
void SummaryBuilder::AddSpan(const CallSpan& span)
{
    const TraceRecord& line = span.Line();
    FunctionStats& stats = m_summary.functions[line.Function()];
    ++stats.calls;
    if (span.ending == CallSpan::Ending::kExit) {
        stats.latencies.push_back(span.Duration());
    }
    if (span.exit != nullptr) {
        ++stats.results[span.exit->result];
        AddToConnection(*span.exit);
    }
    if (span.ending != CallSpan::Ending::kExit) {
        m_summary.incomplete.push_back(IncompleteCall{span.ending, line.Location(), line.Timestamp(), line.pid,
                                                      line.tid, line.Function(), line.Field(field::kHandle)});
    }
}

void SummaryBuilder::AddToConnection(const TraceRecord& exit)
{
    if (!exit.hasHandle || exit.handle == 0) {
        return;
    }
    // The process is part of the key because two processes may use the same handle value.
    const auto key = std::make_pair(exit.pid, exit.handle);
    auto& connections = m_summary.connections;
    const bool isOpen = exit.Function() == "CHublane::Open";
    const bool isClose = exit.Function() == "CHublane::Close";
    if (isOpen) {
        if (exit.result != HL_OK) {
            return;  // no connection was made; the handle value is only used up
        }
        Connection opened;
        opened.pid = exit.pid;
        opened.handle = exit.Field(field::kHandle);
        opened.opened = exit.Timestamp();
        // Stores an index, not a pointer, because connections may move its elements as it grows. A
        // new open under the same key takes over the entry, and the older row stays as it was.
        m_openConnections[key] = connections.size();
        connections.push_back(opened);
    } else if (NamesNoConnection(exit.result)) {
        return;
    }
    auto it = m_openConnections.find(key);
    if (it == m_openConnections.end()) {
        // Opened before the trace begins.
        Connection seen;
        seen.pid = exit.pid;
        seen.handle = exit.Field(field::kHandle);
        it = m_openConnections.emplace(key, connections.size()).first;
        connections.push_back(seen);
    }
    Connection& connection = connections[it->second];
    // The open and the close count too: Open, Send and Close make 3 calls.
    ++connection.calls;
    if (isClose) {
        if (exit.result == HL_OK) {
            connection.closed = exit.Timestamp();
            connection.lastCloseFailure.clear();
            // Once closed, the key is free, so a later Open with the same handle starts a row of
            // its own. A failed close keeps the entry, and later calls still count here.
            m_openConnections.erase(it);
        } else {
            connection.lastCloseFailure = ResultText(exit.result);
        }
    }
}

TraceSummary SummaryBuilder::Finish()
{
    // Has to run before the move, since it may still call AddSpan, which writes to m_summary.
    m_pairing.Finish();
    // Leaves the builder's summary moved from, so the builder is done after this call.
    return std::move(m_summary);
}

void PrintSummary(const TraceSummary& s, std::size_t files, std::size_t malformed, std::ostream& out)
{
    out << files << (files == 1 ? " file, " : " files, ") << s.records << " records: " << s.callLines
        << " call lines, " << s.eventRecords << " events, " << s.dataRecords << " data records, "
        << s.traceLogRecords << " trace-log records, " << s.standIns << " stand-ins; " << malformed
        << " malformed\n";
    if (s.records > 0) {
        out << "From " << s.first << " to " << s.last << '\n';
    }
    if (s.standIns > 0) {
        out << "note: " << s.standIns << " records stand in for lines that Hublane could not build\n";
    }
    if (s.droppedLines > 0) {
        out << "warning: the trace-log library dropped " << s.droppedLines << " lines; the trace is not whole\n";
    }

    std::vector<const std::pair<const std::string, FunctionStats>*> byCalls;
    for (const auto& entry : s.functions) {
        byCalls.push_back(&entry);
    }
    // Busiest functions first; those with equal counts keep their order in s.functions. Pointers
    // are sorted so that the statistics are not copied.
    std::stable_sort(byCalls.begin(), byCalls.end(),
                     [](const auto* a, const auto* b) { return a->second.calls > b->second.calls; });

    // The second argument has one letter for each column, so a new column needs a letter too.
    TextTable calls({"function", "calls", "p50 us", "p90 us", "p99 us", "max us"}, "lrrrrr");
    TextTable results({"function", "result", "count"}, "llr");
    for (const auto* entry : byCalls) {
        const auto& [name, stats] = *entry;
        // A copy, because LatencyOf sorts its argument and the summary is const.
        auto latencies = stats.latencies;
        auto latency = LatencyOf(latencies);
        // Takes the member to print, and gives "-" in all four columns when no call of the
        // function completed.
        auto show = [&](Micros Latency::*part) { return latency ? std::to_string((*latency).*part) : "-"; };
        calls.Add({name, std::to_string(stats.calls), show(&Latency::p50), show(&Latency::p90),
                   show(&Latency::p99), show(&Latency::max)});
        bool firstRow = true;
        for (const auto& [code, count] : stats.results) {
            // The name stands only in the first row of its group.
            results.Add({firstRow ? name : "", ResultText(code), std::to_string(count)});
            firstRow = false;
        }
    }
    out << "\nCalls\n";
    calls.Print(out);
    out << "\nResults\n";
    results.Print(out);

    TextTable events({"code", "class", "count"}, "llr");
    for (const auto& [code, count] : s.events) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(code));
        events.Add({hex, std::string(EventClassName(code)), std::to_string(count)});
    }
    out << "\nEvents\n";
    events.Print(out);

    TextTable connections({"pid", "handle", "opened", "closed", "calls"}, "rlllr");
    for (const auto& c : s.connections) {
        std::string closed = c.closed.empty() ? "open at the end" : c.closed;
        // A failure is still set only when no later close succeeded, so it may replace "open at
        // the end" but never hides a closing time of this row.
        if (!c.lastCloseFailure.empty()) {
            closed = "close failed: " + c.lastCloseFailure;
        }
        connections.Add({std::to_string(c.pid), c.handle, c.opened.empty() ? "before the trace" : c.opened, closed,
                         std::to_string(c.calls)});
    }
    out << "\nConnections\n";
    connections.Print(out);

    if (!s.incomplete.empty()) {
        TextTable incomplete({"where", "thread", "function", "handle", "what"}, "lllll");
        for (std::size_t i = 0; i < s.incomplete.size() && i < kIncompleteShown; ++i) {
            const auto& call = s.incomplete[i];
            incomplete.Add({call.location, std::to_string(call.pid) + "/" + std::to_string(call.tid),
                            call.function, OrDash(call.handle), EndingText(call.ending)});
        }
        out << "\nIncomplete calls\n";
        incomplete.Print(out);
        // With 23 incomplete calls, 20 rows are shown and the line says "... and 3 more".
        if (s.incomplete.size() > kIncompleteShown) {
            out << "  ... and " << (s.incomplete.size() - kIncompleteShown) << " more\n";
        }
    }

    if (!s.traceLog.empty()) {
        TextTable traceLog({"key", "records", "last value"}, "lrl");
        for (const auto& [key, info] : s.traceLog) {
            traceLog.Add({key, std::to_string(info.records), info.lastValue});
        }
        out << "\nTrace-log records\n";
        traceLog.Print(out);
    }
}

int RunSummary(const std::vector<std::string>& files, std::ostream& out, Diagnostics& diagnostics)
{
    SummaryBuilder builder;
    // When reading fails no tables are printed, so totals of half-read input are not taken for the
    // whole.
    if (!ReadTraceFiles(files, diagnostics, [&](const TraceRecord& record) { builder.Add(record); })) {
        return diagnostics.ExitCode();
    }
    PrintSummary(builder.Finish(), files.size(), diagnostics.MalformedCount(), out);
    // Malformed records do not stop the summary; they show in its first line and in this code.
    return diagnostics.ExitCode();
}

}  // namespace hublane::hltrace
