// The control side of the TCP client: one connection per control, a
// reader thread that turns received bytes into data events, and the
// operations that Hublane forwards.
#include "tcp_module.h"

#include <limits>
#include <vector>

namespace hublane::ethernet {

namespace {

// Raises the lost event for a link, once, whoever notices first.
void ReportLost(Link& link, const sdk::CEventRef& events, std::uint32_t reason)
{
    if (!link.closing.load() && !link.lost.exchange(true)) {
        events.Raise(HL_ETH_EVENT_STATUS, {HL_ETH_STATUS_LOST, reason});
    }
}

// The reader thread. It holds what it uses (the link, the counters, an
// event reference, the module's reader count) and never the control, so a
// control deleted from inside one of its events is no danger to it.
void ReadLoop(std::shared_ptr<Link> link, std::shared_ptr<LinkStats> stats, sdk::CEventRef events,
              CTcpModule* module)
{
    // Counted out on every way out, also when a data callback ends this
    // thread: "Terminate" waits for the count.
    struct CEnded {
        CTcpModule* module;
        ~CEnded() { module->ReaderEnded(); }
    } ended{module};
    try {
        std::vector<unsigned char> buffer(HL_ETH_RECEIVE_CHUNK);
        for (;;) {
            if (!link->hold.WaitReleased()) {
                break;  // dropped before the application let it receive
            }
            std::size_t received = 0;
            const net::NetStatus status =
                link->socket.Receive(buffer.data(), buffer.size(), received, -1, &link->stop);
            if (status == net::NetStatus::Ok) {
                stats->bytesReceived += received;
                events.RaiseData(HL_ETH_EVENT_DATA, buffer.data(), static_cast<std::uint32_t>(received));
                continue;
            }
            if (status != net::NetStatus::Cancelled) {
                ReportLost(*link, events,
                           status == net::NetStatus::Closed ? HL_ETH_LOST_CLOSED : HL_ETH_LOST_RESET);
            }
            break;
        }
    } catch (...) {
        sdk::RethrowThreadExit();
        ReportLost(*link, events, HL_ETH_LOST_RESET);  // no memory for the buffer
    }
}

}  // namespace

CTcpControl::CTcpControl(CTcpModule& module, IPortEvent* sink)
    : CControlBase(sink), m_module(module), m_stats(std::make_shared<LinkStats>())
{
}

CTcpControl::~CTcpControl() { DoShutdown(); }

HL_RESULT CTcpControl::DoShutdown() { return DoClose(); }

void CTcpControl::DetachLink(std::shared_ptr<Link>& link, std::thread& reader)
{
    link = std::move(m_link);
    m_link.reset();
    reader = std::move(m_reader);
}

void CTcpControl::StopLink(const std::shared_ptr<Link>& link, std::thread& reader)
{
    if (link) {
        link->closing = true;
        link->hold.Abort();
        link->stop.Signal();
        link->socket.ShutdownBoth();
    }
    if (reader.joinable()) {
        if (reader.get_id() == std::this_thread::get_id()) {
            // Closed from inside an event on the reader itself: it ends on
            // its own once the event returns; the module waits for it.
            reader.detach();
        } else {
            reader.join();
        }
    }
}

HL_RESULT CTcpControl::Connect(std::uint64_t generation, bool resolve)
{
    Target target;
    std::optional<net::Endpoint> known;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        target = m_target;
        if (!resolve) {
            known = m_resolved;
        }
    }
    auto link = std::make_shared<Link>();
    net::Endpoint answered;
    net::NetStatus status = known ? net::Connect(*known, target.timeoutMs, &m_cancel, link->socket)
                                  : net::ConnectHost(target.host, target.port, target.timeoutMs, &m_cancel,
                                                     link->socket, &answered);
    if (status != net::NetStatus::Ok) {
        return ResultOf(status);
    }
    link->socket.SetNoDelay(true);

    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open || generation != m_generation) {
        return HL_ETH_CANCELLED;  // closed (or reopened) while connecting
    }
    if (!known) {
        m_resolved = answered;
    }
    if (m_receiving) {
        link->hold.Release();
    }
    m_module.ReaderStarted();
    try {
        m_reader = std::thread(ReadLoop, link, m_stats, Events().Share(), &m_module);
    } catch (...) {
        m_module.ReaderEnded();
        return HL_MODULE_FAILED;
    }
    m_link = std::move(link);
    ++m_stats->connects;
    return HL_OK;
}

HL_RESULT CTcpControl::DoOpen(const HL_OPEN_PARAM* param, HL_HANDLE /*handle*/)
{
    Target target;
    const HL_RESULT checked = ReadTarget(param, target);
    if (checked != HL_OK) {
        return checked;
    }
    std::shared_ptr<Link> old;
    std::thread oldReader;
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        DetachLink(old, oldReader);
        m_target = std::move(target);
        m_resolved.reset();
        m_receiving = !m_target.holdReceive;
        m_open = true;
        generation = ++m_generation;
    }
    StopLink(old, oldReader);
    m_cancel.Reset();
    const HL_RESULT result = Connect(generation, true);
    if (result != HL_OK) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (generation == m_generation) {
            m_open = false;
        }
    }
    return result;
}

HL_RESULT CTcpControl::DoClose()
{
    std::shared_ptr<Link> link;
    std::thread reader;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = false;
        ++m_generation;
        DetachLink(link, reader);
    }
    m_cancel.Signal();  // ends a connect or Send in flight
    StopLink(link, reader);
    return HL_OK;
}

