// The portable part of the socket layer: socket addresses, name
// resolution, the outlines of connect and listen, and the loops that retry
// a non-blocking attempt, wait for readiness within a deadline and honour a
// CInterrupt, on top of the platform primitives of socket_native.h.
#include "platform/socket.h"

#include "platform/socket_native.h"
#include "socket_os.h"

#include <cstring>

namespace hublane::net {

namespace {

using native::Deadline;

// Turns non-blocking socket calls into calls that end by success, error, timeout or cancellation.
// Resolve produces Endpoints, Connect or Listen turns one into an open CSocket, and sending,
// receiving and accepting then run through Retry, which alternates attempts with waits for
// readiness. ConnectHost chains Resolve and Connect under one deadline. An Endpoint carries a raw
// socket address in its storage, and Connect, Listen and Address treat a length of 0 as no
// address.
static_assert(sizeof(sockaddr_storage) <= sizeof(Endpoint::storage), "an Endpoint holds any socket address");

const sockaddr* SocketAddress(const Endpoint& endpoint) noexcept
{
    return reinterpret_cast<const sockaddr*>(endpoint.storage);
}

// What Retry does after an attempt: Done returns the attempt's status, Again repeats at once
// without looking at the deadline, and Wait sleeps until the socket is ready or the time is up.
enum class Step { Done, Again, Wait };

// Runs attempt until it is done, waiting for kind whenever it would block.
// attempt(status) sets status and says what to do next.
template <class Attempt>
NetStatus Retry(std::intptr_t handle, native::WaitKind kind, int timeoutMs, const CInterrupt* cancel,
                Attempt&& attempt) noexcept
{
    // Made once for the whole call, so the waits share timeoutMs and do not each start it afresh.
    const Deadline deadline(timeoutMs);
    for (;;) {
        // Tested before each attempt, so a long SendAll that keeps making progress can still be
        // cancelled.
        if (cancel != nullptr && cancel->IsSignalled()) {
            return NetStatus::Cancelled;
        }
        NetStatus status = NetStatus::Ok;
        const Step step = attempt(status);
        if (step == Step::Done) {
            return status;
        }
        if (step == Step::Again) {
            continue;
        }
        // Tested only after an attempt would block: work that can finish at once succeeds even
        // when no time is left.
        if (deadline.Passed()) {
            return NetStatus::Timeout;
        }
        // Ok here means only that another attempt is worthwhile. It may block again, and then the
        // loop comes back with what is left of the time.
        const NetStatus waited = native::WaitFor(handle, kind, deadline.Left(), cancel);
        if (waited != NetStatus::Ok) {
            return waited;
        }
    }
}

}  // namespace

// ---- Addresses -------------------------------------------------------------

bool Endpoint::IsIpv6() const noexcept { return SocketAddress(*this)->sa_family == AF_INET6; }

// Ports are stored in network byte order, so port 80 lies in memory as the bytes 00 50 and ntohs
// restores it. A family other than IPv4 and IPv6 gives 0.
std::uint16_t Endpoint::Port() const noexcept
{
    const int family = SocketAddress(*this)->sa_family;
    if (family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(storage)->sin6_port);
    }
    if (family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(storage)->sin_port);
    }
    return 0;
}

