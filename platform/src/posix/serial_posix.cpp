// POSIX serial devices: termios for the line settings, a non-blocking
// descriptor with poll for reads and writes, one self-pipe per direction to
// interrupt a waiting read or write, flock and TIOCEXCL for exclusive use.
#include "platform/serial.h"
#include "platform/serial_native.h"
#include "descriptors_posix.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#ifdef __linux__
#  include <sys/sysmacros.h>
#endif
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <string>

namespace hublane::serial {

namespace {

using posix::CloseFd;
using posix::NativePath;
using posix::WakePipe;

// Maps the errno of a failed call to the status callers see. EWOULDBLOCK comes from an flock that
// another opener's lock refuses, EBUSY from opening a terminal marked with TIOCEXCL, so both mean
// Busy. The value is passed in because later cleanup calls may change errno.
SerialStatus FromErrno(int error) noexcept
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV: return SerialStatus::NotFound;
    case EACCES:
    case EPERM:
    case EROFS: return SerialStatus::AccessDenied;
    case EBUSY:
    case EWOULDBLOCK: return SerialStatus::Busy;
    case ENOTTY: return SerialStatus::NotADevice;
    case EINVAL: return SerialStatus::Unsupported;
    default: return SerialStatus::Failed;
    }
}

struct BaudEntry {
    std::uint32_t rate;
    speed_t code;
};

// Keep the rates ascending: Capabilities reports the last entry as the maximum. Rates above 38400
// are compiled in only where the system defines their codes, so that maximum varies by platform.
constexpr BaudEntry kBaudRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
#ifdef B57600
    {57600, B57600},
#endif
#ifdef B115200
    {115200, B115200},
#endif
#ifdef B230400
    {230400, B230400},
#endif
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000}, {1500000, B1500000}, {2000000, B2000000},
#endif
#ifdef B4000000
    {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
#endif
};

// Exact match only, with no rounding to a near rate: 14400 is not in the table, so it gives false
// and leaves code untouched.
bool BaudCode(std::uint32_t rate, speed_t& code) noexcept
{
    for (const auto& entry : kBaudRates) {
        if (entry.rate == rate) {
            code = entry.code;
            return true;
        }
    }
    return false;
}

#ifdef CMSPAR
constexpr tcflag_t kMarkSpace = CMSPAR;
#else
// Zero marks the feature as missing. BuildTermios then refuses mark and space parity, and the
// value can still be ORed into masks without effect.
constexpr tcflag_t kMarkSpace = 0;
#endif
#ifdef CRTSCTS
constexpr tcflag_t kHardwareFlow = CRTSCTS;
#else
constexpr tcflag_t kHardwareFlow = 0;
#endif

// The control flags that the settings decide, for comparing what the
// device took with what was asked.
constexpr tcflag_t kDecidedFlags = CSIZE | PARENB | PARODD | CSTOPB | kMarkSpace | kHardwareFlow;

// A pseudo-terminal carries no framing: Linux pins its word size to 8 bits
// without parity whatever was asked, so those bits are not compared there.
tcflag_t ComparedFlags(int fd) noexcept
{
#ifdef __linux__
    struct stat info {};
    constexpr unsigned kPtySlaveFirstMajor = 136;  // UNIX98 pseudo-terminal slaves: 136 to 143
    // Major 137, for example, lies in 136 to 143 and is taken as a pseudo-terminal. Stop bits,
    // mark/space and hardware flow are still compared there. If fstat fails, the full set is
    // compared.
    if (::fstat(fd, &info) == 0 && major(info.st_rdev) >= kPtySlaveFirstMajor &&
        major(info.st_rdev) < kPtySlaveFirstMajor + 8) {
        return kDecidedFlags & ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD);
    }
#else
    (void)fd;
#endif
    return kDecidedFlags;
}

