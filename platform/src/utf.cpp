// The UTF-16 and UTF-8 converter, the same on every platform.
#include "platform/utf.h"

#include <cstdint>

namespace hublane::utf {

namespace {

// One character read from the input: its code point (U+FFFD for what is
// not well-formed), how many code units it took, and whether it was
// well-formed.
struct Character {
    char32_t code;
    std::size_t length;
    bool valid;
};

bool IsHighSurrogate(char32_t c) noexcept { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) noexcept { return c >= 0xDC00 && c <= 0xDFFF; }

Character ReadUtf16(WStringView text, std::size_t i) noexcept
{
    const char32_t c = static_cast<std::uint16_t>(text[i]);
    if (IsHighSurrogate(c) && i + 1 < text.size()) {
        const char32_t low = static_cast<std::uint16_t>(text[i + 1]);
        if (IsLowSurrogate(low)) {
            return {0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00), 2, true};
        }
    }
    if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
        return {kReplacement, 1, false};
    }
    return {c, 1, true};
}

// A sequence stops at the first byte that cannot continue it, which then
// starts the next one: "\xE2\x82" followed by "A" is one U+FFFD and "A".
// The ranges of the second byte after E0, ED, F0 and F4 keep out overlong
// forms, surrogates and values past U+10FFFF.
Character ReadUtf8(std::string_view text, std::size_t i) noexcept
{
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t length = 0;
    char32_t code = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
        low = lead == 0xE0 ? 0xA0 : low;
        high = lead == 0xED ? 0x9F : high;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
        low = lead == 0xF0 ? 0x90 : low;
        high = lead == 0xF4 ? 0x8F : high;
    } else {
        return {kReplacement, 1, false};  // a continuation byte, C0, C1 or F5 to FF
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= text.size()) {
            return {kReplacement, k, false};
        }
        const auto next = static_cast<unsigned char>(text[i + k]);
        if (next < low || next > high) {
            return {kReplacement, k, false};
        }
        code = (code << 6) | (next & 0x3Fu);
        low = 0x80;
        high = 0xBF;
    }
    return {code, length, true};
}

// Writes c as UTF-8 at out; returns the end of what it wrote.
char* PutUtf8(char* out, char32_t c) noexcept
{
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
        return out;
    }
    if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
    return out;
}

void PutUtf16(WString& out, char32_t c)
{
    if (c < 0x10000) {
        out.push_back(static_cast<WideChar>(c));
        return;
    }
    c -= 0x10000;
    out.push_back(static_cast<WideChar>(0xD800 + (c >> 10)));
    out.push_back(static_cast<WideChar>(0xDC00 + (c & 0x3FF)));
}

}  // namespace

// Trace records come through here, mostly ASCII: the bytes are written in
// place, into room for the most they can take.
bool AppendUtf8(std::string& out, WStringView text)
{
    // A code unit takes at most three bytes; a pair of them, four.
    const std::size_t start = out.size();
    out.resize(start + 3 * text.size());
    char* end = out.data() + start;
    bool exact = true;
    for (std::size_t i = 0; i < text.size();) {
        const auto unit = static_cast<std::uint16_t>(text[i]);
        if (unit < 0x80) {
            *end++ = static_cast<char>(unit);
            ++i;
            continue;
        }
        const Character c = ReadUtf16(text, i);
        end = PutUtf8(end, c.code);
        exact = exact && c.valid;
        i += c.length;
    }
    out.resize(static_cast<std::size_t>(end - out.data()));
    return exact;
}

bool AppendUtf16(WString& out, std::string_view text)
{
    bool exact = true;
    for (std::size_t i = 0; i < text.size();) {
        const Character c = ReadUtf8(text, i);
        PutUtf16(out, c.code);
        exact = exact && c.valid;
        i += c.length;
    }
    return exact;
}

std::string ToUtf8(WStringView text)
{
    std::string out;
    out.reserve(text.size());
    AppendUtf8(out, text);
    return out;
}

WString ToUtf16(std::string_view text)
{
    WString out;
    out.reserve(text.size());
    AppendUtf16(out, text);
    return out;
}

std::size_t Utf8ValidLength(std::string_view text) noexcept
{
    std::size_t i = 0;
    while (i < text.size()) {
        const Character c = ReadUtf8(text, i);
        if (!c.valid) {
            break;
        }
        i += c.length;
    }
    return i;
}

}  // namespace hublane::utf
