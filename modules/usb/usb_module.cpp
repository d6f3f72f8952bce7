// HlUsb: one claimed interface of a USB device per connection. A reader
// thread keeps an IN transfer pending and turns what arrives into data
// events; sends and control transfers run on the caller's thread.
#include "usb_module.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace hublane::hlusb {

namespace {

// Implements connections to one USB interface over a shared USB host, with the state of a
// connection in a Link that control and reader thread share. An open or reopen drops the old link,
// opens the device without the lock and installs the new link if no close or newer open came
// between. Transfers borrow the link and are counted, so that DropLink can end them and wait
// before it closes the device. The lock m_lock guards the control's members and is let go while
// devices open, transfers run and readers are joined.
constexpr std::uint32_t kRegistrationFunction = 0xFFFF0000u;
// Ten minutes. DoSetProperty refuses longer control timeouts, and zero as well.
constexpr std::uint32_t kMaxControlTimeoutMs = 600000u;

// Raises the lost event for a link, once, whoever notices first.
void ReportLost(Link& link, std::uint32_t reason)
{
    // The exchange lets one caller through when the reader and a sender notice the same unplug. A
    // link that is closing is left alone, so a close that ends a read raises no lost event.
    if (!link.closing.load() && !link.lost.exchange(true)) {
        link.events.Raise(HL_USB_EVENT_STATUS, {HL_USB_STATUS_LOST, reason});
    }
}

// The reader thread. It holds the link (with the device, the counters and
// an event reference) and never the control, so a control deleted from
// inside one of its events is no danger to it.
void ReadLoop(std::shared_ptr<Link> link)
{
    // The gate opens on Release, when the application asks for data, or fails on Abort from
    // DropLink. Until then no IN transfer is started.
    if (!link->hold.WaitReleased()) {
        return;  // closed while held
    }
    try {
        std::vector<unsigned char> buffer(HL_USB_RECEIVE_CHUNK);
        // A callback may close the connection from this thread: the device
        // is then gone when it returns, and closing tells so.
        while (!link->closing.load()) {
            std::size_t received = 0;
            const usb::UsbStatus status = link->device.Read(buffer.data(), buffer.size(), received);
            // DropLink sets closing before it ends the pending read, so a read that comes back
            // because of a close is recognized here, and its data is dropped.
            if (link->closing.load()) {
                break;
            }
            // Ok with 0 bytes is a zero-length packet and is raised as an empty data event. Bytes
            // that arrived ahead of a failure are delivered too, before the loss is reported.
            if (status == usb::UsbStatus::Ok || received > 0) {
                link->stats->bytesReceived += received;
                // Raised with no lock of the control held, so the callback may send, set
                // properties or close from this thread.
                link->events.RaiseData(HL_USB_EVENT_DATA, buffer.data(), static_cast<std::uint32_t>(received));
            }
            if (status == usb::UsbStatus::Ok) {
                continue;
            }
            if (link->closing.load()) {
                break;
            }
            // Any failed read ends the reader for good. The link stays in the control, marked
            // lost, until DoLock, a reset, an open or a close replaces or drops it.
            ReportLost(*link, status == usb::UsbStatus::Disconnected ? HL_USB_LOST_UNPLUGGED : HL_USB_LOST_FAILED);
            break;
        }
    } catch (...) {
        // Must come first: glibc aborts the process when a catch-all swallows the unwinding that
        // pthread_exit started.
        sdk::RethrowThreadExit();               // a data callback ended this thread
        ReportLost(*link, HL_USB_LOST_FAILED);  // no memory for the buffer
    }
}

}  // namespace

// ---- Module -----------------------------------------------------------

HL_RESULT CUsbModule::DoInitialize()
{
    // A stack that cannot be opened leaves the module loaded: every open
    // then answers "no device", which is what the application needs to hear.
    m_host.Start([this](const usb::HotplugEvent& event) {
        // Both kinds of notice carry the same four words in this order, and go to the module's
        // sink, not to a connection's.
        ModuleEvents().Raise(event.arrived ? HL_USB_EVENT_ARRIVED : HL_USB_EVENT_LEFT,
                             {event.vendorId, event.productId, event.bus, event.address});
    });
    return HL_OK;
}

void CUsbModule::DoTerminate()
{
    // Readers that DropLink could not join still hold a link whose device was opened on m_host, so
    // they have to end before the host stops.
    m_lateThreads.JoinAll();
    m_host.Stop();
}

