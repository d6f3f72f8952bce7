// What HlSerial reads from an open record: the device path and the line
// settings with the read gap, checked and with defaults filled in.
#pragma once

#include <hublane/hl_serial.h>
#include "platform/serial.h"

#include <cstdint>

namespace hublane::hlserial {

struct SerialOpenRequest {
    WString path;
    serial::LineSettings settings;
    std::uint16_t readGapMs = 0;
    bool holdReceive = false;  // HL_SERIAL_OPEN_HOLD_RECEIVE was set
};

// Unpacks moduleValue16 (see hublane/hl_serial.h); false when a field is out of range.
bool UnpackSettings(std::uint64_t packed, serial::LineSettings& settings, std::uint16_t& readGapMs) noexcept;
std::uint64_t PackSettings(const serial::LineSettings& settings, std::uint16_t readGapMs) noexcept;

// The device path the record names: moduleValue8's text, read up to
// HL_SERIAL_MAX_PATH characters, or the port number's system name.
// HL_ERR_INVALID_PARAMETER for an unterminated or empty text.
HL_RESULT DevicePath(const HL_OPEN_PARAM& param, WString& path);

// The whole record: HL_OK, or HL_ERR_INVALID_PARAMETER.
HL_RESULT DecodeRecord(const HL_OPEN_PARAM& param, SerialOpenRequest& request);

// The module's result for a platform status.
HL_RESULT ToResult(serial::SerialStatus status) noexcept;

}  // namespace hublane::hlserial
