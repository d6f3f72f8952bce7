#include "port/callback_slot.h"

#include <cstring>

namespace hublane {

CCallbackSlot::CQueuedEvent::CQueuedEvent(const CEventArgs& event)
    : code(event.code), paramCount(event.paramCount), hasParams(event.params != nullptr),
      dataLength(event.dataLength), hasData(event.data != nullptr)
{
    // A null pointer stays null, so that the record and the callback see
    // the event as it was raised.
    if (hasParams) {
        params.assign(event.params, event.params + event.paramCount);
    }
    if (hasData) {
        const auto* bytes = static_cast<const unsigned char*>(event.data);
        data.assign(bytes, bytes + event.dataLength);
    }
}

CEventArgs CCallbackSlot::CQueuedEvent::Args() const noexcept
{
    CEventArgs args;
    args.code = code;
    args.paramCount = paramCount;
    // A count of 0 with a pointer given still hands over a pointer.
    static const std::uint32_t kNoWords[1] = {0};
    static const unsigned char kNoBytes[1] = {0};
    args.params = hasParams ? (params.empty() ? kNoWords : params.data()) : nullptr;
    args.dataLength = dataLength;
    args.data = hasData ? (data.empty() ? kNoBytes : data.data()) : nullptr;
    return args;
}

HL_RESULT CCallbackSlot::RunUnlocked(std::unique_lock<std::mutex>& lock, CHost& host, const CEventArgs& event)
{
    // Read under the lock at the moment of the call: a registration that
    // has returned is never overtaken by its old callback.
    if (m_callback == nullptr || host.Stopped()) {
        return HL_OK;
    }
    HL_EVENT_CALLBACK current = m_callback;
    void* user = m_userData;
    lock.unlock();
    HL_RESULT result = host.Run(current, user, event);
    lock.lock();
    return result;
}

HL_RESULT CCallbackSlot::Dispatch(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                                  CHost& host, bool mayWait, const CEventArgs& event)
{
    if (HeldByOther()) {
        if (!mayWait) {
            if (m_callback != nullptr && !host.Stopped()) {
                m_queued.emplace_back(event);
            }
            return HL_OK;
        }
        ++m_waiters;
        changed.wait(lock, [&] { return m_runs == 0 || host.Stopped(); });
        --m_waiters;
        if (m_runs != 0) {
            return HL_OK;
        }
    }
    m_holder = std::this_thread::get_id();
    ++m_runs;
    CTurnEnd end(*this, lock, changed);
    HL_RESULT result = RunUnlocked(lock, host, event);
    DeliverQueued(lock, host);
    return result;
}

bool CCallbackSlot::WaitIdle(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                             const CHost& host) const
{
    ++m_waiters;
    changed.wait(lock, [&] { return !HeldByOther() || host.Stopped(); });
    --m_waiters;
    return !HeldByOther();
}

bool CCallbackSlot::Take(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, const CHost& host,
                         bool mayWait)
{
    if (HeldByOther() && !(mayWait && WaitIdle(lock, changed, host))) {
        return false;
    }
    m_holder = std::this_thread::get_id();
    ++m_runs;
    return true;
}

void CCallbackSlot::DeliverQueued(std::unique_lock<std::mutex>& lock, CHost& host)
{
    if (m_runs != 1) {
        return;
    }
    // Still held while the copies go out, so that they keep their order
    // against events that come meanwhile. Their callbacks' results have no
    // one to go to: the module had HL_OK already.
    while (!m_queued.empty()) {
        CQueuedEvent copy = std::move(m_queued.front());
        m_queued.pop_front();
        static_cast<void>(RunUnlocked(lock, host, copy.Args()));
    }
}

CCallbackSlot::CHold::CHold(CCallbackSlot& slot, std::unique_lock<std::mutex>& lock,
                            std::condition_variable& changed, CHost& host, bool mayWait)
    : m_slot(slot), m_lock(lock), m_changed(changed), m_host(host), m_held(slot.Take(lock, changed, host, mayWait))
{
}

CCallbackSlot::CHold::~CHold()
{
    if (m_held) {
        m_slot.EndTurn(m_lock, m_changed);
    }
}

void CCallbackSlot::CHold::Release()
{
    if (m_held) {
        m_held = false;
        CTurnEnd end(m_slot, m_lock, m_changed);
        m_slot.DeliverQueued(m_lock, m_host);
    }
}

void CCallbackSlot::EndTurn(std::unique_lock<std::mutex>& lock, std::condition_variable& changed) noexcept
{
    if (!lock.owns_lock()) {
        lock.lock();
    }
    if (--m_runs == 0) {
        // Empty unless the holder was ended before it delivered them.
        m_queued.clear();
        m_holder = std::thread::id();
        if (m_waiters != 0) {
            changed.notify_all();
        }
    }
}

}  // namespace hublane
