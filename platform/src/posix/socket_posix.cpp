// The socket layer on BSD sockets: non-blocking sockets waited on with
// poll(), together with the read end of a pipe that CInterrupt writes to.
#include "platform/socket.h"

#include "platform/socket_native.h"
#include "socket_os.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace hublane::net {

using native::FromError;
using native::ToSocket;

// ---- Session -------------------------------------------------------------

CNetSession::CNetSession() noexcept : m_ok(true) {}
CNetSession::~CNetSession() = default;

// ---- Interrupt -----------------------------------------------------------

CInterrupt::CInterrupt() noexcept : m_read(-1), m_write(-1)
{
    int fds[2];
    // Both ends are non-blocking so that Reset can read until the pipe is empty without hanging
    // and Signal cannot stall on a full pipe. If pipe2 fails, both members stay at -1, Valid is
    // false, and a wait notices a signal only when it next looks at the flag.
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        m_read = fds[0];
        m_write = fds[1];
    }
}

CInterrupt::~CInterrupt()
{
    if (m_read >= 0) {
        ::close(ToSocket(m_read));
        ::close(ToSocket(m_write));
    }
}

bool CInterrupt::Valid() const noexcept { return m_read >= 0; }

void CInterrupt::Signal() noexcept
{
    // The exchange lets one Signal after each Reset write a byte, so repeated signals do not fill
    // the pipe. The flag is set before the byte is sent, so a waiter woken by the byte finds the
    // flag set unless a Reset has come in between.
    if (!m_signalled.exchange(true) && m_write >= 0) {
        const char wake = 1;
        [[maybe_unused]] ssize_t ignored = ::write(ToSocket(m_write), &wake, 1);
    }
}

void CInterrupt::Reset() noexcept
{
    if (m_signalled.exchange(false) && m_read >= 0) {
        char drain[16];
        // An empty non-blocking pipe makes read return -1, which ends the loop.
        while (::read(ToSocket(m_read), drain, sizeof drain) > 0) {
        }
    }
}

bool CInterrupt::IsSignalled() const noexcept { return m_signalled.load(); }

// ---- Sockets -------------------------------------------------------------

NetStatus SocketPair(CSocket& first, CSocket& second) noexcept
{
    // Both outputs are closed before anything can fail, so after an error neither still holds its
    // former socket.
    first.Close();
    second.Close();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        return FromError(errno);
    }
    first.Adopt(fds[0]);
    second.Adopt(fds[1]);
    return NetStatus::Ok;
}

// ---- Primitives beneath the portable loops -------------------------------

