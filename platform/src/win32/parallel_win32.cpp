// Win32 parallel ports: CreateFileW without sharing (an LPT port serves
// one handle at a time), overlapped WriteFile that waits on its completion
// together with an interrupt event, and the parallel driver's
// IOCTL_PAR_QUERY_INFORMATION and IOCTL_PAR_SET_INFORMATION. Every driver
// request waits a bounded time, so a path that never answers cannot hang.
#include "platform/parallel.h"

#include <windows.h>
#include <ntddpar.h>

#include <atomic>
#include <new>
#include <string>

namespace hublane::parallel {

namespace {

// How long one driver request may take before it is cancelled.
constexpr DWORD kRequestWaitMs = 2000;
// How long a write that the printer refused waits before it tries again.
constexpr DWORD kRetryMs = 20;

// Many system codes fold into one status, and callers act on the status alone: Write retries only
// PaperOut, Offline and TimedOut, while ReadLines and ReadReverse pass on only Gone. Moving a code
// to another group therefore changes which failures are retried or hidden.
ParallelStatus FromError(DWORD error) noexcept
{
    switch (error) {
    case ERROR_SUCCESS: return ParallelStatus::Ok;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST: return ParallelStatus::NotFound;
    case ERROR_INVALID_NAME: return ParallelStatus::InvalidArgument;
    // An LPT port already open elsewhere answers "access denied".
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
    case ERROR_PIPE_BUSY: return ParallelStatus::Busy;
    case ERROR_OUT_OF_PAPER: return ParallelStatus::PaperOut;
    case ERROR_NOT_READY: return ParallelStatus::Offline;
    case ERROR_SEM_TIMEOUT:
    case ERROR_TIMEOUT: return ParallelStatus::TimedOut;
    case ERROR_OPERATION_ABORTED: return ParallelStatus::Interrupted;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_PARAMETER:
    case ERROR_CALL_NOT_IMPLEMENTED: return ParallelStatus::Unsupported;
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED: return ParallelStatus::Gone;
    // A code that is not listed becomes Failed, which Write treats as final and does not retry.
    default: return ParallelStatus::Failed;
    }
}

HANDLE AsHandle(std::intptr_t device) noexcept { return reinterpret_cast<HANDLE>(device); }

// Waits for an overlapped request that is pending, at most waitMs, and
// cancels it when the time runs out. 0 or the request's error.
DWORD Complete(HANDLE device, OVERLAPPED& ov, DWORD waitMs, DWORD& count) noexcept
{
    // A wait that fails is treated like one that ran out: in both cases the request is cancelled,
    // so the blocking call below has an end to wait for.
    if (WaitForSingleObject(ov.hEvent, waitMs) != WAIT_OBJECT_0) {
        CancelIoEx(device, &ov);
    }
    // TRUE waits until the request has really ended, because the driver may write to ov and the
    // caller's buffer until then, and both may be on the caller's stack. A request that finished
    // just before the cancel still reports its normal result.
    return GetOverlappedResult(device, &ov, &count, TRUE) ? ERROR_SUCCESS : GetLastError();
}

// Holds no state of its own, so the one instance from SystemCalls can serve several ports; Control
// and ReadNow create a new event for each call. Errors are returned as Win32 codes, with 0 for
// success, and FromError translates them.
class CSystemCalls final : public IDeviceCalls {
public:
    DeviceIdentity Identify(std::intptr_t device) noexcept override
    {
        // A parallel port answers the driver's query; any other device,
        // pipe or file is a port that only takes bytes.
        DeviceIdentity identity;
        PAR_QUERY_INFORMATION info{};
        // The file type is tested first, so a pipe or disk file is never sent the parallel query.
        // A character device that refuses the query, or does not answer it in time, keeps the
        // default kind.
        if (GetFileType(AsHandle(device)) == FILE_TYPE_CHAR &&
            Control(device, IOCTL_PAR_QUERY_INFORMATION, &info, sizeof info) == 0) {
            identity.kind = PortKind::Windows;
        }
        return identity;
    }
    // The same buffer serves as input and output, so a query overwrites the struct it was called
    // with. The call returns only after the request has ended, which lets callers pass a local
    // struct.
    int Control(std::intptr_t device, std::uint32_t request, void* arg, std::size_t argSize) noexcept override
    {
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (ov.hEvent == nullptr) {
            return static_cast<int>(GetLastError());
        }
        DWORD count = 0;
        const DWORD size = static_cast<DWORD>(argSize);
        DWORD error = ERROR_SUCCESS;
        if (!DeviceIoControl(AsHandle(device), request, arg, size, arg, size, &count, &ov)) {
            error = GetLastError();
            if (error == ERROR_IO_PENDING) {
                error = Complete(AsHandle(device), ov, kRequestWaitMs, count);
                // Without this change FromError would report Interrupted, as if someone had called
                // InterruptWrite, instead of TimedOut.
                if (error == ERROR_OPERATION_ABORTED) {
                    error = ERROR_TIMEOUT;  // cancelled because the driver did not answer
                }
            }
        }
        CloseHandle(ov.hEvent);
        return static_cast<int>(error);
    }
    int ReadNow(std::intptr_t device, void* buffer, std::size_t capacity, std::size_t& received) noexcept override
    {
        received = 0;
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (ov.hEvent == nullptr) {
            return static_cast<int>(GetLastError());
        }
        // One call reads at most 65536 bytes, so a larger capacity may come back partly filled
        // even if more data is waiting.
        const DWORD chunk = capacity > 0x10000u ? 0x10000u : static_cast<DWORD>(capacity);
        DWORD count = 0;
        DWORD error = ERROR_SUCCESS;
        if (!ReadFile(AsHandle(device), buffer, chunk, &count, &ov)) {
            error = GetLastError();
            if (error == ERROR_IO_PENDING) {
                // A wait of 0 ms cancels the read unless it has already finished.
                error = Complete(AsHandle(device), ov, 0, count);  // what is there now, nothing more
                // Here the abort comes from the zero wait and means that no more data was ready,
                // so it counts as success, possibly with received at 0.
                if (error == ERROR_OPERATION_ABORTED) {
                    error = ERROR_SUCCESS;
                }
            }
        }
        CloseHandle(ov.hEvent);
        received = count;
        return static_cast<int>(error);
    }
    // Sleep takes whole milliseconds, so the time is rounded up: 1 microsecond becomes 1 ms, 1500
    // become 2 ms, and 0 stays 0, which only gives up the rest of the time slice.
    void Pause(std::uint32_t microseconds) noexcept override { Sleep((microseconds + 999) / 1000); }
};

HANDLE OpenDevice(const WString& path, ParallelStatus& status) noexcept
{
    // c_str() would end at an embedded null, and the system would then open a different, shorter
    // path than the one given.
    if (path.empty() || path.find(WideChar(0)) != WString::npos) {
        status = ParallelStatus::InvalidArgument;
        return INVALID_HANDLE_VALUE;
    }
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // CreateFileW refuses a directory with "access denied", which FromError would report as Busy,
    // so directories are sorted out before the open. A path whose attributes cannot be read goes
    // on to the open, which decides.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        status = ParallelStatus::NotAPort;
        return INVALID_HANDLE_VALUE;
    }
    // Share mode 0 makes a second open fail while this handle exists, and OPEN_EXISTING keeps a
    // mistyped name from creating a file. With FILE_FLAG_OVERLAPPED, each read, write and control
    // request on the handle needs an OVERLAPPED.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        status = FromError(GetLastError());
        return INVALID_HANDLE_VALUE;
    }
    status = ParallelStatus::Ok;
    return handle;
}

}  // namespace