HL_RESULT CUsbModule::DoIsPortAlive(const HL_OPEN_PARAM* param)
{
    UsbOpenRequest request;
    // The same decoding as in DoOpen, so a bad record gets the same answer from both. The probe
    // then uses the device filter alone and ignores the record's other settings.
    const HL_RESULT decoded = DecodeRecord(*param, request);
    if (decoded != HL_OK) {
        return decoded;
    }
    return ToResult(m_host.Probe(request.filter));
}

// ---- Control ----------------------------------------------------------

CUsbControl::CUsbControl(CUsbModule& module, IPortEvent* sink)
    : sdk::CControlBase(sink), m_module(module), m_stats(std::make_shared<LinkStats>())
{
}

// Also runs after an explicit close; DropLink then finds no link and an empty thread. Inside a
// destructor the call stays with this class's DoShutdown.
CUsbControl::~CUsbControl() { DoShutdown(); }

HL_RESULT CUsbControl::DoShutdown() { return DoClose(); }

void CUsbControl::DropLink(std::unique_lock<std::mutex>& lock)
{
    // The caller holds the lock and gets it back held, but it is let go in between, so whatever
    // the caller read before may be stale afterwards. Taking link and reader out first means that
    // a second close finds nothing left to drop, and a new transfer finds no link.
    std::shared_ptr<Link> link = std::move(m_link);
    m_link.reset();
    std::thread reader = std::move(m_reader);
    if (link) {
        // Set before the two calls that wake the reader, so that it sees a close and not a failure
        // when it wakes.
        link->closing = true;
        link->hold.Abort();
        link->device.Shutdown();  // ends the reader's transfer and those of sends in flight
    }
    // The wait gives up the lock, which EndTransfer needs to count down. Without it the device
    // could be closed under a send still using it.
    m_transfersDone.wait(lock, [this] { return m_transfersInFlight == 0; });
    // The reader may be in a callback that calls this control and waits for the lock; joining it
    // with the lock held would deadlock.
    lock.unlock();
    // Closed from a callback on the reader itself, the reader returns from
    // the event, sees closing and ends; the module joins it at "Terminate".
    m_module.LateThreads().JoinOrKeep(std::move(reader));
    if (link) {
        // Last, after the transfers have ended and the reader was joined, or sits in the callback
        // that asked for this close and will not read again.
        link->device.Close();
    }
    lock.lock();
}

HL_RESULT CUsbControl::Connect(std::uint64_t generation)
{
    usb::DeviceFilter filter;
    bool detach = false;
    bool held = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        filter = m_request.filter;
        detach = m_detachKernelDriver;
        // The hold flag counts only until the first release: with the flag set and the receive
        // released, a reopen gets held = false and reads at once.
        held = m_request.holdReceive && !m_receiveReleased;
    }
    auto link = std::make_shared<Link>(Events().Share(), m_stats, held);
    // Opened without m_lock, so a slow device does not block property calls or a close meanwhile.
    // The price is the check of the generation below.
    const usb::UsbStatus status = link->device.Open(m_module.Host(), filter, detach);
    if (status != usb::UsbStatus::Ok) {
        return ToResult(status);
    }
    std::lock_guard<std::mutex> lock(m_lock);
    // If DoOpen got generation 5 and a close raised it to 6 during the open, 5 no longer matches
    // and the fresh device is closed again. m_open is checked too, because Reconnect may pick up
    // its generation after such a close.
    if (!m_open || generation != m_generation) {
        link->device.Close();
        return HL_USB_ERR_CANCELLED;  // closed (or reopened) while opening
    }
    if (m_link) {
        link->device.Close();
        return HL_OK;  // another thread connected meanwhile
    }
    // Without a link m_reader is empty as well, since DropLink moves both out together. Assigning
    // over a joinable std::thread would end the process.
    m_reader = std::thread(ReadLoop, link);  // on failure link closes the device as it goes
    m_link = std::move(link);
    return HL_OK;
}

HL_RESULT CUsbControl::DoOpen(const HL_OPEN_PARAM* param, HL_HANDLE /*handle*/)
{
    UsbOpenRequest request;
    // Decoded before anything is dropped, so a bad record leaves an existing connection as it was.
    const HL_RESULT decoded = DecodeRecord(*param, request);
    if (decoded != HL_OK) {
        return decoded;
    }
    std::uint64_t generation = 0;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        DropLink(lock);
        m_detachKernelDriver = request.detachKernelDriver;
        // Every open with the hold flag starts held; a reopen (HL_Lock after
        // a loss, HL_ResetDevice) keeps what the application released.
        m_receiveReleased = false;
        m_request = std::move(request);
        m_open = true;
        // Taken after DropLink, which let go of the lock, so this open outranks an open or close
        // that slipped in there.
        generation = ++m_generation;
    }
    const HL_RESULT result = Connect(generation);
    if (result != HL_OK) {
        std::lock_guard<std::mutex> lock(m_lock);
        // A failed open marks the port closed only if it is still the newest; otherwise it would
        // shut the port under a later open.
        if (generation == m_generation) {
            m_open = false;
        }
    }
    return result;
}

