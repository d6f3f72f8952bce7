// Building an argument list from the caller's (type, slot) pairs, and
// turning it into the argument fields of a call record.
#include "log/arg_list.h"

#include "log/log_wrapper.h"
#include "log/record_text.h"

namespace hublane {

// The type alone picks the member that is filled; the other keeps its default, so AppendItem must
// read the entry by the same split of types.
CArgEntry CArgList::Entry(const CArgItem& item) noexcept
{
    CArgEntry entry;
    entry.type = item.type;
    if (item.type == kItemNum32) {
        // Drops the upper half of the slot: 0x100000005 is stored as 5.
        entry.value = item.slot & 0xFFFFFFFFu;
    } else if (item.type <= kItemNum64Alt2) {
        entry.value = item.slot;
    } else {
        // Text (5) lands here with the types from 100 up, because its slot holds an address and
        // not a value.
        entry.pointer = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(item.slot));
    }
    return entry;
}

void CArgList::Build(std::initializer_list<CArgItem> items) noexcept
{
    try {
        m_items.clear();
        // Room for every item up front, so the appends below never reallocate: storage can run out
        // only here, before anything is stored.
        m_items.reserve(items.size());
        for (const CArgItem& item : items) {
            if (!IsItemType(item.type)) {
                break;
            }
            m_items.push_back(Entry(item));
        }
    } catch (...) {
        m_items.clear();
    }
}

void CArgList::AppendItem(CRecordText& out, const CArgEntry& item, bool showAddresses)
{
    // The pointer types 100..105 show only their address until the call
    // has succeeded; 200 always shows the address.
    if (item.type >= kItemOutNum32 && item.type <= kItemOutText && showAddresses) {
        // AppendBin reads nothing through the pointer, which matters while the call has not yet
        // written its output.
        CLogWrapper::AppendBin(out, item.pointer);
        return;
    }
    // Two views of one pointer; the type decides which is read, and for the value types both are
    // null and unused.
    const auto* word = static_cast<const std::uint32_t*>(item.pointer);
    const auto* quad = static_cast<const std::uint64_t*>(item.pointer);
    switch (item.type) {
    case kItemNum32: {
        const auto value = static_cast<std::uint32_t>(item.value);
        CLogWrapper::AppendNum(out, &value);
        break;
    }
    case kItemNum64:
    case kItemNum64Alt:
    case kItemNum64Alt2: CLogWrapper::AppendNum64(out, &item.value); break;
    case kItemHandle: CLogWrapper::AppendHandle(out, &item.value); break;
    case kItemText:
    // With the quote flag, abc is written as """abc""" and a null pointer as NULL.
    case kItemOutText: CLogWrapper::AppendStr(out, static_cast<const HL_WCHAR*>(item.pointer), true); break;
    case kItemOutNum32: CLogWrapper::AppendNum(out, word); break;
    case kItemOutNum64:
    case kItemOutNum64Alt:
    case kItemOutNum64Alt2: CLogWrapper::AppendNum64(out, quad); break;
    case kItemOutHandle: CLogWrapper::AppendHandle(out, quad); break;
    case kItemAddress: CLogWrapper::AppendBin(out, item.pointer); break;
    // The joined lists stop before such a type, so only a direct call gets here, for instance with
    // a default entry (kItemEnd).
    default: out.append(HL_WTEXT("Error Item")); break;
    }
}

WString CArgList::ItemText(const CArgEntry& item, bool showAddresses)
{
    CRecordText text;
    AppendItem(text, item, showAddresses);
    return text.ToString();
}

namespace {

// The comma rule of AppendSeparator, for the items' own text: it starts
// where the items start. An item whose text cannot be made shows "Error".
template <class Items, class ToEntry>
void AppendJoined(CRecordText& out, const Items& items, ToEntry toEntry, bool showAddresses)
{
    // out may already hold the record's leading fields, so emptiness is measured from here. An
    // empty handle followed by 5 gives "5", while 5, an empty handle and 7 give "5,,7".
    const std::size_t itemsStart = out.size();
    for (const auto& item : items) {
        if (!CArgList::IsItemType(item.type)) {
            break;
        }
        if (out.size() != itemsStart) {
            out.push_back(static_cast<HL_WCHAR>(','));
        }
        // Taken after the comma, so that undoing a failed item keeps its separator.
        const std::size_t itemStart = out.size();
        try {
            CArgList::AppendItem(out, toEntry(item), showAddresses);
        } catch (...) {
            out.resize(itemStart);
            // This append is outside the try: if it throws too, the caller gets the exception.
            out.append(HL_WTEXT("Error"));
        }
    }
}

}  // namespace

void CArgList::AppendTo(CRecordText& out, bool showAddresses) const
{
    AppendJoined(
        out, m_items, [](const CArgEntry& entry) -> const CArgEntry& { return entry; }, showAddresses);
}

void CArgList::AppendItems(CRecordText& out, std::span<const CArgItem> items, bool showAddresses)
{
    // Each item is converted only after its type has passed the check, as Entry requires, and no
    // list is allocated.
    AppendJoined(
        out, items, [](const CArgItem& item) { return Entry(item); }, showAddresses);
}

WString CArgList::Format(bool showAddresses) const
{
    CRecordText text;
    AppendTo(text, showAddresses);
    return text.ToString();
}

}  // namespace hublane
