// Parallel ports: open a printer port by path, write in compatibility mode
// (the driver does the handshake) with a timeout and an interrupt, read the
// printer's status lines, claim and release the port, pulse INIT, and read
// reverse-channel data where the driver offers it.
//
// A small layer with one implementation per platform: Linux's line-printer
// driver (/dev/lp*) and ppdev (/dev/parport*) on POSIX, the LPT driver on
// Windows. Any other writable device, pipe or file opens too, as a port
// without status, claim or reset. OS errors are translated here into
// ParallelStatus; callers never see an OS error code.
//
// The driver requests go through IDeviceCalls, a seam over ioctl(2) and
// DeviceIoControl, so that tests can script the driver's answers and see
// the requests in order.
#pragma once

#include "platform/platform.h"

#include <cstddef>
#include <cstdint>

namespace hublane::parallel {

enum class ParallelStatus {
    Ok,
    InvalidArgument,  // empty or unconvertible path
    NotFound,         // no device under the path
    NotAPort,         // the path names something that cannot serve (a directory), or lacks the request
    AccessDenied,     // the system refuses access
    Busy,             // another opener holds the port
    PaperOut,         // the printer is out of paper
    Offline,          // the printer is off line or reports a fault
    TimedOut,         // Write: the timeout ran out
    Interrupted,      // Write: ended by InterruptWrite or Shutdown
    Unsupported,      // the path does not answer this request (no status lines, no reverse channel)
    NotClaimed,       // ppdev: the request needs the port claimed
    Gone,             // the device went away
    Closed,           // the port is not open
    Failed,           // any other error
};

// What kind of driver serves the open path.
enum class PortKind : std::uint8_t {
    Other = 0,        // a pipe, a terminal, a file: bytes only
    LinePrinter = 1,  // Linux /dev/lp*
    Ppdev = 2,        // Linux /dev/parport*
    Windows = 3,      // a Windows LPT port
};

// The printer's status lines, decoded.
struct StatusLines {
    bool busy = false;
    bool paperOut = false;
    bool selected = false;
    bool error = false;
    bool operator==(const StatusLines&) const = default;
};

// Which driver serves an open device.
struct DeviceIdentity {
    PortKind kind = PortKind::Other;
    bool terminal = false;  // Other: a terminal, whose input is the reverse channel
};

// The seam over the driver requests. The real one is SystemCalls(); the
// request functions return 0 or the system's error number (errno on
// POSIX, the Win32 error on Windows).
class IDeviceCalls {
public:
    virtual ~IDeviceCalls() = default;
    // The driver of the open device: its device number on POSIX, its
    // answer to IOCTL_PAR_QUERY_INFORMATION on Windows.
    virtual DeviceIdentity Identify(std::intptr_t device) noexcept = 0;
    // ioctl(device, request, arg) on POSIX; on Windows DeviceIoControl
    // with arg as both the input and the output buffer of argSize bytes.
    virtual int Control(std::intptr_t device, std::uint32_t request, void* arg, std::size_t argSize) noexcept = 0;
    // A read that does not wait: received is 0 when nothing is waiting.
    virtual int ReadNow(std::intptr_t device, void* buffer, std::size_t capacity,
                        std::size_t& received) noexcept = 0;
    // A pause between two requests (the width of the INIT pulse).
    virtual void Pause(std::uint32_t microseconds) noexcept = 0;
};
IDeviceCalls& SystemCalls() noexcept;

// An open device as the request sequences see it.
struct DeviceRef {
    std::intptr_t device = -1;
    PortKind kind = PortKind::Other;
    bool claimed = false;   // ppdev: this opener holds the claim
    bool terminal = false;  // Other: a terminal, whose input is the reverse channel
};

// The request sequences, one per operation. Each answers Unsupported (or
// NotAPort) for a kind that lacks the request, without calling anything.
//   ReadLines     LPGETSTATUS, PPRSTATUS (claimed only) or
//                 IOCTL_PAR_QUERY_INFORMATION, decoded.
//   Claim/Release ppdev: PPCLAIM / PPRELEASE; the others have nothing to
//                 claim and answer Ok.
//   PulseInit     ppdev: PPRCONTROL, PPWCONTROL with INIT low, a pause,
//                 PPWCONTROL with INIT high; lp: LPRESET; Windows:
//                 IOCTL_PAR_SET_INFORMATION with PARALLEL_INIT.
//   ReadReverse   a read that does not wait, received 0 when nothing
//                 waits; ppdev negotiates nibble mode around it (claimed
//                 only) and goes back to compatibility mode.
ParallelStatus ReadLines(IDeviceCalls& calls, const DeviceRef& ref, StatusLines& lines) noexcept;
ParallelStatus Claim(IDeviceCalls& calls, const DeviceRef& ref) noexcept;
ParallelStatus Release(IDeviceCalls& calls, const DeviceRef& ref) noexcept;
ParallelStatus PulseInit(IDeviceCalls& calls, const DeviceRef& ref) noexcept;
ParallelStatus ReadReverse(IDeviceCalls& calls, const DeviceRef& ref, void* buffer, std::size_t capacity,
                           std::size_t& received) noexcept;

// The system's name of the Nth port (1 is the first): "/dev/lp<N-1>" on
// POSIX, "\\.\LPT<N>" on Windows. N is at least 1.
WString DevicePathForPort(std::uint32_t number);

// Whether the device under the path exists and can be opened now; it is
// opened and closed again.
ParallelStatus ProbeDevice(const WString& path) noexcept;

// One open port. Thread rules: Open and Close run on one thread at a time
// and never while another call is inside; Write runs on one thread at a
// time, and the requests (ReadLines, Claim, Release, PulseInit,
// ReadReverse), InterruptWrite and Shutdown may come from other threads
// while it waits.
class CParallelPort {
public:
    // calls: the seam the requests go through; null is SystemCalls().
    explicit CParallelPort(IDeviceCalls* calls = nullptr) noexcept;
    ~CParallelPort();  // closes
    CParallelPort(const CParallelPort&) = delete;
    CParallelPort& operator=(const CParallelPort&) = delete;

    ParallelStatus Open(const WString& path) noexcept;
    void Close() noexcept;
    bool IsOpen() const noexcept;
    PortKind Kind() const noexcept;
    // Whether the kind can have status lines, a claim, a reset and a
    // reverse channel (the driver may still answer Unsupported).
    bool MayReport() const noexcept;
    bool MayClaim() const noexcept;
    bool MayReset() const noexcept;
    bool MayReadBack() const noexcept;

    // Writes every byte, retrying while the printer is busy, out of paper
    // or off line. timeoutMs negative: no limit. On TimedOut the status
    // becomes PaperOut or Offline when that held the bytes back at the end.
    // written holds the count written, also on failure.
    ParallelStatus Write(const void* data, std::size_t size, std::size_t& written,
                         std::int32_t timeoutMs) noexcept;
    // Ends a Write that is waiting; one that starts later is not affected.
    void InterruptWrite() noexcept;
    // Ends the Write that waits and every later one until Close.
    void Shutdown() noexcept;

    ParallelStatus ReadLines(StatusLines& lines) noexcept;
    ParallelStatus Claim() noexcept;
    ParallelStatus Release() noexcept;
    ParallelStatus PulseInit() noexcept;
    ParallelStatus ReadReverse(void* buffer, std::size_t capacity, std::size_t& received) noexcept;

private:
    struct Impl;
    // The open device as the request sequences see it; kind Other and no
    // device when closed. One per platform.
    DeviceRef Ref() const noexcept;

    IDeviceCalls* m_calls;
    Impl* m_impl;
};

}  // namespace hublane::parallel
