/*
 * Hublane module SDK: a header-only C++17 layer over <hublane/iomodule.h>
 * for writing IO modules.
 *
 * What it gives a module author:
 *
 *   hublane::sdk::CControlBase   a control object that implements every
 *                                IPortControl slot. Each slot forwards to a
 *                                protected virtual Do... hook; a hook that
 *                                the module does not override answers
 *                                HL_MODULE_NOT_SUPPORTED. No exception
 *                                leaves a slot: it becomes HL_MODULE_FAILED.
 *   hublane::sdk::CEventSource   raises events on a sink safely: a null sink
 *                                is ignored, exceptions never cross, and
 *                                once shut down it raises nothing more and
 *                                has waited for the events still running on
 *                                other threads. Share() gives a module's
 *                                own threads a CEventRef that raises
 *                                without touching the control object.
 *   hublane::sdk::CModuleBase    the module-level object: module-wide state,
 *                                the module-level event source, and the
 *                                optional "IsPortAlive" probe.
 *   HL_DEFINE_MODULE(M, C)       defines the five entry points "Initialize",
 *                                "Terminate", "CreateControl",
 *                                "DeleteControl" and "IsPortAlive" with C
 *                                linkage and HL_MODULE_EXPORT, for module
 *                                class M (derived from CModuleBase) and
 *                                control class C (derived from CControlBase).
 *                                Use it once, in one source file.
 *   hublane::sdk::CReceiveHold   the gate of a "hold receive" open flag.
 *   hublane::sdk::CLateThreads   joins, at "Terminate", the threads that a
 *                                callback's close could not join.
 *   helpers                      bounded reads of the wide text that open
 *                                records point to, and UTF-8 conversion.
 *
 * Layout. CControlBase derives from IPortControl alone, and implements its
 * twelve slots as final overrides, so slots 0 to 11 of a control made with
 * this SDK are exactly those of the contract. The Do... hooks and the
 * virtual destructor are new virtual functions and sit after slot 11, where
 * Hublane never looks.
 *
 * Lifetimes, as HL_DEFINE_MODULE runs them:
 *   "Initialize"    creates the one M object (new), hands it the
 *                   module-level sink, then calls M::DoInitialize. A failure
 *                   there deletes M again; its code is the result.
 *   "CreateControl" creates a C object, constructed as C(M&, IPortEvent*)
 *                   or, when C has no such constructor, C(IPortEvent*). The
 *                   sink may be null (Hublane's temporary control for a
 *                   module-level registration): events are then dropped.
 *   "DeleteControl" 1. shuts the control's event source: no event is raised
 *                   from now on, and the events running on other threads
 *                   are waited for (an event running on the calling thread
 *                   itself, for instance an application callback that
 *                   closes its own connection, is not waited for);
 *                   2. calls C::DoShutdown, where the control stops its own
 *                   threads (its result is the entry's result);
 *                   3. deletes C.
 *   "Terminate"     calls M::DoTerminate, shuts the module-level event
 *                   source the same way, and deletes M. Hublane calls it
 *                   only after every control went through "DeleteControl".
 *   "IsPortAlive"   forwards to M::DoIsPortAlive; its default answers
 *                   HL_ERR_NOT_SUPPORTED, as Hublane does for a module that
 *                   has no such entry.
 * Nothing of the module lives in a static object with a destructor that
 * matters: the module's state is made in "Initialize" and gone after
 * "Terminate", so no thread is ever joined under the system's loader lock.
 *
 * Threads. Hublane serialises Lock, Unlock, Send, ResetDevice,
 * ExtendFunction and SetProperty on one control; Open, Close,
 * CancelOperation, GetProperty and GetCapability may arrive while another
 * thread is inside the same control (CancelOperation is meant to, to end a
 * blocked Send). Close calls DoCancelOperation before DoClose, so that a
 * close ends the control's blocked operations as the contract asks. The SDK
 * adds no lock around the hooks: a control guards its own state. Different
 * controls are called in parallel.
 */
#ifndef HUBLANE_MODULE_SDK_H
#define HUBLANE_MODULE_SDK_H

#include <hublane/iomodule.h>

#ifndef __cplusplus
#  error "hublane/module_sdk.h is C++; C modules implement <hublane/iomodule.h> directly"
#endif
#if defined(_MSVC_LANG) ? (_MSVC_LANG < 201703L) : (__cplusplus < 201703L)
#  error "hublane/module_sdk.h needs C++17 or later (-std=c++17)"
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(__GLIBCXX__) && !defined(_WIN32)
#  include <cxxabi.h>
#endif

