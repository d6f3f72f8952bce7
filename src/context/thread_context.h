// The calling thread's state in the library: one record per thread, owned
// by the call gate, that answers every "is this thread nested, inside,
// using, holding?" question. Locks and waits: docs/internals.md.
//
// The record lives on the stack of the thread's outermost library frame (an
// export, a connector method called directly, or a module's event) and the
// platform's one per-thread pointer (ThreadRecord) points at it for that
// frame's lifetime. Inner frames find it with one read, or are handed it.
// Outside the library the pointer keeps the thread's shard instead, as an
// odd number, so that a thread keeps its shard from call to call.
#pragma once

#include "platform/platform.h"

#include <cstdint>

namespace hublane {

class CThreadContext;

// One use of a connection by a call or an event dispatch on the calling
// thread, on that thread's stack: the context chains them, so that a close
// can tell its own thread's uses of a port from other threads'.
class CPortUse {
public:
    CPortUse() noexcept = default;
    ~CPortUse() = default;
    CPortUse(const CPortUse&) = delete;
    CPortUse& operator=(const CPortUse&) = delete;

    // Link after the use was counted, unlink before it ends; uses end in
    // the reverse order of their making.
    void Link(CThreadContext& context, const void* port, bool dispatch) noexcept;
    void Unlink(CThreadContext& context) noexcept;

private:
    friend class CThreadContext;
    const void* m_port = nullptr;
    bool m_dispatch = false;
    CPortUse* m_outer = nullptr;
};

class CThreadContext {
public:
    // Finds the calling thread's context, or, in the thread's outermost
    // library frame, makes it for the scope.
    class CScope;

    // Counts an event's dispatch, and so the application callbacks it runs,
    // for its duration: the thread is inside the library while they run. A
    // callback may call any export but HL_Initialize and HL_Terminate, which
    // would unload the module whose thread it runs on.
    class CCallbackScope {
    public:
        explicit CCallbackScope(CThreadContext& context) noexcept : m_context(context)
        {
            ++m_context.m_callbackDepth;
        }
        ~CCallbackScope() { --m_context.m_callbackDepth; }
        CCallbackScope(const CCallbackScope&) = delete;
        CCallbackScope& operator=(const CCallbackScope&) = delete;

    private:
        CThreadContext& m_context;
    };

    CThreadContext() noexcept = default;
    CThreadContext(const CThreadContext&) = delete;
    CThreadContext& operator=(const CThreadContext&) = delete;

    // In no call and no callback: only such a thread may wait for another
    // thread's callback, or enter the gate's exclusive section.
    bool OutsideLibrary() const noexcept { return m_gateDepth == 0 && m_callbackDepth == 0; }
    // Inside a section of the gate (shared or exclusive): a further entry
    // is nested and passes at once.
    bool InGate() const noexcept { return m_gateDepth > 0; }
    // Inside more than the one call being made: in a callback, or in a
    // call nested in another call.
    bool Nested() const noexcept { return m_callbackDepth > 0 || m_gateDepth > 1; }

    // The gate's bookkeeping (CCallGate and its guards only).
    void EnterGate() noexcept { ++m_gateDepth; }
    void LeaveGate() noexcept { --m_gateDepth; }
    // 1 + the index of the thread's shard; 0 before it has one.
    std::uint32_t Shard() const noexcept { return m_shard; }
    void SetShard(std::uint32_t shard) noexcept { m_shard = shard; }

    // How many uses of port the thread has on its stack, of dispatches
    // (dispatch true) or of calls.
    std::uint64_t UsesOf(const void* port, bool dispatch) const noexcept
    {
        std::uint64_t count = 0;
        for (const CPortUse* use = m_uses; use != nullptr; use = use->m_outer) {
            if (use->m_port == port && use->m_dispatch == dispatch) {
                ++count;
            }
        }
        return count;
    }

private:
    friend class CPortUse;
    std::int32_t m_gateDepth = 0;
    std::int32_t m_callbackDepth = 0;
    std::uint32_t m_shard = 0;
    CPortUse* m_uses = nullptr;  // the innermost use
};

class CThreadContext::CScope {
public:
    CScope() noexcept
    {
        void* record = ThreadRecord();
        auto bits = reinterpret_cast<std::uintptr_t>(record);
        if (record != nullptr && (bits & 1) == 0) {
            m_context = static_cast<CThreadContext*>(record);
            return;
        }
        m_own.m_shard = static_cast<std::uint32_t>(bits >> 1);
        m_context = &m_own;
        SetThreadRecord(&m_own);
    }
    ~CScope()
    {
        if (m_context == &m_own) {
            SetThreadRecord(reinterpret_cast<void*>((std::uintptr_t{m_own.m_shard} << 1) | 1));
        }
    }
    CScope(const CScope&) = delete;
    CScope& operator=(const CScope&) = delete;

    CThreadContext& operator*() const noexcept { return *m_context; }

private:
    CThreadContext m_own;
    CThreadContext* m_context;
};

inline void CPortUse::Link(CThreadContext& context, const void* port, bool dispatch) noexcept
{
    m_port = port;
    m_dispatch = dispatch;
    m_outer = context.m_uses;
    context.m_uses = this;
}

inline void CPortUse::Unlink(CThreadContext& context) noexcept { context.m_uses = m_outer; }

}  // namespace hublane
