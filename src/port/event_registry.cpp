#include "port/event_registry.h"

#include "port/io_module.h"

#include <memory>

namespace hublane {

namespace {

constexpr std::uint32_t kDataBit = 0x10000000u;
constexpr std::uint32_t kStatusBit = 0x40000000u;
// The one event whose data the record shows by its address only.
constexpr std::uint32_t kAddressOnlyEvent = 0x10000000u;

}  // namespace

CEventRegistry::~CEventRegistry()
{
    for (CEntry* entry : m_entries) {
        delete entry;
    }
}

CEventRegistry::CEntry* CEventRegistry::FindEntry(std::uint32_t eventClass) const noexcept
{
    for (CEntry* entry : m_entries) {
        if (entry != nullptr && entry->eventClass == eventClass) {
            return entry;
        }
    }
    return nullptr;
}

HL_RESULT CEventRegistry::AwaitOldCallback(CEntry& entry, const CThreadContext& context)
{
    if (context.Nested()) {
        return HL_OK;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    return entry.slot.WaitIdle(lock, m_slotChanged, *this) ? HL_OK : HL_ERR_INVALID_HANDLE;
}

HL_RESULT CEventRegistry::Register(std::uint32_t eventClass, HL_EVENT_CALLBACK callback, void* userData,
                                   CCriticalSection& operationLock, const CThreadContext& context)
{
    CEntry* replaced = nullptr;
    {
        // The operation lock keeps registration in step with the locked
        // operations, but it is let go before waiting for a running
        // callback: that callback may itself need the operation lock.
        CLockEnter operation(&operationLock);
        auto fresh = std::make_unique<CEntry>();
        std::lock_guard<std::mutex> lock(m_mutex);
        CEntry* entry = FindEntry(eventClass);
        if (entry != nullptr) {
            replaced = entry;
        } else {
            fresh->eventClass = eventClass;
            entry = fresh.release();
            (m_entries[0] == nullptr ? m_entries[0] : m_entries[1]) = entry;
        }
        entry->slot.SetCallback(callback, userData);
    }
    return replaced != nullptr ? AwaitOldCallback(*replaced, context) : HL_OK;
}

HL_RESULT CEventRegistry::Unregister(std::uint32_t eventClass, CCriticalSection& operationLock,
                                     const CThreadContext& context)
{
    CEntry* removed = nullptr;
    {
        CLockEnter operation(&operationLock);
        std::lock_guard<std::mutex> lock(m_mutex);
        // The entry stays without a callback: a callback of the class may
        // still be running, and a later registration of the class,
        // top-level, must find its slot to wait for it.
        removed = FindEntry(eventClass);
        if (removed != nullptr) {
            removed->slot.ClearCallback();
        }
    }
    return removed != nullptr ? AwaitOldCallback(*removed, context) : HL_OK;
}

HL_RESULT CEventRegistry::Run(HL_EVENT_CALLBACK callback, void* userData, const CEventArgs& event)
{
    return m_binding->RunCallback(callback, userData, event, event.code != kAddressOnlyEvent);
}

HL_RESULT CEventRegistry::Dispatch(const CEventArgs& event, bool mayWait)
{
    std::uint32_t eventClass = 0;
    if ((event.code & kDataBit) != 0) {
        eventClass = HL_EVENT_CLASS_DATA;
    } else if ((event.code & kStatusBit) != 0) {
        eventClass = HL_EVENT_CLASS_STATUS;
    } else {
        return HL_ERR_FAILED;
    }
    // One hold of the lock finds the entry and starts the dispatch; the slot
    // lets go of it while the callback runs.
    std::unique_lock<std::mutex> lock(m_mutex);
    CEntry* entry = FindEntry(eventClass);
    if (entry == nullptr) {
        return HL_OK;
    }
    return entry->slot.Dispatch(lock, m_slotChanged, *this, mayWait, event);
}

void CEventRegistry::Stop() noexcept
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    m_slotChanged.notify_all();
}

}  // namespace hublane
