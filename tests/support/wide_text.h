// Test support: text written in the tests (ASCII, or UTF-8) as the wide
// text of the interface.
#pragma once

#include "platform/utf.h"

#include <string_view>

namespace hublane::test {

inline WString Wide(std::string_view text) { return utf::ToUtf16(text); }

}  // namespace hublane::test
