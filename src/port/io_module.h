// The binding to one loaded IO module library: its port type and entry
// points, and the module-level event sink that relays the module's own
// events to the application's module-level callback.
#pragma once

#include "context/thread_context.h"
#include "log/log_wrapper.h"
#include "platform/platform.h"
#include "port/callback_slot.h"

#include <hublane/iomodule.h>

#include <atomic>
#include <cstdint>

namespace hublane {

class CIOModule final : public IPortEvent {
public:
    // An empty binding: no library, no entries, no callback.
    CIOModule(const CLogWrapper* logger, ModuleHandle self) noexcept;
    // A library still loaded (no "Terminate" came) stays loaded: its module
    // may still be running.
    ~CIOModule() = default;
    CIOModule(const CIOModule&) = delete;
    CIOModule& operator=(const CIOModule&) = delete;

    // Loads the module file from the directory of self (this library's
    // module, which the binding keeps from then on) and resolves its entries. HL_ERR_LOAD_FAILED, with the binding left empty, when the
    // file does not load or lacks a required entry ("Terminate" has run
    // then if it was found).
    HL_RESULT Load(ModuleHandle self, const HL_WCHAR* fileName, std::uint32_t portType);
    // Calls "Terminate" if loaded, releases the library, clears the entries.
    void Unload() noexcept;
    // Releases the library without calling "Terminate" (its "Initialize"
    // failed) and clears the entries and the module-level callback; the
    // port type stays. From then on module-level events are refused
    // (HL_ERR_NOT_INITIALIZED) until the next Load: the binding outlives
    // its module, so that a module that raises after its "Terminate" finds
    // a sink that answers.
    void Discard() noexcept;

    bool IsLoaded() const noexcept { return m_library != nullptr; }
    // Runs an application callback for an event of this binding's module:
    // writes the event record and returns the callback's result,
    // HL_ERR_FAILED if it throws. A callback that ends its thread is let
    // end it (see RethrowThreadExit). The caller has the thread counted as
    // inside the library: the event's dispatch (CCallbackScope), or the
    // call whose slot hold delivers the events left with it.
    HL_RESULT RunCallback(HL_EVENT_CALLBACK callback, void* userData, const CEventArgs& event,
                          bool dataAsHex) const;
    std::uint32_t PortType() const noexcept { return m_portType; }

    // The module's entries; callers check IsLoaded first.
    HL_RESULT CallInitialize() { return m_initialize(this); }
    HL_RESULT CreateControl(IPortEvent* sink, IPortControl** control) { return m_createControl(sink, control); }
    HL_RESULT DeleteControl(IPortControl* control) { return m_deleteControl(control); }
    bool HasIsPortAlive() const noexcept { return m_isPortAlive != nullptr; }
    HL_RESULT IsPortAlive(const HL_OPEN_PARAM* param) { return m_isPortAlive(param); }

    // Stores the module-level callback, replacing an earlier one, and tells
    // a loaded module through a temporary control (ExtendFunction(0,
    // 0xFFFF0000, ...)); failures there are not reported. Module-level
    // events wait, or are left with this thread, until the module has been
    // told. Unless made from inside a callback or another call, it first
    // waits for a running module-level callback on another thread.
    // context: the registering thread's.
    HL_RESULT RegisterModuleCallback(HL_EVENT_CALLBACK callback, void* userData, const CThreadContext& context);
    // Clears the callback; the module is not told. Waits for a running
    // callback as a registration does.
    void UnRegisterModuleCallback(const CThreadContext& context) noexcept;

    // The module-level event sink.
    HL_RESULT OnEvent(std::uint32_t eventCode, std::uint32_t paramCount, const std::uint32_t* params,
                      std::uint32_t dataLength, const void* data) override;

private:
    void Clear() noexcept;
    // Tells the module of a registration through a temporary control.
    void NoticeRegistration();

    const CLogWrapper* const m_logger;
    // This library's module: where modules are loaded from. Written by
    // Load (in the exclusive section, before the module runs).
    ModuleHandle m_self;
    // Written by Load and Unload, which run only in the gate's exclusive
    // section; read by shared holders.
    LibraryHandle m_library = nullptr;
    // Module-level events are taken: from the start, and from each Load,
    // until Unload or Discard.
    std::atomic<bool> m_serving{true};
    std::uint32_t m_portType = 0;
    HL_MODULE_INITIALIZE_FN m_initialize = nullptr;
    HL_MODULE_TERMINATE_FN m_terminate = nullptr;
    HL_MODULE_CREATE_CONTROL_FN m_createControl = nullptr;
    HL_MODULE_DELETE_CONTROL_FN m_deleteControl = nullptr;
    HL_MODULE_IS_PORT_ALIVE_FN m_isPortAlive = nullptr;
    // The slot's view of the binding: delivery never stops.
    class CSlotHost final : public CCallbackSlot::CHost {
    public:
        explicit CSlotHost(CIOModule& binding) noexcept : m_binding(binding) {}
        HL_RESULT Run(HL_EVENT_CALLBACK callback, void* userData, const CEventArgs& event) override;

    private:
        CIOModule& m_binding;
    };

    // The module-level callback, its user data and its turn. Guarded by
    // m_callbackMutex (lock order: docs/internals.md), a leaf that is never held while the callback or the
    // module runs; a registration holds the slot itself while it talks to
    // the module, so events wait for it as for a running callback.
    CCallbackSlot m_slot;
    std::mutex m_callbackMutex;
    std::condition_variable m_slotChanged;
    CSlotHost m_slotHost{*this};
};

}  // namespace hublane
