/*
 * Turns a caller's open record into a checked request, and the port layer's answers back into the
 * module's results and line words. DecodeRecord checks the timings first and then leaves the path
 * to DevicePath, whose result it returns as its own. The functions keep no state between calls.
 */
#include "parallel_record.h"

#include <hublane/module_sdk.h>

namespace hublane::hlparallel {

using parallel::ParallelStatus;

namespace {
constexpr std::uint32_t kPortNumberMask = ~HL_PAR_OPEN_HOLD_RECEIVE;
}  // namespace

HL_RESULT DevicePath(const HL_OPEN_PARAM& param, WString& path)
{
    if (param.moduleValue8 == 0) {
        // With only the hold flag set, the masked number is 0, so the record is rejected instead
        // of naming a port.
        const std::uint32_t number = param.moduleValue0 & kPortNumberMask;
        if (number == 0) {
            return HL_ERR_INVALID_PARAMETER;
        }
        path = parallel::DevicePathForPort(number);
        return HL_OK;
    }
    const auto* text = sdk::RecordPointer<HL_WCHAR>(param.moduleValue8);
    if (sdk::ReadWideText(text, HL_PAR_MAX_PATH, path) != sdk::TextRead::Ok || path.empty()) {
        return HL_ERR_INVALID_PARAMETER;
    }
    return HL_OK;
}

HL_RESULT DecodeRecord(const HL_OPEN_PARAM& param, ParallelOpenRequest& request)
{
    // Bits 0 to 31 hold the send timeout and bits 32 to 47 the poll interval; the casts below
    // would silently drop anything higher. So 0x0000000100000000 means no send limit and a 1 ms
    // poll.
    if ((param.moduleValue16 >> 48) != 0) {
        return HL_ERR_INVALID_PARAMETER;
    }
    request.holdReceive = (param.moduleValue0 & HL_PAR_OPEN_HOLD_RECEIVE) != 0;
    request.sendTimeoutMs = static_cast<std::uint32_t>(param.moduleValue16);
    // From here on a failure leaves the request partly filled, so only HL_OK makes it usable.
    if (request.sendTimeoutMs > 0x7FFFFFFFu) {
        return HL_ERR_INVALID_PARAMETER;
    }
    const auto pollMs = static_cast<std::uint16_t>(param.moduleValue16 >> 32);
    request.pollMs = pollMs == 0 ? static_cast<std::uint16_t>(HL_PAR_DEFAULT_POLL_MS) : pollMs;
    return DevicePath(param, request.path);
}

HL_RESULT ToResult(ParallelStatus status) noexcept
{
    switch (status) {
    case ParallelStatus::Ok: return HL_OK;
    case ParallelStatus::InvalidArgument: return HL_ERR_INVALID_PARAMETER;
    case ParallelStatus::NotFound: return HL_PAR_ERR_NO_PORT;
    case ParallelStatus::NotAPort: return HL_PAR_ERR_NOT_A_PORT;
    case ParallelStatus::AccessDenied: return HL_PAR_ERR_ACCESS_DENIED;
    case ParallelStatus::Busy: return HL_PAR_ERR_BUSY;
    case ParallelStatus::PaperOut: return HL_PAR_ERR_PAPER_OUT;
    case ParallelStatus::Offline: return HL_PAR_ERR_OFFLINE;
    case ParallelStatus::TimedOut: return HL_PAR_ERR_TIMEOUT;
    case ParallelStatus::Interrupted: return HL_PAR_ERR_CANCELLED;
    case ParallelStatus::Unsupported: return HL_PAR_ERR_NO_STATUS;
    case ParallelStatus::NotClaimed: return HL_PAR_ERR_NOT_CLAIMED;
    case ParallelStatus::Closed: return HL_ERR_PORT_CLOSED;
    // Both fall to the general I/O error below, as would a status value not listed here.
    case ParallelStatus::Gone:
    case ParallelStatus::Failed: break;
    }
    return HL_PAR_ERR_IO;
}

std::uint32_t LineBits(const parallel::StatusLines& lines) noexcept
{
    return (lines.busy ? HL_PAR_LINE_BUSY : 0u) | (lines.paperOut ? HL_PAR_LINE_PAPER_OUT : 0u) |
           (lines.selected ? HL_PAR_LINE_SELECTED : 0u) | (lines.error ? HL_PAR_LINE_ERROR : 0u);
}

void LineWords(const parallel::StatusLines& lines, std::uint32_t (&words)[4]) noexcept
{
    words[0] = lines.busy ? 1u : 0u;
    words[1] = lines.paperOut ? 1u : 0u;
    words[2] = lines.selected ? 1u : 0u;
    words[3] = lines.error ? 1u : 0u;
}

}  // namespace hublane::hlparallel
