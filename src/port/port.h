// The port object: one connection. It wraps the control object that the IO
// module made for the connection, keeps the connection's state (open,
// locked) and its mode word, serialises the operations that must not
// overlap, and is the connection's event sink. Its locks, their order and
// the close: docs/internals.md.
#pragma once

#include "context/thread_context.h"
#include "platform/platform.h"
#include "port/callback_slot.h"

#include <hublane/hublane.h>
#include <hublane/iomodule.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace hublane {

class CIOModule;

// Aligned to cache lines: every call writes its port's use word and
// operation lock, and two connections' ports must not share a line.
class alignas(64) CPort final : public IPortEvent {
public:
    // State flag bits.
    static constexpr std::uint32_t kOpen = 1u << 0;
    static constexpr std::uint32_t kLocked = 1u << 1;
    // Property answered by the port itself.
    static constexpr std::uint32_t kModeProperty = HL_PROP_MODE;
    static constexpr std::uint32_t kInitialMode = 3;

    // binding: the module binding whose "CreateControl" makes the control
    // and whose "DeleteControl" gets it back.
    explicit CPort(CIOModule* binding) noexcept;
    ~CPort();
    CPort(const CPort&) = delete;
    CPort& operator=(const CPort&) = delete;

    // Port operations. Each returns the control's result unchanged, or the
    // port's own answer (HL_ERR_PORT_CLOSED, HL_ERR_NOT_LOCKED, property 6).
    HL_RESULT Open(const HL_OPEN_PARAM* param, IPortControl* control, std::uint64_t handle);
    HL_RESULT Close();
    HL_RESULT Lock();
    HL_RESULT Unlock();
    HL_RESULT Send(std::uint32_t value1, std::uint32_t value2, const void* buffer, std::uint32_t value3,
                   std::uint32_t* word);
    HL_RESULT CancelOperation();
    HL_RESULT ResetDevice();
    HL_RESULT ExtendFunction(std::uint32_t value1, std::uint32_t value2, const void* inBuffer,
                             std::uint32_t value3, void* outBuffer, std::uint32_t value4,
                             std::uint32_t* word);
    HL_RESULT GetProperty(std::uint32_t value1, std::uint32_t propertyId, std::uint64_t* value);
    HL_RESULT SetProperty(std::uint32_t value1, std::uint32_t propertyId, std::uint64_t value);
    HL_RESULT GetCapability(std::uint32_t value1, std::uint32_t value2, std::uint64_t* value);

    // Callback registry, for the classes 0 and 2 (checked by the caller).
    // Once either returns, the class's earlier callback is never called
    // again; unless it was made from inside a callback or another call, it
    // is not running on another thread either. HL_ERR_INVALID_HANDLE when
    // the connection started closing while it waited for that callback.
    // context: the registering thread's.
    HL_RESULT RegisterCallback(std::uint32_t eventClass, HL_EVENT_CALLBACK callback, void* userData,
                               const CThreadContext& context);
    HL_RESULT UnRegisterCallback(std::uint32_t eventClass, const CThreadContext& context);

    // The connection's event sink.
    HL_RESULT OnEvent(std::uint32_t eventCode, std::uint32_t paramCount, const std::uint32_t* params,
                      std::uint32_t dataLength, const void* data) override;

    std::uint64_t Handle() const noexcept { return m_handle; }
    std::uint32_t StateFlags() const noexcept { return m_stateFlags.load(); }

    // ---- Lifetime ------------------------------------------------------
    // A port is in use by every call that found it in the connection table
    // and by every event dispatch in progress. Closing takes it out of the
    // table first, so no new call finds it; the control goes back to its
    // module once no other thread's call uses it; the object is freed when
    // the last use ends. A close made from inside a call on the same port
    // and thread cannot wait for that call: the control then goes back
    // when the outermost call on that thread leaves.
    //
    // Uses are counted in one atomic word, so that a call that finds the
    // port and leaves it again takes no lock; each use is also a frame on
    // its thread's stack (a CPortUse), chained in the thread's context, so
    // that a close can tell its own thread's uses from other threads'. Once
    // a close is claimed (or the port is being discarded) every use ends
    // under m_useMutex.

