// What HlUsb reads from an open record and from the buffers of a control
// transfer, checked, and the module's result for a USB layer status.
#pragma once

#include <hublane/hl_usb.h>
#include "platform/usb.h"

#include <cstdint>

namespace hublane::hlusb {

struct UsbOpenRequest {
    usb::DeviceFilter filter;
    bool holdReceive = false;
    bool detachKernelDriver = false;
};

// The whole record: HL_OK or HL_USB_ERR_BAD_RECORD.
HL_RESULT DecodeRecord(const HL_OPEN_PARAM& param, UsbOpenRequest& request);

// A control request from HL_ExtendFunction's buffers (see HL_USB_FN_CONTROL):
// the setup packet and where its data comes from or goes to.
struct ControlRequest {
    usb::ControlSetup setup;
    const void* outData = nullptr;  // host-to-device: the bytes after the setup packet
    void* inData = nullptr;         // device-to-host: the caller's room
};
// HL_OK or HL_USB_ERR_BAD_VALUE.
HL_RESULT DecodeControl(const void* inBuffer, std::uint32_t inLength, void* outBuffer, std::uint32_t outLength,
                        ControlRequest& request);

// The module's result for a layer status.
HL_RESULT ToResult(usb::UsbStatus status) noexcept;

}  // namespace hublane::hlusb
