// The parts of the serial port that are the same on every platform: the
// checks of the arguments and of the open state, and the outline of
// opening (open the device, then configure it, closing it again when the
// settings do not take). The device calls are in serial_native.h.
#include "platform/serial.h"

#include "platform/serial_native.h"

namespace hublane::serial {

// Guards one serial device behind a single pointer, m_device, whose null value is the closed
// state. Open fills the pointer and Close clears it, while the other calls test it first and pass
// the device on to the native layer. Calls that return a status answer Closed without a device,
// and the void ones do nothing. ProbeDevice stands apart: it passes no place for a device, so the
// caller gets only the status.
SerialStatus ProbeDevice(const WString& path) noexcept { return native::Open(path, nullptr); }

CSerialPort::CSerialPort() noexcept : m_device(nullptr) {}

CSerialPort::~CSerialPort() { Close(); }

bool CSerialPort::IsOpen() const noexcept { return m_device != nullptr; }

SerialStatus CSerialPort::Open(const WString& path, const LineSettings& settings) noexcept
{
    // A second Open leaves the device already held untouched. Call Close first to switch to
    // another path.
    if (m_device != nullptr) {
        return SerialStatus::Busy;
    }
    // Checked before the device is opened, so bad settings have no effect on it.
    if (!ValidLineSettings(settings)) {
        return SerialStatus::InvalidArgument;
    }
    SerialStatus status = native::Open(path, &m_device);
    if (status != SerialStatus::Ok) {
        // Keeps IsOpen false after a failed open, whatever the native call stored.
        m_device = nullptr;
        return status;
    }
    status = Configure(settings);
    if (status != SerialStatus::Ok) {
        // Close leaves status alone, so the caller still learns why the settings were refused.
        Close();
    }
    return status;
}

SerialStatus CSerialPort::Configure(const LineSettings& settings) noexcept
{
    if (m_device == nullptr) {
        return SerialStatus::Closed;
    }
    // Open has checked this already, but Configure can also be called directly on an open port.
    if (!ValidLineSettings(settings)) {
        return SerialStatus::InvalidArgument;
    }
    return native::Configure(*m_device, settings);
}

void CSerialPort::Close() noexcept
{
    if (m_device != nullptr) {
        native::Close(m_device);
        m_device = nullptr;
    }
}

SerialStatus CSerialPort::AcquireExclusive() noexcept
{
    return m_device != nullptr ? native::AcquireExclusive(*m_device) : SerialStatus::Closed;
}

SerialStatus CSerialPort::ReleaseExclusive() noexcept
{
    return m_device != nullptr ? native::ReleaseExclusive(*m_device) : SerialStatus::Closed;
}

SerialStatus CSerialPort::Write(const void* data, std::size_t size, std::size_t& written) noexcept
{
    // Cleared before the state check, so a Closed result comes with a count of 0 and not the
    // caller's old value.
    written = 0;
    return m_device != nullptr ? native::Write(*m_device, data, size, written) : SerialStatus::Closed;
}

SerialStatus CSerialPort::Read(void* buffer, std::size_t capacity, std::size_t& received,
                               std::int32_t timeoutMs) noexcept
{
    received = 0;
    if (m_device == nullptr) {
        return SerialStatus::Closed;
    }
    // An empty buffer is an error here, unlike in CSocket::Receive, which returns Ok for it.
    if (capacity == 0) {
        return SerialStatus::InvalidArgument;
    }
    return native::Read(*m_device, buffer, capacity, received, timeoutMs);
}

void CSerialPort::InterruptRead() noexcept
{
    if (m_device != nullptr) {
        native::InterruptRead(*m_device);
    }
}

void CSerialPort::InterruptWrite() noexcept
{
    if (m_device != nullptr) {
        native::InterruptWrite(*m_device);
    }
}

void CSerialPort::Shutdown() noexcept
{
    if (m_device != nullptr) {
        native::Shutdown(*m_device);
    }
}

SerialStatus CSerialPort::Flush() noexcept
{
    return m_device != nullptr ? native::Flush(*m_device) : SerialStatus::Closed;
}

}  // namespace hublane::serial
