// The connector: the one object behind every exported function (class
// CHublane). Objects, locks and their order: docs/internals.md. It owns
// the module table, the connection table, the initialised flag and the call
// gate, and runs every traced method in the common call frame.
#pragma once

#include "api/call_gate.h"
#include "api/handle_table.h"
#include "log/arg_item.h"
#include "log/log_wrapper.h"
#include "port/io_module.h"
#include "port/port.h"
#include "platform/platform.h"

#include <hublane/hublane.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <list>

namespace hublane {

class CPort;

// A connection found in the table, in use by the calling thread's call
// until the reference goes (see CPort's lifetime). It lives on the stack of
// the call: its frame is part of the thread's chain of uses.
class CPortRef {
public:
    // Looks the handle up; empty when no connection has it. context: the
    // calling thread's, which chains the use.
    CPortRef(CHandleTable& table, std::uint64_t handle, CThreadContext& context) noexcept;
    ~CPortRef();
    CPortRef(const CPortRef&) = delete;
    CPortRef& operator=(const CPortRef&) = delete;

    explicit operator bool() const noexcept { return m_port != nullptr; }
    CPort* get() const noexcept { return m_port; }
    CPort* operator->() const noexcept { return m_port; }

private:
    CPort* m_port = nullptr;
    CThreadContext& m_context;
    CPortUse m_use;
};

// The connector.
class CHublane {
public:
    // Empty tables, not initialised. Traces go through logger.
    explicit CHublane(CLogWrapper* logger) noexcept;
    // Waits for the calls in flight, then frees only the tables' storage:
    // connections and modules still open are not closed.
    ~CHublane();
    CHublane(const CHublane&) = delete;
    CHublane& operator=(const CHublane&) = delete;

    // Every method takes the calling thread's context (from its export's
    // CThreadContext::CScope). A caller without an export (a test) leaves it
    // out: the default makes a scope for the one call, which lasts until the
    // end of the call's full expression.
    HL_RESULT Initialize(ModuleHandle moduleHandle, CThreadContext& context = *CThreadContext::CScope());
    HL_RESULT Terminate(CThreadContext& context = *CThreadContext::CScope());
    HL_RESULT Open(const HL_OPEN_PARAM* param, HL_HANDLE* outHandle,
                   CThreadContext& context = *CThreadContext::CScope());
    HL_RESULT Close(HL_HANDLE handle, CThreadContext& context = *CThreadContext::CScope());
    HL_RESULT PortOpen(HL_HANDLE handle, const HL_OPEN_PARAM* param,
                       CThreadContext& context = *CThreadContext::CScope());
    HL_RESULT PortClose(HL_HANDLE handle, CThreadContext& context = *CThreadContext::CScope());
    HL_RESULT Lock(HL_HANDLE handle, CThreadContext& context = *CThreadContext::CScope());
    HL_RESULT Unlock(HL_HANDLE handle, CThreadContext& context = *CThreadContext::CScope());
    HL_RESULT Send(HL_HANDLE handle, std::uint32_t value1, std::uint32_t value2, const void* buffer,
                   std::uint32_t value3, std::uint32_t* word, CThreadContext& context = *CThreadContext::CScope());
    HL_RESULT CancelOperation(HL_HANDLE handle, CThreadContext& context = *CThreadContext::CScope());
    HL_RESULT ResetDevice(HL_HANDLE handle, CThreadContext& context = *CThreadContext::CScope());
    HL_RESULT ExtendFunction(HL_HANDLE handle, std::uint32_t value1, std::uint32_t value2, const void* inBuffer,
                             std::uint32_t value3, void* outBuffer, std::uint32_t value4, std::uint32_t* word,
                             CThreadContext& context = *CThreadContext::CScope());
    HL_RESULT RegisterCallback(std::uint32_t eventClass, HL_HANDLE handle, HL_EVENT_CALLBACK callback,
                               void* userData, CThreadContext& context = *CThreadContext::CScope());
    HL_RESULT UnRegisterCallback(std::uint32_t eventClass, HL_HANDLE handle,
                                 CThreadContext& context = *CThreadContext::CScope());
    HL_RESULT GetProperty(HL_HANDLE handle, std::uint32_t value1, std::uint32_t propertyId, std::uint64_t* value,
                          CThreadContext& context = *CThreadContext::CScope());
    HL_RESULT SetProperty(HL_HANDLE handle, std::uint32_t value1, std::uint32_t propertyId, std::uint64_t value,
                          CThreadContext& context = *CThreadContext::CScope());
    HL_RESULT GetCapability(HL_HANDLE handle, std::uint32_t value1, std::uint32_t value2, std::uint64_t* value,
                            CThreadContext& context = *CThreadContext::CScope());
    HL_RESULT IsPortAlive(const HL_OPEN_PARAM* param, CThreadContext& context = *CThreadContext::CScope());

