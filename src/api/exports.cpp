// The exported functions, the library's global objects and its entry point.
//
// Every HL_ export hands its arguments unchanged to the connector method of
// the same name, with the calling thread's context. The shim finds or makes
// that context, once per call, and is where every exception stops: none
// leaves the library. The connector counts the call for unloading.
#include "api/connector.h"
#include "log/log_wrapper.h"
#include "platform/platform.h"

#include <hublane/hublane.h>

#include <cstring>

namespace hublane {

namespace {

// A global object that is destroyed when the library is unloaded from a
// running process, and left standing when the process ends: threads still
// inside a call then (blocked in a module, or on Windows ended by the
// system where they stood) must find it whole, and the system takes the
// memory back anyway.
template <class T>
class CKeptAtExit {
public:
    template <class... Args>
    constexpr explicit CKeptAtExit(Args&&... args) noexcept : m_object(static_cast<Args&&>(args)...)
    {
    }
    ~CKeptAtExit()
    {
        if (!ProcessExiting()) {
            m_object.~T();
        }
    }
    CKeptAtExit(const CKeptAtExit&) = delete;
    CKeptAtExit& operator=(const CKeptAtExit&) = delete;

    T& operator*() noexcept { return m_object; }
    T* operator->() noexcept { return &m_object; }

private:
    union {
        T m_object;
    };
};

// The global objects, in the order of construction: the connector, then the
// trace-log binding (in its empty state before any code runs), then the
// unload guard. They are destroyed in the reverse order, at unload; at
// process exit only the guard runs, and it waits for nothing.
extern CKeptAtExit<CLogWrapper> g_logWrapper;
// Only the binding's address is taken here, which needs no construction.
CKeptAtExit<CHublane> g_connector(&*g_logWrapper);  // NOLINT(cppcoreguidelines-interfaces-global-init)
constinit CKeptAtExit<CLogWrapper> g_logWrapper;
CHublane& g_hublane = *g_connector;

// Destroyed first at unload: waits until no thread is left inside an
// export, exit line included, so that neither the trace-log library nor
// this library's code goes away under a running call.
struct CUnloadGuard {
    ~CUnloadGuard()
    {
        if (!ProcessExiting()) {
            g_hublane.WaitForCallsToLeave();
        }
    }
};
CUnloadGuard g_unloadGuard;

// Set once by the entry point at process attach, before any export runs.
ModuleHandle g_moduleHandle = nullptr;

constexpr HL_WCHAR kVersion[] = HL_WTEXT(HUBLANE_VERSION_TEXT);
constexpr std::uint32_t kVersionLength = sizeof(kVersion) / sizeof(kVersion[0]);

// Not noexcept: a callback that the call runs on this thread (an event
// raised inside the module's operation) may end the thread, and that
// unwinding goes on to the thread's start.
template <class Call>
HL_RESULT Forward(Call&& call)
{
    CThreadContext::CScope context;
    try {
        return call(*context);
    } catch (...) {
        RethrowThreadExit();
        return HL_ERR_FAILED;
    }
}

}  // namespace

bool LibraryEntry(ModuleHandle module, std::uint32_t reason, void*) noexcept
{
    if (reason == kReasonProcessAttach) {
        g_moduleHandle = module;
    }
    return true;
}

}  // namespace hublane

using hublane::CThreadContext;
using hublane::Forward;
using hublane::g_hublane;

