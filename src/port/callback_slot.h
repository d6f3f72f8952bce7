// The turn of one application callback: a connection's callback of one
// event class, or a module binding's module-level callback.
//
// Callbacks of one slot run one at a time. The thread that runs one holds
// the slot, re-entrantly: the callback may raise another event of its slot
// on its own thread, and that runs at once, nested.
//
// No thread waits for another thread's callback while it may be holding
// something that callback needs. A thread inside the library (in a call,
// or in a callback) may hold an operation lock, another slot, or a use of
// a connection that a close waits for; a callback calling back into the
// library may wait for any of these. So:
// - an event for a slot that another thread holds waits for the slot only
//   on a thread outside the library (a module's own event thread); on a
//   thread inside the library it leaves a copy of itself with the slot and
//   answers HL_OK, and the holder delivers the copies, in the order they
//   came, before it lets go of the slot;
// - a registration waits for the old callback to return only when it is a
//   call of its own, not made from inside a callback or another call.
// Waits end early once the slot's owner stops delivering (a connection
// being closed): a close may be waiting for the waiter.
//
// A callback may end its own thread (pthread_exit: glibc unwinds the
// thread's stack). The unwinding passes through here and lets go of the
// slot on its way; the events left with that thread are dropped, since a
// thread being ended can run no more callbacks, and their module had
// HL_OK for them already.
//
// A slot has no lock of its own: its fields are guarded by the owner's
// mutex, which every member below expects to be held through `lock`, and
// waits use the owner's condition variable. One exception keeps an event to
// one hold of that mutex: the turn word (m_turn). A turn is taken under the
// mutex, but the holder's outermost turn ends without it, by one compare and
// exchange, unless someone marked the word contended (under the mutex) to
// leave an event or to wait; then it ends under the mutex. Lock order and
// waits: docs/internals.md.
#pragma once

#include <hublane/hublane.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace hublane {

// The five arguments of an event, as the module raised it.
struct CEventArgs {
    std::uint32_t code = 0;
    std::uint32_t paramCount = 0;
    const std::uint32_t* params = nullptr;
    std::uint32_t dataLength = 0;
    const void* data = nullptr;
};

class CCallbackSlot {
public:
    // What the slot needs from its owner.
    class CHost {
    public:
        // With the owner's mutex held: no callback may start any more. A
        // field, not a virtual call: every event asks.
        bool Stopped() const noexcept { return m_stopped; }
        // Without the owner's mutex: writes the event record and calls the
        // callback; its result, HL_ERR_FAILED if it throws. Lets only the
        // unwinding of a thread being ended pass (see RethrowThreadExit).
        virtual HL_RESULT Run(HL_EVENT_CALLBACK callback, void* userData, const CEventArgs& event) = 0;

    protected:
        ~CHost() = default;
        // With the owner's mutex held: from now on no callback starts.
        void MarkStopped() noexcept { m_stopped = true; }

    private:
        bool m_stopped = false;  // guarded by the owner's mutex
    };

    // With the owner's mutex held: registers callback with its user data,
    // replacing the earlier one; a null callback means none. The old one
    // may still be running (see WaitIdle).
    void SetCallback(HL_EVENT_CALLBACK callback, void* userData) noexcept
    {
        m_callback = callback;
        m_userData = userData;
    }
    void ClearCallback() noexcept { SetCallback(nullptr, nullptr); }

    // Delivers one event to the current callback (HL_OK without one) and
    // returns the callback's result, or HL_OK when the event was left with
    // the holder. mayWait: the calling thread is outside the library.
    // Throws std::bad_alloc when the copy cannot be made; the event is then
    // not delivered.
    HL_RESULT Dispatch(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, CHost& host,
                       bool mayWait, const CEventArgs& event);

    // For a registration that has just replaced or cleared the callback:
    // waits until the old one is not running on another thread. Returns
    // false if the owner stopped delivering first.
    bool WaitIdle(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, const CHost& host) const;

    // Holds the slot for the calling thread for a scope, so that events
    // wait, or are left with it, meanwhile. Waits for another holder when
    // mayWait; otherwise holds nothing if another thread holds it. Release
    // ends the hold, the outermost one delivering the events left
    // meanwhile; a hold whose scope ends unreleased (its thread is being
    // ended) delivers nothing.
    class CHold {
    public:
        CHold(CCallbackSlot& slot, std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
              CHost& host, bool mayWait);
        ~CHold();
        CHold(const CHold&) = delete;
        CHold& operator=(const CHold&) = delete;
        // With the lock held.
        void Release();