// Builds raw-mode termios for the settings; Unsupported when this system
// cannot express them.
SerialStatus BuildTermios(const LineSettings& s, termios& t) noexcept
{
    speed_t speed = 0;
    if (!BaudCode(s.baudRate, speed)) {
        return SerialStatus::Unsupported;
    }
    const bool markOrSpace = s.parity == Parity::Mark || s.parity == Parity::Space;
    // Refused before t is touched. Otherwise the zero flag would silently turn mark into odd
    // parity, space into even parity, and RTS/CTS into no flow control.
    if ((markOrSpace && kMarkSpace == 0) || (s.flow == FlowControl::RtsCts && kHardwareFlow == 0)) {
        return SerialStatus::Unsupported;
    }
    // The caller passes in the device's current settings, so whatever an earlier user left on must
    // be cleared: byte translation, stripping to 7 bits and software flow control would all alter
    // or swallow binary data.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                        IXANY | INPCK);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~kDecidedFlags;
    // CREAD enables the receiver. CLOCAL ignores the modem status lines, so a cable without
    // carrier detect does not count as a hang-up.
    t.c_cflag |= CREAD | CLOCAL;
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    // dataBits must already be 5 to 8, as nothing here checks it: 7 gives index 2, CS7.
    t.c_cflag |= kSizes[s.dataBits - 5];
    switch (s.parity) {
    case Parity::None: break;
    case Parity::Odd: t.c_cflag |= PARENB | PARODD; break;
    case Parity::Even: t.c_cflag |= PARENB; break;
    // With kMarkSpace set, PARODD no longer selects odd parity but the constant parity bit: set
    // for mark, clear for space.
    case Parity::Mark: t.c_cflag |= PARENB | PARODD | kMarkSpace; break;
    case Parity::Space: t.c_cflag |= PARENB | kMarkSpace; break;
    }
    // With 5 data bits the UART sends CSTOPB as 1.5 stop bits.
    if (s.stopBits != StopBits::One) {
        t.c_cflag |= CSTOPB;
    }
    if (s.flow == FlowControl::RtsCts) {
        t.c_cflag |= kHardwareFlow;
    } else if (s.flow == FlowControl::XonXoff) {
        t.c_iflag |= IXON | IXOFF;
        // Set explicitly, since the device may have been left with other start and stop
        // characters.
        t.c_cc[VSTART] = 0x11;
        t.c_cc[VSTOP] = 0x13;
    }
    // The driver itself never waits for a byte count or a timer; all waiting happens in the poll
    // of WaitReady.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) {
        return SerialStatus::Unsupported;
    }
    return SerialStatus::Ok;
}

// Waits until fd is ready for events or the pipe is signalled. Ok: ready;
// Interrupted; TimedOut; Failed on a hang-up or error of the device.
SerialStatus WaitReady(int fd, short events, const WakePipe& wake, std::int32_t timeoutMs) noexcept
{
    using Clock = std::chrono::steady_clock;
    // A negative timeout waits without limit and ignores this deadline. A fixed deadline keeps
    // signals from stretching the wait: with 500 ms asked and a signal after 200 ms, the next poll
    // gets about 300.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            wait = left.count() < 0 ? 0 : static_cast<int>(left.count());
        }
        pollfd fds[2] = {{fd, events, 0}, {wake.fds[0], POLLIN, 0}};
        int n = ::poll(fds, 2, wait);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return SerialStatus::Failed;
        }
        // Checked first, so an interrupt wins even when the device is ready too. Draining consumes
        // the signal, so one interrupt ends one wait.
        if (fds[1].revents != 0) {
            wake.Drain();
            return SerialStatus::Interrupted;
        }
        // Tested before the hang-up flags, so data that arrived before a hang-up can still be
        // read.
        if ((fds[0].revents & events) != 0) {
            return SerialStatus::Ok;
        }
        if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            return SerialStatus::Failed;
        }
        if (n == 0) {
            return SerialStatus::TimedOut;
        }
    }
}

