// The trace writer: appends records to the trace file with group commit
// (one caller writes, in one call, the records that others queued while
// it wrote), rotates the file by size without splitting a record, and
// counts the lines it could not write.
#pragma once

#include "config.h"
#include "trace_files.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hublane::tracewell {

class CTraceWriter {
public:
    // How long Stop waits for the writing turn, that is for a write in
    // progress on another thread.
    static constexpr std::chrono::milliseconds kStopWait{1000};
    // How many batches one writing turn writes at most before it leaves
    // the rest to the callers who queued them, so that its own caller
    // returns in good time.
    static constexpr int kMaxBatchesPerTurn = 8;
    // How long a caller stays awake waiting for its record before it
    // sleeps (spinning, then as long again yielding; only yielding on one
    // CPU, see m_cpus): a write takes microseconds, less than sleeping and
    // waking.
    static constexpr std::chrono::microseconds kAwakeWait{30};

    // The disk space kept free at the end of the current file for the
    // dropped record, which must always be writable: no other record is
    // written unless the space for it and this much after it is allocated.
    static constexpr std::uint64_t kFinalRecordRoom = 4096;
    // How much further the allocation runs ahead, so that most batches
    // find their room allocated already.
    // (A file that is closed gives back what it did not use.)
    static constexpr std::uint64_t kReserveStep = 256 * 1024;

    explicit CTraceWriter(ITraceFiles& files) noexcept;
    // Stops (see Stop).
    ~CTraceWriter();
    CTraceWriter(const CTraceWriter&) = delete;
    CTraceWriter& operator=(const CTraceWriter&) = delete;

    // Opens the current file, appending to it when it exists, and writes
    // the start record with the version. TRACEWELL_OK (also when running
    // already), TRACEWELL_ERR_OPEN (also while a write of an earlier run
    // still hangs), TRACEWELL_ERR_WRITE (the start record could not be
    // written; the file is closed again) or TRACEWELL_ERR_MEMORY.
    std::uint32_t Start(const TraceConfig& config, std::string_view version) noexcept;

    // Refuses further records, writes those still queued, then the dropped
    // record, and closes the file. Nothing when not running. Waits at most
    // kStopWait for a write in progress on another thread; when that runs
    // out it leaves the file to that thread, which closes it.
    void Stop() noexcept;

    // A cheap test before building a record.
    bool Running() const noexcept { return m_running.load(std::memory_order_acquire); }
    // The process id in decimal, for the bodies that callers build; fixed
    // while running.
    std::string_view PidText() const noexcept { return m_pidText; }

    // Queues a record body (everything after the timestamp, see record.h)
    // and returns once it has been stamped with the time and handed to the
    // system (TRACEWELL_OK), or dropped (TRACEWELL_ERR_WRITE,
    // TRACEWELL_ERR_MEMORY). TRACEWELL_ERR_NOT_STARTED when not running.
    std::uint32_t Write(std::string_view body) noexcept;

    // Counts a line that was lost before it reached the writer.
    void CountDropped() noexcept;

    // How many records wait for a writing turn (for diagnostics and tests).
    std::size_t QueuedCount() const noexcept
    {
        const std::ptrdiff_t count = m_queuedCount.load(std::memory_order_acquire);
        return count > 0 ? static_cast<std::size_t>(count) : 0;  // a taker may count before a pusher
    }

private:
    // What a caller's record waits for. Only the caller moves it from
    // kQueued to kSleeping, and then sleeps on it; only the holder of the
    // writing turn moves it on, to kDone (the record is written or
    // dropped: `result` says which) or to kTurn (the turn is handed to the
    // caller, with the batch that holds its record), waking it if it sleeps.
    enum : std::uint32_t { kQueued, kSleeping, kDone, kTurn };
    // A caller's queued record, on the caller's stack until kDone. The
    // caller fills it and pushes it; the holder of the writing turn takes
    // it, sets `result`, then the state, and never touches it again.
    struct Waiter {
        std::string_view body;
        Waiter* next = nullptr;
        std::uint32_t result = 0;
        std::atomic<std::uint32_t> state{kQueued};
    };
    struct Queued {
        std::size_t end;  // offset just past the record in the batch text
        Waiter* waiter;   // null for Tracewell's own records
        bool dropped;     // set while writing
    };

    // The writing turn: whoever holds it alone writes the file and uses
    // the fields that are owned by the turn (below). Taken without
    // waiting. Nobody waits for it to be free: LeaveTurn writes or hands on
    // whatever is queued, so every queued record has a turn that serves it.
    bool TryTakeTurn() noexcept;
    // Holding the turn: serves the queue, then frees the turn, or hands it
    // to the oldest caller still waiting once this turn has written
    // kMaxBatchesPerTurn batches. After freeing it, looks at the queue
    // once more and takes the turn back for records queued meanwhile,
    // whose callers saw it held.
    void LeaveTurn() noexcept;
    // Takes the turn within kStopWait, polling; false when it stays held.
    bool TakeTurnWithin(std::chrono::milliseconds limit) noexcept;

