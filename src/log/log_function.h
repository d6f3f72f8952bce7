// The call record: entry line when made, exit line when destroyed.
#pragma once

#include "log/arg_item.h"
#include "log/arg_list.h"
#include "log/log_wrapper.h"

#include <hublane/hublane.h>

#include <cstdint>
#include <initializer_list>

namespace hublane {

class CLogFunction {
public:
    // Writes the entry line at once. A null logger or a null result pointer
    // makes a record that writes nothing. The name and the items are read
    // again later if no trace-log library took lines at first, so they must
    // live as long as the record: the call frame's list, made by the caller
    // of the frame, does.
    CLogFunction(const CLogWrapper* logger, std::uint64_t handle, const HL_WCHAR* functionName,
                 const HL_RESULT* result, std::initializer_list<CArgItem> items) noexcept;
    // Writes the exit line with the value of *result at this point.
    virtual ~CLogFunction();
    CLogFunction(const CLogFunction&) = delete;
    CLogFunction& operator=(const CLogFunction&) = delete;

private:
    // Builds and writes the entry line (entry true) or the exit line.
    virtual void Output(bool entry) noexcept;

    // Copies the name and the items; failures leave the fallbacks.
    void Build() noexcept;

    const CLogWrapper* m_logger;
    std::uint64_t m_handle;
    WString m_functionName;
    CArgList m_items;
    const HL_RESULT* m_result;
    // What Build copies: the caller's, alive as long as the record.
    const HL_WCHAR* m_pendingName;
    std::initializer_list<CArgItem> m_pendingItems;
    bool m_built = false;
    bool m_entryWritten = false;
    // False when the function name could not be stored; both lines are
    // then the failure text.
    bool m_named = false;
};

}  // namespace hublane