int OpenDevice(const WString& path, SerialStatus& status) noexcept
{
    std::string native;
    if (!NativePath(path, native)) {
        status = SerialStatus::InvalidArgument;
        return -1;
    }
    // O_NOCTTY keeps the device from becoming the process's controlling terminal. O_NONBLOCK keeps
    // open from waiting for a carrier and lets Write see EAGAIN, on which it goes to poll.
    int fd = ::open(native.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        status = FromErrno(errno);
        return -1;
    }
    if (!::isatty(fd)) {
        ::close(fd);
        status = SerialStatus::NotADevice;
        return -1;
    }
    // Shared use: refused while another opener holds the device exclusively.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        // Read errno before close, which may overwrite it.
        status = FromErrno(errno);
        ::close(fd);
        return -1;
    }
    status = SerialStatus::Ok;
    return fd;
}

}  // namespace

SerialCapabilities Capabilities() noexcept
{
    SerialCapabilities caps{};
    caps.maxBaudRate = kBaudRates[std::size(kBaudRates) - 1].rate;
    // Two parity bits drop out where mark and space cannot be expressed; likewise flowMask loses
    // its middle bit without hardware flow control.
    caps.parityMask = kMarkSpace != 0 ? 0x1Fu : 0x07u;
    caps.stopBitsMask = 0x07u;
    caps.flowMask = kHardwareFlow != 0 ? 0x07u : 0x05u;
    return caps;
}

WString DevicePathForPort(std::uint32_t number)
{
    const std::string name = "/dev/ttyS" + std::to_string(number);
    // The name is plain ASCII, so widening char by char is exact: port 3 gives /dev/ttyS3.
    return WString(name.begin(), name.end());
}

