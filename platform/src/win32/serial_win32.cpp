// Win32 serial devices: CreateFileW without sharing, the DCB for the line
// settings, overlapped I/O that waits on its completion event together with
// an interrupt event, and CancelIoEx to end it.
//
// Receiving waits for EV_RXCHAR with an overlapped WaitCommEvent and then
// reads what ClearCommError reports as queued, with read timeouts that make
// ReadFile return at once. A ReadFile that itself waits for the first byte
// (the MAXDWORD timeouts) is never completed by some drivers, Wine's among
// them; a wait for the event and a read that never waits work everywhere.
#include "platform/serial.h"
#include "platform/serial_native.h"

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
    case ERROR_DEV_NOT_EXIST: return SerialStatus::NotFound;
    case ERROR_INVALID_NAME: return SerialStatus::InvalidArgument;
    // A COM port already open elsewhere answers "access denied".
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return SerialStatus::Busy;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NOT_SUPPORTED: return SerialStatus::Unsupported;
    case ERROR_OPERATION_ABORTED: return SerialStatus::Interrupted;
    default: return SerialStatus::Failed;
    }
}

HANDLE OpenDevice(const WString& path, SerialStatus& status) noexcept
{
    if (path.empty() || path.find(WideChar(0)) != WString::npos) {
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
BOOL FinishPending(HANDLE device, OVERLAPPED& ov, HANDLE wake, DWORD timeout, DWORD& count, DWORD& which) noexcept
{
    HANDLE waits[2] = {ov.hEvent, wake};
    which = WaitForMultipleObjects(2, waits, FALSE, timeout);
    if (which != WAIT_OBJECT_0) {
        CancelIoEx(device, &ov);
    }
    return GetOverlappedResult(device, &ov, &count, TRUE);
}

}  // namespace

SerialCapabilities Capabilities() noexcept
{
    // The driver decides the baud rate; the layer passes any value on.
    return SerialCapabilities{0xFFFFFFFFu, 0x1Fu, 0x07u, 0x07u};
}

WString DevicePathForPort(std::uint32_t number) { return L"\\\\.\\COM" + std::to_wstring(number); }

namespace native {

struct Device {
    HANDLE device = INVALID_HANDLE_VALUE;
    HANDLE readDone = nullptr;          // completion event of the overlapped read and of WaitCommEvent
    HANDLE writeDone = nullptr;         // completion event of the overlapped write
    HANDLE readWake = nullptr;          // set by InterruptRead, reset when a read starts
    HANDLE writeWake = nullptr;         // set by InterruptWrite, reset when a write starts
    std::atomic<bool> shutdown{false};  // set before the wake events

    // The count of received bytes waiting in the driver; Failed when the
    // device went away.
    SerialStatus Queued(DWORD& queued) noexcept;
    // Reads size bytes that Queued reported.
    SerialStatus ReadQueued(void* buffer, std::size_t size, std::size_t& received) noexcept;
    // Waits up to timeoutMs for a byte to arrive: Ok (look at the queue
    // again), TimedOut, Interrupted or Failed. The wait is complete when it
    // returns.
    SerialStatus WaitForInput(DWORD timeoutMs) noexcept;

    // Where the driver cannot wait for an event (Wine's on a
    // pseudo-terminal ends every WaitCommEvent at once, aborted: the line has
    // no modem status), the queue is looked at every kPollIntervalMs
    // instead; an interrupt still ends the pause at once. Ok, or Interrupted.
    static constexpr DWORD kPollIntervalMs = 5;
    SerialStatus PollPause(DWORD timeoutMs) noexcept;

    // The state of WaitCommEvent, which a driver may still write to while
    // the wait is being ended: kept here rather than on the stack.
    OVERLAPPED waitOv{};
    DWORD waitEvents = 0;
};

SerialStatus Device::Queued(DWORD& queued) noexcept
{
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(device, &errors, &stat)) {
        return SerialStatus::Failed;  // the device went away
    }
    queued = stat.cbInQue;
    return SerialStatus::Ok;
}

SerialStatus Device::ReadQueued(void* buffer, std::size_t size, std::size_t& received) noexcept
{
    OVERLAPPED ov{};
    ov.hEvent = readDone;
    ResetEvent(readDone);
    DWORD count = 0;
    DWORD which = WAIT_OBJECT_0;
    BOOL ok = ReadFile(device, buffer, static_cast<DWORD>(size), &count, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        // Queued bytes complete the read at once; the wait only covers a
        // driver that completes it a little later.
        ok = FinishPending(device, ov, readWake, INFINITE, count, which);
    }
    received = count;
    if (count > 0) {
        return SerialStatus::Ok;
    }
    if (which == WAIT_OBJECT_0 + 1) {
        return SerialStatus::Interrupted;
    }
    return ok ? SerialStatus::TimedOut : FromError(GetLastError());
}

SerialStatus Device::WaitForInput(DWORD timeoutMs) noexcept
{
    waitOv = OVERLAPPED{};
    waitOv.hEvent = readDone;
    ResetEvent(readDone);
    waitEvents = 0;
    if (WaitCommEvent(device, &waitEvents, &waitOv)) {
        return waitEvents != 0 ? SerialStatus::Ok : PollPause(timeoutMs);
    }
    if (GetLastError() != ERROR_IO_PENDING) {
        return PollPause(timeoutMs);
    }
    // A byte that came after the queue was looked at and before the wait
    // began may not count as a new event: look again now the wait is on.
    DWORD queued = 0;
    const bool arrived = Queued(queued) == SerialStatus::Ok && queued > 0;
    HANDLE waits[2] = {readDone, readWake};
    const DWORD which = arrived ? WAIT_TIMEOUT : WaitForMultipleObjects(2, waits, FALSE, timeoutMs);
    if (which != WAIT_OBJECT_0) {
        // A new event mask completes the pending wait, on every driver
        // (Wine's does not cancel one with CancelIoEx in time).
        SetCommMask(device, 0);
        SetCommMask(device, EV_RXCHAR);
    }
    DWORD ignored = 0;
    const BOOL ok = GetOverlappedResult(device, &waitOv, &ignored, TRUE);
    if (which == WAIT_OBJECT_0 + 1) {
        return SerialStatus::Interrupted;
    }
    if (which == WAIT_TIMEOUT) {
        return arrived ? SerialStatus::Ok : SerialStatus::TimedOut;
    }
    if (which != WAIT_OBJECT_0) {
        return SerialStatus::Failed;
    }
    return ok && waitEvents != 0 ? SerialStatus::Ok : PollPause(timeoutMs);
}

SerialStatus Device::PollPause(DWORD timeoutMs) noexcept
{
    const DWORD pause = timeoutMs < kPollIntervalMs ? timeoutMs : kPollIntervalMs;
    return WaitForSingleObject(readWake, pause) == WAIT_OBJECT_0 ? SerialStatus::Interrupted : SerialStatus::Ok;
}

SerialStatus Open(const WString& path, Device** device) noexcept
{
    SerialStatus status = SerialStatus::Ok;
    HANDLE handle = OpenDevice(path, status);
    if (handle == INVALID_HANDLE_VALUE || device == nullptr) {
        CloseIfValid(handle);
        return status;
    }
    auto* opened = new (std::nothrow) Device;
    if (opened == nullptr) {
        CloseHandle(handle);
        return SerialStatus::Failed;
    }
    opened->device = handle;
    opened->readDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    opened->writeDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    opened->readWake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    opened->writeWake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!opened->readDone || !opened->writeDone || !opened->readWake || !opened->writeWake) {
        Close(opened);
        return SerialStatus::Failed;
    }
    // A read returns at once with what has arrived (Read waits for it with
    // WaitCommEvent); writes have no time limit.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    if (!SetCommTimeouts(handle, &timeouts) || !SetCommMask(handle, EV_RXCHAR)) {
        status = FromError(GetLastError());
        Close(opened);
        return status;
    }
    *device = opened;
    return SerialStatus::Ok;
}

