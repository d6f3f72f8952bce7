// The call gate: lets any number of calls run side by side, while the
// exclusive section (start-up and shut-down) waits for every call in flight
// and keeps new ones out until it leaves.
#pragma once

#include "platform/platform.h"

#include <cstdint>

namespace hublane {

struct CCallGate {
    // The gate lock, first in the library's lock order: a shared entry holds
    // it only for one increment; the exclusive holder holds it for its whole
    // section, so that shared entries wait. Re-entrant, so the exclusive
    // holder's own nested calls pass. Nothing takes it while holding another
    // lock of the library.
    CCriticalSection m_moduleLock;
    // Calls that have passed the shared entry and not yet left. Atomic
    // operations only.
    std::int32_t m_activeCalls = 0;
    // 1 while an exclusive holder is inside (from before its wait for the
    // calls in flight to its exit), else 0. Atomic operations only.
    std::int32_t m_exclusive = 0;
    // Per thread: how many sections of this gate (shared or exclusive) the
    // thread is inside, event callbacks included. An exclusive entry from
    // inside one would wait for the thread's own call to end, or unload the
    // module whose thread runs the callback, so it is refused instead.
    CThreadCounter m_threadDepth;
    // Per thread: how many sections of this gate the thread is inside,
    // without the callbacks.
    CThreadCounter m_sectionDepth;
};

// A shared section for the lifetime of the guard.
//
// Two entries do not wait at the gate lock, because the exclusive holder
// they would wait for may itself be waiting for them:
// - a nested entry, made by a thread already inside a section (a callback
//   that runs inside a call, or the exclusive holder's own calls), passes
//   at once: its outer section keeps the exclusive side from starting, or
//   is the exclusive side;
// - an entry from an event callback on a module's thread is refused
//   (Entered() false) while an exclusive holder is inside: that holder may
//   be waiting for the calls in flight, or inside a module's "DeleteControl"
//   or "Terminate", which waits for the module's running events, this
//   callback's among them.
class CSharedEnter {
public:
    explicit CSharedEnter(CCallGate* gate) noexcept;
    ~CSharedEnter();
    CSharedEnter(const CSharedEnter&) = delete;
    CSharedEnter& operator=(const CSharedEnter&) = delete;

    bool Entered() const noexcept { return m_entered; }

private:
    CCallGate* m_gate;
    bool m_entered;
};

// The exclusive section for the lifetime of the guard. Construction enters
// the gate lock and then waits, polling every 10 ms, until no call is in
// flight. A thread that is already inside the gate is not let in (Entered()
// is false) and nothing is waited for.
class CExclusiveEnter {
public:
    explicit CExclusiveEnter(CCallGate* gate) noexcept;
    ~CExclusiveEnter();
    CExclusiveEnter(const CExclusiveEnter&) = delete;
    CExclusiveEnter& operator=(const CExclusiveEnter&) = delete;

    bool Entered() const noexcept { return m_entered; }

private:
    CCallGate* m_gate;
    bool m_entered;
};

}  // namespace hublane
