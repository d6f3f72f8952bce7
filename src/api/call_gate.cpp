#include "api/call_gate.h"

namespace hublane {

CSharedEnter::CSharedEnter(CCallGate* gate) noexcept : m_gate(gate)
{
    m_gate->m_moduleLock.Enter();
    AtomicIncrement(&m_gate->m_activeCalls);
    m_gate->m_moduleLock.Leave();
    m_gate->m_threadDepth.Add(1);
}

CSharedEnter::~CSharedEnter()
{
    m_gate->m_threadDepth.Add(-1);
    AtomicDecrement(&m_gate->m_activeCalls);
}

CExclusiveEnter::CExclusiveEnter(CCallGate* gate) noexcept : m_gate(gate), m_entered(false)
{
    if (m_gate->m_threadDepth.Get() > 0) {
        return;
    }
    m_gate->m_moduleLock.Enter();
    m_gate->m_threadDepth.Add(1);
    m_entered = true;
    while (AtomicRead(&m_gate->m_activeCalls) > 0) {
        SleepPollInterval();
    }
}

CExclusiveEnter::~CExclusiveEnter()
{
    if (m_entered) {
        m_gate->m_threadDepth.Add(-1);
        m_gate->m_moduleLock.Leave();
    }
}

}  // namespace hublane
