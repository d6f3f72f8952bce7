// The IO module of hublane_bench: a control that does no port work at all,
// so that what the benchmarks time is Hublane's own path. Open, Close,
// Lock, Unlock and Send answer 0 and do nothing; every other operation
// answers HL_ERR_NOT_SUPPORTED.
//
// Written against the bare contract (<hublane/iomodule.h>) rather than the
// SDK: a slot is then one virtual call and nothing else, which is what the
// call-overhead baseline compares it with.
//
// The benchmark raises events itself, playing the module's own thread: it
// loads this same file from the staging directory (the loader hands back
// the instance Hublane loaded) and asks BenchModule_Sink for the event sink
// that CreateControl received for a connection.
#include <hublane/iomodule.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>

namespace {

class CBenchModule;

class CBenchControl final : public IPortControl {
public:
    CBenchControl(CBenchModule& module, IPortEvent* sink) noexcept : m_module(module), m_sink(sink) {}

    void Reserved0() override {}
    HL_RESULT Open(const HL_OPEN_PARAM* param, HL_HANDLE handle) override;
    HL_RESULT Close() override { return HL_OK; }
    HL_RESULT Lock() override { return HL_OK; }
    HL_RESULT Unlock() override { return HL_OK; }
    HL_RESULT Send(uint32_t, uint32_t, const void*, uint32_t, uint32_t*) override { return HL_OK; }
    HL_RESULT CancelOperation() override { return HL_ERR_NOT_SUPPORTED; }
    HL_RESULT ResetDevice() override { return HL_ERR_NOT_SUPPORTED; }
    HL_RESULT ExtendFunction(uint32_t, uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t*) override
    {
        return HL_ERR_NOT_SUPPORTED;
    }
    HL_RESULT GetProperty(uint32_t, uint32_t, uint64_t*) override { return HL_ERR_NOT_SUPPORTED; }
    HL_RESULT SetProperty(uint32_t, uint32_t, uint64_t) override { return HL_ERR_NOT_SUPPORTED; }
    HL_RESULT GetCapability(uint32_t, uint32_t, uint64_t*) override { return HL_ERR_NOT_SUPPORTED; }

    IPortEvent* Sink() const noexcept { return m_sink; }
    HL_HANDLE Handle() const noexcept { return m_handle; }

private:
    CBenchModule& m_module;
    IPortEvent* const m_sink;
    HL_HANDLE m_handle = 0;  // set by the first Open that names one
};

// The module-wide state: which sink belongs to which connection handle.
// Made by Initialize and deleted by Terminate, never a static object, so
// that an unload and reload starts afresh.
class CBenchModule {
public:
    void Add(HL_HANDLE handle, IPortEvent* sink)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sinks[handle] = sink;
    }
    void Remove(HL_HANDLE handle)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sinks.erase(handle);
    }
    IPortEvent* Find(HL_HANDLE handle) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_sinks.find(handle);
        return found == m_sinks.end() ? nullptr : found->second;
    }

private:
    // Guards m_sinks. Taken only by Open, DeleteControl and the lookup,
    // never on the path of Send or of an event.
    mutable std::mutex m_mutex;
    std::map<HL_HANDLE, IPortEvent*> m_sinks;
};

std::atomic<CBenchModule*> g_module{nullptr};

HL_RESULT CBenchControl::Open(const HL_OPEN_PARAM*, HL_HANDLE handle)
{
    // HL_Open passes the new connection's handle; HL_PortOpen on an open
    // port never arrives here, and one on a closed port passes it again.
    if (handle != 0 && m_handle == 0 && m_sink != nullptr) {
        try {
            m_module.Add(handle, m_sink);
            m_handle = handle;
        } catch (...) {
            return HL_ERR_FAILED;
        }
    }
    return HL_OK;
}

}  // namespace

extern "C" {

HL_MODULE_EXPORT HL_RESULT Initialize(IPortEvent*)
{
    auto* module = new (std::nothrow) CBenchModule();
    if (module == nullptr) {
        return HL_ERR_FAILED;
    }
    delete g_module.exchange(module);
    return HL_OK;
}

HL_MODULE_EXPORT HL_RESULT Terminate(void)
{
    delete g_module.exchange(nullptr);
    return HL_OK;
}

HL_MODULE_EXPORT HL_RESULT CreateControl(IPortEvent* sink, IPortControl** outControl)
{
    CBenchModule* module = g_module.load();
    if (outControl == nullptr || module == nullptr) {
        return HL_ERR_FAILED;
    }
    *outControl = new (std::nothrow) CBenchControl(*module, sink);
    return *outControl != nullptr ? HL_OK : HL_ERR_FAILED;
}

HL_MODULE_EXPORT HL_RESULT DeleteControl(IPortControl* control)
{
    // Every control of this module is a CBenchControl.
    auto* own = static_cast<CBenchControl*>(control);
    if (own == nullptr) {
        return HL_ERR_FAILED;
    }
    CBenchModule* module = g_module.load();
    if (module != nullptr && own->Handle() != 0) {
        module->Remove(own->Handle());
    }
    delete own;
    return HL_OK;
}

// The event sink (an IPortEvent*) that CreateControl received for the
// connection with this handle, or null while no such connection is open.
HL_MODULE_EXPORT void* BenchModule_Sink(HL_HANDLE handle)
{
    CBenchModule* module = g_module.load();
    if (module == nullptr) {
        return nullptr;
    }
    try {
        return module->Find(handle);
    } catch (...) {
        return nullptr;
    }
}

}  // extern "C"
