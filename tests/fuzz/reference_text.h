// The texts that the record writers must produce, worked out a second time
// for the fuzz targets: with snprintf conversions and plain string steps,
// sharing no code with the library's writers, so that each checks the other.
// A mismatch prints both texts and aborts, which libFuzzer reports as a crash
// with the input that caused it.
#pragma once

#include "platform/platform.h"
#include "support/staging.h"

#include <hublane/hublane.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace hublane::fuzz {

inline WString Widen(const char* ascii)
{
    WString out;
    for (; *ascii != 0; ++ascii) {
        out.push_back(static_cast<HL_WCHAR>(*ascii));
    }
    return out;
}

inline const WString& NullText()
{
    static const WString text = Widen("NULL");
    return text;
}

// One conversion of a 32-bit value: "%x", "%08x" or "%02x".
inline WString Printf(const char* format, std::uint32_t value)
{
    char area[16];
    std::snprintf(area, sizeof area, format, static_cast<unsigned>(value));
    return Widen(area);
}

inline WString RefNum(std::uint32_t value) { return Printf("%x", value); }

// The upper half counts as a signed number: only a positive upper half is
// shown, ahead of the lower half padded to eight digits.
inline WString RefNum64(std::uint64_t value)
{
    const auto upper = static_cast<std::int32_t>(static_cast<std::uint32_t>(value >> 32));
    const auto lower = static_cast<std::uint32_t>(value & 0xFFFFFFFFu);
    if (upper > 0) {
        return Printf("%x", static_cast<std::uint32_t>(upper)) + Printf("%08x", lower);
    }
    return Printf("%x", lower);
}

inline WString RefHandle(std::uint64_t value) { return value == UINT64_MAX ? WString() : RefNum64(value); }

inline WString RefAddress(const void* pointer)
{
    return pointer == nullptr ? NullText() : RefNum64(reinterpret_cast<std::uintptr_t>(pointer));
}

// Pieces joined the way every record writer joins: the separator goes in
// only when the text so far is not empty.
inline WString Join(const std::vector<WString>& pieces, HL_WCHAR separator)
{
    WString out;
    for (const WString& piece : pieces) {
        if (!out.empty()) {
            out.push_back(separator);
        }
        out += piece;
    }
    return out;
}

inline WString RefNumList(const std::uint32_t* values, std::uint32_t count)
{
    if (values == nullptr) {
        return NullText();
    }
    std::vector<WString> pieces;
    for (std::uint32_t i = 0; i < count; ++i) {
        pieces.push_back(RefNum(values[i]));
    }
    return Join(pieces, static_cast<HL_WCHAR>(':'));
}

inline WString RefBinHex(const void* bytes, std::uint32_t length)
{
    if (bytes == nullptr) {
        return NullText();
    }
    std::vector<WString> pieces;
    for (std::uint32_t i = 0; i < length; ++i) {
        pieces.push_back(Printf("%02x", static_cast<const unsigned char*>(bytes)[i]));
    }
    return Join(pieces, static_cast<HL_WCHAR>(' '));
}

// What a reader of comma-separated values must get back from MakeStr.
inline WString RefStrContent(const WString& text, bool quote)
{
    const WString quoteChar(1, static_cast<HL_WCHAR>('"'));
    return quote ? quoteChar + text + quoteChar : text;
}

// The field as written: every quote doubled, and the whole put in quotes
// when it holds a quote, a comma or a line break.
inline WString RefStr(const HL_WCHAR* text, bool quote)
{
    if (text == nullptr) {
        return NullText();
    }
    const WString content = RefStrContent(WString(text), quote);
    WString escaped;
    bool special = false;
    for (HL_WCHAR c : content) {
        escaped.push_back(c);
        if (c == '"') {
            escaped.push_back(c);
        }
        special = special || c == '"' || c == ',' || c == '\r' || c == '\n';
    }
    return special ? Widen("\"") + escaped + Widen("\"") : escaped;
}

// A NUL-terminated copy of text in a block of exactly its size, so that
// AddressSanitizer sees any read past the terminator.
inline std::unique_ptr<HL_WCHAR[]> ExactText(const WString& text)
{
    auto copy = std::make_unique<HL_WCHAR[]>(text.size() + 1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        copy[i] = text[i];
    }
    copy[text.size()] = 0;
    return copy;
}

// Aborts with both texts unless they are equal.
inline void ExpectText(const char* what, const WString& got, const WString& want)
{
    if (got != want) {
        std::fprintf(stderr, "%s:\n  got  \"%s\"\n  want \"%s\"\n", what, test::Narrow(got).c_str(),
                     test::Narrow(want).c_str());
        std::abort();
    }
}

inline void Expect(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
}

}  // namespace hublane::fuzz
