// The call gate: lets any number of calls run side by side, while the
// exclusive section (start-up and shut-down) waits for every call in flight
// and keeps new ones out until it leaves.
#pragma once

#include "platform/platform.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace hublane {

struct CCallGate {
    // A count of calls, spread over shards so that threads entering at once
    // do not all write one cache line. A thread always uses the same shard;
    // only the sum means anything.
    static constexpr std::size_t kShards = 64;
    struct alignas(64) CShard {
        // Calls past the shared entry that have not yet left.
        std::atomic<std::int32_t> activeCalls{0};
        // Calls anywhere in the library's code (see CHublane::CLibraryCall).
        // Beside activeCalls: a call writes both, so one line moves.
        std::atomic<std::int32_t> callsInLibrary{0};
    };
    // The calling thread's shard. Threads get shards in turn at their first
    // call, so that up to kShards threads never share one.
    CShard& ShardOfThread() noexcept
    {
        std::intptr_t index = m_shardOfThread.Get();
        if (index == 0) {
            index = static_cast<std::intptr_t>(m_nextShard.fetch_add(1) % kShards) + 1;
            m_shardOfThread.Set(index);
        }
        return m_shards[index - 1];
    }
    std::int32_t ActiveCalls() const noexcept;
    std::int32_t CallsInLibrary() const noexcept;
    bool ExclusiveInside() const noexcept { return m_exclusive.load() != 0; }

    // The gate lock, first in the library's lock order. The exclusive
    // holder holds it for its whole section; a shared entry that finds an
    // exclusive holder inside waits on it, and takes it for nothing else.
    // Re-entrant. Nothing takes it while holding another lock of the
    // library.
    CCriticalSection m_moduleLock;
    // 1 while an exclusive holder is inside (from before its wait for the
    // calls in flight to its exit), else 0. Read by every shared entry,
    // written only by the exclusive side: on a line of its own, so that
    // the shards' writes do not push it out of the readers' caches.
    alignas(64) std::atomic<std::int32_t> m_exclusive{0};
    CShard m_shards[kShards];
    // Per thread: how deep the thread is in sections of this gate (shared
    // or exclusive) and in event callbacks, as a depth word
    // (port/thread_depth.h). An exclusive entry from inside either would
    // wait for the thread's own call to end, or unload the module whose
    // thread runs the callback, so it is refused instead.
    CThreadCounter m_threadDepth;
    // Per thread: 1 + the index of its shard; 0 before its first call.
    CThreadCounter m_shardOfThread;
    std::atomic<std::uint32_t> m_nextShard{0};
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
    CCallGate::CShard* m_shard;
    std::intptr_t m_depth;  // the thread's depth word before this entry
    bool m_entered;
};

// The exclusive section for the lifetime of the guard. Construction enters
// the gate lock, marks the gate exclusive and then waits, polling every
// 10 ms, until no call is in flight; before each pause it calls
// whileWaiting(context) if given (shut-down uses it to end the calls that
// block). A thread that is already inside the gate is not let in
// (Entered() is false) and nothing is waited for.
class CExclusiveEnter {
public:
    explicit CExclusiveEnter(CCallGate* gate, void (*whileWaiting)(void*) noexcept = nullptr,
                             void* context = nullptr) noexcept;
    ~CExclusiveEnter();
    CExclusiveEnter(const CExclusiveEnter&) = delete;
    CExclusiveEnter& operator=(const CExclusiveEnter&) = delete;

    bool Entered() const noexcept { return m_entered; }

private:
    CCallGate* m_gate;
    bool m_entered;
};

}  // namespace hublane
