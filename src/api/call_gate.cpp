#include "api/call_gate.h"

namespace hublane {

CSharedEnter::CSharedEnter(CCallGate* gate) noexcept : m_gate(gate), m_entered(true)
{
    if (m_gate->m_sectionDepth.Get() > 0) {
        AtomicIncrement(&m_gate->m_activeCalls);
    } else if (m_gate->m_threadDepth.Get() > 0) {
        // Counted first, then the exclusive side asked: an exclusive holder
        // sets m_exclusive before it reads the count, so either it waits
        // for this call or this call sees it (both are sequentially
        // consistent).
        AtomicIncrement(&m_gate->m_activeCalls);
        if (AtomicRead(&m_gate->m_exclusive) != 0) {
            AtomicDecrement(&m_gate->m_activeCalls);
            m_entered = false;
            return;
        }
    } else {
        m_gate->m_moduleLock.Enter();
        AtomicIncrement(&m_gate->m_activeCalls);
        m_gate->m_moduleLock.Leave();
    }
    m_gate->m_threadDepth.Add(1);
    m_gate->m_sectionDepth.Add(1);
}

CSharedEnter::~CSharedEnter()
{
    if (m_entered) {
        m_gate->m_sectionDepth.Add(-1);
        m_gate->m_threadDepth.Add(-1);
        AtomicDecrement(&m_gate->m_activeCalls);
    }
}

CExclusiveEnter::CExclusiveEnter(CCallGate* gate) noexcept : m_gate(gate), m_entered(false)
{
    if (m_gate->m_threadDepth.Get() > 0) {
        return;
    }
    m_gate->m_moduleLock.Enter();
    m_gate->m_threadDepth.Add(1);
    m_gate->m_sectionDepth.Add(1);
    AtomicIncrement(&m_gate->m_exclusive);
    m_entered = true;
    while (AtomicRead(&m_gate->m_activeCalls) > 0) {
        SleepPollInterval();
    }
}

CExclusiveEnter::~CExclusiveEnter()
{
    if (m_entered) {
        // Released last of all: a callback's entry that reads 0 here sees
        // everything this section changed.
        AtomicDecrement(&m_gate->m_exclusive);
        m_gate->m_sectionDepth.Add(-1);
        m_gate->m_threadDepth.Add(-1);
        m_gate->m_moduleLock.Leave();
    }
}

}  // namespace hublane