namespace native {

// Created by Open and freed by Close; it owns the descriptor and both pipes. Separate pipes let a
// read be interrupted without disturbing a write in progress on another thread.
struct Device {
    int fd = -1;
    bool exclusive = false;
    std::atomic<bool> shutdown{false};  // set before the pipes are signalled
    WakePipe readWake;
    WakePipe writeWake;
};

SerialStatus Open(const WString& path, Device** device) noexcept
{
    SerialStatus status = SerialStatus::Ok;
    int fd = OpenDevice(path, status);
    if (fd < 0 || device == nullptr) {
        CloseFd(fd);
        return status;
    }
    auto* opened = new (std::nothrow) Device;
    if (opened == nullptr) {
        ::close(fd);
        return SerialStatus::Failed;
    }
    opened->fd = fd;
    // From here Close releases everything, the descriptor included. The caller's pointer is set
    // only once both pipes exist.
    if (!opened->readWake.Make() || !opened->writeWake.Make()) {
        Close(opened);
        return SerialStatus::Failed;
    }
    *device = opened;
    return SerialStatus::Ok;
}

// The device must not be null, and no Read or Write may still be running on it. Shutdown wakes
// them but does not wait for them to return.
void Close(Device* device) noexcept
{
    if (device->exclusive) {
        ::ioctl(device->fd, TIOCNXCL);  // the flag outlives this descriptor otherwise
    }
    CloseFd(device->fd);
    device->readWake.Destroy();
    device->writeWake.Destroy();
    delete device;
}

SerialStatus Configure(Device& device, const LineSettings& settings) noexcept
{
    // Starting from the current settings preserves the fields BuildTermios does not decide.
    termios t{};
    if (::tcgetattr(device.fd, &t) != 0) {
        return FromErrno(errno);
    }
    SerialStatus status = BuildTermios(settings, t);
    if (status != SerialStatus::Ok) {
        return status;
    }
    if (::tcsetattr(device.fd, TCSANOW, &t) != 0) {
        return FromErrno(errno);
    }
    // tcsetattr succeeds when any part was applied: compare what stuck.
    termios now{};
    if (::tcgetattr(device.fd, &now) != 0) {
        return FromErrno(errno);
    }
    const tcflag_t compared = ComparedFlags(device.fd);
    // Compares control flags and output speed only. A pseudo-terminal asked for 7 data bits reads
    // back 8 and still passes, because ComparedFlags leaves the size out.
    if ((now.c_cflag & compared) != (t.c_cflag & compared) || cfgetospeed(&now) != cfgetospeed(&t)) {
        return SerialStatus::Unsupported;
    }
    return SerialStatus::Ok;
}

// Two locks work together. The exclusive flock succeeds only when no other opener holds the shared
// lock taken in OpenDevice; TIOCEXCL then makes later opens fail, even by programs that never use
// flock.
SerialStatus AcquireExclusive(Device& device) noexcept
{
    if (::flock(device.fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved because the flock below may overwrite errno.
        const int error = errno;
        // A refused conversion drops the shared lock that was held: take it again.
        ::flock(device.fd, LOCK_SH | LOCK_NB);
        return FromErrno(error);
    }
    if (::ioctl(device.fd, TIOCEXCL) != 0) {
        const int error = errno;
        ::flock(device.fd, LOCK_SH | LOCK_NB);
        return FromErrno(error);
    }
    device.exclusive = true;
    return SerialStatus::Ok;
}

SerialStatus ReleaseExclusive(Device& device) noexcept
{
    ::ioctl(device.fd, TIOCNXCL);
    // Cleared even if the lock change below fails, as the terminal's flag is what Close looks
    // after.
    device.exclusive = false;
    if (::flock(device.fd, LOCK_SH | LOCK_NB) != 0) {
        return FromErrno(errno);
    }
    return SerialStatus::Ok;
}

// written is advanced, not reset: the caller sets it to 0 beforehand, and on any failure it tells
// how many bytes the device accepted.
SerialStatus Write(Device& device, const void* data, std::size_t size, std::size_t& written) noexcept
{
    device.writeWake.Drain();  // an interrupt from before this write does not count
    // Checked after the drain. If the drain swallowed Shutdown's signal, the flag was already set
    // and is seen here; a signal sent later stays in the pipe and ends the wait.
    if (device.shutdown) {
        return SerialStatus::Interrupted;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (written < size) {
        ssize_t n = ::write(device.fd, bytes + written, size - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return SerialStatus::Failed;
        }
        // Output queue full: wait without a time limit, so only room, an interrupt or a device
        // failure ends it.
        SerialStatus status = WaitReady(device.fd, POLLOUT, device.writeWake, -1);
        if (status != SerialStatus::Ok) {
            return status;
        }
    }
    return SerialStatus::Ok;
}

SerialStatus Read(Device& device, void* buffer, std::size_t capacity, std::size_t& received,
                  std::int32_t timeoutMs) noexcept
{
    // Same order as in Write: drain, then test the flag, so a shutdown is not lost between the
    // two.
    device.readWake.Drain();
    if (device.shutdown) {
        return SerialStatus::Interrupted;
    }
    for (;;) {
        SerialStatus status = WaitReady(device.fd, POLLIN, device.readWake, timeoutMs);
        if (status != SerialStatus::Ok) {
            return status;
        }
        ssize_t n = ::read(device.fd, buffer, capacity);
        if (n > 0) {
            // Returns what one read delivers, possibly less than capacity. On any other status
            // received is left unchanged.
            received = static_cast<std::size_t>(n);
            return SerialStatus::Ok;
        }
        if (n == 0) {
            return SerialStatus::Failed;  // readable yet empty: the line hung up
        }
        // Readiness can vanish before the read; these errors go back to waiting.
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return SerialStatus::Failed;
        }
    }
}

// Ends a wait already in progress; a signal sent before Read begins is drained and has no effect.
// Shutdown is the lasting form.
void InterruptRead(Device& device) noexcept { device.readWake.Signal(); }

void InterruptWrite(Device& device) noexcept { device.writeWake.Signal(); }

void Shutdown(Device& device) noexcept
{
    // The flag stays set, so every later Read or Write returns Interrupted at once.
    device.shutdown = true;
    device.readWake.Signal();
    device.writeWake.Signal();
}

SerialStatus Flush(Device& device) noexcept
{
    // Discards both unread input and unsent output; it does not wait for the output to go out.
    return ::tcflush(device.fd, TCIOFLUSH) == 0 ? SerialStatus::Ok : FromErrno(errno);
}

}  // namespace native

}  // namespace hublane::serial
