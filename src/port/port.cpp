#include "port/port.h"

#include "port/io_module.h"

namespace hublane {

HL_RESULT CPort::OnEvent(std::uint32_t eventCode, std::uint32_t paramCount, const std::uint32_t* params,
                         std::uint32_t dataLength, const void* data)
{
    try {
        CThreadContext::CScope context;
        CPortLifetime::CDispatchUse use(m_lifetime, *context, this);
        // The port's own reactions come first, whether or not anyone listens.
        m_operations.OnModuleEvent(eventCode, paramCount, params);
        return m_registry.Dispatch(CEventArgs{eventCode, paramCount, params, dataLength, data}, *context);
    } catch (...) {
        // Nothing may unwind into the module's thread but the ending of it.
        RethrowThreadExit();
        return HL_ERR_FAILED;
    }
}

HL_RESULT CPort::HandBackControl() noexcept
{
    try {
        return m_registry.Binding()->DeleteControl(m_operations.Control());
    } catch (...) {
        // The control is gone as far as the library is concerned.
        return HL_ERR_FAILED;
    }
}

void CPort::Free() noexcept { delete this; }

}  // namespace hublane
