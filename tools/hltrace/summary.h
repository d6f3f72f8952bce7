// `hltrace summary`: what a trace holds, in a few tables. Calls and results
// per function, latency percentiles from the paired entry and exit lines,
// events per code and class, the connections with their open and close
// times, the calls that are not whole, and the trace-log library's own
// records (a "dropped" count above 0 means lines are missing).
#pragma once

#include "call_pairing.h"
#include "trace_input.h"

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace hublane::hltrace {

struct Latency {
    Micros p50 = 0;
    Micros p90 = 0;
    Micros p99 = 0;
    Micros max = 0;
};

// Nearest-rank percentiles; nothing for no samples. Sorts the samples.
std::optional<Latency> LatencyOf(std::vector<Micros>& samples);

struct FunctionStats {
    std::size_t calls = 0;                         // every call seen, whole or not
    std::vector<Micros> latencies;                 // of the calls whose two lines paired
    std::map<std::uint32_t, std::size_t> results;  // by code, from the exit lines
};

struct Connection {
    std::uint64_t pid = 0;
    std::string handle;            // as the records show it
    std::string opened;            // timestamp of the exit line of a successful Open; empty: before the trace
    std::string closed;            // timestamp of the exit line of a successful Close; empty: still open
    std::string lastCloseFailure;  // the result of a Close that failed, if the last one did
    std::size_t calls = 0;         // exit lines on the connection, Open and Close included
};

struct IncompleteCall {
    CallSpan::Ending ending = CallSpan::Ending::kUnfinished;
    std::string location;  // of the line that is there
    std::string timestamp;
    std::uint64_t pid = 0;
    std::uint64_t tid = 0;
    std::string function;
    std::string handle;
};

struct TraceLogKey {
    std::size_t records = 0;
    std::string lastValue;
};

struct TraceSummary {
    std::size_t records = 0;
    std::size_t callLines = 0;
    std::size_t eventRecords = 0;
    std::size_t traceLogRecords = 0;
    std::size_t dataRecords = 0;  // written through TWLog_LogData
    std::size_t standIns = 0;     // records Hublane could not build
    std::string first;            // earliest and latest timestamps
    std::string last;
    std::map<std::string, FunctionStats> functions;
    std::map<std::uint32_t, std::size_t> events;  // by code
    std::vector<Connection> connections;          // in order of first appearance
    std::vector<IncompleteCall> incomplete;       // in the order they were found
    std::map<std::string, TraceLogKey> traceLog;  // by key
    std::uint64_t droppedLines = 0;               // sum of the "dropped" counts
};

class SummaryBuilder {
public:
    SummaryBuilder();
    void Add(const TraceRecord& record);
    // Ends the trace and hands over what was gathered.
    TraceSummary Finish();

private:
    void AddSpan(const CallSpan& span);
    void AddToConnection(const TraceRecord& exit);

    TraceSummary m_summary;
    CallPairing m_pairing;
    Micros m_firstTime = 0;
    Micros m_lastTime = 0;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> m_openConnections;  // pid, handle: row
};

// The summary as text. The incomplete calls are listed up to a limit.
void PrintSummary(const TraceSummary& summary, std::size_t files, std::size_t malformed, std::ostream& out);

int RunSummary(const std::vector<std::string>& files, std::ostream& out, Diagnostics& diagnostics);

}  // namespace hublane::hltrace
