#include "api/connector.h"

#include "log/log_function.h"
#include "port/io_module.h"
#include "port/port.h"

#include <array>
#include <new>

namespace hublane {

namespace {

bool IsPortType(std::uint32_t portType) noexcept
{
    return portType >= HL_PORT_SERIAL && portType <= HL_PORT_ETHERNET_DHCP;
}

// The all-ones handle shows as an empty handle column: "no connection".
constexpr std::uint64_t kNoHandle = ~std::uint64_t{0};

// The IO module library of each port type, in load order; the platform's
// suffix is appended.
constexpr struct {
    std::uint32_t portType;
    const HL_WCHAR* baseName;
} kModuleFiles[] = {
    {HL_PORT_SERIAL, HL_WTEXT("HlSerial")},
    {HL_PORT_PARALLEL, HL_WTEXT("HlParallel")},
    {HL_PORT_USB, HL_WTEXT("HlUsb")},
    {HL_PORT_ETHERNET, HL_WTEXT("HlEthernet")},
    {HL_PORT_BLUETOOTH, HL_WTEXT("HlBluetooth")},
    {HL_PORT_ETHERNET_DHCP, HL_WTEXT("HlEthernetDhcp")},
};

}  // namespace

[[gnu::always_inline]] inline CPortRef::CPortRef(CHandleTable& table, std::uint64_t handle,
                                                 CThreadContext& context) noexcept
    : m_context(context)
{
    // While listed the port is alive; the use keeps it so after the table
    // lets go.
    m_port = table.Find(handle, [](CPort& port) { port.AddCallUse(); });
    if (m_port != nullptr) {
        m_use.Link(m_context, m_port, false);
    }
}

[[gnu::always_inline]] inline CPortRef::~CPortRef()
{
    if (m_port != nullptr) {
        m_use.Unlink(m_context);
        m_port->ReleaseCallUse(m_context);
    }
}

CHublane::CHublane(CLogWrapper* logger) noexcept
    : m_bindings{{logger, nullptr}, {logger, nullptr}, {logger, nullptr},
                 {logger, nullptr}, {logger, nullptr}, {logger, nullptr}},
      m_logger(logger)
{
    static_assert(sizeof(kModuleFiles) / sizeof(kModuleFiles[0]) == kModuleFileCount);
}

CHublane::~CHublane() { WaitForCallsToLeave(); }

void CHublane::WaitForCallsToLeave() const noexcept
{
    while (m_gate.CallsInLibrary() > 0) {
        SleepPollInterval();
    }
}

// ---- The common call frame ------------------------------------------------

template <class Work>
[[gnu::always_inline]] inline HL_RESULT CHublane::SectionCall(CThreadContext& context, HL_RESULT& result,
                                                              Work& work)
{
    CSharedEnter gate(&m_gate, context);
    // A callback's call refused while start-up or shut-down runs finds
    // the library as good as not initialised.
    if (!gate.Entered() || !m_initialized) {
        return HL_ERR_NOT_INITIALIZED;
    }
    try {
        return work();
    } catch (...) {
        // A thread ended inside the call (by a callback it ran) leaves an
        // exit line that says the call failed.
        result = HL_ERR_FAILED;
        RethrowThreadExit();
        return HL_ERR_FAILED;
    }
}

template <class Items, class Work>
[[gnu::always_inline]] inline HL_RESULT CHublane::SharedCall(CThreadContext& context, std::uint64_t traceHandle,
                                                             const HL_WCHAR* traceName, Items&& items, Work&& work)
{
    // The record's result: the work's, once it has given one.
    HL_RESULT result = HL_OK;
    // An untraced call is counted by its section alone, and writes no line
    // even if the trace-log library starts meanwhile. A traced call writes
    // its lines outside its section, counted in the library meanwhile.
    if (m_logger == nullptr || !m_logger->IsActive()) {
        return SectionCall(context, result, work);
    }
    CLibraryCall counted(m_gate, context);
    const auto kept = items();
    CLogFunction trace(m_logger, traceHandle, traceName, &result, kept);
    result = SectionCall(context, result, work);
    return result;
}

template <class Items, class Op>
[[gnu::always_inline]] inline HL_RESULT CHublane::PortCall(CThreadContext& context, HL_HANDLE handle,
                                                           const HL_WCHAR* traceName, Items&& items,
                                                           bool argumentsValid, std::uint64_t* clearFirst, Op&& op)
{
    return SharedCall(context, handle, traceName, items, [&]() -> HL_RESULT {
        if (!argumentsValid) {
            return HL_ERR_INVALID_PARAMETER;
        }
        if (clearFirst != nullptr) {
            *clearFirst = 0;
        }
        CPortRef port(m_table, handle, context);
        // A connection whose close has begun takes no new call.
        if (!port || port->CloseStarted()) {
            return HL_ERR_INVALID_HANDLE;
        }
        return op(*port.get());
    });
}

CIOModule* CHublane::FindBinding(std::uint32_t portType) const
{
    for (CIOModule* binding : m_moduleList) {
        if (binding->PortType() == portType) {
            return binding;
        }
    }
    return nullptr;
}

// ---- Initialize and Terminate -----------------------------------------------

HL_RESULT CHublane::Initialize(ModuleHandle moduleHandle, CThreadContext& context)
{
    CLibraryCall counted(m_gate, context);
    CExclusiveEnter gate(&m_gate, context);
    if (!gate.Entered()) {
        return HL_ERR_FAILED;
    }
    if (m_initialized) {
        return HL_OK;
    }
    if (m_logger != nullptr) {
        m_logger->Initialize(moduleHandle, HL_WTEXT("PORT"));
    }
    m_moduleHandle = moduleHandle;
    for (std::size_t index = 0; index < kModuleFileCount; ++index) {
        const auto& file = kModuleFiles[index];
        CIOModule* binding = &m_bindings[index];
        bool started = false;
        try {
            if (binding->Load(moduleHandle, (WString(file.baseName) + LibrarySuffix()).c_str(), file.portType) !=
                HL_OK) {
                continue;
            }
            started = binding->CallInitialize() == HL_OK;
            if (!started) {
                binding->Discard();
            }
            m_moduleList.push_back(binding);
        } catch (...) {
            // A module that throws, or no memory for the table: that port
            // type serves no connection. A module that was started is
            // stopped ("Terminate") before it is released.
            if (started) {
                binding->Unload();
            } else {
                binding->Discard();
            }
        }
    }
    m_initialized = true;
    return HL_OK;
}

void CHublane::CancelCallsInFlight(CThreadContext& context) noexcept
{
    try {
        for (std::uint64_t handle : m_table.Handles()) {
            CPortRef port(m_table, handle, context);
            if (port && !port->CloseStarted()) {
                try {
                    port->CancelOperation();
                } catch (...) {
                    // What the module makes of it is its own business.
                }
            }
        }
    } catch (...) {
        // No memory for the list: the next pause tries again.
    }
}

HL_RESULT CHublane::Terminate(CThreadContext& context)
{
    HL_RESULT result = HL_OK;
    CLibraryCall counted(m_gate, context);
    CLogFunction trace(m_logger, kNoHandle, HL_WTEXT("CHublane::Terminate"), &result, {});
    {
        struct CWaiter {
            CHublane* self;
            CThreadContext* context;
        } waiter{this, &context};
        CExclusiveEnter gate(
            &m_gate, context,
            [](void* waiting) noexcept {
                auto* waiter = static_cast<CWaiter*>(waiting);
                waiter->self->CancelCallsInFlight(*waiter->context);
            },
            &waiter);
        if (!gate.Entered()) {
            result = HL_ERR_FAILED;
        } else if (m_initialized) {
            // Every control goes back to its module while the modules are
            // still loaded; only then does any module get "Terminate".
            for (;;) {
                std::uint64_t handle = 0;
                if (!m_table.First(handle)) {
                    break;
                }
                CloseConnection(handle, true, context);
            }
            // From here on, calls that the modules' last events make on this
            // thread (the only ones that pass the gate now) find the library
            // not initialised: no new connection for a module about to stop,
            // and no walk of a table whose bindings are being destroyed.
            // Each binding leaves the table before it is unloaded.
            m_initialized = false;
            while (!m_moduleList.empty()) {
                CIOModule* binding = m_moduleList.front();
                m_moduleList.pop_front();
                binding->Unload();
            }
        }
    }
    return result;
}

// ---- Open and Close -----------------------------------------------------------

HL_RESULT CHublane::Open(const HL_OPEN_PARAM* param, HL_HANDLE* outHandle, CThreadContext& context)
{
    // The handle is drawn before the entry line, which shows it.
    CLibraryCall counted(m_gate, context);
    std::uint32_t handle = m_table.NewHandle();
    return SharedCall(
        context, handle, HL_WTEXT("CHublane::Open"),
        [&] {
            return std::array{ArgAddressValue(param), ArgAddressValue(outHandle)};
        },
        [&]() -> HL_RESULT {
            if (param == nullptr || !IsPortType(param->portType) || outHandle == nullptr) {
                return HL_ERR_INVALID_PARAMETER;
            }
            *outHandle = 0;
            CIOModule* binding = FindBinding(param->portType);
            if (binding == nullptr || !binding->IsLoaded()) {
                return HL_ERR_NO_MODULE;
            }
            auto* port = new (std::nothrow) CPort(binding);
            if (port == nullptr) {
                return HL_ERR_FAILED;
            }
            // Until the port is listed, a failure on any path
            // hands the control back and frees the port.
            IPortControl* control = nullptr;
            struct Undo {
                CPort* port;
                CIOModule* binding;
                IPortControl** control;
                ~Undo()
                {
                    if (port == nullptr) {
                        return;
                    }
                    if (*control != nullptr) {
                        try {
                            binding->DeleteControl(*control);
                        } catch (...) {
                            // Nothing may leave a destructor.
                        }
                    }
                    port->Discard();
                }
            } undo{port, binding, &control};
            // A module that reports success without a control
            // has not made one either.
            if (binding->CreateControl(port, &control) != HL_OK || control == nullptr) {
                control = nullptr;
                return HL_ERR_FAILED;
            }
            HL_RESULT opened = port->Open(param, control, handle);
            if (opened != HL_OK) {
                return opened;
            }
            m_table.Add(port);
            undo.port = nullptr;
            *outHandle = handle;
            return HL_OK;
        });
}

HL_RESULT CHublane::Close(HL_HANDLE handle, CThreadContext& context)
{
    return CloseConnection(handle, false, context);
}

HL_RESULT CHublane::CloseConnection(HL_HANDLE handle, bool force, CThreadContext& context)
{
    return PortCall(
        context, handle, HL_WTEXT("CHublane::Close"), [&] { return std::array{ArgHandle(handle)}; }, handle != 0,
        nullptr,
        [&](CPort& port) -> HL_RESULT {
            // Of two closes of one handle, the second finds it
            // gone, as if it had come after.
            if (!port.ClaimClose()) {
                return HL_ERR_INVALID_HANDLE;
            }
            // A control that throws has not closed the port.
            // A thread ended inside it (by a callback of an
            // event raised there) leaves the connection as it
            // was, for another close.
            struct CUnclaim {
                CPort* port;
                ~CUnclaim()
                {
                    if (port != nullptr) {
                        port->UnclaimClose();
                    }
                }
            } unclaim{&port};
            HL_RESULT closed = HL_ERR_FAILED;
            try {
                closed = port.Close();
            } catch (...) {
                RethrowThreadExit();
            }
            if (closed != HL_OK && !force) {
                return closed;
            }
            unclaim.port = nullptr;
            m_table.Remove(&port);
            HL_RESULT deleted = port.FinishClose(context, !force);
            return closed != HL_OK ? closed : deleted;
        });
}

// ---- Port operations ------------------------------------------------------------

HL_RESULT CHublane::PortOpen(HL_HANDLE handle, const HL_OPEN_PARAM* param, CThreadContext& context)
{
    return PortCall(
        context, handle, HL_WTEXT("CHublane::PortOpen"),
        [&] {
            return std::array{ArgHandle(handle), ArgAddressValue(param)};
        },
        param != nullptr && handle != 0, nullptr, [&](CPort& port) { return port.Open(param, nullptr, 0); });
}

HL_RESULT CHublane::PortClose(HL_HANDLE handle, CThreadContext& context)
{
    return PortCall(
        context, handle, HL_WTEXT("CHublane::PortClose"), [&] { return std::array{ArgHandle(handle)}; },
        handle != 0, nullptr, [](CPort& port) { return port.Close(); });
}

HL_RESULT CHublane::Lock(HL_HANDLE handle, CThreadContext& context)
{
    return PortCall(
        context, handle, HL_WTEXT("CHublane::Lock"), [&] { return std::array{ArgHandle(handle)}; }, handle != 0,
        nullptr, [](CPort& port) { return port.Lock(); });
}

HL_RESULT CHublane::Unlock(HL_HANDLE handle, CThreadContext& context)
{
    return PortCall(
        context, handle, HL_WTEXT("CHublane::Unlock"), [&] { return std::array{ArgHandle(handle)}; }, handle != 0,
        nullptr, [](CPort& port) { return port.Unlock(); });
}

HL_RESULT CHublane::Send(HL_HANDLE handle, std::uint32_t value1, std::uint32_t value2, const void* buffer,
                         std::uint32_t value3, std::uint32_t* word, CThreadContext& context)
{
    return PortCall(
        context, handle, HL_WTEXT("CHublane::Send"),
        [&] {
            return std::array{ArgHandle(handle),  ArgNum(value1), ArgNum(value2),
                              ArgAddress(buffer), ArgNum(value3), ArgOutNum(word)};
        },
        handle != 0 && buffer != nullptr && word != nullptr, nullptr,
        [&](CPort& port) { return port.Send(value1, value2, buffer, value3, word); });
}

HL_RESULT CHublane::CancelOperation(HL_HANDLE handle, CThreadContext& context)
{
    return PortCall(
        context, handle, HL_WTEXT("CHublane::CancelOperation"), [&] { return std::array{ArgHandle(handle)}; },
        handle != 0, nullptr, [](CPort& port) { return port.CancelOperation(); });
}

HL_RESULT CHublane::ResetDevice(HL_HANDLE handle, CThreadContext& context)
{
    return PortCall(
        context, handle, HL_WTEXT("CHublane::ResetDevice"), [&] { return std::array{ArgHandle(handle)}; },
        handle != 0, nullptr, [](CPort& port) { return port.ResetDevice(); });
}

HL_RESULT CHublane::ExtendFunction(HL_HANDLE handle, std::uint32_t value1, std::uint32_t value2,
                                   const void* inBuffer, std::uint32_t value3, void* outBuffer,
                                   std::uint32_t value4, std::uint32_t* word, CThreadContext& context)
{
    return PortCall(
        context, handle, HL_WTEXT("CHublane::ExtendFunction"),
        [&] {
            return std::array{ArgHandle(handle), ArgNum(value1),        ArgNum(value2), ArgAddress(inBuffer),
                              ArgNum(value3),    ArgAddress(outBuffer), ArgNum(value4), ArgOutNum(word)};
        },
        handle != 0 && inBuffer != nullptr && (outBuffer == nullptr || word != nullptr), nullptr,
        [&](CPort& port) {
            return port.ExtendFunction(value1, value2, inBuffer, value3, outBuffer, value4, word);
        });
}

HL_RESULT CHublane::GetProperty(HL_HANDLE handle, std::uint32_t value1, std::uint32_t propertyId,
                                std::uint64_t* value, CThreadContext& context)
{
    return PortCall(
        context, handle, HL_WTEXT("CHublane::GetProperty"),
        [&] {
            return std::array{ArgHandle(handle), ArgNum(value1), ArgNum(propertyId), ArgAddress(value)};
        },
        handle != 0 && value != nullptr, value,
        [&](CPort& port) { return port.GetProperty(value1, propertyId, value); });
}

HL_RESULT CHublane::SetProperty(HL_HANDLE handle, std::uint32_t value1, std::uint32_t propertyId,
                                std::uint64_t value, CThreadContext& context)
{
    // The 64-bit value is shown as an address item: its full width.
    return PortCall(
        context, handle, HL_WTEXT("CHublane::SetProperty"),
        [&] {
            return std::array{ArgHandle(handle), ArgNum(value1), ArgNum(propertyId),
                              CArgItem{kItemAddress, value}};
        },
        handle != 0, nullptr, [&](CPort& port) { return port.SetProperty(value1, propertyId, value); });
}

HL_RESULT CHublane::GetCapability(HL_HANDLE handle, std::uint32_t value1, std::uint32_t value2,
                                  std::uint64_t* value, CThreadContext& context)
{
    return PortCall(
        context, handle, HL_WTEXT("CHublane::GetCapability"),
        [&] {
            return std::array{ArgHandle(handle), ArgNum(value1), ArgNum(value2), ArgAddress(value)};
        },
        handle != 0 && value != nullptr, value,
        [&](CPort& port) { return port.GetCapability(value1, value2, value); });
}

HL_RESULT CHublane::IsPortAlive(const HL_OPEN_PARAM* param, CThreadContext& context)
{
    return SharedCall(
        context, 0, HL_WTEXT("CHublane::IsPortAlive"), [&] { return std::array{ArgAddressValue(param)}; },
        [&]() -> HL_RESULT {
            if (param == nullptr || !IsPortType(param->portType)) {
                return HL_ERR_INVALID_PARAMETER;
            }
            CIOModule* binding = FindBinding(param->portType);
            if (binding == nullptr) {
                return HL_ERR_NO_MODULE;
            }
            if (!binding->HasIsPortAlive()) {
                return HL_ERR_NOT_SUPPORTED;
            }
            return binding->IsPortAlive(param);
        });
}

// ---- Callback registration ----------------------------------------------------------

HL_RESULT CHublane::RegisterCallback(std::uint32_t eventClass, HL_HANDLE handle, HL_EVENT_CALLBACK callback,
                                     void* userData, CThreadContext& context)
{
    return SharedCall(
        context, handle, HL_WTEXT("CHublane::RegisterCallback"),
        [&] {
            return std::array{ArgNum(eventClass), ArgHandle(handle),
                              ArgAddress(reinterpret_cast<const void*>(callback)), ArgAddress(userData)};
        },
        [&]() -> HL_RESULT {
            if (callback == nullptr) {
                return HL_ERR_INVALID_PARAMETER;
            }
            if (eventClass == HL_EVENT_CLASS_DATA || eventClass == HL_EVENT_CLASS_STATUS) {
                CPortRef port(m_table, handle, context);
                return port ? port->RegisterCallback(eventClass, callback, userData, context)
                            : HL_ERR_INVALID_HANDLE;
            }
            if (eventClass == HL_EVENT_CLASS_MODULE) {
                for (CIOModule* binding : m_moduleList) {
                    binding->RegisterModuleCallback(callback, userData, context);
                }
                return HL_OK;
            }
            return HL_ERR_INVALID_PARAMETER;
        });
}

HL_RESULT CHublane::UnRegisterCallback(std::uint32_t eventClass, HL_HANDLE handle, CThreadContext& context)
{
    return SharedCall(
        context, handle, HL_WTEXT("CHublane::UnRegisterCallback"),
        [&] {
            return std::array{ArgNum(eventClass), ArgHandle(handle)};
        },
        [&]() -> HL_RESULT {
            if (eventClass == HL_EVENT_CLASS_DATA || eventClass == HL_EVENT_CLASS_STATUS) {
                CPortRef port(m_table, handle, context);
                return port ? port->UnRegisterCallback(eventClass, context) : HL_ERR_INVALID_HANDLE;
            }
            if (eventClass == HL_EVENT_CLASS_MODULE) {
                for (CIOModule* binding : m_moduleList) {
                    binding->UnRegisterModuleCallback(context);
                }
                return HL_OK;
            }
            return HL_ERR_INVALID_PARAMETER;
        });
}

}  // namespace hublane
