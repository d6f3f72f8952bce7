// One record of a trace file, interpreted. The trace-log library writes
// four fields of its own (timestamp, pid, tid, category) and then the
// record as Hublane built it:
//
//   call entry   ->,HANDLE,,FUNCTION,ARGS...
//   call exit    <-,HANDLE,RESULT,FUNCTION,ARGS...
//   event        Event,MODULE,,CALLBACK,CODE,COUNT,WORDS,LENGTH,DATA,USERDATA
//
// Numbers are hexadecimal; an empty handle column means "no connection".
// The trace-log library's own records have the category "TRACEWELL" and
// the fields "#", key, value. When Hublane cannot build a record it writes
// its writer's name alone ("CLogFunction::Output" or
// "CLogWrapper::EventLog"): a stand-in, kept apart from malformed input.
// A record written through the trace-log library's TWLog_LogData, in any
// category, is "#data", a text and the bytes in hex ("41 0d ff", empty for
// none, "NULL" for a null pointer).
#pragma once

#include "csv_reader.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace hublane::hltrace {

// Microseconds since 1970-01-01T00:00:00Z.
using Micros = std::int64_t;

enum class RecordKind { kCallEntry, kCallExit, kEvent, kTraceLog, kData, kStandIn };

// Positions of the fields in a record, from 0.
namespace field {
constexpr std::size_t kTimestamp = 0;
constexpr std::size_t kPid = 1;
constexpr std::size_t kTid = 2;
constexpr std::size_t kCategory = 3;
constexpr std::size_t kBody = 4;  // the first of the record's own fields: its kind
constexpr std::size_t kHandle = 5;
constexpr std::size_t kResult = 6;
constexpr std::size_t kFunction = 7;  // of an event: the callback's address
constexpr std::size_t kEventCode = 8;
constexpr std::size_t kEventCount = 9;
constexpr std::size_t kEventLength = 11;
constexpr std::size_t kEventFields = 14;
constexpr std::size_t kTraceLogKey = 5;
constexpr std::size_t kDataText = 5;
constexpr std::size_t kDataBytes = 6;
constexpr std::size_t kDataFields = 7;
}  // namespace field

struct TraceRecord {
    const std::string* file = nullptr;  // the file's name as given; outlives the record
    CsvRecord csv;
    RecordKind kind = RecordKind::kStandIn;
    Micros time = 0;
    std::uint64_t pid = 0;
    std::uint64_t tid = 0;
    bool hasHandle = false;  // calls: false for the empty handle column
    std::uint64_t handle = 0;
    std::uint32_t result = 0;     // exit lines
    std::uint32_t eventCode = 0;  // events

    const std::string& Field(std::size_t index) const { return csv.fields[index]; }
    std::size_t FieldCount() const { return csv.fields.size(); }
    const std::string& Timestamp() const { return Field(field::kTimestamp); }
    const std::string& Category() const { return Field(field::kCategory); }
    const std::string& Function() const { return Field(field::kFunction); }
    bool IsCall() const { return kind == RecordKind::kCallEntry || kind == RecordKind::kCallExit; }
    // "file:line", for messages.
    std::string Location() const;
};

// Interprets the fields of a well-formed CSV record into the other members.
// Returns the empty text on success, otherwise what was expected.
std::string ParseTraceRecord(TraceRecord& record);

// "YYYY-MM-DDTHH:MM:SS.uuuuuuZ", UTC.
bool ParseTimestamp(std::string_view text, Micros& time);
// 1 to maxDigits hexadecimal digits, either case, no prefix.
bool ParseHex(std::string_view text, std::size_t maxDigits, std::uint64_t& value);

}  // namespace hublane::hltrace
