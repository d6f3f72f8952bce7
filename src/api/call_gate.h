// The call gate: lets any number of calls run side by side, while the
// exclusive section (start-up and shut-down) waits for every call in flight
// and keeps new ones out until it leaves. Its lock comes first in the
// library's lock order: docs/internals.md.
#pragma once

#include "api/thread_context.h"
#include "platform/platform.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace hublane {

class CCallGate {
public:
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

    CCallGate() noexcept = default;
    CCallGate(const CCallGate&) = delete;
    CCallGate& operator=(const CCallGate&) = delete;

    // The calling thread's shard, kept in its context. Threads get shards
    // in turn at their first call, so that up to kShards threads never
    // share one.
    CShard& ShardOf(CThreadContext& context) noexcept
    {
        std::uint32_t shard = context.Shard();
        if (shard == 0) {
            shard = m_nextShard.fetch_add(1) % kShards + 1;
            context.SetShard(shard);
        }
        return m_shards[shard - 1];
    }
    std::int32_t ActiveCalls() const noexcept;
    std::int32_t CallsInLibrary() const noexcept;
    bool ExclusiveInside() const noexcept { return m_exclusive.load() != 0; }

private:
    friend class CSharedEnter;
    friend class CExclusiveEnter;

    // m_moduleLock is the gate lock: it guards the whole gate, not a module
    // table. First in the library's lock order. The exclusive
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
    // context: the calling thread's (CThreadContext::CScope).
    CSharedEnter(CCallGate* gate, CThreadContext& context) noexcept;
    ~CSharedEnter();
    CSharedEnter(const CSharedEnter&) = delete;
    CSharedEnter& operator=(const CSharedEnter&) = delete;

    bool Entered() const noexcept { return m_entered; }

private:
    CCallGate* m_gate;
    CCallGate::CShard* m_shard;
    CThreadContext& m_context;
    bool m_entered;
};

// The exclusive section for the lifetime of the guard. Construction enters
// the gate lock, marks the gate exclusive and then waits, polling every
// 10 ms, until no call is in flight; before each pause it calls
// whileWaiting(waitContext) if given (shut-down uses it to end the calls that
// block). A thread that is already inside the gate is not let in
// (Entered() is false) and nothing is waited for.
class CExclusiveEnter {
public:
    CExclusiveEnter(CCallGate* gate, CThreadContext& context, void (*whileWaiting)(void*) noexcept = nullptr,
                    void* waitContext = nullptr) noexcept;
    ~CExclusiveEnter();
    CExclusiveEnter(const CExclusiveEnter&) = delete;
    CExclusiveEnter& operator=(const CExclusiveEnter&) = delete;

    bool Entered() const noexcept { return m_entered; }

private:
    CCallGate* m_gate;
    CThreadContext& m_context;
    bool m_entered;
};

}  // namespace hublane
