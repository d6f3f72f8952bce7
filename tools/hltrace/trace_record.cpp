/*
 * Turns the text fields of one CSV record into typed members, or says in words what was expected
 * when they do not fit. ParseTraceRecord checks the field count and the leading columns, picks the
 * kind from the fifth field and the category, and leaves the rest to ParseCall, ParseEvent or
 * ParseData. After an error some members may already be set, so only a record that parsed should
 * be used.
 */
#include "trace_record.h"

#include <chrono>

namespace hublane::hltrace {

namespace {

constexpr std::string_view kTraceLogCategory = "TRACEWELL";

// The text a record held, for a message: short, on one line.
std::string Shown(const std::string& text)
{
    constexpr std::size_t kLimit = 40;
    std::string shown = "\"";
    for (std::size_t i = 0; i < text.size() && i < kLimit; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The unsigned char keeps bytes from 0x80 up, as in UTF-8 text, from comparing as negative
        // and turning into question marks; only control characters such as line breaks are
        // replaced.
        shown.push_back(c < 0x20 ? '?' : text[i]);
    }
    shown += text.size() > kLimit ? "...\"" : "\"";
    return shown;
}

std::string FieldName(std::size_t index) { return "field " + std::to_string(index + 1); }

bool ParseDecimal(std::string_view text, std::uint64_t& value)
{
    // Nineteen digits reach at most 9999999999999999999, below 2 to the 64th, so the sum needs no
    // overflow check; longer text is refused even when it has leading zeros.
    if (text.empty() || text.size() > 19) {
        return false;
    }
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

// Does no bounds check: the caller must make sure that at + count lies within text, as
// ParseTimestamp does with its length test.
bool Digits(std::string_view text, std::size_t at, std::size_t count, int& value)
{
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// The fields of a call line after the category: direction, handle, result, function.
std::string ParseCall(TraceRecord& record)
{
    const std::size_t count = record.FieldCount();
    // A call needs eight fields, the four leading ones and four of its own. Field does not check
    // its index, so this test must come before the first access below. With 7 fields the message
    // says 3.
    if (count < field::kFunction + 1) {
        return "expected at least 4 fields after the category in a call record (direction, handle, result, "
               "function), found " +
               std::to_string(count - field::kBody);
    }
    const std::string& handle = record.Field(field::kHandle);
    record.hasHandle = !handle.empty();
    if (record.hasHandle && !ParseHex(handle, 16, record.handle)) {
        return "expected a handle in hex, or nothing, in " + FieldName(field::kHandle) + ", found " +
               Shown(handle);
    }
    const std::string& result = record.Field(field::kResult);
    if (record.kind == RecordKind::kCallEntry) {
        if (!result.empty()) {
            return "expected an empty result column in " + FieldName(field::kResult) +
                   " of an entry line, found " + Shown(result);
        }
    } else {
        std::uint64_t code = 0;
        // Eight hex digits are at most 32 bits, so the cast below loses nothing; an empty result
        // is refused, as ParseHex wants at least one digit.
        if (!ParseHex(result, 8, code)) {
            return "expected a result code in hex in " + FieldName(field::kResult) + " of an exit line, found " +
                   Shown(result);
        }
        record.result = static_cast<std::uint32_t>(code);
    }
    if (record.Function().empty()) {
        return "expected the name of the called function in " + FieldName(field::kFunction);
    }
    return {};
}

std::string ParseEvent(TraceRecord& record)
{
    const std::size_t count = record.FieldCount();
    if (count != field::kEventFields) {
        return "expected 10 fields after the category in an event record, found " +
               std::to_string(count - field::kBody);
    }
    if (!record.Field(field::kResult).empty()) {
        return "expected an empty result column in " + FieldName(field::kResult) + " of an event record, found " +
               Shown(record.Field(field::kResult));
    }
    std::uint64_t value = 0;
    // All three columns must be valid, but only the code is kept; count and length are checked and
    // dropped.
    for (std::size_t index : {field::kEventCode, field::kEventCount, field::kEventLength}) {
        if (!ParseHex(record.Field(index), 8, value)) {
            return "expected a 32-bit number in hex in " + FieldName(index) + " of an event record, found " +
                   Shown(record.Field(index));
        }
        if (index == field::kEventCode) {
            record.eventCode = static_cast<std::uint32_t>(value);
        }
    }
    return {};
}

// "", "NULL", or two hex digits per byte with one space between bytes.
bool IsHexBytes(std::string_view text)
{
    if (text.empty() || text == "NULL") {
        return true;
    }
    std::uint64_t ignored = 0;
    // Each step takes a pair and its separator. For "41 0d ff", 8 characters, at is 0, 3 and 6,
    // and 6 + 2 meets the end. A trailing blank fails, because no pair follows it.
    for (std::size_t at = 0;; at += 3) {
        if (at + 2 > text.size() || !ParseHex(text.substr(at, 2), 2, ignored)) {
            return false;
        }
        if (at + 2 == text.size()) {
            return true;
        }
        if (text[at + 2] != ' ') {
            return false;
        }
    }
}

std::string ParseData(TraceRecord& record)
{
    const std::size_t count = record.FieldCount();
    if (count != field::kDataFields) {
        return "expected 2 fields after \"#data\" (text, bytes), found " +
               std::to_string(count - field::kBody - 1);
    }
    if (!IsHexBytes(record.Field(field::kDataBytes))) {
        return "expected bytes in hex like \"41 0d ff\", nothing or NULL in " + FieldName(field::kDataBytes) +
               " of a #data record, found " + Shown(record.Field(field::kDataBytes));
    }
    return {};
}

}  // namespace

std::string TraceRecord::Location() const
{
    return (file != nullptr ? *file : std::string("-")) + ":" + std::to_string(csv.line);
}

bool ParseHex(std::string_view text, std::size_t maxDigits, std::uint64_t& value)
{
    if (text.empty() || text.size() > maxDigits) {
        return false;
    }
    value = 0;
    for (char c : text) {
        std::uint64_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint64_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint64_t>(c - 'A' + 10);
        } else {
            return false;
        }
        // Each digit adds four bits, so "1f" gives 1, then 31. With maxDigits up to 16 nothing is
        // shifted out of value.
        value = (value << 4) | digit;
    }
    return true;
}

bool ParseTimestamp(std::string_view text, Micros& time)
{
    // 0123456789012345678901234567
    // 2026-01-31T23:59:59.123456Z
    if (text.size() != 27 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != '.' || text[26] != 'Z') {
        return false;
    }
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micros = 0;
    if (!Digits(text, 0, 4, year) || !Digits(text, 5, 2, month) || !Digits(text, 8, 2, day) ||
        !Digits(text, 11, 2, hour) || !Digits(text, 14, 2, minute) || !Digits(text, 17, 2, second) ||
        !Digits(text, 20, 6, micros)) {
        return false;
    }
    using namespace std::chrono;
    const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    // The ok() test refuses dates that the calendar lacks, such as 30 February, which the digit
    // checks let through. A leap second written as 60 is refused too.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
        return false;
    }
    const auto clock = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + microseconds(micros);
    time = duration_cast<microseconds>(clock.time_since_epoch()).count();
    return true;
}

std::string ParseTraceRecord(TraceRecord& record)
{
    // The caller may reuse one record for many lines, as ReadTraceFiles does, so values of the
    // previous line are cleared first.
    record.hasHandle = false;
    record.handle = 0;
    record.result = 0;
    record.eventCode = 0;
    const std::size_t count = record.FieldCount();
    if (count < field::kBody + 1) {
        return "expected at least 5 fields (timestamp, pid, tid, category, record), found " +
               std::to_string(count);
    }
    if (!ParseTimestamp(record.Timestamp(), record.time)) {
        return "expected a UTC timestamp like 2026-01-31T23:59:59.123456Z in field 1, found " +
               Shown(record.Timestamp());
    }
    if (!ParseDecimal(record.Field(field::kPid), record.pid)) {
        return "expected a decimal process id in field 2, found " + Shown(record.Field(field::kPid));
    }
    if (!ParseDecimal(record.Field(field::kTid), record.tid)) {
        return "expected a decimal thread id in field 3, found " + Shown(record.Field(field::kTid));
    }
    const std::string& kind = record.Field(field::kBody);
    // Comes before the category test, since a #data record may carry any category, even TRACEWELL.
    if (kind == "#data") {
        record.kind = RecordKind::kData;
        return ParseData(record);
    }
    if (record.Category() == kTraceLogCategory) {
        if (kind != "#" || count < field::kTraceLogKey + 1) {
            return "expected \"#\" and a key in fields 5 and 6 of a TRACEWELL record";
        }
        record.kind = RecordKind::kTraceLog;
        return {};
    }
    if (kind == "->" || kind == "<-") {
        // The kind must be set before ParseCall, which uses it to decide whether the result column
        // has to be empty or hex.
        record.kind = kind == "->" ? RecordKind::kCallEntry : RecordKind::kCallExit;
        return ParseCall(record);
    }
    if (kind == "Event") {
        record.kind = RecordKind::kEvent;
        return ParseEvent(record);
    }
    if (count == field::kBody + 1 && (kind == "CLogFunction::Output" || kind == "CLogWrapper::EventLog")) {
        record.kind = RecordKind::kStandIn;
        return {};
    }
    return "expected \"->\", \"<-\", \"Event\" or \"#data\" in field 5, found " + Shown(kind);
}

}  // namespace hublane::hltrace
