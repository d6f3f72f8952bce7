// The value formatters: each turns one value into the text of one record
// field. Numbers are lowercase hexadecimal without a prefix; a null pointer
// is "NULL"; only MakeStr can produce a comma, a quote or a line break, and
// it quotes its text as a field of comma-separated values.
#include "log/log_wrapper.h"
#include "log/record_text.h"
#include "log/spaced_hex.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hublane {

namespace {

constexpr HL_WCHAR kQuote = static_cast<HL_WCHAR>('"');
constexpr HL_WCHAR kComma = static_cast<HL_WCHAR>(',');
constexpr HL_WCHAR kCarriageReturn = static_cast<HL_WCHAR>('\r');
constexpr HL_WCHAR kLineFeed = static_cast<HL_WCHAR>('\n');
static_assert(kQuote < kComma && kCarriageReturn < kComma && kLineFeed < kComma);

const HL_WCHAR* const kNullText = HL_WTEXT("NULL");

// Appends value in lowercase hexadecimal, zero-padded to minDigits: "%x"
// for 1, "%08x" for 8, "%02x" for 2. Written in place, last digit first.
void AppendHex(CRecordText& text, std::uint32_t value, std::size_t minDigits)
{
    // Two digits a step, from a table of every byte's two digits.
    static constexpr auto kPairs = [] {
        constexpr char kDigits[] = "0123456789abcdef";
        struct {
            HL_WCHAR pair[256][2];
        } table{};
        for (unsigned byte = 0; byte < 256; ++byte) {
            table.pair[byte][0] = static_cast<HL_WCHAR>(kDigits[byte >> 4]);
            table.pair[byte][1] = static_cast<HL_WCHAR>(kDigits[byte & 0xFu]);
        }
        return table;
    }();
    const auto significant = static_cast<std::size_t>((std::bit_width(value) + 3) / 4);
    const std::size_t digits = std::max<std::size_t>({significant, minDigits, 1});
    HL_WCHAR* out = text.Extend(digits);
    std::size_t i = digits;
    for (; i >= 2; i -= 2) {
        const auto* pair = kPairs.pair[value & 0xFFu];
        out[i - 2] = pair[0];
        out[i - 1] = pair[1];
        value >>= 8;
    }
    if (i == 1) {
        out[0] = kPairs.pair[value & 0xFu][1];
    }
}

// The frame of every formatter: a null pointer appends "NULL"; otherwise
// build appends the text. If anything throws inside, what it appended is
// taken back and the formatter's qualified name stands instead. Only the
// allocation of that name can still throw (the whole heap exhausted); the
// record writer around the formatter catches it.
template <class Build>
void Appended(CRecordText& out, const HL_WCHAR* failureText, const void* pointer, Build&& build)
{
    const std::size_t start = out.size();
    try {
        if (pointer == nullptr) {
            out.append(kNullText);
        } else {
            build(out);
        }
        return;
    } catch (...) {
    }
    out.resize(start);
    out.append(failureText);
}

bool NeedsQuoting(HL_WCHAR c) { return c == kQuote || c == kComma || c == kCarriageReturn || c == kLineFeed; }

}  // namespace

void CLogWrapper::AppendStr(CRecordText& out, const HL_WCHAR* text, bool quote)
{
    Appended(out, HL_WTEXT("CLogWrapper::MakeStr"), text, [&](CRecordText& result) {
        // Measure first so that the result grows once. The quote characters
        // added for the flag count as quotes: they are doubled like any
        // other, and they make the field need quoting.
        std::size_t length = 0;
        std::size_t quotes = quote ? 2 : 0;
        bool wrap = quote;
        for (const HL_WCHAR* p = text; *p != 0; ++p) {
            ++length;
            // Every character that needs quoting is at or below the comma:
            // one comparison for the letters of an ordinary field.
            if (*p > kComma) {
                continue;
            }
            if (*p == kQuote) {
                ++quotes;
            }
            wrap = wrap || NeedsQuoting(*p);
        }
        if (!wrap) {
            result.append(text, length);  // the common case: as it is
            return;
        }
        result.reserve(result.size() + length + 2 * quotes + (wrap ? 2 : 0));
        if (wrap) {
            result.push_back(kQuote);
        }
        if (quote) {
            result.append(2, kQuote);
        }
        for (const HL_WCHAR* p = text; *p != 0; ++p) {
            result.push_back(*p);
            if (*p == kQuote) {
                result.push_back(kQuote);
            }
        }
        if (quote) {
            result.append(2, kQuote);
        }
        if (wrap) {
            result.push_back(kQuote);
        }
    });
}

