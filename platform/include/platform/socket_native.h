// The few socket primitives that differ per platform, beneath the portable
// part of socket.cpp (addresses, name resolution, the outlines of connect
// and listen, the loops of deadlines, retries and cancellation). For the
// socket layer only; one implementation in posix/socket_posix.cpp and one
// in win32/socket_win32.cpp, and the system's socket headers in each
// directory's socket_os.h.
#pragma once

#include "platform/socket.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace hublane::net::native {

// A call's time limit: none for a negative timeout.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;
    explicit Deadline(int timeoutMs) noexcept
        : m_bounded(timeoutMs >= 0), m_end(Clock::now() + std::chrono::milliseconds(m_bounded ? timeoutMs : 0))
    {
    }
    // Milliseconds left, rounded up so that a wait never ends just early;
    // -1 without a limit; 0 once it has passed.
    int Left() const noexcept
    {
        if (!m_bounded) {
            return -1;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_end - Clock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(left) + 1;
    }
    bool Passed() const noexcept { return m_bounded && Left() == 0; }

private:
    bool m_bounded;
    Clock::time_point m_end;
};

// The system's error number of the calling thread's last failed socket
// call, and what it means here.
int LastError() noexcept;
NetStatus FromError(int error) noexcept;
// What an error of getaddrinfo means here.
NetStatus FromResolveError(int error) noexcept;

// A new TCP socket of the address family, non-blocking and not inherited
// by child processes; -1 on failure, with the reason in LastError.
std::intptr_t NewStreamSocket(int family) noexcept;
// Whether a connect on a non-blocking socket that failed with error goes
// on in the background (FinishConnect waits for it).
bool ConnectPending(int error) noexcept;
// The options of a listening socket: address reuse in the form that lets
// no other socket take the port, and IPv6 only on an IPv6 socket.
void SetListenOptions(std::intptr_t handle, int family) noexcept;

enum class WaitKind { Read, Write, Connect };

// Waits until the socket is ready for kind, the interrupt fires (Cancelled)
// or timeoutMs pass (Timeout; -1 waits without limit). Ok only when the
// socket itself is ready (for Connect: connected or failed).
NetStatus WaitFor(std::intptr_t handle, WaitKind kind, int timeoutMs, const CInterrupt* cancel) noexcept;

// Waits for a connect started without blocking to finish. Ok once
// connected; Timeout or Cancelled from the wait; otherwise Failed, with the
// system's error number for the connect in error, for the caller's family
// to translate.
NetStatus FinishConnect(std::intptr_t handle, int timeoutMs, const CInterrupt* cancel, int& error) noexcept;

// One non-blocking attempt each. wouldBlock is set, with Ok, when nothing
// could be done now. TryReceive answers Closed at the peer's orderly end.
NetStatus TrySend(std::intptr_t handle, const void* data, std::size_t length, std::size_t& written,
                  bool& wouldBlock) noexcept;
NetStatus TryReceive(std::intptr_t handle, void* buffer, std::size_t capacity, std::size_t& received,
                     bool& wouldBlock) noexcept;
NetStatus TryAccept(std::intptr_t handle, std::intptr_t& accepted, bool& wouldBlock) noexcept;

}  // namespace hublane::net::native
