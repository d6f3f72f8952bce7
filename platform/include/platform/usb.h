// USB devices: find a device by vendor id, product id and serial number,
// claim one of its interfaces with its bulk (or interrupt) IN and OUT
// endpoints, transfer on them and on the control pipe, cancel transfers from
// another thread, and hear of devices that arrive and leave.
//
// A small layer with one implementation per platform (libusb-1.0 on POSIX,
// WinUSB through SetupAPI on Windows). OS and library errors are translated
// here into UsbStatus; callers never see another error code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace hublane::usb {

enum class UsbStatus {
    Ok,
    InvalidArgument,  // a request the layer refuses before it reaches the device
    NotFound,         // no matching device is present
    AccessDenied,     // the system refuses to open the device
    Busy,             // the interface is claimed elsewhere (another program, a kernel driver)
    NoInterface,      // no such interface, or it lacks the IN and OUT endpoints
    TimedOut,         // the transfer ran out of time
    Stall,            // the device stalled the request or the endpoint
    Overflow,         // the device sent more than asked for
    Disconnected,     // the device went away
    Cancelled,        // ended by CancelTransfers or Shutdown
    Unsupported,      // this platform cannot do it
    Failed,           // any other failure
};

enum class UsbSpeed : std::uint8_t { Unknown = 0, Low = 1, Full = 2, High = 3, Super = 4 };

// Which device and interface to open.
struct DeviceFilter {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string serial;  // UTF-8; empty: any serial number
    // Where the device is plugged in, as the system names it: the bus
    // number, a dash and the port numbers from the root hub down, joined
    // by dots ("1-1.4"). Empty: anywhere.
    std::string portPath;
    std::uint8_t interfaceNumber = 0;
};

// A device that arrived or left.
struct HotplugEvent {
    bool arrived = false;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
};
// Runs on the layer's own event thread; must not call back into the layer's
// Stop.
using HotplugHandler = std::function<void(const HotplugEvent&)>;

// A control transfer's setup packet, fields in host order.
struct ControlSetup {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
    bool DeviceToHost() const noexcept { return (requestType & 0x80u) != 0; }
};

struct DeviceStrings {
    std::string manufacturer;  // UTF-8; empty when the device has none
    std::string product;
    std::string serial;
};

// The module's link to the system's USB stack: one per loaded module, from
// Start to Stop. Thread rules: Start and Stop on one thread, never while a
// device of this host is open; Probe from any thread.
class CUsbHost {
public:
    CUsbHost() noexcept;
    ~CUsbHost();  // stops
    CUsbHost(const CUsbHost&) = delete;
    CUsbHost& operator=(const CUsbHost&) = delete;

    // Opens the stack and, where the platform reports hot-plugging, calls
    // onHotplug for every device that arrives or leaves from now on.
    UsbStatus Start(HotplugHandler onHotplug) noexcept;
    void Stop() noexcept;
    bool HasHotplug() const noexcept;
    // Whether a matching device is present and its interface can be claimed
    // now; it is opened and closed again.
    UsbStatus Probe(const DeviceFilter& filter) noexcept;

    struct Impl;
    Impl* Internals() const noexcept { return m_impl; }

private:
    Impl* m_impl;
};

// One claimed interface. Thread rules: Open and Close on one thread at a
// time and never while another call is inside; Read on one thread, Write
// and Control on others at the same time; CancelTransfers and Shutdown from
// any thread while they wait.
class CUsbDevice {
public:
    CUsbDevice() noexcept;
    ~CUsbDevice();  // closes
    CUsbDevice(const CUsbDevice&) = delete;
    CUsbDevice& operator=(const CUsbDevice&) = delete;

    // Opens the first matching device, reads its descriptor strings,
    // detaches a kernel driver from the interface when asked (where the
    // platform has such drivers), claims the interface and picks its first
    // bulk IN and OUT endpoints (interrupt ones when there are no bulk ones).
    UsbStatus Open(CUsbHost& host, const DeviceFilter& filter, bool detachKernelDriver) noexcept;
    // Releases the interface (giving a detached kernel driver back) and the device.
    void Close() noexcept;
    bool IsOpen() const noexcept { return m_impl != nullptr; }

    // What Open found; zero and empty while closed.
    std::uint8_t InEndpoint() const noexcept { return m_info.in; }
    std::uint8_t OutEndpoint() const noexcept { return m_info.out; }
    UsbSpeed Speed() const noexcept { return m_info.speed; }
    const DeviceStrings& Strings() const noexcept { return m_info.strings; }

    // Writes all bytes to the OUT endpoint as one transfer (size 0: a
    // zero-length packet); timeoutMs 0 waits as long as the device takes.
    // written holds the count written, also on failure.
    UsbStatus Write(const void* data, std::size_t size, std::size_t& written, std::uint32_t timeoutMs) noexcept;
    // What one transfer from the IN endpoint brought, into the buffer,
    // waiting as long as the device takes; received may be 0 (a
    // zero-length packet). Nothing is asked of the device before the first
    // Read; from then on the layer may keep transfers of capacity bytes
    // queued between calls, so that the endpoint is served while the
    // caller handles what it got (the libusb layer keeps two). Call with
    // the same capacity every time.
    UsbStatus Read(void* buffer, std::size_t capacity, std::size_t& received) noexcept;
    // A control transfer; data holds setup.length bytes (sent, or room for
    // those received). transferred: the data bytes moved.
    UsbStatus Control(const ControlSetup& setup, void* data, std::size_t& transferred,
                      std::uint32_t timeoutMs) noexcept;
    // Ends the Write and Control transfers running now with Cancelled; later
    // ones are not affected.
    void CancelTransfers() noexcept;
    // Ends every transfer running now and every later one with Cancelled,
    // until Close: what a close does first.
    void Shutdown() noexcept;

    struct Impl;

private:
    struct Info {
        std::uint8_t in = 0;
        std::uint8_t out = 0;
        UsbSpeed speed = UsbSpeed::Unknown;
        DeviceStrings strings;
    };
    Impl* m_impl;
    Info m_info;
};

}  // namespace hublane::usb