HL_RESULT CTcpControl::Reconnect()
{
    m_cancel.Reset();
    std::shared_ptr<Link> old;
    std::thread oldReader;
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_open) {
            return HL_ETH_NOT_CONNECTED;
        }
        DetachLink(old, oldReader);
        generation = m_generation;
    }
    StopLink(old, oldReader);
    return Connect(generation, m_module.Policy() == AddressPolicy::ResolveAtConnect);
}

HL_RESULT CTcpControl::DoLock()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_link && !m_link->lost.load()) {
            return HL_OK;
        }
    }
    return Reconnect();
}

HL_RESULT CTcpControl::DoUnlock() { return HL_OK; }

HL_RESULT CTcpControl::DoSend(std::uint32_t /*value1*/, std::uint32_t /*value2*/, const void* buffer,
                              std::uint32_t length, std::uint32_t* word)
{
    *word = 0;
    if (length == 0) {
        return HL_ETH_EMPTY_SEND;
    }
    m_cancel.Reset();
    std::shared_ptr<Link> link;
    int timeoutMs = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        link = m_link;
        if (m_sendTimeoutMs != 0) {
            timeoutMs = static_cast<int>(m_sendTimeoutMs);
        }
    }
    if (!link || link->lost.load()) {
        return HL_ETH_NOT_CONNECTED;
    }
    std::size_t sent = 0;
    const net::NetStatus status = link->socket.SendAll(buffer, length, sent, timeoutMs, &m_cancel);
    *word = static_cast<std::uint32_t>(sent);
    m_stats->bytesSent += sent;
    switch (status) {
    case net::NetStatus::Ok: return HL_OK;
    case net::NetStatus::Cancelled: return HL_ETH_CANCELLED;
    case net::NetStatus::Timeout: return HL_ETH_TIMEOUT;
    default:
        // The peer went away mid-send. Tell the application as the reader
        // would, and end the link so that the reader stops too.
        if (link->closing.load()) {
            return HL_ETH_CANCELLED;  // Close took the link away
        }
        ReportLost(*link, Events(), HL_ETH_LOST_RESET);
        link->socket.ShutdownBoth();
        return HL_ETH_CONNECTION_LOST;
    }
}

HL_RESULT CTcpControl::DoCancelOperation()
{
    m_cancel.Signal();
    return HL_OK;
}

HL_RESULT CTcpControl::DoResetDevice() { return Reconnect(); }

HL_RESULT CTcpControl::DoGetProperty(std::uint32_t /*value1*/, std::uint32_t propertyId, std::uint64_t* value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (propertyId) {
    case HL_ETH_PROP_CONNECTED: *value = (m_link && !m_link->lost.load()) ? 1 : 0; return HL_OK;
    case HL_ETH_PROP_BYTES_SENT: *value = m_stats->bytesSent.load(); return HL_OK;
    case HL_ETH_PROP_BYTES_RECEIVED: *value = m_stats->bytesReceived.load(); return HL_OK;
    case HL_ETH_PROP_REMOTE_PORT: *value = m_target.port; return HL_OK;
    case HL_ETH_PROP_SEND_TIMEOUT: *value = m_sendTimeoutMs; return HL_OK;
    case HL_ETH_PROP_CONNECTS: *value = m_stats->connects.load(); return HL_OK;
    case HL_ETH_PROP_RECEIVE: *value = m_receiving ? 1 : 0; return HL_OK;
    default: return HL_MODULE_NOT_SUPPORTED;
    }
}

HL_RESULT CTcpControl::DoSetProperty(std::uint32_t /*value1*/, std::uint32_t propertyId, std::uint64_t value)
{
    switch (propertyId) {
    case HL_ETH_PROP_SEND_TIMEOUT: {
        if (value > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
            return HL_ETH_BAD_VALUE;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sendTimeoutMs = static_cast<std::uint32_t>(value);
        return HL_OK;
    }
    case HL_ETH_PROP_RECEIVE: {
        std::lock_guard<std::mutex> lock(m_mutex);
        const HL_RESULT checked = sdk::CReceiveHold::CheckPropertyWrite(value, !m_receiving, HL_ETH_BAD_VALUE);
        if (checked == HL_OK && value == 1) {
            m_receiving = true;
            if (m_link) {
                m_link->hold.Release();
            }
        }
        return checked;
    }
    case HL_ETH_PROP_CONNECTED:
    case HL_ETH_PROP_BYTES_SENT:
    case HL_ETH_PROP_BYTES_RECEIVED:
    case HL_ETH_PROP_REMOTE_PORT:
    case HL_ETH_PROP_CONNECTS: return HL_ETH_READ_ONLY;
    default: return HL_MODULE_NOT_SUPPORTED;
    }
}

HL_RESULT CTcpControl::DoGetCapability(std::uint32_t /*value1*/, std::uint32_t capabilityId, std::uint64_t* value)
{
    switch (capabilityId) {
    case HL_ETH_CAP_IPV6: *value = 1; return HL_OK;
    case HL_ETH_CAP_MAX_SEND: *value = 0xFFFFFFFFu; return HL_OK;
    case HL_ETH_CAP_RESOLVES_ON_CONNECT:
        *value = m_module.Policy() == AddressPolicy::ResolveAtConnect ? 1 : 0;
        return HL_OK;
    case HL_ETH_CAP_RECEIVE_CHUNK: *value = HL_ETH_RECEIVE_CHUNK; return HL_OK;
    default: return HL_MODULE_NOT_SUPPORTED;
    }
}

}  // namespace hublane::ethernet