IDeviceCalls& SystemCalls() noexcept
{
    // Built on the first call, so its use does not depend on the order in which static objects of
    // different source files are set up.
    static CSystemCalls calls;
    return calls;
}

// ---- The request sequences ---------------------------------------------

ParallelStatus ReadLines(IDeviceCalls& calls, const DeviceRef& ref, StatusLines& lines) noexcept
{
    if (ref.kind != PortKind::Windows) {
        return ParallelStatus::Unsupported;
    }
    PAR_QUERY_INFORMATION info{};
    const int error = calls.Control(ref.device, IOCTL_PAR_QUERY_INFORMATION, &info, sizeof info);
    if (error != 0) {
        const ParallelStatus status = FromError(static_cast<DWORD>(error));
        // Gone is kept apart because the device has left. Any other failure, a timeout included,
        // says only that the status cannot be had, and lines stays as the caller passed it.
        return status == ParallelStatus::Gone ? status : ParallelStatus::Unsupported;
    }
    lines.busy = (info.Status & PARALLEL_BUSY) != 0;
    lines.paperOut = (info.Status & PARALLEL_PAPER_EMPTY) != 0;
    lines.selected = (info.Status & PARALLEL_SELECTED) != 0;
    // Three driver flags share one field, so a caller cannot tell an offline printer from one that
    // is switched off or not connected.
    lines.error = (info.Status & (PARALLEL_OFF_LINE | PARALLEL_POWER_OFF | PARALLEL_NOT_CONNECTED)) != 0;
    return ParallelStatus::Ok;
}

