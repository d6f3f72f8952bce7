/*
 * Turns the packed numbers and raw buffers of a caller into typed requests, and layer statuses
 * into result codes. Both decoders fill a local object and assign it to the output argument only
 * after the last check, so a rejected input leaves the caller's request unchanged. Neither touches
 * a device or keeps state between calls.
 */
#include "usb_record.h"

#include "platform/utf.h"

#include <hublane/module_sdk.h>

namespace hublane::hlusb {

using usb::UsbStatus;

namespace {

constexpr std::uint32_t kKnownOpenBits =
    HL_USB_OPEN_INTERFACE_MASK | HL_USB_OPEN_DETACH_KERNEL_DRIVER | HL_USB_OPEN_HOLD_RECEIVE;

}  // namespace

HL_RESULT DecodeRecord(const HL_OPEN_PARAM& param, UsbOpenRequest& request)
{
    const std::uint32_t flags = param.moduleValue0;
    const std::uint16_t vendorId = static_cast<std::uint16_t>(param.moduleValue16 & 0xFFFFu);
    // The low 16 bits of moduleValue16 are the vendor and the next 16 the product: 0x56781234
    // gives vendor 0x1234, product 0x5678. Vendor 0 is refused, while product 0 passes through to
    // the filter.
    if ((flags & ~kKnownOpenBits) != 0 || (param.moduleValue16 >> 32) != 0 || vendorId == 0) {
        return HL_USB_ERR_BAD_RECORD;
    }
    UsbOpenRequest decoded;
    decoded.filter.vendorId = vendorId;
    decoded.filter.productId = static_cast<std::uint16_t>((param.moduleValue16 >> 16) & 0xFFFFu);
    decoded.filter.interfaceNumber = static_cast<std::uint8_t>(flags & HL_USB_OPEN_INTERFACE_MASK);
    decoded.holdReceive = (flags & HL_USB_OPEN_HOLD_RECEIVE) != 0;
    decoded.detachKernelDriver = (flags & HL_USB_OPEN_DETACH_KERNEL_DRIVER) != 0;
    // Zero leaves both the serial and the port path of the filter at their defaults; a text that
    // is present but empty is an error.
    if (param.moduleValue8 != 0) {
        sdk::WideText serial;
        const auto* text = sdk::RecordPointer<HL_WCHAR>(param.moduleValue8);
        if (sdk::ReadWideText(text, HL_USB_MAX_SERIAL + 1, serial) != sdk::TextRead::Ok || serial.empty()) {
            return HL_USB_ERR_BAD_RECORD;
        }
        std::string named = utf::ToUtf8(serial);
        // A leading '@' selects by port path: "@1-2" gives the path "1-2". A serial that itself
        // starts with '@' therefore cannot be asked for.
        if (named[0] == '@') {
            if (named.size() == 1) {
                return HL_USB_ERR_BAD_RECORD;
            }
            decoded.filter.portPath = named.substr(1);
        } else {
            decoded.filter.serial = std::move(named);
        }
    }
    request = std::move(decoded);
    return HL_OK;
}

HL_RESULT DecodeControl(const void* inBuffer, std::uint32_t inLength, void* outBuffer, std::uint32_t outLength,
                        ControlRequest& request)
{
    if (inBuffer == nullptr || inLength < HL_USB_SETUP_SIZE) {
        return HL_USB_ERR_BAD_VALUE;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(inBuffer);
    // Joins two bytes, low byte first, whatever the host's byte order or the buffer's alignment:
    // 0x34, 0x12 gives 0x1234.
    const auto word = [bytes](int at) { return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8)); };
    ControlRequest decoded;
    decoded.setup.requestType = bytes[0];
    decoded.setup.request = bytes[1];
    decoded.setup.value = word(2);
    decoded.setup.index = word(4);
    decoded.setup.length = word(6);
    if (decoded.setup.length > HL_USB_MAX_CONTROL) {
        return HL_USB_ERR_BAD_VALUE;
    }
    if (decoded.setup.DeviceToHost()) {
        // A read carries nothing after the setup packet, and needs an output buffer only when its
        // length is not zero.
        if (inLength != HL_USB_SETUP_SIZE ||
            (decoded.setup.length > 0 && (outBuffer == nullptr || outLength < decoded.setup.length))) {
            return HL_USB_ERR_BAD_VALUE;
        }
        decoded.inData = outBuffer;
    } else {
        // The size must match exactly: a length of 4 needs the setup packet plus 4 bytes, no more.
        if (inLength != HL_USB_SETUP_SIZE + decoded.setup.length) {
            return HL_USB_ERR_BAD_VALUE;
        }
        // Points into the caller's buffer without copying, so that buffer must outlive the
        // request.
        decoded.outData = bytes + HL_USB_SETUP_SIZE;
    }
    request = decoded;
    return HL_OK;
}

HL_RESULT ToResult(UsbStatus status) noexcept
{
    switch (status) {
    case UsbStatus::Ok: return HL_OK;
    case UsbStatus::InvalidArgument: return HL_USB_ERR_BAD_VALUE;
    case UsbStatus::NotFound: return HL_USB_ERR_NO_DEVICE;
    case UsbStatus::AccessDenied: return HL_USB_ERR_ACCESS_DENIED;
    case UsbStatus::Busy: return HL_USB_ERR_BUSY;
    case UsbStatus::NoInterface: return HL_USB_ERR_NO_INTERFACE;
    case UsbStatus::TimedOut: return HL_USB_ERR_TIMEOUT;
    case UsbStatus::Stall: return HL_USB_ERR_STALL;
    case UsbStatus::Overflow: return HL_USB_ERR_OVERFLOW;
    case UsbStatus::Disconnected: return HL_USB_ERR_DISCONNECTED;
    case UsbStatus::Cancelled: return HL_USB_ERR_CANCELLED;
    case UsbStatus::Unsupported: return HL_ERR_NOT_SUPPORTED;
    // Shares the fallback below with values outside the enumeration; having no default label lets
    // compilers warn about an unhandled status.
    case UsbStatus::Failed: break;
    }
    return HL_USB_ERR_IO;
}

}  // namespace hublane::hlusb
