// A small TCP socket layer for IO modules and tools: name resolution (IPv4,
// IPv6, host names), connect with a timeout, sending all of a buffer,
// receiving, listening on loopback, accepting, shutdown and close. Every
// call that can block takes a timeout and an optional CInterrupt, which
// another thread signals to end the call at once.
//
// Addresses, name resolution, the outlines of connect and listen and the
// loops (deadlines, retries, cancellation) are portable, in socket.cpp; the
// primitives beneath them have one implementation per platform (BSD
// sockets, or Winsock), where OS error numbers are translated into
// NetStatus; they never appear above it. No function throws.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hublane::net {

enum class NetStatus {
    Ok,
    Timeout,       // the call did not complete within its timeout
    Cancelled,     // the CInterrupt given to the call was signalled
    Refused,       // the peer refused the connection (nothing listens there)
    Unreachable,   // no route to the address, or the address is unusable
    Reset,         // the peer reset the connection, or it broke during a send
    Closed,        // the peer ended the connection in order (receive only)
    NotFound,      // the host name has no address
    BadAddress,    // the text is no host name or address, or the port is 0
    AddressInUse,  // Listen: another socket has the address and port
    AccessDenied,  // the system does not allow it (a privileged port, a firewall)
    Failed,        // anything else the system refused, or no socket service
};

// The name of a status, for messages and logs.
inline const char* NetStatusName(NetStatus status) noexcept
{
    switch (status) {
    case NetStatus::Ok: return "ok";
    case NetStatus::Timeout: return "timed out";
    case NetStatus::Cancelled: return "cancelled";
    case NetStatus::Refused: return "connection refused";
    case NetStatus::Unreachable: return "unreachable";
    case NetStatus::Reset: return "connection reset";
    case NetStatus::Closed: return "closed by peer";
    case NetStatus::NotFound: return "host not found";
    case NetStatus::BadAddress: return "bad address";
    case NetStatus::AddressInUse: return "address already in use";
    case NetStatus::AccessDenied: return "permission denied";
    case NetStatus::Failed: return "failed";
    }
    return "unknown";
}

// Starts the system's socket service for the lifetime of the object (on
// Windows, Winsock; a no-op elsewhere). Every user of this layer holds one
// while it uses sockets; the service stays up while any is alive. Never
// make one in a static object of a library: its end would run at unload.
class CNetSession {
public:
    CNetSession() noexcept;
    ~CNetSession();
    CNetSession(const CNetSession&) = delete;
    CNetSession& operator=(const CNetSession&) = delete;
    bool Ok() const noexcept { return m_ok; }

private:
    bool m_ok;
};

// A socket address (IPv4 or IPv6) with its port.
struct Endpoint {
    alignas(8) unsigned char storage[128] = {};
    std::uint32_t length = 0;

    bool IsIpv6() const noexcept;
    std::uint16_t Port() const noexcept;
    // The numeric address, "127.0.0.1" or "::1" (no port).
    std::string Address() const;
};

// The addresses of a host name or a numeric IPv4 or IPv6 address (without
// brackets), for TCP to the given port, in the system's order of
// preference. A non-numeric name goes through the system's resolver (hosts
// file, then DNS). BadAddress for an empty text or port 0, NotFound when
// the name has no address.
NetStatus Resolve(const std::string& host, std::uint16_t port, std::vector<Endpoint>& out) noexcept;

// 127.0.0.1 or ::1 with the given port.
Endpoint LoopbackEndpoint(bool ipv6, std::uint16_t port) noexcept;

// Wakes the blocking calls that were given it, from any thread. A signal
// stays until Reset, so a call that starts after the signal returns
// Cancelled at once.
class CInterrupt {
public:
    CInterrupt() noexcept;
    ~CInterrupt();
    CInterrupt(const CInterrupt&) = delete;
    CInterrupt& operator=(const CInterrupt&) = delete;

    // False when the system gave no wake-up channel; calls given such an
    // interrupt still honour the flag, but only between their waits.
    bool Valid() const noexcept;
    void Signal() noexcept;
    void Reset() noexcept;
    bool IsSignalled() const noexcept;

