#include "port/port.h"

#include "port/io_module.h"

#include <cstring>
#include <memory>

namespace hublane {

CPort::CPort(CIOModule* binding) noexcept : m_binding(binding) {}

CPort::~CPort()
{
    delete m_openRecord.exchange(nullptr);
    // Nothing uses the port any more: the registry's own references are
    // the last ones.
    for (CEntry* entry : m_registry) {
        delete entry;
    }
}

HL_RESULT CPort::Open(const HL_OPEN_PARAM* param, IPortControl* control, std::uint64_t handle)
{
    if ((m_stateFlags.load() & kOpen) != 0) {
        return HL_OK;
    }
    // The copy keeps the first 16 bytes; the last 8 are not the library's
    // to keep. The control gets the caller's own record.
    auto* copy = new HL_OPEN_PARAM{};
    std::memcpy(copy, param, 16);
    delete m_openRecord.exchange(copy);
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

HL_RESULT CPort::Close()
{
    if ((m_stateFlags.load() & kOpen) == 0) {
        return HL_OK;
    }
    HL_RESULT result = m_control->Close();
    if (result == HL_OK) {
        m_stateFlags.fetch_and(~(kOpen | kLocked));
    }
    return result;
}

HL_RESULT CPort::Lock()
{
    if ((m_stateFlags.load() & kOpen) == 0) {
        return HL_ERR_PORT_CLOSED;
    }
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
        while ((flags & kOpen) != 0 && !m_stateFlags.compare_exchange_weak(flags, flags | kLocked)) {
        }
    }
    return result;
}

HL_RESULT CPort::Unlock()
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

HL_RESULT CPort::Send(std::uint32_t value1, std::uint32_t value2, const void* buffer,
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

HL_RESULT CPort::CancelOperation()
{
    // No operation lock: a cancel must reach the control while another
    // thread is inside Send or ExtendFunction.
    if ((m_stateFlags.load() & kOpen) == 0) {
        return HL_ERR_PORT_CLOSED;
    }
    return m_control->CancelOperation();
}

HL_RESULT CPort::ResetDevice()
{
    if ((m_stateFlags.load() & kOpen) == 0) {
        return HL_ERR_PORT_CLOSED;
    }
    CLockEnter lock(&m_operationLock);
    return m_control->ResetDevice();
}

HL_RESULT CPort::ExtendFunction(std::uint32_t value1, std::uint32_t value2, const void* inBuffer,
                                std::uint32_t value3, void* outBuffer, std::uint32_t value4,
                                std::uint32_t* word)
{
    if ((m_stateFlags.load() & kOpen) == 0) {
        return HL_ERR_PORT_CLOSED;
    }
    CLockEnter lock(&m_operationLock);
    return m_control->ExtendFunction(value1, value2, inBuffer, value3, outBuffer, value4, word);
}

HL_RESULT CPort::GetProperty(std::uint32_t value1, std::uint32_t propertyId, std::uint64_t* value)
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

HL_RESULT CPort::SetProperty(std::uint32_t value1, std::uint32_t propertyId, std::uint64_t value)
{
    if ((m_stateFlags.load() & kOpen) == 0) {
        return HL_ERR_PORT_CLOSED;
    }
    CLockEnter lock(&m_operationLock);
    if (propertyId == kModeProperty) {
        if (value > 2) {
            return HL_ERR_FAILED;
        }
        m_modeWord.store(static_cast<std::uint32_t>(value));
        return HL_OK;
    }
    return m_control->SetProperty(value1, propertyId, value);
}

HL_RESULT CPort::GetCapability(std::uint32_t value1, std::uint32_t value2, std::uint64_t* value)
{
    if ((m_stateFlags.load() & kOpen) == 0) {
        return HL_ERR_PORT_CLOSED;
    }
    return m_control->GetCapability(value1, value2, value);
}

// ---- Events and the callback registry ------------------------------------------

namespace {

constexpr std::uint32_t kDataBit = 0x10000000u;
constexpr std::uint32_t kStatusBit = 0x40000000u;
constexpr std::uint32_t kModeRestoredEvent = 0x40000000u;  // first word 2: mode word back to 3
constexpr std::uint32_t kLockLostEvent = 0x40000003u;      // first word 3: the lock is gone
// The one event whose data the record shows by its address only.
constexpr std::uint32_t kAddressOnlyEvent = 0x10000000u;

}  // namespace

CPort::CEntry* CPort::FindEntry(std::uint32_t eventClass) const noexcept
{
    for (CEntry* entry : m_registry) {
        if (entry->eventClass == eventClass) {
            return entry;
        }
    }
    return nullptr;
}

void CPort::ReleaseEntry(CEntry* entry) noexcept
{
    bool free = false;
    {
        std::lock_guard<std::mutex> lock(m_registryMutex);
        free = --entry->refs == 0;
    }
    if (free) {
        delete entry;
    }
}

HL_RESULT CPort::AwaitOldCallback(CEntry* entry, const CThreadContext& context) noexcept
{
    HL_RESULT result = HL_OK;
    if (!context.Nested()) {
        std::unique_lock<std::mutex> lock(m_registryMutex);
        if (!entry->slot.WaitIdle(lock, m_slotChanged, m_slotHost)) {
            result = HL_ERR_INVALID_HANDLE;
        }
    }
    ReleaseEntry(entry);
    return result;
}

HL_RESULT CPort::RegisterCallback(std::uint32_t eventClass, HL_EVENT_CALLBACK callback, void* userData,
                                  const CThreadContext& context)
{
    CEntry* replaced = nullptr;
    {
        // The operation lock keeps registration in step with the locked
        // operations, but it is let go before waiting for a running
        // callback: that callback may itself need the operation lock.
        CLockEnter operation(&m_operationLock);
        auto fresh = std::make_unique<CEntry>();
        std::lock_guard<std::mutex> lock(m_registryMutex);
        CEntry* entry = FindEntry(eventClass);
        if (entry != nullptr) {
            ++entry->refs;
            replaced = entry;
        } else {
            fresh->eventClass = eventClass;
            fresh->refs = 1;  // the registry's own
            m_registry.push_back(fresh.get());
            entry = fresh.release();  // the registry owns it now
        }
        entry->slot.SetCallback(callback, userData);
    }
    return replaced != nullptr ? AwaitOldCallback(replaced, context) : HL_OK;
}

HL_RESULT CPort::UnRegisterCallback(std::uint32_t eventClass, const CThreadContext& context)
{
    CEntry* removed = nullptr;
    {
        CLockEnter operation(&m_operationLock);
        std::lock_guard<std::mutex> lock(m_registryMutex);
        // The entry stays listed without a callback: a callback of the
        // class may still be running, and a later registration of the
        // class, top-level, must find its slot to wait for it.
        removed = FindEntry(eventClass);
        if (removed != nullptr) {
            removed->slot.ClearCallback();
            ++removed->refs;
        }
    }
    return removed != nullptr ? AwaitOldCallback(removed, context) : HL_OK;
}

HL_RESULT CPort::CSlotHost::Run(HL_EVENT_CALLBACK callback, void* userData, const CEventArgs& event)
{
    return m_port.m_binding->RunCallback(callback, userData, event, event.code != kAddressOnlyEvent);
}

HL_RESULT CPort::OnEvent(std::uint32_t eventCode, std::uint32_t paramCount, const std::uint32_t* params,
                         std::uint32_t dataLength, const void* data)
{
    try {
        CThreadContext::CScope context;
        CDispatchUse use(*this, *context);
        // The port's own reactions come first, whether or not anyone listens.
        if (paramCount >= 1 && params != nullptr) {
            if (eventCode == kModeRestoredEvent && params[0] == 2) {
                m_modeWord.store(kInitialMode);
            } else if (eventCode == kLockLostEvent && params[0] == 3) {
                m_stateFlags.fetch_and(~kLocked);
            }
        }
        std::uint32_t eventClass = 0;
        if ((eventCode & kDataBit) != 0) {
            eventClass = HL_EVENT_CLASS_DATA;
        } else if ((eventCode & kStatusBit) != 0) {
            eventClass = HL_EVENT_CLASS_STATUS;
        } else {
            return HL_ERR_FAILED;
        }
        // A module's own thread may wait for a running callback of the
        // class; a thread inside a call or a callback leaves the event with
        // the callback's thread instead.
        const bool mayWait = (*context).OutsideLibrary();
        const CEventArgs event{eventCode, paramCount, params, dataLength, data};
        // One hold of the registry lock finds the entry and starts the
        // dispatch, the next one ends it: the reference keeps the entry
        // alive while the callback runs without the lock.
        std::unique_lock<std::mutex> lock(m_registryMutex);
        CEntry* entry = FindEntry(eventClass);
        if (entry == nullptr) {
            return HL_OK;
        }
        ++entry->refs;
        struct Release {
            std::unique_lock<std::mutex>& lock;
            CEntry* entry;
            ~Release()
            {
                // The lock is held on every way out of the dispatch.
                const bool free = --entry->refs == 0;
                lock.unlock();
                if (free) {
                    delete entry;
                }
            }
        } release{lock, entry};
        CThreadContext::CCallbackScope inside(*context);
        return entry->slot.Dispatch(lock, m_slotChanged, m_slotHost, mayWait, event);
    } catch (...) {
        // Nothing may unwind into the module's thread but the ending of it.
        RethrowThreadExit();
        return HL_ERR_FAILED;
    }
}

// ---- Lifetime -------------------------------------------------------------

CPort::CDispatchUse::CDispatchUse(CPort& port, CThreadContext& context) noexcept : m_port(port), m_context(context)
{
    m_port.m_useWord.fetch_add(kDispatchUse);
    m_use.Link(m_context, &m_port, true);
}

CPort::CDispatchUse::~CDispatchUse()
{
    m_use.Unlink(m_context);
    m_port.EndUse(m_context, kDispatchUse);
}

void CPort::AddCallUse() noexcept { m_useWord.fetch_add(kCallUse); }

void CPort::ReleaseCallUse(const CThreadContext& context) noexcept { EndUse(context, kCallUse); }

void CPort::EndUse(const CThreadContext& context, std::uint64_t use) noexcept
{
    // Without a close or a discard under way nobody waits for the use and
    // it cannot be the port's last: one atomic step. The flag is set under
    // m_useMutex, and a step that raced it fails and ends the use below.
    std::uint64_t word = m_useWord.load();
    while ((word & kSlowRelease) == 0) {
        if (m_useWord.compare_exchange_weak(word, word - use)) {
            return;
        }
    }
    std::unique_lock<std::mutex> lock(m_useMutex);
    m_useWord.fetch_sub(use);
    m_useChanged.notify_all();
    bool free = use == kCallUse ? HandBackIfDue(context, lock) : UnusedAndDone();
    lock.unlock();
    if (free) {
        delete this;
    }
}

bool CPort::UnusedAndDone() const noexcept
{
    const std::uint64_t word = m_useWord.load();
    return (word & kControlGone) != 0 && CallUses(word) == 0 && Dispatches(word) == 0;
}

HL_RESULT CPort::HandBackControl(const CThreadContext& context, std::unique_lock<std::mutex>& lock) noexcept
{
    lock.unlock();
    HL_RESULT result = HL_ERR_FAILED;
    try {
        result = m_binding->DeleteControl(m_control);
    } catch (...) {
        // The control is gone as far as the library is concerned.
    }
    lock.lock();
    m_useWord.fetch_or(kControlGone);
    if (m_waitForEvents) {
        const std::uint64_t own = context.UsesOf(this, true);
        m_useChanged.wait(lock, [&] { return Dispatches(m_useWord.load()) == own; });
    }
    return result;
}

bool CPort::HandBackIfDue(const CThreadContext& context, std::unique_lock<std::mutex>& lock) noexcept
{
    if (m_deletePending && m_closer == std::this_thread::get_id() && context.UsesOf(this, false) == 0) {
        m_deletePending = false;
        // The closer's outermost call has left the control and holds none
        // of the port's locks: now it waits for the calls that other
        // threads had started on the port before it left the table.
        m_useChanged.wait(lock, [&] { return CallUses(m_useWord.load()) == 0; });
        HandBackControl(context, lock);
    }
    return UnusedAndDone();
}

void CPort::Discard() noexcept
{
    bool free = false;
    {
        std::lock_guard<std::mutex> lock(m_useMutex);
        m_useWord.fetch_or(kSlowRelease | kControlGone);
        free = UnusedAndDone();
    }
    if (free) {
        delete this;
    }
}

bool CPort::ClaimClose() noexcept
{
    std::lock_guard<std::mutex> lock(m_useMutex);
    if (m_closeClaimed) {
        return false;
    }
    m_closeClaimed = true;
    m_closer = std::this_thread::get_id();
    m_useWord.fetch_or(kSlowRelease);
    return true;
}

void CPort::UnclaimClose() noexcept
{
    std::lock_guard<std::mutex> lock(m_useMutex);
    m_closeClaimed = false;
    m_useWord.fetch_and(~kSlowRelease);
}

HL_RESULT CPort::FinishClose(const CThreadContext& context, bool waitForEvents) noexcept
{
    {
        // No callback starts any more, also when the hand-over is left to
        // an outer call below.
        std::lock_guard<std::mutex> registry(m_registryMutex);
        m_dispatchClosed = true;
        m_slotChanged.notify_all();
    }
    std::unique_lock<std::mutex> lock(m_useMutex);
    m_waitForEvents = waitForEvents;
    // The closer's own call is one use; any more on this thread are outer
    // calls that are still inside the control, perhaps holding the
    // operation lock. Waiting for other threads' calls now could wait for a
    // call that waits for that lock, so the outermost call hands over.
    const std::uint64_t own = context.UsesOf(this, false);
    if (own > 1) {
        m_deletePending = true;
        return HL_OK;
    }
    m_useChanged.wait(lock, [&] { return CallUses(m_useWord.load()) == own; });
    return HandBackControl(context, lock);
}

}  // namespace hublane
