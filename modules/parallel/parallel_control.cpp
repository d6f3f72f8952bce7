// HlParallel: printer ports through the platform's parallel layer. One
// poller thread per open connection reads the status lines at the poll
// interval, raises a status event when they change, and turns
// reverse-channel bytes into data events.
#include "parallel_control.h"

#include <chrono>

namespace hublane::hlparallel {

namespace {

using parallel::ParallelStatus;

// Upper bound of one data event: the poller's buffer has this size, and HL_PAR_CAP_MAX_EVENT
// reports it. With kReadsPerPass, one pass takes in at most 16 * 4096 = 65536 bytes.
constexpr std::size_t kMaxEventBytes = 4096;
// Reads of the reverse channel in one pass of the poller, so that a device
// that talks a lot does not hold the status readings up.
constexpr int kReadsPerPass = 16;
constexpr std::uint32_t kRegistrationFunction = 0xFFFF0000u;
// The largest value DoSend can cast to std::int32_t without it turning negative; -1 there means no
// timeout.
constexpr std::uint64_t kMaxSendTimeoutMs = 0x7FFFFFFFu;

}  // namespace

// ---- Module -----------------------------------------------------------

HL_RESULT CParallelModule::DoIsPortAlive(const HL_OPEN_PARAM* param)
{
    WString path;
    HL_RESULT result = DevicePath(*param, path);
    if (result != HL_OK) {
        return result;
    }
    return ToResult(parallel::ProbeDevice(path));
}

// ---- The poller -------------------------------------------------------

void CParallelControl::Notice(CShared& shared, std::atomic<int>& feature, HL_RESULT code)
{
    // The exchange marks and tests in one step, so the limit event is raised only on the change to
    // kLacking: kUnknown to kLacking raises it, a repeat stays silent.
    if (feature.exchange(kLacking) != kLacking) {
        shared.events.Raise(HL_PAR_EVENT_LIMIT, {code});
    }
}

bool CParallelControl::PollOnce(CShared& shared, parallel::StatusLines& last, bool& haveLast,
                                std::vector<unsigned char>& buffer)
{
    if (shared.status != kLacking) {
        parallel::StatusLines lines;
        const ParallelStatus status = shared.port.ReadLines(lines);
        if (status == ParallelStatus::Ok) {
            shared.status = kWorks;
            // The first reading is always raised, as there is nothing to compare it with; after
            // that only changes are. Readings A, A, B give two events.
            if (!haveLast || !(lines == last)) {
                last = lines;
                haveLast = true;
                std::uint32_t words[4];
                LineWords(lines, words);
                shared.events.Raise(HL_PAR_EVENT_STATUS, words, 4, nullptr, 0);
            }
        } else if (status == ParallelStatus::Gone) {
            return false;
        } else if (status != ParallelStatus::NotClaimed) {
            // NotClaimed leaves the state alone, so the next pass reads again. Other failures that
            // reach this branch end the status readings for the rest of this open.
            Notice(shared, shared.status, HL_PAR_ERR_NO_STATUS);  // said once; sending goes on
        }
    }
    // stop is tested before each read because a handler may have closed the connection from the
    // event just raised; the port is closed by then and must not be read.
    for (int i = 0; i < kReadsPerPass && shared.reverse != kLacking && !shared.stop; ++i) {
        std::size_t got = 0;
        const ParallelStatus status = shared.port.ReadReverse(buffer.data(), buffer.size(), got);
        if (status == ParallelStatus::Gone) {
            return false;
        }
        if (status == ParallelStatus::Unsupported) {
            Notice(shared, shared.reverse, HL_PAR_ERR_OUTPUT_ONLY);
        }
        // Ok with no bytes means the channel is empty for now. Other failures end this pass only,
        // while Unsupported has just ended reading for good.
        if (status != ParallelStatus::Ok || got == 0) {
            break;
        }
        shared.reverse = kWorks;
        // Counted before the event, so a handler asking for HL_PAR_PROP_BYTES_RECEIVED finds these
        // bytes included.
        shared.received += got;
        shared.events.RaiseData(HL_PAR_EVENT_DATA, buffer.data(), static_cast<std::uint32_t>(got));
    }
    return true;
}

void CParallelControl::PollLoop(std::shared_ptr<CShared> shared)
{
    std::vector<unsigned char> buffer;
    try {
        // An exception that left the thread function would end the process, so a failed allocation
        // only ends the polling.
        buffer.resize(kMaxEventBytes);
    } catch (...) {
        return;  // no memory to read into: the port still sends
    }
    // The hold comes before everything that raises an event: until the release the application
    // gets neither limits, status nor data. StopPoller's Abort ends the wait when the connection
    // closes first.
    if (!shared->hold.WaitReleased()) {
        return;  // closed while held
    }
    // Features the port rules out are marked before the first pass, so PollOnce never tries them.
    if (!shared->port.MayReport()) {
        Notice(*shared, shared->status, HL_PAR_ERR_NO_STATUS);
    }
    if (!shared->port.MayReadBack()) {
        Notice(*shared, shared->reverse, HL_PAR_ERR_OUTPUT_ONLY);
    }
    parallel::StatusLines last;
    bool haveLast = false;
    while (!shared->stop) {
        if (!PollOnce(*shared, last, haveLast, buffer)) {
            // Once a close has set stop, a device that is gone is no longer reported as lost.
            // After a loss only this thread ends; the connection stays open until it is closed.
            if (!shared->stop) {
                shared->events.Raise(HL_PAR_EVENT_LOST, {HL_PAR_ERR_IO});
            }
            return;
        }
        std::unique_lock<std::mutex> lock(shared->wakeLock);
        // The predicate is tested before sleeping and at each wake-up, so a stop set during the
        // pass ends the loop without waiting out the interval.
        shared->wake.wait_for(lock, std::chrono::milliseconds(shared->pollMs.load()),
                              [&] { return shared->stop.load(); });
    }
}

// ---- Control ----------------------------------------------------------

CParallelControl::CParallelControl(CParallelModule& module, IPortEvent* sink)
    : sdk::CControlBase(sink), m_module(module)
{
}

// A std::thread destroyed while joinable ends the process, so an open connection must go through
// CloseDevice before this runs.
CParallelControl::~CParallelControl() = default;

HL_RESULT CParallelControl::DoShutdown()
{
    // The event source is shut already: the poller raises nothing more.
    return CloseDevice();
}

HL_RESULT CParallelControl::DoOpen(const HL_OPEN_PARAM* param, HL_HANDLE /*handle*/)
{
    ParallelOpenRequest request;
    HL_RESULT result = DecodeRecord(*param, request);
    if (result != HL_OK) {
        return result;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_open || m_closing) {
        return HL_OK;  // already open: Hublane does not ask twice
    }
    // Fresh state for every open: a poller of an earlier open that a
    // callback closed may still be on its way out, holding the old one.
    auto shared = std::make_shared<CShared>(Events().Share(), request.holdReceive, m_module.DeviceCalls());
    result = ToResult(shared->port.Open(request.path));
    if (result != HL_OK) {
        return result;
    }
    // Set before the thread starts, so that its first sleep already uses the requested interval.
    shared->pollMs = request.pollMs;
    m_poller = std::thread(PollLoop, shared);  // on failure shared closes the port as it goes
    m_shared = std::move(shared);
    m_sendTimeoutMs = request.sendTimeoutMs;
    m_sent = 0;
    m_open = true;
    return HL_OK;
}

// Enters and returns with the lock held, but gives it up in between; the caller must have set
// m_closing to keep new calls and opens out.
void CParallelControl::StopPoller(std::unique_lock<std::mutex>& lock)
{
    // Moved out so that the member is empty for the next open: assigning to a joinable std::thread
    // ends the process.
    std::thread poller = std::move(m_poller);
    {
        std::lock_guard<std::mutex> wakeLock(m_shared->wakeLock);
        m_shared->stop = true;
    }
    m_shared->wake.notify_all();
    // A poller still waiting for the release does not sleep on wake, so it needs its own signal.
    m_shared->hold.Abort();
    // A handler running on the poller thread may be waiting for m_lock in BeginCall; joining with
    // the lock held would deadlock.
    lock.unlock();
    m_module.LateThreads().JoinOrKeep(std::move(poller));
    lock.lock();
}

HL_RESULT CParallelControl::CloseDevice()
{
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_open || m_closing) {
        return HL_OK;
    }
    // From here BeginCall turns calls away, so m_callsInFlight can only fall. The port is closed
    // last, after the counted calls have ended and the poller has been told to stop.
    m_closing = true;
    m_shared->port.Shutdown();  // ends a waiting send, also one about to start
    m_callsDone.wait(lock, [this] { return m_callsInFlight == 0; });
    StopPoller(lock);
    m_shared->port.Close();
    m_open = false;
    m_closing = false;
    return HL_OK;
}

