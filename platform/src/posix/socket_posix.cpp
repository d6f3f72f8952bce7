// The socket layer on BSD sockets: non-blocking sockets waited on with
// poll(), together with the read end of a pipe that CInterrupt writes to.
#include "platform/socket.h"

#include "platform/socket_native.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>


namespace hublane::net {

namespace {

static_assert(sizeof(sockaddr_storage) <= sizeof(Endpoint::storage), "an Endpoint holds any socket address");

NetStatus FromErrno(int error) noexcept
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

int ToFd(std::intptr_t handle) noexcept { return static_cast<int>(handle); }

int NewSocket(int family) noexcept
{
    return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
}

}  // namespace

// ---- Session and addresses ---------------------------------------------

CNetSession::CNetSession() noexcept : m_ok(true) {}
CNetSession::~CNetSession() = default;

bool Endpoint::IsIpv6() const noexcept
{
    return reinterpret_cast<const sockaddr*>(storage)->sa_family == AF_INET6;
}

std::uint16_t Endpoint::Port() const noexcept
{
    const auto* address = reinterpret_cast<const sockaddr*>(storage);
    if (address->sa_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(storage)->sin6_port);
    }
    if (address->sa_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(storage)->sin_port);
    }
    return 0;
}

std::string Endpoint::Address() const
{
    char text[NI_MAXHOST] = {};
    if (length == 0 || ::getnameinfo(reinterpret_cast<const sockaddr*>(storage), length, text, sizeof text,
                                     nullptr, 0, NI_NUMERICHOST) != 0) {
        return std::string();
    }
    return text;
}

NetStatus Resolve(const std::string& host, std::uint16_t port, std::vector<Endpoint>& out) noexcept
{
    out.clear();
    if (host.empty() || port == 0 || host.find('\0') != std::string::npos) {
        return NetStatus::BadAddress;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (error != 0) {
        if (error == EAI_NONAME || error == EAI_NODATA || error == EAI_FAIL || error == EAI_AGAIN) {
            return NetStatus::NotFound;
        }
        return error == EAI_FAMILY ? NetStatus::BadAddress : NetStatus::Failed;
    }
    try {
        for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
            if ((entry->ai_family == AF_INET || entry->ai_family == AF_INET6) &&
                entry->ai_addrlen <= sizeof(Endpoint::storage)) {
                Endpoint endpoint;
                std::memcpy(endpoint.storage, entry->ai_addr, entry->ai_addrlen);
                endpoint.length = static_cast<std::uint32_t>(entry->ai_addrlen);
                out.push_back(endpoint);
            }
        }
    } catch (...) {
        ::freeaddrinfo(found);
        out.clear();
        return NetStatus::Failed;
    }
    ::freeaddrinfo(found);
    return out.empty() ? NetStatus::NotFound : NetStatus::Ok;
}

Endpoint LoopbackEndpoint(bool ipv6, std::uint16_t port) noexcept
{
    Endpoint endpoint;
    if (ipv6) {
        auto* address = reinterpret_cast<sockaddr_in6*>(endpoint.storage);
        address->sin6_family = AF_INET6;
        address->sin6_addr = in6addr_loopback;
        address->sin6_port = htons(port);
        endpoint.length = sizeof(sockaddr_in6);
    } else {
        auto* address = reinterpret_cast<sockaddr_in*>(endpoint.storage);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address->sin_port = htons(port);
        endpoint.length = sizeof(sockaddr_in);
    }
    return endpoint;
}

// ---- Interrupt -----------------------------------------------------------

CInterrupt::CInterrupt() noexcept : m_read(-1), m_write(-1)
{
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        m_read = fds[0];
        m_write = fds[1];
    }
}

CInterrupt::~CInterrupt()
{
    if (m_read >= 0) {
        ::close(ToFd(m_read));
        ::close(ToFd(m_write));
    }
}

bool CInterrupt::Valid() const noexcept { return m_read >= 0; }

void CInterrupt::Signal() noexcept
{
    if (!m_signalled.exchange(true) && m_write >= 0) {
        const char wake = 1;
        [[maybe_unused]] ssize_t ignored = ::write(ToFd(m_write), &wake, 1);
    }
}

void CInterrupt::Reset() noexcept
{
    if (m_signalled.exchange(false) && m_read >= 0) {
        char drain[16];
        while (::read(ToFd(m_read), drain, sizeof drain) > 0) {
        }
    }
}

bool CInterrupt::IsSignalled() const noexcept { return m_signalled.load(); }

// ---- Sockets -------------------------------------------------------------

NetStatus Connect(const Endpoint& remote, int timeoutMs, const CInterrupt* cancel, CSocket& out) noexcept
{
    out.Close();
    if (remote.length == 0) {
        return NetStatus::BadAddress;
    }
    if (cancel != nullptr && cancel->IsSignalled()) {
        return NetStatus::Cancelled;
    }
    const auto* address = reinterpret_cast<const sockaddr*>(remote.storage);
    const int fd = NewSocket(address->sa_family);
    if (fd < 0) {
        return FromErrno(errno);
    }
    CSocket socket;
    socket.m_handle = fd;
    if (::connect(fd, address, remote.length) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            return FromErrno(errno);
        }
        int error = 0;
        const NetStatus finished = native::FinishConnect(fd, timeoutMs, cancel, error);
        if (finished != NetStatus::Ok) {
            return finished == NetStatus::Failed ? FromErrno(error) : finished;
        }
    }
    out = std::move(socket);
    return NetStatus::Ok;
}

