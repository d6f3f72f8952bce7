#include "hublane_codes.h"

#include "trace_record.h"

#include <hublane/hublane.h>

#include <cstdio>

namespace hublane::hltrace {

namespace {

constexpr HL_RESULT kLibraryCodes[] = {
    HL_OK,
    HL_ERR_FAILED,
    HL_ERR_NOT_INITIALIZED,
    HL_ERR_INVALID_PARAMETER,
    HL_ERR_NOT_LOCKED,
    HL_ERR_NOT_SUPPORTED,
    HL_ERR_INVALID_HANDLE,
    HL_ERR_NO_MODULE,
    HL_ERR_PORT_CLOSED,
    HL_ERR_LOAD_FAILED,
};

bool IsLibraryCode(std::uint32_t code)
{
    for (HL_RESULT known : kLibraryCodes) {
        if (known == code) {
            return true;
        }
    }
    return false;
}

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
    char text[32];
    std::snprintf(text, sizeof text, "module code 0x%x", static_cast<unsigned>(code));
    return text;
}

bool ParseResultCode(std::string_view text, std::uint32_t& code)
{
    for (HL_RESULT known : kLibraryCodes) {
        if (SameIgnoringCase(text, HL_ResultName(known))) {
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
