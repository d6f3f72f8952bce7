// The value formatters, case by case from their tables.
#include "log/log_wrapper.h"
#include "log/spaced_hex.h"
#include "support/csv_reader.h"
#include "unit/log/log_test_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <string>
#include <vector>

namespace hublane::test {
namespace {

using W = CLogWrapper;

struct StrCase {
    const char* text;
    bool quote;
    const char* expected;
};

TEST(MakeStrTest, QuotesAsACsvFieldThatReadsBackAsTheText)
{
    const StrCase cases[] = {
        {"ab", false, "ab"},
        {"ab", true, "\"\"\"ab\"\"\""},
        {"", false, ""},
        {"", true, "\"\"\"\"\"\""},
        {"a,b", false, "\"a,b\""},
        {",", false, "\",\""},
        {"say\"hi\"", false, "\"say\"\"hi\"\"\""},
        {"a\r\nb", false, "\"a\r\nb\""},
        {"\r", false, "\"\r\""},
        {"\n", true, "\"\"\"\n\"\"\""},
        {"\"", false, "\"\"\"\""},
        {"x\"", true, "\"\"\"x\"\"\"\"\""},
        {"NULL", true, "\"\"\"NULL\"\"\""},
    };
    for (const StrCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "text [" << c.text << "] quote " << c.quote);
        const WString text = Wide(c.text);
        const WString made = W::MakeStr(text.c_str(), c.quote);
        EXPECT_EQ(made, Wide(c.expected));
        // A CSV reader gets back the text, in quotes when the flag is set.
        const WString shown = c.quote ? Wide("\"") + text + Wide("\"") : text;
        EXPECT_EQ(ReadCsvRecord(made), std::vector<WString>{shown});
    }
}

TEST(MakeStrTest, PassesOtherCharactersThrough)
{
    const WString text = {static_cast<HL_WCHAR>(0xE9), static_cast<HL_WCHAR>(0xD83D),
                          static_cast<HL_WCHAR>(0xDE00), static_cast<HL_WCHAR>(';')};
    EXPECT_EQ(W::MakeStr(text.c_str(), false), text);
}

struct Num64Case {
    std::uint64_t value;
    const char* expected;
};

// The upper half counts as signed: only a positive one is shown, and then
// the lower half is padded to eight digits.
const Num64Case kNum64Cases[] = {
    {0x0, "0"},
    {0x1234, "1234"},
    {0x00000001'0000000Aull, "10000000a"},
    {0x00000001'00000000ull, "100000000"},
    {0x00007FF6'12340000ull, "7ff612340000"},
    {0x7FFFFFFF'FFFFFFFFull, "7fffffffffffffff"},
    {0xFFFFFFFF'FFFFFFFFull, "ffffffff"},
    {0xFFFFFFFF'00000005ull, "5"},
    {0x80000000'00000000ull, "0"},
};

TEST(MakeNum64Test, ShowsTheUpperHalfOnlyWhenItIsPositive)
{
    for (const Num64Case& c : kNum64Cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.value);
        EXPECT_EQ(W::MakeNum64(&c.value), Wide(c.expected));
        EXPECT_EQ(W::MakeNum64Alt(&c.value), Wide(c.expected));
        // A handle shows the same, except that all ones is no handle.
        EXPECT_EQ(W::MakeHandle(&c.value), c.value == ~0ull ? WString() : Wide(c.expected));
        // An address shows its own value, never what lies behind it (most of
        // these addresses are not mapped).
        EXPECT_EQ(W::MakeBin(AddressOf(static_cast<std::uintptr_t>(c.value))),
                  c.value == 0 ? Wide("NULL") : Wide(c.expected));
    }
}

TEST(MakeNumTest, ShowsLowercaseHexWithoutLeadingZeros)
{
    const struct {
        std::uint32_t value;
        const char* expected;
    } cases[] = {
        {0, "0"}, {0xA, "a"}, {0x40000003, "40000003"}, {0x80000005, "80000005"}, {0xFFFFFFFF, "ffffffff"}};
    for (const auto& c : cases) {
        EXPECT_EQ(W::MakeNum(&c.value), Wide(c.expected));
    }
}

TEST(MakeNumListTest, JoinsTheFirstCountElementsWithColons)
{
    const std::uint32_t values[] = {1, 0x20, 0, 0xFFFFFFFF};
    EXPECT_EQ(W::MakeNumList(values, 3), Wide("1:20:0"));
    EXPECT_EQ(W::MakeNumList(values + 3, 1), Wide("ffffffff"));
    EXPECT_EQ(W::MakeNumList(values, 0), WString());
}

TEST(MakeBinHexTest, ShowsEveryByteAsTwoDigitsJoinedBySpaces)
{
    const unsigned char bytes[] = {0x41, 0x0D, 0xFF, 0x00};
    EXPECT_EQ(W::MakeBinHex(bytes, 3), Wide("41 0d ff"));
    EXPECT_EQ(W::MakeBinHex(bytes + 3, 1), Wide("00"));
    EXPECT_EQ(W::MakeBinHex(bytes, 0), WString());

    std::vector<unsigned char> block(1000);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<unsigned char>(i);
    }
    const WString text = W::MakeBinHex(block.data(), static_cast<std::uint32_t>(block.size()));
    ASSERT_EQ(text.size(), block.size() * 3 - 1);  // no limit
    EXPECT_EQ(text.substr(0, 12), Wide("00 01 02 03 "));
    EXPECT_EQ(text.substr(text.size() - 5), Wide("e6 e7"));
}

// The formatter works on blocks of bytes with a different path for the
// rest: every byte value, every length around the block sizes and every
// start offset must give the same text as the byte-by-byte rule.
TEST(MakeBinHexTest, AgreesWithTheByteByByteRuleAtEveryLengthAndOffset)
{
    std::vector<unsigned char> bytes(3000);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<unsigned char>((i * 151 + i / 256) & 0xFF);
    }
    const auto expected = [&](std::size_t offset, std::size_t length) {
        static const char digits[] = "0123456789abcdef";
        std::string text;
        for (std::size_t i = 0; i < length; ++i) {
            if (i != 0) {
                text += ' ';
            }
            text += digits[bytes[offset + i] >> 4];
            text += digits[bytes[offset + i] & 0xF];
        }
        return Wide(text);
    };
    for (std::size_t offset : {0, 1, 7, 15}) {
        for (std::size_t length : {1, 3, 4, 5, 15, 16, 17, 31, 32, 33, 64, 1023, 1024, 1025, 2048, 2500}) {
            SCOPED_TRACE("offset " + std::to_string(offset) + ", length " + std::to_string(length));
            EXPECT_EQ(W::MakeBinHex(bytes.data() + offset, static_cast<std::uint32_t>(length)),
                      expected(offset, length));
        }
    }
}

// Each vector kernel on its own (the formatter uses only the fastest one
// the processor has): 16 bytes of every value give " hl" each.
TEST(MakeBinHexTest, EveryKernelWritesEveryByteValue)
{
    unsigned char bytes[256];
    for (unsigned i = 0; i < 256; ++i) {
        bytes[i] = static_cast<unsigned char>(i);
    }
    const auto expected = [&](std::size_t count) {
        static const char digits[] = "0123456789abcdef";
        std::string text;
        for (std::size_t i = 0; i < count; ++i) {
            text += ' ';
            text += digits[bytes[i] >> 4];
            text += digits[bytes[i] & 0xF];
        }
        return Wide(text);
    };
    using Blocks = std::uint32_t (*)(HL_WCHAR*, const unsigned char*, std::uint32_t) noexcept;
    struct Kernel {
        const char* name;
        Blocks blocks;
        std::uint32_t whole;  // of 250 bytes, in whole blocks
    };
    std::vector<Kernel> kernels;
#if defined(__SSE2__)
    namespace hex = hublane::spaced_hex;
    kernels.push_back({"SSE2", &hex::FillBlocks<hex::Fill16Sse2>, 240});
    if (hex::HasSsse3()) {
        kernels.push_back({"SSSE3", &hex::FillBlocks<hex::Fill16Ssse3>, 240});
    }
    if (hex::HasVbmi()) {
        kernels.push_back({"AVX-512 VBMI", &hex::FillBlocks<hex::Fill32Vbmi, 32>, 224});
    }
#endif
    for (const Kernel& kernel : kernels) {
        SCOPED_TRACE(kernel.name);
        WString text(256 * 3, static_cast<HL_WCHAR>('?'));
        ASSERT_EQ(kernel.blocks(text.data(), bytes, 250), kernel.whole);  // whole blocks only
        EXPECT_EQ(text.substr(0, kernel.whole * 3), expected(kernel.whole));
        EXPECT_EQ(text[kernel.whole * 3], static_cast<HL_WCHAR>('?'));  // nothing beyond them
    }
}

TEST(FormatterTest, EveryFormatterShowsANullPointerAsNULL)
{
    const std::vector<std::function<WString()>> formatters = {
        [] { return W::MakeStr(nullptr, false); }, [] { return W::MakeStr(nullptr, true); },
        [] { return W::MakeNum(nullptr); },        [] { return W::MakeNum64(nullptr); },
        [] { return W::MakeNum64Alt(nullptr); },   [] { return W::MakeNumList(nullptr, 3); },
        [] { return W::MakeBin(nullptr); },        [] { return W::MakeBinHex(nullptr, 3); },
        [] { return W::MakeHandle(nullptr); },
    };
    for (std::size_t i = 0; i < formatters.size(); ++i) {
        EXPECT_EQ(formatters[i](), Wide("NULL")) << "formatter " << i;
    }
}

}  // namespace
}  // namespace hublane::test
