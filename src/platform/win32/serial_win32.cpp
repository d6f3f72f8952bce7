// Win32 serial devices: CreateFileW without sharing, the DCB for the line
// settings, overlapped ReadFile and WriteFile that wait on their completion
// event together with an interrupt event, and CancelIoEx to end them.
#include "platform/serial.h"

#include <windows.h>

#include <atomic>
#include <new>
#include <string>

namespace hublane::serial {

namespace {

SerialStatus FromError(DWORD error) noexcept
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
        return SerialStatus::NotFound;
    case ERROR_INVALID_NAME:
        return SerialStatus::InvalidArgument;
    // A COM port already open elsewhere answers "access denied".
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return SerialStatus::Busy;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NOT_SUPPORTED:
        return SerialStatus::Unsupported;
    case ERROR_OPERATION_ABORTED:
        return SerialStatus::Interrupted;
    default:
        return SerialStatus::Failed;
    }
}

HANDLE OpenDevice(const WString& path, SerialStatus& status) noexcept
{
    if (path.empty() || path.find(HL_WCHAR(0)) != WString::npos) {
        status = SerialStatus::InvalidArgument;
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        status = FromError(GetLastError());
        return INVALID_HANDLE_VALUE;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle, &dcb)) {
        CloseHandle(handle);
        status = SerialStatus::NotADevice;
        return INVALID_HANDLE_VALUE;
    }
    status = SerialStatus::Ok;
    return handle;
}

void CloseIfValid(HANDLE& handle) noexcept
{
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
    }
    handle = nullptr;
}

// Completes an overlapped operation that is pending: waits for it or for
// the interrupt event (or the timeout), cancels it in the latter cases, and
// collects its byte count. which tells what ended the wait.
BOOL FinishPending(HANDLE device, OVERLAPPED& ov, HANDLE wake, DWORD timeout, DWORD& count,
                   DWORD& which) noexcept
{
    HANDLE waits[2] = {ov.hEvent, wake};
    which = WaitForMultipleObjects(2, waits, FALSE, timeout);
    if (which != WAIT_OBJECT_0) {
        CancelIoEx(device, &ov);
    }
    return GetOverlappedResult(device, &ov, &count, TRUE);
}

}  // namespace

struct CSerialPort::Impl {
    HANDLE device = INVALID_HANDLE_VALUE;
    HANDLE readDone = nullptr;   // completion event of the overlapped read
    HANDLE writeDone = nullptr;  // completion event of the overlapped write
    HANDLE readWake = nullptr;   // set by InterruptRead, reset when a read starts
    HANDLE writeWake = nullptr;  // set by InterruptWrite, reset when a write starts
    std::atomic<bool> shutdown{false};  // set before the wake events
};

SerialCapabilities Capabilities() noexcept
{
    // The driver decides the baud rate; the layer passes any value on.
    return SerialCapabilities{0xFFFFFFFFu, 0x1Fu, 0x07u, 0x07u};
}

SerialStatus ProbeDevice(const WString& path) noexcept
{
    SerialStatus status = SerialStatus::Ok;
    HANDLE handle = OpenDevice(path, status);
    CloseIfValid(handle);
    return status;
}

WString DevicePathForPort(std::uint32_t number)
{
    return L"\\\\.\\COM" + std::to_wstring(number);
}

CSerialPort::CSerialPort() noexcept : m_impl(nullptr) {}

CSerialPort::~CSerialPort() { Close(); }

bool CSerialPort::IsOpen() const noexcept { return m_impl != nullptr; }

SerialStatus CSerialPort::Open(const WString& path, const LineSettings& settings) noexcept
{
    if (m_impl != nullptr) {
        return SerialStatus::Busy;
    }
    if (!ValidLineSettings(settings)) {
        return SerialStatus::InvalidArgument;
    }
    SerialStatus status = SerialStatus::Ok;
    HANDLE device = OpenDevice(path, status);
    if (device == INVALID_HANDLE_VALUE) {
        return status;
    }
    m_impl = new (std::nothrow) Impl;
    if (m_impl == nullptr) {
        CloseHandle(device);
        return SerialStatus::Failed;
    }
    m_impl->device = device;
    m_impl->readDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_impl->writeDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_impl->readWake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_impl->writeWake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_impl->readDone || !m_impl->writeDone || !m_impl->readWake || !m_impl->writeWake) {
        Close();
        return SerialStatus::Failed;
    }
    // A read returns at once with what has arrived, or waits for the first
    // byte (the wait itself is bounded by Read's own timeout); writes have
    // no time limit.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = MAXDWORD - 1;
    if (!SetCommTimeouts(device, &timeouts)) {
        status = FromError(GetLastError());
        Close();
        return status;
    }
    status = Configure(settings);
    if (status != SerialStatus::Ok) {
        Close();
    }
    return status;
}

