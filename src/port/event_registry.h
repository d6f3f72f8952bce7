// A connection's callback registry and its event dispatch: the callbacks of
// the classes 0 (data) and 2 (status), each class with the CCallbackSlot
// that lets its callbacks run one at a time. Part of CPort (port/port.h).
// Its lock, the waits and their order: docs/internals.md.
#pragma once

#include "context/thread_context.h"
#include "platform/platform.h"
#include "port/callback_slot.h"

#include <hublane/hublane.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace hublane {

class CIOModule;

class CEventRegistry {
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
    // registering thread's. Throws std::bad_alloc when the connection's
    // first registration cannot make the registry's entries.
    HL_RESULT Register(std::uint32_t eventClass, HL_EVENT_CALLBACK callback, void* userData,
                       CCriticalSection& operationLock, const CThreadContext& context);
    HL_RESULT Unregister(std::uint32_t eventClass, CCriticalSection& operationLock, const CThreadContext& context);

    // Delivers an event to its class's callback: the callback's result,
    // HL_OK when the class has none or the event was left with the thread
    // that runs one, HL_ERR_FAILED for an event of no class. context: the
    // raising thread's. A thread outside the library may wait for a
    // callback running on another thread; the callbacks run inside the
    // library (CCallbackScope). Throws std::bad_alloc as the slot does.
    HL_RESULT Dispatch(const CEventArgs& event, CThreadContext& context);

    // The connection starts closing: from now on no callback starts, and
    // dispatches and registrations waiting for a callback stop waiting.
    void Stop() noexcept;

    CIOModule* Binding() const noexcept { return m_binding; }

private:
    // One class: its slot holds the callback and lets callbacks of the class
    // run one at a time; an unregistered class has no callback. Every event
    // writes its class's slot: on a cache line of its own, it shares none
    // with the other class or another connection.
    struct alignas(64) CEntry {
        CCallbackSlot slot;  // guarded by CEntries::m_mutex
    };
    // The entries of both classes and their lock, made by the connection's
    // first registration (most connections never register one, and carry
    // only the pointer), and kept until the port goes: every later
    // registration of a class finds the slot of a callback that may still
    // be running, whichever registration that callback came from, and no
    // dispatch or registration needs a reference to keep them.
    struct alignas(64) CEntries final : CCallbackSlot::CHost {
        explicit CEntries(CIOModule* binding) noexcept : m_binding(binding) {}
        HL_RESULT Run(HL_EVENT_CALLBACK callback, void* userData, const CEventArgs& event) override;
        using CHost::MarkStopped;

        CIOModule* const m_binding;
        // Only ever held for a look at the entries: never while a callback
        // or the module runs, and waits on m_slotChanged let go of it. So
        // dispatch does not hold up registration or the other class behind
        // a running callback. Order: the operation lock may be held when it
        // is taken; nothing is taken under it.
        std::mutex m_mutex;
        // Signalled when a slot is let go, and by Stop.
        std::condition_variable m_slotChanged;
        CEntry m_entry[2];  // class 0, class 2
    };

    // The entries once made, for Dispatch and Stop: null before.
    CEntries* Made() const noexcept;
    // With the entries' lock: the class's entry.
    static CEntry& EntryOf(CEntries& entries, std::uint32_t eventClass) noexcept;
    // After a registration replaced or removed the callback of entry: waits,
    // unless the registration was made from inside a callback or another
    // call, until the old callback is not running on another thread.
    // HL_ERR_INVALID_HANDLE if the connection started closing first.
    static HL_RESULT AwaitOldCallback(CEntries& entries, CEntry& entry, const CThreadContext& context);

    CIOModule* const m_binding;
    // 0 until the first registration, then the address of the entries; or
    // kStoppedUnmade: the connection started closing before any
    // registration, and no callback will ever start. Set by compare and
    // exchange: a registration (under the operation lock) makes the
    // entries, Stop marks them stopped.
    static constexpr std::uintptr_t kStoppedUnmade = 1;
    std::atomic<std::uintptr_t> m_entries{0};
};

}  // namespace hublane
