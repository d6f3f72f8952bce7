/*
 * Builds the text of records by appending to a string that the caller owns, so one buffer can be
 * reserved up front or used again. The three body functions share one start for the ids, then add
 * the category as a field and their own fields, and end with CR LF. The timestamp is formatted
 * apart from them, because the writer stamps a record only when it takes it from the queue.
 * Nothing is kept between calls, so threads can build bodies at the same time, each in its own
 * string.
 */
#include "record.h"

#include "platform/utf.h"

#include <algorithm>
#include <charconv>

namespace hublane::tracewell {

namespace {

using utf::AppendUtf8;

constexpr HL_WCHAR kQuote = static_cast<HL_WCHAR>('"');
constexpr HL_WCHAR kComma = static_cast<HL_WCHAR>(',');
constexpr HL_WCHAR kCr = static_cast<HL_WCHAR>('\r');
constexpr HL_WCHAR kLf = static_cast<HL_WCHAR>('\n');

// Writes value as exactly `width` decimal digits, ending at `end`.
void PutDigits(char* end, unsigned value, int width) noexcept
{
    // Fills from the right, so short values get leading zeros (7 at width 2 gives "07") and digits
    // beyond the width are lost.
    for (int i = 0; i < width; ++i) {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

bool NeedsQuotes(WStringView text) noexcept
{
    for (HL_WCHAR c : text) {
        if (c == kQuote || c == kComma || c == kCr || c == kLf) {
            return true;
        }
    }
    return false;
}

void AppendDecimal(std::string& out, std::uint64_t value)
{
    // The largest 64-bit value has 20 digits, so the conversion cannot fail and its error code is
    // not looked at.
    char digits[20];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

// Starts with a comma so that the body can directly follow a timestamp: pid 12 and thread 34 give
// ",12,34,".
void AppendBodyStart(std::string& out, std::string_view pidText, std::uint64_t threadId)
{
    out.push_back(',');
    out.append(pidText);
    out.push_back(',');
    AppendDecimal(out, threadId);
    out.push_back(',');
}

}  // namespace

void FormatTimestamp(char (&out)[kTimestampLength], std::chrono::system_clock::time_point time) noexcept
{
    using namespace std::chrono;
    // Rounding down, not towards zero, keeps the time of day from being negative for times before
    // 1970.
    const auto micros = floor<microseconds>(time);
    const auto day = floor<days>(micros);
    const year_month_day date{day};
    const hh_mm_ss<microseconds> clock{micros - day};

    static constexpr char kPattern[] = "0000-00-00T00:00:00.000000Z";
    // The extra one is the literal's ending zero, which is not copied: the output is not a
    // terminated string.
    static_assert(sizeof kPattern == kTimestampLength + 1);
    std::copy(kPattern, kPattern + kTimestampLength, out);
    const int year = static_cast<int>(date.year());
    // Each pointer is one past its field's last digit: the year fills 0 to 3. A negative year
    // would wrap as unsigned, so it becomes 0000.
    PutDigits(out + 4, static_cast<unsigned>(year < 0 ? 0 : year), 4);
    PutDigits(out + 7, static_cast<unsigned>(date.month()), 2);
    PutDigits(out + 10, static_cast<unsigned>(date.day()), 2);
    PutDigits(out + 13, static_cast<unsigned>(clock.hours().count()), 2);
    PutDigits(out + 16, static_cast<unsigned>(clock.minutes().count()), 2);
    PutDigits(out + 19, static_cast<unsigned>(clock.seconds().count()), 2);
    PutDigits(out + 26, static_cast<unsigned>(clock.subseconds().count()), 6);
}

void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point time)
{
    char text[kTimestampLength];
    FormatTimestamp(text, time);
    out.append(text, kTimestampLength);
}

void AppendField(std::string& out, WStringView text)
{
    if (!NeedsQuotes(text)) {
        AppendUtf8(out, text);
        return;
    }
    out.push_back('"');
    // Each piece runs through its quote, then a second quote follows: a"b goes out as a" and " and
    // b, which with the outer quotes makes "a""b".
    for (std::size_t start = 0;;) {
        std::size_t quote = text.find(kQuote, start);
        if (quote == WStringView::npos) {
            AppendUtf8(out, text.substr(start));
            break;
        }
        AppendUtf8(out, text.substr(start, quote + 1 - start));
        out.push_back('"');  // the inner quote, doubled
        start = quote + 1;
    }
    out.push_back('"');
}

// Reads the text once, one state per character. Empty text passes, as does a,"b""c", while a"b
// fails at its quote.
bool IsCsvRecord(WStringView text) noexcept
{
    enum class State { FieldStart, Unquoted, Quoted, QuoteInQuoted };
    State state = State::FieldStart;
    for (HL_WCHAR c : text) {
        switch (state) {
        case State::FieldStart:
        case State::Unquoted:
            if (c == kComma) {
                state = State::FieldStart;
            } else if (c == kQuote) {
                if (state == State::Unquoted) {
                    return false;  // a quote inside an unquoted field
                }
                state = State::Quoted;
            } else if (c == kCr || c == kLf) {
                return false;  // a line break outside quotes
            } else {
                state = State::Unquoted;
            }
            break;
        case State::Quoted:
            if (c == kQuote) {
                state = State::QuoteInQuoted;
            }
            break;
        case State::QuoteInQuoted:
            if (c == kQuote) {
                state = State::Quoted;  // a doubled quote
            } else if (c == kComma) {
                state = State::FieldStart;
            } else {
                return false;  // text after the closing quote
            }
            break;
        }
    }
    // Ending just after a quote means that the field was closed; only a field still open fails,
    // such as "ab.
    return state != State::Quoted;
}

void AppendRecordText(std::string& out, WStringView text)
{
    // Commas in a well-formed record stay separators, so x,1 remains two fields, where AppendField
    // would quote it into one.
    if (IsCsvRecord(text)) {
        AppendUtf8(out, text);
    } else {
        AppendField(out, text);  // quoted: it holds a quote or a line break
    }
}

void AppendHexBytes(std::string& out, const void* data, std::uint32_t length)
{
    // Tested before the length, so null data gives "NULL" even for a length of 0.
    if (data == nullptr) {
        out.append("NULL");
        return;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::uint32_t i = 0; i < length; ++i) {
        if (i != 0) {
            out.push_back(' ');
        }
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0F]);
    }
}

void AppendLineBody(std::string& out, std::string_view pidText, std::uint64_t threadId, WStringView category,
                    WStringView text)
{
    AppendBodyStart(out, pidText, threadId);
    AppendField(out, category);
    out.push_back(',');
    AppendRecordText(out, text);
    out.append("\r\n");
}

void AppendDataBody(std::string& out, std::string_view pidText, std::uint64_t threadId, WStringView category,
                    WStringView text, const void* data, std::uint32_t length)
{
    AppendBodyStart(out, pidText, threadId);
    AppendField(out, category);
    out.append(",#data,");
    // Always one field, even with commas in it, so the bytes keep their column.
    AppendField(out, text);
    out.push_back(',');
    AppendHexBytes(out, data, length);
    out.append("\r\n");
}

void AppendOwnBody(std::string& out, std::string_view pidText, std::uint64_t threadId, std::string_view key,
                   std::string_view value)
{
    AppendBodyStart(out, pidText, threadId);
    // IsTracewellFile searches for this text with the comma before it, so both must change
    // together. Key and value go in unquoted and must hold no comma, quote or line break.
    out.append("TRACEWELL,#,");
    out.append(key);
    out.push_back(',');
    out.append(value);
    out.append("\r\n");
}

}  // namespace hublane::tracewell
