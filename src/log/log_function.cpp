// The call record of a traced method: its entry line, written when the
// record is made, and its exit line with the result, written when the
// record is destroyed.
#include "log/log_function.h"

#include "log/arg_list.h"
#include "log/record_text.h"

#include <algorithm>
#include <new>

namespace hublane {

namespace {

const HL_WCHAR* const kOutputFailure = HL_WTEXT("CLogFunction::Output");

}  // namespace

void CLogFunction::KeepItems(std::span<const CArgItem> items) noexcept
{
    std::size_t count = 0;
    while (count < items.size() && CArgList::IsItemType(items[count].type)) {
        ++count;
    }
    CArgItem* kept = m_inlineItems;
    if (count > kInlineItems) {
        m_heapItems.reset(new (std::nothrow) CArgItem[count]);
        if (m_heapItems == nullptr) {
            return;
        }
        kept = m_heapItems.get();
    }
    const std::span<const CArgItem> itemsKept = items.first(count);
    std::copy(itemsKept.begin(), itemsKept.end(), kept);
    m_items = kept;
    m_itemCount = count;
}

void CLogFunction::Output(bool entry) noexcept
{
    if (m_logger == nullptr || m_result == nullptr || !m_logger->IsActive()) {
        return;  // nothing would reach a trace-log library
    }
    // The failure text is a literal, so the fallback needs no memory.
    const HL_WCHAR* text = kOutputFailure;
    CRecordText line;
    // The short line is the first shortLength characters of line: the
    // line only grows after that point, and a failed append leaves it as
    // it was, so the short line needs no copy of its own.
    std::size_t shortLength = 0;
    try {
        // Every field is appended in place: one buffer per line.
        const auto comma = static_cast<HL_WCHAR>(',');
        CLogWrapper::AppendStr(line, entry ? HL_WTEXT("->") : HL_WTEXT("<-"), false);
        AppendSeparator(line, comma);
        CLogWrapper::AppendHandle(line, &m_handle);
        AppendSeparator(line, comma);
        if (entry) {
            CLogWrapper::AppendStr(line, HL_WTEXT(""), false);
        } else {
            const std::uint32_t result = *m_result;
            CLogWrapper::AppendNum(line, &result);
        }
        AppendSeparator(line, comma);
        CLogWrapper::AppendStr(line, m_functionName != nullptr ? m_functionName : HL_WTEXT(""), false);
        shortLength = line.size();
        if (m_itemCount != 0) {
            // Output pointers show their address until the call has
            // succeeded, then the value written there.
            AppendSeparator(line, comma);
            CArgList::AppendItems(line, {m_items, m_itemCount}, entry || *m_result != HL_OK);
        }
        text = line.c_str();
    } catch (...) {
        text = kOutputFailure;
    }
    // If the trace-log library fails on the line, the short line (the four
    // leading fields) is tried once more.
    if (!m_logger->Write(text) && shortLength != 0) {
        line.resize(shortLength);
        m_logger->Log(line.c_str());
    }
}

}  // namespace hublane