// The system gives an LPT port to one handle at a time, from the open on:
// there is nothing more to claim or give back.
ParallelStatus Claim(IDeviceCalls&, const DeviceRef&) noexcept { return ParallelStatus::Ok; }
// Takes the same arguments as the other request functions but uses neither; only closing the
// handle gives the port back.
ParallelStatus Release(IDeviceCalls&, const DeviceRef&) noexcept { return ParallelStatus::Ok; }

// Unlike ReadLines, this passes on each status FromError yields, so a driver that does not answer
// in time shows up as TimedOut.
ParallelStatus PulseInit(IDeviceCalls& calls, const DeviceRef& ref) noexcept
{
    if (ref.kind != PortKind::Windows) {
        return ParallelStatus::NotAPort;
    }
    PAR_SET_INFORMATION info{};
    info.Init = PARALLEL_INIT;
    return FromError(static_cast<DWORD>(calls.Control(ref.device, IOCTL_PAR_SET_INFORMATION, &info, sizeof info)));
}

ParallelStatus ReadReverse(IDeviceCalls& calls, const DeviceRef& ref, void* buffer, std::size_t capacity,
                           std::size_t& received) noexcept
{
    received = 0;
    if (ref.kind != PortKind::Windows) {
        return ParallelStatus::Unsupported;
    }
    // Does not wait for the printer to send: Ok with received at 0 means that nothing was there
    // yet.
    const int error = calls.ReadNow(ref.device, buffer, capacity, received);
    if (error == 0) {
        return ParallelStatus::Ok;
    }
    const ParallelStatus status = FromError(static_cast<DWORD>(error));
    return status == ParallelStatus::Gone ? status : ParallelStatus::Unsupported;
}

// ---- Naming and probing ------------------------------------------------

WString DevicePathForPort(std::uint32_t number) { return L"\\\\.\\LPT" + std::to_wstring(number); }

// Tests by really opening the path, so the port is taken for a moment and a port in use elsewhere
// answers Busy. The driver is not queried, so an ordinary file that can be opened also yields Ok.
ParallelStatus ProbeDevice(const WString& path) noexcept
{
    ParallelStatus status = ParallelStatus::Ok;
    HANDLE handle = OpenDevice(path, status);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
    }
    return status;
}

// ---- The open port -----------------------------------------------------

struct CParallelPort::Impl {
    HANDLE device = INVALID_HANDLE_VALUE;
    // Stays Other until Open has asked Identify, and decides whether ReadLines, PulseInit and
    // ReadReverse send anything to the driver.
    PortKind kind = PortKind::Other;
    bool file = false;                  // a disk file: writes go to its end
    HANDLE writeDone = nullptr;         // completion event of the overlapped write
    HANDLE writeWake = nullptr;         // set by InterruptWrite, reset when a write starts
    std::atomic<bool> shutdown{false};  // set before the wake event

    DeviceRef Ref() const noexcept
    {
        return DeviceRef{reinterpret_cast<std::intptr_t>(device), kind, false, false};
    }
};

