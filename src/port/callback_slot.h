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
// waits use the owner's condition variable. Lock order and waits:
// docs/internals.md.
#pragma once

#include <hublane/hublane.h>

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
        // With the owner's mutex held: no callback may start any more.
        virtual bool Stopped() const noexcept = 0;
        // Without the owner's mutex: writes the event record and calls the
        // callback; its result, HL_ERR_FAILED if it throws. Lets only the
        // unwinding of a thread being ended pass (see RethrowThreadExit).
        virtual HL_RESULT Run(HL_EVENT_CALLBACK callback, void* userData, const CEventArgs& event) = 0;

    protected:
        ~CHost() = default;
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
        ~CTurnEnd() { m_slot.EndTurn(m_lock, m_changed); }
        CTurnEnd(const CTurnEnd&) = delete;
        CTurnEnd& operator=(const CTurnEnd&) = delete;

    private:
        CCallbackSlot& m_slot;
        std::unique_lock<std::mutex>& m_lock;
        std::condition_variable& m_changed;
    };

    // Takes a turn for the calling thread: waits for another holder when
    // mayWait; otherwise false if another thread holds the slot (and
    // nothing is taken).
    bool Take(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, const CHost& host,
              bool mayWait);
    // Ends one turn of the holder (a Take or a run) without delivering
    // anything, with the lock held or let go (it is held on return): the
    // end of every turn, and all of it for a thread being ended.
    void EndTurn(std::unique_lock<std::mutex>& lock, std::condition_variable& changed) noexcept;

    bool HeldByOther() const noexcept { return m_runs > 0 && m_holder != std::this_thread::get_id(); }
    // Calls the current callback with the lock let go; the lock is held
    // again on return (not when the thread is being ended inside it).
    HL_RESULT RunUnlocked(std::unique_lock<std::mutex>& lock, CHost& host, const CEventArgs& event);
    // In the holder's outermost turn: delivers the events left meanwhile.
    void DeliverQueued(std::unique_lock<std::mutex>& lock, CHost& host);

    // The registered callback and its user data. Guarded by the owner's
    // mutex.
    HL_EVENT_CALLBACK m_callback = nullptr;
    void* m_userData = nullptr;
    std::thread::id m_holder;
    std::uint32_t m_runs = 0;  // how deep the holder is in the slot; 0: free
    // Threads waiting for the slot to be let go, so that letting go wakes
    // someone only when someone waits.
    mutable std::uint32_t m_waiters = 0;
    // Events left with the holder, oldest first. A list: unlike a deque,
    // an empty one allocates nothing, so owners are made without throwing.
    std::list<CQueuedEvent> m_queued;
};

}  // namespace hublane
