// Serial devices: open a device exclusively or shared with line settings,
// write all, read with a timeout, interrupt a blocked read or write from
// another thread, close.
//
// A small layer: the checks and the outline of opening and configuring in
// serial.cpp, the device calls with one implementation per platform
// (termios and poll on POSIX, the Win32 communications API with overlapped
// I/O on Windows) beneath it, declared in serial_native.h. OS errors are
// translated there into SerialStatus; callers never see an OS error code.
#pragma once

#include "platform/platform.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace hublane::serial {

enum class Parity : std::uint8_t { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };
enum class StopBits : std::uint8_t { One = 0, OneAndHalf = 1, Two = 2 };
enum class FlowControl : std::uint8_t { None = 0, RtsCts = 1, XonXoff = 2 };

struct LineSettings {
    std::uint32_t baudRate = 9600;
    std::uint8_t dataBits = 8;  // 5 to 8
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;
    FlowControl flow = FlowControl::None;
    bool operator==(const LineSettings&) const = default;
};

enum class SerialStatus {
    Ok,
    InvalidArgument,  // settings out of range, empty or unconvertible path
    NotFound,         // no device under that path
    NotADevice,       // the path names something that is not a terminal device
    Busy,             // another user holds the device exclusively
    AccessDenied,     // the system refuses access
    Unsupported,      // valid settings that this device or platform cannot apply
    TimedOut,         // Read: nothing arrived within the timeout
    Interrupted,      // ended by Interrupt... from another thread
    Closed,           // the device is not open
    Failed,           // any other I/O error, including a device that went away
};

// Checks a settings record against the ranges that every platform shares:
// a non-zero baud rate, 5 to 8 data bits, the enumerated parity, stop bits
// and flow control, 1.5 stop bits only with 5 data bits and 2 stop bits
// only with 6 to 8 (as UARTs define them).
constexpr bool ValidLineSettings(const LineSettings& s) noexcept
{
    if (s.baudRate == 0 || s.dataBits < 5 || s.dataBits > 8) {
        return false;
    }
    if (static_cast<unsigned>(s.parity) > 4 || static_cast<unsigned>(s.stopBits) > 2 ||
        static_cast<unsigned>(s.flow) > 2) {
        return false;
    }
    if (s.stopBits == StopBits::OneAndHalf && s.dataBits != 5) {
        return false;
    }
    if (s.stopBits == StopBits::Two && s.dataBits == 5) {
        return false;
    }
    return true;
}

// What this platform's layer can apply: the highest baud rate it accepts
// and bit sets of the parity, stop bit and flow control values (bit n set:
// value n is supported).
struct SerialCapabilities {
    std::uint32_t maxBaudRate;
    std::uint32_t parityMask;
    std::uint32_t stopBitsMask;
    std::uint32_t flowMask;
};
SerialCapabilities Capabilities() noexcept;

// Whether the device under the path exists and can be opened now; it is
// opened without changing its settings and closed again.
SerialStatus ProbeDevice(const WString& path) noexcept;

// The system's name of serial port number n: "/dev/ttyS<n>" on POSIX,
// "\\.\COM<n>" on Windows (the form that also reaches COM10 and above).
WString DevicePathForPort(std::uint32_t number);

namespace native {
struct Device;  // an open device, as each platform holds it (serial_native.h)
}

// One open device. Thread rules: Open and Close run on one thread at a time
// and never while another call is inside; Read and Write may run at the same
// time on two threads (one each), and Configure, Flush, the exclusive-use
// calls, InterruptRead, InterruptWrite and Shutdown may come from a third
// while they wait.
class CSerialPort {
public:
    CSerialPort() noexcept;
    ~CSerialPort();  // closes
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    // Opens the device and applies the settings, in raw mode (no echo, no
    // line editing, no character translation). Fails with Busy when another
    // user holds the device exclusively (see AcquireExclusive).
    SerialStatus Open(const WString& path, const LineSettings& settings) noexcept;
    // Applies new settings to the open device.
    SerialStatus Configure(const LineSettings& settings) noexcept;
    void Close() noexcept;
    bool IsOpen() const noexcept;

    // Exclusive use. POSIX: an exclusive flock on the device (Busy while any
    // other opener through this layer holds it, exclusive or shared) plus
    // TIOCEXCL, so the kernel refuses any further open by unprivileged
    // processes. Windows: the system already gives a COM port to one handle
    // at a time, from Open on; these calls only succeed. Release goes back
    // to shared use.
    SerialStatus AcquireExclusive() noexcept;
    SerialStatus ReleaseExclusive() noexcept;

    // Writes every byte, waiting as long as the device needs. written holds
    // the count written, also on failure. Interrupted when InterruptWrite
    // came while it waited.
    SerialStatus Write(const void* data, std::size_t size, std::size_t& written) noexcept;
    // Reads what is there, up to capacity, waiting up to timeoutMs for the
    // first byte (negative: no limit). Ok with received > 0, TimedOut,
    // Interrupted, or Failed when the device went away.
    SerialStatus Read(void* buffer, std::size_t capacity, std::size_t& received, std::int32_t timeoutMs) noexcept;
    // End a Read or Write that is waiting; one that starts later is not
    // affected.
    void InterruptRead() noexcept;
    void InterruptWrite() noexcept;
    // Ends the Read and Write that wait and every later one (Interrupted)
    // until Close: what a close does first, so that no call that is about
    // to start can miss it.
    void Shutdown() noexcept;
    // Drops what waits in the input and output buffers.
    SerialStatus Flush() noexcept;

private:
    native::Device* m_device;
};

}  // namespace hublane::serial