HL_RESULT CUsbControl::DoClose()
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_open = false;
    // Raised before DropLink, so that a Connect still opening its device finds itself outdated and
    // gives the device back.
    ++m_generation;
    DropLink(lock);
    return HL_OK;
}

HL_RESULT CUsbControl::Reconnect()
{
    std::uint64_t generation = 0;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // Only an open port is reconnected: m_request is taken from the last open, and a failed
        // reconnect leaves m_open set, so the next attempt may succeed after a replug.
        if (!m_open) {
            return HL_ERR_PORT_CLOSED;
        }
        DropLink(lock);
        // Read but not raised: of two reconnects at once, the later one finds the other's link in
        // Connect and answers HL_OK.
        generation = m_generation;
    }
    return Connect(generation);
}

HL_RESULT CUsbControl::DoLock()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A working link is kept as it is; one that is lost or missing is replaced by a reconnect.
        if (m_link && !m_link->lost.load()) {
            return HL_OK;
        }
    }
    return Reconnect();
}

HL_RESULT CUsbControl::DoUnlock() { return HL_OK; }

std::shared_ptr<Link> CUsbControl::BeginTransfer(std::uint32_t CUsbControl::*timeout, std::uint32_t& timeoutMs)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // The member pointer picks the send or the control timeout, read under the lock. A later
    // change of the property does not touch a transfer already begun.
    timeoutMs = this->*timeout;
    if (!m_link || m_link->lost.load()) {
        return nullptr;
    }
    // Counted under the same lock as the check of m_link, so DropLink either sees this transfer or
    // has already taken the link away. Each link returned needs one EndTransfer; nullptr needs
    // none.
    ++m_transfersInFlight;
    return m_link;
}

void CUsbControl::EndTransfer()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        --m_transfersInFlight;
    }
    m_transfersDone.notify_all();
}

HL_RESULT CUsbControl::DoSend(std::uint32_t /*value1*/, std::uint32_t /*value2*/, const void* buffer,
                              std::uint32_t length, std::uint32_t* word)
{
    *word = 0;
    std::uint32_t timeoutMs = 0;
    std::shared_ptr<Link> link = BeginTransfer(&CUsbControl::m_sendTimeoutMs, timeoutMs);
    if (!link) {
        return HL_USB_ERR_DISCONNECTED;
    }
    std::size_t written = 0;
    const usb::UsbStatus status = link->device.Write(buffer, length, written, timeoutMs);
    // Bytes that went out before a timeout or a cancel count too, and the caller gets the same
    // number in word.
    m_stats->bytesSent += written;
    *word = static_cast<std::uint32_t>(written);
    // Only a vanished device makes the link lost. After a timeout, a cancel or a stall the
    // connection goes on.
    if (status == usb::UsbStatus::Disconnected) {
        ReportLost(*link, HL_USB_LOST_UNPLUGGED);
    }
    EndTransfer();
    return ToResult(status);
}

HL_RESULT CUsbControl::DoCancelOperation()
{
    // A waiting send does not hold this lock, so the cancel gets through. The lock keeps DropLink
    // from taking the link away during the call.
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_link) {
        m_link->device.CancelTransfers();
    }
    return HL_OK;
}

// Unlike DoLock, this drops a working link too and connects afresh. A hold already released stays
// released.
HL_RESULT CUsbControl::DoResetDevice() { return Reconnect(); }

