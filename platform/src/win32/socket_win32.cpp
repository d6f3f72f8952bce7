// The socket layer on Winsock: non-blocking sockets waited on with
// select(), together with a UDP socket connected to itself that CInterrupt
// sends one byte to. select() is used rather than WSAPoll because it
// reports a failed non-blocking connect on every Windows version.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#include "platform/socket.h"

#include "platform/socket_native.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>

namespace hublane::net {

namespace {

static_assert(sizeof(SOCKADDR_STORAGE) <= sizeof(Endpoint::storage), "an Endpoint holds any socket address");
static_assert(sizeof(SOCKET) <= sizeof(std::intptr_t), "a SOCKET fits the handle");

NetStatus FromError(int error) noexcept
{
    switch (error) {
    case WSAECONNREFUSED: return NetStatus::Refused;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAEADDRNOTAVAIL:
    case WSAEAFNOSUPPORT:
    case WSAENETDOWN: return NetStatus::Unreachable;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
    case WSAESHUTDOWN:
    case WSAENOTCONN: return NetStatus::Reset;
    case WSAETIMEDOUT: return NetStatus::Timeout;
    case WSAEADDRINUSE: return NetStatus::AddressInUse;
    case WSAEACCES: return NetStatus::AccessDenied;
    default: return NetStatus::Failed;
    }
}

SOCKET ToSocket(std::intptr_t handle) noexcept { return static_cast<SOCKET>(handle); }
std::intptr_t FromSocket(SOCKET socket) noexcept
{
    return socket == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(socket);
}

bool MakeNonBlocking(SOCKET socket) noexcept
{
    u_long on = 1;
    return ::ioctlsocket(socket, FIONBIO, &on) == 0;
}

void DrainWake(SOCKET wake) noexcept
{
    char drain[16];
    while (::recv(wake, drain, sizeof drain, 0) > 0) {
    }
}

SOCKET NewSocket(int family) noexcept
{
    SOCKET socket = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket != INVALID_SOCKET && !MakeNonBlocking(socket)) {
        ::closesocket(socket);
        return INVALID_SOCKET;
    }
    return socket;
}

}  // namespace

// ---- Session and addresses ---------------------------------------------

