#include "api/connector.h"

#include "log/log_function.h"

namespace hublane {

namespace {

bool IsPortType(std::uint32_t portType) noexcept
{
    return portType >= HL_PORT_SERIAL && portType <= HL_PORT_ETHERNET_DHCP;
}

// The all-ones handle shows as an empty handle column: "no connection".
constexpr std::uint64_t kNoHandle = ~std::uint64_t{0};

// Stands for the forwarding to the connection until connections exist; no
// lookup can find one before then.
HL_RESULT NotForwarded(CPort&) noexcept { return HL_ERR_FAILED; }

}  // namespace

CHublane::CHublane(CLogWrapper* logger) noexcept : m_logger(logger) {}

CHublane::~CHublane()
{
    WaitForCallsToLeave();
    while (AtomicRead(&m_gate.m_activeCalls) > 0) {
        SleepPollInterval();
    }
}

void CHublane::WaitForCallsToLeave() const noexcept
{
    while (AtomicRead(&m_callsInLibrary) > 0) {
        SleepPollInterval();
    }
}

template <class Work>
HL_RESULT CHublane::SharedCall(std::uint64_t traceHandle, const HL_WCHAR* traceName,
                               std::initializer_list<CArgItem> items, HL_RESULT initial,
                               Work&& work)
{
    HL_RESULT result = initial;
    CLogFunction trace(m_logger, traceHandle, traceName, &result, items);
    {
        CSharedEnter gate(&m_gate);
        if (!m_initialized) {
            result = HL_ERR_NOT_INITIALIZED;
        } else {
            try {
                result = work();
            } catch (...) {
                result = HL_ERR_FAILED;
            }
        }
    }
    return result;
}

template <class Op>
HL_RESULT CHublane::PortCall(HL_HANDLE handle, const HL_WCHAR* traceName,
                             std::initializer_list<CArgItem> items, bool argumentsValid,
                             std::uint64_t* clearFirst, Op&& op)
{
    return SharedCall(handle, traceName, items, HL_OK, [&]() -> HL_RESULT {
        if (!argumentsValid) {
            return HL_ERR_INVALID_PARAMETER;
        }
        if (clearFirst != nullptr) {
            *clearFirst = 0;
        }
        CPort* port = FindPort(handle);
        if (port == nullptr) {
            return HL_ERR_INVALID_HANDLE;
        }
        return op(*port);
    });
}

std::uint32_t CHublane::NewHandle()
{
    // The table lock is re-entrant and held across the whole allocation, so
    // two allocations never hand out the same value.
    CLockEnter lock(&m_portListLock);
    for (;;) {
        std::uint32_t candidate = ++m_lastHandle;
        if (candidate != 0 && FindPort(candidate) == nullptr) {
            return candidate;
        }
    }
}

CPort* CHublane::FindPort(std::uint64_t handle)
{
    CLockEnter lock(&m_portListLock);
    (void)handle;
    // Connections cannot be opened yet: the table stays empty.
    return nullptr;
}

HL_RESULT CHublane::Initialize(ModuleHandle moduleHandle)
{
    CExclusiveEnter gate(&m_gate);
    if (!gate.Entered()) {
        return HL_ERR_FAILED;
    }
    if (m_initialized) {
        return HL_OK;
    }
    if (m_logger != nullptr) {
        m_logger->Initialize(moduleHandle, HL_WTEXT("PORT"));
    }
    m_initialized = true;
    return HL_OK;
}

HL_RESULT CHublane::Terminate()
{
    HL_RESULT result = HL_OK;
    CLogFunction trace(m_logger, kNoHandle, HL_WTEXT("CHublane::Terminate"), &result, {});
    {
        CExclusiveEnter gate(&m_gate);
        if (!gate.Entered()) {
            result = HL_ERR_FAILED;
        } else if (m_initialized) {
            m_initialized = false;
        }
    }
    return result;
}

HL_RESULT CHublane::Open(const HL_OPEN_PARAM* param, HL_HANDLE* outHandle)
{
    std::uint32_t handle = NewHandle();
    return SharedCall(handle, HL_WTEXT("CHublane::Open"), {ArgAddress(param), ArgAddress(outHandle)},
                      HL_OK, [&]() -> HL_RESULT {
                          if (param == nullptr || !IsPortType(param->portType) ||
                              outHandle == nullptr) {
                              return HL_ERR_INVALID_PARAMETER;
                          }
                          *outHandle = 0;
                          // The module table is still empty: no type has a module.
                          return HL_ERR_NO_MODULE;
                      });
}

HL_RESULT CHublane::Close(HL_HANDLE handle)
{
    return PortCall(handle, HL_WTEXT("CHublane::Close"), {ArgHandle(handle)}, handle != 0, nullptr,
                    NotForwarded);
}

HL_RESULT CHublane::PortOpen(HL_HANDLE handle, const HL_OPEN_PARAM* param)
{
    return PortCall(handle, HL_WTEXT("CHublane::PortOpen"), {ArgHandle(handle), ArgAddress(param)},
                    param != nullptr && handle != 0, nullptr, NotForwarded);
}

HL_RESULT CHublane::PortClose(HL_HANDLE handle)
{
    return PortCall(handle, HL_WTEXT("CHublane::PortClose"), {ArgHandle(handle)}, handle != 0,
                    nullptr, NotForwarded);
}

HL_RESULT CHublane::Lock(HL_HANDLE handle)
{
    return PortCall(handle, HL_WTEXT("CHublane::Lock"), {ArgHandle(handle)}, handle != 0, nullptr,
                    NotForwarded);
}

HL_RESULT CHublane::Unlock(HL_HANDLE handle)
{
    return PortCall(handle, HL_WTEXT("CHublane::Unlock"), {ArgHandle(handle)}, handle != 0, nullptr,
                    NotForwarded);
}

HL_RESULT CHublane::Send(HL_HANDLE handle, std::uint32_t value1, std::uint32_t value2,
                         const void* buffer, std::uint32_t value3, std::uint32_t* word)
{
    return PortCall(handle, HL_WTEXT("CHublane::Send"),
                    {ArgHandle(handle), ArgNum(value1), ArgNum(value2), ArgAddress(buffer),
                     ArgNum(value3), ArgOutNum(word)},
                    handle != 0 && buffer != nullptr && word != nullptr, nullptr, NotForwarded);
}

HL_RESULT CHublane::CancelOperation(HL_HANDLE handle)
{
    return PortCall(handle, HL_WTEXT("CHublane::CancelOperation"), {ArgHandle(handle)}, handle != 0,
                    nullptr, NotForwarded);
}

HL_RESULT CHublane::ResetDevice(HL_HANDLE handle)
{
    return PortCall(handle, HL_WTEXT("CHublane::ResetDevice"), {ArgHandle(handle)}, handle != 0,
                    nullptr, NotForwarded);
}

HL_RESULT CHublane::ExtendFunction(HL_HANDLE handle, std::uint32_t value1, std::uint32_t value2,
                                   const void* inBuffer, std::uint32_t value3, void* outBuffer,
                                   std::uint32_t value4, std::uint32_t* word)
{
    return PortCall(handle, HL_WTEXT("CHublane::ExtendFunction"),
                    {ArgHandle(handle), ArgNum(value1), ArgNum(value2), ArgAddress(inBuffer),
                     ArgNum(value3), ArgAddress(outBuffer), ArgNum(value4), ArgOutNum(word)},
                    handle != 0 && inBuffer != nullptr && (outBuffer == nullptr || word != nullptr),
                    nullptr, NotForwarded);
}

HL_RESULT CHublane::GetProperty(HL_HANDLE handle, std::uint32_t value1, std::uint32_t propertyId,
                                std::uint64_t* value)
{
    return PortCall(handle, HL_WTEXT("CHublane::GetProperty"),
                    {ArgHandle(handle), ArgNum(value1), ArgNum(propertyId), ArgAddress(value)},
                    handle != 0 && value != nullptr, value, NotForwarded);
}

HL_RESULT CHublane::SetProperty(HL_HANDLE handle, std::uint32_t value1, std::uint32_t propertyId,
                                std::uint64_t value)
{
    // The 64-bit value is shown as an address item: its full width.
    return PortCall(handle, HL_WTEXT("CHublane::SetProperty"),
                    {ArgHandle(handle), ArgNum(value1), ArgNum(propertyId),
                     CArgItem{kItemAddress, value}},
                    handle != 0, nullptr, NotForwarded);
}

HL_RESULT CHublane::GetCapability(HL_HANDLE handle, std::uint32_t value1, std::uint32_t value2,
                                  std::uint64_t* value)
{
    return PortCall(handle, HL_WTEXT("CHublane::GetCapability"),
                    {ArgHandle(handle), ArgNum(value1), ArgNum(value2), ArgAddress(value)},
                    handle != 0 && value != nullptr, value, NotForwarded);
}

HL_RESULT CHublane::RegisterCallback(std::uint32_t eventClass, HL_HANDLE handle,
                                     HL_EVENT_CALLBACK callback, void* userData)
{
    return SharedCall(handle, HL_WTEXT("CHublane::RegisterCallback"),
                      {ArgNum(eventClass), ArgHandle(handle),
                       ArgAddress(reinterpret_cast<const void*>(callback)), ArgAddress(userData)},
                      HL_OK, [&]() -> HL_RESULT {
                          if (callback == nullptr) {
                              return HL_ERR_INVALID_PARAMETER;
                          }
                          if (eventClass == HL_EVENT_CLASS_DATA || eventClass == HL_EVENT_CLASS_STATUS) {
                              // Connections cannot be opened yet.
                              return handle == 0 || FindPort(handle) == nullptr ? HL_ERR_INVALID_HANDLE
                                                                                : HL_ERR_FAILED;
                          }
                          if (eventClass == HL_EVENT_CLASS_MODULE) {
                              // Every binding of the module table gets it; the table is empty yet.
                              return HL_OK;
                          }
                          return HL_ERR_INVALID_PARAMETER;
                      });
}

HL_RESULT CHublane::UnRegisterCallback(std::uint32_t eventClass, HL_HANDLE handle)
{
    return SharedCall(handle, HL_WTEXT("CHublane::UnRegisterCallback"),
                      {ArgNum(eventClass), ArgHandle(handle)}, HL_OK, [&]() -> HL_RESULT {
                          if (eventClass == HL_EVENT_CLASS_DATA || eventClass == HL_EVENT_CLASS_STATUS) {
                              return handle == 0 || FindPort(handle) == nullptr ? HL_ERR_INVALID_HANDLE
                                                                                : HL_ERR_FAILED;
                          }
                          if (eventClass == HL_EVENT_CLASS_MODULE) {
                              return HL_OK;
                          }
                          return HL_ERR_INVALID_PARAMETER;
                      });
}

HL_RESULT CHublane::IsPortAlive(const HL_OPEN_PARAM* param)
{
    return SharedCall(0, HL_WTEXT("CHublane::IsPortAlive"), {ArgAddress(param)},
                      HL_ERR_NOT_SUPPORTED, [&]() -> HL_RESULT {
                          if (param == nullptr || !IsPortType(param->portType)) {
                              return HL_ERR_INVALID_PARAMETER;
                          }
                          // The module table is still empty.
                          return HL_ERR_NO_MODULE;
                      });
}

}  // namespace hublane
