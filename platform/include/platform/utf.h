// Conversion between UTF-16 (the wide text of the interface) and UTF-8
// (file names on POSIX, trace files, command lines, host names, USB
// strings): the one converter of the code base.
//
// The rule for text that is not well-formed, in both directions: each
// unpaired surrogate, and each maximal ill-formed sequence of UTF-8 bytes
// (the longest start of a valid sequence, or else one byte), becomes one
// U+FFFD. Well-formed text converts exactly, and the output is always
// well-formed. Each conversion returns false when it had to replace
// anything, for callers that must refuse such text instead (a file name that
// does not convert exactly names another file).
//
// The module SDK header (hublane/module_sdk.h) carries a header-only copy of
// the UTF-16 to UTF-8 direction for modules built without this room; a test
// holds the two to the same results.
#pragma once

#include "platform/platform.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace hublane::utf {

using WStringView = std::basic_string_view<WideChar>;

// The character that stands for what could not be converted.
constexpr char32_t kReplacement = 0xFFFD;

// Appends text as UTF-8; false when an unpaired surrogate was replaced.
bool AppendUtf8(std::string& out, WStringView text);
// Appends text as UTF-16; false when an ill-formed sequence was replaced.
bool AppendUtf16(WString& out, std::string_view text);

// The converted text alone.
std::string ToUtf8(WStringView text);
WString ToUtf16(std::string_view text);

// The offset of the first byte of the first ill-formed sequence, or the
// size of the text when it is all well-formed UTF-8.
std::size_t Utf8ValidLength(std::string_view text) noexcept;

}  // namespace hublane::utf
