// The control side of the TCP client: the dialer that connects to the
// record's host, on the shared stream connection, and the capabilities.
#include "tcp_module.h"

namespace hublane::ethernet {

// The base class works with the stream constants while callers pass the HL_ETH_ ids, so a pair
// that drifts apart must stop the build instead of addressing the wrong property at run time.
static_assert(HL_ETH_PROP_CONNECTED == stream::kPropConnected &&
                  HL_ETH_PROP_BYTES_SENT == stream::kPropBytesSent &&
                  HL_ETH_PROP_BYTES_RECEIVED == stream::kPropBytesReceived &&
                  HL_ETH_PROP_REMOTE_PORT == stream::kPropRemotePort &&
                  HL_ETH_PROP_SEND_TIMEOUT == stream::kPropSendTimeout &&
                  HL_ETH_PROP_CONNECTS == stream::kPropConnects && HL_ETH_PROP_RECEIVE == stream::kPropReceive,
              "the Ethernet properties are the stream connection's");
static_assert(HL_ETH_OPEN_HOLD_RECEIVE == stream::kOpenHoldReceive && HL_ETH_STATUS_LOST == stream::kStatusLost &&
                  HL_ETH_LOST_CLOSED == stream::kLostClosed && HL_ETH_LOST_RESET == stream::kLostReset &&
                  HL_ETH_RECEIVE_CHUNK == stream::kReceiveChunk,
              "the Ethernet record bit and lost words are the stream connection's");

namespace {

// The entries are matched to the fields of StreamCodes by position alone, so a new or moved field
// there needs the same change here.
constexpr stream::StreamCodes kEthernetCodes{
    HL_ETH_EVENT_DATA,      HL_ETH_EVENT_STATUS, HL_ETH_CANCELLED, HL_ETH_TIMEOUT,   HL_ETH_NOT_CONNECTED,
    HL_ETH_CONNECTION_LOST, HL_ETH_EMPTY_SEND,   HL_ETH_BAD_VALUE, HL_ETH_READ_ONLY,
};

}  // namespace

HL_RESULT CTcpDialer::Dial(bool reconnect, const net::CInterrupt* cancel, net::CSocket& out)
{
    // Stays empty on a first dial and under ResolveAtConnect, and also when no earlier dial
    // succeeded; each of these goes through the resolver below. The endpoint is copied out so that
    // the lock is released before a connect that may block for the whole timeout.
    std::optional<net::Endpoint> known;
    if (reconnect && m_policy == AddressPolicy::ResolveAtOpen) {
        std::lock_guard<std::mutex> lock(m_mutex);
        known = m_resolved;
    }
    net::Endpoint answered;
    const net::NetStatus status =
        known ? net::Connect(*known, m_target.timeoutMs, cancel, out)
              : net::ConnectHost(m_target.host, m_target.port, m_target.timeoutMs, cancel, out, &answered);
    if (status != net::NetStatus::Ok) {
        return ResultOf(status);
    }
    // Without this, Nagle's algorithm may hold back a small send until earlier data is
    // acknowledged.
    out.SetNoDelay(true);
    if (!known) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The first answer is kept and never replaced. Under ResolveAtConnect it is stored too,
        // but the test at the top of Dial keeps it from being used.
        if (!m_resolved) {
            m_resolved = answered;
        }
    }
    return HL_OK;
}

// The base is constructed before m_module, so the thread list comes from the parameter. Control
// and base both refer into the module, which must outlive them.
CTcpControl::CTcpControl(CTcpModule& module, IPortEvent* sink)
    : CStreamControl(sink, kEthernetCodes, module.LateThreads()), m_module(module)
{
}

HL_RESULT CTcpControl::ReadRecord(const HL_OPEN_PARAM* param, stream::OpenRequest& request)
{
    Target target;
    const HL_RESULT checked = ReadTarget(param, target);
    if (checked != HL_OK) {
        return checked;
    }
    request.holdReceive = target.holdReceive;
    // Each record gets a new dialer with no remembered address, so opening a port again resolves
    // again under either policy.
    request.dialer = std::make_shared<CTcpDialer>(std::move(target), m_module.Policy());
    return HL_OK;
}

HL_RESULT CTcpControl::DoGetCapability(std::uint32_t /*value1*/, std::uint32_t capabilityId, std::uint64_t* value)
{
    switch (capabilityId) {
    case HL_ETH_CAP_IPV6: *value = 1; return HL_OK;
    // The largest length that fits in 32 bits.
    case HL_ETH_CAP_MAX_SEND: *value = 0xFFFFFFFFu; return HL_OK;
    case HL_ETH_CAP_RESOLVES_ON_CONNECT:
        *value = m_module.Policy() == AddressPolicy::ResolveAtConnect ? 1 : 0;
        return HL_OK;
    case HL_ETH_CAP_RECEIVE_CHUNK: *value = HL_ETH_RECEIVE_CHUNK; return HL_OK;
    default: return HL_MODULE_NOT_SUPPORTED;
    }
}

}  // namespace hublane::ethernet
