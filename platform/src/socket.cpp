// The portable part of the socket layer: the loops that retry a
// non-blocking attempt, wait for readiness within a deadline and honour a
// CInterrupt, on top of the platform primitives of socket_native.h.
#include "platform/socket.h"

#include "platform/socket_native.h"

namespace hublane::net {

namespace {

using native::Deadline;

enum class Step { Done, Again, Wait };

// Runs attempt until it is done, waiting for kind whenever it would block.
// attempt(status) sets status and says what to do next.
template <class Attempt>
NetStatus Retry(std::intptr_t handle, native::WaitKind kind, int timeoutMs, const CInterrupt* cancel,
                Attempt&& attempt) noexcept
{
    const Deadline deadline(timeoutMs);
    for (;;) {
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
        if (deadline.Passed()) {
            return NetStatus::Timeout;
        }
        const NetStatus waited = native::WaitFor(handle, kind, deadline.Left(), cancel);
        if (waited != NetStatus::Ok) {
            return waited;
        }
    }
}

}  // namespace

NetStatus CSocket::SendAll(const void* data, std::size_t length, std::size_t& sent, int timeoutMs,
                           const CInterrupt* cancel) noexcept
{
    sent = 0;
    if (!IsOpen()) {
        return NetStatus::Reset;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    return Retry(m_handle, native::WaitKind::Write, timeoutMs, cancel, [&](NetStatus& status) {
        if (sent == length) {
            return Step::Done;
        }
        std::size_t written = 0;
        bool wouldBlock = false;
        status = native::TrySend(m_handle, bytes + sent, length - sent, written, wouldBlock);
        if (wouldBlock) {
            return Step::Wait;
        }
        if (status != NetStatus::Ok) {
            return Step::Done;
        }
        sent += written;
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
    if (capacity == 0) {
        return NetStatus::Ok;
    }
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
    return Retry(m_handle, native::WaitKind::Read, timeoutMs, cancel, [&](NetStatus& status) {
        bool wouldBlock = false;
        std::intptr_t accepted = kInvalid;
        status = native::TryAccept(m_handle, accepted, wouldBlock);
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
    const Deadline deadline(timeoutMs);
    for (const Endpoint& candidate : candidates) {
        if (deadline.Passed()) {
            return NetStatus::Timeout;
        }
        status = Connect(candidate, deadline.Left(), cancel, out);
        if (status == NetStatus::Ok && connected != nullptr) {
            *connected = candidate;
        }
        if (status == NetStatus::Ok || status == NetStatus::Cancelled) {
            return status;
        }
    }
    return status;
}

}  // namespace hublane::net
