// POSIX parallel ports: Linux's line-printer driver (character major 6)
// and ppdev (major 99) through their ioctls, any other writable device,
// pipe or file as a port that only takes bytes. The descriptor does not
// block; a write that the printer holds back waits in poll() together
// with a self-pipe that interrupts it.
#include "platform/parallel.h"
#include "descriptors_posix.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#  include <linux/lp.h>
#  include <linux/parport.h>
#  include <linux/ppdev.h>
#  include <sys/sysmacros.h>
#endif

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>

namespace hublane::parallel {

namespace {

using posix::NativePath;
using posix::WakePipe;

#ifdef __linux__
constexpr unsigned kLinePrinterMajor = 6;
constexpr unsigned kPpdevMajor = 99;
#endif

// How long a write waits before it tries again when the driver gives no
// readiness to wait for (lp reports itself always writable, ppdev never).
constexpr int kRetryMs = 20;
// The width of the INIT pulse; printers want at least 50 microseconds.
constexpr std::uint32_t kInitPulseUs = 1000;

// Callers narrow this broad mapping: Write turns NotFound into Gone because the port was already
// open, and ReadLines folds everything but Gone into Unsupported. 0 maps to Ok so that a Control
// result can be passed straight through.
ParallelStatus FromErrno(int error) noexcept
{
    switch (error) {
    case 0: return ParallelStatus::Ok;
    case ENOENT:
    case ENOTDIR:
    // open answers ENXIO for a device node with nothing behind it and, without blocking, for a
    // pipe that nobody reads.
    case ENXIO: return ParallelStatus::NotFound;
    case ENODEV: return ParallelStatus::Gone;
    case EACCES:
    case EPERM:
    case EROFS: return ParallelStatus::AccessDenied;
    case EBUSY: return ParallelStatus::Busy;
    case EISDIR: return ParallelStatus::NotAPort;
    case ENOTTY:
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP: return ParallelStatus::Unsupported;
    // The printer driver reports an empty tray as ENOSPC and an offline or faulty printer as EIO.
    // Write waits on these two instead of giving up.
    case ENOSPC: return ParallelStatus::PaperOut;
    case EIO: return ParallelStatus::Offline;
    default: return ParallelStatus::Failed;
    }
}

// Brings the kernel calls to one convention: 0 for success, otherwise an errno value as the
// result, so the request sequences never read errno themselves. It has no fields, so one object
// serves every port.
class CSystemCalls final : public IDeviceCalls {
public:
    DeviceIdentity Identify(std::intptr_t device) noexcept override
    {
        DeviceIdentity identity;
        struct stat info {};
        const int fd = static_cast<int>(device);
        // Asks about the open descriptor rather than the path, so the answer fits what was really
        // opened even if the node was replaced after OpenDevice looked at it.
        if (::fstat(fd, &info) != 0) {
            return identity;
        }
#ifdef __linux__
        if (S_ISCHR(info.st_mode) && major(info.st_rdev) == kLinePrinterMajor) {
            identity.kind = PortKind::LinePrinter;
        } else if (S_ISCHR(info.st_mode) && major(info.st_rdev) == kPpdevMajor) {
            identity.kind = PortKind::Ppdev;
        }
#endif
        // Matters only for devices that are no known printer driver: a terminal among them can be
        // read back, which ReadReverse and MayReadBack rely on.
        identity.terminal = identity.kind == PortKind::Other && ::isatty(fd) == 1;
        return identity;
    }
    int Control(std::intptr_t device, std::uint32_t request, void* arg, std::size_t) noexcept override
    {
        // A driver may answer a positive value for a refusal (ppdev's
        // negotiation does): anything but 0 fails.
        const int result = ::ioctl(static_cast<int>(device), static_cast<unsigned long>(request), arg);
        if (result == 0) {
            return 0;
        }
        // Only a negative result sets errno. A positive one leaves an old value there, so EIO
        // stands in: a return of 1 becomes EIO, while -1 with EINVAL stays EINVAL.
        return result < 0 ? errno : EIO;
    }
    int ReadNow(std::intptr_t device, void* buffer, std::size_t capacity, std::size_t& received) noexcept override
    {
        received = 0;
        for (;;) {
            const ssize_t n = ::read(static_cast<int>(device), buffer, capacity);
            if (n >= 0) {
                received = static_cast<std::size_t>(n);
                return 0;
            }
            // Nothing to read yet is a success with received at 0, the same answer as the end of
            // the input. Only other errors reach the caller.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return 0;
            }
            if (errno != EINTR) {
                return errno;
            }
        }
    }
    void Pause(std::uint32_t microseconds) noexcept override
    {
        std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
    }
};

// write(2) without the SIGPIPE that a pipe whose reader has gone would
// send the whole process: the signal is blocked on this thread for the
// call and taken back if the call raised it.
ssize_t WriteQuietly(int fd, const void* data, std::size_t size) noexcept
{
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t before;
    sigset_t pending;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &before);
    // Must be asked before the write: a SIGPIPE that was already pending belongs to someone else
    // and must not be swallowed below.
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t n = ::write(fd, data, size);
    // Saved because the signal calls below may overwrite errno, which Write examines after this
    // returns.
    const int error = errno;
    if (n < 0 && error == EPIPE && !wasPending) {
        // A zero timeout takes the pending signal without waiting. This has to happen before the
        // old mask returns, or unblocking would deliver the signal.
        const timespec now{0, 0};
        sigtimedwait(&pipeOnly, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return n;
}

// Opens the path for writing (and, for a device, reading), without
// blocking.
int OpenDevice(const WString& path, ParallelStatus& status) noexcept
{
    std::string native;
    if (!NativePath(path, native)) {
        status = ParallelStatus::InvalidArgument;
        return -1;
    }
    struct stat info {};
    // The type is needed before the open because it decides the access flags, and it keeps
    // directories, sockets and block devices from being opened at all.
    if (::stat(native.c_str(), &info) != 0) {
        status = FromErrno(errno);
        return -1;
    }
    // O_NOCTTY keeps a terminal opened as a port from becoming the controlling terminal of the
    // process.
    int flags = O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    if (S_ISCHR(info.st_mode)) {
        flags |= O_RDWR;
    } else if (S_ISFIFO(info.st_mode)) {
        flags |= O_WRONLY;  // a pipe carries one way; without a reader the open fails (no port)
    } else if (S_ISREG(info.st_mode)) {
        // Appending keeps what the file already holds. There is no O_CREAT, so a missing file is
        // an error and is not created.
        flags |= O_WRONLY | O_APPEND;
    } else {
        status = ParallelStatus::NotAPort;
        return -1;
    }
    const int fd = ::open(native.c_str(), flags);
    status = fd < 0 ? FromErrno(errno) : ParallelStatus::Ok;
    return fd;
}

}  // namespace

IDeviceCalls& SystemCalls() noexcept
{
    static CSystemCalls calls;
    return calls;
}

// ---- The request sequences ---------------------------------------------

ParallelStatus ReadLines(IDeviceCalls& calls, const DeviceRef& ref, StatusLines& lines) noexcept
{
#ifdef __linux__
    if (ref.kind == PortKind::LinePrinter) {
        // LPGETSTATUS stores a whole int, whereas PPRSTATUS below stores one byte, so the type of
        // each variable must match its request.
        int status = 0;
        const int error = calls.Control(ref.device, LPGETSTATUS, &status, sizeof status);
        if (error != 0) {
            return FromErrno(error) == ParallelStatus::Gone ? ParallelStatus::Gone : ParallelStatus::Unsupported;
        }
        // The status register: BUSY arrives inverted, the error line is active low.
        lines.busy = (status & LP_PBUSY) == 0;
        // A ready printer reads 0xD8: busy false, paper out false, selected true, error false. An
        // empty one may read 0x70, which makes all four true.
        lines.paperOut = (status & LP_POUTPA) != 0;
        lines.selected = (status & LP_PSELECD) != 0;
        lines.error = (status & LP_PERRORP) == 0;
        return ParallelStatus::Ok;
    }
    if (ref.kind == PortKind::Ppdev) {
        if (!ref.claimed) {
            return ParallelStatus::NotClaimed;  // ppdev answers EINVAL then, like a missing request
        }
        unsigned char status = 0;
        const int error = calls.Control(ref.device, PPRSTATUS, &status, sizeof status);
        if (error != 0) {
            return FromErrno(error) == ParallelStatus::Gone ? ParallelStatus::Gone : ParallelStatus::Unsupported;
        }
        lines.busy = (status & PARPORT_STATUS_BUSY) == 0;
        lines.paperOut = (status & PARPORT_STATUS_PAPEROUT) != 0;
        lines.selected = (status & PARPORT_STATUS_SELECT) != 0;
        lines.error = (status & PARPORT_STATUS_ERROR) == 0;
        return ParallelStatus::Ok;
    }
#else
    (void)calls;
    (void)lines;
#endif
    (void)ref;
    // Reached for devices without status lines. On this and every other failure the caller's lines
    // stay as they were.
    return ParallelStatus::Unsupported;
}

// Only ppdev shares its port by claims. Other kinds succeed without a request, so callers need not
// tell them apart.
ParallelStatus Claim(IDeviceCalls& calls, const DeviceRef& ref) noexcept
{
#ifdef __linux__
    if (ref.kind == PortKind::Ppdev) {
        return FromErrno(calls.Control(ref.device, PPCLAIM, nullptr, 0));
    }
#else
    (void)calls;
#endif
    (void)ref;
    return ParallelStatus::Ok;
}

ParallelStatus Release(IDeviceCalls& calls, const DeviceRef& ref) noexcept
{
#ifdef __linux__
    if (ref.kind == PortKind::Ppdev) {
        return FromErrno(calls.Control(ref.device, PPRELEASE, nullptr, 0));
    }
#else
    (void)calls;
#endif
    (void)ref;
    return ParallelStatus::Ok;
}

ParallelStatus PulseInit(IDeviceCalls& calls, const DeviceRef& ref) noexcept
{
#ifdef __linux__
    if (ref.kind == PortKind::LinePrinter) {
        // The line-printer driver makes the pulse itself. For ppdev it is built by hand below.
        return FromErrno(calls.Control(ref.device, LPRESET, nullptr, 0));
    }
    if (ref.kind == PortKind::Ppdev) {
        if (!ref.claimed) {
            return ParallelStatus::NotClaimed;
        }
        // The control register is read first so that the pulse changes INIT alone. With INIT as
        // 0x04, a control of 0x0C is written as 0x08 and then as 0x0C again.
        unsigned char control = 0;
        if (int error = calls.Control(ref.device, PPRCONTROL, &control, sizeof control)) {
            return FromErrno(error);
        }
        // INIT is active low: low for the pulse, then high again.
        unsigned char low = static_cast<unsigned char>(control & ~PARPORT_CONTROL_INIT);
        if (int error = calls.Control(ref.device, PPWCONTROL, &low, sizeof low)) {
            return FromErrno(error);
        }
        calls.Pause(kInitPulseUs);
        unsigned char high = static_cast<unsigned char>(control | PARPORT_CONTROL_INIT);
        return FromErrno(calls.Control(ref.device, PPWCONTROL, &high, sizeof high));
    }
#else
    (void)calls;
#endif
    (void)ref;
    return ParallelStatus::NotAPort;
}

ParallelStatus ReadReverse(IDeviceCalls& calls, const DeviceRef& ref, void* buffer, std::size_t capacity,
                           std::size_t& received) noexcept
{
    received = 0;
    // Pipes and regular files were opened for writing only, so there is nothing to read from them.
    if (ref.kind == PortKind::Other && !ref.terminal) {
        return ParallelStatus::Unsupported;
    }
#ifdef __linux__
    if (ref.kind == PortKind::Ppdev) {
        if (!ref.claimed) {
            return ParallelStatus::NotClaimed;
        }
        // ppdev reads back only after the port has been negotiated into a reverse mode. Each way
        // out after this point asks for compatibility mode again, the forward mode that later
        // writes need.
        int mode = IEEE1284_MODE_NIBBLE;
        if (calls.Control(ref.device, PPNEGOT, &mode, sizeof mode) != 0) {
            mode = IEEE1284_MODE_COMPAT;
            calls.Control(ref.device, PPNEGOT, &mode, sizeof mode);
            return ParallelStatus::Unsupported;  // the peripheral refused reverse mode
        }
        // The error is kept and judged only after the return to compatibility mode, so a failed
        // read does not leave the port in reverse mode.
        const int error = calls.ReadNow(ref.device, buffer, capacity, received);
        mode = IEEE1284_MODE_COMPAT;
        calls.Control(ref.device, PPNEGOT, &mode, sizeof mode);
        return error == 0                                 ? ParallelStatus::Ok
               : FromErrno(error) == ParallelStatus::Gone ? ParallelStatus::Gone
                                                          : ParallelStatus::Failed;
    }
#endif
    const int error = calls.ReadNow(ref.device, buffer, capacity, received);
    if (error == 0) {
        return ParallelStatus::Ok;
    }
    // lp answers EIO when the printer does not negotiate nibble mode.
    const ParallelStatus status = FromErrno(error);
    return status == ParallelStatus::Gone ? status : ParallelStatus::Unsupported;
}

// ---- Naming and probing ------------------------------------------------

WString DevicePathForPort(std::uint32_t number)
{
    // Ports count from 1 and devices from 0: port 1 is /dev/lp0 and port 3 is /dev/lp2. Port 0
    // also gives /dev/lp0, since subtracting 1 from an unsigned 0 would wrap to 4294967295.
    const std::string name = "/dev/lp" + std::to_string(number == 0 ? 0 : number - 1);
    return WString(name.begin(), name.end());
}

// Opens the device just as Open would and closes it again without writing, so the status is the
// one that opening would give at this moment.
ParallelStatus ProbeDevice(const WString& path) noexcept
{
    ParallelStatus status = ParallelStatus::Ok;
    int fd = OpenDevice(path, status);
    posix::CloseFd(fd);
    return status;
}

// ---- The open port -----------------------------------------------------

struct CParallelPort::Impl {
    // Closed by CParallelPort::Close; deleting the Impl alone would leave it open.
    int fd = -1;
    PortKind kind = PortKind::Other;
    bool terminal = false;
    // Becomes true only for ppdev, after a successful claim. Close uses it to decide whether a
    // release is due.
    std::atomic<bool> claimed{false};
    // Never cleared: a port that was shut down writes again only after Close and a new Open, which
    // makes a new Impl.
    std::atomic<bool> shutdown{false};  // set before the pipe is signalled
    WakePipe writeWake;

