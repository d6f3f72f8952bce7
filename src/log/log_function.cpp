// The call record of a traced method: its entry line, written when the
// record is made, and its exit line with the result, written when the
// record is destroyed.
#include "log/log_function.h"

#include "log/record_text.h"

namespace hublane {

namespace {

const HL_WCHAR* const kOutputFailure = HL_WTEXT("CLogFunction::Output");

// Room for the four leading fields and a few arguments without growing.
constexpr std::size_t kCallLineReserve = 128;

}  // namespace

CLogFunction::CLogFunction(const CLogWrapper* logger, std::uint64_t handle,
                           const HL_WCHAR* functionName, const HL_RESULT* result,
                           std::initializer_list<CArgItem> items) noexcept
    : m_logger(logger), m_handle(handle), m_result(result), m_pendingName(functionName), m_pendingItems(items)
{
    // A record that can never write keeps nothing. While no trace-log
    // library takes lines, the name and the items are not copied: the
    // caller's list outlives the record, so they are copied only if the
    // library starts taking lines before the exit line.
    if (m_logger != nullptr && m_result != nullptr && m_logger->IsActive()) {
        Build();
    }
    Output(true);
    m_entryWritten = true;
}

void CLogFunction::Build() noexcept
{
    m_built = true;
    try {
        if (m_pendingName != nullptr) {
            m_functionName.assign(m_pendingName);
        }
        m_named = true;
    } catch (...) {
    }
    m_items.Build(m_pendingItems);
}

CLogFunction::~CLogFunction()
{
    if (m_entryWritten) {
        Output(false);
    }
}

void CLogFunction::Output(bool entry) noexcept
{
    if (m_logger == nullptr || m_result == nullptr || !m_logger->IsActive()) {
        return;  // nothing would reach a trace-log library
    }
    if (!m_built) {
        Build();
    }
    // The failure text is a literal, so the fallback needs no memory.
    const HL_WCHAR* text = kOutputFailure;
    WString line;
    // The short line is the first shortLength characters of line: the
    // line only grows after that point, and a failed append leaves it as
    // it was, so the short line needs no copy of its own.
    std::size_t shortLength = 0;
    try {
        if (m_named) {
            // Every field is appended in place: one buffer per line.
            const auto comma = static_cast<HL_WCHAR>(',');
            line.reserve(kCallLineReserve);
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
            CLogWrapper::AppendStr(line, m_functionName.c_str(), false);
            shortLength = line.size();
            if (!m_items.Empty()) {
                // Output pointers show their address until the call has
                // succeeded, then the value written there.
                AppendSeparator(line, comma);
                m_items.AppendTo(line, entry || *m_result != HL_OK);
            }
            text = line.c_str();
        }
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