// A closed port yields a default DeviceRef, so the May functions below can be called at any time
// without checking for an open port.
DeviceRef CParallelPort::Ref() const noexcept { return m_impl != nullptr ? m_impl->Ref() : DeviceRef{}; }

bool CParallelPort::MayReport() const noexcept { return Ref().kind == PortKind::Windows; }
// Claim and Release succeed without doing anything here, so there is no claim to offer.
bool CParallelPort::MayClaim() const noexcept { return false; }
bool CParallelPort::MayReset() const noexcept { return Ref().kind == PortKind::Windows; }
bool CParallelPort::MayReadBack() const noexcept { return Ref().kind == PortKind::Windows; }

// The device is opened before anything is allocated, so a bad path costs nothing and leaves m_impl
// null. An object that is already open answers Busy and keeps its present device.
ParallelStatus CParallelPort::Open(const WString& path) noexcept
{
    if (m_impl != nullptr) {
        return ParallelStatus::Busy;
    }
    ParallelStatus status = ParallelStatus::Ok;
    HANDLE device = OpenDevice(path, status);
    if (device == INVALID_HANDLE_VALUE) {
        return status;
    }
    m_impl = new (std::nothrow) Impl;
    if (m_impl == nullptr) {
        // Close does nothing while m_impl is null, so the handle has to be closed here.
        CloseHandle(device);
        return ParallelStatus::Failed;
    }
    m_impl->device = device;
    // Both events are manual-reset. writeWake must stay set until the next Write clears it, and
    // writeDone must still be set when GetOverlappedResult looks at it after the wait.
    m_impl->writeDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_impl->writeWake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m_impl->writeDone == nullptr || m_impl->writeWake == nullptr) {
        // The device is already stored in m_impl, so Close releases it together with whichever
        // event was created.
        Close();
        return ParallelStatus::Failed;
    }
    m_impl->file = GetFileType(device) == FILE_TYPE_DISK;
    m_impl->kind = m_calls->Identify(reinterpret_cast<std::intptr_t>(device)).kind;
    return ParallelStatus::Ok;
}

// Write uses m_impl until it returns, so a running Write must be ended with Shutdown or
// InterruptWrite and have returned before this is called. Calling it twice does no harm.
void CParallelPort::Close() noexcept
{
    if (m_impl == nullptr) {
        return;
    }
    for (HANDLE* handle : {&m_impl->device, &m_impl->writeDone, &m_impl->writeWake}) {
        // Both empty values are tested because an unopened device is INVALID_HANDLE_VALUE, while
        // an event that could not be created is null.
        if (*handle != nullptr && *handle != INVALID_HANDLE_VALUE) {
            CloseHandle(*handle);
        }
    }
    delete m_impl;
    m_impl = nullptr;
}

