// The call gate: lets any number of calls run side by side, while the
// exclusive section (start-up and shut-down) waits for every call in flight
// and keeps new ones out until it leaves. Its lock comes first in the
// library's lock order: docs/internals.md.
#pragma once

#include "context/thread_context.h"
#include "platform/platform.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace hublane {

class CCallGate {
public:
    // The calls in the library, spread over shards so that threads entering
    // at once do not all write one cache line. A thread always uses the same
    // shard; only the sums mean anything.
    //
    // Each shard counts its threads' calls in one word, so that a call
    // writes it once as it comes and once as it goes:
    // - the high half counts shared sections (CSharedEnter), nested ones
    //   too: the exclusive side waits until the sum of these is 0;
    // - the low half counts calls in the library outside a section: start-up
    //   and shut-down, a traced call around its lines (CLibraryCall), and a
    //   shared entry while it waits at the gate lock or once it is refused.
    // A count moves between the halves only whole and is never below 0 in
    // its half, so no half borrows from the other; unloading waits until
    // every word is 0 (CallsInLibrary).
    //
    // Memory order: every count into a section is sequentially consistent
    // and is followed by a sequentially consistent load of m_exclusive; the
    // exclusive side marks m_exclusive, sequentially consistent, before it
    // loads the words, also sequentially consistent. In the single total
    // order of these four, either the entry sees the mark or the exclusive
    // side sees the count, so it never starts beside a call it did not see.
    // Every count out of a section or out of the library is a release, and
    // the loads of the waiting sides are acquires (the exclusive side's are
    // sequentially consistent, which includes it), so whatever a call did
    // happens before what the side that saw its count fall does next.
    // Counts into the library (CLibraryCall) are sequentially consistent as
    // well, so that nothing the call does is moved before them.
    static constexpr std::size_t kShards = 64;
    static constexpr std::uint64_t kInLibrary = 1;
    static constexpr std::uint64_t kInSection = std::uint64_t{1} << 32;
    struct alignas(64) CShard {
        std::atomic<std::uint64_t> calls{0};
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
    // Calls inside a shared section.
    std::int32_t ActiveCalls() const noexcept;
    // Calls anywhere in the library: inside a section or not.
    std::int32_t CallsInLibrary() const noexcept;
    bool ExclusiveInside() const noexcept { return m_exclusive.load() != 0; }

private:
    friend class CSharedEnter;
    friend class CExclusiveEnter;

    // The sums of the shards' high halves (inSection) or whole words.
    std::int32_t Sum(bool inSection) const noexcept;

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

// A shared section for the lifetime of the guard, and the count of the call
// in the library meanwhile: one count as it is made, one as it goes. While
// the entry waits at the gate lock, and after a refusal, the call stays
// counted in the library, outside the section.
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
    CSharedEnter(CCallGate* gate, CThreadContext& context) noexcept
        : m_gate(gate), m_shard(&gate->ShardOf(context)), m_context(context), m_entered(true)
    {
        // Counted first, then the exclusive side asked (see CCallGate::CShard).
        // A nested entry does not ask: its outer section keeps the exclusive
        // side from starting, or is the exclusive side.
        m_shard->calls.fetch_add(CCallGate::kInSection);
        if (!m_context.InGate() && m_gate->m_exclusive.load() != 0) {
            WaitOrRefuse();
            if (!m_entered) {
                return;
            }
        }
        m_context.EnterGate();
    }
    ~CSharedEnter()
    {
        if (m_entered) {
            m_context.LeaveGate();
        }
        m_shard->calls.fetch_sub(m_entered ? CCallGate::kInSection : CCallGate::kInLibrary,
                                 std::memory_order_release);
    }
    CSharedEnter(const CSharedEnter&) = delete;
    CSharedEnter& operator=(const CSharedEnter&) = delete;

    bool Entered() const noexcept { return m_entered; }

private:
    // With an exclusive holder inside: waits until it leaves, or refuses
    // the entry (m_entered false) from an event callback.
    void WaitOrRefuse() noexcept;

    CCallGate* m_gate;
    CCallGate::CShard* m_shard;
    CThreadContext& m_context;
    bool m_entered;
};

// Counts a call in the library, outside any section, for the lifetime of the
// guard: start-up and shut-down; a traced call, whose lines are written
// outside its shared section (a line held in the trace-log library must not
// hold up start-up or shut-down), around them; HL_Open, while it draws the
// handle that its entry line shows.
class CLibraryCall {
public:
    CLibraryCall(CCallGate& gate, CThreadContext& context) noexcept;
    ~CLibraryCall();
    CLibraryCall(const CLibraryCall&) = delete;
    CLibraryCall& operator=(const CLibraryCall&) = delete;

private:
    CCallGate::CShard& m_shard;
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
