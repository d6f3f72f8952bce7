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
    // Per thread: how many sections of this gate (shared or exclusive) the
    // thread is inside, event callbacks included. An exclusive entry from
    // inside one would wait for the thread's own call to end, or unload the
    // module whose thread runs the callback, so it is refused instead.
    CThreadCounter m_threadDepth;
};

// A shared section for the lifetime of the guard.
class CSharedEnter {
public:
    explicit CSharedEnter(CCallGate* gate) noexcept;
    ~CSharedEnter();
    CSharedEnter(const CSharedEnter&) = delete;
    CSharedEnter& operator=(const CSharedEnter&) = delete;

private:
    CCallGate* m_gate;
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
