// The UTF-16 and UTF-8 converter, and the module SDK's header-only copy of
// its UTF-16 to UTF-8 direction, held to the same results.
#include "platform/utf.h"

#include <hublane/module_sdk.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hublane {
namespace {

using Units = std::vector<std::uint16_t>;

WString Wide(const Units& units) { return WString(units.begin(), units.end()); }

// What a row says: the text is well-formed both ways, or the units (or the
// bytes) are not well-formed and convert to the other column with U+FFFD.
enum class Kind { WellFormed, BadUtf16, BadUtf8 };

struct Case {
    const char* name;
    Kind kind;
    Units units;
    std::string bytes;
    std::size_t validLength = 0;  // BadUtf8: where the first bad sequence starts
};

constexpr std::uint16_t R = 0xFFFD;
using namespace std::string_literals;

const std::vector<Case>& Cases()
{
    // One case a line.
    // clang-format off
    static const std::vector<Case> cases = {
        {"empty", Kind::WellFormed, {}, ""},
        {"ascii", Kind::WellFormed, {'h', 'i'}, "hi"},
        {"nul inside", Kind::WellFormed, {'a', 0, 'b'}, "a\0b"s},
        {"last of one byte", Kind::WellFormed, {0x7F}, "\x7F"},
        {"first of two bytes", Kind::WellFormed, {0x80}, "\xC2\x80"},
        {"two bytes", Kind::WellFormed, {0xE9}, "\xC3\xA9"},
        {"last of two bytes", Kind::WellFormed, {0x7FF}, "\xDF\xBF"},
        {"first of three bytes", Kind::WellFormed, {0x800}, "\xE0\xA0\x80"},
        {"three bytes", Kind::WellFormed, {0x20AC}, "\xE2\x82\xAC"},
        {"below the surrogates", Kind::WellFormed, {0xD7FF}, "\xED\x9F\xBF"},
        {"above the surrogates", Kind::WellFormed, {0xE000}, "\xEE\x80\x80"},
        {"a real U+FFFD", Kind::WellFormed, {0xFFFD}, "\xEF\xBF\xBD"},
        {"last of three bytes", Kind::WellFormed, {0xFFFF}, "\xEF\xBF\xBF"},
        {"first pair", Kind::WellFormed, {0xD800, 0xDC00}, "\xF0\x90\x80\x80"},
        {"pair", Kind::WellFormed, {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        {"last pair", Kind::WellFormed, {0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
        {"mixed", Kind::WellFormed, {'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, 'z'}, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},

        {"high surrogate at the end", Kind::BadUtf16, {'a', 0xD83D}, "a\xEF\xBF\xBD"},
        {"high surrogate before a character", Kind::BadUtf16, {0xD83D, 'a'}, "\xEF\xBF\xBD" "a"},
        {"lone low surrogate", Kind::BadUtf16, {0xDE00}, "\xEF\xBF\xBD"},
        {"low before high", Kind::BadUtf16, {0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"two highs, then a low", Kind::BadUtf16, {0xD800, 0xD800, 0xDC00}, "\xEF\xBF\xBD\xF0\x90\x80\x80"},
        {"low surrogate of the byte range", Kind::BadUtf16, {0xDC80, 0xDCFF}, "\xEF\xBF\xBD\xEF\xBF\xBD"},

        {"continuation byte alone", Kind::BadUtf8, {R}, "\x80", 0},
        {"byte never used", Kind::BadUtf8, {'a', R, 'b'}, "a\xFF" "b", 1},
        {"overlong two bytes", Kind::BadUtf8, {R, R}, "\xC0\x80", 0},
        {"overlong two bytes, C1", Kind::BadUtf8, {R, R}, "\xC1\xBF", 0},
        {"overlong three bytes", Kind::BadUtf8, {R, R, R}, "\xE0\x80\x80", 0},
        {"overlong four bytes", Kind::BadUtf8, {R, R, R, R}, "\xF0\x8F\xBF\xBF", 0},
        {"encoded surrogate", Kind::BadUtf8, {R, R, R}, "\xED\xA0\x80", 0},
        {"encoded surrogate pair", Kind::BadUtf8, {R, R, R, R, R, R}, "\xED\xA0\xBD\xED\xB8\x80", 0},
        {"past U+10FFFF", Kind::BadUtf8, {R, R, R, R}, "\xF4\x90\x80\x80", 0},
        {"lead F5", Kind::BadUtf8, {R, R, R, R}, "\xF5\x80\x80\x80", 0},
        {"cut at the end", Kind::BadUtf8, {0x20AC, R}, "\xE2\x82\xAC\xE2\x82", 3},
        {"cut before a character", Kind::BadUtf8, {R, 'A'}, "\xE2\x82" "A", 0},
        {"cut four bytes", Kind::BadUtf8, {'o', 'k', R, 'x'}, "ok\xF0\x9F\x98x", 2},
        {"cut, then a new lead", Kind::BadUtf8, {R, 0xE9}, "\xE2\xC3\xA9", 0},
        {"lead alone at the end", Kind::BadUtf8, {R}, "\xC3", 0},
    };
    // clang-format on
    return cases;
}

TEST(Utf, ConvertsEveryCaseOfTheTableByTheOneRule)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const WString units = Wide(c.units);
        std::string bytes;
        WString wide;
        switch (c.kind) {
        case Kind::WellFormed:
            EXPECT_TRUE(utf::AppendUtf8(bytes, units));
            EXPECT_EQ(bytes, c.bytes);
            EXPECT_TRUE(utf::AppendUtf16(wide, c.bytes));
            EXPECT_EQ(wide, units);
            EXPECT_EQ(utf::Utf8ValidLength(c.bytes), c.bytes.size());
            break;
        case Kind::BadUtf16:
            EXPECT_FALSE(utf::AppendUtf8(bytes, units));
            EXPECT_EQ(bytes, c.bytes);
            break;
        case Kind::BadUtf8:
            EXPECT_FALSE(utf::AppendUtf16(wide, c.bytes));
            EXPECT_EQ(wide, units);
            EXPECT_EQ(utf::Utf8ValidLength(c.bytes), c.validLength);
            break;
        }
    }
}

TEST(Utf, AppendsToWhatIsThere)
{
    std::string bytes = "x";
    utf::AppendUtf8(bytes, Wide({0xE9}));
    EXPECT_EQ(bytes, "x\xC3\xA9");
    WString wide = Wide({'x'});
    utf::AppendUtf16(wide, "\xC3\xA9");
    EXPECT_EQ(wide, Wide({'x', 0xE9}));
}

// Every code point goes there and back exactly. Every string of two bytes,
// and of three after the leads with a narrowed second byte, decodes as
// well-formed exactly when it encodes back to itself: an overlong form or
// an encoded surrogate that slipped through would come back different.
TEST(Utf, EveryCodePointRoundTripsAndOnlyWellFormedBytesDecodeCleanly)
{
    WString all;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) {
            continue;
        }
        if (c < 0x10000) {
            all.push_back(static_cast<WideChar>(c));
        } else {
            all.push_back(static_cast<WideChar>(0xD800 + ((c - 0x10000) >> 10)));
            all.push_back(static_cast<WideChar>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
    }
    std::string bytes;
    ASSERT_TRUE(utf::AppendUtf8(bytes, all));
    WString back;
    ASSERT_TRUE(utf::AppendUtf16(back, bytes));
    EXPECT_TRUE(back == all);
    EXPECT_EQ(utf::Utf8ValidLength(bytes), bytes.size());

    auto check = [](const std::string& text) {
        WString wide;
        const bool clean = utf::AppendUtf16(wide, text);
        const bool same = utf::ToUtf8(wide) == text;
        if (clean != same || clean != (utf::Utf8ValidLength(text) == text.size())) {
            ADD_FAILURE() << testing::PrintToString(text) << " decodes " << (clean ? "cleanly" : "with U+FFFD");
            return false;
        }
        return true;
    };
    for (unsigned first = 0; first < 256; ++first) {
        for (unsigned second = 0; second < 256; ++second) {
            ASSERT_TRUE(check({static_cast<char>(first), static_cast<char>(second)}));
        }
    }
    for (unsigned lead : {0xE0u, 0xEDu, 0xF0u, 0xF4u}) {
        for (unsigned second = 0; second < 256; ++second) {
            for (unsigned third = 0; third < 256; ++third) {
                ASSERT_TRUE(check({static_cast<char>(lead), static_cast<char>(second), static_cast<char>(third)}));
            }
        }
    }
}

// The module SDK's copy gives the same bytes as the converter: on every
// case of the table, on every single code unit, and on every string of up
// to three units from the edges of the ranges and the surrogates.
TEST(Utf, ModuleSdkCopyAgreesWithTheConverter)
{
    auto agree = [](const WString& units) {
        const std::string sdkBytes = sdk::WideToUtf8(sdk::WideText(units.begin(), units.end()));
        if (sdkBytes != utf::ToUtf8(units)) {
            ADD_FAILURE() << "the copies differ on " << testing::PrintToString(Units(units.begin(), units.end()));
            return false;
        }
        return true;
    };
    for (const Case& c : Cases()) {
        EXPECT_TRUE(agree(Wide(c.units))) << c.name;
    }
    for (std::uint32_t unit = 0; unit <= 0xFFFF; ++unit) {
        ASSERT_TRUE(agree(Wide({static_cast<std::uint16_t>(unit)})));
    }
    const Units edges = {0,      'a',    0x7F,   0x80,   0x7FF,  0x800,  0xD7FF, 0xD800,
                         0xDBFF, 0xDC00, 0xDC80, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF};
    for (std::uint16_t a : edges) {
        for (std::uint16_t b : edges) {
            ASSERT_TRUE(agree(Wide({a, b})));
            for (std::uint16_t c : edges) {
                ASSERT_TRUE(agree(Wide({a, b, c})));
            }
        }
    }
}

}  // namespace
}  // namespace hublane
