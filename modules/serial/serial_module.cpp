// HlSerial: serial ports through the platform's serial layer. One reader
// thread per open connection turns received bytes into data events.
#include "serial_module.h"

#include <vector>

namespace hublane::hlserial {

namespace {

// The size of the reader's buffer and so the most bytes one data event carries. DoGetCapability
// reports the same constant, so the reported limit follows the buffer.
constexpr std::size_t kMaxEventBytes = 4096;

}  // namespace

// ---- Module -----------------------------------------------------------

HL_RESULT CSerialModule::DoIsPortAlive(const HL_OPEN_PARAM* param)
{
    // Takes just the path from the record. The line settings are not unpacked, so a record with
    // bad settings still gets the device's own status.
    WString path;
    HL_RESULT result = DevicePath(*param, path);
    if (result != HL_OK) {
        return result;
    }
    return ToResult(serial::ProbeDevice(path));
}

void CSerialModule::DoTerminate()
{
    std::vector<std::thread> orphans;
    {
        // The list is emptied under the lock and joined outside it, so AdoptReader never has to
        // wait for a reader to end.
        std::lock_guard<std::mutex> lock(m_orphansLock);
        orphans.swap(m_orphans);
    }
    for (auto& reader : orphans) {
        reader.join();
    }
}

void CSerialModule::AdoptReader(std::thread reader)
{
    std::lock_guard<std::mutex> lock(m_orphansLock);
    // If push_back throws while growing the list, reader still owns its thread, and destroying a
    // joinable std::thread would terminate the process.
    try {
        m_orphans.push_back(std::move(reader));
    } catch (...) {
        reader.detach();  // out of memory: let it end unjoined rather than abort
    }
}

// ---- Control ----------------------------------------------------------

CSerialControl::CSerialControl(CSerialModule& module, IPortEvent* sink) : sdk::CControlBase(sink), m_module(module)
{
}

// Stops nothing itself: m_reader must be empty by now, which CloseDevice sees to, since destroying
// a joinable std::thread terminates the process.
CSerialControl::~CSerialControl() = default;

HL_RESULT CSerialControl::DoShutdown()
{
    // The event source is shut already: the reader raises nothing more.
    return CloseDevice();
}

HL_RESULT CSerialControl::DoOpen(const HL_OPEN_PARAM* param, HL_HANDLE /*handle*/)
{
    SerialOpenRequest request;
    HL_RESULT result = DecodeRecord(*param, request);
    if (result != HL_OK) {
        return result;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_open || m_closing) {
        return HL_OK;  // already open: Hublane does not ask twice
    }
    // Fresh state for every open: a reader of an earlier open that a
    // callback closed may still be on its way out, holding the old one.
    auto shared = std::make_shared<CShared>(Events().Share(), request.holdReceive);
    // m_shared is replaced further down, so a failed open leaves the counters and settings of the
    // previous connection readable.
    result = ToResult(shared->port.Open(request.path, request.settings));
    if (result != HL_OK) {
        return result;
    }
    shared->readGapMs = request.readGapMs;
    m_reader = std::thread(ReadLoop, shared);  // on failure shared closes the port as it goes
    m_shared = std::move(shared);
    m_settings = request.settings;
    m_readGapMs = request.readGapMs;
    m_sent = 0;
    m_open = true;
    return HL_OK;
}

// Gathers received bytes in buffer and raises them as data events until it is stopped, the hold is
// aborted or the line fails. With a gap of 0 the bytes of a successful read go out at once;
// otherwise they wait until a read times out or the buffer is full. With a gap of 20, reads of 10
// and 6 bytes followed by a timeout give one event of 16 bytes. It uses shared and its own locals,
// not the control, which a callback may have deleted.
void CSerialControl::ReadLoop(std::shared_ptr<CShared> shared)
{
    std::vector<unsigned char> buffer;
    try {
        buffer.resize(kMaxEventBytes);
    } catch (...) {
        shared->events.Raise(HL_SERIAL_EVENT_LINE_LOST, {});  // no memory to read into
        return;
    }
    std::size_t pending = 0;
    const auto flush = [&] {
        if (pending > 0) {
            shared->events.RaiseData(HL_SERIAL_EVENT_DATA, buffer.data(), static_cast<std::uint32_t>(pending));
            pending = 0;
        }
    };
    while (!shared->stop && shared->hold.WaitReleased()) {
        // Loaded once per pass, so the timeout and the flush decision agree even if ApplySettings
        // stores a new gap meanwhile.
        const std::uint16_t gap = shared->readGapMs;
        std::size_t got = 0;
        const serial::SerialStatus status =
            shared->port.Read(buffer.data() + pending, buffer.size() - pending, got, pending == 0 ? -1 : gap);
        // Tested before the status, so a read ended by a close is not reported as a lost line.
        // Bytes still pending are dropped.
        if (shared->stop) {
            break;
        }
        if (status == serial::SerialStatus::Ok) {
            pending += got;
            shared->received += got;
            // A full buffer must be emptied here, or the next read would be given a length of 0.
            if (gap == 0 || pending == buffer.size()) {
                flush();
            }
        } else if (status == serial::SerialStatus::TimedOut) {
            flush();
        } else if (status != serial::SerialStatus::Interrupted) {
            // Bytes that came before the failure go out ahead of the line-lost event. An
            // interrupted read does not get here; the loop tests stop again.
            flush();
            shared->events.Raise(HL_SERIAL_EVENT_LINE_LOST, {});
            break;
        }
    }
}

// Entered and left with the lock held, but released in between: a callback running on the reader
// may be waiting for m_lock, and a join under it would deadlock.
void CSerialControl::StopReader(std::unique_lock<std::mutex>& lock)
{
    // Moving it out leaves m_reader empty for the next open; assigning to a joinable std::thread
    // terminates the process.
    std::thread reader = std::move(m_reader);
    lock.unlock();
    if (reader.joinable()) {
        if (reader.get_id() == std::this_thread::get_id()) {
            // Called from a callback: the thread returns from it, sees stop
            // and ends, holding its own reference to the shared state.
            m_module.AdoptReader(std::move(reader));
        } else {
            reader.join();
        }
    }
    lock.lock();
}

// m_closing turns new sends away while the lock is released for the two waits; a second close
// meanwhile returns HL_OK at once. The port is closed last, when no send is in Write and the
// reader has either been joined or is inside the callback that led here, not in Read. m_shared
// stays, so the received count can still be read.
HL_RESULT CSerialControl::CloseDevice()
{
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_open || m_closing) {
        return HL_OK;
    }
    m_closing = true;
    m_shared->stop = true;
    m_shared->hold.Abort();
    m_shared->port.Shutdown();  // ends a waiting send and the reader's read, also one about to start
    // The wait releases m_lock, which a returning DoSend needs in order to lower the count.
    m_sendsDone.wait(lock, [this] { return m_sendsInFlight == 0; });
    StopReader(lock);
    m_shared->port.Close();
    m_open = false;
    m_closing = false;
    return HL_OK;
}

