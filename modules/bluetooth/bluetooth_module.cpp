// HlBluetooth's module object, its dialer and its control.
#include "bluetooth_module.h"

#include <chrono>

namespace hublane::bluetooth {

// Property numbers pass through to the shared stream connection, so each public HL_BT_ value has
// to equal its stream counterpart; a drifted value stops the build here.
static_assert(HL_BT_PROP_CONNECTED == stream::kPropConnected && HL_BT_PROP_BYTES_SENT == stream::kPropBytesSent &&
                  HL_BT_PROP_BYTES_RECEIVED == stream::kPropBytesReceived &&
                  HL_BT_PROP_CHANNEL == stream::kPropRemotePort &&
                  HL_BT_PROP_SEND_TIMEOUT == stream::kPropSendTimeout &&
                  HL_BT_PROP_CONNECTS == stream::kPropConnects && HL_BT_PROP_RECEIVE == stream::kPropReceive,
              "the Bluetooth properties are the stream connection's");
static_assert(HL_BT_OPEN_HOLD_RECEIVE == stream::kOpenHoldReceive && HL_BT_STATUS_LOST == stream::kStatusLost &&
                  HL_BT_LOST_CLOSED == stream::kLostClosed && HL_BT_LOST_RESET == stream::kLostReset &&
                  HL_BT_RECEIVE_CHUNK == stream::kReceiveChunk && HL_BT_MAX_CHANNEL == bt::kMaxChannel,
              "the Bluetooth record bit, lost words and channels are the stream connection's");

namespace {

// StreamCodes is filled by position, so the order must follow that struct's members.
constexpr stream::StreamCodes kBluetoothCodes{
    HL_BT_EVENT_DATA,      HL_BT_EVENT_STATUS, HL_BT_CANCELLED, HL_BT_TIMEOUT,   HL_BT_NOT_CONNECTED,
    HL_BT_CONNECTION_LOST, HL_BT_EMPTY_SEND,   HL_BT_BAD_VALUE, HL_BT_READ_ONLY,
};

}  // namespace

HL_RESULT CBluetoothModule::DoInitialize()
{
    // The module loads without a stack or an adapter: opens then answer
    // HL_BT_NO_STACK or HL_BT_NO_ADAPTER, which says more than a missing module.
    m_session.emplace();
    // The callback captures its own share of the event source, not the module, so raising an event
    // touches no module member.
    sdk::CEventRef events = ModuleEvents().Share();
    // A failed start does not fail the load; it only makes HL_BT_CAP_ADAPTER_EVENTS answer 0.
    m_watching = m_adapters.Start([events](bool present, unsigned index) {
        events.Raise(HL_BT_EVENT_ADAPTER, {present ? HL_BT_ADAPTER_PRESENT : HL_BT_ADAPTER_GONE, index});
    });
    return HL_OK;
}

void CBluetoothModule::DoTerminate()
{
    // The watch stops before the late readers are joined. The network session is not reset here:
    // it is the first member declared, so it is destroyed last and outlives the joined threads.
    m_adapters.Stop();
    m_lateThreads.JoinAll();
}

HL_RESULT CBluetoothModule::DoIsPortAlive(const HL_OPEN_PARAM* param)
{
    Target target;
    const HL_RESULT checked = ReadTarget(param, target);
    if (checked != HL_OK) {
        return checked;
    }
    // A fresh dialer with no interrupt: only the record's timeout bounds the probe, and a channel
    // found here is not kept for a later open.
    CRfcommDialer dialer(target);
    net::CSocket probe;
    return dialer.Dial(false, nullptr, probe);
}

HL_RESULT CRfcommDialer::Dial(bool reconnect, const net::CInterrupt* cancel, net::CSocket& out)
{
    using Clock = std::chrono::steady_clock;
    // One deadline covers discovery and every connect in this call. With a timeout of 2000 ms, a
    // discovery that takes 1500 leaves the connect about 500.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(m_target.timeoutMs);
    const auto left = [&] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        // Clamped at 0, so a passed deadline never reaches the platform calls as a negative
        // timeout.
        return ms > 0 ? static_cast<int>(ms) : 0;
    };
    unsigned channel = m_channel.load();
    bool discovered = false;
    for (;;) {
        if (channel == 0) {
            const bt::BtStatus found = bt::FindSerialPortChannel(m_target.device, left(), cancel, channel);
            if (found != bt::BtStatus::Ok) {
                return ResultOf(found);
            }
            discovered = true;
            // Stored before the connect, so the next dial starts from this channel even if this
            // connect fails.
            m_channel = channel;
        }
        const bt::BtStatus status = bt::ConnectRfcomm(m_target.device, channel, left(), cancel, out);
        // A device may move its service to another channel between
        // connections: a refused reconnect asks once more.
        if (status == bt::BtStatus::Refused && reconnect && m_target.channel == 0 && !discovered) {
            // Example: stored channel 3 is refused, discovery finds 5, and the answer for 5 is
            // final because discovered is now set. If discovery fails, its result is returned and
            // m_channel keeps 3.
            channel = 0;
            continue;
        }
        return ResultOf(status);
    }
}

CRfcommControl::CRfcommControl(CBluetoothModule& module, IPortEvent* sink)
    : CStreamControl(sink, kBluetoothCodes, module.LateThreads()), m_module(module)
{
}

HL_RESULT CRfcommControl::ReadRecord(const HL_OPEN_PARAM* param, stream::OpenRequest& request)
{
    // The request is filled only after the record passes, and the dialer keeps its own copy of the
    // target for later reconnects.
    Target target;
    const HL_RESULT checked = ReadTarget(param, target);
    if (checked != HL_OK) {
        return checked;
    }
    request.holdReceive = target.holdReceive;
    request.dialer = std::make_shared<CRfcommDialer>(target);
    return HL_OK;
}

HL_RESULT CRfcommControl::DoGetCapability(std::uint32_t /*value1*/, std::uint32_t capabilityId,
                                          std::uint64_t* value)
{
    // An unknown id leaves *value unwritten.
    switch (capabilityId) {
    case HL_BT_CAP_MAX_SEND: *value = 0xFFFFFFFFu; return HL_OK;
    case HL_BT_CAP_RECEIVE_CHUNK: *value = HL_BT_RECEIVE_CHUNK; return HL_OK;
    case HL_BT_CAP_ADAPTER_EVENTS: *value = m_module.WatchesAdapters() ? 1 : 0; return HL_OK;
    default: return HL_MODULE_NOT_SUPPORTED;
    }
}

HL_RESULT CRfcommControl::DoExtendFunction(std::uint32_t value1, std::uint32_t value2, const void* /*inBuffer*/,
                                           std::uint32_t /*value3*/, void* /*outBuffer*/, std::uint32_t /*value4*/,
                                           std::uint32_t* /*word*/)
{
    // Both words must match; the buffers are ignored and nothing is written to them.
    return value1 == 0 && value2 == sdk::kModuleRegistrationFunction ? HL_OK : HL_MODULE_NOT_SUPPORTED;
}

}  // namespace hublane::bluetooth

HL_DEFINE_MODULE(hublane::bluetooth::CBluetoothModule, hublane::bluetooth::CRfcommControl);
