// The cost of Hublane's own path, each figure beside a fair baseline
// measured in the same run, so that the ratios mean something on a busy
// machine. Each baseline is written out here and does the steps that the
// library's guarantees need, with nothing extra:
//
//   overhead  HL_Send on a locked connection of a module that does nothing,
//             no trace-log library, beside "min_full": a gate entry and
//             exit counted in a per-thread shard, an open-addressing handle
//             look-up, a use-count increment and decrement, and a re-entrant
//             lock held around the control's virtual call; and from 1 to 8
//             threads, each on its own connection, for the scaling.
//   table     HL_Send in random order over 1,000, 10,000 and 100,000 open
//             connections, beside min_full over a flat table of as many
//             entries visited in the same order; and the memory that one
//             open connection costs.
//   events    a 16-byte data event raised through the connection's event
//             sink to a data callback, beside "spec_min": a use count, the
//             registry lock to find the class's entry, and the entry's lock
//             held across the callback; and from 1 to 8 threads, each
//             raising on its own port.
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
// Thread counts stop at the CPUs the run may use (its affinity mask). After
// the runs a summary prints every ratio with its goal, from the medians of
// the repetitions.
#include "bench_support.h"
#include "log/log_wrapper.h"
#include "platform/platform.h"
#include "platform/utf.h"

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
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <unistd.h>
#if defined(__GLIBC__)
#  include <malloc.h>
#endif

namespace {

namespace fs = std::filesystem;
using hublane::LibraryHandle;
using hublane::WString;

constexpr std::uint32_t kPortType = HL_PORT_PARALLEL;
constexpr std::uint32_t kDataEvent = 0x10000001u;
constexpr std::uint32_t kSendLength = 16;
constexpr std::uint32_t kEventLength = 16;
constexpr std::uint32_t kRecordDataLength = 64u * 1024;
constexpr std::size_t kCrowdSizes[] = {1000, 10000, 100000};
constexpr std::size_t kOrderLength = std::size_t{1} << 20;  // the random visiting order, cycled
const HL_WCHAR* const kCategory = HL_WTEXT("PORT");

// The paths and records of this program between UTF-8 and wide text.
WString Wide(const std::string& text) { return hublane::utf::ToUtf16(text); }
std::string Narrow(const WString& text) { return hublane::utf::ToUtf8(text); }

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
    fs::path plain;                            // Hublane + module
    fs::path crowded[std::size(kCrowdSizes)];  // Hublane + module, one copy per crowd size
    fs::path traced;                           // Hublane + module + Tracewell
    fs::path discard;                          // the discarding trace-log library as Tracewell
    fs::path traceOut;                         // TRACEWELL_DIR