HL_RESULT CUsbControl::ControlTransfer(const void* inBuffer, std::uint32_t inLength, void* outBuffer,
                                       std::uint32_t outLength, std::uint32_t* word)
{
    ControlRequest request;
    const HL_RESULT decoded = DecodeControl(inBuffer, inLength, outBuffer, outLength, request);
    if (decoded != HL_OK) {
        return decoded;
    }
    // A reply may be shorter than asked for, so the caller must be able to learn its length. This
    // is refused before anything is sent; a request without a data stage needs no word.
    if (request.setup.DeviceToHost() && request.setup.length > 0 && word == nullptr) {
        return HL_USB_ERR_BAD_VALUE;
    }
    std::uint32_t timeoutMs = 0;
    std::shared_ptr<Link> link = BeginTransfer(&CUsbControl::m_controlTimeoutMs, timeoutMs);
    if (!link) {
        return HL_USB_ERR_DISCONNECTED;
    }
    // Control takes one pointer for both directions. The cast only serves host-to-device requests,
    // where the buffer is the source.
    void* data = request.setup.DeviceToHost() ? request.inData : const_cast<void*>(request.outData);
    std::size_t transferred = 0;
    const usb::UsbStatus status = link->device.Control(request.setup, data, transferred, timeoutMs);
    if (word != nullptr) {
        *word = static_cast<std::uint32_t>(transferred);
    }
    if (status == usb::UsbStatus::Disconnected) {
        ReportLost(*link, HL_USB_LOST_UNPLUGGED);
    }
    EndTransfer();
    return ToResult(status);
}

HL_RESULT CUsbControl::ReadString(std::uint32_t which, void* outBuffer, std::uint32_t outLength,
                                  std::uint32_t* word)
{
    std::string text;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A lost link still answers, since its strings stay with it until it is dropped. They are
        // copied under the lock because the reference belongs to that link.
        if (!m_link) {
            return HL_USB_ERR_DISCONNECTED;
        }
        const usb::DeviceStrings& strings = m_link->device.Strings();
        switch (which) {
        case HL_USB_STRING_MANUFACTURER: text = strings.manufacturer; break;
        case HL_USB_STRING_PRODUCT: text = strings.product; break;
        case HL_USB_STRING_SERIAL: text = strings.serial; break;
        default: return HL_USB_ERR_BAD_VALUE;
        }
    }
    // The buffer has to take the closing zero too: "S1" needs 3 bytes. With 2 the call fails and
    // word says 2, the length without the zero, so the caller can try again with one more.
    if (outBuffer == nullptr || word == nullptr || outLength < text.size() + 1) {
        if (word != nullptr) {
            *word = static_cast<std::uint32_t>(text.size());
        }
        return HL_USB_ERR_BAD_VALUE;
    }
    std::memcpy(outBuffer, text.c_str(), text.size() + 1);
    *word = static_cast<std::uint32_t>(text.size());
    return HL_OK;
}

HL_RESULT CUsbControl::DoExtendFunction(std::uint32_t function, std::uint32_t value2, const void* inBuffer,
                                        std::uint32_t value3, void* outBuffer, std::uint32_t value4,
                                        std::uint32_t* word)
{
    // Cleared first, so that a call refused later on does not leave an old count behind.
    if (word != nullptr) {
        *word = 0;
    }
    switch (function) {
    case 0:
        // A module-level registration: hot-plug events flow from
        // "Initialize" on, so there is nothing to set up.
        return value2 == kRegistrationFunction ? HL_OK : HL_ERR_NOT_SUPPORTED;
    case HL_USB_FN_CONTROL: return ControlTransfer(inBuffer, value3, outBuffer, value4, word);
    case HL_USB_FN_STRING: return ReadString(value2, outBuffer, value4, word);
    default: return HL_ERR_NOT_SUPPORTED;
    }
}

HL_RESULT CUsbControl::DoGetProperty(std::uint32_t /*value1*/, std::uint32_t propertyId, std::uint64_t* value)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Without a link both endpoints read 0 and the speed Unknown. A lost link is still there, so
    // it goes on reporting its last values, while CONNECTED reads 0.
    const usb::CUsbDevice* device = m_link ? &m_link->device : nullptr;
    switch (propertyId) {
    case HL_USB_PROP_CONNECTED: *value = (m_link && !m_link->lost.load()) ? 1 : 0; return HL_OK;
    case HL_USB_PROP_SEND_TIMEOUT: *value = m_sendTimeoutMs; return HL_OK;
    case HL_USB_PROP_CONTROL_TIMEOUT: *value = m_controlTimeoutMs; return HL_OK;
    case HL_USB_PROP_ENDPOINT_IN: *value = device ? device->InEndpoint() : 0; return HL_OK;
    case HL_USB_PROP_ENDPOINT_OUT: *value = device ? device->OutEndpoint() : 0; return HL_OK;
    case HL_USB_PROP_SPEED:
        *value = static_cast<std::uint64_t>(device ? device->Speed() : usb::UsbSpeed::Unknown);
        return HL_OK;
    case HL_USB_PROP_DETACH_KERNEL_DRIVER: *value = m_detachKernelDriver ? 1 : 0; return HL_OK;
    // Totals over the control's life: a reopen hands the same stats to the next link.
    case HL_USB_PROP_BYTES_SENT: *value = m_stats->bytesSent.load(); return HL_OK;
    case HL_USB_PROP_BYTES_RECEIVED: *value = m_stats->bytesReceived.load(); return HL_OK;
    case HL_USB_PROP_VENDOR_ID: *value = m_request.filter.vendorId; return HL_OK;
    case HL_USB_PROP_PRODUCT_ID: *value = m_request.filter.productId; return HL_OK;
    case HL_USB_PROP_INTERFACE: *value = m_request.filter.interfaceNumber; return HL_OK;
    // With a link, its gate answers. Without one, the value is what the next reconnect would start
    // with, the reverse of held in Connect.
    case HL_USB_PROP_RECEIVE:
        *value = (m_link ? !m_link->hold.IsHeld() : (!m_request.holdReceive || m_receiveReleased)) ? 1 : 0;
        return HL_OK;
    default: return HL_ERR_NOT_SUPPORTED;
    }
}

