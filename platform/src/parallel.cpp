// The parts of the open parallel port that are the same on every
// platform: each request goes to its sequence with the port's seam.
#include "platform/parallel.h"

namespace hublane::parallel {

CParallelPort::CParallelPort(IDeviceCalls* calls) noexcept
    : m_calls(calls != nullptr ? calls : &SystemCalls()), m_impl(nullptr)
{
}

CParallelPort::~CParallelPort() { Close(); }

bool CParallelPort::IsOpen() const noexcept { return m_impl != nullptr; }

PortKind CParallelPort::Kind() const noexcept { return Ref().kind; }

ParallelStatus CParallelPort::ReadLines(StatusLines& lines) noexcept
{
    return m_impl == nullptr ? ParallelStatus::Closed : parallel::ReadLines(*m_calls, Ref(), lines);
}

ParallelStatus CParallelPort::PulseInit() noexcept
{
    return m_impl == nullptr ? ParallelStatus::Closed : parallel::PulseInit(*m_calls, Ref());
}

ParallelStatus CParallelPort::ReadReverse(void* buffer, std::size_t capacity, std::size_t& received) noexcept
{
    received = 0;
    return m_impl == nullptr ? ParallelStatus::Closed
                             : parallel::ReadReverse(*m_calls, Ref(), buffer, capacity, received);
}

}  // namespace hublane::parallel
