#include "trace_writer.h"

#include "record.h"

#include <tracewell/tracewell.h>

#include <charconv>
#include <thread>

namespace hublane::tracewell {

namespace {

std::string DecimalText(std::uint64_t value)
{
    char digits[20];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    return std::string(digits, result.ptr);
}

// Takes the lock within the limit, polling. A thread that was ended while
// it held the lock, as Windows ends the other threads before the last
// unload at process exit, must not hang the caller.
bool LockWithin(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

CTraceWriter::~CTraceWriter() { Stop(); }

CTraceWriter::CTraceWriter(ITraceFiles& files) noexcept : m_files(files), m_cpus(UsableCpuCount()) {}

std::uint32_t CTraceWriter::Start(const TraceConfig& config, std::string_view version) noexcept
{
    std::unique_lock<std::mutex> control(m_control, std::defer_lock);
    if (!LockWithin(control, kStopWait)) {
        return TRACEWELL_ERR_OPEN;
    }
    if (m_running.load(std::memory_order_acquire)) {
        return TRACEWELL_OK;
    }
    if (!TakeTurnWithin(kStopWait)) {
        return TRACEWELL_ERR_OPEN;  // a write of the last run still hangs
    }
    m_abandoned.store(false, std::memory_order_relaxed);
    const std::uint32_t status = OpenWithStartRecord(config, version);
    if (status == TRACEWELL_OK) {
        m_dropped.store(0, std::memory_order_relaxed);
        m_stopped = false;
        m_running.store(true, std::memory_order_release);
    }
    LeaveTurn();
    return status;
}

std::uint32_t CTraceWriter::OpenWithStartRecord(const TraceConfig& config, std::string_view version) noexcept
{
    try {
        m_config = config;
        std::string pidText = DecimalText(config.processId);
        if (pidText != m_pidText) {
            m_pidText = std::move(pidText);  // (callers of the last run may still read it)
        }
        m_currentPath = config.CurrentFile();
        std::lock_guard<std::mutex> shift(m_shiftMutex);
        m_rotatedPaths.clear();
        for (std::uint32_t n = 1; n <= config.keptFiles; ++n) {
            m_rotatedPaths.push_back(config.RotatedFile(n));
        }
        m_rotatingPath = config.RotatingFile();
        m_markerText.reserve(128);  // a rotation then builds its record without allocating
    } catch (...) {
        return TRACEWELL_ERR_MEMORY;
    }
    m_rotations = 0;
    m_retryRotationAt = 0;
    m_headerEnd = 0;
    m_allocatedEnd = 0;
    m_open = m_files.Open(m_currentPath, m_fileSize);
    if (!m_open) {
        return TRACEWELL_ERR_OPEN;
    }
    try {
        QueueOwnRecord("start", version);
    } catch (...) {
        CloseFile();
        return TRACEWELL_ERR_MEMORY;
    }
    WriteBatch();
    const bool written = !m_batch.front().dropped;
    m_batchText.clear();
    m_batch.clear();
    if (!written) {
        CloseFile();
        return TRACEWELL_ERR_WRITE;
    }
    return TRACEWELL_OK;
}

void CTraceWriter::Stop() noexcept
{
    std::unique_lock<std::mutex> control(m_control, std::defer_lock);
    if (!LockWithin(control, kStopWait) || !m_running.load(std::memory_order_acquire)) {
        return;
    }
    m_running.store(false, std::memory_order_release);  // no new records from now on
    if (!TakeTurnWithin(kStopWait)) {
        m_abandoned.store(true);
        if (!TryTakeTurn()) {
            return;  // a write hangs; its thread closes the file when it returns
        }
        m_abandoned.store(false);  // it has just returned
    }
    // The records queued until now, then the count of what was lost.
    while (TakeQueued()) {
        WriteBatch();
        Report(false);
    }
    try {
        QueueOwnRecord("dropped", DecimalText(m_dropped.load(std::memory_order_relaxed)));
        m_writingFinal = true;
        WriteBatch();
    } catch (...) {
        // No memory for the last record: the file ends without it.
    }
    m_writingFinal = false;
    m_batchText.clear();
    m_batch.clear();
    CloseFile();
    FinishRotation(true);  // (order: the turn, then the shift's lock)
    m_stopped = true;
    m_lastCallers = 0;  // nobody comes back to this run
    LeaveTurn();        // (refuses what is queued by now)
}

std::uint32_t CTraceWriter::Write(std::string_view body) noexcept
{
    if (!m_running.load(std::memory_order_acquire)) {
        return TRACEWELL_ERR_NOT_STARTED;
    }
    Waiter me;
    me.body = body;
    Waiter* head = m_head.load(std::memory_order_relaxed);
    do {
        me.next = head;
    } while (!m_head.compare_exchange_weak(head, &me, std::memory_order_seq_cst, std::memory_order_relaxed));
    m_queuedCount.fetch_add(1, std::memory_order_release);

    // Write the queue when nobody is writing; otherwise wait for the
    // thread that writes this record, or hands the turn on to this caller.
    // (The push above comes before the look at the turn, and a holder
    // frees the turn before it looks at the queue once more: one of the
    // two sees the other.)
    for (;;) {
        const std::uint32_t state = me.state.load(std::memory_order_acquire);
        if (state == kDone) {
            return me.result;
        }
        if (state == kTurn || TryTakeTurn()) {
            LeaveTurn();  // (a handed-over turn writes its batch first)
            FinishRotation(false);
            continue;
        }
        AwaitRecord(me);
    }
}

void CTraceWriter::CountDropped() noexcept
{
    if (m_running.load(std::memory_order_acquire)) {
        m_dropped.fetch_add(1, std::memory_order_relaxed);
    }
}

bool CTraceWriter::TryTakeTurn() noexcept { return !m_writing.load() && !m_writing.exchange(true); }

void CTraceWriter::LeaveTurn() noexcept
{
    for (;;) {
        if (!ServeQueue() && HandOver()) {
            return;  // the turn is another caller's now
        }
        m_writing.store(false);
        if (m_head.load() == nullptr || !TryTakeTurn()) {
            return;
        }
    }
}

bool CTraceWriter::TakeTurnWithin(std::chrono::milliseconds limit) noexcept
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!TryTakeTurn()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

bool CTraceWriter::ServeQueue() noexcept
{
    for (int batch = 0; batch < kMaxBatchesPerTurn; ++batch) {
        if (m_batchHandedOver) {
            m_batchHandedOver = false;
        } else {
            if (batch == 0) {
                AwaitReturningCallers();
            }
            if (!TakeQueued()) {
                return true;
            }
        }
        if (!m_stopped) {
            const bool timed = m_batch.size() > 1 && ++m_untimedWrites >= kTimedWriteEvery;
            const auto began = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
            WriteBatch();
            if (timed) {
                m_lastWriteTime = std::chrono::steady_clock::now() - began;
                m_untimedWrites = 0;
            }
        }
        Report(m_stopped);
        if (m_abandoned.load(std::memory_order_acquire) && !m_stopped) {
            CloseFile();  // Stop gave up on this write; the file is closed here
            m_stopped = true;
        }
    }
    return m_head.load() == nullptr;
}

void CTraceWriter::AwaitReturningCallers() noexcept
{
    const auto expected = static_cast<std::ptrdiff_t>(m_lastCallers);
    // (Looked at by a read-modify-write: that brings the queue's line here
    // for writing, as the exchange that takes the queue needs it.)
    auto enough = [&] { return m_queuedCount.fetch_add(0, std::memory_order_relaxed) >= expected; };
    if (expected <= 1 || m_cpus <= 1 || m_stopped || enough()) {
        return;
    }
    // The clock only once the first looks were not enough: most waits end
    // within them.
    std::chrono::steady_clock::time_point until{};
    for (;;) {
        for (int i = 0; i < 16; ++i) {
            if (enough()) {
                return;
            }
            SpinPause();
        }
        const auto now = std::chrono::steady_clock::now();
        if (until == std::chrono::steady_clock::time_point{}) {
            until = now + std::min<std::chrono::steady_clock::duration>(m_lastWriteTime, kAwakeWait);
        } else if (now >= until) {
            return;
        }
    }
}

bool CTraceWriter::HandOver() noexcept
{
    if (!TakeQueued()) {
        return false;
    }
    if (m_batch.empty()) {
        return false;  // no memory for any of them: all were dropped
    }
    m_batchHandedOver = true;
    Signal(*m_batch.front().waiter, kTurn);
    return true;
}

void CTraceWriter::Signal(Waiter& waiter, std::uint32_t state) noexcept
{
    // The waiter sleeps on its own state; once that is kDone it may return
    // and its memory go, which WakeWord allows for.
    if (waiter.state.exchange(state, std::memory_order_acq_rel) == kSleeping) {
        WakeWord(waiter.state);
    }
}

bool CTraceWriter::TakeQueued() noexcept
{
    if (m_head.load(std::memory_order_relaxed) == nullptr) {
        return false;  // (a look leaves the queue's line where it is)
    }
    Waiter* newest = m_head.exchange(nullptr, std::memory_order_acquire);
    if (newest == nullptr) {
        return false;
    }
    Waiter* oldest = nullptr;
    std::size_t count = 0;
    while (newest != nullptr) {
        Waiter* next = newest->next;
        newest->next = oldest;
        oldest = newest;
        newest = next;
        ++count;
    }
    m_queuedCount.fetch_sub(static_cast<std::ptrdiff_t>(count), std::memory_order_relaxed);

    // One time for the batch: records are stamped when they are written,
    // so the times rise through the file.
    char stamp[kTimestampLength];
    FormatTimestamp(stamp, std::chrono::system_clock::now());
    Waiter* waiter = oldest;
    try {
        for (; waiter != nullptr; waiter = waiter->next) {
            m_batchText.append(stamp, kTimestampLength);
            m_batchText.append(waiter->body);
            m_batch.push_back(Queued{m_batchText.size(), waiter, false});
        }
    } catch (...) {
        // No memory for the rest: they are dropped, the others written.
        m_batchText.resize(m_batch.empty() ? 0 : m_batch.back().end);
        while (waiter != nullptr) {
            Waiter* next = waiter->next;
            m_dropped.fetch_add(1, std::memory_order_relaxed);
            waiter->result = TRACEWELL_ERR_MEMORY;
            Signal(*waiter, kDone);
            waiter = next;
        }
    }
    return true;
}

void CTraceWriter::Report(bool refused) noexcept
{
    m_lastCallers = 0;
    for (const Queued& queued : m_batch) {
        Waiter* waiter = queued.waiter;
        if (waiter == nullptr) {
            continue;
        }
        m_lastCallers += refused ? 0 : 1;  // (refused callers queue nothing more)
        if (refused) {
            waiter->result = TRACEWELL_ERR_NOT_STARTED;
        } else if (queued.dropped) {
            m_dropped.fetch_add(1, std::memory_order_relaxed);
            waiter->result = TRACEWELL_ERR_WRITE;
        } else {
            waiter->result = TRACEWELL_OK;
        }
        Signal(*waiter, kDone);  // it may return at once
    }
    m_batchText.clear();
    m_batch.clear();
}

void CTraceWriter::AwaitRecord(Waiter& me) noexcept
{
    // Awake for a while first: spinning, as the holder of the turn runs on
    // another CPU and a write takes microseconds, then giving the CPU to
    // the threads it waits for (the holder may have lost its CPU) and
    // staying a cheap switch away, where sleeping costs a wake-up call to
    // the writer and a slow return to this caller. With one CPU, spinning
    // only keeps the holder from running: yielding at once.
    auto ready = [&] { return me.state.load() != kQueued || !m_writing.load(); };
    bool spin = m_cpus > 1;
    auto awakeUntil = std::chrono::steady_clock::now() + kAwakeWait;
    for (;;) {
        for (int i = 0; i < (spin ? 32 : 1); ++i) {
            if (ready()) {
                return;
            }
            if (spin) {
                SpinPause();
            } else {
                std::this_thread::yield();
            }
        }
        if (std::chrono::steady_clock::now() >= awakeUntil) {
            if (!spin) {
                break;
            }
            spin = false;  // then as long again yielding
            awakeUntil += kAwakeWait;
        }
    }
    // Asleep, the record needs a turn that serves it, not a free turn: one
    // serves every queued record (see LeaveTurn).
    std::uint32_t expected = kQueued;
    if (me.state.compare_exchange_strong(expected, kSleeping)) {
        while (me.state.load(std::memory_order_acquire) == kSleeping) {
            WaitWord(me.state, kSleeping);
        }
    }
}

void CTraceWriter::QueueOwnRecord(std::string_view key, std::string_view value)
{
    AppendTimestamp(m_batchText, std::chrono::system_clock::now());
    AppendOwnBody(m_batchText, m_pidText, ThreadId(), key, value);
    m_batch.push_back(Queued{m_batchText.size(), nullptr, false});
}

void CTraceWriter::WriteBatch() noexcept
{
    std::size_t chunkBegin = 0;  // the records not yet written: from here...
    std::size_t chunkFirst = 0;
    std::size_t begin = 0;  // ...to the start of record i
    for (std::size_t i = 0; i < m_batch.size(); ++i) {
        const std::size_t end = m_batch[i].end;
        if (ShouldRotate(begin - chunkBegin, end - begin)) {
            WriteChunk(chunkBegin, begin, chunkFirst, i);
            Rotate(std::string_view(m_batchText).substr(begin, kTimestampLength));
            chunkBegin = begin;
            chunkFirst = i;
        }
        begin = end;
    }
    WriteChunk(chunkBegin, begin, chunkFirst, m_batch.size());
}

bool CTraceWriter::ShouldRotate(std::uint64_t chunkBytes, std::uint64_t recordBytes) const noexcept
{
    // The file holds a record besides its "rotated" header, and the next
    // record would take it past the size.
    const std::uint64_t filled = m_fileSize + chunkBytes;
    return m_open && filled > m_headerEnd && filled >= m_retryRotationAt &&
           (filled >= m_config.maxBytes || recordBytes > m_config.maxBytes - filled);
}

void CTraceWriter::WriteChunk(std::size_t from, std::size_t to, std::size_t first, std::size_t last) noexcept
{
    if (from == to) {
        return;
    }
    if (!m_open) {
        Reopen();
    }
    if (m_open && !RoomFor(to - from)) {
        // A full disk: these are dropped, and the dropped record still has
        // its room.
        for (std::size_t k = first; k < last; ++k) {
            m_batch[k].dropped = true;
        }
        return;
    }
    if (m_open && m_files.Write(m_batchText.data() + from, to - from)) {
        m_fileSize += to - from;
        return;
    }
    // Part of the chunk may stand at the end of the file: cut it off, so
    // that no half record is left.
    m_allocatedEnd = 0;  // the cut may give allocated space back
    if (m_open && !m_files.Truncate(m_fileSize)) {
        Reopen();  // the size is now whatever the system says
    }
    for (std::size_t k = first; k < last; ++k) {
        m_batch[k].dropped = true;
    }
}

void CTraceWriter::Rotate(std::string_view timestamp) noexcept
{
    CloseFile();
    bool moved = false;
    try {
        // One rename while writers wait; the kept files move up after the
        // turn is freed. The last rotation's shift, if nobody has made it
        // yet, comes first.
        std::lock_guard<std::mutex> shift(m_shiftMutex);
        ShiftKeptFiles();
        if (m_rotatedPaths.empty()) {
            moved = m_files.Remove(m_currentPath);
        } else if (!m_shiftDue.load()) {
            moved = m_files.Rename(m_currentPath, m_rotatingPath);
            m_shiftDue.store(moved);
        }
    } catch (...) {
        // The lock could not be taken: no rotation this time.
    }
    Reopen();
    if (!moved) {
        // Go on in the same file (a reader may hold it on Windows); try
        // again once it has grown by another full size.
        const std::uint64_t room = UINT64_MAX - m_fileSize;
        m_retryRotationAt = m_fileSize + (m_config.maxBytes < room ? m_config.maxBytes : room);
        return;
    }
    ++m_rotations;
    m_retryRotationAt = 0;
    m_headerEnd = 0;
    if (!m_open) {
        return;
    }
    try {
        m_markerText.assign(timestamp);  // the time of the record that rotated the file
        AppendOwnBody(m_markerText, m_pidText, ThreadId(), "rotated", DecimalText(m_rotations));
    } catch (...) {
        return;
    }
    // The new file gets its room for the dropped record here.
    if (!RoomFor(m_markerText.size())) {
        return;
    }
    if (m_files.Write(m_markerText.data(), m_markerText.size())) {
        m_fileSize += m_markerText.size();
        m_headerEnd = m_fileSize;
    } else {
        m_allocatedEnd = 0;
        if (!m_files.Truncate(m_fileSize)) {
            Reopen();
        }
    }
}

void CTraceWriter::ShiftKeptFiles() noexcept
{
    if (!m_shiftDue.load() || m_rotatedPaths.empty()) {
        return;
    }
    for (std::size_t n = m_rotatedPaths.size() - 1; n > 0; --n) {
        m_files.Rename(m_rotatedPaths[n - 1], m_rotatedPaths[n]);  // a gap is no error
    }
    // Until the file rotated out has its place (a reader on Windows may
    // hold ".1"), the shift stays due and no further rotation is made.
    m_shiftDue.store(!m_files.Rename(m_rotatingPath, m_rotatedPaths.front()));
}

void CTraceWriter::FinishRotation(bool wait) noexcept
{
    if (!m_shiftDue.load()) {
        return;
    }
    // Unless asked to wait: a thread that holds the lock makes the shift
    // (or is about to leave one due, and makes it itself after the turn).
    std::unique_lock<std::mutex> shift(m_shiftMutex, std::try_to_lock);
    try {
        if (!shift.owns_lock() && wait) {
            shift.lock();
        }
    } catch (...) {
        return;  // the next rotation makes the shift
    }
    if (shift.owns_lock()) {
        ShiftKeptFiles();
    }
}

bool CTraceWriter::RoomFor(std::uint64_t bytes) noexcept
{
    const std::uint64_t needed = m_fileSize + bytes + kFinalRecordRoom;
    if (m_writingFinal || needed <= m_allocatedEnd) {
        return true;
    }
    switch (m_files.ReserveSpace(needed + kReserveStep)) {
    case CAppendFile::Reserve::Done: m_allocatedEnd = needed + kReserveStep; return true;
    case CAppendFile::Reserve::Unsupported: return true;
    case CAppendFile::Reserve::NoSpace: break;
    }
    // No room to run ahead: perhaps still for this write.
    if (m_files.ReserveSpace(needed) == CAppendFile::Reserve::Done) {
        m_allocatedEnd = needed;
        return true;
    }
    return false;
}

void CTraceWriter::Reopen() noexcept
{
    m_allocatedEnd = 0;
    m_open = m_files.Open(m_currentPath, m_fileSize);
}

void CTraceWriter::CloseFile() noexcept
{
    if (m_open && m_allocatedEnd > m_fileSize) {
        // The room allocated ahead goes back with a cut at the end.
        static_cast<void>(m_files.Truncate(m_fileSize));
    }
    m_allocatedEnd = 0;
    m_files.Close();
    m_open = false;
}

}  // namespace hublane::tracewell
