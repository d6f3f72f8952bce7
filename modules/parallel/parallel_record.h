// What HlParallel reads from an open record: the device path, the hold
// flag and the timings, checked and with defaults filled in; and the
// module's result for each outcome of the port layer.
#pragma once

#include <hublane/hl_parallel.h>
#include "platform/parallel.h"

#include <cstdint>

namespace hublane::hlparallel {

struct ParallelOpenRequest {
    WString path;
    bool holdReceive = false;
    std::uint32_t sendTimeoutMs = 0;  // 0: no limit
    std::uint16_t pollMs = HL_PAR_DEFAULT_POLL_MS;
};

// The device path the record names: moduleValue8's text, read up to
// HL_PAR_MAX_PATH characters, or the Nth port's system name (the hold flag
// masked off). HL_ERR_INVALID_PARAMETER for an unterminated or empty text
// or port number 0 without a text.
HL_RESULT DevicePath(const HL_OPEN_PARAM& param, WString& path);

// The whole record: HL_OK, or HL_ERR_INVALID_PARAMETER.
HL_RESULT DecodeRecord(const HL_OPEN_PARAM& param, ParallelOpenRequest& request);

// The module's result for a port layer status.
HL_RESULT ToResult(parallel::ParallelStatus status) noexcept;

// The HL_PAR_LINE_ bits of decoded status lines, and the four parameter
// words of the status event (busy, paper out, selected, error).
std::uint32_t LineBits(const parallel::StatusLines& lines) noexcept;
void LineWords(const parallel::StatusLines& lines, std::uint32_t (&words)[4]) noexcept;

}  // namespace hublane::hlparallel
