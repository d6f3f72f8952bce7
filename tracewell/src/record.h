// The text of trace records: the timestamp, CSV fields, bytes in
// hexadecimal, and the bodies of the records (everything after the
// timestamp). Text goes into them as UTF-8 by platform/utf.h, so an
// unpaired surrogate becomes U+FFFD and a file is always valid UTF-8.
#pragma once

#include "platform/platform.h"

#include <hublane/hublane.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace hublane::tracewell {

using WStringView = std::basic_string_view<HL_WCHAR>;

// "YYYY-MM-DDTHH:MM:SS.uuuuuuZ".
inline constexpr std::size_t kTimestampLength = 27;

// The UTC time, to the microsecond (later digits cut, not rounded).
void FormatTimestamp(char (&out)[kTimestampLength], std::chrono::system_clock::time_point time) noexcept;
void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point time);

// Appends one CSV field: as it is, or in double quotes with inner quotes
// doubled when it holds a comma, a double quote, CR or LF.
void AppendField(std::string& out, WStringView text);

// True when the text is one well-formed CSV record: every field either
// holds no quote, CR or LF, or is wholly quoted with its inner quotes
// doubled.
bool IsCsvRecord(WStringView text) noexcept;

// Appends a record that the caller built: unchanged when it is a
// well-formed CSV record, otherwise as one quoted field, so that what
// follows it in the file still parses.
void AppendRecordText(std::string& out, WStringView text);

// Appends bytes as lowercase hexadecimal pairs separated by spaces
// ("41 0d ff"); nothing for a length of 0; "NULL" for null data.
void AppendHexBytes(std::string& out, const void* data, std::uint32_t length);

// The body of a record is everything after the timestamp: ",pid,tid,",
// the category, the record's own fields and CR LF. The writer puts the
// timestamp in front when it queues the record. pidText is the process
// id in decimal.

// A line as a caller gave it (see AppendRecordText).
void AppendLineBody(std::string& out, std::string_view pidText, std::uint64_t threadId, WStringView category,
                    WStringView text);
// A text with a block of bytes: "#data", the text as one field, the bytes.
void AppendDataBody(std::string& out, std::string_view pidText, std::uint64_t threadId, WStringView category,
                    WStringView text, const void* data, std::uint32_t length);
// Tracewell's own records: category "TRACEWELL", then "#", key and value.
void AppendOwnBody(std::string& out, std::string_view pidText, std::uint64_t threadId, std::string_view key,
                   std::string_view value);

}  // namespace hublane::tracewell