namespace native {

int LastError() noexcept { return errno; }

// Folds errno values into the statuses callers act on. EINTR and EAGAIN have no case because the
// functions below deal with them before they call this; here they would come out as Failed.
NetStatus FromError(int error) noexcept
{
    switch (error) {
    case ECONNREFUSED: return NetStatus::Refused;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT:
    case ENETDOWN: return NetStatus::Unreachable;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN: return NetStatus::Reset;
    case ETIMEDOUT: return NetStatus::Timeout;
    case EADDRINUSE: return NetStatus::AddressInUse;
    case EACCES:
    case EPERM: return NetStatus::AccessDenied;
    default: return NetStatus::Failed;
    }
}

// Takes getaddrinfo's EAI_ codes, which are a separate set of numbers from errno and must not go
// through FromError. A temporary resolver failure, EAI_AGAIN, is reported as NotFound like a name
// that does not exist.
NetStatus FromResolveError(int error) noexcept
{
    if (error == EAI_NONAME || error == EAI_NODATA || error == EAI_FAIL || error == EAI_AGAIN) {
        return NetStatus::NotFound;
    }
    return error == EAI_FAMILY ? NetStatus::BadAddress : NetStatus::Failed;
}

std::intptr_t NewStreamSocket(int family) noexcept
{
    return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
}

// A connect interrupted by a signal carries on in the background, so EINTR is waited out like
// EINPROGRESS instead of calling connect again.
bool ConnectPending(int error) noexcept { return error == EINPROGRESS || error == EINTR; }

void SetListenOptions(std::intptr_t handle, int family) noexcept
{
    const int on = 1;
    ::setsockopt(ToSocket(handle), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Keeps an IPv6 listener off IPv4 traffic, so a separate IPv4 socket can listen on the same
    // port.
    if (family == AF_INET6) {
        ::setsockopt(ToSocket(handle), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
}

// Polls the socket and the interrupt's pipe together, and goes round again with the time left
// after a stray wake-up or a system signal. The cancel flag decides whether a wait was cancelled;
// the pipe merely ends the poll early.
NetStatus WaitFor(std::intptr_t handle, WaitKind kind, int timeoutMs, const CInterrupt* cancel) noexcept
{
    const int fd = ToSocket(handle);
    const short events = kind == WaitKind::Read ? POLLIN : POLLOUT;
    const Deadline deadline(timeoutMs);
    for (;;) {
        if (cancel != nullptr && cancel->IsSignalled()) {
            return NetStatus::Cancelled;
        }
        pollfd fds[2] = {{fd, events, 0}, {-1, POLLIN, 0}};
        nfds_t count = 1;
        if (cancel != nullptr && cancel->Valid()) {
            fds[1].fd = ToSocket(cancel->WaitHandle());
            count = 2;
        }
        // The value is kept because the timeout test below needs the wait this poll really used.
        // Timeout is returned only after a poll with a wait of 0 found nothing, so the socket gets
        // a last look once the time is up.
        const int wait = deadline.Left();
        const int ready = ::poll(fds, count, wait);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return FromError(errno);
        }
        // Tested before the socket's own result, so cancellation wins when both are ready.
        if (cancel != nullptr && cancel->IsSignalled()) {
            return NetStatus::Cancelled;
        }
        // Error and hang-up bits count as ready too; the send, receive or SO_ERROR query that
        // follows then fetches the actual error.
        if (fds[0].revents != 0) {
            return NetStatus::Ok;
        }
        if (count == 2 && fds[1].revents != 0) {
            // A wake-up left over from a Signal that Reset already undid.
            char drain[16];
            // Left unread, the byte would make each later poll return at once and the loop would
            // spin.
            while (::read(fds[1].fd, drain, sizeof drain) > 0) {
            }
        }
        if (ready == 0 && wait == 0) {
            return NetStatus::Timeout;
        }
    }
}

NetStatus FinishConnect(std::intptr_t handle, int timeoutMs, const CInterrupt* cancel, int& error) noexcept
{
    error = 0;
    const NetStatus waited = WaitFor(handle, WaitKind::Connect, timeoutMs, cancel);
    if (waited != NetStatus::Ok) {
        return waited;
    }
    // Readiness says only that the connect attempt has ended. SO_ERROR tells how: 0 for success,
    // otherwise the errno of the failure, which goes to the caller in error while the status is
    // just Failed.
    socklen_t length = sizeof error;
    if (::getsockopt(ToSocket(handle), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
    }
    return error == 0 ? NetStatus::Ok : NetStatus::Failed;
}

// A full send buffer is not a failure: it gives Ok with wouldBlock set and written 0. A success
// may cover just part of the data, so the caller must advance by written.
NetStatus TrySend(std::intptr_t handle, const void* data, std::size_t length, std::size_t& written,
                  bool& wouldBlock) noexcept
{
    written = 0;
    wouldBlock = false;
    for (;;) {
        // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE, which by default
        // ends the process; with it the call fails with EPIPE, reported as Reset.
        const ssize_t result = ::send(ToSocket(handle), data, length, MSG_NOSIGNAL);
        if (result >= 0) {
            written = static_cast<std::size_t>(result);
            return NetStatus::Ok;
        }
        if (errno != EINTR) {
            break;
        }
    }
    wouldBlock = errno == EAGAIN || errno == EWOULDBLOCK;
    return wouldBlock ? NetStatus::Ok : FromError(errno);
}

NetStatus TryReceive(std::intptr_t handle, void* buffer, std::size_t capacity, std::size_t& received,
                     bool& wouldBlock) noexcept
{
    received = 0;
    wouldBlock = false;
    for (;;) {
        const ssize_t result = ::recv(ToSocket(handle), buffer, capacity, 0);
        if (result > 0) {
            received = static_cast<std::size_t>(result);
            return NetStatus::Ok;
        }
        // Zero bytes is the peer's orderly end of stream. A capacity of 0 would give the same
        // result, so callers must pass room for at least one byte.
        if (result == 0) {
            return NetStatus::Closed;
        }
        if (errno != EINTR) {
            break;
        }
    }
    wouldBlock = errno == EAGAIN || errno == EWOULDBLOCK;
    return wouldBlock ? NetStatus::Ok : FromError(errno);
}

NetStatus TryAccept(std::intptr_t handle, std::intptr_t& accepted, bool& wouldBlock) noexcept
{
    wouldBlock = false;
    for (;;) {
        // On Linux an accepted socket does not inherit the listener's non-blocking mode, so both
        // flags are asked for again here.
        const int fd = ::accept4(ToSocket(handle), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            accepted = fd;
            return NetStatus::Ok;
        }
        // ECONNABORTED means that a queued client left before it was accepted; the listener is
        // still good, so the next one is tried.
        if (errno != EINTR && errno != ECONNABORTED) {
            break;
        }
    }
    wouldBlock = errno == EAGAIN || errno == EWOULDBLOCK;
    return wouldBlock ? NetStatus::Ok : FromError(errno);
}

}  // namespace native

void CSocket::Close() noexcept
{
    if (IsOpen()) {
        ::close(ToSocket(m_handle));
        // Marks the socket closed, so a second Close cannot close a descriptor number that the
        // system has since given to something else.
        m_handle = kInvalid;
    }
}

}  // namespace hublane::net