/* ---- Result codes the SDK itself answers with --------------------------- */
/* An operation the module does not implement (a Do... hook left alone).
 * Same value as HL_ERR_NOT_SUPPORTED, so applications read it the same way. */
#define HL_MODULE_NOT_SUPPORTED static_cast<HL_RESULT>(0x80000008u)
/* An exception (including std::bad_alloc) stopped inside the module, or the
 * module could not be created. Same value as HL_ERR_FAILED. */
#define HL_MODULE_FAILED static_cast<HL_RESULT>(0x80000001u)
/* An entry point was called before "Initialize" succeeded or after
 * "Terminate", or "Initialize" was called twice. Same value as
 * HL_ERR_NOT_INITIALIZED. */
#define HL_MODULE_NOT_INITIALIZED static_cast<HL_RESULT>(0x80000002u)

namespace hublane::sdk {

/* For a catch (...) handler around code that may run an application
 * callback (an event raised, an operation that raises one): rethrows the
 * exception being handled when it is the unwinding of a thread that is
 * being ended, which must go on to the thread's start; returns for any other
 * exception. glibc ends a thread (pthread_exit, a cancellation) by such an
 * unwinding, and a handler that swallows it aborts the process: Python, for
 * one, ends a foreign thread that calls into it while it shuts down this
 * way. Windows ends threads without unwinding them. The forced unwind has no
 * exception object: the handler's reference is bound to null, as the ABI
 * has it, and never read. */
#if defined(__GLIBCXX__) && !defined(_WIN32)
__attribute__((no_sanitize("null"))) inline void RethrowThreadExit()
{
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}
#else
inline void RethrowThreadExit() {}
#endif

/* The ExtendFunction call (value1 0, value2 this, nothing else) that Hublane
 * makes on a temporary control when an application registers for
 * module-level events. A module that needs no set-up for them answers it
 * HL_OK. */
inline constexpr uint32_t kModuleRegistrationFunction = 0xFFFF0000u;

/* ---- Events --------------------------------------------------------------
 * An event source wraps one sink (a connection's or the module-level one).
 * Raise may be called from any thread at any time; Shutdown ends raising
 * for good.
 *
 * The source's state is shared with every CEventRef made by Share(), so a
 * thread of the module can raise through its own reference without
 * touching the control object, and a Raise still running on the thread
 * that deletes the control (an application callback that closes its own
 * connection) never touches freed memory when it returns. */
namespace detail {
class CEventState {
public:
    explicit CEventState(IPortEvent* sink) noexcept : m_sink(sink) {}

    /* Not noexcept: a callback may end the raising thread (see
     * RethrowThreadExit), and the raiser still leaves on its way out. */
    HL_RESULT Raise(uint32_t code, const uint32_t* params, uint32_t paramCount, const void* data,
                    uint32_t dataLength)
    {
        IPortEvent* sink = nullptr;
        try {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_closed || m_sink == nullptr) {
                return HL_OK;
            }
            sink = m_sink;
            m_raisers.push_back(std::this_thread::get_id());
        } catch (...) {
            return HL_MODULE_FAILED;  // the mutex failed; nothing was raised
        }
        struct CLeave {
            CEventState& state;
            ~CLeave() { state.Leave(); }
        } leave{*this};
        try {
            return sink->OnEvent(code, paramCount, params, dataLength, data);
        } catch (...) {
            RethrowThreadExit();
            return HL_MODULE_FAILED;
        }
    }

    void Shutdown() noexcept
    {
        try {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_closed = true;
            const auto self = std::this_thread::get_id();
            m_idle.wait(lock, [&] {
                return std::all_of(m_raisers.begin(), m_raisers.end(),
                                   [&](std::thread::id id) { return id == self; });
            });
        } catch (...) {
            /* a failing std::mutex leaves nothing to wait for safely */
        }
    }

    void Attach(IPortEvent* sink) noexcept
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_closed) {
            m_sink = sink;
        }
    }
    bool IsShutDown() const noexcept
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_closed;
    }
    bool HasSink() const noexcept
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sink != nullptr;
    }

