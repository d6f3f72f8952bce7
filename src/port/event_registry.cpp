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

CEventRegistry::~CEventRegistry() { delete Made(); }

HL_RESULT CEventRegistry::CEntries::Run(HL_EVENT_CALLBACK callback, void* userData, const CEventArgs& event)
{
    return m_binding->RunCallback(callback, userData, event, event.code != kAddressOnlyEvent);
}

CEventRegistry::CEntries* CEventRegistry::Made() const noexcept
{
    const std::uintptr_t entries = m_entries.load(std::memory_order_acquire);
    return entries > kStoppedUnmade ? reinterpret_cast<CEntries*>(entries) : nullptr;
}

CEventRegistry::CEntry& CEventRegistry::EntryOf(CEntries& entries, std::uint32_t eventClass) noexcept
{
    return entries.m_entry[eventClass == HL_EVENT_CLASS_DATA ? 0 : 1];
}

HL_RESULT CEventRegistry::AwaitOldCallback(CEntries& entries, CEntry& entry, const CThreadContext& context)
{
    if (context.Nested()) {
        return HL_OK;
    }
    std::unique_lock<std::mutex> lock(entries.m_mutex);
    return entry.slot.WaitIdle(lock, entries.m_slotChanged, entries) ? HL_OK : HL_ERR_INVALID_HANDLE;
}

HL_RESULT CEventRegistry::Register(std::uint32_t eventClass, HL_EVENT_CALLBACK callback, void* userData,
                                   CCriticalSection& operationLock, const CThreadContext& context)
{
    CEntries* entries = nullptr;
    {
        // The operation lock keeps registration in step with the locked
        // operations, but it is let go before waiting for a running
        // callback: that callback may itself need the operation lock. It
        // also keeps registrations from making the entries twice.
        CLockEnter operation(&operationLock);
        std::uintptr_t made = m_entries.load(std::memory_order_acquire);
        if (made == 0) {
            auto fresh = std::make_unique<CEntries>(m_binding);
            if (m_entries.compare_exchange_strong(made, reinterpret_cast<std::uintptr_t>(fresh.get()),
                                                  std::memory_order_acq_rel, std::memory_order_acquire)) {
                made = reinterpret_cast<std::uintptr_t>(fresh.release());
            }
        }
        if (made == kStoppedUnmade) {
            // The connection is closing and never had a callback: none of
            // this one's would ever be called either.
            return HL_OK;
        }
        entries = reinterpret_cast<CEntries*>(made);
        std::lock_guard<std::mutex> lock(entries->m_mutex);
        EntryOf(*entries, eventClass).slot.SetCallback(callback, userData);
    }
    return AwaitOldCallback(*entries, EntryOf(*entries, eventClass), context);
}

HL_RESULT CEventRegistry::Unregister(std::uint32_t eventClass, CCriticalSection& operationLock,
                                     const CThreadContext& context)
{
    CEntries* entries = nullptr;
    {
        CLockEnter operation(&operationLock);
        entries = Made();
        if (entries == nullptr) {
            return HL_OK;
        }
        // The entry stays, without a callback: a callback of the class may
        // still be running, and a later registration of the class,
        // top-level, must find its slot to wait for it.
        std::lock_guard<std::mutex> lock(entries->m_mutex);
        EntryOf(*entries, eventClass).slot.ClearCallback();
    }
    return AwaitOldCallback(*entries, EntryOf(*entries, eventClass), context);
}

HL_RESULT CEventRegistry::Dispatch(const CEventArgs& event, CThreadContext& context)
{
    std::uint32_t eventClass = 0;
    if ((event.code & kDataBit) != 0) {
        eventClass = HL_EVENT_CLASS_DATA;
    } else if ((event.code & kStatusBit) != 0) {
        eventClass = HL_EVENT_CLASS_STATUS;
    } else {
        return HL_ERR_FAILED;
    }
    CEntries* entries = Made();
    if (entries == nullptr) {
        return HL_OK;
    }
    // A module's own thread may wait for a running callback of the class; a
    // thread inside a call or a callback leaves the event with the
    // callback's thread instead.
    const bool mayWait = context.OutsideLibrary();
    // One hold of the lock finds the entry and starts the dispatch; the slot
    // lets go of it while the callback runs.
    std::unique_lock<std::mutex> lock(entries->m_mutex);
    CThreadContext::CCallbackScope inside(context);
    return EntryOf(*entries, eventClass).slot.Dispatch(lock, entries->m_slotChanged, *entries, mayWait, event);
}

void CEventRegistry::Stop() noexcept
{
    std::uintptr_t made = 0;
    if (m_entries.compare_exchange_strong(made, kStoppedUnmade, std::memory_order_acq_rel,
                                          std::memory_order_acquire) ||
        made == kStoppedUnmade) {
        return;
    }
    auto* entries = reinterpret_cast<CEntries*>(made);
    std::lock_guard<std::mutex> lock(entries->m_mutex);
    entries->MarkStopped();
    entries->m_slotChanged.notify_all();
}

}  // namespace hublane
