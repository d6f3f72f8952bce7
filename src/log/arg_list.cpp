// Building an argument list from the caller's (type, slot) pairs, and
// turning it into the argument fields of a call record.
#include "log/arg_list.h"

#include "log/log_wrapper.h"
#include "log/record_text.h"

namespace hublane {

bool CArgList::IsItemType(std::uint32_t type) noexcept
{
    return type <= kItemText || (type >= kItemOutNum32 && type <= kItemOutText) ||
           type == kItemAddress;
}

void CArgList::Build(std::initializer_list<CArgItem> items) noexcept
{
    try {
        m_items.clear();
        m_items.reserve(items.size());
        for (const CArgItem& item : items) {
            if (!IsItemType(item.type)) {
                break;
            }
            CArgEntry entry;
            entry.type = item.type;
            if (item.type == kItemNum32) {
                entry.value = item.slot & 0xFFFFFFFFu;
            } else if (item.type <= kItemNum64Alt2) {
                entry.value = item.slot;
            } else {
                entry.pointer =
                    reinterpret_cast<const void*>(static_cast<std::uintptr_t>(item.slot));
            }
            m_items.push_back(entry);
        }
    } catch (...) {
        m_items.clear();
    }
}

WString CArgList::ItemText(const CArgEntry& item, bool showAddresses)
{
    // The pointer types 100..105 show only their address until the call
    // has succeeded; 200 always shows the address.
    if (item.type >= kItemOutNum32 && item.type <= kItemOutText && showAddresses) {
        return CLogWrapper::MakeBin(item.pointer);
    }
    const auto* word = static_cast<const std::uint32_t*>(item.pointer);
    const auto* quad = static_cast<const std::uint64_t*>(item.pointer);
    switch (item.type) {
        case kItemNum32: {
            const auto value = static_cast<std::uint32_t>(item.value);
            return CLogWrapper::MakeNum(&value);
        }
        case kItemNum64:
            return CLogWrapper::MakeNum64(&item.value);
        case kItemNum64Alt:
        case kItemNum64Alt2:
            return CLogWrapper::MakeNum64Alt(&item.value);
        case kItemHandle:
            return CLogWrapper::MakeHandle(&item.value);
        case kItemText:
        case kItemOutText:
            return CLogWrapper::MakeStr(static_cast<const HL_WCHAR*>(item.pointer), true);
        case kItemOutNum32:
            return CLogWrapper::MakeNum(word);
        case kItemOutNum64:
            return CLogWrapper::MakeNum64(quad);
        case kItemOutNum64Alt:
        case kItemOutNum64Alt2:
            return CLogWrapper::MakeNum64Alt(quad);
        case kItemOutHandle:
            return CLogWrapper::MakeHandle(quad);
        case kItemAddress:
            return CLogWrapper::MakeBin(item.pointer);
        default:
            return WString(HL_WTEXT("Error Item"));
    }
}

WString CArgList::Format(bool showAddresses) const
{
    WString text;
    for (const CArgEntry& item : m_items) {
        bool failed = false;
        WString itemText;
        try {
            itemText = ItemText(item, showAddresses);
        } catch (...) {
            failed = true;
        }
        if (failed) {
            AppendField(text, HL_WTEXT("Error"));
        } else {
            AppendField(text, itemText);
        }
    }
    return text;
}

}  // namespace hublane
