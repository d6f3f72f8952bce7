// The argument items of one call record, as stored, and their texts.
#pragma once

#include "log/arg_item.h"
#include "log/record_text.h"
#include "platform/platform.h"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace hublane {

// One stored item: the value types keep the value, the pointer types the
// pointer; the other member stays 0 or null.
struct CArgEntry {
    std::uint32_t type = kItemEnd;
    std::uint64_t value = 0;
    const void* pointer = nullptr;
};

class CArgList {
public:
    CArgList() noexcept = default;

    // True for the types that make an item; any other type ends a list.
    static constexpr bool IsItemType(std::uint32_t type) noexcept
    {
        return type <= kItemText || (type >= kItemOutNum32 && type <= kItemOutText) || type == kItemAddress;
    }

    // The stored form of one item, whose type must be an item type.
    static CArgEntry Entry(const CArgItem& item) noexcept;

    // Replaces the list with the items up to (not including) the first one
    // whose type is not an item type; the items after that are not read.
    // If storage runs out the list is left empty.
    void Build(std::initializer_list<CArgItem> items) noexcept;

    bool Empty() const noexcept { return m_items.empty(); }
    const std::vector<CArgEntry>& Items() const noexcept { return m_items; }

    // The items' texts joined by "," (see AppendField). showAddresses picks
    // the text before success: output pointers show where the output goes;
    // without it they show what was written there. An item whose text
    // cannot be made shows "Error". Throws only when the joined text itself
    // cannot grow.
    WString Format(bool showAddresses) const;
    // Appends what Format gives to out.
    void AppendTo(CRecordText& out, bool showAddresses) const;

    // The same for items as the caller passed them, all of item types:
    // what a call record writes.
    static void AppendItems(CRecordText& out, std::span<const CArgItem> items, bool showAddresses);

    // The text of one item; "Error Item" for a type that makes no item.
    static WString ItemText(const CArgEntry& item, bool showAddresses);
    // Appends the text of one item to out.
    static void AppendItem(CRecordText& out, const CArgEntry& item, bool showAddresses);

private:
    std::vector<CArgEntry> m_items;
};

}  // namespace hublane
