// A connection's callback registry and its event dispatch: the callbacks of
// the classes 0 (data) and 2 (status), each class with the CCallbackSlot
// that lets its callbacks run one at a time. Part of CPort (port/port.h).
// Its lock, the waits and their order: docs/internals.md.
#pragma once

#include "context/thread_context.h"
#include "platform/platform.h"
#include "port/callback_slot.h"

#include <hublane/hublane.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace hublane {

class CIOModule;

class CEventRegistry final : private CCallbackSlot::CHost {
public:
    // binding: runs the callbacks (it writes the event record and counts the
    // thread as inside the library meanwhile).
    explicit CEventRegistry(CIOModule* binding) noexcept : m_binding(binding) {}
    // Nothing dispatches or registers any more.
    ~CEventRegistry();
    CEventRegistry(const CEventRegistry&) = delete;
    CEventRegistry& operator=(const CEventRegistry&) = delete;

    // For the classes 0 and 2 (checked by the caller). Once either returns,
    // the class's earlier callback is never called again; unless it was
    // made from inside a callback or another call, it is not running on
    // another thread either. HL_ERR_INVALID_HANDLE when the connection
    // started closing (Stop) while it waited for that callback.
    // operationLock: the port's, held while the callback is changed, not
    // while waiting (the running callback may need it). context: the
    // registering thread's. Throws std::bad_alloc when the class's first
    // entry cannot be made.
    HL_RESULT Register(std::uint32_t eventClass, HL_EVENT_CALLBACK callback, void* userData,
                       CCriticalSection& operationLock, const CThreadContext& context);
    HL_RESULT Unregister(std::uint32_t eventClass, CCriticalSection& operationLock, const CThreadContext& context);

    // Delivers an event to its class's callback: the callback's result,
    // HL_OK when the class has none or the event was left with the thread
    // that runs one, HL_ERR_FAILED for an event of no class. mayWait: the
    // calling thread is outside the library, and may wait for a callback
    // running on another thread. Throws std::bad_alloc as the slot does.
    HL_RESULT Dispatch(const CEventArgs& event, bool mayWait);

    // The connection starts closing: from now on no callback starts, and
    // dispatches and registrations waiting for a callback stop waiting.
    void Stop() noexcept;

    CIOModule* Binding() const noexcept { return m_binding; }

private:
    // One class. Its slot holds the callback and lets callbacks of the class
    // run one at a time; an unregistered entry has no callback. Once made,
    // an entry stays until the registry goes, so that every later
    // registration of its class finds the slot of a callback that may still
    // be running, whichever registration that callback came from; and no
    // dispatch or registration needs a reference to keep it. Every event
    // writes its entry: aligned to cache lines, the entries of different
    // connections never share one.
    struct alignas(64) CEntry {
        std::uint32_t eventClass = 0;
        CCallbackSlot slot;  // guarded by m_mutex
    };
    // The entry of the class, or null; with m_mutex held.
    CEntry* FindEntry(std::uint32_t eventClass) const noexcept;
    // After a registration replaced or removed the callback of entry: waits,
    // unless the registration was made from inside a callback or another
    // call, until the old callback is not running on another thread.
    // HL_ERR_INVALID_HANDLE if the connection started closing first.
    HL_RESULT AwaitOldCallback(CEntry& entry, const CThreadContext& context);

    // The slots' view of the registry.
    bool Stopped() const noexcept override { return m_stopped; }
    HL_RESULT Run(HL_EVENT_CALLBACK callback, void* userData, const CEventArgs& event) override;

    CIOModule* const m_binding;
    // The entries, in order of first registration (one per class, so two at
    // most), never taken out. Guarded by m_mutex, which is only ever held
    // for a look at the entries: never while a callback or the module runs,
    // and waits on m_slotChanged let go of it. So dispatch does not hold up
    // registration or other classes behind a running callback. Order: the
    // operation lock may be held when it is taken; nothing is taken under
    // it.
    CEntry* m_entries[2] = {nullptr, nullptr};
    // Set by Stop. Guarded by m_mutex.
    bool m_stopped = false;
    std::mutex m_mutex;
    // Signalled when a slot is let go, and by Stop.
    std::condition_variable m_slotChanged;
};

}  // namespace hublane
