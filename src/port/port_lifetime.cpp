#include "port/port_lifetime.h"

namespace hublane {

CPortLifetime::CDispatchUse::CDispatchUse(CPortLifetime& lifetime, CThreadContext& context,
                                          const void* port) noexcept
    : m_lifetime(lifetime), m_context(context), m_port(port)
{
    m_lifetime.m_useWord.fetch_add(kDispatchUse);
    m_use.Link(m_context, m_port, true);
}

CPortLifetime::CDispatchUse::~CDispatchUse()
{
    m_use.Unlink(m_context);
    m_lifetime.EndUse(COwnUses{m_context, m_port}, kDispatchUse);
}

void CPortLifetime::EndUseUnderLock(const COwnUses& own, std::uint64_t use) noexcept
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_useWord.fetch_sub(use);
    m_useChanged.notify_all();
    if (use == kCallUse) {
        HandBackIfDue(own, lock);
    }
    LeaveOrFree(lock);
}

void CPortLifetime::LeaveOrFree(std::unique_lock<std::mutex>& lock) noexcept
{
    const std::uint64_t word = m_useWord.load();
    const bool free = (word & kControlGone) != 0 && CallUses(word) == 0 && Dispatches(word) == 0;
    lock.unlock();
    if (free) {
        // Nothing may touch this object afterwards: it is part of the port.
        m_owner.Free();
    }
}

HL_RESULT CPortLifetime::HandBack(const COwnUses& own, std::unique_lock<std::mutex>& lock) noexcept
{
    lock.unlock();
    const HL_RESULT result = m_owner.HandBackControl();
    lock.lock();
    m_useWord.fetch_or(kControlGone);
    if (m_waitForEvents) {
        const std::uint64_t ownDispatches = own.Dispatches();
        m_useChanged.wait(lock, [&] { return Dispatches(m_useWord.load()) == ownDispatches; });
    }
    return result;
}

void CPortLifetime::HandBackIfDue(const COwnUses& own, std::unique_lock<std::mutex>& lock) noexcept
{
    if (m_deletePending && m_closer == std::this_thread::get_id() && own.Calls() == 0) {
        m_deletePending = false;
        // The closer's outermost call has left the control and holds none
        // of the port's locks: now it waits for the calls that other
        // threads had started on the port before it left the table.
        m_useChanged.wait(lock, [&] { return CallUses(m_useWord.load()) == 0; });
        static_cast<void>(HandBack(own, lock));
    }
}

void CPortLifetime::Discard() noexcept
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_useWord.fetch_or(kSlowRelease | kControlGone);
    LeaveOrFree(lock);
}

bool CPortLifetime::ClaimClose() noexcept
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closeClaimed) {
        return false;
    }
    m_closeClaimed = true;
    m_closer = std::this_thread::get_id();
    m_useWord.fetch_or(kSlowRelease);
    return true;
}

void CPortLifetime::UnclaimClose() noexcept
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closeClaimed = false;
    m_useWord.fetch_and(~kSlowRelease);
}

HL_RESULT CPortLifetime::FinishClose(const COwnUses& own, bool waitForEvents) noexcept
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_waitForEvents = waitForEvents;
    // The closer's own call is one use; any more on this thread are outer
    // calls that are still inside the control, perhaps holding the
    // operation lock. Waiting for other threads' calls now could wait for a
    // call that waits for that lock, so the outermost call hands over.
    const std::uint64_t ownCalls = own.Calls();
    if (ownCalls > 1) {
        m_deletePending = true;
        return HL_OK;
    }
    m_useChanged.wait(lock, [&] { return CallUses(m_useWord.load()) == ownCalls; });
    return HandBack(own, lock);
}

}  // namespace hublane