void Close(Device* device) noexcept
{
    CloseIfValid(device->device);
    CloseIfValid(device->readDone);
    CloseIfValid(device->writeDone);
    CloseIfValid(device->readWake);
    CloseIfValid(device->writeWake);
    delete device;
}

SerialStatus Configure(Device& device, const LineSettings& s) noexcept
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(device.device, &dcb)) {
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
    if (!SetCommState(device.device, &dcb)) {
        return FromError(GetLastError());
    }
    return SerialStatus::Ok;
}

// The system opens a COM port for one handle only, so the device is in
// exclusive use from Open on; there is nothing more to take or give back.
SerialStatus AcquireExclusive(Device&) noexcept { return SerialStatus::Ok; }

SerialStatus ReleaseExclusive(Device&) noexcept { return SerialStatus::Ok; }

SerialStatus Write(Device& device, const void* data, std::size_t size, std::size_t& written) noexcept
{
    ResetEvent(device.writeWake);  // an interrupt from before this write does not count
    if (device.shutdown) {
        return SerialStatus::Interrupted;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (written < size) {
        const std::size_t left = size - written;
        const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        OVERLAPPED ov{};
        ov.hEvent = device.writeDone;
        DWORD count = 0;
        DWORD which = WAIT_OBJECT_0;
        BOOL ok = WriteFile(device.device, bytes + written, chunk, &count, &ov);
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            ok = FinishPending(device.device, ov, device.writeWake, INFINITE, count, which);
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

SerialStatus Read(Device& device, void* buffer, std::size_t capacity, std::size_t& received,
                  std::int32_t timeoutMs) noexcept
{
    ResetEvent(device.readWake);
    const ULONGLONG deadline = timeoutMs < 0 ? 0 : GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    for (;;) {
        if (device.shutdown) {
            return SerialStatus::Interrupted;
        }
        DWORD queued = 0;
        SerialStatus status = device.Queued(queued);
        if (status != SerialStatus::Ok) {
            return status;
        }
        if (queued > 0) {
            return device.ReadQueued(buffer, capacity < queued ? capacity : queued, received);
        }
        DWORD timeout = INFINITE;
        if (timeoutMs >= 0) {
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline) {
                return SerialStatus::TimedOut;
            }
            timeout = static_cast<DWORD>(deadline - now);
        }
        status = device.WaitForInput(timeout);
        if (status != SerialStatus::Ok) {
            return status;
        }
    }
}

void InterruptRead(Device& device) noexcept { SetEvent(device.readWake); }

void InterruptWrite(Device& device) noexcept { SetEvent(device.writeWake); }

void Shutdown(Device& device) noexcept
{
    device.shutdown = true;
    SetEvent(device.readWake);
    SetEvent(device.writeWake);
}

SerialStatus Flush(Device& device) noexcept
{
    return PurgeComm(device.device, PURGE_RXCLEAR | PURGE_TXCLEAR) ? SerialStatus::Ok : FromError(GetLastError());
}

}  // namespace native

}  // namespace hublane::serial