HL_RESULT CParallelControl::DoClose() { return CloseDevice(); }

std::shared_ptr<CParallelControl::CShared> CParallelControl::BeginCall(HL_RESULT& result)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_open || m_closing) {
        result = HL_ERR_PORT_CLOSED;
        return nullptr;
    }
    // Each non-null return must be matched by one EndCall, or CloseDevice waits forever.
    ++m_callsInFlight;
    result = HL_OK;
    return m_shared;
}

void CParallelControl::EndCall()
{
    std::lock_guard<std::mutex> lock(m_lock);
    --m_callsInFlight;
    // Notified under the lock, so the closing thread cannot go on, and the control cannot be
    // deleted, before notify_all has returned.
    m_callsDone.notify_all();
}

HL_RESULT CParallelControl::DoLock()
{
    HL_RESULT result = HL_OK;
    auto shared = BeginCall(result);
    if (shared) {
        result = ToResult(shared->port.Claim());
        EndCall();
    }
    return result;
}

HL_RESULT CParallelControl::DoUnlock()
{
    HL_RESULT result = HL_OK;
    auto shared = BeginCall(result);
    if (shared) {
        result = ToResult(shared->port.Release());
        EndCall();
    }
    return result;
}

HL_RESULT CParallelControl::DoSend(std::uint32_t /*value1*/, std::uint32_t /*value2*/, const void* buffer,
                                   std::uint32_t value3, std::uint32_t* word)
{
    *word = 0;
    if (value3 == 0) {
        return HL_ERR_INVALID_PARAMETER;
    }
    HL_RESULT result = HL_OK;
    auto shared = BeginCall(result);
    if (!shared) {
        return result;
    }
    // Read once per send: a changed timeout applies from the next send. 0 becomes -1, 5000 stays
    // 5000.
    const std::uint32_t timeout = m_sendTimeoutMs;
    std::size_t written = 0;
    const ParallelStatus status =
        shared->port.Write(buffer, value3, written, timeout == 0 ? -1 : static_cast<std::int32_t>(timeout));
    // Partial writes count too: a send that fails after 4096 bytes reports 4096 in word and adds
    // 4096 here, along with the error.
    m_sent += written;
    *word = static_cast<std::uint32_t>(written);
    EndCall();
    return ToResult(status);
}

