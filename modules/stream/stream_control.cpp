// The shared stream connection: the reader thread, the operations that
// Hublane forwards, and the reconnects.
#include "stream_control.h"

#include <limits>
#include <vector>

namespace hublane::stream {

namespace {

// Raises the lost event for a link, once, whoever notices first.
void ReportLost(Link& link, const sdk::CEventRef& events, std::uint32_t statusEvent, std::uint32_t reason)
{
    if (!link.closing.load() && !link.lost.exchange(true)) {
        events.Raise(statusEvent, {kStatusLost, reason});
    }
}

// The reader thread. It holds what it uses (the link, the counters, an
// event reference, the codes by value) and never the control, so a control
// deleted from inside one of its events is no danger to it.
void ReadLoop(std::shared_ptr<Link> link, std::shared_ptr<LinkStats> stats, sdk::CEventRef events,
              StreamCodes codes)
{
    try {
        // A held receive leaves the bytes in the system's buffer until the
        // application lets the reader go (or the link is dropped).
        if (link->hold.WaitReleased()) {
            std::vector<unsigned char> buffer(kReceiveChunk);
            for (;;) {
                std::size_t received = 0;
                const net::NetStatus status =
                    link->socket.Receive(buffer.data(), buffer.size(), received, -1, &link->stop);
                if (status == net::NetStatus::Ok) {
                    stats->bytesReceived += received;
                    events.RaiseData(codes.dataEvent, buffer.data(), static_cast<std::uint32_t>(received));
                    continue;
                }
                if (status != net::NetStatus::Cancelled) {
                    ReportLost(*link, events, codes.statusEvent,
                               status == net::NetStatus::Closed ? kLostClosed : kLostReset);
                }
                break;
            }
        }
    } catch (...) {
        sdk::RethrowThreadExit();
        ReportLost(*link, events, codes.statusEvent, kLostReset);  // no memory for the buffer
    }
}

}  // namespace

CStreamControl::CStreamControl(IPortEvent* sink, const StreamCodes& codes, sdk::CLateThreads& lateThreads)
    : CControlBase(sink), m_codes(codes), m_lateThreads(lateThreads), m_stats(std::make_shared<LinkStats>())
{
}

CStreamControl::~CStreamControl() { CloseLink(); }

HL_RESULT CStreamControl::DoShutdown() { return CloseLink(); }

void CStreamControl::DetachLink(std::shared_ptr<Link>& link, std::thread& reader)
{
    link = std::move(m_link);
    m_link.reset();
    reader = std::move(m_reader);
}

void CStreamControl::StopLink(const std::shared_ptr<Link>& link, std::thread& reader)
{
    if (link) {
        link->closing = true;
        link->hold.Abort();
        link->stop.Signal();
        link->socket.ShutdownBoth();
    }
    // Closed from inside an event on the reader itself, the reader ends on
    // its own once the event returns; the module joins it at "Terminate".
    m_lateThreads.JoinOrKeep(std::move(reader));
}

HL_RESULT CStreamControl::Connect(std::uint64_t generation, bool reconnect)
{
    std::shared_ptr<IDialer> dialer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dialer = m_request.dialer;
    }
    if (!dialer) {
        return m_codes.notConnected;
    }
    auto link = std::make_shared<Link>(true);
    const HL_RESULT dialed = dialer->Dial(reconnect, &m_cancel, link->socket);
    if (dialed != HL_OK) {
        return dialed;
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open || generation != m_generation) {
        return m_codes.cancelled;  // closed (or reopened) while connecting
    }
    if (m_receiving) {
        link->hold.Release();
    }
    try {
        m_reader = std::thread(ReadLoop, link, m_stats, Events().Share(), m_codes);
    } catch (...) {
        return HL_MODULE_FAILED;
    }
    m_link = std::move(link);
    ++m_stats->connects;
    return HL_OK;
}

HL_RESULT CStreamControl::DoOpen(const HL_OPEN_PARAM* param, HL_HANDLE /*handle*/)
{
    OpenRequest request;
    const HL_RESULT checked = ReadRecord(param, request);
    if (checked != HL_OK) {
        return checked;
    }
    std::shared_ptr<Link> old;
    std::thread oldReader;
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        DetachLink(old, oldReader);
        m_receiving = !request.holdReceive;
        m_request = std::move(request);
        m_open = true;
        generation = ++m_generation;
    }
    StopLink(old, oldReader);
    m_cancel.Reset();
    const HL_RESULT result = Connect(generation, false);
    if (result != HL_OK) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (generation == m_generation) {
            m_open = false;
        }
    }
    return result;
}