    DeviceRef Ref() const noexcept { return DeviceRef{fd, kind, claimed.load(), terminal}; }
};

DeviceRef CParallelPort::Ref() const noexcept { return m_impl != nullptr ? m_impl->Ref() : DeviceRef{}; }

bool CParallelPort::MayReport() const noexcept { return Ref().kind != PortKind::Other; }
bool CParallelPort::MayClaim() const noexcept { return Ref().kind == PortKind::Ppdev; }
bool CParallelPort::MayReset() const noexcept { return Ref().kind != PortKind::Other; }
bool CParallelPort::MayReadBack() const noexcept
{
    // The same kinds for which ReadReverse attempts a read; ppdev still needs a claim at that
    // time.
    return m_impl != nullptr && (m_impl->kind != PortKind::Other || m_impl->terminal);
}

ParallelStatus CParallelPort::Open(const WString& path) noexcept
{
    if (m_impl != nullptr) {
        return ParallelStatus::Busy;
    }
    ParallelStatus status = ParallelStatus::Ok;
    const int fd = OpenDevice(path, status);
    if (fd < 0) {
        return status;
    }
    m_impl = new (std::nothrow) Impl;
    if (m_impl == nullptr) {
        ::close(fd);
        return ParallelStatus::Failed;
    }
    m_impl->fd = fd;
    // Asked through the port's seam, so another IDeviceCalls can decide what kind the port takes
    // this device for.
    const DeviceIdentity identity = m_calls->Identify(fd);
    m_impl->kind = identity.kind;
    m_impl->terminal = identity.terminal;
    // Made once the Impl holds the descriptor, so that Close can undo everything. Pipe ends still
    // at -1 are skipped there.
    if (!m_impl->writeWake.Make()) {
        Close();
        return ParallelStatus::Failed;
    }
    return ParallelStatus::Ok;
}

void CParallelPort::Close() noexcept
{
    if (m_impl == nullptr) {
        return;
    }
    // The release goes through the descriptor, so it must come before the close. No other thread
    // may still be inside a method of this port, because the Impl is deleted here.
    if (m_impl->claimed) {
        parallel::Release(*m_calls, m_impl->Ref());
    }
    ::close(m_impl->fd);
    m_impl->writeWake.Destroy();
    delete m_impl;
    m_impl = nullptr;
}

ParallelStatus CParallelPort::Write(const void* data, std::size_t size, std::size_t& written,
                                    std::int32_t timeoutMs) noexcept
{
    written = 0;
    if (m_impl == nullptr) {
        return ParallelStatus::Closed;
    }
    // Draining comes before the flag is read, while Shutdown sets the flag before it signals. If
    // the drain swallows Shutdown's byte, the flag is already visible; if the byte comes later,
    // poll sees it.
    m_impl->writeWake.Drain();  // an interrupt from before this write does not count
    if (m_impl->shutdown) {
        return ParallelStatus::Interrupted;
    }
    if (m_impl->kind == PortKind::Ppdev && !m_impl->claimed) {
        return ParallelStatus::NotClaimed;  // ppdev writes only for the claim's holder
    }
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole write, not each piece. A negative timeout waits without end
    // and never consults it; 0 gives up the first time the bytes are held back.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    const auto* bytes = static_cast<const unsigned char*>(data);
    ParallelStatus heldBy = ParallelStatus::TimedOut;  // what kept the bytes back last
    while (written < size) {
        const ssize_t n = WriteQuietly(m_impl->fd, bytes + written, size - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            // Progress clears an earlier paper-out or offline state, so a later timeout reports
            // only what holds the remaining bytes.
            heldBy = ParallelStatus::TimedOut;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            const ParallelStatus status = errno == EPIPE ? ParallelStatus::Gone : FromErrno(errno);
            // The path was found when the port was opened, so a missing device now means that it
            // has gone.
            if (status == ParallelStatus::NotFound) {
                return ParallelStatus::Gone;
            }
            if (status == ParallelStatus::Unsupported) {
                return ParallelStatus::Failed;  // a device that refuses writes altogether
            }
            if (status != ParallelStatus::PaperOut && status != ParallelStatus::Offline) {
                return status;
            }
            heldBy = status;  // the printer may come back: wait for it as for a busy one
        }
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The cast drops fractions, so less than one millisecond left counts as expired. The
            // result then names the last obstacle: PaperOut, Offline or plain TimedOut.
            if (left.count() <= 0) {
                return heldBy;
            }
            wait = static_cast<int>(left.count());
        }
        // Pipes and terminals say when they take bytes again. The printer
        // drivers do not (lp reports itself always writable, ppdev never):
        // they are tried again after a pause.
        const bool byReadiness = m_impl->kind == PortKind::Other && heldBy == ParallelStatus::TimedOut;
        // With 500 ms left the wait is 20, with 7 left it is 7, and an endless wait of -1 also
        // becomes 20.
        if (!byReadiness && (wait < 0 || wait > kRetryMs)) {
            wait = kRetryMs;
        }
        // With no events requested, poll serves as a pause that the wake pipe can cut short; it
        // still reports errors and hang-ups of the device.
        pollfd fds[2] = {{m_impl->fd, static_cast<short>(byReadiness ? POLLOUT : 0), 0},
                         {m_impl->writeWake.fds[0], POLLIN, 0}};
        // A signal leaves both revents at 0, so the loop simply writes again and works out the
        // remaining time anew.
        if (::poll(fds, 2, wait) < 0 && errno != EINTR) {
            return ParallelStatus::Failed;
        }
        // Tested before the device, so an interrupt wins over a hang-up. The caller learns from
        // written how many bytes had already gone.
        if (fds[1].revents != 0) {
            m_impl->writeWake.Drain();
            return ParallelStatus::Interrupted;
        }
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return ParallelStatus::Gone;  // the reading end went away
        }
    }
    return ParallelStatus::Ok;
}