    bool Make(std::string& error)
    {
        root = fs::temp_directory_path() / ("hublane-bench-calls-" + std::to_string(hublane::ProcessId()));
        plain = root / "plain";
        for (std::size_t i = 0; i < std::size(kCrowdSizes); ++i) {
            crowded[i] = root / ("crowded-" + std::to_string(kCrowdSizes[i]));
        }
        traced = root / "traced";
        discard = root / "discard";
        traceOut = root / "trace-out";
        try {
            fs::remove_all(root);
            for (const fs::path& dir : {plain, traced, discard, traceOut}) {
                fs::create_directories(dir);
            }
            for (const fs::path& dir : crowded) {
                fs::create_directories(dir);
            }
            // Copies, not links: the loader tells libraries apart by file,
            // and each copy of Hublane must have its own state and load the
            // modules beside itself.
            const fs::path hublaneFile = HUBLANE_LIBRARY_FILE;
            const fs::path moduleFile = BENCH_MODULE_FILE;
            std::vector<fs::path> copies{plain, traced};
            copies.insert(copies.end(), std::begin(crowded), std::end(crowded));
            for (const fs::path& dir : copies) {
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
    double bytesPerConnection = 0;   // memory the opens took, per connection
} g_crowded[std::size(kCrowdSizes)];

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

// ---- min_full: the fair baseline of a call -----------------------------------

// A gate that counts calls in flight per thread, on shards of their own
// cache line, as a library gate can; the exclusive side would sum them.
struct alignas(64) CFairShard {
    std::atomic<std::int64_t> calls{0};
};
constexpr std::size_t kFairShards = 64;
CFairShard g_fairShards[kFairShards];
std::atomic<std::size_t> g_nextFairShard{0};

CFairShard& FairShard()
{
    thread_local CFairShard* shard = &g_fairShards[g_nextFairShard.fetch_add(1) % kFairShards];
    return *shard;
}

// A connection as the baseline keeps it: the use count, the operation lock
// and the control, on lines of their own.
struct alignas(64) CFairPort {
    std::atomic<std::uint32_t> uses{0};
    hublane::CCriticalSection operation;
    CNoOp* control = nullptr;
};

// The same connection in Hublane's memory layout, for the rows that tell
// the layout's share of the random-order gap from the code's: a port of
// 256 bytes whose call fields are on its third line (the first two hold
// what only a close touches), and a control object of its own, made just
// before the port as a module's CreateControl makes it. The same steps as
// CFairPort.
struct alignas(64) CWideFairPort {
    unsigned char closeOnly[128] = {};
    std::atomic<std::uint32_t> uses{0};
    CNoOp* control = nullptr;
    hublane::CCriticalSection operation;
    unsigned char callOnly[48] = {};
};
static_assert(sizeof(CWideFairPort) == 256);

// A control of its own per connection, as large as the bench module's.
class CNoOpOwn final : public CNoOp {
public:
    HL_RESULT Send(std::uint32_t, std::uint32_t, const void*, std::uint32_t, std::uint32_t*) override
    {
        return HL_OK;
    }

private:
    [[maybe_unused]] void* m_module = nullptr;
    [[maybe_unused]] void* m_sink = nullptr;
    [[maybe_unused]] HL_HANDLE m_handle = 0;
};

// Handle to connection, open addressing with linear probing, at most half
// full. Filled before the timing starts and only read while it runs.
template <class Port>
class CFlatTable {
public:
    explicit CFlatTable(std::size_t entries)
    {
        std::size_t capacity = 16;
        while (capacity < entries * 2) {
            capacity *= 2;
        }
        m_slots.resize(capacity);
        m_mask = capacity - 1;
    }
    void Insert(HL_HANDLE handle, Port* port)
    {
        std::size_t index = Hash(handle);
        while (m_slots[index].port != nullptr) {
            index = (index + 1) & m_mask;
        }
        m_slots[index] = {handle, port};
    }
    Port* Find(HL_HANDLE handle) const
    {
        for (std::size_t index = Hash(handle);; index = (index + 1) & m_mask) {
            const CSlot& slot = m_slots[index];
            if (slot.handle == handle || slot.port == nullptr) {
                return slot.port;
            }
        }
    }

private:
    struct CSlot {
        HL_HANDLE handle = 0;
        Port* port = nullptr;
    };
    std::size_t Hash(HL_HANDLE handle) const
    {
        return static_cast<std::size_t>((handle * 0x9E3779B97F4A7C15ull) >> 32) & m_mask;
    }
    std::vector<CSlot> m_slots;
    std::size_t m_mask = 0;
};

// One call through the baseline's steps.
template <class Port>
HL_RESULT FairSend(const CFlatTable<Port>& table, HL_HANDLE handle, const unsigned char* buffer,
                   std::uint32_t* word)
{
    CFairShard& shard = FairShard();
    shard.calls.fetch_add(1, std::memory_order_acq_rel);
    HL_RESULT result = HL_ERR_INVALID_HANDLE;
    if (Port* port = table.Find(handle)) {
        port->uses.fetch_add(1, std::memory_order_acq_rel);
        port->operation.Enter();
        benchmark::DoNotOptimize(port->control);
        result = port->control->Send(0, 0, buffer, kSendLength, word);
        port->operation.Leave();
        port->uses.fetch_sub(1, std::memory_order_acq_rel);
    }
    shard.calls.fetch_sub(1, std::memory_order_acq_rel);
    return result;
}

// The visiting order of the random-order rows: the same pseudo-random
// sequence of indices for Hublane and for the baseline.
const std::vector<std::uint32_t>& RandomOrder()
{
    static const std::vector<std::uint32_t> order = [] {
        std::mt19937 random(20261225u);
        std::vector<std::uint32_t> values(kOrderLength);
        for (std::uint32_t& value : values) {
            value = random();
        }
        return values;
    }();
    return order;
}

// min_full over `connections` entries, handles 1 to N as Hublane hands
// them out; one entry (this thread's own) when connections is 0, for the
// overhead and scaling rows. The random rows read each handle from an
// array of the handles, as the Hublane rows read theirs. With CWideFairPort,
// every connection has a control of its own, made just before its port.
template <class Port = CFairPort>
void BM_MinFull(benchmark::State& state, std::size_t connections)
{
    constexpr bool kOwnControls = std::is_same_v<Port, CWideFairPort>;
    const std::size_t count = connections == 0 ? 1 : connections;
    CFlatTable<Port> table(count);
    std::vector<std::unique_ptr<CNoOpOwn>> controls;
    std::vector<std::unique_ptr<Port>> ports;
    std::vector<HL_HANDLE> handles;
    ports.reserve(count);
    handles.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        CNoOp* control = (i & 1) == 0 ? static_cast<CNoOp*>(&g_noOpFirst) : &g_noOpSecond;
        if constexpr (kOwnControls) {
            controls.push_back(std::make_unique<CNoOpOwn>());
            control = controls.back().get();
        }
        ports.push_back(std::make_unique<Port>());
        ports.back()->control = control;
        handles.push_back(static_cast<HL_HANDLE>(i + 1));
        table.Insert(handles.back(), ports.back().get());
    }
    const std::vector<std::uint32_t>& order = RandomOrder();
    std::uint32_t word = 0;
    const unsigned char* buffer = Bytes(kSendLength);
    std::size_t step = 0;
    for (auto _ : state) {
        const HL_HANDLE handle = connections == 0 ? 1 : handles[order[step++ & (kOrderLength - 1)] % count];
        if (FairSend(table, handle, buffer, &word) != HL_OK) {
            state.SkipWithError("the baseline's look-up failed");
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

// The memory the process has taken for its data, in bytes (0 when the
// system does not tell): with glibc the heap's blocks in use, small and
// mapped; elsewhere the resident size, which grows less when the opens
// reuse pages that benchmarks before them freed (in random interleaving it
// ranged from 300 to 720 bytes per connection for the same build).
double MemoryInUse()
{
#if defined(__GLIBC__)
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
#else
    std::ifstream statm("/proc/self/statm");
    double pages = 0;
    double resident = 0;
    if (!(statm >> pages >> resident)) {
        return 0;
    }
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
#endif
}

void SetUpCrowded(std::size_t which)
{
    CCrowded& crowd = g_crowded[which];
    if (!crowd.hublane.Load(g_stage.crowded[which])) {
        return;
    }
    const std::size_t count = kCrowdSizes[which];
    crowd.handles.reserve(count);
    const double before = MemoryInUse();
    HL_OPEN_PARAM param{1, kPortType, 0, 0};
    for (std::size_t i = 0; i < count; ++i) {
        HL_HANDLE handle = 0;
        if (crowd.hublane.open(&param, &handle) != HL_OK || crowd.hublane.lock(handle) != HL_OK) {
            return;
        }
        crowd.handles.push_back(handle);
    }
    const double after = MemoryInUse();
    crowd.bytesPerConnection = before > 0 && after > before ? (after - before) / static_cast<double>(count) : 0;
    crowd.ok = true;
}

// HL_Send over every open connection of the crowd, in the random order.
void BM_CrowdedSend(benchmark::State& state, std::size_t which)
{
    CCrowded& crowd = g_crowded[which];
    std::call_once(crowd.once, SetUpCrowded, which);
    if (!crowd.ok) {
        state.SkipWithError("cannot open the connections");
        return;
    }
    const std::vector<std::uint32_t>& order = RandomOrder();
    const std::size_t count = crowd.handles.size();
    std::uint32_t word = 0;
    const unsigned char* buffer = Bytes(kSendLength);
    std::size_t step = 0;
    for (auto _ : state) {
        const HL_HANDLE handle = crowd.handles[order[step++ & (kOrderLength - 1)] % count];
        if (crowd.hublane.send(handle, 0, 0, buffer, kSendLength, &word) != HL_OK) {
            state.SkipWithError("HL_Send failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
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

// spec_min: what routing an event needs: the port's use count, the registry
// lock to find the class's entry, and the entry's lock held across the
// callback (the registry lock is let go first, so that other classes are
// not held up).
struct CFairEntry {
    hublane::CCriticalSection lock;
    HL_EVENT_CALLBACK callback = nullptr;
    void* userData = nullptr;
};
struct CFairEventPort {
    std::atomic<std::uint32_t> uses{0};
    hublane::CCriticalSection registry;
    CFairEntry entries[4];
};

HL_RESULT FairEvent(CFairEventPort& port, std::uint32_t code, const void* data, std::uint32_t length)
{
    port.uses.fetch_add(1, std::memory_order_acq_rel);
    const std::uint32_t eventClass = (code & 0x80000000u) != 0   ? HL_EVENT_CLASS_MODULE
                                     : (code & 0x10000000u) != 0 ? HL_EVENT_CLASS_DATA
                                     : (code & 0x40000000u) != 0 ? HL_EVENT_CLASS_STATUS
                                                                 : 1u;
    HL_RESULT result = HL_OK;
    port.registry.Enter();
    CFairEntry& entry = port.entries[eventClass];
    entry.lock.Enter();
    port.registry.Leave();
    if (entry.callback != nullptr) {
        result = entry.callback(code, 0, nullptr, length, data, entry.userData);
    }
    entry.lock.Leave();
    port.uses.fetch_sub(1, std::memory_order_acq_rel);
    return result;
}

void BM_SpecMinEvent(benchmark::State& state)
{
    CEventCount count;
    CFairEventPort port;
    port.entries[HL_EVENT_CLASS_DATA].callback = &OnData;
    port.entries[HL_EVENT_CLASS_DATA].userData = &count;
    const unsigned char* data = Bytes(kEventLength);
    for (auto _ : state) {
        benchmark::DoNotOptimize(port.entries[HL_EVENT_CLASS_DATA].callback);
        if (FairEvent(port, kDataEvent, data, kEventLength) != HL_OK) {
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
    return g_stage.traceOut /
           (Narrow(hublane::ProcessName()) + "-" + std::to_string(hublane::ProcessId()) + ".csv");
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
    g_traced.tracewell =
        hublane::LoadLibraryByPath(Wide((g_stage.traced / LibraryFileName("Tracewell")).string()));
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
    g_discard.library =
        hublane::LoadLibraryByPath(Wide((g_stage.discard / LibraryFileName("Tracewell")).string()));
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

std::string CrowdName(const char* prefix, std::size_t which)
{
    return std::string(prefix) + std::to_string(kCrowdSizes[which]);
}

void Register()
{
    using benchmark::RegisterBenchmark;
    using hublane::bench::ThreadCounts;
    RegisterBenchmark("overhead/min_full", BM_MinFull<>, std::size_t{0})->UseRealTime();
    auto* send = RegisterBenchmark("overhead/HL_Send", BM_Send, &g_plain)->UseRealTime();
    for (int n : ThreadCounts({1, 2, 4, 8})) {
        send->Threads(n);
    }
    for (std::size_t which = 0; which < std::size(kCrowdSizes); ++which) {
        RegisterBenchmark(CrowdName("table/min_full_random/", which).c_str(), BM_MinFull<>, kCrowdSizes[which])
            ->UseRealTime();
        RegisterBenchmark(CrowdName("table/min_full_wide_random/", which).c_str(), BM_MinFull<CWideFairPort>,
                          kCrowdSizes[which])
            ->UseRealTime();
        RegisterBenchmark(CrowdName("table/HL_Send_random/", which).c_str(), BM_CrowdedSend, which)->UseRealTime();
    }
    RegisterBenchmark("events/spec_min", BM_SpecMinEvent)->UseRealTime();
    auto* events = RegisterBenchmark("events/port", BM_PortEvent)->UseRealTime();
    for (int n : ThreadCounts({1, 2, 4, 8})) {
        events->Threads(n);
    }
    auto* traced = RegisterBenchmark("traced/HL_Send", BM_TracedSend)->UseRealTime();
    auto* lines = RegisterBenchmark("traced/TWLog_Log_x2", BM_TracewellLines)->UseRealTime();
    for (int n : ThreadCounts({1, 8})) {
        traced->Threads(n);
        lines->Threads(n);
    }
    RegisterBenchmark("record/EventLog_64KiB", BM_EventRecord)->UseRealTime()->Unit(benchmark::kMicrosecond);
    RegisterBenchmark("record/memcpy", BM_RecordMemcpy)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

// Passes every report on to the reporter that --benchmark_format chose and
// keeps the wall time per operation of every repetition for the summary,
// which works from their median and shows their spread.
class CSummaryReporter : public benchmark::BenchmarkReporter {
public:
    explicit CSummaryReporter(std::unique_ptr<benchmark::BenchmarkReporter> display)
        : m_display(std::move(display))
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
            m_seconds[{run.run_name.function_name, run.threads}].push_back(run.real_accumulated_time /
                                                                           static_cast<double>(run.iterations));
        }
    }

    void Finalize() override { m_display->Finalize(); }

    // The ratios that the runs allow, to out (stdout beside the console
    // report; stderr when stdout carries JSON).
    void PrintSummary(std::FILE* out) const
    {
        std::vector<std::string> lines;
        Ratio(lines, "1. call: HL_Send / min_full", "overhead/HL_Send", 1, "overhead/min_full", 1, 1.5);
        Scaling(lines, "2. scaling: HL_Send", "overhead/HL_Send");
        const double goals[std::size(kCrowdSizes)] = {0, 1.2, 1.5};
        for (std::size_t which = std::size(kCrowdSizes); which-- > 0;) {
            Ratio(lines, "3. random order over " + std::to_string(kCrowdSizes[which]) + " / flat table",
                  CrowdName("table/HL_Send_random/", which), 1, CrowdName("table/min_full_random/", which), 1,
                  goals[which]);
            Ratio(lines, "   the same / flat table in Hublane's memory layout",
                  CrowdName("table/HL_Send_random/", which), 1, CrowdName("table/min_full_wide_random/", which), 1,
                  0);
        }
        Ratio(lines, "4. events: through the port / spec_min", "events/port", 1, "events/spec_min", 1, 1.5);
        Scaling(lines, "   events: through the port", "events/port");
        for (const auto& entry : m_seconds) {
            const int threads = entry.first.second;
            if (entry.first.first == "traced/HL_Send") {
                const std::string label = "5. traced: HL_Send / two TWLog_Log, " + std::to_string(threads) +
                                          " thread" + (threads == 1 ? "" : "s");
                Ratio(lines, label, "traced/HL_Send", threads, "traced/TWLog_Log_x2", threads, 1.15);
            }
        }
        Ratio(lines, "6. large data: 64 KiB event record / memcpy", "record/EventLog_64KiB", 1, "record/memcpy", 1,
              3.0);
        const CCrowded& largest = g_crowded[std::size(kCrowdSizes) - 1];
        if (largest.ok && largest.bytesPerConnection > 0) {
            char goal[32];
            std::snprintf(goal, sizeof goal, "<= %.0f B", kBytesPerConnectionGoal);
            lines.push_back(Line("7. memory per open connection (bytes, " +
                                     std::to_string(kCrowdSizes[std::size(kCrowdSizes) - 1]) + " open)",
                                 largest.bytesPerConnection, goal,
                                 largest.bytesPerConnection <= kBytesPerConnectionGoal));
        }
        if (lines.empty()) {
            return;
        }
        std::fprintf(out, "\nRatios of medians, each against its baseline in this run (goal in brackets):\n");
        for (const std::string& line : lines) {
            std::fprintf(out, "%s\n", line.c_str());
        }
        if (g_traced.ok) {
            std::fprintf(out, "   (the two records of one HL_Send: \"%s\" and \"%s\")\n",
                         Narrow(g_traced.entryLine).c_str(), Narrow(g_traced.exitLine).c_str());
        }
        if (g_discard.ok) {
            std::fprintf(out,
                         "   (the record is %zu characters, %zu bytes in memory; memcpy copies that many bytes)\n",
                         g_discard.recordUnits, g_discard.recordUnits * sizeof(HL_WCHAR));
        }
    }

private:
    using Key = std::pair<std::string, int>;
    static constexpr double kBytesPerConnectionGoal = 560;

    bool Spread(const std::string& name, int threads, hublane::bench::CSpread& spread) const
    {
        auto found = m_seconds.find({name, threads});
        if (found == m_seconds.end() || found->second.empty()) {
            return false;
        }
        spread = hublane::bench::Spread(found->second);
        return spread.median > 0;
    }

    static std::string Line(const std::string& label, double ratio, const char* goal, bool met)
    {
        char text[200];
        if (goal == nullptr) {
            std::snprintf(text, sizeof text, "  %-58s %8.2f", label.c_str(), ratio);
        } else {
            std::snprintf(text, sizeof text, "  %-58s %8.2f  [%s] %s", label.c_str(), ratio, goal,
                          met ? "met" : "missed");
        }
        return text;
    }

    // A ratio of the median times per operation, whose goal is at most
    // maxRatio (0: shown without a goal), and below it both figures with
    // their spread in nanoseconds.
    void Ratio(std::vector<std::string>& lines, const std::string& label, const std::string& name, int threads,
               const std::string& baseline, int baselineThreads, double maxRatio) const
    {
        hublane::bench::CSpread ours;
        hublane::bench::CSpread theirs;
        if (!Spread(name, threads, ours) || !Spread(baseline, baselineThreads, theirs)) {
            return;
        }
        const double ratio = ours.median / theirs.median;
        char goal[32];
        std::snprintf(goal, sizeof goal, "<= %.2f", maxRatio);
        lines.push_back(Line(label, ratio, maxRatio > 0 ? goal : nullptr, ratio <= maxRatio));
        lines.push_back("       " + hublane::bench::SpreadText(ours, 1e9, " ns") + " against " +
                        hublane::bench::SpreadText(theirs, 1e9, " ns"));
    }

    // Throughput at N threads over N times the throughput at 1; goal 0.9.
    void Scaling(std::vector<std::string>& lines, const std::string& label, const std::string& name) const
    {
        hublane::bench::CSpread one;
        if (!Spread(name, 1, one)) {
            return;
        }
        for (const auto& entry : m_seconds) {
            const int threads = entry.first.second;
            hublane::bench::CSpread many;
            if (entry.first.first != name || threads == 1 || !Spread(name, threads, many)) {
                continue;
            }
            const double ratio = (1.0 / many.median) / (threads * (1.0 / one.median));
            const std::string text =
                label + ", " + std::to_string(threads) + " threads / (" + std::to_string(threads) + " x 1 thread)";
            lines.push_back(Line(text, ratio, ">= 0.90", ratio >= 0.9));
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
    const bool colored =
        color == "auto" ? isatty(STDOUT_FILENO) != 0 : color == "true" || color == "yes" || color == "1";
    return std::make_unique<benchmark::ConsoleReporter>(colored ? benchmark::ConsoleReporter::OO_ColorTabular
                                                                : benchmark::ConsoleReporter::OO_Tabular);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string format = FlagValue(argc, argv, "benchmark_format", "console");
    const std::string color = FlagValue(argc, argv, "benchmark_color", "auto");
    hublane::bench::StartThreading();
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
    std::fprintf(format == "json" ? stderr : stdout, "%d usable CPUs\n", hublane::bench::UsableCpus());
    CSummaryReporter reporter(DisplayReporter(format, color));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary(format == "json" ? stderr : stdout);
    benchmark::Shutdown();

    g_plain.Unload();
    for (CCrowded& crowd : g_crowded) {
        crowd.hublane.Unload();
    }
    g_traced.hublane.Unload();
    hublane::ReleaseLibrary(g_traced.tracewell);
    hublane::ReleaseLibrary(g_discard.library);
    g_stage.Remove();
    return 0;
}