CNetSession::CNetSession() noexcept : m_ok(false)
{
    WSADATA data;
    m_ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

CNetSession::~CNetSession()
{
    if (m_ok) {
        ::WSACleanup();
    }
}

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
    if (length == 0 || ::getnameinfo(reinterpret_cast<const sockaddr*>(storage), static_cast<socklen_t>(length),
                                     text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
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
        if (error == WSAHOST_NOT_FOUND || error == WSANO_DATA || error == WSATRY_AGAIN ||
            error == WSANO_RECOVERY) {
            return NetStatus::NotFound;
        }
        return error == WSAEAFNOSUPPORT ? NetStatus::BadAddress : NetStatus::Failed;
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
// A UDP socket bound to 127.0.0.1 and connected to itself: Signal sends it a
// byte, which makes it readable in the waits. One socket serves as both
// ends, so m_write is m_read. Needs a live CNetSession.

CInterrupt::CInterrupt() noexcept : m_read(-1), m_write(-1)
{
    SOCKET wake = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (wake == INVALID_SOCKET) {
        return;
    }
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof self;
    if (::bind(wake, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        ::getsockname(wake, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
        ::connect(wake, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 || !MakeNonBlocking(wake)) {
        ::closesocket(wake);
        return;
    }
    m_read = FromSocket(wake);
    m_write = m_read;
}

CInterrupt::~CInterrupt()
{
    if (m_read >= 0) {
        ::closesocket(ToSocket(m_read));
    }
}

bool CInterrupt::Valid() const noexcept { return m_read >= 0; }

void CInterrupt::Signal() noexcept
{
    if (!m_signalled.exchange(true) && m_write >= 0) {
        const char wake = 1;
        ::send(ToSocket(m_write), &wake, 1, 0);
    }
}

void CInterrupt::Reset() noexcept
{
    if (m_signalled.exchange(false) && m_read >= 0) {
        DrainWake(ToSocket(m_read));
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
    const SOCKET raw = NewSocket(address->sa_family);
    if (raw == INVALID_SOCKET) {
        return FromError(::WSAGetLastError());
    }
    CSocket socket;
    socket.m_handle = FromSocket(raw);
    if (::connect(raw, address, static_cast<int>(remote.length)) != 0) {
        const int error = ::WSAGetLastError();
        if (error != WSAEWOULDBLOCK && error != WSAEINPROGRESS) {
            return FromError(error);
        }
        int failure = 0;
        const NetStatus finished = native::FinishConnect(FromSocket(raw), timeoutMs, cancel, failure);
        if (finished != NetStatus::Ok) {
            return finished == NetStatus::Failed ? FromError(failure) : finished;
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
    const SOCKET raw = NewSocket(address->sa_family);
    if (raw == INVALID_SOCKET) {
        return FromError(::WSAGetLastError());
    }
    CSocket socket;
    socket.m_handle = FromSocket(raw);
    // SO_REUSEADDR on Windows lets another socket steal the port; the
    // exclusive flag is the safe equivalent of the POSIX reuse.
    const BOOL on = TRUE;
    ::setsockopt(raw, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    if (address->sa_family == AF_INET6) {
        ::setsockopt(raw, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
    }
    if (::bind(raw, address, static_cast<int>(local.length)) != 0 || ::listen(raw, backlog) != 0) {
        return FromError(::WSAGetLastError());
    }
    out = std::move(socket);
    return NetStatus::Ok;
}

NetStatus SocketPair(CSocket& first, CSocket& second) noexcept
{
    first.Close();
    second.Close();
    CSocket listener;
    NetStatus status = Listen(LoopbackEndpoint(false, 0), 1, listener);
    if (status == NetStatus::Ok) {
        status = Connect(LoopbackEndpoint(false, listener.LocalPort()), 5000, nullptr, first);
    }
    if (status == NetStatus::Ok) {
        status = listener.Accept(second, 5000, nullptr);
    }
    if (status != NetStatus::Ok) {
        first.Close();
    }
    return status;
}

// ---- Primitives beneath the portable loops -------------------------------

namespace native {

// For Connect, a failed connection shows in the except set and is
// reported through SO_ERROR by the caller.
NetStatus WaitFor(std::intptr_t handle, WaitKind kind, int timeoutMs, const CInterrupt* cancel) noexcept
{
    const SOCKET socket = ToSocket(handle);
    const Deadline deadline(timeoutMs);
    for (;;) {
        if (cancel != nullptr && cancel->IsSignalled()) {
            return NetStatus::Cancelled;
        }
        fd_set readSet;
        fd_set writeSet;
        fd_set exceptSet;
        FD_ZERO(&readSet);
        FD_ZERO(&writeSet);
        FD_ZERO(&exceptSet);
        if (kind == WaitKind::Read) {
            FD_SET(socket, &readSet);
        } else {
            FD_SET(socket, &writeSet);
            FD_SET(socket, &exceptSet);
        }
        SOCKET wake = INVALID_SOCKET;
        if (cancel != nullptr && cancel->Valid()) {
            wake = ToSocket(cancel->WaitHandle());
            FD_SET(wake, &readSet);
        }
        const int wait = deadline.Left();
        timeval limit{wait / 1000, (wait % 1000) * 1000};
        const int ready = ::select(0, &readSet, &writeSet, &exceptSet, wait < 0 ? nullptr : &limit);
        if (ready == SOCKET_ERROR) {
            return FromError(::WSAGetLastError());
        }
        if (cancel != nullptr && cancel->IsSignalled()) {
            return NetStatus::Cancelled;
        }
        if (FD_ISSET(socket, &readSet) || FD_ISSET(socket, &writeSet) || FD_ISSET(socket, &exceptSet)) {
            return NetStatus::Ok;
        }
        if (wake != INVALID_SOCKET && FD_ISSET(wake, &readSet)) {
            DrainWake(wake);  // left over from a Signal that Reset undid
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
    int length = sizeof error;
    if (::getsockopt(ToSocket(handle), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
        error = ::WSAGetLastError();
    }
    return error == 0 ? NetStatus::Ok : NetStatus::Failed;
}

NetStatus TrySend(std::intptr_t handle, const void* data, std::size_t length, std::size_t& written,
                  bool& wouldBlock) noexcept
{
    written = 0;
    const int chunk = static_cast<int>(std::min<std::size_t>(length, 1u << 30));
    const int result = ::send(ToSocket(handle), static_cast<const char*>(data), chunk, 0);
    if (result != SOCKET_ERROR) {
        wouldBlock = false;
        written = static_cast<std::size_t>(result);
        return NetStatus::Ok;
    }
    const int error = ::WSAGetLastError();
    wouldBlock = error == WSAEWOULDBLOCK;
    return wouldBlock ? NetStatus::Ok : FromError(error);
}

NetStatus TryReceive(std::intptr_t handle, void* buffer, std::size_t capacity, std::size_t& received,
                     bool& wouldBlock) noexcept
{
    received = 0;
    wouldBlock = false;
    const int request = static_cast<int>(std::min<std::size_t>(capacity, 1u << 30));
    const int result = ::recv(ToSocket(handle), static_cast<char*>(buffer), request, 0);
    if (result > 0) {
        received = static_cast<std::size_t>(result);
        return NetStatus::Ok;
    }
    if (result == 0) {
        return NetStatus::Closed;
    }
    const int error = ::WSAGetLastError();
    wouldBlock = error == WSAEWOULDBLOCK;
    return wouldBlock ? NetStatus::Ok : FromError(error);
}

NetStatus TryAccept(std::intptr_t handle, std::intptr_t& accepted, bool& wouldBlock) noexcept
{
    wouldBlock = false;
    for (;;) {
        const SOCKET socket = ::accept(ToSocket(handle), nullptr, nullptr);
        if (socket != INVALID_SOCKET) {
            if (!MakeNonBlocking(socket)) {
                ::closesocket(socket);
                return NetStatus::Failed;
            }
            accepted = FromSocket(socket);
            return NetStatus::Ok;
        }
        const int error = ::WSAGetLastError();
        if (error == WSAECONNRESET) {
            continue;  // the peer gave up before we accepted
        }
        wouldBlock = error == WSAEWOULDBLOCK;
        return wouldBlock ? NetStatus::Ok : FromError(error);
    }
}

}  // namespace native

std::uint16_t CSocket::LocalPort() const noexcept
{
    Endpoint local;
    int length = sizeof local.storage;
    if (!IsOpen() || ::getsockname(ToSocket(m_handle), reinterpret_cast<sockaddr*>(local.storage), &length) != 0) {
        return 0;
    }
    local.length = static_cast<std::uint32_t>(length);
    return local.Port();
}

void CSocket::SetNoDelay(bool enabled) noexcept
{
    const BOOL on = enabled ? TRUE : FALSE;
    if (IsOpen()) {
        ::setsockopt(ToSocket(m_handle), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    }
}

void CSocket::SetAbortiveClose() noexcept
{
    const linger abortive{1, 0};
    if (IsOpen()) {
        ::setsockopt(ToSocket(m_handle), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
                     sizeof abortive);
    }
}

void CSocket::ShutdownSend() noexcept
{
    if (IsOpen()) {
        ::shutdown(ToSocket(m_handle), SD_SEND);
    }
}

void CSocket::ShutdownBoth() noexcept
{
    if (IsOpen()) {
        ::shutdown(ToSocket(m_handle), SD_BOTH);
    }
}

void CSocket::Close() noexcept
{
    if (IsOpen()) {
        ::closesocket(ToSocket(m_handle));
        m_handle = kInvalid;
    }
}

}  // namespace hublane::net