    private:
        CCallbackSlot& m_slot;
        std::unique_lock<std::mutex>& m_lock;
        std::condition_variable& m_changed;
        CHost& m_host;
        bool m_held;
    };

private:
    // An event left with the holder: a copy that owns its words and data,
    // since the module's buffers are gone once it has its HL_OK.
    struct CQueuedEvent {
        std::uint32_t code = 0;
        std::uint32_t paramCount = 0;
        bool hasParams = false;
        std::vector<std::uint32_t> params;
        std::uint32_t dataLength = 0;
        bool hasData = false;
        std::vector<unsigned char> data;

        explicit CQueuedEvent(const CEventArgs& event);
        CEventArgs Args() const noexcept;
    };

    // Ends one turn of the holder when it goes out of scope, on every way
    // out, also when a callback's unwinding left the lock let go.
    class CTurnEnd {
    public:
        CTurnEnd(CCallbackSlot& slot, std::unique_lock<std::mutex>& lock,
                 std::condition_variable& changed) noexcept
            : m_slot(slot), m_lock(lock), m_changed(changed)
        {
        }
        ~CTurnEnd()
        {
            if (m_armed) {
                m_slot.EndTurn(m_lock, m_changed);
            }
        }
        CTurnEnd(const CTurnEnd&) = delete;
        CTurnEnd& operator=(const CTurnEnd&) = delete;
        // The turn has ended already (EndUncontended).
        void Disarm() noexcept { m_armed = false; }

    private:
        CCallbackSlot& m_slot;
        std::unique_lock<std::mutex>& m_lock;
        std::condition_variable& m_changed;
        bool m_armed = true;
    };

    // Takes a turn for the calling thread: waits for another holder when
    // mayWait; otherwise false if another thread holds the slot (and
    // nothing is taken).
    bool Take(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, const CHost& host,
              bool mayWait);
    // With the lock held, the slot free or held by the calling thread: one
    // more turn for it.
    void Enter() noexcept;
    // Without the lock, by the holder: ends its outermost turn if no one
    // marked the slot contended; false (nothing changed) otherwise.
    bool EndUncontended() noexcept
    {
        std::uint32_t outermost = 1;
        return m_turn.compare_exchange_strong(outermost, 0, std::memory_order_acq_rel, std::memory_order_relaxed);
    }
    // Ends one turn of the holder (a Take or a run) without delivering
    // anything, with the lock held or let go: the end of every turn, and
    // all of it for a thread being ended. Without the lock, an uncontended
    // turn ends without taking it; otherwise the lock is held on return.
    void EndTurn(std::unique_lock<std::mutex>& lock, std::condition_variable& changed) noexcept;

    // With the lock held.
    std::uint32_t Runs() const noexcept { return m_turn.load(std::memory_order_acquire) & kRunsMask; }
    bool HeldByOther() const noexcept { return Runs() > 0 && m_holder != std::this_thread::get_id(); }
    // With the lock held, for a thread that will wait for the holder or
    // leave an event with it: makes the holder end its turn under the lock.
    // False if the holder has let go meanwhile (the slot is free).
    bool MarkContended() const noexcept
    {
        return (m_turn.fetch_or(kContended, std::memory_order_acq_rel) & kRunsMask) != 0;
    }
    // Calls the current callback with the lock let go; the lock is held
    // again on return (not when the thread is being ended inside it).
    // relock false: the lock stays let go after the callback (it was let go
    // unless it is still held on return).
    HL_RESULT RunUnlocked(std::unique_lock<std::mutex>& lock, CHost& host, const CEventArgs& event,
                          bool relock = true);
    // In the holder's outermost turn: delivers the events left meanwhile.
    void DeliverQueued(std::unique_lock<std::mutex>& lock, CHost& host);

    // The registered callback and its user data. Guarded by the owner's
    // mutex.
    HL_EVENT_CALLBACK m_callback = nullptr;
    void* m_userData = nullptr;
    // The holder: written under the mutex when a turn is taken from a free
    // slot, read under the mutex, and only meaningful while Runs() > 0.
    std::thread::id m_holder;
    // The turn word: how deep the holder is in the slot (0: free), and
    // kContended once a thread has left an event or waits. Changed under the
    // mutex, except by the holder ending its turns; so a holder whose word
    // is 1 and uncontended ends its turn with one compare and exchange.
    static constexpr std::uint32_t kContended = 0x80000000u;
    static constexpr std::uint32_t kRunsMask = ~kContended;
    mutable std::atomic<std::uint32_t> m_turn{0};
    // Threads waiting for the slot to be let go, so that letting go wakes
    // someone only when someone waits.
    mutable std::uint32_t m_waiters = 0;
    // Events left with the holder, oldest first. A list: unlike a deque,
    // an empty one allocates nothing, so owners are made without throwing.
    std::list<CQueuedEvent> m_queued;
};

}  // namespace hublane
