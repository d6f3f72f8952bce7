// The port object: one connection. It is made of three parts, each with
// its own synchronisation: the operations (port/port_operations.h: the
// control, the state flags, the mode word, the operation lock), the
// callback registry and event dispatch (port/event_registry.h), and the
// lifetime (port/port_lifetime.h: the uses, the close, the freeing). The
// port is the connection's event sink and what the connector uses. Its
// locks, their order and the close: docs/internals.md.
#pragma once

#include "context/thread_context.h"
#include "port/event_registry.h"
#include "port/port_lifetime.h"
#include "port/port_operations.h"

#include <hublane/hublane.h>
#include <hublane/iomodule.h>

#include <cstdint>

namespace hublane {

class CIOModule;

// Aligned to cache lines: every call writes its port's use word and
// operation lock, and two connections' ports must not share a line. The
// use word (the lifetime's last field), the operations' first fields and
// the operation lock share one line (the third of four on x86-64 Linux).
class alignas(64) CPort final : public IPortEvent, private CPortLifetime::COwner {
public:
    static constexpr std::uint32_t kOpen = CPortOperations::kOpen;
    static constexpr std::uint32_t kLocked = CPortOperations::kLocked;
    static constexpr std::uint32_t kModeProperty = CPortOperations::kModeProperty;
    static constexpr std::uint32_t kInitialMode = CPortOperations::kInitialMode;

    // binding: the module binding whose "CreateControl" makes the control,
    // whose "DeleteControl" gets it back and which runs the callbacks.
    explicit CPort(CIOModule* binding) noexcept : m_registry(binding) {}
    CPort(const CPort&) = delete;
    CPort& operator=(const CPort&) = delete;

    // Port operations (CPortOperations).
    HL_RESULT Open(const HL_OPEN_PARAM* param, IPortControl* control, std::uint64_t handle)
    {
        return m_operations.Open(param, control, handle);
    }
    HL_RESULT Close() { return m_operations.Close(); }
    HL_RESULT Lock() { return m_operations.Lock(); }
    HL_RESULT Unlock() { return m_operations.Unlock(); }
    HL_RESULT Send(std::uint32_t value1, std::uint32_t value2, const void* buffer, std::uint32_t value3,
                   std::uint32_t* word)
    {
        return m_operations.Send(value1, value2, buffer, value3, word);
    }
    HL_RESULT CancelOperation() { return m_operations.CancelOperation(); }
    HL_RESULT ResetDevice() { return m_operations.ResetDevice(); }
    HL_RESULT ExtendFunction(std::uint32_t value1, std::uint32_t value2, const void* inBuffer,
                             std::uint32_t value3, void* outBuffer, std::uint32_t value4, std::uint32_t* word)
    {
        return m_operations.ExtendFunction(value1, value2, inBuffer, value3, outBuffer, value4, word);
    }
    HL_RESULT GetProperty(std::uint32_t value1, std::uint32_t propertyId, std::uint64_t* value)
    {
        return m_operations.GetProperty(value1, propertyId, value);
    }
    HL_RESULT SetProperty(std::uint32_t value1, std::uint32_t propertyId, std::uint64_t value)
    {
        return m_operations.SetProperty(value1, propertyId, value);
    }
    HL_RESULT GetCapability(std::uint32_t value1, std::uint32_t value2, std::uint64_t* value)
    {
        return m_operations.GetCapability(value1, value2, value);
    }
    std::uint64_t Handle() const noexcept { return m_operations.Handle(); }
    std::uint32_t StateFlags() const noexcept { return m_operations.StateFlags(); }

    // Callback registry (CEventRegistry), for the classes 0 and 2 (checked
    // by the caller), in step with the operation lock.
    HL_RESULT RegisterCallback(std::uint32_t eventClass, HL_EVENT_CALLBACK callback, void* userData,
                               const CThreadContext& context)
    {
        return m_registry.Register(eventClass, callback, userData, m_operations.OperationLock(), context);
    }
    HL_RESULT UnRegisterCallback(std::uint32_t eventClass, const CThreadContext& context)
    {
        return m_registry.Unregister(eventClass, m_operations.OperationLock(), context);
    }

    // The connection's event sink: the operations' own reactions first,
    // then the registry's dispatch, the port kept alive meanwhile.
    HL_RESULT OnEvent(std::uint32_t eventCode, std::uint32_t paramCount, const std::uint32_t* params,
                      std::uint32_t dataLength, const void* data) override;

    // Lifetime (CPortLifetime). Every call use is linked in the thread's
    // context with this port's address.
    void AddCallUse() noexcept { m_lifetime.AddCallUse(); }
    void ReleaseCallUse(const CThreadContext& context) noexcept { m_lifetime.EndCallUse({context, this}); }
    bool ClaimClose() noexcept { return m_lifetime.ClaimClose(); }
    void UnclaimClose() noexcept { m_lifetime.UnclaimClose(); }
    bool CloseStarted() const noexcept { return m_lifetime.CloseStarted(); }
    // Stops the callbacks, then closes as CPortLifetime::FinishClose does.
    HL_RESULT FinishClose(const CThreadContext& context, bool waitForEvents) noexcept
    {
        // No callback starts any more, also when the hand-back is left to
        // an outer call.
        m_registry.Stop();
        return m_lifetime.FinishClose({context, this}, waitForEvents);
    }
    void Discard() noexcept { m_lifetime.Discard(); }

private:
    // Only the lifetime frees a port (Free).
    ~CPort() = default;
    HL_RESULT HandBackControl() noexcept override;
    void Free() noexcept override;

    // In this order, for the layout above; destroyed registry first.
    CPortLifetime m_lifetime{*this};
    CPortOperations m_operations;
    CEventRegistry m_registry;
};

}  // namespace hublane
