// A connection's operations: the control object that the IO module made for
// it, its state (open, locked), its mode word and its copy of the open
// record, and the operation lock that serialises the operations that must
// not overlap. Part of CPort (port/port.h). Its lock and what may be taken
// under it: docs/internals.md.
#pragma once

#include "platform/platform.h"

#include <hublane/hublane.h>
#include <hublane/iomodule.h>

#include <atomic>
#include <cstdint>

namespace hublane {

class CPortOperations {
public:
    // State flag bits.
    static constexpr std::uint32_t kOpen = 1u << 0;
    static constexpr std::uint32_t kLocked = 1u << 1;
    // Property answered by the port itself.
    static constexpr std::uint32_t kModeProperty = HL_PROP_MODE;
    static constexpr std::uint32_t kInitialMode = 3;

    CPortOperations() noexcept = default;
    // Frees the open record; the control has gone back to its module before.
    ~CPortOperations();
    CPortOperations(const CPortOperations&) = delete;
    CPortOperations& operator=(const CPortOperations&) = delete;

    // Each returns the control's result unchanged, or the port's own answer
    // (HL_ERR_PORT_CLOSED, HL_ERR_NOT_LOCKED, property 6).
    HL_RESULT Open(const HL_OPEN_PARAM* param, IPortControl* control, std::uint64_t handle);
    HL_RESULT Close();
    HL_RESULT Lock();
    HL_RESULT Unlock();
    HL_RESULT Send(std::uint32_t value1, std::uint32_t value2, const void* buffer, std::uint32_t value3,
                   std::uint32_t* word);
    HL_RESULT CancelOperation();
    HL_RESULT ResetDevice();
    HL_RESULT ExtendFunction(std::uint32_t value1, std::uint32_t value2, const void* inBuffer,
                             std::uint32_t value3, void* outBuffer, std::uint32_t value4, std::uint32_t* word);
    HL_RESULT GetProperty(std::uint32_t value1, std::uint32_t propertyId, std::uint64_t* value);
    HL_RESULT SetProperty(std::uint32_t value1, std::uint32_t propertyId, std::uint64_t value);
    HL_RESULT GetCapability(std::uint32_t value1, std::uint32_t value2, std::uint64_t* value);

    // The port's own reactions to an event of its module, made whether or
    // not anyone listens: the mode word back to 3, the lock lost.
    void OnModuleEvent(std::uint32_t eventCode, std::uint32_t paramCount, const std::uint32_t* params) noexcept;

    std::uint64_t Handle() const noexcept { return m_handle; }
    std::uint32_t StateFlags() const noexcept { return m_stateFlags.load(); }
    // Null until the first Open; then only read.
    IPortControl* Control() const noexcept { return m_control; }
    // For the callback registry, which keeps registrations in step with the
    // locked operations.
    CCriticalSection& OperationLock() noexcept { return m_operationLock; }

private:
    // The fields every call reads come first, the operation lock right after
    // them: CPort places them on the cache line of its use word. The lock
    // follows at once, so that the words a lock and an unlock touch (the
    // first 20 bytes of a mutex) stay on that line too; the handle and the
    // open record, which an untraced call does not read, come after it.
    //
    // Set when the connection is made, before the port is listed; then only
    // read.
    IPortControl* m_control = nullptr;
    // kOpen and kLocked. Changed with atomic read-modify-writes only, so
    // that updates from application threads and event threads never
    // overwrite each other.
    std::atomic<std::uint32_t> m_stateFlags{0};
    // Property 6. Changed by application threads and by module events.
    std::atomic<std::uint32_t> m_modeWord{kInitialMode};
    // Serialises Lock, Unlock, Send, ResetDevice, ExtendFunction,
    // SetProperty and the callback registrations on this port. Re-entrant:
    // a callback may call back into its own port. Taken after the
    // connection table lock has been released; the registry lock may be
    // taken under it, nothing else of the port's.
    CCriticalSection m_operationLock;
    std::uint64_t m_handle = 0;
    // Copy of the caller's open record: the first 16 bytes, the last 8 zero.
    std::atomic<HL_OPEN_PARAM*> m_openRecord{nullptr};
};

// On the path of every HL_Send: inline.
inline HL_RESULT CPortOperations::Send(std::uint32_t value1, std::uint32_t value2, const void* buffer,
                                       std::uint32_t value3, std::uint32_t* word)
{
    std::uint32_t flags = m_stateFlags.load();
    if ((flags & kOpen) == 0) {
        return HL_ERR_PORT_CLOSED;
    }
    if ((flags & kLocked) == 0) {
        return HL_ERR_NOT_LOCKED;
    }
    CLockEnter lock(&m_operationLock);
    return m_control->Send(value1, value2, buffer, value3, word);
}

}  // namespace hublane