SerialStatus CSerialPort::Configure(const LineSettings& s) noexcept
{
    if (m_impl == nullptr) {
        return SerialStatus::Closed;
    }
    if (!ValidLineSettings(s)) {
        return SerialStatus::InvalidArgument;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(m_impl->device, &dcb)) {
        return FromError(GetLastError());
    }
    static constexpr BYTE kParity[] = {NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY};
    static constexpr BYTE kStopBits[] = {ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS};
    dcb.BaudRate = s.baudRate;
    dcb.ByteSize = s.dataBits;
    dcb.Parity = kParity[static_cast<unsigned>(s.parity)];
    dcb.StopBits = kStopBits[static_cast<unsigned>(s.stopBits)];
    dcb.fBinary = TRUE;
    dcb.fParity = s.parity != Parity::None;
    dcb.fOutxCtsFlow = s.flow == FlowControl::RtsCts;
    dcb.fRtsControl = s.flow == FlowControl::RtsCts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = s.flow == FlowControl::XonXoff;
    dcb.fInX = s.flow == FlowControl::XonXoff;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(m_impl->device, &dcb)) {
        return FromError(GetLastError());
    }
    return SerialStatus::Ok;
}

void CSerialPort::Close() noexcept
{
    if (m_impl == nullptr) {
        return;
    }
    CloseIfValid(m_impl->device);
    CloseIfValid(m_impl->readDone);
    CloseIfValid(m_impl->writeDone);
    CloseIfValid(m_impl->readWake);
    CloseIfValid(m_impl->writeWake);
    delete m_impl;
    m_impl = nullptr;
}

// The system opens a COM port for one handle only, so the device is in
// exclusive use from Open on; there is nothing more to take or give back.
SerialStatus CSerialPort::AcquireExclusive() noexcept
{
    return m_impl != nullptr ? SerialStatus::Ok : SerialStatus::Closed;
}

SerialStatus CSerialPort::ReleaseExclusive() noexcept
{
    return m_impl != nullptr ? SerialStatus::Ok : SerialStatus::Closed;
}

SerialStatus CSerialPort::Write(const void* data, std::size_t size, std::size_t& written) noexcept
{
    written = 0;
    if (m_impl == nullptr) {
        return SerialStatus::Closed;
    }
    ResetEvent(m_impl->writeWake);  // an interrupt from before this write does not count
    if (m_impl->shutdown) {
        return SerialStatus::Interrupted;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (written < size) {
        const std::size_t left = size - written;
        const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        OVERLAPPED ov{};
        ov.hEvent = m_impl->writeDone;
        DWORD count = 0;
        DWORD which = WAIT_OBJECT_0;
        BOOL ok = WriteFile(m_impl->device, bytes + written, chunk, &count, &ov);
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            ok = FinishPending(m_impl->device, ov, m_impl->writeWake, INFINITE, count, which);
        }
        written += count;
        if (which == WAIT_OBJECT_0 + 1) {
            return written == size ? SerialStatus::Ok : SerialStatus::Interrupted;
        }
        if (!ok) {
            return FromError(GetLastError());
        }
        if (count == 0) {
            return SerialStatus::Failed;
        }
    }
    return SerialStatus::Ok;
}

SerialStatus CSerialPort::Read(void* buffer, std::size_t capacity, std::size_t& received,
                               std::int32_t timeoutMs) noexcept
{
    received = 0;
    if (m_impl == nullptr) {
        return SerialStatus::Closed;
    }
    if (capacity == 0) {
        return SerialStatus::InvalidArgument;
    }
    ResetEvent(m_impl->readWake);
    if (m_impl->shutdown) {
        return SerialStatus::Interrupted;
    }
    const DWORD chunk = capacity > 0x40000000u ? 0x40000000u : static_cast<DWORD>(capacity);
    OVERLAPPED ov{};
    ov.hEvent = m_impl->readDone;
    DWORD count = 0;
    DWORD which = WAIT_OBJECT_0;
    BOOL ok = ReadFile(m_impl->device, buffer, chunk, &count, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        const DWORD timeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
        ok = FinishPending(m_impl->device, ov, m_impl->readWake, timeout, count, which);
    }
    received = count;
    if (count > 0) {
        return SerialStatus::Ok;
    }
    if (which == WAIT_OBJECT_0 + 1) {
        return SerialStatus::Interrupted;
    }
    if (which == WAIT_TIMEOUT) {
        return SerialStatus::TimedOut;
    }
    if (!ok) {
        return FromError(GetLastError());
    }
    return SerialStatus::TimedOut;  // the driver's own read timeout ran out
}

void CSerialPort::InterruptRead() noexcept
{
    if (m_impl != nullptr) {
        SetEvent(m_impl->readWake);
    }
}

void CSerialPort::InterruptWrite() noexcept
{
    if (m_impl != nullptr) {
        SetEvent(m_impl->writeWake);
    }
}

void CSerialPort::Shutdown() noexcept
{
    if (m_impl != nullptr) {
        m_impl->shutdown = true;
        SetEvent(m_impl->readWake);
        SetEvent(m_impl->writeWake);
    }
}

SerialStatus CSerialPort::Flush() noexcept
{
    if (m_impl == nullptr) {
        return SerialStatus::Closed;
    }
    return PurgeComm(m_impl->device, PURGE_RXCLEAR | PURGE_TXCLEAR) ? SerialStatus::Ok
                                                                    : FromError(GetLastError());
}

}  // namespace hublane::serial