    // Holding the turn: writes the batch handed over with the turn, if
    // any, and the queued records, batch after batch (kMaxBatchesPerTurn
    // at most), and reports each to its callers. False when records are
    // still queued after the last batch.
    bool ServeQueue() noexcept;
    // Holding the turn, before the first batch of a turn: the callers of
    // the last batch come back at about the same time, so while fewer
    // records than they are queued, waits for theirs, spinning, at most as
    // long as a write of several records took when last timed (and never
    // more than kAwakeWait), so that they share one write. Not with one
    // CPU, where they cannot come meanwhile.
    void AwaitReturningCallers() noexcept;
    // Holding the turn: takes the queued records into the batch and hands
    // the turn, with that batch, to the oldest of their callers. False when
    // there is nobody to hand it to.
    bool HandOver() noexcept;
    // Holding the turn: moves the queued records into the batch (oldest
    // first) and stamps them; false when nothing is queued.
    bool TakeQueued() noexcept;
    // Holding the turn: tells the callers of the batch how it went; marks
    // every record refused when the writer is not running.
    void Report(bool refused) noexcept;
    // Moves a waiter on to kDone or kTurn and wakes it if it sleeps. The
    // waiter may be gone as soon as its state is kDone.
    static void Signal(Waiter& waiter, std::uint32_t state) noexcept;
    // Waits, awake for up to kAwakeWait while the turn is held and then
    // asleep, until the record's state moves on from kQueued; awake, also
    // until the turn is free.
    void AwaitRecord(Waiter& me) noexcept;

    // The writing turn's file work.
    std::uint32_t OpenWithStartRecord(const TraceConfig& config, std::string_view version) noexcept;
    void WriteBatch() noexcept;
    bool ShouldRotate(std::uint64_t chunkBytes, std::uint64_t recordBytes) const noexcept;
    void WriteChunk(std::size_t from, std::size_t to, std::size_t first, std::size_t last) noexcept;
    void Rotate(std::string_view timestamp) noexcept;
    // The renames of a rotation that make room for the file just rotated
    // out: ".<n-1>" to ".<n>" down to ".1" to ".2", then that file to ".1".
    // With m_shiftMutex held; nothing when no shift is due.
    void ShiftKeptFiles() noexcept;
    // Without the writing turn: the shift of the rotation that the calling
    // thread (or any) has left due, so that writers do not wait for it;
    // wait: also when another thread is making it (Stop, with the turn).
    void FinishRotation(bool wait) noexcept;
    // Whether `bytes` more may be written to the open file: its space and
    // kFinalRecordRoom after it are allocated (or the file system cannot
    // allocate ahead, so it is written as before). Always true for the
    // dropped record, which the room is kept for.
    bool RoomFor(std::uint64_t bytes) noexcept;
    void Reopen() noexcept;
    // Puts one of Tracewell's own records, stamped now, into the batch.
    void QueueOwnRecord(std::string_view key, std::string_view value);
    void CloseFile() noexcept;

    ITraceFiles& m_files;

    // Lock order: m_control (Start and Stop only), then the writing turn.
    // m_control keeps Start and Stop apart from each other; the turn keeps
    // every writer apart. A caller waiting for its record sleeps on its
    // own state (Waiter), not under a lock.
    std::mutex m_control;
    // Guards the kept files' names and the shift that is due (m_shiftDue
    // is also read without it, as a hint). Taken by the holder of the turn
    // (after the turn) or by a writer without the turn, never the other
    // way round; nothing else is taken under it.
    std::mutex m_shiftMutex;
    std::atomic<bool> m_shiftDue{false};

    // Shared without a lock, in three cache lines: the queue, which every
    // caller changes; the turn, which waiting callers watch; and the rest,
    // read by all and seldom changed, so that neither of the first two
    // moves between CPUs more often than its own use needs.
    alignas(64) std::atomic<Waiter*> m_head{nullptr};  // queued records, newest first
    std::atomic<std::ptrdiff_t> m_queuedCount{0};
    alignas(64) std::atomic<bool> m_writing{false};  // the writing turn is held
    alignas(64) std::atomic<bool> m_running{false};  // records are accepted
    std::atomic<bool> m_abandoned{false};            // Stop gave up on a hung write
    std::atomic<std::uint64_t> m_dropped{0};
    // The CPUs that the process may use. With one, a thread that waits for
    // another only delays it by spinning: the other cannot run meanwhile.
    const std::uint32_t m_cpus;

    // Owned by the holder of the writing turn.
    bool m_stopped = true;  // records that reach the turn are refused
    TraceConfig m_config;
    std::string m_pidText;
    WString m_currentPath;
    std::vector<WString> m_rotatedPaths;  // ".1" to ".<keptFiles>"; also under m_shiftMutex
    WString m_rotatingPath;               // under m_shiftMutex too
    std::string m_batchText;
    std::vector<Queued> m_batch;
    bool m_batchHandedOver = false;  // m_batch is taken and stamped, not yet written
    // The callers whose records the last batch wrote, and how long a write
    // of several records took, timed now and then (see
    // AwaitReturningCallers): a lone record's caller has nobody waiting
    // for it, and the clock costs more than the look at it is worth.
    static constexpr int kTimedWriteEvery = 8;
    std::size_t m_lastCallers = 0;
    int m_untimedWrites = kTimedWriteEvery - 1;  // the first is timed
    std::chrono::steady_clock::duration m_lastWriteTime{};
    std::string m_markerText;
    bool m_open = false;
    std::uint64_t m_fileSize = 0;         // bytes in the current file
    std::uint64_t m_headerEnd = 0;        // end of the file's "rotated" record; 0 when none
    std::uint64_t m_retryRotationAt = 0;  // after a failed rotation: the size for the next try
    std::uint64_t m_rotations = 0;
    std::uint64_t m_allocatedEnd = 0;  // the current file's space is allocated up to here
    bool m_writingFinal = false;       // the dropped record is being written
};

}  // namespace hublane::tracewell