    // For the implementation: the native handle that turns readable.
    std::intptr_t WaitHandle() const noexcept { return m_read; }

private:
    std::intptr_t m_read;
    std::intptr_t m_write;
    // Set by Signal, cleared by Reset.
    std::atomic<bool> m_signalled{false};
};

// A connected or listening TCP socket, non-blocking inside. Move-only;
// closed on destruction. One thread may send while another receives; a
// third may ShutdownBoth to end both.
class CSocket {
public:
    CSocket() noexcept = default;
    ~CSocket() { Close(); }
    CSocket(CSocket&& other) noexcept : m_handle(other.m_handle) { other.m_handle = kInvalid; }
    CSocket& operator=(CSocket&& other) noexcept
    {
        if (this != &other) {
            Close();
            m_handle = other.m_handle;
            other.m_handle = kInvalid;
        }
        return *this;
    }
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    bool IsOpen() const noexcept { return m_handle != kInvalid; }
    // Takes over a connected, non-blocking stream socket of another family
    // that the platform layer made (an RFCOMM socket), closing the one held
    // before. Sending, receiving and shutdown then work as for TCP.
    void Adopt(std::intptr_t handle) noexcept
    {
        Close();
        m_handle = handle;
    }

    // Sends all length bytes. sent is the count handed to the system, also
    // when the call fails part-way (Reset, Timeout, Cancelled). timeoutMs
    // bounds the whole call; -1 waits without limit.
    NetStatus SendAll(const void* data, std::size_t length, std::size_t& sent, int timeoutMs,
                      const CInterrupt* cancel) noexcept;
    // Receives what is there, up to capacity bytes, waiting for at least
    // one. Closed (received 0) at the peer's orderly end; Reset when it broke.
    NetStatus Receive(void* buffer, std::size_t capacity, std::size_t& received, int timeoutMs,
                      const CInterrupt* cancel) noexcept;
    // Accepts one connection on a listening socket.
    NetStatus Accept(CSocket& out, int timeoutMs, const CInterrupt* cancel) noexcept;

    // The local port (of a listening socket: the one it listens on).
    std::uint16_t LocalPort() const noexcept;
    // Turns off the small-packet delay (Nagle), for request-reply traffic.
    void SetNoDelay(bool enabled) noexcept;
    // Makes Close reset the connection instead of ending it in order.
    void SetAbortiveClose() noexcept;
    // Ends sending (the peer sees the end of the stream), or both ways.
    void ShutdownSend() noexcept;
    void ShutdownBoth() noexcept;
    void Close() noexcept;

private:
    friend NetStatus Connect(const Endpoint&, int, const CInterrupt*, CSocket&) noexcept;
    friend NetStatus Listen(const Endpoint&, int, CSocket&) noexcept;

    static constexpr std::intptr_t kInvalid = -1;
    std::intptr_t m_handle = kInvalid;
};

// Connects to one address within timeoutMs (-1: the system's own limit).
NetStatus Connect(const Endpoint& remote, int timeoutMs, const CInterrupt* cancel, CSocket& out) noexcept;

// Resolves host and connects to its addresses in turn, all within
// timeoutMs, stopping at the first that answers. The result is that of the
// last address tried (Refused when every one refused). connected, when not
// null, receives the address that answered.
NetStatus ConnectHost(const std::string& host, std::uint16_t port, int timeoutMs, const CInterrupt* cancel,
                      CSocket& out, Endpoint* connected = nullptr) noexcept;

// Listens on a local address (for instance LoopbackEndpoint(false, 0) for a
// free port on 127.0.0.1), with address reuse on.
NetStatus Listen(const Endpoint& local, int backlog, CSocket& out) noexcept;

// Two connected stream sockets, the bytes of each arriving at the other: a
// stand-in for a device's stream in tests. A local socket pair, or on
// Windows the two ends of a loopback TCP connection.
NetStatus SocketPair(CSocket& first, CSocket& second) noexcept;

}  // namespace hublane::net