// Sends the data in chunks until all is taken, the time runs out or an interrupt arrives. A
// negative timeoutMs waits without limit, and 0 makes one attempt. written is correct for each
// result, so a caller can resume after the bytes already taken.
ParallelStatus CParallelPort::Write(const void* data, std::size_t size, std::size_t& written,
                                    std::int32_t timeoutMs) noexcept
{
    written = 0;
    if (m_impl == nullptr) {
        return ParallelStatus::Closed;
    }
    ResetEvent(m_impl->writeWake);  // an interrupt from before this write does not count
    // Tested after the reset: Shutdown sets the flag before the event, so if the reset wiped out
    // its event, the flag is already visible here. Tested the other way round, a shutdown between
    // the two steps would be lost.
    if (m_impl->shutdown) {
        return ParallelStatus::Interrupted;
    }
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs < 0 ? 0 : timeoutMs);
    const auto left = [&]() -> DWORD {
        if (timeoutMs < 0) {
            return INFINITE;
        }
        const ULONGLONG now = GetTickCount64();
        // The result is computed anew for each wait, so retries share one deadline: with 500 ms
        // allowed and 480 used, 20 remain. The test for a passed deadline keeps the unsigned
        // subtraction from wrapping.
        return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    };
    const auto* bytes = static_cast<const unsigned char*>(data);
    ParallelStatus heldBy = ParallelStatus::TimedOut;  // what kept the bytes back last
    while (written < size) {
        const std::size_t rest = size - written;
        // WriteFile counts in a DWORD, so a chunk is at most 1 GiB and larger data takes several
        // rounds.
        const DWORD chunk = rest > 0x40000000u ? 0x40000000u : static_cast<DWORD>(rest);
        OVERLAPPED ov{};
        ov.hEvent = m_impl->writeDone;
        if (m_impl->file) {
            ov.Offset = 0xFFFFFFFFu;  // the end of the file
            ov.OffsetHigh = 0xFFFFFFFFu;
        }
        DWORD count = 0;
        DWORD which = WAIT_OBJECT_0;
        BOOL ok = WriteFile(m_impl->device, bytes + written, chunk, &count, &ov);
        DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        if (!ok && error == ERROR_IO_PENDING) {
            HANDLE waits[2] = {ov.hEvent, m_impl->writeWake};
            // The completion event comes first because the lowest index wins when both are set, so
            // a finished write is not reported as interrupted.
            which = WaitForMultipleObjects(2, waits, FALSE, left());
            if (which != WAIT_OBJECT_0) {
                CancelIoEx(m_impl->device, &ov);
            }
            // Waits for the cancelled write to end, since ov and the caller's data must stay
            // untouched until then, and fetches the bytes that were taken before the cancel.
            ok = GetOverlappedResult(m_impl->device, &ov, &count, TRUE);
            error = ok ? ERROR_SUCCESS : GetLastError();
        }
        written += count;
        // Progress clears an earlier PaperOut or Offline, so a later timeout does not blame a
        // condition that has passed.
        if (count > 0) {
            heldBy = ParallelStatus::TimedOut;
        }
        // Comes before the interrupt and timeout tests, so a write that took its last byte just as
        // the wait ended still returns Ok.
        if (written == size) {
            break;
        }
        if (which == WAIT_OBJECT_0 + 1) {
            return ParallelStatus::Interrupted;
        }
        if (which == WAIT_TIMEOUT) {
            return heldBy;
        }
        if (ok && count > 0) {
            continue;
        }
        // Done without taking a byte: the driver's own timeout ran out.
        const ParallelStatus status = ok ? ParallelStatus::TimedOut : FromError(error);
        if (status != ParallelStatus::PaperOut && status != ParallelStatus::Offline &&
            status != ParallelStatus::TimedOut) {
            return status;
        }
        // The printer may come back: try again after a pause.
        heldBy = status == ParallelStatus::TimedOut ? heldBy : status;
        const DWORD wait = left();
        if (wait == 0) {
            return heldBy;
        }
        // Pausing on the wake event rather than with Sleep lets an interrupt end the pause at
        // once. The pause is 20 ms or the time left, whichever is shorter.
        if (WaitForSingleObject(m_impl->writeWake, wait < kRetryMs ? wait : kRetryMs) == WAIT_OBJECT_0) {
            return ParallelStatus::Interrupted;
        }
    }
    return ParallelStatus::Ok;
}

// Ends only a write in progress or its retry pause. With no write running the event stays set, and
// the next Write clears it without effect.
void CParallelPort::InterruptWrite() noexcept
{
    if (m_impl != nullptr) {
        SetEvent(m_impl->writeWake);
    }
}

// Lasting, unlike InterruptWrite: the flag is not cleared again, so later writes return
// Interrupted until Close and a new Open make a fresh Impl.
void CParallelPort::Shutdown() noexcept
{
    if (m_impl != nullptr) {
        m_impl->shutdown = true;
        SetEvent(m_impl->writeWake);
    }
}

ParallelStatus CParallelPort::Claim() noexcept
{
    // The qualified name is needed because the member function Claim hides the namespace function
    // that does the work.
    return m_impl == nullptr ? ParallelStatus::Closed : parallel::Claim(*m_calls, m_impl->Ref());
}

ParallelStatus CParallelPort::Release() noexcept
{
    return m_impl == nullptr ? ParallelStatus::Closed : parallel::Release(*m_calls, m_impl->Ref());
}

}  // namespace hublane::parallel