HL_RESULT CSerialControl::DoClose() { return CloseDevice(); }

HL_RESULT CSerialControl::DoLock()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_open || m_closing) {
        return HL_ERR_PORT_CLOSED;
    }
    return ToResult(m_shared->port.AcquireExclusive());
}

HL_RESULT CSerialControl::DoUnlock()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_open || m_closing) {
        return HL_ERR_PORT_CLOSED;
    }
    return ToResult(m_shared->port.ReleaseExclusive());
}

HL_RESULT CSerialControl::DoSend(std::uint32_t /*value1*/, std::uint32_t /*value2*/, const void* buffer,
                                 std::uint32_t value3, std::uint32_t* word)
{
    *word = 0;
    if (value3 == 0) {
        return HL_ERR_INVALID_PARAMETER;
    }
    std::shared_ptr<CShared> shared;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_open || m_closing) {
            return HL_ERR_PORT_CLOSED;
        }
        // Counted under the same lock as the check above, so a close that starts right after this
        // waits for the send.
        ++m_sendsInFlight;
        shared = m_shared;
    }
    std::size_t written = 0;
    const serial::SerialStatus status = shared->port.Write(buffer, value3, written);
    std::lock_guard<std::mutex> lock(m_lock);
    // Bytes the port reports as written count even when the send then failed, and the caller gets
    // the same number beside the error.
    m_sent += written;
    --m_sendsInFlight;
    m_sendsDone.notify_all();
    *word = static_cast<std::uint32_t>(written);
    return ToResult(status);
}

HL_RESULT CSerialControl::DoCancelOperation()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_open) {
        m_shared->port.InterruptWrite();
    }
    return HL_OK;
}

HL_RESULT CSerialControl::DoResetDevice()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_open || m_closing) {
        return HL_ERR_PORT_CLOSED;
    }
    return ToResult(m_shared->port.Flush());
}

HL_RESULT CSerialControl::DoExtendFunction(std::uint32_t value1, std::uint32_t value2, const void* /*inBuffer*/,
                                           std::uint32_t /*value3*/, void* /*outBuffer*/, std::uint32_t /*value4*/,
                                           std::uint32_t* /*word*/)
{
    // A module-level registration: the module raises no module-level events,
    // so there is nothing to set up.
    if (value1 == 0 && value2 == sdk::kModuleRegistrationFunction) {
        return HL_OK;
    }
    return HL_ERR_NOT_SUPPORTED;
}