private:
    /* Ends one Raise of the calling thread. */
    void Leave() noexcept
    {
        try {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto found = std::find(m_raisers.begin(), m_raisers.end(), std::this_thread::get_id());
            if (found != m_raisers.end()) {
                m_raisers.erase(found);
            }
            m_idle.notify_all();
        } catch (...) {
            /* a failing std::mutex leaves nothing to do safely */
        }
    }

    /* m_mutex guards m_sink, m_closed and m_raisers. It is a leaf lock: it is
     * never held while OnEvent runs, and nothing else is taken under it. */
    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    IPortEvent* m_sink;                     /* guarded by m_mutex */
    bool m_closed = false;                  /* guarded by m_mutex */
    std::vector<std::thread::id> m_raisers; /* guarded by m_mutex; one entry per running Raise */
};
}  // namespace detail

/* A shared reference to an event source, for a module's own threads.
 * Copyable; raising through it is the same as raising through the source,
 * and stops with the source's Shutdown. */
class CEventRef {
public:
    CEventRef() noexcept = default;
    explicit CEventRef(std::shared_ptr<detail::CEventState> state) noexcept : m_state(std::move(state)) {}

    /* Raises one event. Returns the sink's answer (the application
     * callback's result, or HL_OK when nobody listens), HL_OK without
     * calling anything when there is no sink or the source is shut down, and
     * HL_MODULE_FAILED if the sink threw. The pointers need to stay valid for
     * the call only. A callback that ends the thread ends it here too: keep
     * what the thread must release in scoped guards. */
    HL_RESULT Raise(uint32_t code, const uint32_t* params, uint32_t paramCount, const void* data,
                    uint32_t dataLength) const
    {
        /* The copy keeps the state alive until this call has returned. */
        std::shared_ptr<detail::CEventState> state = m_state;
        return state ? state->Raise(code, params, paramCount, data, dataLength) : HL_OK;
    }
    /* An event with parameter words and no data: Raise(code, {3}). */
    HL_RESULT Raise(uint32_t code, std::initializer_list<uint32_t> params) const
    {
        return Raise(code, params.size() == 0 ? nullptr : params.begin(), static_cast<uint32_t>(params.size()),
                     nullptr, 0);
    }
    /* An event with data bytes and no parameter words. */
    HL_RESULT RaiseData(uint32_t code, const void* data, uint32_t dataLength) const
    {
        return Raise(code, nullptr, 0, data, dataLength);
    }
    bool IsShutDown() const noexcept { return !m_state || m_state->IsShutDown(); }

protected:
    std::shared_ptr<detail::CEventState> m_state;
};

/* The owner of an event source: a control holds one for its connection's
 * sink, a module one for the module-level sink. Destroying it shuts it
 * down. Not copyable; Share() hands out references. */
class CEventSource : public CEventRef {
public:
    /* A source whose state cannot be allocated raises nothing. */
    explicit CEventSource(IPortEvent* sink = nullptr) noexcept
    {
        try {
            m_state = std::make_shared<detail::CEventState>(sink);
        } catch (...) {
        }
    }
    CEventSource(const CEventSource&) = delete;
    CEventSource& operator=(const CEventSource&) = delete;
    ~CEventSource() { Shutdown(); }

    /* Refuses every later Raise (through this source and all its
     * references), then waits until the events running on other threads
     * have returned. An event running on the calling thread is not waited
     * for: it is further up this very stack. Idempotent. */
    void Shutdown() noexcept
    {
        if (m_state) {
            m_state->Shutdown();
        }
    }
    /* Sets the sink of a source made without one (the module-level source
     * gets its sink at "Initialize"). Ignored once shut down. */
    void Attach(IPortEvent* sink) noexcept
    {
        if (m_state) {
            m_state->Attach(sink);
        }
    }
    bool HasSink() const noexcept { return m_state && m_state->HasSink(); }
    /* A reference for a thread of the module. */
    CEventRef Share() const noexcept { return CEventRef(m_state); }
};

/* ---- Holding the receive side ------------------------------------------
 * A device that speaks first (a banner, a scale that streams weights) sends
 * before the application has the handle it needs to register its data
 * callback, and an event that finds no callback is dropped. The shipped
 * stream modules therefore take a "hold receive" flag in the open record:
 * the port opens and connects, but its reader does not read until the
 * application, having registered, writes 1 to the module's receive
 * property. Until then the bytes wait in the system's own buffer (the
 * socket's, the tty's), so none is lost.
 *
 * CReceiveHold is that gate. A module's reader thread calls WaitReleased()
 * before each read; the control calls Release() for the property write and
 * Abort() when the connection is closed or dropped, which ends the wait
 * with false. Share it with the reader through a std::shared_ptr, like any
 * other state the reader keeps. All members may be called from any thread. */