HL_RESULT CParallelControl::DoCancelOperation()
{
    // Not counted as a call. DoSend writes without m_lock, so this gets through while a send is
    // blocked. With nothing open it still returns HL_OK.
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_open) {
        m_shared->port.InterruptWrite();
    }
    return HL_OK;
}

HL_RESULT CParallelControl::DoResetDevice()
{
    HL_RESULT result = HL_OK;
    auto shared = BeginCall(result);
    if (shared) {
        result = ToResult(shared->port.PulseInit());
        EndCall();
    }
    return result;
}

HL_RESULT CParallelControl::DoExtendFunction(std::uint32_t value1, std::uint32_t value2, const void* /*inBuffer*/,
                                             std::uint32_t /*value3*/, void* /*outBuffer*/,
                                             std::uint32_t /*value4*/, std::uint32_t* /*word*/)
{
    // A module-level registration: the module raises no module-level events,
    // so there is nothing to set up.
    if (value1 == 0 && value2 == kRegistrationFunction) {
        return HL_OK;
    }
    return HL_ERR_NOT_SUPPORTED;
}

HL_RESULT CParallelControl::DoGetProperty(std::uint32_t /*value1*/, std::uint32_t propertyId, std::uint64_t* value)
{
    HL_RESULT result = HL_OK;
    auto shared = BeginCall(result);
    if (!shared) {
        return result;
    }
    switch (propertyId) {
    case HL_PAR_PROP_STATUS: {
        parallel::StatusLines lines;
        // A fresh reading from the port, not the poller's last one, so it works while receiving is
        // held.
        result = ToResult(shared->port.ReadLines(lines));
        if (result == HL_OK) {
            *value = LineBits(lines);
        }
        break;
    }
    case HL_PAR_PROP_SEND_TIMEOUT: *value = m_sendTimeoutMs; break;
    case HL_PAR_PROP_POLL_INTERVAL: *value = shared->pollMs; break;
    case HL_PAR_PROP_BYTES_SENT: *value = m_sent; break;
    case HL_PAR_PROP_BYTES_RECEIVED: *value = shared->received; break;
    case HL_PAR_PROP_DRIVER: *value = static_cast<std::uint64_t>(shared->port.Kind()); break;
    case HL_PAR_PROP_RECEIVE: *value = shared->hold.IsHeld() ? 0 : 1; break;
    default: result = HL_ERR_NOT_SUPPORTED; break;
    }
    EndCall();
    return result;
}

