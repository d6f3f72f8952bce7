/*
 * Runs the port's calls on the module's control object and keeps the port's own state in step with
 * the answers. Each operation tests kOpen first, so a closed port answers without reaching the
 * control. Operations that must not overlap then hold the operation lock across the control call,
 * while Open, Close, the cancel and the queries go without it. The flags follow an HL_OK from the
 * control, except that OnModuleEvent can clear kLocked by itself.
 */
#include "port/port_operations.h"

#include <cstring>

namespace hublane {

namespace {

constexpr std::uint32_t kModeRestoredEvent = 0x40000000u;  // first word 2: mode word back to 3
constexpr std::uint32_t kLockLostEvent = 0x40000003u;      // first word 3: the lock is gone

}  // namespace

CPortOperations::~CPortOperations() { delete m_openRecord.exchange(nullptr); }

HL_RESULT CPortOperations::Open(const HL_OPEN_PARAM* param, IPortControl* control, std::uint64_t handle)
{
    // Opening an open port succeeds with its arguments ignored; the record, control and handle
    // stay as they were.
    if ((m_stateFlags.load() & kOpen) != 0) {
        return HL_OK;
    }
    // The copy keeps the first 16 bytes; the last 8 are not the library's
    // to keep. The control gets the caller's own record.
    auto* copy = new HL_OPEN_PARAM{};
    std::memcpy(copy, param, 16);
    // The exchange yields the copy of an earlier Open, or null the first time, so reopening leaks
    // nothing. The new copy stays even if the control then refuses.
    delete m_openRecord.exchange(copy);
    // Null keeps the control already set, so the first Open must bring one; a zero handle likewise
    // keeps the old handle.
    if (control != nullptr) {
        m_control = control;
    }
    if (handle != 0) {
        m_handle = handle;
    }
    HL_RESULT result = m_control->Open(param, m_handle);
    if (result == HL_OK) {
        m_stateFlags.fetch_or(kOpen);
    }
    return result;
}

HL_RESULT CPortOperations::Close()
{
    if ((m_stateFlags.load() & kOpen) == 0) {
        return HL_OK;
    }
    HL_RESULT result = m_control->Close();
    if (result == HL_OK) {
        // Both bits go in one step, 3 to 0, so a reopened port starts unlocked.
        m_stateFlags.fetch_and(~(kOpen | kLocked));
    }
    return result;
}

HL_RESULT CPortOperations::Lock()
{
    if ((m_stateFlags.load() & kOpen) == 0) {
        return HL_ERR_PORT_CLOSED;
    }
    // Locks do not nest: a repeated Lock never reaches the control, and one successful Unlock
    // undoes them all.
    if ((m_stateFlags.load() & kLocked) != 0) {
        return HL_OK;
    }
    CLockEnter lock(&m_operationLock);
    HL_RESULT result = m_control->Lock();
    if (result == HL_OK) {
        // Only an open port holds the lock: a close that succeeded while the
        // control's Lock ran (a callback's HL_PortClose from inside it)
        // has released it again.
        std::uint32_t flags = m_stateFlags.load();
        // A failed exchange reloads flags, so kOpen is tested afresh: 1 becomes 3, but 0 after a
        // close stays 0, where a plain OR would leave 2, locked yet closed.
        while ((flags & kOpen) != 0 && !m_stateFlags.compare_exchange_weak(flags, flags | kLocked)) {
        }
    }
    return result;
}

HL_RESULT CPortOperations::Unlock()
{
    if ((m_stateFlags.load() & kOpen) == 0) {
        return HL_ERR_PORT_CLOSED;
    }
    CLockEnter lock(&m_operationLock);
    HL_RESULT result = m_control->Unlock();
    if (result == HL_OK) {
        m_stateFlags.fetch_and(~kLocked);
    }
    return result;
}

HL_RESULT CPortOperations::CancelOperation()
{
    // No operation lock: a cancel must reach the control while another
    // thread is inside Send or ExtendFunction.
    if ((m_stateFlags.load() & kOpen) == 0) {
        return HL_ERR_PORT_CLOSED;
    }
    return m_control->CancelOperation();
}

HL_RESULT CPortOperations::ResetDevice()
{
    if ((m_stateFlags.load() & kOpen) == 0) {
        return HL_ERR_PORT_CLOSED;
    }
    CLockEnter lock(&m_operationLock);
    return m_control->ResetDevice();
}

HL_RESULT CPortOperations::ExtendFunction(std::uint32_t value1, std::uint32_t value2, const void* inBuffer,
                                          std::uint32_t value3, void* outBuffer, std::uint32_t value4,
                                          std::uint32_t* word)
{
    if ((m_stateFlags.load() & kOpen) == 0) {
        return HL_ERR_PORT_CLOSED;
    }
    CLockEnter lock(&m_operationLock);
    return m_control->ExtendFunction(value1, value2, inBuffer, value3, outBuffer, value4, word);
}

HL_RESULT CPortOperations::GetProperty(std::uint32_t value1, std::uint32_t propertyId, std::uint64_t* value)
{
    if ((m_stateFlags.load() & kOpen) == 0) {
        return HL_ERR_PORT_CLOSED;
    }
    if (propertyId == kModeProperty) {
        *value = m_modeWord.load();
        return HL_OK;
    }
    return m_control->GetProperty(value1, propertyId, value);
}

HL_RESULT CPortOperations::SetProperty(std::uint32_t value1, std::uint32_t propertyId, std::uint64_t value)
{
    if ((m_stateFlags.load() & kOpen) == 0) {
        return HL_ERR_PORT_CLOSED;
    }
    CLockEnter lock(&m_operationLock);
    if (propertyId == kModeProperty) {
        // Tested at 64 bits, before the narrowing: 0x100000000 would otherwise pass as 0. Callers
        // can set 0 to 2; 3 comes back only through OnModuleEvent.
        if (value > 2) {
            return HL_ERR_FAILED;
        }
        m_modeWord.store(static_cast<std::uint32_t>(value));
        return HL_OK;
    }
    return m_control->SetProperty(value1, propertyId, value);
}

HL_RESULT CPortOperations::GetCapability(std::uint32_t value1, std::uint32_t value2, std::uint64_t* value)
{
    if ((m_stateFlags.load() & kOpen) == 0) {
        return HL_ERR_PORT_CLOSED;
    }
    return m_control->GetCapability(value1, value2, value);
}

void CPortOperations::OnModuleEvent(std::uint32_t eventCode, std::uint32_t paramCount,
                                    const std::uint32_t* params) noexcept
{
    if (paramCount >= 1 && params != nullptr) {
        if (eventCode == kModeRestoredEvent && params[0] == 2) {
            m_modeWord.store(kInitialMode);
        } else if (eventCode == kLockLostEvent && params[0] == 3) {
            // From here Send answers HL_ERR_NOT_LOCKED and the next Lock goes to the control
            // again.
            m_stateFlags.fetch_and(~kLocked);
        }
    }
}

}  // namespace hublane