class CReceiveHold {
public:
    explicit CReceiveHold(bool held = false) noexcept : m_held(held) {}
    CReceiveHold(const CReceiveHold&) = delete;
    CReceiveHold& operator=(const CReceiveHold&) = delete;

    /* Lets the reader read from now on. Idempotent. */
    void Release() noexcept
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_held = false;
        }
        m_changed.notify_all();
    }
    /* Ends every wait, now and later, with false. */
    void Abort() noexcept
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_aborted = true;
        }
        m_changed.notify_all();
    }
    /* Waits while the hold is on; true once released, false once aborted. */
    bool WaitReleased() noexcept
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_held || m_aborted; });
        return !m_aborted;
    }
    /* The rule of a write to the receive property, the same in every
     * module: 1 starts receiving (the caller then calls Release); 0 is
     * accepted, and changes nothing, only while still held; anything else
     * is the module's badValue. */
    static HL_RESULT CheckPropertyWrite(uint64_t value, bool held, HL_RESULT badValue) noexcept
    {
        return value == 1 || (value == 0 && held) ? HL_OK : badValue;
    }
    /* True while the reader is held (the value the receive property reads
     * as 0). */
    bool IsHeld() const noexcept
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_held && !m_aborted;
    }

private:
    /* m_mutex guards m_held and m_aborted; a leaf lock, never held while
     * anything else is taken or called. */
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held;            /* guarded by m_mutex */
    bool m_aborted = false; /* guarded by m_mutex */
};

/* ---- Threads that outlive their control --------------------------------
 * A control stops its own threads (a reader, a poller) when its connection
 * closes. When the close comes on such a thread itself (an application
 * callback that closes its own connection), the thread cannot be joined
 * there: it returns from the callback and ends by itself. CLateThreads, a
 * member of the module object, keeps those threads and joins them at
 * "Terminate", so that none still runs module code when the library is
 * unloaded. Hublane never calls "Terminate" from a callback. */
class CLateThreads {
public:
    CLateThreads() = default;
    CLateThreads(const CLateThreads&) = delete;
    CLateThreads& operator=(const CLateThreads&) = delete;

    /* Joins the thread, or, called on the thread itself, keeps it. */
    void JoinOrKeep(std::thread thread) noexcept
    {
        if (!thread.joinable()) {
            return;
        }
        if (thread.get_id() != std::this_thread::get_id()) {
            thread.join();
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        try {
            m_threads.push_back(std::move(thread));
        } catch (...) {
            thread.detach();  // out of memory: let it end unjoined rather than abort
        }
    }
    /* Joins every thread kept; for DoTerminate. */
    void JoinAll() noexcept
    {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            threads.swap(m_threads);
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }

private:
    /* m_mutex guards m_threads; a leaf lock, never held while joining. */
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
};

/* ---- The control object ----------------------------------------------- */
class CControlBase : public IPortControl {
public:
    explicit CControlBase(IPortEvent* sink) noexcept : m_events(sink) {}
    CControlBase(const CControlBase&) = delete;
    CControlBase& operator=(const CControlBase&) = delete;
    /* Destroyed only through "DeleteControl", after DoShutdown. */
    virtual ~CControlBase() = default;