HL_RESULT CSerialControl::DoGetProperty(std::uint32_t /*value1*/, std::uint32_t propertyId, std::uint64_t* value)
{
    // Answers on a closed connection too, with the values of the last open. Before the first one
    // the received count is 0 and the receive property 1.
    std::lock_guard<std::mutex> lock(m_lock);
    switch (propertyId) {
    case HL_SERIAL_PROP_BAUD_RATE: *value = m_settings.baudRate; return HL_OK;
    case HL_SERIAL_PROP_LINE_SETTINGS: *value = PackSettings(m_settings, m_readGapMs); return HL_OK;
    case HL_SERIAL_PROP_BYTES_RECEIVED: *value = m_shared ? m_shared->received.load() : 0; return HL_OK;
    case HL_SERIAL_PROP_BYTES_SENT: *value = m_sent; return HL_OK;
    case HL_SERIAL_PROP_RECEIVE: *value = m_shared && m_shared->hold.IsHeld() ? 0 : 1; return HL_OK;
    default: return HL_ERR_NOT_SUPPORTED;
    }
}

// The caller holds m_lock. The members change once the port has accepted the settings, so they
// stay the state to go back to. A new gap counts from the reader's next pass; a read under way
// keeps the old one.
HL_RESULT CSerialControl::ApplySettings(const serial::LineSettings& settings, std::uint16_t readGapMs)
{
    if (!m_open || m_closing) {
        return HL_ERR_PORT_CLOSED;
    }
    HL_RESULT result = ToResult(m_shared->port.Configure(settings));
    if (result == HL_OK) {
        m_settings = settings;
        m_readGapMs = readGapMs;
        m_shared->readGapMs = readGapMs;
    } else {
        m_shared->port.Configure(m_settings);  // leave the line as it was
    }
    return result;
}

HL_RESULT CSerialControl::DoSetProperty(std::uint32_t /*value1*/, std::uint32_t propertyId, std::uint64_t value)
{
    std::lock_guard<std::mutex> lock(m_lock);
    switch (propertyId) {
    case HL_SERIAL_PROP_BAUD_RATE: {
        // Checked in 64 bits, ahead of the cast: 0x100000000 would otherwise turn into 0.
        if (value == 0 || value > 0xFFFFFFFFu) {
            return HL_ERR_INVALID_PARAMETER;
        }
        serial::LineSettings settings = m_settings;
        settings.baudRate = static_cast<std::uint32_t>(value);
        return ApplySettings(settings, m_readGapMs);
    }
    case HL_SERIAL_PROP_LINE_SETTINGS: {
        // Fields left 0 take the defaults, not the current values: writing 0 asks for 9600 baud
        // and 8 data bits.
        serial::LineSettings settings;
        std::uint16_t gap = 0;
        if (!UnpackSettings(value, settings, gap)) {
            return HL_ERR_INVALID_PARAMETER;
        }
        return ApplySettings(settings, gap);
    }
    case HL_SERIAL_PROP_RECEIVE: {
        if (!m_open || m_closing) {
            return HL_ERR_PORT_CLOSED;
        }
        const HL_RESULT checked =
            sdk::CReceiveHold::CheckPropertyWrite(value, m_shared->hold.IsHeld(), HL_ERR_INVALID_PARAMETER);
        if (checked == HL_OK && value == 1) {
            m_shared->hold.Release();
        }
        return checked;
    }
    default: return HL_ERR_NOT_SUPPORTED;
    }
}

HL_RESULT CSerialControl::DoGetCapability(std::uint32_t value1, std::uint32_t /*value2*/, std::uint64_t* value)
{
    const serial::SerialCapabilities caps = serial::Capabilities();
    switch (value1) {
    case HL_SERIAL_CAP_MAX_BAUD_RATE: *value = caps.maxBaudRate; return HL_OK;
    case HL_SERIAL_CAP_PARITY: *value = caps.parityMask; return HL_OK;
    case HL_SERIAL_CAP_STOP_BITS: *value = caps.stopBitsMask; return HL_OK;
    case HL_SERIAL_CAP_FLOW: *value = caps.flowMask; return HL_OK;
    case HL_SERIAL_CAP_MAX_EVENT: *value = kMaxEventBytes; return HL_OK;
    default: return HL_ERR_NOT_SUPPORTED;
    }
}

}  // namespace hublane::hlserial

HL_DEFINE_MODULE(hublane::hlserial::CSerialModule, hublane::hlserial::CSerialControl);