NetStatus Listen(const Endpoint& local, int backlog, CSocket& out) noexcept
{
    out.Close();
    if (local.length == 0) {
        return NetStatus::BadAddress;
    }
    const auto* address = reinterpret_cast<const sockaddr*>(local.storage);
    const int fd = NewSocket(address->sa_family);
    if (fd < 0) {
        return FromErrno(errno);
    }
    CSocket socket;
    socket.m_handle = fd;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (address->sa_family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    if (::bind(fd, address, local.length) != 0 || ::listen(fd, backlog) != 0) {
        return FromErrno(errno);
    }
    out = std::move(socket);
    return NetStatus::Ok;
}

NetStatus SocketPair(CSocket& first, CSocket& second) noexcept
{
    first.Close();
    second.Close();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        return FromErrno(errno);
    }
    first.Adopt(fds[0]);
    second.Adopt(fds[1]);
    return NetStatus::Ok;
}

// ---- Primitives beneath the portable loops -------------------------------

namespace native {

NetStatus WaitFor(std::intptr_t handle, WaitKind kind, int timeoutMs, const CInterrupt* cancel) noexcept
{
    const int fd = ToFd(handle);
    const short events = kind == WaitKind::Read ? POLLIN : POLLOUT;
    const Deadline deadline(timeoutMs);
    for (;;) {
        if (cancel != nullptr && cancel->IsSignalled()) {
            return NetStatus::Cancelled;
        }
        pollfd fds[2] = {{fd, events, 0}, {-1, POLLIN, 0}};
        nfds_t count = 1;
        if (cancel != nullptr && cancel->Valid()) {
            fds[1].fd = ToFd(cancel->WaitHandle());
            count = 2;
        }
        const int wait = deadline.Left();
        const int ready = ::poll(fds, count, wait);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return FromErrno(errno);
        }
        if (cancel != nullptr && cancel->IsSignalled()) {
            return NetStatus::Cancelled;
        }
        if (fds[0].revents != 0) {
            return NetStatus::Ok;
        }
        if (count == 2 && fds[1].revents != 0) {
            // A wake-up left over from a Signal that Reset already undid.
            char drain[16];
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
    socklen_t length = sizeof error;
    if (::getsockopt(ToFd(handle), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
    }
    return error == 0 ? NetStatus::Ok : NetStatus::Failed;
}

NetStatus TrySend(std::intptr_t handle, const void* data, std::size_t length, std::size_t& written,
                  bool& wouldBlock) noexcept
{
    written = 0;
    wouldBlock = false;
    for (;;) {
        const ssize_t result = ::send(ToFd(handle), data, length, MSG_NOSIGNAL);
        if (result >= 0) {
            written = static_cast<std::size_t>(result);
            return NetStatus::Ok;
        }
        if (errno != EINTR) {
            break;
        }
    }
    wouldBlock = errno == EAGAIN || errno == EWOULDBLOCK;
    return wouldBlock ? NetStatus::Ok : FromErrno(errno);
}

NetStatus TryReceive(std::intptr_t handle, void* buffer, std::size_t capacity, std::size_t& received,
                     bool& wouldBlock) noexcept
{
    received = 0;
    wouldBlock = false;
    for (;;) {
        const ssize_t result = ::recv(ToFd(handle), buffer, capacity, 0);
        if (result > 0) {
            received = static_cast<std::size_t>(result);
            return NetStatus::Ok;
        }
        if (result == 0) {
            return NetStatus::Closed;
        }
        if (errno != EINTR) {
            break;
        }
    }
    wouldBlock = errno == EAGAIN || errno == EWOULDBLOCK;
    return wouldBlock ? NetStatus::Ok : FromErrno(errno);
}

NetStatus TryAccept(std::intptr_t handle, std::intptr_t& accepted, bool& wouldBlock) noexcept
{
    wouldBlock = false;
    for (;;) {
        const int fd = ::accept4(ToFd(handle), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            accepted = fd;
            return NetStatus::Ok;
        }
        if (errno != EINTR && errno != ECONNABORTED) {
            break;
        }
    }
    wouldBlock = errno == EAGAIN || errno == EWOULDBLOCK;
    return wouldBlock ? NetStatus::Ok : FromErrno(errno);
}

}  // namespace native

std::uint16_t CSocket::LocalPort() const noexcept
{
    Endpoint local;
    socklen_t length = sizeof local.storage;
    if (!IsOpen() || ::getsockname(ToFd(m_handle), reinterpret_cast<sockaddr*>(local.storage), &length) != 0) {
        return 0;
    }
    local.length = length;
    return local.Port();
}

void CSocket::SetNoDelay(bool enabled) noexcept
{
    const int on = enabled ? 1 : 0;
    if (IsOpen()) {
        ::setsockopt(ToFd(m_handle), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
}

void CSocket::SetAbortiveClose() noexcept
{
    const linger abortive{1, 0};
    if (IsOpen()) {
        ::setsockopt(ToFd(m_handle), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
}

void CSocket::ShutdownSend() noexcept
{
    if (IsOpen()) {
        ::shutdown(ToFd(m_handle), SHUT_WR);
    }
}

void CSocket::ShutdownBoth() noexcept
{
    if (IsOpen()) {
        ::shutdown(ToFd(m_handle), SHUT_RDWR);
    }
}

void CSocket::Close() noexcept
{
    if (IsOpen()) {
        ::close(ToFd(m_handle));
        m_handle = kInvalid;
    }
}

}  // namespace hublane::net