extern "C" {

HL_API HL_RESULT HL_Initialize(void)
{
    // From here on the global objects stand.
    hublane::WatchForProcessExit();
    return Forward([](CThreadContext& context) { return g_hublane.Initialize(hublane::g_moduleHandle, context); });
}

HL_API HL_RESULT HL_Terminate(void)
{
    return Forward([](CThreadContext& context) { return g_hublane.Terminate(context); });
}

HL_API HL_RESULT HL_Open(const HL_OPEN_PARAM* param, HL_HANDLE* outHandle)
{
    return Forward([&](CThreadContext& context) { return g_hublane.Open(param, outHandle, context); });
}

HL_API HL_RESULT HL_Close(HL_HANDLE handle)
{
    return Forward([&](CThreadContext& context) { return g_hublane.Close(handle, context); });
}

HL_API HL_RESULT HL_PortOpen(HL_HANDLE handle, const HL_OPEN_PARAM* param)
{
    return Forward([&](CThreadContext& context) { return g_hublane.PortOpen(handle, param, context); });
}

HL_API HL_RESULT HL_PortClose(HL_HANDLE handle)
{
    return Forward([&](CThreadContext& context) { return g_hublane.PortClose(handle, context); });
}

HL_API HL_RESULT HL_Lock(HL_HANDLE handle)
{
    return Forward([&](CThreadContext& context) { return g_hublane.Lock(handle, context); });
}

HL_API HL_RESULT HL_Unlock(HL_HANDLE handle)
{
    return Forward([&](CThreadContext& context) { return g_hublane.Unlock(handle, context); });
}

HL_API HL_RESULT HL_Send(HL_HANDLE handle, uint32_t value1, uint32_t value2, const void* buffer, uint32_t value3,
                         uint32_t* word)
{
    return Forward([&](CThreadContext& context) {
        return g_hublane.Send(handle, value1, value2, buffer, value3, word, context);
    });
}

HL_API HL_RESULT HL_CancelOperation(HL_HANDLE handle)
{
    return Forward([&](CThreadContext& context) { return g_hublane.CancelOperation(handle, context); });
}

HL_API HL_RESULT HL_ResetDevice(HL_HANDLE handle)
{
    return Forward([&](CThreadContext& context) { return g_hublane.ResetDevice(handle, context); });
}

HL_API HL_RESULT HL_ExtendFunction(HL_HANDLE handle, uint32_t value1, uint32_t value2, const void* inBuffer,
                                   uint32_t value3, void* outBuffer, uint32_t value4, uint32_t* word)
{
    return Forward([&](CThreadContext& context) {
        return g_hublane.ExtendFunction(handle, value1, value2, inBuffer, value3, outBuffer, value4, word,
                                        context);
    });
}

HL_API HL_RESULT HL_RegisterCallback(uint32_t eventClass, HL_HANDLE handle, HL_EVENT_CALLBACK callback,
                                     void* userData)
{
    return Forward([&](CThreadContext& context) {
        return g_hublane.RegisterCallback(eventClass, handle, callback, userData, context);
    });
}

HL_API HL_RESULT HL_UnRegisterCallback(uint32_t eventClass, HL_HANDLE handle)
{
    return Forward(
        [&](CThreadContext& context) { return g_hublane.UnRegisterCallback(eventClass, handle, context); });
}

HL_API HL_RESULT HL_GetProperty(HL_HANDLE handle, uint32_t value1, uint32_t propertyId, uint64_t* value)
{
    return Forward([&](CThreadContext& context) {
        return g_hublane.GetProperty(handle, value1, propertyId, value, context);
    });
}

HL_API HL_RESULT HL_SetProperty(HL_HANDLE handle, uint32_t value1, uint32_t propertyId, uint64_t value)
{
    return Forward([&](CThreadContext& context) {
        return g_hublane.SetProperty(handle, value1, propertyId, value, context);
    });
}

HL_API HL_RESULT HL_GetCapability(HL_HANDLE handle, uint32_t value1, uint32_t value2, uint64_t* value)
{
    return Forward(
        [&](CThreadContext& context) { return g_hublane.GetCapability(handle, value1, value2, value, context); });
}

HL_API HL_RESULT HL_IsPortAlive(const HL_OPEN_PARAM* param)
{
    return Forward([&](CThreadContext& context) { return g_hublane.IsPortAlive(param, context); });
}

HL_API HL_RESULT HLS_GetVersion(HL_WCHAR* buffer, uint32_t length)
{
    // Answered here: no connector, no trace line, no lock, no initialisation.
    if (buffer == nullptr || length < hublane::kVersionLength) {
        return HL_ERR_FAILED;
    }
    std::memcpy(buffer, hublane::kVersion, sizeof(hublane::kVersion));
    return HL_OK;
}

}  // extern "C"
