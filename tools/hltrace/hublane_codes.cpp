/*
 * Translates codes to text and back by walking the library's own table through HL_ResultCodeAt,
 * index by index until it returns null. A code added to that table is thus known here without a
 * change, and ResultText and ParseResultCode agree on the names.
 */
#include "hublane_codes.h"

#include "trace_record.h"

#include <hublane/hublane.h>

#include <cstdio>

namespace hublane::hltrace {

namespace {

bool IsLibraryCode(std::uint32_t code)
{
    HL_RESULT known = HL_OK;
    for (std::uint32_t i = 0; HL_ResultCodeAt(i, &known) != nullptr; ++i) {
        if (known == code) {
            return true;
        }
    }
    return false;
}

// Folds only A to Z, so the outcome does not depend on the locale.
bool SameIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string ResultText(std::uint32_t code)
{
    if (IsLibraryCode(code)) {
        return HL_ResultName(code);
    }
    // The longest text, 14 characters and 8 hex digits with the closing null, takes 23 bytes.
    char text[32];
    std::snprintf(text, sizeof text, "module code 0x%x", static_cast<unsigned>(code));
    return text;
}

bool ParseResultCode(std::string_view text, std::uint32_t& code)
{
    // Names are tried before hex.
    HL_RESULT known = HL_OK;
    for (std::uint32_t i = 0; const char* name = HL_ResultCodeAt(i, &known); ++i) {
        if (SameIgnoringCase(text, name)) {
            code = known;
            return true;
        }
    }
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
    }
    std::uint64_t value = 0;
    if (!ParseHex(text, 8, value)) {
        return false;
    }
    code = static_cast<std::uint32_t>(value);
    return true;
}

std::string_view EventClassName(std::uint32_t code)
{
    // The order decides when several bits are set: 0x90000000 has bits 31 and 28 and counts as
    // "data", 0xC0000000 as "status".
    if ((code & 0x10000000u) != 0) {
        return "data";
    }
    if ((code & 0x40000000u) != 0) {
        return "status";
    }
    if ((code & 0x80000000u) != 0) {
        return "module";
    }
    return "none";
}

}  // namespace hublane::hltrace
