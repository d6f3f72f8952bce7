// `hltrace chrome`: the trace as Chrome trace-event JSON (the
// {"traceEvents": [...]} form), for a trace viewer. Each call is a
// complete slice ("ph":"X") on its thread, with ts and dur in microseconds
// since 1970; each event, trace-log record and stand-in is an instant
// ("ph":"i"). The args of every entry hold the record's own fields.
// Slices of one thread nest as the calls did (see CallPairing).
#pragma once

#include "call_pairing.h"
#include "trace_input.h"

#include <ostream>
#include <string>
#include <vector>

namespace hublane::hltrace {

class ChromeTraceWriter {
public:
    // Writes nothing until the first record or Finish.
    explicit ChromeTraceWriter(std::ostream& out);
    void Add(const TraceRecord& record);
    // Writes what is still open and closes the document.
    void Finish();

private:
    void Write(const std::string& json);
    void WriteSpan(const CallSpan& span);
    void WriteInstant(const TraceRecord& record);

    std::ostream& m_out;
    CallPairing m_pairing;
    bool m_empty = true;  // nothing written yet
};

int RunChrome(const std::vector<std::string>& files, std::ostream& out, Diagnostics& diagnostics);

}  // namespace hublane::hltrace
