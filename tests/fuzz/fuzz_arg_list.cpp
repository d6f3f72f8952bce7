// Argument lists of random item types and values: built by CArgList and by
// a call record (CLogFunction), checked against the item table worked out
// here: the list ends at the first type outside the table, every stored
// field is as its type says, and both columns (before and after success)
// show each item's text, in the entry and exit lines of a call record.
#include "fuzz/fuzz_input.h"
#include "fuzz/reference_text.h"
#include "fuzz/traced_logger.h"
#include "log/arg_list.h"
#include "log/log_function.h"
#include "support/csv_reader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace hublane::fuzz {
namespace {

// The item types, as the trace records define them.
constexpr std::uint32_t kTableTypes[] = {0, 1, 2, 3, 4, 5, 100, 101, 102, 103, 104, 105, 200};
constexpr std::uint32_t kEndType = 900;
constexpr std::size_t kMaxItems = 10;

bool InTable(std::uint32_t type)
{
    return std::find(std::begin(kTableTypes), std::end(kTableTypes), type) != std::end(kTableTypes);
}

bool IsPointerType(std::uint32_t type) { return type == 5 || type >= 100; }

// One item as passed, and whatever its pointer points to.
struct FuzzItem {
    CArgItem item{kEndType, 0};
    std::unique_ptr<std::uint32_t> word;
    std::unique_ptr<std::uint64_t> quad;
    std::unique_ptr<HL_WCHAR[]> text;
};

std::uint32_t ConsumeType(FuzzedDataProvider& in)
{
    if (in.remaining_bytes() == 0) {
        return kEndType;
    }
    const auto pick = in.ConsumeIntegral<std::uint8_t>();
    constexpr std::size_t kTable = std::size(kTableTypes);
    if (pick < kTable * 16) {
        return kTableTypes[pick % kTable];
    }
    return pick < 240 ? kEndType : in.ConsumeIntegral<std::uint32_t>();
}

// An item of the given type whose pointer, unless null, reaches a value of
// the type's own kind.
void ConsumeSlot(FuzzedDataProvider& in, FuzzItem& item)
{
    const std::uint32_t type = item.item.type;
    if (!IsPointerType(type) || type == 200) {
        item.item.slot = in.ConsumeIntegral<std::uint64_t>();  // 200: any address, never read
        return;
    }
    if (in.ConsumeIntegralInRange(0, 7) == 0) {
        item.item.slot = 0;
        return;
    }
    const void* pointer = nullptr;
    if (type == 5 || type == 105) {
        item.text = ExactText(ConsumeText(in, 24));
        pointer = item.text.get();
    } else if (type == 100) {
        item.word = std::make_unique<std::uint32_t>(in.ConsumeIntegral<std::uint32_t>());
        pointer = item.word.get();
    } else {
        item.quad = std::make_unique<std::uint64_t>(in.ConsumeIntegral<std::uint64_t>());
        pointer = item.quad.get();
    }
    item.item.slot = reinterpret_cast<std::uintptr_t>(pointer);
}

// The item's text in one column, from the values behind its pointer now.
WString ExpectedText(const FuzzItem& item, bool showAddresses)
{
    const std::uint32_t type = item.item.type;
    const std::uint64_t slot = item.item.slot;
    const auto* pointer = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(slot));
    const auto* text = static_cast<const HL_WCHAR*>(pointer);
    if (type >= 100 && type <= 105 && showAddresses) {
        return RefAddress(pointer);
    }
    if (pointer == nullptr && type >= 100 && type <= 104) {
        return NullText();
    }
    switch (type) {
    case 0: return RefNum(static_cast<std::uint32_t>(slot));
    case 1:
    case 2:
    case 4: return RefNum64(slot);
    case 3: return RefHandle(slot);
    case 5:
    case 105: return RefStr(text, true);
    case 100: return RefNum(*item.word);
    case 101:
    case 102:
    case 104: return RefNum64(*item.quad);
    case 103: return RefHandle(*item.quad);
    default: return RefAddress(pointer);  // 200
    }
}

WString ExpectedList(const std::vector<FuzzItem>& items, std::size_t count, bool showAddresses)
{
    std::vector<WString> texts;
    for (std::size_t i = 0; i < count; ++i) {
        texts.push_back(ExpectedText(items[i], showAddresses));
    }
    return Join(texts, static_cast<HL_WCHAR>(','));
}

