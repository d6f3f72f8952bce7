// A connection's lifetime: the uses that keep it, its close, the hand-back
// of its control and the freeing of its port. Part of CPort (port/port.h).
// Its lock, its waits and why they cannot close a cycle: docs/internals.md.
//
// A port is in use by every call that found it in the connection table
// and by every event dispatch in progress. Closing takes it out of the
// table first, so no new call finds it; the control goes back to its
// module once no other thread's call uses it; the port is freed when the
// last use ends. A close made from inside a call on the same port and
// thread cannot wait for that call: the control then goes back when the
// outermost call on that thread leaves.
//
// Uses are counted in one atomic word, so that a call that finds the port
// and leaves it again takes no lock; each use is also a frame on its
// thread's stack (a CPortUse), chained in the thread's context, so that a
// close can tell its own thread's uses from other threads'. Once a close is
// claimed (or the port is being discarded) every use ends under m_mutex.
#pragma once

#include "context/thread_context.h"

#include <hublane/hublane.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace hublane {

class CPortLifetime {
public:
    // What the lifetime needs from the port it keeps.
    class COwner {
    public:
        // Hands the control to the module's "DeleteControl": its result,
        // HL_ERR_FAILED if it throws. Called once, with no lock held.
        virtual HL_RESULT HandBackControl() noexcept = 0;
        // Frees the port, lifetime and all: called once, by the end of the
        // last use of a port whose control is gone (or never was). The one
        // place a port is deleted.
        virtual void Free() noexcept = 0;

    protected:
        ~COwner() = default;
    };

    // The calling thread's own uses of the port: its context, and the
    // address its CPortUse frames carry for the port.
    struct COwnUses {
        const CThreadContext& context;
        const void* port;
        std::uint64_t Calls() const noexcept { return context.UsesOf(port, false); }
        std::uint64_t Dispatches() const noexcept { return context.UsesOf(port, true); }
    };

    explicit CPortLifetime(COwner& owner) noexcept : m_owner(owner) {}
    CPortLifetime(const CPortLifetime&) = delete;
    CPortLifetime& operator=(const CPortLifetime&) = delete;

    // Counts a use by a call. The caller makes sure the port is alive (it
    // holds the table lock while the port is listed) and links a CPortUse.
    void AddCallUse() noexcept { m_useWord.fetch_add(kCallUse); }
    // Ends a call use whose CPortUse is unlinked; may hand the control back
    // and free the port. The caller must not touch the port afterwards.
    void EndCallUse(const COwnUses& own) noexcept { EndUse(own, kCallUse); }

    // An event dispatch in progress keeps the port alive: counts a use and
    // links its frame for the scope.
    class CDispatchUse {
    public:
        CDispatchUse(CPortLifetime& lifetime, CThreadContext& context, const void* port) noexcept;
        ~CDispatchUse();
        CDispatchUse(const CDispatchUse&) = delete;
        CDispatchUse& operator=(const CDispatchUse&) = delete;

    private:
        CPortLifetime& m_lifetime;
        CThreadContext& m_context;
        const void* m_port;
        CPortUse m_use;
    };

    // Claims the close for the calling thread's call: false when another
    // close has claimed it already.
    bool ClaimClose() noexcept;
    // Gives the claim back (the control refused to close the port).
    void UnclaimClose() noexcept;
    // A close has been claimed and not given back: the connection takes no
    // new call.
    bool CloseStarted() const noexcept { return (m_useWord.load() & kSlowRelease) != 0; }
    // After the port left the table and its callbacks were stopped: waits
    // until no other thread's call uses it, then hands the control back,
    // waits for event dispatches still running on other threads, and
    // returns the "DeleteControl" result; or, when outer calls on this
    // thread still use the port, returns HL_OK at once and leaves all of
    // that to the outermost one as it leaves. waitForEvents false (at
    // HL_Terminate, whose exclusive section a callback's own calls would
    // wait for) skips the wait for dispatches.
    HL_RESULT FinishClose(const COwnUses& own, bool waitForEvents) noexcept;
    // For a port that never entered the table: its control is gone (or
    // never was); the port is freed once no event dispatch uses it.
    void Discard() noexcept;

private:
    // The use word: call uses in the low bits, dispatches above them, and
    // two flags.
    static constexpr std::uint64_t kCallUse = 1;
    static constexpr std::uint64_t kDispatchUse = std::uint64_t{1} << 31;
    static constexpr std::uint64_t kUseMask = kDispatchUse - 1;
    // Uses end under m_mutex: a close may wait for them, or the port may be
    // freed by the last one.
    static constexpr std::uint64_t kSlowRelease = std::uint64_t{1} << 63;
    // The control has gone back (or never was): the uses alone keep the
    // port.
    static constexpr std::uint64_t kControlGone = std::uint64_t{1} << 62;
    static std::uint64_t CallUses(std::uint64_t word) noexcept { return word & kUseMask; }
    static std::uint64_t Dispatches(std::uint64_t word) noexcept { return (word >> 31) & kUseMask; }

    // Ends one use (kCallUse or kDispatchUse) whose CPortUse is unlinked.
    // Without a close or a discard under way nobody waits for the use and
    // it cannot be the port's last: one atomic step, inline. The flag is
    // set under m_mutex, and a step that raced it fails and ends the use
    // in EndUseUnderLock.
    void EndUse(const COwnUses& own, std::uint64_t use) noexcept
    {
        std::uint64_t word = m_useWord.load();
        while ((word & kSlowRelease) == 0) {
            if (m_useWord.compare_exchange_weak(word, word - use)) {
                return;
            }
        }
        EndUseUnderLock(own, use);
    }
    // The rest of EndUse, once a close or a discard is under way.
    void EndUseUnderLock(const COwnUses& own, std::uint64_t use) noexcept;
    // Both with m_mutex held by lock. Hands the control back (outside the
    // lock), then waits until no other thread's event dispatch is still
    // running: the module sends none after the control is deleted, and a
    // callback must not outlive the close.
    HL_RESULT HandBack(const COwnUses& own, std::unique_lock<std::mutex>& lock) noexcept;
    // Hands the control back if a deferred close is due and the calling
    // thread is the closer with no use left.
    void HandBackIfDue(const COwnUses& own, std::unique_lock<std::mutex>& lock) noexcept;
    // With m_mutex held by lock: lets go of it and, when the control is gone
    // and no use is left, frees the port.
    void LeaveOrFree(std::unique_lock<std::mutex>& lock) noexcept;

    COwner& m_owner;
    // Guards the fields below and the slow end of uses. A leaf: nothing
    // else is locked while it is held, and no module or application code
    // runs under it.
    std::mutex m_mutex;
    std::condition_variable m_useChanged;
    std::thread::id m_closer;
    bool m_closeClaimed = false;
    bool m_deletePending = false;  // the outermost call on the closer's thread hands the control back
    bool m_waitForEvents = true;
    // The use word (see kCallUse), last: CPort places it on one cache line
    // with the operations' hot fields. Changed with atomic
    // read-modify-writes; once kSlowRelease is set, only under m_mutex.
    std::atomic<std::uint64_t> m_useWord{0};
};

}  // namespace hublane
