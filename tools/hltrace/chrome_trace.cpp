/*
 * Writes trace records as JSON in Chrome's trace event format. Add writes a record that is not a
 * call at once as an instant event, and passes every record to the pairing, which calls back into
 * WriteSpan when a call ends. Events therefore appear in the order in which calls end, not start.
 * Finish must come last: it flushes the calls still open and closes the array.
 */
#include "chrome_trace.h"

#include "hublane_codes.h"
#include "json_writer.h"

#include <iterator>

namespace hublane::hltrace {

namespace {

constexpr const char* kOpening = "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[";

// The record's own fields, after the trace-log library's four.
std::string OwnFields(const TraceRecord& record)
{
    const auto& fields = record.csv.fields;
    return JsonStringArray(fields.begin() + static_cast<std::ptrdiff_t>(field::kBody), fields.end());
}

// The format counts ts in microseconds, so Micros values go in unconverted; displayTimeUnit
// affects only the display.
JsonObject Common(std::string_view name, const TraceRecord& record, std::string_view phase, Micros time)
{
    JsonObject event;
    event.String("name", name)
        .String("cat", record.Category())
        .String("ph", phase)
        .Number("ts", time)
        .Number("pid", record.pid)
        .Number("tid", record.tid);
    return event;
}

}  // namespace

// The sink captures this, so the writer must stay at one address while the pairing is in use.
ChromeTraceWriter::ChromeTraceWriter(std::ostream& out)
    : m_out(out), m_pairing([this](const CallSpan& span) { WriteSpan(span); })
{
}

void ChromeTraceWriter::Write(const std::string& json)
{
    // The separator goes before each event, so no trailing comma can occur: the first event gets
    // the opening, later ones a comma.
    m_out << (m_empty ? kOpening : ",") << '\n' << json;
    m_empty = false;
}

void ChromeTraceWriter::Add(const TraceRecord& record)
{
    // No return here: the pairing needs the times of these records too.
    if (!record.IsCall()) {
        WriteInstant(record);
    }
    m_pairing.Add(record);
}

void ChromeTraceWriter::WriteSpan(const CallSpan& span)
{
    const TraceRecord& line = span.Line();
    JsonObject args;
    args.String("handle", line.Field(field::kHandle));
    // Only the exit line carries the result, so an unfinished call shows none.
    if (span.exit != nullptr) {
        args.String("result", ResultText(span.exit->result));
    }
    if (span.entry != nullptr) {
        args.Json("entry", OwnFields(*span.entry)).String("entry line", span.entry->Location());
    }
    if (span.exit != nullptr) {
        args.Json("exit", OwnFields(*span.exit)).String("exit line", span.exit->Location());
    }
    if (const char* incomplete = EndingText(span.ending)) {
        args.String("incomplete", incomplete);
    }
    // "X" is a complete event, holding start and duration in one, so a call with a lost line never
    // leaves an unmatched begin or end.
    JsonObject event = Common(line.Function(), line, "X", span.start);
    event.Number("dur", span.Duration()).Json("args", args.Text());
    Write(event.Text());
}

void ChromeTraceWriter::WriteInstant(const TraceRecord& record)
{
    JsonObject args;
    std::string name;
    // The scope of an instant event: "t" marks it on its thread, "p" across its process.
    std::string scope = "t";
    switch (record.kind) {
    case RecordKind::kEvent: {
        name = "Event " + record.Field(field::kEventCode);
        static const char* const kNames[] = {"module", "result", "callback", "code",     "count",
                                             "words",  "length", "data",     "user data"};
        args.String("class", EventClassName(record.eventCode));
        // The names follow the field order from kHandle on: index 0 is "module", index 8 "user
        // data". Reordering them would mislabel values.
        for (std::size_t i = 0; i < std::size(kNames); ++i) {
            args.String(kNames[i], record.Field(field::kHandle + i));
        }
        break;
    }
    case RecordKind::kTraceLog:
        name = record.Category() + " " + record.Field(field::kTraceLogKey);
        scope = "p";
        break;
    case RecordKind::kData:
        name = "#data " + record.Field(field::kDataText);
        args.String("text", record.Field(field::kDataText)).String("bytes", record.Field(field::kDataBytes));
        break;
    default:
        name = record.Field(field::kBody);
        args.String("note", "Hublane could not build this record");
        break;
    }
    args.Json("fields", OwnFields(record)).String("line", record.Location());
    // Uses the record's own time, whereas span times may have been moved up by the pairing.
    JsonObject event = Common(name, record, "i", record.time);
    event.String("s", scope).Json("args", args.Text());
    Write(event.Text());
}

void ChromeTraceWriter::Finish()
{
    m_pairing.Finish();
    // With no events at all, the opening is still due, so that the output is a valid object with
    // an empty array.
    if (m_empty) {
        m_out << kOpening;
    }
    m_out << "\n]}\n";
}

int RunChrome(const std::vector<std::string>& files, std::ostream& out, Diagnostics& diagnostics)
{
    ChromeTraceWriter writer(out);
    // The pairing's open calls are written only if reading returns true; the exit code comes from
    // diagnostics either way.
    if (ReadTraceFiles(files, diagnostics, [&](const TraceRecord& record) { writer.Add(record); })) {
        writer.Finish();
    }
    return diagnostics.ExitCode();
}

}  // namespace hublane::hltrace