    // Counts a use by a call. The caller makes sure the port is alive (it
    // holds the table lock while the port is listed) and links a CPortUse.
    void AddCallUse() noexcept;
    // Ends a call use whose CPortUse is unlinked from context; may delete
    // the control and free the port. The caller must not touch the port
    // afterwards.
    void ReleaseCallUse(const CThreadContext& context) noexcept;
    // Claims the close for the calling thread's call: false when another
    // close has claimed it already.
    bool ClaimClose() noexcept;
    // Gives the claim back (the control refused to close the port).
    void UnclaimClose() noexcept;
    // A close has been claimed and not given back: the connection takes no
    // new call.
    bool CloseStarted() const noexcept { return (m_useWord.load() & kSlowRelease) != 0; }
    // After the port left the table: stops callbacks from starting, waits
    // until no other thread's call uses it, then hands the control to
    // "DeleteControl", waits for event dispatches still running on other
    // threads, and returns the "DeleteControl" result; or, when outer calls
    // on this thread still use the port, returns HL_OK at once and leaves
    // all of that to the outermost one as it leaves. waitForEvents false
    // (at HL_Terminate, whose exclusive section a callback's own calls
    // would wait for) skips the wait for dispatches.
    HL_RESULT FinishClose(const CThreadContext& context, bool waitForEvents) noexcept;
    // For a port that never entered the table: its control is gone (or
    // never was); the port is freed once no event dispatch uses it.
    void Discard() noexcept;

private:
    // One registered class. Its slot holds the callback and lets callbacks
    // of the class run one at a time; an unregistered entry has no
    // callback. Once made, an entry stays listed until the port goes (at
    // most one per class), so that every later registration of its class
    // finds the slot of a callback that may still be running, whichever
    // registration that callback came from. Dispatches and registrations
    // count their holds in refs all the same. Every event writes its entry:
    // aligned to cache lines, the entries of different connections never
    // share one.
    struct alignas(64) CEntry {
        std::uint32_t eventClass = 0;
        std::uint32_t refs = 0;  // guarded by m_registryMutex
        CCallbackSlot slot;      // guarded by m_registryMutex
    };
    // The registry's entry of the class, or null; with m_registryMutex held.
    CEntry* FindEntry(std::uint32_t eventClass) const noexcept;
    void ReleaseEntry(CEntry* entry) noexcept;
    // After a registration replaced or removed the callback of an entry:
    // waits, unless the registration was made from inside a callback or
    // another call, until the old callback is not running on another
    // thread. HL_ERR_INVALID_HANDLE if the connection started closing first.
    HL_RESULT AwaitOldCallback(CEntry* entry, const CThreadContext& context) noexcept;

    // The slots' view of the port.
    class CSlotHost final : public CCallbackSlot::CHost {
    public:
        explicit CSlotHost(CPort& port) noexcept : m_port(port) {}
        bool Stopped() const noexcept override { return m_port.m_dispatchClosed; }
        HL_RESULT Run(HL_EVENT_CALLBACK callback, void* userData, const CEventArgs& event) override;

    private:
        CPort& m_port;
    };

    // An event dispatch in progress keeps the port alive.
    class CDispatchUse {
    public:
        CDispatchUse(CPort& port, CThreadContext& context) noexcept;
        ~CDispatchUse();
        CDispatchUse(const CDispatchUse&) = delete;
        CDispatchUse& operator=(const CDispatchUse&) = delete;

    private:
        CPort& m_port;
        CThreadContext& m_context;
        CPortUse m_use;
    };

