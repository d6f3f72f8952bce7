// The call record: entry line when made, exit line when destroyed.
#pragma once

#include "log/arg_item.h"
#include "log/log_wrapper.h"

#include <hublane/hublane.h>

#include <cstdint>
#include <initializer_list>

namespace hublane {

class CLogFunction {
public:
    // Writes the entry line at once if a trace-log library takes lines
    // now; otherwise the record writes nothing, its exit line neither, and
    // costs no more than this one look. A null logger or a null result
    // pointer makes a record that writes nothing. The name and the items
    // are the caller's, read when the lines are built, so they must live
    // as long as the record: the call frame's list, made by the caller of
    // the frame, does.
    CLogFunction(const CLogWrapper* logger, std::uint64_t handle, const HL_WCHAR* functionName,
                 const HL_RESULT* result, std::initializer_list<CArgItem> items) noexcept
        : m_logger(logger), m_handle(handle), m_functionName(functionName), m_items(items), m_result(result)
    {
        if (m_logger != nullptr && m_result != nullptr && m_logger->IsActive()) {
            Output(true);
            m_entryWritten = true;
        }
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
    // Builds and writes the entry line (entry true) or the exit line; in
    // a buffer on the stack unless the line is long.
    virtual void Output(bool entry) noexcept;

    const CLogWrapper* m_logger;
    std::uint64_t m_handle;
    const HL_WCHAR* m_functionName;
    std::initializer_list<CArgItem> m_items;
    const HL_RESULT* m_result;
    bool m_entryWritten = false;
};

}  // namespace hublane
