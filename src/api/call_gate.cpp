#include "api/call_gate.h"

namespace hublane {

std::int32_t CCallGate::Sum(bool inSection) const noexcept
{
    std::uint64_t sum = 0;
    for (const CShard& shard : m_shards) {
        const std::uint64_t calls = shard.calls.load();
        sum += (calls >> 32) + (inSection ? 0 : calls & 0xFFFFFFFFu);
    }
    return static_cast<std::int32_t>(sum);
}

std::int32_t CCallGate::ActiveCalls() const noexcept { return Sum(true); }

std::int32_t CCallGate::CallsInLibrary() const noexcept { return Sum(false); }

void CSharedEnter::WaitOrRefuse() noexcept
{
    // Out of the holder's way, and counted in the library meanwhile.
    constexpr std::uint64_t kOut = CCallGate::kInLibrary - CCallGate::kInSection;
    if (!m_context.OutsideLibrary()) {
        // From an event callback: refused.
        m_shard->calls.fetch_add(kOut, std::memory_order_release);
        m_entered = false;
        return;
    }
    do {
        m_shard->calls.fetch_add(kOut, std::memory_order_release);
        // Wait for the holder to leave, then try again.
        m_gate->m_moduleLock.Enter();
        m_gate->m_moduleLock.Leave();
        m_shard->calls.fetch_sub(kOut);
    } while (m_gate->m_exclusive.load() != 0);
}

CLibraryCall::CLibraryCall(CCallGate& gate, CThreadContext& context) noexcept : m_shard(gate.ShardOf(context))
{
    m_shard.calls.fetch_add(CCallGate::kInLibrary);
}

CLibraryCall::~CLibraryCall() { m_shard.calls.fetch_sub(CCallGate::kInLibrary, std::memory_order_release); }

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