void CLogWrapper::AppendNum(CRecordText& out, const std::uint32_t* value)
{
    Appended(out, HL_WTEXT("CLogWrapper::MakeNum"), value,
             [&](CRecordText& result) { AppendHex(result, *value, 1); });
}

void CLogWrapper::AppendNum64(CRecordText& out, const std::uint64_t* value)
{
    Appended(out, HL_WTEXT("CLogWrapper::MakeNum64"), value, [&](CRecordText& result) {
        // The upper half is taken as signed: a value with its top bit set
        // shows only its lower half.
        const auto upper = static_cast<std::int32_t>(static_cast<std::uint32_t>(*value >> 32));
        const auto lower = static_cast<std::uint32_t>(*value);
        if (upper > 0) {
            AppendHex(result, static_cast<std::uint32_t>(upper), 1);
            AppendHex(result, lower, 8);
        } else {
            AppendHex(result, lower, 1);
        }
    });
}

void CLogWrapper::AppendNumList(CRecordText& out, const std::uint32_t* values, std::uint32_t count)
{
    Appended(out, HL_WTEXT("CLogWrapper::MakeNumList"), values, [&](CRecordText& result) {
        // Each element goes through AppendNum, so an element that fails
        // shows MakeNum's own name and the list goes on.
        const std::size_t listStart = result.size();
        for (std::uint32_t i = 0; i < count; ++i) {
            if (result.size() != listStart) {
                result.push_back(static_cast<HL_WCHAR>(':'));
            }
            AppendNum(result, &values[i]);
        }
    });
}

void CLogWrapper::AppendBin(CRecordText& out, const void* pointer)
{
    Appended(out, HL_WTEXT("CLogWrapper::MakeBin"), pointer, [&](CRecordText& result) {
        // Only the address itself: nothing is read through it.
        const std::uint64_t address = reinterpret_cast<std::uintptr_t>(pointer);
        AppendNum64(result, &address);
    });
}

// No frame of its own: AppendNum64 guards the conversion.
void CLogWrapper::AppendHandle(CRecordText& out, const std::uint64_t* handle)
{
    if (handle != nullptr && *handle == ~std::uint64_t{0}) {
        return;  // all ones stands for "no handle"
    }
    AppendNum64(out, handle);
}

WString CLogWrapper::MakeStr(const HL_WCHAR* text, bool quote)
{
    CRecordText result;
    AppendStr(result, text, quote);
    return result.ToString();
}

WString CLogWrapper::MakeNum(const std::uint32_t* value)
{
    CRecordText result;
    AppendNum(result, value);
    return result.ToString();
}

WString CLogWrapper::MakeNum64(const std::uint64_t* value)
{
    CRecordText result;
    AppendNum64(result, value);
    return result.ToString();
}

WString CLogWrapper::MakeNumList(const std::uint32_t* values, std::uint32_t count)
{
    CRecordText result;
    AppendNumList(result, values, count);
    return result.ToString();
}

WString CLogWrapper::MakeBin(const void* pointer)
{
    CRecordText result;
    AppendBin(result, pointer);
    return result.ToString();
}

WString CLogWrapper::MakeBinHex(const void* bytes, std::uint32_t length)
{
    CRecordText result;
    AppendBinHex(result, bytes, length, 0);
    return result.ToString();
}

void CLogWrapper::AppendBinHex(CRecordText& text, const void* bytes, std::uint32_t length, std::size_t room)
{
    if (bytes == nullptr) {
        text.append(kNullText);
        return;
    }
    const std::size_t start = text.size();
    try {
        if (length == 0) {
            return;
        }
        // Sized once (with the room the caller asks for behind it) and
        // written in place: this runs over every byte of a data event. The
        // first byte has no separator in front of it.
        const std::size_t size = static_cast<std::size_t>(length) * 3 - 1;
        text.reserve(start + size + room);
        text.resize(start + size);
        const auto* data = static_cast<const unsigned char*>(bytes);
        HL_WCHAR* out = text.data() + start;
        out[0] = spaced_hex::kTable.text[data[0]][1];
        out[1] = spaced_hex::kTable.text[data[0]][2];
        spaced_hex::Fill(out + 2, data + 1, length - 1);
    } catch (...) {
        // The partial text is gone and the formatter's name stands instead.
        text.resize(start);
        text.append(HL_WTEXT("CLogWrapper::MakeBinHex"));
    }
}

WString CLogWrapper::MakeHandle(const std::uint64_t* handle)
{
    CRecordText result;
    AppendHandle(result, handle);
    return result.ToString();
}

WString CLogWrapper::MakeNum64Alt(const std::uint64_t* value) { return MakeNum64(value); }

}  // namespace hublane
