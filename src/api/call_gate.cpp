#include "api/call_gate.h"

#include "port/thread_depth.h"

namespace hublane {

std::int32_t CCallGate::ActiveCalls() const noexcept
{
    std::int32_t sum = 0;
    for (const CShard& shard : m_shards) {
        sum += shard.activeCalls.load();
    }
    return sum;
}

std::int32_t CCallGate::CallsInLibrary() const noexcept
{
    std::int32_t sum = 0;
    for (const CShard& shard : m_shards) {
        sum += shard.callsInLibrary.load();
    }
    return sum;
}

CSharedEnter::CSharedEnter(CCallGate* gate) noexcept
    : m_gate(gate),
      m_shard(&gate->ShardOfThread()),
      m_depth(gate->m_threadDepth.Get()),
      m_entered(true)
{
    // Counted first, then the exclusive side asked; the exclusive holder
    // marks the gate before it adds up the counts. Both sides are
    // sequentially consistent, so either it waits for this call or this
    // call sees it.
    if (SectionsIn(m_depth) > 0) {
        // A nested entry: the outer section keeps the exclusive side from
        // starting, or is the exclusive side.
        m_shard->activeCalls.fetch_add(1);
    } else if (m_depth > 0) {
        m_shard->activeCalls.fetch_add(1);
        if (m_gate->m_exclusive.load() != 0) {
            m_shard->activeCalls.fetch_sub(1);
            m_entered = false;
            return;
        }
    } else {
        for (;;) {
            m_shard->activeCalls.fetch_add(1);
            if (m_gate->m_exclusive.load() == 0) {
                break;
            }
            // Out of the way of the holder's wait, then wait for it to leave.
            m_shard->activeCalls.fetch_sub(1);
            m_gate->m_moduleLock.Enter();
            m_gate->m_moduleLock.Leave();
        }
    }
    m_gate->m_threadDepth.Set(m_depth + 1);
}

CSharedEnter::~CSharedEnter()
{
    if (m_entered) {
        m_gate->m_threadDepth.Set(m_depth);
        m_shard->activeCalls.fetch_sub(1);
    }
}

CExclusiveEnter::CExclusiveEnter(CCallGate* gate, void (*whileWaiting)(void*) noexcept, void* context) noexcept
    : m_gate(gate), m_entered(false)
{
    if (m_gate->m_threadDepth.Get() > 0) {
        return;
    }
    m_gate->m_moduleLock.Enter();
    m_gate->m_threadDepth.Add(1);
    m_gate->m_exclusive.fetch_add(1);
    m_entered = true;
    while (m_gate->ActiveCalls() > 0) {
        if (whileWaiting != nullptr) {
            whileWaiting(context);
        }
        SleepPollInterval();
    }
}

CExclusiveEnter::~CExclusiveEnter()
{
    if (m_entered) {
        // Released before the gate lock: a callback's entry that reads 0
        // here sees everything this section changed, and shared entries
        // waiting on the lock find the gate open when they get it.
        m_gate->m_exclusive.fetch_sub(1);
        m_gate->m_threadDepth.Add(-1);
        m_gate->m_moduleLock.Leave();
    }
}

}  // namespace hublane