HL_RESULT CStreamControl::CloseLink()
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

HL_RESULT CStreamControl::DoClose() { return CloseLink(); }

HL_RESULT CStreamControl::Reconnect()
{
    m_cancel.Reset();
    std::shared_ptr<Link> old;
    std::thread oldReader;
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_open) {
            return m_codes.notConnected;
        }
        DetachLink(old, oldReader);
        generation = m_generation;
    }
    StopLink(old, oldReader);
    return Connect(generation, true);
}

HL_RESULT CStreamControl::DoLock()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_link && !m_link->lost.load()) {
            return HL_OK;
        }
    }
    return Reconnect();
}

HL_RESULT CStreamControl::DoUnlock() { return HL_OK; }

HL_RESULT CStreamControl::DoSend(std::uint32_t /*value1*/, std::uint32_t /*value2*/, const void* buffer,
                                 std::uint32_t length, std::uint32_t* word)
{
    *word = 0;
    if (length == 0) {
        return m_codes.emptySend;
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
        return m_codes.notConnected;
    }
    std::size_t sent = 0;
    const net::NetStatus status = link->socket.SendAll(buffer, length, sent, timeoutMs, &m_cancel);
    *word = static_cast<std::uint32_t>(sent);
    m_stats->bytesSent += sent;
    switch (status) {
    case net::NetStatus::Ok: return HL_OK;
    case net::NetStatus::Cancelled: return m_codes.cancelled;
    case net::NetStatus::Timeout: return m_codes.timeout;
    default:
        // The peer went away mid-send. Tell the application as the reader
        // would, and end the link so that the reader stops too.
        if (link->closing.load()) {
            return m_codes.cancelled;  // Close took the link away
        }
        ReportLost(*link, Events(), m_codes.statusEvent, kLostReset);
        link->socket.ShutdownBoth();
        return m_codes.connectionLost;
    }
}

HL_RESULT CStreamControl::DoCancelOperation()
{
    m_cancel.Signal();
    return HL_OK;
}

HL_RESULT CStreamControl::DoResetDevice() { return Reconnect(); }

HL_RESULT CStreamControl::DoGetProperty(std::uint32_t /*value1*/, std::uint32_t propertyId, std::uint64_t* value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (propertyId) {
    case kPropConnected: *value = (m_link && !m_link->lost.load()) ? 1 : 0; return HL_OK;
    case kPropBytesSent: *value = m_stats->bytesSent.load(); return HL_OK;
    case kPropBytesReceived: *value = m_stats->bytesReceived.load(); return HL_OK;
    case kPropRemotePort: *value = m_request.dialer ? m_request.dialer->RemotePort() : 0; return HL_OK;
    case kPropSendTimeout: *value = m_sendTimeoutMs; return HL_OK;
    case kPropConnects: *value = m_stats->connects.load(); return HL_OK;
    case kPropReceive: *value = m_receiving ? 1 : 0; return HL_OK;
    default: return HL_MODULE_NOT_SUPPORTED;
    }
}

HL_RESULT CStreamControl::DoSetProperty(std::uint32_t /*value1*/, std::uint32_t propertyId, std::uint64_t value)
{
    switch (propertyId) {
    case kPropSendTimeout: {
        if (value > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
            return m_codes.badValue;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sendTimeoutMs = static_cast<std::uint32_t>(value);
        return HL_OK;
    }
    case kPropReceive: {
        std::lock_guard<std::mutex> lock(m_mutex);
        const HL_RESULT checked = sdk::CReceiveHold::CheckPropertyWrite(value, !m_receiving, m_codes.badValue);
        if (checked == HL_OK && value == 1) {
            // The released state outlives the link: a reconnect reads at once.
            m_receiving = true;
            if (m_link) {
                m_link->hold.Release();
            }
        }
        return checked;
    }
    case kPropConnected:
    case kPropBytesSent:
    case kPropBytesReceived:
    case kPropRemotePort:
    case kPropConnects: return m_codes.readOnly;
    default: return HL_MODULE_NOT_SUPPORTED;
    }
}

}  // namespace hublane::stream
