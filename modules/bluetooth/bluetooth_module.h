// HlBluetooth: a Serial Port Profile connection (an RFCOMM stream) per
// control, on the shared stream connection; the module watches the local
// adapters where the platform reports them.
#pragma once

#include "bluetooth_record.h"
#include "platform/bluetooth.h"
#include "platform/socket.h"
#include "stream_control.h"

#include <hublane/module_sdk.h>

#include <atomic>
#include <mutex>
#include <optional>

namespace hublane::bluetooth {

class CBluetoothModule final : public sdk::CModuleBase {
public:
    HL_RESULT DoInitialize() override;
    void DoTerminate() override;
    // Connects to the device (finding the channel first for channel 0)
    // within the record's timeout, then closes again.
    HL_RESULT DoIsPortAlive(const HL_OPEN_PARAM* param) override;

    sdk::CLateThreads& LateThreads() noexcept { return m_lateThreads; }
    bool WatchesAdapters() const noexcept { return m_watching; }

private:
    std::optional<net::CNetSession> m_session;
    sdk::CLateThreads m_lateThreads;  // readers that a callback's close left running
    bt::CAdapterWatch m_adapters;
    bool m_watching = false;
};

// Connects to the record's device and channel. For channel 0 the first
// connect asks the device for its Serial Port Profile channel; reconnects
// reuse it, and ask again only when the device refuses it.
class CRfcommDialer final : public stream::IDialer {
public:
    explicit CRfcommDialer(const Target& target) noexcept : m_target(target), m_channel(target.channel) {}
    HL_RESULT Dial(bool reconnect, const net::CInterrupt* cancel, net::CSocket& out) override;
    std::uint64_t RemotePort() const override { return m_channel.load(); }

private:
    const Target m_target;
    std::atomic<unsigned> m_channel;  // the record's, or the one discovery found; 0 before
};

class CRfcommControl final : public stream::CStreamControl {
public:
    CRfcommControl(CBluetoothModule& module, IPortEvent* sink);

protected:
    HL_RESULT ReadRecord(const HL_OPEN_PARAM* param, stream::OpenRequest& request) override;
    HL_RESULT DoGetCapability(std::uint32_t value1, std::uint32_t capabilityId, std::uint64_t* value) override;
    // Accepts the call of a module-level registration (the adapter events
    // need no set-up); nothing else.
    HL_RESULT DoExtendFunction(std::uint32_t value1, std::uint32_t value2, const void* inBuffer,
                               std::uint32_t value3, void* outBuffer, std::uint32_t value4,
                               std::uint32_t* word) override;

private:
    CBluetoothModule& m_module;
};

}  // namespace hublane::bluetooth