    /* The slots of IPortControl, in slot order. Each calls its hook and
     * turns an exception into HL_MODULE_FAILED. */
    void Reserved0() final {}
    HL_RESULT Open(const HL_OPEN_PARAM* param, HL_HANDLE handle) final
    {
        return Guard([&] { return DoOpen(param, handle); });
    }
    /* Ends the control's own blocked operations first (DoCancelOperation,
     * whose result does not count): once a close has begun, Hublane lets
     * no HL_CancelOperation through to the control, so only the module
     * can end a Send that blocks then. */
    HL_RESULT Close() final
    {
        static_cast<void>(Guard([&] { return DoCancelOperation(); }));
        return Guard([&] { return DoClose(); });
    }
    HL_RESULT Lock() final
    {
        return Guard([&] { return DoLock(); });
    }
    HL_RESULT Unlock() final
    {
        return Guard([&] { return DoUnlock(); });
    }
    HL_RESULT Send(uint32_t value1, uint32_t value2, const void* buffer, uint32_t value3, uint32_t* word) final
    {
        return Guard([&] { return DoSend(value1, value2, buffer, value3, word); });
    }
    HL_RESULT CancelOperation() final
    {
        return Guard([&] { return DoCancelOperation(); });
    }
    HL_RESULT ResetDevice() final
    {
        return Guard([&] { return DoResetDevice(); });
    }
    HL_RESULT ExtendFunction(uint32_t value1, uint32_t value2, const void* inBuffer, uint32_t value3,
                             void* outBuffer, uint32_t value4, uint32_t* word) final
    {
        return Guard([&] { return DoExtendFunction(value1, value2, inBuffer, value3, outBuffer, value4, word); });
    }
    HL_RESULT GetProperty(uint32_t value1, uint32_t propertyId, uint64_t* value) final
    {
        return Guard([&] { return DoGetProperty(value1, propertyId, value); });
    }
    HL_RESULT SetProperty(uint32_t value1, uint32_t propertyId, uint64_t value) final
    {
        return Guard([&] { return DoSetProperty(value1, propertyId, value); });
    }
    HL_RESULT GetCapability(uint32_t value1, uint32_t value2, uint64_t* value) final
    {
        return Guard([&] { return DoGetCapability(value1, value2, value); });
    }

    /* Called by "DeleteControl" after the event source is shut down and
     * before the object is deleted; its result is the entry's result. Stop
     * and join the control's own threads here (they can no longer raise),
     * and release what the destructor should not have to. */
    virtual HL_RESULT DoShutdown() { return HL_OK; }

    /* The connection's event source. Safe from any thread. */
    CEventSource& Events() noexcept { return m_events; }

protected:
    /* The hooks, one per slot, with the slot's arguments. Override those the
     * module supports; the others answer HL_MODULE_NOT_SUPPORTED. Hublane
     * checks before calling: buffer and word of Send are not null; value of
     * GetProperty and GetCapability is not null (and holds 0); property 6
     * (HL_PROP_MODE) never arrives. param of DoOpen is the caller's record,
     * valid for the call only: copy what is needed. */
    virtual HL_RESULT DoOpen(const HL_OPEN_PARAM* /*param*/, HL_HANDLE /*handle*/)
    {
        return HL_MODULE_NOT_SUPPORTED;
    }
    virtual HL_RESULT DoClose() { return HL_MODULE_NOT_SUPPORTED; }
    virtual HL_RESULT DoLock() { return HL_MODULE_NOT_SUPPORTED; }
    virtual HL_RESULT DoUnlock() { return HL_MODULE_NOT_SUPPORTED; }
    virtual HL_RESULT DoSend(uint32_t /*value1*/, uint32_t /*value2*/, const void* /*buffer*/, uint32_t /*value3*/,
                             uint32_t* /*word*/)
    {
        return HL_MODULE_NOT_SUPPORTED;
    }
    virtual HL_RESULT DoCancelOperation() { return HL_MODULE_NOT_SUPPORTED; }
    virtual HL_RESULT DoResetDevice() { return HL_MODULE_NOT_SUPPORTED; }
    virtual HL_RESULT DoExtendFunction(uint32_t /*value1*/, uint32_t /*value2*/, const void* /*inBuffer*/,
                                       uint32_t /*value3*/, void* /*outBuffer*/, uint32_t /*value4*/,
                                       uint32_t* /*word*/)
    {
        return HL_MODULE_NOT_SUPPORTED;
    }
    virtual HL_RESULT DoGetProperty(uint32_t /*value1*/, uint32_t /*propertyId*/, uint64_t* /*value*/)
    {
        return HL_MODULE_NOT_SUPPORTED;
    }
    virtual HL_RESULT DoSetProperty(uint32_t /*value1*/, uint32_t /*propertyId*/, uint64_t /*value*/)
    {
        return HL_MODULE_NOT_SUPPORTED;
    }
    virtual HL_RESULT DoGetCapability(uint32_t /*value1*/, uint32_t /*value2*/, uint64_t* /*value*/)
    {
        return HL_MODULE_NOT_SUPPORTED;
    }

private:
    template <class Fn>
    static HL_RESULT Guard(Fn&& fn)
    {
        try {
            return fn();
        } catch (...) {
            RethrowThreadExit(); /* a callback of an event raised inside */
            return HL_MODULE_FAILED;
        }
    }