std::string Endpoint::Address() const
{
    char text[NI_MAXHOST] = {};
    // NI_NUMERICHOST formats the address as digits without asking a name server. An endpoint
    // without an address, or a failed conversion, gives an empty string.
    if (length == 0 || ::getnameinfo(SocketAddress(*this), static_cast<native::SocketLength>(length), text,
                                     sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
        return std::string();
    }
    return text;
}

NetStatus Resolve(const std::string& host, std::uint16_t port, std::vector<Endpoint>& out) noexcept
{
    out.clear();
    // c_str() would end the name at an embedded NUL, so "a\0b" would silently look up "a".
    if (host.empty() || port == 0 || host.find('\0') != std::string::npos) {
        return NetStatus::BadAddress;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type and protocol, getaddrinfo may list the same address once for each
    // type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    // Declared outside the try block so that the list can still be freed after an exception.
    addrinfo* found = nullptr;
    NetStatus status = NetStatus::Ok;
    // The string and the vector may throw, and an exception leaving this noexcept function would
    // end the process.
    try {
        const std::string service = std::to_string(port);
        const int error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        if (error != 0) {
            return native::FromResolveError(error);
        }
        for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
            // The size test keeps the memcpy below within the endpoint's storage.
            if ((entry->ai_family == AF_INET || entry->ai_family == AF_INET6) &&
                entry->ai_addrlen <= sizeof(Endpoint::storage)) {
                Endpoint endpoint;
                std::memcpy(endpoint.storage, entry->ai_addr, entry->ai_addrlen);
                endpoint.length = static_cast<std::uint32_t>(entry->ai_addrlen);
                out.push_back(endpoint);
            }
        }
    } catch (...) {
        // Drops a partly filled list, so a failed call leaves out empty.
        out.clear();
        status = NetStatus::Failed;
    }
    if (found != nullptr) {
        ::freeaddrinfo(found);
    }
    // The lookup can succeed and still yield no usable entry once the other families are filtered
    // out.
    if (status == NetStatus::Ok && out.empty()) {
        status = NetStatus::NotFound;
    }
    return status;
}

// Only the IPv4 constant needs htonl: INADDR_LOOPBACK is in host order, while in6addr_loopback
// already holds its bytes in network order. With port 0, Listen lets the system choose a port,
// which LocalPort then reports.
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

// ---- Connecting and listening ----------------------------------------------

NetStatus Connect(const Endpoint& remote, int timeoutMs, const CInterrupt* cancel, CSocket& out) noexcept
{
    // Closed first and assigned only at the end, so out is open only when the result is Ok.
    out.Close();
    if (remote.length == 0) {
        return NetStatus::BadAddress;
    }
    if (cancel != nullptr && cancel->IsSignalled()) {
        return NetStatus::Cancelled;
    }
    CSocket socket;
    socket.m_handle = native::NewStreamSocket(SocketAddress(remote)->sa_family);
    if (!socket.IsOpen()) {
        return native::FromError(native::LastError());
    }
    if (::connect(native::ToSocket(socket.m_handle), SocketAddress(remote),
                  static_cast<native::SocketLength>(remote.length)) != 0) {
        const int error = native::LastError();
        // A non-blocking connect normally reports that it is under way, which is not a failure.
        // FinishConnect then waits for the outcome. A connect that succeeds at once skips this
        // block.
        if (!native::ConnectPending(error)) {
            return native::FromError(error);
        }
        int failure = 0;
        const NetStatus finished = native::FinishConnect(socket.m_handle, timeoutMs, cancel, failure);
        if (finished != NetStatus::Ok) {
            // Only Failed comes with a system error in failure to translate. Other results, such
            // as a timeout, already say what happened.
            return finished == NetStatus::Failed ? native::FromError(failure) : finished;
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
    const int family = SocketAddress(local)->sa_family;
    CSocket socket;
    socket.m_handle = native::NewStreamSocket(family);
    if (!socket.IsOpen()) {
        return native::FromError(native::LastError());
    }
    // Options that govern how an address may be bound must be set before bind.
    native::SetListenOptions(socket.m_handle, family);
    const auto raw = native::ToSocket(socket.m_handle);
    // listen is skipped when bind fails, so the error read below belongs to whichever call failed.
    if (::bind(raw, SocketAddress(local), static_cast<native::SocketLength>(local.length)) != 0 ||
        ::listen(raw, backlog) != 0) {
        return native::FromError(native::LastError());
    }
    out = std::move(socket);
    return NetStatus::Ok;
}

std::uint16_t CSocket::LocalPort() const noexcept
{
    Endpoint local;
    // In and out: getsockname takes the room available and returns the size of the address it
    // wrote.
    native::SocketLength length = sizeof local.storage;
    if (!IsOpen() ||
        ::getsockname(native::ToSocket(m_handle), reinterpret_cast<sockaddr*>(local.storage), &length) != 0) {
        return 0;
    }
    local.length = static_cast<std::uint32_t>(length);
    return local.Port();
}

// ---- Options and shutdown ---------------------------------------------------
// The option values go as bytes, the form that both socket interfaces take.

void CSocket::SetNoDelay(bool enabled) noexcept
{
    const int on = enabled ? 1 : 0;
    if (IsOpen()) {
        ::setsockopt(native::ToSocket(m_handle), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                     sizeof on);
    }
}

void CSocket::SetAbortiveClose() noexcept
{
    // Linger on with a time of 0: closing discards unsent data and resets the connection instead
    // of ending it in order.
    const linger abortive{1, 0};
    if (IsOpen()) {
        ::setsockopt(native::ToSocket(m_handle), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
                     sizeof abortive);
    }
}

// The peer reads the end of the stream after the data already sent, while this side can go on
// receiving.
void CSocket::ShutdownSend() noexcept
{
    if (IsOpen()) {
        ::shutdown(native::ToSocket(m_handle), native::kShutdownSend);
    }
}

void CSocket::ShutdownBoth() noexcept
{
    if (IsOpen()) {
        ::shutdown(native::ToSocket(m_handle), native::kShutdownBoth);
    }
}

// ---- Sending and receiving -------------------------------------------------

NetStatus CSocket::SendAll(const void* data, std::size_t length, std::size_t& sent, int timeoutMs,
                           const CInterrupt* cancel) noexcept
{
    // A running total that stays meaningful on failure: if 4 of 10 bytes went out before a
    // timeout, sent is 4.
    sent = 0;
    if (!IsOpen()) {
        return NetStatus::Reset;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    return Retry(m_handle, native::WaitKind::Write, timeoutMs, cancel, [&](NetStatus& status) {
        // Covers a length of 0, which ends with Ok and without a send.
        if (sent == length) {
            return Step::Done;
        }
        std::size_t written = 0;
        bool wouldBlock = false;
        status = native::TrySend(m_handle, bytes + sent, length - sent, written, wouldBlock);
        // Looked at before status, because a blocked attempt is not a final result.
        if (wouldBlock) {
            return Step::Wait;
        }
        if (status != NetStatus::Ok) {
            return Step::Done;
        }
        sent += written;
        // After a partial write the rest is tried at once: with 6 of 10 bytes written, the next
        // attempt sends 4 from offset 6. Only a full send buffer leads to a wait.
        return sent == length ? Step::Done : Step::Again;
    });
}

NetStatus CSocket::Receive(void* buffer, std::size_t capacity, std::size_t& received, int timeoutMs,
                           const CInterrupt* cancel) noexcept
{
    received = 0;
    if (!IsOpen()) {
        return NetStatus::Reset;
    }
    // Returns before Retry, so neither the socket nor cancel is consulted.
    if (capacity == 0) {
        return NetStatus::Ok;
    }
    // The first attempt that does not block ends the call, so received may be less than capacity.
    // Callers that need a fixed amount must loop.
    return Retry(m_handle, native::WaitKind::Read, timeoutMs, cancel, [&](NetStatus& status) {
        bool wouldBlock = false;
        status = native::TryReceive(m_handle, buffer, capacity, received, wouldBlock);
        return wouldBlock ? Step::Wait : Step::Done;
    });
}

NetStatus CSocket::Accept(CSocket& out, int timeoutMs, const CInterrupt* cancel) noexcept
{
    out.Close();
    if (!IsOpen()) {
        return NetStatus::Failed;
    }
    // A listening socket becomes readable when a connection is waiting, hence the wait for Read.
    return Retry(m_handle, native::WaitKind::Read, timeoutMs, cancel, [&](NetStatus& status) {
        bool wouldBlock = false;
        std::intptr_t accepted = kInvalid;
        status = native::TryAccept(m_handle, accepted, wouldBlock);
        // The waiting connection can vanish between the wait and the attempt, so this is normal
        // even after a wait that returned Ok.
        if (wouldBlock) {
            return Step::Wait;
        }
        if (status == NetStatus::Ok) {
            out.m_handle = accepted;
        }
        return Step::Done;
    });
}

NetStatus ConnectHost(const std::string& host, std::uint16_t port, int timeoutMs, const CInterrupt* cancel,
                      CSocket& out, Endpoint* connected) noexcept
{
    std::vector<Endpoint> candidates;
    NetStatus status = Resolve(host, port, candidates);
    if (status != NetStatus::Ok) {
        return status;
    }
    // Starts after Resolve, so the time limit covers the connection attempts and not the name
    // lookup.
    const Deadline deadline(timeoutMs);
    for (const Endpoint& candidate : candidates) {
        if (deadline.Passed()) {
            return NetStatus::Timeout;
        }
        // Each candidate gets what the earlier ones left: of 5000 ms, a first attempt that fails
        // after 3000 leaves about 2000 for the second.
        status = Connect(candidate, deadline.Left(), cancel, out);
        if (status == NetStatus::Ok && connected != nullptr) {
            *connected = candidate;
        }
        // Cancellation ends the whole search, while other failures move on to the next address.
        if (status == NetStatus::Ok || status == NetStatus::Cancelled) {
            return status;
        }
    }
    // The list was not empty, so this is the error of the last candidate tried.
    return status;
}

}  // namespace hublane::net
