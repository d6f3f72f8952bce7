// The cost of Hublane's own path, each figure beside a baseline measured in
// the same run, so that the ratios mean something on a busy machine:
//
//   overhead  HL_Send on a locked connection of a module that does nothing,
//             no trace-log library, beside the least synchronisation its
//             guarantees need (gate entry and exit as two atomic
//             read-modify-writes, one uncontended re-entrant lock, one
//             virtual call); and from 1 to 8 threads, each on its own
//             connection, for the scaling.
//   table     HL_Send on the first, middle and last of 10,000 open
//             connections, beside HL_Send with one open connection.
//   events    a 16-byte data event raised through the connection's event
//             sink to a data callback, beside a direct call of the same
//             callback; and from 1 to 8 threads, each raising on its own port.
//   traced    HL_Send with Tracewell writing the trace file, beside
//             Tracewell's writes of the same two lines alone, at 1 and 8
//             threads.
//   record    the event record of a 64 KiB data event built by the record
//             writer (src/log) with a trace-log library that discards it,
//             beside a memcpy of the record's size.
//
// Hublane is staged as an application would find it: copies of the built
// library, the benchmark module under the file name of the parallel port
// type (HlParallel) and, for the traced runs, Tracewell, in fresh
// directories; each copy is loaded by path and has its own connection table.
// Thread counts stop at the machine's core count. After the runs a summary
// prints every ratio with its goal.
#include "log/log_wrapper.h"
#include "platform/platform.h"

#include <hublane/hublane.h>
#include <hublane/iomodule.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using hublane::LibraryHandle;
using hublane::WString;

constexpr std::uint32_t kPortType = HL_PORT_PARALLEL;
constexpr std::uint32_t kDataEvent = 0x10000001u;
constexpr std::uint32_t kSendLength = 16;
constexpr std::uint32_t kEventLength = 16;
constexpr std::uint32_t kRecordDataLength = 64u * 1024;
constexpr std::size_t kCrowdedConnections = 10000;
const HL_WCHAR* const kCategory = HL_WTEXT("PORT");

// Widening and narrowing for the ASCII paths and records this program
// handles (the staging directory is under the temporary directory).
WString Wide(const std::string& text) { return WString(text.begin(), text.end()); }

