/*
 * Turns an open record into a device path and line settings, and platform statuses into result
 * codes. DecodeRecord unpacks the settings first, so bad ones are refused before the path is
 * looked at; DevicePath also works alone for callers that need no settings. UnpackSettings and
 * PackSettings are the two directions of one packed 64-bit value. Nothing here keeps state between
 * calls.
 */
#include "serial_record.h"

#include <hublane/module_sdk.h>

namespace hublane::hlserial {

using serial::FlowControl;
using serial::LineSettings;
using serial::Parity;
using serial::SerialStatus;
using serial::StopBits;

bool UnpackSettings(std::uint64_t packed, LineSettings& settings, std::uint16_t& readGapMs) noexcept
{
    // The baud rate fills bits 0 to 31, four-bit fields start at 32, 36, 40 and 44, and the gap
    // takes the top 16 bits. A 7 in bits 32 to 35 means 7 data bits.
    const auto field = [packed](unsigned shift) { return static_cast<unsigned>((packed >> shift) & 0xFu); };
    const std::uint32_t baud = static_cast<std::uint32_t>(packed);
    const unsigned dataBits = field(32);
    const unsigned parity = field(36);
    const unsigned stopBits = field(40);
    const unsigned flow = field(44);
    if ((dataBits != 0 && (dataBits < 5 || dataBits > 8)) || parity > 4 || stopBits > 2 || flow > 2) {
        return false;
    }
    // Filled locally, so a refused value leaves the caller's settings and gap untouched.
    LineSettings s;
    s.baudRate = baud == 0 ? 9600 : baud;
    s.dataBits = static_cast<std::uint8_t>(dataBits == 0 ? 8 : dataBits);
    s.parity = static_cast<Parity>(parity);
    s.stopBits = static_cast<StopBits>(stopBits);
    s.flow = static_cast<FlowControl>(flow);
    if (!serial::ValidLineSettings(s)) {
        return false;
    }
    settings = s;
    readGapMs = static_cast<std::uint16_t>(packed >> 48);
    return true;
}

std::uint64_t PackSettings(const LineSettings& s, std::uint16_t readGapMs) noexcept
{
    return HL_SERIAL_SETTINGS(s.baudRate, s.dataBits, static_cast<unsigned>(s.parity),
                              static_cast<unsigned>(s.stopBits), static_cast<unsigned>(s.flow), readGapMs);
}

HL_RESULT DevicePath(const HL_OPEN_PARAM& param, WString& path)
{
    if (param.moduleValue8 == 0) {
        // The hold flag shares this field with the port number and is masked off first.
        path = serial::DevicePathForPort(param.moduleValue0 & ~HL_SERIAL_OPEN_HOLD_RECEIVE);
        return HL_OK;
    }
    const auto* text = sdk::RecordPointer<HL_WCHAR>(param.moduleValue8);
    if (sdk::ReadWideText(text, HL_SERIAL_MAX_PATH, path) != sdk::TextRead::Ok || path.empty()) {
        return HL_ERR_INVALID_PARAMETER;
    }
    return HL_OK;
}

HL_RESULT DecodeRecord(const HL_OPEN_PARAM& param, SerialOpenRequest& request)
{
    if (!UnpackSettings(param.moduleValue16, request.settings, request.readGapMs)) {
        return HL_ERR_INVALID_PARAMETER;
    }
    request.holdReceive = (param.moduleValue0 & HL_SERIAL_OPEN_HOLD_RECEIVE) != 0;
    return DevicePath(param, request.path);
}

HL_RESULT ToResult(SerialStatus status) noexcept
{
    switch (status) {
    case SerialStatus::Ok: return HL_OK;
    case SerialStatus::InvalidArgument: return HL_ERR_INVALID_PARAMETER;
    case SerialStatus::NotFound: return HL_SERIAL_ERR_NO_DEVICE;
    case SerialStatus::NotADevice: return HL_SERIAL_ERR_NOT_A_DEVICE;
    case SerialStatus::Busy: return HL_SERIAL_ERR_BUSY;
    case SerialStatus::AccessDenied: return HL_SERIAL_ERR_ACCESS_DENIED;
    case SerialStatus::Unsupported: return HL_SERIAL_ERR_SETTINGS;
    case SerialStatus::Interrupted: return HL_SERIAL_ERR_CANCELLED;
    case SerialStatus::Closed: return HL_ERR_PORT_CLOSED;
    // These have no code of their own and end as the general I/O error.
    case SerialStatus::TimedOut:
    case SerialStatus::Failed: break;
    }
    return HL_SERIAL_ERR_IO;
}

}  // namespace hublane::hlserial
