// The call record: entry line when made, exit line when destroyed.
#pragma once

#include "log/arg_item.h"
#include "log/log_wrapper.h"

#include <hublane/hublane.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

namespace hublane {

class CLogFunction {
public:
    // Writes the entry line at once if a trace-log library takes lines
    // now; otherwise the record writes nothing, its exit line neither, and
    // costs no more than this one look. A null logger or a null result
    // pointer makes a record that writes nothing. The name is the
    // caller's, read when the lines are built, so it must live as long as
    // the record (the trace names are literals); the items are copied.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): items are copied in before they are read
    CLogFunction(const CLogWrapper* logger, std::uint64_t handle, const HL_WCHAR* functionName,
                 const HL_RESULT* result, std::span<const CArgItem> items) noexcept
        : m_logger(logger), m_handle(handle), m_functionName(functionName), m_result(result)
    {
        if (m_logger != nullptr && m_result != nullptr && m_logger->IsActive()) {
            KeepItems(items);
            Output(true);
            m_entryWritten = true;
        }
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): items are copied in before they are read
    CLogFunction(const CLogWrapper* logger, std::uint64_t handle, const HL_WCHAR* functionName,
                 const HL_RESULT* result, std::initializer_list<CArgItem> items) noexcept
        : CLogFunction(logger, handle, functionName, result,
                       std::span<const CArgItem>(items.begin(), items.size()))
    {
    }
    // Writes the exit line with the value of *result at this point, if the
    // entry line was written.
    virtual ~CLogFunction()
    {
        if (m_entryWritten) {
            Output(false);
        }
    }
    CLogFunction(const CLogFunction&) = delete;
    CLogFunction& operator=(const CLogFunction&) = delete;

private:
    // Items kept in the record itself; a longer list goes to the heap.
    static constexpr std::size_t kInlineItems = 12;

    // Builds and writes the entry line (entry true) or the exit line; in
    // a buffer on the stack unless the line is long.
    virtual void Output(bool entry) noexcept;

    // Copies the items up to (not including) the first one whose type is
    // not an item type. If the heap has no room for a long list, the
    // record has no items.
    void KeepItems(std::span<const CArgItem> items) noexcept;

    const CLogWrapper* m_logger;
    std::uint64_t m_handle;
    const HL_WCHAR* m_functionName;
    const HL_RESULT* m_result;
    bool m_entryWritten = false;
    const CArgItem* m_items = nullptr;
    std::size_t m_itemCount = 0;
    std::unique_ptr<CArgItem[]> m_heapItems;
    // Written only for a traced call: left as it is otherwise, so that an
    // untraced call does not pay for clearing it.
    CArgItem m_inlineItems[kInlineItems];  // NOLINT(cppcoreguidelines-pro-type-member-init)
};

}  // namespace hublane