HL_RESULT CParallelControl::DoSetProperty(std::uint32_t /*value1*/, std::uint32_t propertyId, std::uint64_t value)
{
    HL_RESULT result = HL_OK;
    auto shared = BeginCall(result);
    if (!shared) {
        return result;
    }
    switch (propertyId) {
    case HL_PAR_PROP_SEND_TIMEOUT:
        if (value > kMaxSendTimeoutMs) {
            result = HL_PAR_ERR_BAD_VALUE;
        } else {
            m_sendTimeoutMs = static_cast<std::uint32_t>(value);
        }
        break;
    case HL_PAR_PROP_POLL_INTERVAL:
        // Zero would make the poller run without a pause. Accepted are 1 to 65535 ms.
        if (value == 0 || value > 0xFFFFu) {
            result = HL_PAR_ERR_BAD_VALUE;
        } else {
            shared->pollMs = static_cast<std::uint32_t>(value);  // from the next wait on
        }
        break;
    case HL_PAR_PROP_RECEIVE:
        // The hold goes one way: 1 releases it and may be repeated, 0 is accepted only while it
        // still holds, and nothing here restores it.
        if (value == 1) {
            shared->hold.Release();
        } else if (value != 0 || !shared->hold.IsHeld()) {
            result = HL_PAR_ERR_BAD_VALUE;
        }
        break;
    default: result = HL_ERR_NOT_SUPPORTED; break;
    }
    EndCall();
    return result;
}

HL_RESULT CParallelControl::DoGetCapability(std::uint32_t value1, std::uint32_t /*value2*/, std::uint64_t* value)
{
    HL_RESULT result = HL_OK;
    auto shared = BeginCall(result);
    if (!shared) {
        return result;
    }
    switch (value1) {
    // A status feature not yet tried (kUnknown) counts as present; it drops to 0 once a reading
    // has failed for good. The reverse channel instead reports the Known value itself: 0, 1 or 2.
    case HL_PAR_CAP_STATUS: *value = shared->port.MayReport() && shared->status != kLacking ? 1 : 0; break;
    case HL_PAR_CAP_REVERSE:
        *value = shared->port.MayReadBack() ? static_cast<std::uint64_t>(shared->reverse.load()) : 0u;
        break;
    case HL_PAR_CAP_CLAIM: *value = shared->port.MayClaim() ? 1 : 0; break;
    case HL_PAR_CAP_RESET: *value = shared->port.MayReset() ? 1 : 0; break;
    case HL_PAR_CAP_MAX_EVENT: *value = kMaxEventBytes; break;
    default: result = HL_ERR_NOT_SUPPORTED; break;
    }
    EndCall();
    return result;
}

}  // namespace hublane::hlparallel
