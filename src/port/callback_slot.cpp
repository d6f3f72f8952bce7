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

HL_RESULT CCallbackSlot::RunUnlocked(std::unique_lock<std::mutex>& lock, CHost& host, const CEventArgs& event,
                                     bool relock)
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
    if (relock) {
        lock.lock();
    }
    return result;
}

HL_RESULT CCallbackSlot::Dispatch(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                                  CHost& host, bool mayWait, const CEventArgs& event)
{
    if (HeldByOther()) {
        if (mayWait) {
            if (!WaitIdle(lock, changed, host)) {
                return HL_OK;
            }
        } else if (MarkContended()) {
            // The holder now ends its turn under the lock, and so finds the
            // copy before it lets go.
            if (m_callback != nullptr && !host.Stopped()) {
                m_queued.emplace_back(event);
            }
            return HL_OK;
        }
        // Otherwise the holder let go meanwhile: the slot is free.
    }
    Enter();
    CTurnEnd end(*this, lock, changed);
    HL_RESULT result = RunUnlocked(lock, host, event, false);
    if (!lock.owns_lock()) {
        // The one hold of the lock for an uncontended event was the first.
        if (EndUncontended()) {
            end.Disarm();
            return result;
        }
        lock.lock();
    }
    DeliverQueued(lock, host);
    return result;
}

bool CCallbackSlot::WaitIdle(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                             const CHost& host) const
{
    ++m_waiters;
    while (HeldByOther() && !host.Stopped()) {
        // Marked anew before every wait: a holder that took the slot since
        // the last one does not know of this waiter.
        if (MarkContended()) {
            changed.wait(lock);
        }
    }
    --m_waiters;
    return !HeldByOther();
}

bool CCallbackSlot::Take(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, const CHost& host,
                         bool mayWait)
{
    if (HeldByOther() && !(mayWait && WaitIdle(lock, changed, host))) {
        return false;
    }
    Enter();
    return true;
}

void CCallbackSlot::Enter() noexcept
{
    if (Runs() == 0) {
        m_holder = std::this_thread::get_id();
        // Waiters still to wake keep the slot contended.
        m_turn.store(1 | (m_waiters != 0 ? kContended : 0), std::memory_order_release);
    } else {
        // The holder's nested turn; other threads may mark the word meanwhile.
        m_turn.fetch_add(1, std::memory_order_acq_rel);
    }
}

void CCallbackSlot::DeliverQueued(std::unique_lock<std::mutex>& lock, CHost& host)
{
    if (Runs() != 1) {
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
    if (((m_turn.fetch_sub(1, std::memory_order_acq_rel) - 1) & kRunsMask) == 0) {
        // Empty unless the holder was ended before it delivered them.
        m_queued.clear();
        m_holder = std::thread::id();
        m_turn.store(0, std::memory_order_release);
        if (m_waiters != 0) {
            changed.notify_all();
        }
    }
}

}  // namespace hublane