// Affects only a write in progress, at its next wait. One sent between writes is drained when the
// next write starts.
void CParallelPort::InterruptWrite() noexcept
{
    if (m_impl != nullptr) {
        m_impl->writeWake.Signal();
    }
}

void CParallelPort::Shutdown() noexcept
{
    if (m_impl != nullptr) {
        m_impl->shutdown = true;
        m_impl->writeWake.Signal();
    }
}

ParallelStatus CParallelPort::Claim() noexcept
{
    if (m_impl == nullptr) {
        return ParallelStatus::Closed;
    }
    if (m_impl->claimed) {
        return ParallelStatus::Ok;
    }
    const ParallelStatus status = parallel::Claim(*m_calls, m_impl->Ref());
    // Other kinds also answer Ok but hold nothing, so the flag stays false and Close sends no
    // release for them.
    if (status == ParallelStatus::Ok && m_impl->kind == PortKind::Ppdev) {
        m_impl->claimed = true;
    }
    return status;
}

ParallelStatus CParallelPort::Release() noexcept
{
    if (m_impl == nullptr) {
        return ParallelStatus::Closed;
    }
    if (!m_impl->claimed) {
        return ParallelStatus::Ok;
    }
    // Cleared before the request, so a write starting meanwhile is refused with NotClaimed. The
    // port counts as unclaimed even when the request fails.
    m_impl->claimed = false;
    // Built by hand because Ref() would already report the claim as given up.
    return parallel::Release(*m_calls, DeviceRef{m_impl->fd, m_impl->kind, true, m_impl->terminal});
}

}  // namespace hublane::parallel