    // The use word: call uses in the low bits, dispatches above them, and
    // two flags.
    static constexpr std::uint64_t kCallUse = 1;
    static constexpr std::uint64_t kDispatchUse = std::uint64_t{1} << 31;
    static constexpr std::uint64_t kUseMask = kDispatchUse - 1;
    // Uses end under m_useMutex: a close may wait for them, or the port may
    // be freed by the last one.
    static constexpr std::uint64_t kSlowRelease = std::uint64_t{1} << 63;
    // The control has gone back (or never was): the uses alone keep the
    // port.
    static constexpr std::uint64_t kControlGone = std::uint64_t{1} << 62;
    static std::uint64_t CallUses(std::uint64_t word) noexcept { return word & kUseMask; }
    static std::uint64_t Dispatches(std::uint64_t word) noexcept { return (word >> 31) & kUseMask; }
    // Ends one use (kCallUse or kDispatchUse) whose CPortUse is unlinked.
    void EndUse(const CThreadContext& context, std::uint64_t use) noexcept;

    // Both with m_useMutex held by lock. Hands the control to "DeleteControl"
    // (outside the lock), then waits until no other thread's event
    // dispatch is still running: the module sends none after the control
    // is deleted, and a callback must not outlive the close.
    HL_RESULT HandBackControl(const CThreadContext& context, std::unique_lock<std::mutex>& lock) noexcept;
    // Hands the control back if a deferred close is due and the calling
    // thread is the closer with no use left; true when the port is now
    // unused and must be freed.
    bool HandBackIfDue(const CThreadContext& context, std::unique_lock<std::mutex>& lock) noexcept;
    bool UnusedAndDone() const noexcept;

    // Copy of the caller's open record: the first 16 bytes, the last 8 zero.
    std::atomic<HL_OPEN_PARAM*> m_openRecord{nullptr};
    // Set when the connection is made, before the port is listed; then only
    // read.
    IPortControl* m_control = nullptr;
    std::uint64_t m_handle = 0;
    CIOModule* const m_binding;
    // Property 6. Changed by application threads and by module events.
    std::atomic<std::uint32_t> m_modeWord{kInitialMode};
    // kOpen and kLocked. Changed with atomic read-modify-writes only, so
    // that updates from application threads and event threads never
    // overwrite each other.
    std::atomic<std::uint32_t> m_stateFlags{0};
    // Serialises Lock, Unlock, Send, ResetDevice, ExtendFunction and
    // SetProperty on this port. Re-entrant. Taken after the connection
    // table lock has been released.
    CCriticalSection m_operationLock;

    // The registry, in order of first registration, with every entry's
    // fields and slot; entries are never taken out. Guarded by m_registryMutex, which is only ever held
    // for a look at the list or an entry: never while a callback or the
    // module runs, and waits on m_slotChanged let go of it. So dispatch
    // does not hold up registration or other classes behind a running
    // callback. Order: the operation lock may be held when it is taken;
    // nothing is taken under it.
    std::vector<CEntry*> m_registry;
    // Set when the connection is being closed: dispatch calls no callback
    // any more, and waits for a slot end. Guarded by m_registryMutex.
    bool m_dispatchClosed = false;
    std::mutex m_registryMutex;
    // Signalled when a slot is let go, and when the connection starts
    // closing.
    std::condition_variable m_slotChanged;
    CSlotHost m_slotHost{*this};

    // The use word (see kCallUse). Changed with atomic read-modify-writes;
    // once kSlowRelease is set, only under m_useMutex.
    std::atomic<std::uint64_t> m_useWord{0};
    // Guards the lifetime fields below and the slow end of uses. A leaf:
    // nothing else is locked while it is held, and no module or
    // application code runs under it.
    std::mutex m_useMutex;
    std::condition_variable m_useChanged;
    bool m_closeClaimed = false;
    bool m_deletePending = false;  // the outermost call on the closer's thread hands it over
    bool m_waitForEvents = true;
    std::thread::id m_closer;
};

}  // namespace hublane
