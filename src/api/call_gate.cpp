#include "api/call_gate.h"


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

CSharedEnter::CSharedEnter(CCallGate* gate, CThreadContext& context) noexcept
    : m_gate(gate), m_shard(&gate->ShardOf(context)), m_context(context), m_entered(true)
{
    // Counted first, then the exclusive side asked; the exclusive holder
    // marks the gate before it adds up the counts. Both sides are
    // sequentially consistent, so either it waits for this call or this
    // call sees it.
    if (m_context.InGate()) {
        // A nested entry: the outer section keeps the exclusive side from
        // starting, or is the exclusive side.
        m_shard->activeCalls.fetch_add(1);
    } else if (!m_context.OutsideLibrary()) {
        // From an event callback.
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
    m_context.EnterGate();
}

CSharedEnter::~CSharedEnter()
{
    if (m_entered) {
        m_context.LeaveGate();
        m_shard->activeCalls.fetch_sub(1);
    }
}

CExclusiveEnter::CExclusiveEnter(CCallGate* gate, CThreadContext& context, void (*whileWaiting)(void*) noexcept,
                                 void* waitContext) noexcept
    : m_gate(gate), m_context(context), m_entered(false)
{
    if (!m_context.OutsideLibrary()) {
        return;
    }
    m_gate->m_moduleLock.Enter();
    m_context.EnterGate();
    m_gate->m_exclusive.fetch_add(1);
    m_entered = true;
    while (m_gate->ActiveCalls() > 0) {
        if (whileWaiting != nullptr) {
            whileWaiting(waitContext);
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
        m_context.LeaveGate();
        m_gate->m_moduleLock.Leave();
    }
}

}  // namespace hublane