std::string Narrow(const WString& text)
{
    std::string out;
    for (HL_WCHAR c : text) {
        out.push_back(static_cast<std::uint16_t>(c) < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

std::string LibraryFileName(const std::string& baseName) { return baseName + Narrow(hublane::LibrarySuffix()); }

template <class Fn>
Fn Entry(LibraryHandle library, const char* name)
{
    return reinterpret_cast<Fn>(hublane::ResolveEntry(library, name));
}

// ---- Staging ----------------------------------------------------------------

// The benchmark's directories under the temporary directory, removed at
// the end: one per copy of Hublane, one for the discarding trace-log
// library, and one for the trace files.
struct CStage {
    fs::path root;
    fs::path plain;    // Hublane + module
    fs::path crowded;  // Hublane + module, for the 10,000 connections
    fs::path traced;   // Hublane + module + Tracewell
    fs::path discard;  // the discarding trace-log library as Tracewell
    fs::path traceOut; // TRACEWELL_DIR

    bool Make(std::string& error)
    {
        root = fs::temp_directory_path() / ("hublane-bench-calls-" + std::to_string(hublane::ProcessId()));
        plain = root / "plain";
        crowded = root / "crowded";
        traced = root / "traced";
        discard = root / "discard";
        traceOut = root / "trace-out";
        try {
            fs::remove_all(root);
            for (const fs::path& dir : {plain, crowded, traced, discard, traceOut}) {
                fs::create_directories(dir);
            }
            // Copies, not links: the loader tells libraries apart by file,
            // and each copy of Hublane must have its own state and load the
            // modules beside itself.
            const fs::path hublaneFile = HUBLANE_LIBRARY_FILE;
            const fs::path moduleFile = BENCH_MODULE_FILE;
            for (const fs::path& dir : {plain, crowded, traced}) {
                fs::copy_file(hublaneFile, dir / "libhublane.so");
                fs::copy_file(moduleFile, dir / LibraryFileName("HlParallel"));
            }
            fs::copy_file(TRACEWELL_LIBRARY_FILE, traced / LibraryFileName("Tracewell"));
            fs::copy_file(BENCH_TRACELOG_FILE, discard / LibraryFileName("Tracewell"));
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
        return true;
    }
    void Remove() const
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

CStage g_stage;

// One staged copy of Hublane, loaded by path and initialised, with its
// exports; and its copy of the benchmark module, loaded again by the same
// path (the loader hands back the instance Hublane loaded) for the event
// sinks.
class CHublaneCopy {
public:
    using SinkFn = void* (*)(HL_HANDLE);

    bool Load(const fs::path& dir)
    {
        m_library = hublane::LoadLibraryByPath(Wide((dir / "libhublane.so").string()));
        if (m_library == nullptr) {
            return false;
        }
        initialize = Entry<decltype(&HL_Initialize)>(m_library, "HL_Initialize");
        terminate = Entry<decltype(&HL_Terminate)>(m_library, "HL_Terminate");
        open = Entry<decltype(&HL_Open)>(m_library, "HL_Open");
        portOpen = Entry<decltype(&HL_PortOpen)>(m_library, "HL_PortOpen");
        close = Entry<decltype(&HL_Close)>(m_library, "HL_Close");
        lock = Entry<decltype(&HL_Lock)>(m_library, "HL_Lock");
        send = Entry<decltype(&HL_Send)>(m_library, "HL_Send");
        registerCallback = Entry<decltype(&HL_RegisterCallback)>(m_library, "HL_RegisterCallback");
        if (initialize == nullptr || terminate == nullptr || open == nullptr || portOpen == nullptr ||
            close == nullptr || lock == nullptr || send == nullptr || registerCallback == nullptr ||
            initialize() != HL_OK) {
            return false;
        }
        m_module = hublane::LoadLibraryByPath(Wide((dir / LibraryFileName("HlParallel")).string()));
        sink = Entry<SinkFn>(m_module, "BenchModule_Sink");
        return sink != nullptr;
    }

    // HL_Terminate closes what is still open; then both are released.
    void Unload()
    {
        if (terminate != nullptr) {
            terminate();
        }
        hublane::ReleaseLibrary(m_module);
        hublane::ReleaseLibrary(m_library);
        m_module = m_library = nullptr;
        terminate = nullptr;
    }

    bool Loaded() const { return m_library != nullptr && sink != nullptr; }

    // HL_Open, HL_PortOpen, HL_Lock: a connection ready for HL_Send, or 0.
    HL_HANDLE OpenLocked() const
    {
        HL_OPEN_PARAM param{1, kPortType, 0, 0};
        HL_HANDLE handle = 0;
        if (open(&param, &handle) != HL_OK) {
            return 0;
        }
        if (portOpen(handle, &param) != HL_OK || lock(handle) != HL_OK) {
            close(handle);
            return 0;
        }
        return handle;
    }

    IPortEvent* SinkOf(HL_HANDLE handle) const { return static_cast<IPortEvent*>(sink(handle)); }

    decltype(&HL_Initialize) initialize = nullptr;
    decltype(&HL_Terminate) terminate = nullptr;
    decltype(&HL_Open) open = nullptr;
    decltype(&HL_PortOpen) portOpen = nullptr;
    decltype(&HL_Close) close = nullptr;
    decltype(&HL_Lock) lock = nullptr;
    decltype(&HL_Send) send = nullptr;
    decltype(&HL_RegisterCallback) registerCallback = nullptr;
    SinkFn sink = nullptr;

private:
    LibraryHandle m_library = nullptr;
    LibraryHandle m_module = nullptr;
};

// The copy without a trace-log library, loaded in main; the other two are
// set up the first time a benchmark needs them, so that a filtered run
// pays only for what it runs.
CHublaneCopy g_plain;

struct CCrowded {
    std::once_flag once;
    bool ok = false;
    CHublaneCopy hublane;
    std::vector<HL_HANDLE> handles;  // in the order opened
} g_crowded;

struct CTraced {
    std::once_flag once;
    bool ok = false;
    CHublaneCopy hublane;
    LibraryHandle tracewell = nullptr;  // the same instance Hublane loaded
    TWLOG_LOG_FN log = nullptr;
    WString entryLine;  // the two records of one HL_Send, as Hublane passes them
    WString exitLine;
} g_traced;

struct CDiscard {
    std::once_flag once;
    bool ok = false;
    LibraryHandle library = nullptr;
    hublane::ModuleHandle module = nullptr;  // its load base: CLogWrapper loads Tracewell beside it
    std::size_t recordUnits = 0;             // code units of the 64 KiB event record
} g_discard;

// ---- The application's callback and the module's data ------------------------

// Per thread, on a cache line of its own, so that counting does not make
// the threads share a line.
struct alignas(64) CEventCount {
    std::uint64_t events = 0;
};

HL_RESULT OnData(std::uint32_t, std::uint32_t, const std::uint32_t*, std::uint32_t, const void*, void* userData)
{
    ++static_cast<CEventCount*>(userData)->events;
    return HL_OK;
}

// The bytes that sends, events and the large record carry: the first
// count bytes of one fixed pattern of 64 KiB.
const unsigned char* Bytes(std::size_t count)
{
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> data(kRecordDataLength);
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<unsigned char>(i * 31 + 7);
        }
        return data;
    }();
    return count <= bytes.size() ? bytes.data() : nullptr;
}

// ---- Overhead and scaling ---------------------------------------------------------

// The baseline's no-op object: the same signature as a control's Send.
class CNoOp {
public:
    virtual HL_RESULT Send(std::uint32_t, std::uint32_t, const void*, std::uint32_t, std::uint32_t*) = 0;

protected:
    ~CNoOp() = default;
};
class CNoOpFirst final : public CNoOp {
public:
    HL_RESULT Send(std::uint32_t, std::uint32_t, const void*, std::uint32_t, std::uint32_t*) override
    {
        return HL_OK;
    }
};
class CNoOpSecond final : public CNoOp {
public:
    HL_RESULT Send(std::uint32_t, std::uint32_t, const void*, std::uint32_t, std::uint32_t*) override
    {
        return HL_OK;
    }
};
CNoOpFirst g_noOpFirst;
CNoOpSecond g_noOpSecond;

// The gate counter that every call shares, as Hublane's call gate is shared.
std::atomic<std::int32_t> g_gateCount{0};

// What HL_Send cannot do without: enter and leave a shared gate (two atomic
// read-modify-writes), take and release the connection's re-entrant lock
// (Hublane's own CCriticalSection, a recursive pthread mutex, uncontended),
// and one virtual call into the control. The object is picked at run time
// and the pointer is laundered on every pass, so the call stays virtual.
void BM_Baseline(benchmark::State& state)
{
    hublane::CCriticalSection section;
    CNoOp* target = state.thread_index() >= 0 ? static_cast<CNoOp*>(&g_noOpFirst) : &g_noOpSecond;
    std::uint32_t word = 0;
    const unsigned char* buffer = Bytes(kSendLength);
    for (auto _ : state) {
        g_gateCount.fetch_add(1);
        section.Enter();
        benchmark::DoNotOptimize(target);
        HL_RESULT result = target->Send(0, 0, buffer, kSendLength, &word);
        section.Leave();
        g_gateCount.fetch_sub(1);
        if (result != HL_OK) {
            state.SkipWithError("the no-op object failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// HL_Send of 16 bytes on a connection that this thread opened and locked.
void SendLoop(benchmark::State& state, const CHublaneCopy& hublane, HL_HANDLE handle)
{
    std::uint32_t word = 0;
    const unsigned char* buffer = Bytes(kSendLength);
    for (auto _ : state) {
        HL_RESULT result = hublane.send(handle, 0, 0, buffer, kSendLength, &word);
        if (result != HL_OK) {
            state.SkipWithError("HL_Send failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Send(benchmark::State& state, CHublaneCopy* hublane)
{
    HL_HANDLE handle = hublane->OpenLocked();
    if (handle == 0) {
        state.SkipWithError("cannot open a connection");
        return;
    }
    SendLoop(state, *hublane, handle);
    hublane->close(handle);
}

// ---- Table size --------------------------------------------------------------

void SetUpCrowded()
{
    if (!g_crowded.hublane.Load(g_stage.crowded)) {
        return;
    }
    HL_OPEN_PARAM param{1, kPortType, 0, 0};
    for (std::size_t i = 0; i < kCrowdedConnections; ++i) {
        HL_HANDLE handle = 0;
        if (g_crowded.hublane.open(&param, &handle) != HL_OK) {
            return;
        }
        g_crowded.handles.push_back(handle);
    }
    for (std::size_t index : {std::size_t{0}, kCrowdedConnections / 2, kCrowdedConnections - 1}) {
        if (g_crowded.hublane.lock(g_crowded.handles[index]) != HL_OK) {
            return;
        }
    }
    g_crowded.ok = true;
}

// position: 0 the first-opened, 1 the middle, 2 the last-opened of the
// 10,000 (the table is searched in the order of opening).
void BM_CrowdedSend(benchmark::State& state, int position)
{
    std::call_once(g_crowded.once, SetUpCrowded);
    if (!g_crowded.ok) {
        state.SkipWithError("cannot open 10,000 connections");
        return;
    }
    const std::size_t index = position == 0 ? 0 : position == 1 ? kCrowdedConnections / 2 : kCrowdedConnections - 1;
    SendLoop(state, g_crowded.hublane, g_crowded.handles[index]);
}

// ---- Events -------------------------------------------------------------------

// This thread plays the module's own thread: it raises the data event on
// the sink that CreateControl received for its connection.
void BM_PortEvent(benchmark::State& state)
{
    CEventCount count;
    HL_HANDLE handle = g_plain.OpenLocked();
    IPortEvent* sink = handle != 0 ? g_plain.SinkOf(handle) : nullptr;
    if (sink == nullptr || g_plain.registerCallback(HL_EVENT_CLASS_DATA, handle, &OnData, &count) != HL_OK) {
        state.SkipWithError("cannot open a connection with a data callback");
        if (handle != 0) {
            g_plain.close(handle);
        }
        return;
    }
    const unsigned char* data = Bytes(kEventLength);
    for (auto _ : state) {
        HL_RESULT result = sink->OnEvent(kDataEvent, 0, nullptr, kEventLength, data);
        if (result != HL_OK) {
            state.SkipWithError("the event did not reach the callback");
            break;
        }
    }
    g_plain.close(handle);
    if (count.events != static_cast<std::uint64_t>(state.iterations())) {
        state.SkipWithError("the callback missed events");
    }
    state.SetItemsProcessed(state.iterations());
}

// The same callback called straight through a function pointer that the
// compiler cannot see through.
void BM_DirectCallback(benchmark::State& state)
{
    CEventCount count;
    HL_EVENT_CALLBACK callback = &OnData;
    const unsigned char* data = Bytes(kEventLength);
    for (auto _ : state) {
        benchmark::DoNotOptimize(callback);
        HL_RESULT result = callback(kDataEvent, 0, nullptr, kEventLength, data, &count);
        if (result != HL_OK) {
            state.SkipWithError("the callback failed");
            break;
        }
    }
    benchmark::DoNotOptimize(count.events);
    state.SetItemsProcessed(state.iterations());
}

// ---- Traced calls ----------------------------------------------------------------

// The trace file as Tracewell names it: <process name>-<pid>.csv.
fs::path TraceFile()
{
    return g_stage.traceOut / (Narrow(hublane::ProcessName()) + "-" + std::to_string(hublane::ProcessId()) + ".csv");
}

// The last entry and exit records of CHublane::Send in the trace file,
// without the four fields that Tracewell puts in front (time, pid, tid,
// category): the texts that Hublane handed to TWLog_Log.
bool CaptureSendRecords(std::string& entry, std::string& exit)
{
    std::ifstream file(TraceFile(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find("\r\n", start);
        if (end == std::string::npos) {
            end = content.size();
        }
        const std::string record = content.substr(start, end - start);
        start = end + 2;
        std::size_t comma = 0;
        for (int field = 0; field < 4 && comma != std::string::npos; ++field) {
            comma = record.find(',', field == 0 ? 0 : comma + 1);
        }
        if (comma == std::string::npos || record.compare(comma - 4, 4, "PORT") != 0) {
            continue;
        }
        const std::string tail = record.substr(comma + 1);
        if (tail.find(",CHublane::Send,") == std::string::npos) {
            continue;
        }
        (tail.rfind("->,", 0) == 0 ? entry : exit) = tail;
    }
    return !entry.empty() && !exit.empty();
}

void SetUpTraced()
{
    if (!g_traced.hublane.Load(g_stage.traced)) {
        return;
    }
    // Loading the file Hublane loaded gives its instance, already started;
    // TWLog_Initialize then only answers that it is.
    g_traced.tracewell = hublane::LoadLibraryByPath(Wide((g_stage.traced / LibraryFileName("Tracewell")).string()));
    auto initialize = Entry<TWLOG_INITIALIZE_FN>(g_traced.tracewell, "TWLog_Initialize");
    g_traced.log = Entry<TWLOG_LOG_FN>(g_traced.tracewell, "TWLog_Log");
    if (initialize == nullptr || g_traced.log == nullptr || initialize() != 0) {
        return;
    }
    // One real HL_Send gives the two records that every HL_Send writes.
    HL_HANDLE handle = g_traced.hublane.OpenLocked();
    if (handle == 0) {
        return;
    }
    std::uint32_t word = 0;
    const bool sent = g_traced.hublane.send(handle, 0, 0, Bytes(kSendLength), kSendLength, &word) == HL_OK;
    g_traced.hublane.close(handle);
    std::string entry;
    std::string exit;
    if (!sent || !CaptureSendRecords(entry, exit)) {
        return;
    }
    g_traced.entryLine = Wide(entry);
    g_traced.exitLine = Wide(exit);
    g_traced.ok = true;
}

void BM_TracedSend(benchmark::State& state)
{
    std::call_once(g_traced.once, SetUpTraced);
    if (!g_traced.ok) {
        state.SkipWithError("no traced Hublane (Tracewell did not start, or no Send records)");
        return;
    }
    BM_Send(state, &g_traced.hublane);
}

// Only what Tracewell does for one HL_Send: its two lines.
void BM_TracewellLines(benchmark::State& state)
{
    std::call_once(g_traced.once, SetUpTraced);
    if (!g_traced.ok) {
        state.SkipWithError("no traced Hublane (Tracewell did not start, or no Send records)");
        return;
    }
    const HL_WCHAR* entry = g_traced.entryLine.c_str();
    const HL_WCHAR* exit = g_traced.exitLine.c_str();
    for (auto _ : state) {
        g_traced.log(kCategory, entry);
        g_traced.log(kCategory, exit);
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- Large data ----------------------------------------------------------------

void SetUpDiscard()
{
    g_discard.library = hublane::LoadLibraryByPath(Wide((g_stage.discard / LibraryFileName("Tracewell")).string()));
    auto log = Entry<void*>(g_discard.library, "TWLog_Log");
    auto measure = Entry<void (*)(int)>(g_discard.library, "BenchTrace_Measure");
    auto lastLength = Entry<std::uint64_t (*)()>(g_discard.library, "BenchTrace_LastLength");
    if (log == nullptr || measure == nullptr || lastLength == nullptr) {
        return;
    }
    g_discard.module = hublane::ModuleOfAddress(log);
    hublane::CLogWrapper logger;
    if (logger.Initialize(g_discard.module, kCategory) != HL_OK) {
        return;
    }
    measure(1);
    logger.EventLog(g_discard.module, &OnData, kDataEvent, 0, nullptr, kRecordDataLength, Bytes(kRecordDataLength),
                    nullptr, true);
    g_discard.recordUnits = static_cast<std::size_t>(lastLength());
    g_discard.ok = g_discard.recordUnits > kRecordDataLength;
}

// Hublane's event record writer (CLogWrapper::EventLog, linked from
// hublane_core) on a 64 KiB data event whose data the record shows as hex,
// exactly as a port calls it before the callback; the trace-log library
// behind it discards the line.
void BM_EventRecord(benchmark::State& state)
{
    std::call_once(g_discard.once, SetUpDiscard);
    hublane::CLogWrapper logger;
    if (!g_discard.ok || logger.Initialize(g_discard.module, kCategory) != HL_OK) {
        state.SkipWithError("the discarding trace-log library did not load");
        return;
    }
    const unsigned char* data = Bytes(kRecordDataLength);
    for (auto _ : state) {
        logger.EventLog(g_discard.module, &OnData, kDataEvent, 0, nullptr, kRecordDataLength, data, nullptr, true);
    }
    state.counters["record_chars"] = static_cast<double>(g_discard.recordUnits);
    state.SetBytesProcessed(state.iterations() * kRecordDataLength);
}

// A copy of as many bytes as the record occupies in memory (its code units
// times their size), from one buffer to another.
void BM_RecordMemcpy(benchmark::State& state)
{
    std::call_once(g_discard.once, SetUpDiscard);
    if (!g_discard.ok) {
        state.SkipWithError("the discarding trace-log library did not load");
        return;
    }
    const std::size_t size = g_discard.recordUnits * sizeof(HL_WCHAR);
    std::vector<char> from(size, 'x');
    std::vector<char> to(size);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), size);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.counters["bytes_copied"] = static_cast<double>(size);
    state.SetBytesProcessed(state.iterations() * kRecordDataLength);
}

// ---- Registration and summary -------------------------------------------------------

std::vector<int> ThreadCounts(std::initializer_list<int> wanted)
{
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> counts;
    for (int n : wanted) {
        if (n <= cores) {
            counts.push_back(n);
        }
    }
    return counts;
}

void Register()
{
    using benchmark::RegisterBenchmark;
    RegisterBenchmark("overhead/baseline", BM_Baseline)->UseRealTime();
    auto* send = RegisterBenchmark("overhead/HL_Send", BM_Send, &g_plain)->UseRealTime();
    for (int n : ThreadCounts({1, 2, 4, 8})) {
        send->Threads(n);
    }
    RegisterBenchmark("table/HL_Send_10000/first", BM_CrowdedSend, 0)->UseRealTime();
    RegisterBenchmark("table/HL_Send_10000/middle", BM_CrowdedSend, 1)->UseRealTime();
    RegisterBenchmark("table/HL_Send_10000/last", BM_CrowdedSend, 2)->UseRealTime();
    RegisterBenchmark("events/direct_call", BM_DirectCallback)->UseRealTime();
    auto* events = RegisterBenchmark("events/port", BM_PortEvent)->UseRealTime();
    for (int n : ThreadCounts({1, 2, 4, 8})) {
        events->Threads(n);
    }
    auto* traced = RegisterBenchmark("traced/HL_Send", BM_TracedSend)->UseRealTime();
    auto* lines = RegisterBenchmark("traced/TWLog_Log_x2", BM_TracewellLines)->UseRealTime();
    const int most = std::min(8, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    for (int n : most > 1 ? std::vector<int>{1, most} : std::vector<int>{1}) {
        traced->Threads(n);
        lines->Threads(n);
    }
    RegisterBenchmark("record/EventLog_64KiB", BM_EventRecord)->UseRealTime()->Unit(benchmark::kMicrosecond);
    RegisterBenchmark("record/memcpy", BM_RecordMemcpy)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

// Passes every report on to the reporter that --benchmark_format chose and
// keeps the wall time per operation of every run for the summary (with
// repetitions, the median of them).
class CSummaryReporter : public benchmark::BenchmarkReporter {
public:
    explicit CSummaryReporter(std::unique_ptr<benchmark::BenchmarkReporter> display) : m_display(std::move(display))
    {
    }

    bool ReportContext(const Context& context) override { return m_display->ReportContext(context); }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        m_display->ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) {
                continue;
            }
            // With threads, the real time is the wall time of the run and
            // the iterations are those of all threads: seconds per
            // operation of the whole.
            m_seconds[{run.run_name.function_name, run.threads}].push_back(
                run.real_accumulated_time / static_cast<double>(run.iterations));
        }
    }

    void Finalize() override { m_display->Finalize(); }

    // The ratios that the runs allow, to out (stdout beside the console
    // report; stderr when stdout carries JSON).
    void PrintSummary(std::FILE* out) const
    {
        std::vector<std::string> lines;
        Ratio(lines, "1. call overhead: HL_Send / baseline", "overhead/HL_Send", 1, "overhead/baseline", 1, 1.5);
        Scaling(lines, "2. scaling: HL_Send", "overhead/HL_Send");
        Ratio(lines, "3. table size: HL_Send, last of 10,000 / 1 connection", "table/HL_Send_10000/last", 1,
              "overhead/HL_Send", 1, 1.2);
        Ratio(lines, "   (first of 10,000 / 1 connection)", "table/HL_Send_10000/first", 1, "overhead/HL_Send", 1, 0);
        Ratio(lines, "   (middle of 10,000 / 1 connection)", "table/HL_Send_10000/middle", 1, "overhead/HL_Send", 1, 0);
        Ratio(lines, "4. events: through the port / direct call", "events/port", 1, "events/direct_call", 1, 2.0);
        Scaling(lines, "   events: through the port", "events/port");
        for (const auto& entry : m_seconds) {
            const int threads = entry.first.second;
            if (entry.first.first == "traced/HL_Send") {
                const std::string label = "5. traced: HL_Send / two TWLog_Log, " + std::to_string(threads) + " thread" +
                                          (threads == 1 ? "" : "s");
                Ratio(lines, label, "traced/HL_Send", threads, "traced/TWLog_Log_x2", threads, 1.3);
            }
        }
        Ratio(lines, "6. large data: 64 KiB event record / memcpy", "record/EventLog_64KiB", 1, "record/memcpy", 1, 4.0);
        if (lines.empty()) {
            return;
        }
        std::fprintf(out, "\nRatios, each against its baseline in this run (goal in brackets):\n");
        for (const std::string& line : lines) {
            std::fprintf(out, "%s\n", line.c_str());
        }
        if (g_traced.ok) {
            std::fprintf(out, "   (the two records of one HL_Send: \"%s\" and \"%s\")\n",
                         Narrow(g_traced.entryLine).c_str(), Narrow(g_traced.exitLine).c_str());
        }
        if (g_discard.ok) {
            std::fprintf(out, "   (the record is %zu characters, %zu bytes in memory; memcpy copies that many bytes)\n",
                         g_discard.recordUnits, g_discard.recordUnits * sizeof(HL_WCHAR));
        }
    }

private:
    using Key = std::pair<std::string, int>;

    bool Seconds(const std::string& name, int threads, double& seconds) const
    {
        auto found = m_seconds.find({name, threads});
        if (found == m_seconds.end() || found->second.empty()) {
            return false;
        }
        std::vector<double> values = found->second;
        std::sort(values.begin(), values.end());
        seconds = values[values.size() / 2];
        return seconds > 0;
    }

    static std::string Line(const std::string& label, double ratio, const char* goal, bool met)
    {
        char text[160];
        if (goal == nullptr) {
            std::snprintf(text, sizeof text, "  %-58s %8.2f", label.c_str(), ratio);
        } else {
            std::snprintf(text, sizeof text, "  %-58s %8.2f  [%s] %s", label.c_str(), ratio, goal,
                          met ? "met" : "missed");
        }
        return text;
    }

    // A ratio of times per operation, whose goal is at most maxRatio (0:
    // shown without a goal).
    void Ratio(std::vector<std::string>& lines, const std::string& label, const std::string& name, int threads,
               const std::string& baseline, int baselineThreads, double maxRatio) const
    {
        double ours = 0;
        double theirs = 0;
        if (!Seconds(name, threads, ours) || !Seconds(baseline, baselineThreads, theirs)) {
            return;
        }
        const double ratio = ours / theirs;
        char goal[32];
        std::snprintf(goal, sizeof goal, "<= %.1f", maxRatio);
        lines.push_back(Line(label, ratio, maxRatio > 0 ? goal : nullptr, ratio <= maxRatio));
    }

    // Throughput at N threads over N times the throughput at 1; goal 0.8.
    void Scaling(std::vector<std::string>& lines, const std::string& label, const std::string& name) const
    {
        double one = 0;
        if (!Seconds(name, 1, one)) {
            return;
        }
        for (const auto& entry : m_seconds) {
            const int threads = entry.first.second;
            double many = 0;
            if (entry.first.first != name || threads == 1 || !Seconds(name, threads, many)) {
                continue;
            }
            const double ratio = (1.0 / many) / (threads * (1.0 / one));
            const std::string text = label + ", " + std::to_string(threads) + " threads / (" +
                                     std::to_string(threads) + " x 1 thread)";
            lines.push_back(Line(text, ratio, ">= 0.8", ratio >= 0.8));
        }
    }

    std::unique_ptr<benchmark::BenchmarkReporter> m_display;
    std::map<Key, std::vector<double>> m_seconds;
};

// The value of a --benchmark_... flag, read before benchmark::Initialize
// takes the flags out of argv; fallback when it is not given.
std::string FlagValue(int argc, char** argv, const std::string& name, const std::string& fallback)
{
    const std::string prefix = "--" + name + "=";
    std::string value = fallback;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
            value = argv[i] + prefix.size();
        }
    }
    return value;
}

// The reporter that the library itself would make from --benchmark_format
// and --benchmark_color; a program that brings its own display reporter
// has to make that choice itself. JSON or the console (the library's CSV
// reporter is deprecated; "csv" gets the console).
std::unique_ptr<benchmark::BenchmarkReporter> DisplayReporter(const std::string& format, const std::string& color)
{
    if (format == "json") {
        return std::make_unique<benchmark::JSONReporter>();
    }
    const bool colored = color == "auto" ? isatty(STDOUT_FILENO) != 0 : color == "true" || color == "yes" || color == "1";
    return std::make_unique<benchmark::ConsoleReporter>(colored ? benchmark::ConsoleReporter::OO_ColorTabular
                                                                : benchmark::ConsoleReporter::OO_Tabular);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string format = FlagValue(argc, argv, "benchmark_format", "console");
    const std::string color = FlagValue(argc, argv, "benchmark_color", "auto");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    std::string error;
    if (!g_stage.Make(error)) {
        std::fprintf(stderr, "hublane_bench: cannot stage the libraries: %s\n", error.c_str());
        g_stage.Remove();
        return 1;
    }
    // Tracewell reads these when the traced copy starts it: files in the
    // staging directory, rotated at 16 MiB keeping one, so that the disk
    // use stays bounded however long the runs are.
    const WString traceDir = Wide(g_stage.traceOut.string());
    const WString rotateBytes = HL_WTEXT("16777216");
    const WString keptFiles = HL_WTEXT("1");
    hublane::WriteEnvironment("TRACEWELL_DIR", &traceDir);
    hublane::WriteEnvironment("TRACEWELL_MAX_BYTES", &rotateBytes);
    hublane::WriteEnvironment("TRACEWELL_FILES", &keptFiles);

    if (!g_plain.Load(g_stage.plain)) {
        std::fprintf(stderr, "hublane_bench: cannot load Hublane with the benchmark module from %s\n",
                     g_stage.plain.string().c_str());
        g_plain.Unload();
        g_stage.Remove();
        return 1;
    }
    Register();
    std::fprintf(format == "json" ? stderr : stdout, "%u cores\n", std::thread::hardware_concurrency());
    CSummaryReporter reporter(DisplayReporter(format, color));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary(format == "json" ? stderr : stdout);
    benchmark::Shutdown();

    g_plain.Unload();
    g_crowded.hublane.Unload();
    g_traced.hublane.Unload();
    hublane::ReleaseLibrary(g_traced.tracewell);
    hublane::ReleaseLibrary(g_discard.library);
    g_stage.Remove();
    return 0;
}
