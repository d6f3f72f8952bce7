// An IO module in one file, made with the module SDK: every Send comes
// straight back as a data event, as from a device that echoes. It has no
// port behind it, so it shows only what a module is made of.
//
// Record: offset 0 must be non-zero (a stand-in for a port number).
// Events: 0x10000001 (data class), data = the bytes of the Send.
// Property 0x100: the bytes echoed since Open.
#include <hublane/module_sdk.h>

#include <atomic>

namespace {

constexpr uint32_t kEchoEvent = 0x10000001u;
constexpr uint32_t kPropEchoed = 0x100u;
constexpr HL_RESULT kBadRecord = 0x8E710001u;

// Module-wide state lives here; this module needs none.
class EchoModule final : public hublane::sdk::CModuleBase {
public:
    HL_RESULT DoIsPortAlive(const HL_OPEN_PARAM* param) override
    {
        return param->moduleValue0 != 0 ? HL_OK : kBadRecord;
    }
};

// One per connection. Hublane serialises Lock, Unlock, Send and
// SetProperty; GetProperty may run beside them, hence the atomic.
class EchoControl final : public hublane::sdk::CControlBase {
public:
    EchoControl(EchoModule& /*module*/, IPortEvent* sink) : CControlBase(sink) {}

protected:
    HL_RESULT DoOpen(const HL_OPEN_PARAM* param, HL_HANDLE /*handle*/) override
    {
        if (param->moduleValue0 == 0) {
            return kBadRecord;
        }
        m_echoed = 0;
        return HL_OK;
    }
    HL_RESULT DoClose() override { return HL_OK; }
    HL_RESULT DoLock() override { return HL_OK; }
    HL_RESULT DoUnlock() override { return HL_OK; }

    HL_RESULT DoSend(uint32_t, uint32_t, const void* buffer, uint32_t length, uint32_t* word) override
    {
        *word = length;
        m_echoed += length;
        // Raised on the calling thread, inside HL_Send: allowed, and the
        // application's data callback sees the bytes before HL_Send returns.
        Events().RaiseData(kEchoEvent, buffer, length);
        return HL_OK;
    }

    HL_RESULT DoGetProperty(uint32_t, uint32_t propertyId, uint64_t* value) override
    {
        if (propertyId != kPropEchoed) {
            return HL_MODULE_NOT_SUPPORTED;
        }
        *value = m_echoed.load();
        return HL_OK;
    }

private:
    std::atomic<uint64_t> m_echoed{0};
};

}  // namespace

HL_DEFINE_MODULE(EchoModule, EchoControl);