HL_RESULT CUsbControl::DoSetProperty(std::uint32_t /*value1*/, std::uint32_t propertyId, std::uint64_t value)
{
    std::lock_guard<std::mutex> lock(m_lock);
    switch (propertyId) {
    case HL_USB_PROP_SEND_TIMEOUT:
        // Zero is accepted here, unlike for the control timeout below.
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return HL_USB_ERR_BAD_VALUE;
        }
        m_sendTimeoutMs = static_cast<std::uint32_t>(value);
        return HL_OK;
    case HL_USB_PROP_CONTROL_TIMEOUT:
        if (value == 0 || value > kMaxControlTimeoutMs) {
            return HL_USB_ERR_BAD_VALUE;
        }
        m_controlTimeoutMs = static_cast<std::uint32_t>(value);
        return HL_OK;
    case HL_USB_PROP_DETACH_KERNEL_DRIVER:
        if (value > 1) {
            return HL_USB_ERR_BAD_VALUE;
        }
        // Takes effect at the next reconnect, by DoLock or a reset; a new open overwrites it with
        // its own record's setting.
        m_detachKernelDriver = value == 1;
        return HL_OK;
    case HL_USB_PROP_RECEIVE: {
        const bool receiving = m_link ? !m_link->hold.IsHeld() : (!m_request.holdReceive || m_receiveReleased);
        if (value == 1) {
            // Remembered in the control as well, so that the release outlives this link, or works
            // ahead of the next one when there is none.
            m_receiveReleased = true;
            if (m_link) {
                m_link->hold.Release();
            }
            return HL_OK;
        }
        // Writing 0 succeeds only while the receive is held anyway: once released, a reader cannot
        // be held again without a new open.
        return value == 0 && !receiving ? HL_OK : HL_USB_ERR_BAD_VALUE;
    }
    // Known but fixed, so the caller can tell these from an unknown id, which is not supported.
    case HL_USB_PROP_CONNECTED:
    case HL_USB_PROP_ENDPOINT_IN:
    case HL_USB_PROP_ENDPOINT_OUT:
    case HL_USB_PROP_SPEED:
    case HL_USB_PROP_BYTES_SENT:
    case HL_USB_PROP_BYTES_RECEIVED:
    case HL_USB_PROP_VENDOR_ID:
    case HL_USB_PROP_PRODUCT_ID:
    case HL_USB_PROP_INTERFACE: return HL_USB_ERR_READ_ONLY;
    default: return HL_ERR_NOT_SUPPORTED;
    }
}

HL_RESULT CUsbControl::DoGetCapability(std::uint32_t /*value1*/, std::uint32_t capabilityId, std::uint64_t* value)
{
    // No lock is needed: the answers are constants or come from the module's host, and so do not
    // depend on a connection.
    switch (capabilityId) {
    case HL_USB_CAP_MAX_SEND: *value = 0x7FFFFFFFu; return HL_OK;
    case HL_USB_CAP_RECEIVE_CHUNK: *value = HL_USB_RECEIVE_CHUNK; return HL_OK;
    case HL_USB_CAP_HOTPLUG: *value = m_module.Host().HasHotplug() ? 1 : 0; return HL_OK;
    case HL_USB_CAP_MAX_CONTROL: *value = HL_USB_MAX_CONTROL; return HL_OK;
    default: return HL_ERR_NOT_SUPPORTED;
    }
}

}  // namespace hublane::hlusb