void CheckStored(const CArgList& list, const std::vector<FuzzItem>& items, std::size_t count)
{
    Expect(list.Items().size() == count, "the list does not end at the first type outside the table");
    for (std::size_t i = 0; i < count; ++i) {
        const CArgEntry& entry = list.Items()[i];
        const CArgItem& item = items[i].item;
        const bool pointerType = IsPointerType(item.type);
        const std::uint64_t value = pointerType ? 0 : (item.type == 0 ? item.slot & 0xFFFFFFFFu : item.slot);
        const std::uint64_t pointer = pointerType ? item.slot : 0;
        Expect(entry.type == item.type, "an item is stored with another type");
        Expect(entry.value == value, "an item is stored with the wrong value");
        Expect(reinterpret_cast<std::uintptr_t>(entry.pointer) == pointer,
               "an item is stored with the wrong pointer");
    }
}

WString CallLine(bool entry, std::uint64_t handle, HL_RESULT result, const WString& name,
                 const std::vector<FuzzItem>& items, std::size_t count)
{
    // The first field is never empty, so every later one gets its comma.
    WString line = Join({Widen(entry ? "->" : "<-"), RefHandle(handle), entry ? WString() : RefNum(result),
                         RefStr(name.c_str(), false)},
                        static_cast<HL_WCHAR>(','));
    if (count != 0) {
        line += Widen(",") + ExpectedList(items, count, entry || result != HL_OK);
    }
    return line;
}

// The pairs as they are passed on to Build and to the call record: a
// braced list of kMaxItems pairs, ended inside by the fuzzer's types.
template <std::size_t... I>
void RunList(FuzzedDataProvider& in, std::vector<FuzzItem>& items, std::size_t count, std::index_sequence<I...>)
{
    CArgList list;
    list.Build({items[I].item...});
    CheckStored(list, items, count);
    ExpectText("list before success", list.Format(true), ExpectedList(items, count, true));
    ExpectText("list after success", list.Format(false), ExpectedList(items, count, false));

    TracedLogger& traced = TracedLogger::Get();
    const auto handle = in.ConsumeIntegral<std::uint64_t>();
    const WString name = ConsumeText(in, 16);
    const auto exactName = ExactText(name);
    HL_RESULT result = HL_ERR_FAILED;
    std::vector<WString> lines;
    {
        CLogFunction record(&traced.Logger(), handle, exactName.get(), &result, {items[I].item...});
        lines = traced.TakeLines();
        // The call writes its outputs and its result before the exit line.
        for (FuzzItem& item : items) {
            if (item.word) {
                *item.word = in.ConsumeIntegral<std::uint32_t>();
            }
            if (item.quad) {
                *item.quad = in.ConsumeIntegral<std::uint64_t>();
            }
        }
        result = in.ConsumeBool() ? HL_OK : in.ConsumeIntegral<HL_RESULT>();
    }
    for (const WString& line : traced.TakeLines()) {
        lines.push_back(line);
    }
    Expect(lines.size() == 2, "a call record does not write one entry and one exit line");
    ExpectText("entry line", lines[0], CallLine(true, handle, result, name, items, count));
    ExpectText("exit line", lines[1], CallLine(false, handle, result, name, items, count));
    for (const WString& line : lines) {
        Expect(test::ReadCsvRecord(line).has_value(), "a call record is not valid CSV");
    }
}

}  // namespace
}  // namespace hublane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace hublane::fuzz;
    FuzzedDataProvider in(data, size);
    std::vector<FuzzItem> items(kMaxItems);
    std::size_t count = kMaxItems;
    for (std::size_t i = 0; i < kMaxItems; ++i) {
        items[i].item.type = ConsumeType(in);
        if (count == kMaxItems && !InTable(items[i].item.type)) {
            count = i;
        }
        if (i < count) {
            ConsumeSlot(in, items[i]);
        } else {
            // Past the end of the list: a slot that must never be read,
            // whatever type stands before it.
            items[i].item.slot = in.ConsumeIntegral<std::uint64_t>() | 1;
        }
    }
    RunList(in, items, count, std::make_index_sequence<kMaxItems>());
    return 0;
}
