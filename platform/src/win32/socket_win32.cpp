// The socket layer on Winsock: non-blocking sockets waited on with
// select(), together with a UDP socket connected to itself that CInterrupt
// sends one byte to. select() is used rather than WSAPoll because it
// reports a failed non-blocking connect on every Windows version.
#include "socket_os.h"

#include "platform/socket.h"

#include "platform/socket_native.h"

#include <algorithm>

namespace hublane::net {

using native::FromError;
using native::ToSocket;

namespace {

// INVALID_SOCKET is an unsigned value with all bits set; handles are signed here, so it becomes -1
// and a test such as m_read >= 0 tells an open socket from none.
std::intptr_t FromSocket(SOCKET socket) noexcept
{
    return socket == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(socket);
}

bool MakeNonBlocking(SOCKET socket) noexcept
{
    u_long on = 1;
    return ::ioctlsocket(socket, FIONBIO, &on) == 0;
}

// Reads until recv fails, which on an empty non-blocking socket is at once. On a blocking socket
// the last recv would hang, so the constructor of CInterrupt gives up a socket that it can't make
// non-blocking.
void DrainWake(SOCKET wake) noexcept
{
    char drain[16];
    while (::recv(wake, drain, sizeof drain, 0) > 0) {
    }
}

}  // namespace

// ---- Session -------------------------------------------------------------

CNetSession::CNetSession() noexcept : m_ok(false)
{
    WSADATA data;
    m_ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

// Winsock counts its startups, so a cleanup is due only for a startup that succeeded; an extra one
// would take away the count held by another session.
CNetSession::~CNetSession()
{
    if (m_ok) {
        ::WSACleanup();
    }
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
    // The port is left at 0, so bind picks a free one and getsockname writes it back into self.
    // Only then does self hold an address that connect can use, hence the order. Once connected,
    // the socket accepts datagrams from its own address only.
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof self;
    if (::bind(wake, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        ::getsockname(wake, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
        ::connect(wake, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 || !MakeNonBlocking(wake)) {
        ::closesocket(wake);
        // Both handles stay -1. Signal and IsSignalled still work through the flag, but a wait in
        // progress is not woken early.
        return;
    }
    m_read = FromSocket(wake);
    m_write = m_read;
}

// m_write is the same socket, so closing m_read closes both; a second closesocket could hit a
// handle that has since been reused.
CInterrupt::~CInterrupt()
{
    if (m_read >= 0) {
        ::closesocket(ToSocket(m_read));
    }
}

bool CInterrupt::Valid() const noexcept { return m_read >= 0; }

// The exchange lets only the first Signal after a Reset send: three calls in a row leave one byte
// in the socket, not three. The flag is set before the byte goes out, so a wait woken by the byte
// finds it set.
void CInterrupt::Signal() noexcept
{
    if (!m_signalled.exchange(true) && m_write >= 0) {
        const char wake = 1;
        ::send(ToSocket(m_write), &wake, 1, 0);
    }
}

// Drains only if the flag was set. A byte that arrives after the drain is harmless, as WaitFor
// trusts the flag and throws such a byte away.
void CInterrupt::Reset() noexcept
{
    if (m_signalled.exchange(false) && m_read >= 0) {
        DrainWake(ToSocket(m_read));
    }
}

bool CInterrupt::IsSignalled() const noexcept { return m_signalled.load(); }

// ---- Sockets -------------------------------------------------------------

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

// The error is kept per thread and later socket calls may replace it, so read it straight after
// the call that failed.
int LastError() noexcept { return ::WSAGetLastError(); }

// WSAEWOULDBLOCK has no case and would come out as Failed; TrySend, TryReceive and TryAccept
// therefore test for it before they call this.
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

// Lookup errors need their own mapping: WSAEAFNOSUPPORT means a bad address here, but Unreachable
// in FromError. A temporary lookup failure (WSATRY_AGAIN) also counts as NotFound.
NetStatus FromResolveError(int error) noexcept
{
    if (error == WSAHOST_NOT_FOUND || error == WSANO_DATA || error == WSATRY_AGAIN || error == WSANO_RECOVERY) {
        return NetStatus::NotFound;
    }
    return error == WSAEAFNOSUPPORT ? NetStatus::BadAddress : NetStatus::Failed;
}

// Returns -1 on failure, and otherwise a socket that is already non-blocking, as the wait loops
// need. Child processes don't inherit it, so none can keep the connection open.
std::intptr_t NewStreamSocket(int family) noexcept
{
    SOCKET socket = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket != INVALID_SOCKET && !MakeNonBlocking(socket)) {
        ::closesocket(socket);
        return -1;
    }
    return FromSocket(socket);
}

// Winsock reports a non-blocking connect that has merely started as WSAEWOULDBLOCK, where POSIX
// uses EINPROGRESS.
bool ConnectPending(int error) noexcept { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }

// SO_REUSEADDR on Windows lets another socket steal the port; the exclusive
// flag is the safe equivalent of the POSIX reuse.
void SetListenOptions(std::intptr_t handle, int family) noexcept
{
    const BOOL on = TRUE;
    ::setsockopt(ToSocket(handle), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    // Keeps an IPv6 listener to IPv6 traffic, so that an IPv4 listener can use the same port
    // number beside it.
    if (family == AF_INET6) {
        ::setsockopt(ToSocket(handle), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
    }
}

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
        // select() overwrites the sets with its results, so they are built anew on each pass.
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
        // An interrupt without a socket can't end select() early; its flag is then seen only
        // before and after the call.
        if (cancel != nullptr && cancel->Valid()) {
            wake = ToSocket(cancel->WaitHandle());
            FD_SET(wake, &readSet);
        }
        const int wait = deadline.Left();
        // Splits milliseconds into seconds and microseconds: 1500 gives {1, 500000}. A negative
        // wait means no limit and passes a null pointer instead. Winsock ignores the first
        // argument of select().
        timeval limit{wait / 1000, (wait % 1000) * 1000};
        const int ready = ::select(0, &readSet, &writeSet, &exceptSet, wait < 0 ? nullptr : &limit);
        if (ready == SOCKET_ERROR) {
            return FromError(::WSAGetLastError());
        }
        // Checked before the socket's own state, so a cancel wins even if the socket became ready
        // at the same moment.
        if (cancel != nullptr && cancel->IsSignalled()) {
            return NetStatus::Cancelled;
        }
        if (FD_ISSET(socket, &readSet) || FD_ISSET(socket, &writeSet) || FD_ISSET(socket, &exceptSet)) {
            return NetStatus::Ok;
        }
        if (wake != INVALID_SOCKET && FD_ISSET(wake, &readSet)) {
            DrainWake(wake);  // left over from a Signal that Reset undid
        }
        // Time is up only after a select() that was given 0 ms. If a longer one runs out, the loop
        // takes another pass, and the socket gets a last look once Left() is 0.
        if (ready == 0 && wait == 0) {
            return NetStatus::Timeout;
        }
    }
}

// Ok from WaitFor means only that the attempt has ended, well or badly; SO_ERROR tells which. On
// Failed, error holds the Winsock code for the caller to map; if the wait itself ends in a timeout
// or cancel, error stays 0.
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
    // send takes an int, so one call offers at most 1 GiB: for 3 GiB the caller sees written at 1
    // GiB or less and must send the rest itself.
    const int chunk = static_cast<int>(std::min<std::size_t>(length, 1u << 30));
    const int result = ::send(ToSocket(handle), static_cast<const char*>(data), chunk, 0);
    if (result != SOCKET_ERROR) {
        wouldBlock = false;
        written = static_cast<std::size_t>(result);
        return NetStatus::Ok;
    }
    const int error = ::WSAGetLastError();
    wouldBlock = error == WSAEWOULDBLOCK;
    // A full send buffer is no error: the result is Ok with wouldBlock set and written at 0, and
    // the caller should wait before it tries again.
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
    // Zero bytes on a stream means that the peer has finished sending, which is kept apart from Ok
    // with wouldBlock, where data may still come.
    if (result == 0) {
        return NetStatus::Closed;
    }
    const int error = ::WSAGetLastError();
    wouldBlock = error == WSAEWOULDBLOCK;
    return wouldBlock ? NetStatus::Ok : FromError(error);
}

// Ok alone does not mean a connection: accepted is written only when wouldBlock is false, so test
// that flag first.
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

void CSocket::Close() noexcept
{
    if (IsOpen()) {
        ::closesocket(ToSocket(m_handle));
        // Marks the socket closed, so a second Close does nothing and can't close a handle the
        // system has given to someone else.
        m_handle = kInvalid;
    }
}

}  // namespace hublane::net
