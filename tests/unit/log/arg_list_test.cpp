// Argument lists: which items are kept, and the texts they show before and
// after a call has succeeded.
#include "log/arg_list.h"
#include "unit/log/log_test_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

namespace hublane::test {
namespace {

// Builds CArgList objects from type and slot pairs and compares the text of Format with true, the
// form before a call has succeeded, and with false, the form after it. One table takes the item
// types singly, a second covers the commas between items. The last two tests use types outside the
// table: Build stops at such a type, while ItemText shows a fixed text for it. Output items carry
// an address that is read through after success, so the variables behind them must outlive the
// list.
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

// The slot holds the pointer's numeric value and nothing of what it points to, so the target has
// to stay alive until the last Format.
CArgItem Item(std::uint32_t type, const void* pointer)
{
    return {type, reinterpret_cast<std::uintptr_t>(pointer)};
}

WString FormatOne(const CArgItem& item, bool showAddresses)
{
    CArgList list;
    list.Build({item});
    return list.Format(showAddresses);
}

TEST(ArgListTest, EachTypeShowsItsColumnBeforeAndAfterSuccess)
{
    const std::uint32_t word = 0x10;
    // The upper half is 1 and the lower half 0xA, which must be padded to eight digits:
    // "10000000a". Without the padding it would read "1a".
    const std::uint64_t quad = 0x00000001'0000000Aull;
    // The upper half has its sign bit set, so it counts as negative and is dropped, which leaves
    // only "7".
    const std::uint64_t negative = 0x80000000'00000007ull;
    const std::uint64_t noHandle = kAllOnes;
    const WString text = Wide("a,\"b\"");
    // The item first gets quotes around it, then becomes a CSV field with every inner quote
    // doubled. The five quotes at the end are the doubled one after b, the doubled added one and
    // the one that closes the field.
    const WString quotedText = Wide("\"\"\"a,\"\"b\"\"\"\"\"");
    const unsigned char buffer[4] = {1, 2, 3, 4};

    const struct {
        CArgItem item;
        WString before;
        WString after;
    } cases[] = {
        {{kItemNum32, 0x10}, Wide("10"), Wide("10")},
        {{kItemNum32, 0xFFFFFFFF'00000007ull}, Wide("7"), Wide("7")},  // low 32 bits only
        {{kItemNum64, quad}, Wide("10000000a"), Wide("10000000a")},
        {{kItemNum64Alt, quad}, Wide("10000000a"), Wide("10000000a")},
        {{kItemNum64Alt2, negative}, Wide("7"), Wide("7")},
        {{kItemHandle, 0}, Wide("0"), Wide("0")},
        {{kItemHandle, quad}, Wide("10000000a"), Wide("10000000a")},
        {{kItemHandle, kAllOnes}, WString(), WString()},
        {Item(kItemText, text.c_str()), quotedText, quotedText},
        {Item(kItemOutNum32, &word), HexOf(&word), Wide("10")},
        {Item(kItemOutNum64, &quad), HexOf(&quad), Wide("10000000a")},
        {Item(kItemOutNum64Alt, &negative), HexOf(&negative), Wide("7")},
        {Item(kItemOutHandle, &noHandle), HexOf(&noHandle), WString()},
        {Item(kItemOutNum64Alt2, &quad), HexOf(&quad), Wide("10000000a")},
        {Item(kItemOutText, text.c_str()), HexOf(text.c_str()), quotedText},
        {Item(kItemAddress, buffer), HexOf(buffer), HexOf(buffer)},
        // A null pointer shows as "NULL" in both columns.
        {Item(kItemText, nullptr), Wide("NULL"), Wide("NULL")},
        {Item(kItemOutNum32, nullptr), Wide("NULL"), Wide("NULL")},
        {Item(kItemOutHandle, nullptr), Wide("NULL"), Wide("NULL")},
        {Item(kItemOutText, nullptr), Wide("NULL"), Wide("NULL")},
        {Item(kItemAddress, nullptr), Wide("NULL"), Wide("NULL")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.item.type << " slot " << std::hex << c.item.slot);
        EXPECT_EQ(FormatOne(c.item, true), c.before);
        EXPECT_EQ(FormatOne(c.item, false), c.after);
    }
}

TEST(ArgListTest, TheCommaDependsOnTheTextBuiltSoFar)
{
    const struct {
        // The array behind each list lives as long as cases, because the list is a member set by
        // aggregate initialization, so the loop can still read it.
        std::initializer_list<CArgItem> items;
        const char* expected;
    } cases[] = {
        {{ArgNum(1), ArgNum(2)}, "1,2"},
        // An empty text before the first non-empty one leaves no trace.
        {{ArgHandle(kAllOnes), ArgNum(5)}, "5"},
        {{ArgHandle(kAllOnes), ArgHandle(kAllOnes), ArgNum(5), ArgNum(6)}, "5,6"},
        // After a non-empty text, an empty one is a field of its own.
        {{ArgNum(1), ArgHandle(kAllOnes), ArgNum(2)}, "1,,2"},
        {{ArgNum(1), ArgHandle(kAllOnes)}, "1,"},
        {{ArgHandle(kAllOnes), ArgNum(1), ArgHandle(kAllOnes), ArgHandle(kAllOnes)}, "1,,"},
        {{ArgHandle(kAllOnes), ArgHandle(kAllOnes)}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        CArgList list;
        list.Build(c.items);
        EXPECT_EQ(list.Format(true), Wide(c.expected)) << c.expected;
    }
}

TEST(ArgListTest, TheFirstTypeOutsideTheTableEndsTheList)
{
    // The pair after the end carries an output pointer that must not be
    // stored: formatting it after success would read through it.
    for (std::uint32_t end : {std::uint32_t{kItemEnd}, 6u, 99u, 106u, 199u, 201u, 0xFFFFFFFFu}) {
        CArgList list;
        // Two items precede the end, so "1,NULL" is the whole text. The output item's slot 0x10 is
        // no usable address, and Format(false) is the form that would read through it.
        list.Build({ArgNum(1), ArgAddress(nullptr), {end, 0}, {kItemOutNum32, 0x10}, ArgNum(2)});
        EXPECT_EQ(list.Items().size(), 2u) << end;
        EXPECT_EQ(list.Format(false), Wide("1,NULL")) << end;
    }
    CArgList empty;
    empty.Build({{kItemEnd, 0}, ArgNum(1)});
    EXPECT_TRUE(empty.Empty());
}

TEST(ArgListTest, AStoredTypeOutsideTheTableShowsErrorItem)
{
    // The entry is filled by hand because Build ends the list at type 6 and would not store it.
    CArgEntry entry;
    entry.type = 6;
    EXPECT_EQ(CArgList::ItemText(entry, true), Wide("Error Item"));
    EXPECT_EQ(CArgList::ItemText(entry, false), Wide("Error Item"));
}

}  // namespace
}  // namespace hublane::test