    CEventSource m_events;
};

/* ---- The module object ------------------------------------------------ */
class CModuleBase {
public:
    CModuleBase() = default;
    CModuleBase(const CModuleBase&) = delete;
    CModuleBase& operator=(const CModuleBase&) = delete;
    virtual ~CModuleBase() = default;

    /* Called once by "Initialize", after the module-level sink is attached.
     * Non-zero: Hublane unloads the module without "Terminate". */
    virtual HL_RESULT DoInitialize() { return HL_OK; }
    /* Called once by "Terminate", before the module-level events stop. */
    virtual void DoTerminate() {}
    /* "IsPortAlive": probe the port that the caller's record names. param
     * is never null (Hublane checks it). May run on several threads at once. */
    virtual HL_RESULT DoIsPortAlive(const HL_OPEN_PARAM* /*param*/) { return HL_ERR_NOT_SUPPORTED; }

    /* The module-level event source (codes with bit 31 set, delivered to the
     * HL_EVENT_CLASS_MODULE callback). Safe from any thread. */
    CEventSource& ModuleEvents() noexcept { return m_moduleEvents; }

private:
    CEventSource m_moduleEvents;
};

/* ---- Reading the open record ------------------------------------------
 * Open records carry module-defined values; a pointer stored in a 64-bit
 * field is read back with RecordPointer. */
template <class T>
inline const T* RecordPointer(uint64_t field) noexcept
{
    return reinterpret_cast<const T*>(static_cast<uintptr_t>(field));
}

/* Wide text as the public interface spells it (16-bit code units). */
using WideText = std::basic_string<HL_WCHAR>;

/* The outcome of reading wide text that an application points to. */
enum class TextRead {
    Ok,           /* text holds the characters before the terminating zero */
    Null,         /* the pointer is null */
    Unterminated, /* no terminating zero within maxChars characters */
};

/* Reads NUL-terminated wide text, looking at no more than maxChars code
 * units (so an unterminated text is never read past that bound). */
inline TextRead ReadWideText(const HL_WCHAR* text, std::size_t maxChars, WideText& out)
{
    out.clear();
    if (text == nullptr) {
        return TextRead::Null;
    }
    for (std::size_t i = 0; i < maxChars; ++i) {
        if (text[i] == 0) {
            out.assign(text, i);
            return TextRead::Ok;
        }
    }
    return TextRead::Unterminated;
}

/* UTF-16 to UTF-8 by the rule of Hublane's own converter, of which this is
 * a copy that needs nothing beyond this header: each unpaired surrogate
 * becomes U+FFFD, so the result is always valid UTF-8, and well-formed text
 * converts exactly. A test holds the two to the same results. */
inline std::string WideToUtf8(const WideText& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        uint32_t c = static_cast<uint16_t>(text[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
            const uint32_t low = static_cast<uint16_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

/* ---- The entry points --------------------------------------------------
 * CModuleHost<M, C> runs the five entry points for module class M and
 * control class C; HL_DEFINE_MODULE makes one instance with internal
 * linkage and the five C exports that forward to it. */
template <class M, class C>
class CModuleHost {
    static_assert(std::is_base_of_v<CModuleBase, M>, "the module class derives from CModuleBase");
    static_assert(std::is_base_of_v<CControlBase, C>, "the control class derives from CControlBase");
    static_assert(std::is_constructible_v<C, M&, IPortEvent*> || std::is_constructible_v<C, IPortEvent*>,
                  "the control class is constructed as C(M&, IPortEvent*) or C(IPortEvent*)");

public:
    /* Constant-initialised, trivially destructible in effect: a module
     * object still alive at unload (no "Terminate") is left alone. */
    constexpr CModuleHost() noexcept = default;

    HL_RESULT Initialize(IPortEvent* moduleSink) noexcept
    {
        try {
            if (m_module.load() != nullptr) {
                return HL_MODULE_NOT_INITIALIZED;
            }
            M* module = new M();
            module->ModuleEvents().Attach(moduleSink);
            HL_RESULT result = HL_MODULE_FAILED;
            try {
                result = module->DoInitialize();
            } catch (...) {
                result = HL_MODULE_FAILED;
            }
            if (result != HL_OK) {
                module->ModuleEvents().Shutdown();
                delete module;
                return result;
            }
            m_module.store(module);
            return HL_OK;
        } catch (...) {
            return HL_MODULE_FAILED;
        }
    }

    HL_RESULT Terminate() noexcept
    {
        M* module = m_module.exchange(nullptr);
        if (module == nullptr) {
            return HL_MODULE_NOT_INITIALIZED;
        }
        try {
            module->DoTerminate();
        } catch (...) {
        }
        module->ModuleEvents().Shutdown();
        try {
            delete module;
        } catch (...) {
        }
        return HL_OK;
    }

    HL_RESULT CreateControl(IPortEvent* sink, IPortControl** outControl) noexcept
    {
        if (outControl == nullptr) {
            return HL_MODULE_FAILED;
        }
        *outControl = nullptr;
        M* module = m_module.load();
        if (module == nullptr) {
            return HL_MODULE_NOT_INITIALIZED;
        }
        try {
            C* control = nullptr;
            if constexpr (std::is_constructible_v<C, M&, IPortEvent*>) {
                control = new C(*module, sink);
            } else {
                control = new C(sink);
            }
            *outControl = static_cast<CControlBase*>(control);
            return HL_OK;
        } catch (...) {
            return HL_MODULE_FAILED;
        }
    }

    HL_RESULT DeleteControl(IPortControl* control) noexcept
    {
        if (control == nullptr) {
            return HL_MODULE_FAILED;
        }
        /* Every control this module hands out is a CControlBase. */
        auto* own = static_cast<CControlBase*>(control);
        own->Events().Shutdown();
        HL_RESULT result = HL_OK;
        try {
            result = own->DoShutdown();
        } catch (...) {
            result = HL_MODULE_FAILED;
        }
        try {
            delete own;
        } catch (...) {
            result = HL_MODULE_FAILED;
        }
        return result;
    }

    HL_RESULT IsPortAlive(const HL_OPEN_PARAM* param) noexcept
    {
        M* module = m_module.load();
        if (module == nullptr) {
            return HL_MODULE_NOT_INITIALIZED;
        }
        if (param == nullptr) {
            return HL_ERR_INVALID_PARAMETER;
        }
        try {
            return module->DoIsPortAlive(param);
        } catch (...) {
            return HL_MODULE_FAILED;
        }
    }

    /* The live module object, or null outside Initialize..Terminate. */
    M* Module() const noexcept { return m_module.load(); }

private:
    std::atomic<M*> m_module{nullptr};
};

}  // namespace hublane::sdk

/* Defines the five entry points of an IO module made of module class
 * ModuleClass and control class ControlClass. Use once per module, at
 * namespace scope in one source file. The host object has internal linkage,
 * so several modules linked from the same sources never share one. */
#define HL_DEFINE_MODULE(ModuleClass, ControlClass)                                                               \
  namespace {                                                                                                     \
  ::hublane::sdk::CModuleHost<ModuleClass, ControlClass> hl_sdk_module_host;                                      \
  }                                                                                                               \
  extern "C" {                                                                                                    \
  HL_MODULE_EXPORT HL_RESULT Initialize(IPortEvent* moduleSink)                                                   \
  {                                                                                                               \
    return hl_sdk_module_host.Initialize(moduleSink);                                                             \
  }                                                                                                               \
  HL_MODULE_EXPORT HL_RESULT Terminate(void) { return hl_sdk_module_host.Terminate(); }                           \
  HL_MODULE_EXPORT HL_RESULT CreateControl(IPortEvent* sink, IPortControl** outControl)                           \
  {                                                                                                               \
    return hl_sdk_module_host.CreateControl(sink, outControl);                                                    \
  }                                                                                                               \
  HL_MODULE_EXPORT HL_RESULT DeleteControl(IPortControl* control)                                                 \
  {                                                                                                               \
    return hl_sdk_module_host.DeleteControl(control);                                                             \
  }                                                                                                               \
  HL_MODULE_EXPORT HL_RESULT IsPortAlive(const HL_OPEN_PARAM* param)                                              \
  {                                                                                                               \
    return hl_sdk_module_host.IsPortAlive(param);                                                                 \
  }                                                                                                               \
  }                                                                                                               \
  static_assert(sizeof(::hublane::sdk::CModuleHost<ModuleClass, ControlClass>) > 0,                               \
                "write HL_DEFINE_MODULE(M, C); once, at namespace scope")

#endif /* HUBLANE_MODULE_SDK_H */