    // Polls every 10 ms until no call is in the library: a call is counted
    // from before its entry line to after its exit line (see SharedCall).
    void WaitForCallsToLeave() const noexcept;

    // For tests: calls past the shared entry, and calls anywhere in the
    // library.
    std::int32_t ActiveCalls() const noexcept { return m_gate.ActiveCalls(); }
    std::int32_t CallsInLibrary() const noexcept { return m_gate.CallsInLibrary(); }

private:
    friend class CHandleCounterSeam;  // the tests' way to the handle counter

    // The common call frame around a method's own checks and work: trace
    // record (entry line), shared entry, initialised check, work, shared
    // exit, exit line. The work runs only while initialised; whatever it
    // throws becomes HL_ERR_FAILED. Untraced, the shared section is the
    // whole frame and the call's only count; traced, the call is counted in
    // the library around its lines as well (see CCallGate::CShard). items
    // makes the record's items (a std::array of CArgItem): only a traced
    // call builds them.
    template <class Items, class Work>
    HL_RESULT SharedCall(CThreadContext& context, std::uint64_t traceHandle, const HL_WCHAR* traceName,
                         Items&& items, Work&& work);
    // The shared section of a call and its work, whose result it returns;
    // result is the record's, set to HL_ERR_FAILED before a thread's end
    // unwinds through the call.
    template <class Work>
    HL_RESULT SectionCall(CThreadContext& context, HL_RESULT& result, Work& work);

    // The frame of an operation on one connection: after the initialised
    // check, argumentsValid false (handle 0 or a required pointer null) gives
    // HL_ERR_INVALID_PARAMETER; then *clearFirst (if given) becomes 0; then
    // the lookup, which gives HL_ERR_INVALID_HANDLE when no connection has
    // the handle; then op on the connection.
    template <class Items, class Op>
    HL_RESULT PortCall(CThreadContext& context, HL_HANDLE handle, const HL_WCHAR* traceName, Items&& items,
                       bool argumentsValid, std::uint64_t* clearFirst, Op&& op);

    // Closes one connection with its own trace lines. With force (at
    // HL_Terminate) a port that refuses to close is taken apart anyway.
    HL_RESULT CloseConnection(HL_HANDLE handle, bool force, CThreadContext& context);

    // While HL_Terminate waits for the calls in flight: asks the module of
    // every connection whose close has not begun to cancel its running
    // operation, as HL_CancelOperation does, so that a call blocked in a
    // module cannot hold the shut-down for ever.
    void CancelCallsInFlight(CThreadContext& context) noexcept;

    // The first binding of the port type in the module table, or null.
    CIOModule* FindBinding(std::uint32_t portType) const;

    // The connection table. Its locks are taken after the gate lock and
    // before any lock of a port.
    CHandleTable m_table;
    // Written only by an exclusive holder; read by shared holders after
    // their shared entry, which orders them behind the write.
    bool m_initialized = false;
    // The module table, in load order. Changed only under the exclusive
    // gate; read by shared holders without a lock.
    std::list<CIOModule*> m_moduleList;

    // The call gate, with the counts of calls in flight and in the library.
    CCallGate m_gate;
    // One binding per module file (kModuleFiles), reused by every
    // HL_Initialize: a binding stays after its module's "Terminate", as the
    // module-level sink that the module was given, and refuses late
    // events. Listed in m_moduleList while its module is in use.
    static constexpr std::size_t kModuleFileCount = 6;
    CIOModule m_bindings[kModuleFileCount];
    CLogWrapper* m_logger;
    // This library's module, given at HL_Initialize.
    ModuleHandle m_moduleHandle = nullptr;
};

}  // namespace hublane
