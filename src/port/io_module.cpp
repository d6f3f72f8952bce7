#include "port/io_module.h"

namespace hublane {

namespace {

template <class Fn>
Fn Entry(LibraryHandle library, const char* name) noexcept
{
    return reinterpret_cast<Fn>(ResolveEntry(library, name));
}

// The registration notice that a module gets on a temporary control.
constexpr std::uint32_t kRegistrationFunction = 0xFFFF0000u;

}  // namespace

CIOModule::CIOModule(const CLogWrapper* logger, ModuleHandle self) noexcept : m_logger(logger), m_self(self) {}

void CIOModule::Clear() noexcept
{
    m_library = nullptr;
    m_initialize = nullptr;
    m_terminate = nullptr;
    m_createControl = nullptr;
    m_deleteControl = nullptr;
    m_isPortAlive = nullptr;
}

HL_RESULT CIOModule::Load(ModuleHandle self, const HL_WCHAR* fileName, std::uint32_t portType)
{
    m_self = self;
    // The whole directory, however long: a path cut short would load a
    // module from some other directory.
    WString path = ModuleDirectory(m_self) + fileName;
    LibraryHandle library = LoadLibraryByPath(path);
    if (library == nullptr) {
        return HL_ERR_LOAD_FAILED;
    }
    m_library = library;
    m_initialize = Entry<HL_MODULE_INITIALIZE_FN>(library, "Initialize");
    m_terminate = Entry<HL_MODULE_TERMINATE_FN>(library, "Terminate");
    m_createControl = Entry<HL_MODULE_CREATE_CONTROL_FN>(library, "CreateControl");
    m_deleteControl = Entry<HL_MODULE_DELETE_CONTROL_FN>(library, "DeleteControl");
    m_isPortAlive = Entry<HL_MODULE_IS_PORT_ALIVE_FN>(library, "IsPortAlive");
    if (m_initialize == nullptr || m_terminate == nullptr || m_createControl == nullptr ||
        m_deleteControl == nullptr) {
        Unload();
        return HL_ERR_LOAD_FAILED;
    }
    m_portType = portType;
    m_serving.store(true);
    return HL_OK;
}

void CIOModule::Unload() noexcept
{
    // Also a binding whose module did not start drops its callback here.
    if (m_library != nullptr && m_terminate != nullptr) {
        try {
            m_terminate();
        } catch (...) {
            // The module is going away either way.
        }
    }
    Discard();
}

void CIOModule::Discard() noexcept
{
    m_serving.store(false);
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        m_slot.ClearCallback();
    }
    if (m_library != nullptr) {
        ReleaseLibrary(m_library);
    }
    Clear();
}

HL_RESULT CIOModule::RunCallback(HL_EVENT_CALLBACK callback, void* userData, const CEventArgs& event,
                                 bool dataAsHex) const
{
    try {
        if (m_logger != nullptr) {
            m_logger->EventLog(m_self, callback, event.code, event.paramCount, event.params, event.dataLength,
                               event.data, userData, dataAsHex);
        }
        return callback(event.code, event.paramCount, event.params, event.dataLength, event.data, userData);
    } catch (...) {
        // Nothing may unwind into the module's thread, but a callback that
        // ends its thread (pthread_exit) ends it.
        RethrowThreadExit();
        return HL_ERR_FAILED;
    }
}

void CIOModule::NoticeRegistration()
{
    // What the module makes of the notice is its own business: no failure
    // here, not even a throw, undoes the registration.
    IPortControl* control = nullptr;
    try {
        if (m_createControl(nullptr, &control) != HL_OK) {
            control = nullptr;
        }
    } catch (...) {
        RethrowThreadExit();
        control = nullptr;
    }
    if (control == nullptr) {
        return;
    }
    // Goes back on every way out, also when a callback of an event that
    // the module raises meanwhile ends this thread.
    struct CTemporary {
        HL_MODULE_DELETE_CONTROL_FN deleteControl;
        IPortControl* control;
        ~CTemporary()
        {
            try {
                deleteControl(control);
            } catch (...) {
            }
        }
    } temporary{m_deleteControl, control};
    try {
        control->ExtendFunction(0, kRegistrationFunction, nullptr, 0, nullptr, 0, nullptr);
    } catch (...) {
        RethrowThreadExit();
    }
}

HL_RESULT CIOModule::RegisterModuleCallback(HL_EVENT_CALLBACK callback, void* userData,
                                            const CThreadContext& context)
{
    std::unique_lock<std::mutex> lock(m_callbackMutex);
    // Nested, it does not wait for another thread's callback, and tells the
    // module without holding the slot.
    CCallbackSlot::CHold hold(m_slot, lock, m_slotChanged, m_slotHost, !context.Nested());
    m_slot.SetCallback(callback, userData);
    if (m_library != nullptr) {
        lock.unlock();
        NoticeRegistration();
        lock.lock();
    }
    hold.Release();
    return HL_OK;
}

void CIOModule::UnRegisterModuleCallback(const CThreadContext& context) noexcept
{
    std::unique_lock<std::mutex> lock(m_callbackMutex);
    m_slot.ClearCallback();
    if (!context.Nested()) {
        static_cast<void>(m_slot.WaitIdle(lock, m_slotChanged, m_slotHost));
    }
}

HL_RESULT CIOModule::CSlotHost::Run(HL_EVENT_CALLBACK callback, void* userData, const CEventArgs& event)
{
    return m_binding.RunCallback(callback, userData, event, true);
}

HL_RESULT CIOModule::OnEvent(std::uint32_t eventCode, std::uint32_t paramCount, const std::uint32_t* params,
                             std::uint32_t dataLength, const void* data)
{
    if ((eventCode & 0x80000000u) == 0) {
        return HL_ERR_FAILED;
    }
    if (!m_serving.load()) {
        return HL_ERR_NOT_INITIALIZED;  // raised after the module's "Terminate"
    }
    try {
        // A module's own thread may wait for a running callback or a
        // registration; a thread inside a call or a callback leaves the
        // event with the slot's holder instead.
        CThreadContext::CScope context;
        const bool mayWait = (*context).OutsideLibrary();
        CEventArgs event{eventCode, paramCount, params, dataLength, data};
        std::unique_lock<std::mutex> lock(m_callbackMutex);
        CThreadContext::CCallbackScope inside(*context);
        return m_slot.Dispatch(lock, m_slotChanged, m_slotHost, mayWait, event);
    } catch (...) {
        // Nothing may unwind into the module's thread but the ending of it.
        RethrowThreadExit();
        return HL_ERR_FAILED;
    }
}

}  // namespace hublane
