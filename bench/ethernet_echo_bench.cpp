// 1 MiB sent in 4 KiB pieces and echoed back by hl-devsim on loopback:
// once through Hublane and HlEthernet (received bytes arrive as data
// events), once over a plain socket with a reader thread, the same shape
// as the module's. Hublane is loaded from the build directory, where the
// module lies next to it, as an application would find them. The summary
// gives HlEthernet's throughput over the plain socket's, from the medians
// of the repetitions (goal: 0.95 or more; the simulator echoes with
// TCP_NODELAY, so neither side waits on TCP's timers).
//
// The ratio compares the transports, so the measured Hublane run has
// tracing switched off (TRACEWELL_DIR=off), as the plain socket writes no
// trace either. A third row runs the same echo traced, for what the trace
// costs on top: every 4 KiB HL_Send writes two records and every data
// event one record with its data as hex, about 3 MiB of trace per MiB
// echoed, written by the sending thread and the module's reader before the
// echo can complete.
#include "bench_support.h"
#include "platform/platform.h"
#include "support/devsim_thread.h"
#include "support/wide_text.h"

#include <hublane/hublane.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace hublane;

constexpr std::size_t kTotal = 1u << 20;
constexpr std::size_t kChunk = 4096;
constexpr std::uint32_t kDataEvent = 0x10000001u;

// Counts received bytes; Wait returns once the count reaches the target.
class Arrivals {
public:
    void Add(std::size_t count)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_count += count;
        if (m_count >= m_target) {
            m_reached.notify_all();
        }
    }
    void Expect(std::size_t more)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_target = m_count + more;
    }
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_reached.wait_for(lock, std::chrono::seconds(30), [this] { return m_count >= m_target; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_reached;
    std::size_t m_count = 0;
    std::size_t m_target = 0;
};

// The simulator for a whole run: no time limit of its own that a long
// repetition could reach.
devsim::Options LongRun()
{
    devsim::Options options;
    options.maxSeconds = 3600;
    return options;
}

const std::string& Payload()
{
    static const std::string payload(kTotal, 'p');
    return payload;
}

void BM_PlainSocketEcho(benchmark::State& state)
{
    net::CNetSession session;
    test::SimThread sim(LongRun());
    net::CSocket socket;
    if (!sim.Ok() ||
        net::Connect(net::LoopbackEndpoint(false, sim.Port()), 5000, nullptr, socket) != net::NetStatus::Ok) {
        state.SkipWithError("no connection to the simulator");
        return;
    }
    socket.SetNoDelay(true);
    Arrivals arrivals;
    net::CInterrupt stop;
    std::thread reader([&] {
        std::string buffer(65536, '\0');
        for (;;) {
            std::size_t got = 0;
            if (socket.Receive(buffer.data(), buffer.size(), got, -1, &stop) != net::NetStatus::Ok) {
                return;
            }
            arrivals.Add(got);
        }
    });
    for (auto _ : state) {
        arrivals.Expect(kTotal);
        for (std::size_t offset = 0; offset < kTotal; offset += kChunk) {
            std::size_t sent = 0;
            socket.SendAll(Payload().data() + offset, kChunk, sent, -1, nullptr);
        }
        if (!arrivals.Wait()) {
            state.SkipWithError("the echo did not come back");
            break;
        }
    }
    stop.Signal();
    reader.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

HL_RESULT OnData(std::uint32_t code, std::uint32_t, const std::uint32_t*, std::uint32_t length, const void*,
                 void* userData)
{
    if (code == kDataEvent) {
        static_cast<Arrivals*>(userData)->Add(length);
    }
    return HL_OK;
}

template <class Fn>
Fn Export(LibraryHandle library, const char* name)
{
    return reinterpret_cast<Fn>(ResolveEntry(library, name));
}

// The trace directory of the traced row, set in main.
WString& TraceDirectory()
{
    static WString directory;
    return directory;
}

void HublaneEthernetEcho(benchmark::State& state, bool traced)
{
    // Tracewell reads the variable when Hublane starts it, at HL_Initialize.
    const WString off = HL_WTEXT("off");
    WriteEnvironment("TRACEWELL_DIR", traced ? &TraceDirectory() : &off);
    net::CNetSession session;
    test::SimThread sim(LongRun());
    LibraryHandle library = LoadLibraryByPath(test::Wide(HUBLANE_LIBRARY_FILE));
    if (!sim.Ok() || library == nullptr) {
        state.SkipWithError("no simulator or no Hublane library");
        return;
    }
    auto initialize = Export<decltype(&HL_Initialize)>(library, "HL_Initialize");
    auto terminate = Export<decltype(&HL_Terminate)>(library, "HL_Terminate");
    auto open = Export<decltype(&HL_Open)>(library, "HL_Open");
    auto lock = Export<decltype(&HL_Lock)>(library, "HL_Lock");
    auto send = Export<decltype(&HL_Send)>(library, "HL_Send");
    auto registerCallback = Export<decltype(&HL_RegisterCallback)>(library, "HL_RegisterCallback");
    initialize();
    const WString host = HL_WTEXT("127.0.0.1");
    HL_OPEN_PARAM param{sim.Port(), HL_PORT_ETHERNET, reinterpret_cast<std::uintptr_t>(host.c_str()), 0};
    HL_HANDLE handle = 0;
    Arrivals arrivals;
    if (open(&param, &handle) != HL_OK ||
        registerCallback(HL_EVENT_CLASS_DATA, handle, &OnData, &arrivals) != HL_OK || lock(handle) != HL_OK) {
        state.SkipWithError("HlEthernet did not connect (is it built next to Hublane?)");
        terminate();
        ReleaseLibrary(library);
        return;
    }
    for (auto _ : state) {
        arrivals.Expect(kTotal);
        for (std::size_t offset = 0; offset < kTotal; offset += kChunk) {
            std::uint32_t sent = 0;
            send(handle, 0, 0, Payload().data() + offset, kChunk, &sent);
        }
        if (!arrivals.Wait()) {
            state.SkipWithError("the echo did not come back");
            break;
        }
    }
    terminate();
    ReleaseLibrary(library);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_HublaneEthernetEcho(benchmark::State& state) { HublaneEthernetEcho(state, false); }
void BM_HublaneEthernetEchoTraced(benchmark::State& state) { HublaneEthernetEcho(state, true); }

BENCHMARK(BM_PlainSocketEcho)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HublaneEthernetEcho)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HublaneEthernetEchoTraced)->Unit(benchmark::kMillisecond)->UseRealTime();

// The console report, plus each repetition's time per echo for the summary.
class CSummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
                m_seconds[run.run_name.function_name].push_back(run.real_accumulated_time /
                                                                static_cast<double>(run.iterations));
            }
        }
    }
    void PrintSummary() const
    {
        auto plain = m_seconds.find("BM_PlainSocketEcho");
        auto ours = m_seconds.find("BM_HublaneEthernetEcho");
        if (plain == m_seconds.end() || ours == m_seconds.end()) {
            return;
        }
        const hublane::bench::CSpread plainSpread = hublane::bench::Spread(plain->second);
        const hublane::bench::CSpread oursSpread = hublane::bench::Spread(ours->second);
        if (oursSpread.median <= 0) {
            return;
        }
        const double ratio = plainSpread.median / oursSpread.median;
        std::printf("\n1 MiB echo, HlEthernet / plain socket throughput: %.2f  [>= 0.95] %s\n", ratio,
                    ratio >= 0.95 ? "met" : "missed");
        std::printf("       %s per MiB against %s\n", hublane::bench::SpreadText(oursSpread, 1e3, " ms").c_str(),
                    hublane::bench::SpreadText(plainSpread, 1e3, " ms").c_str());
        auto traced = m_seconds.find("BM_HublaneEthernetEchoTraced");
        if (traced != m_seconds.end()) {
            const hublane::bench::CSpread tracedSpread = hublane::bench::Spread(traced->second);
            std::printf("  traced (about 3 MiB of trace per MiB): %s per MiB, %.2f of the plain socket\n",
                        hublane::bench::SpreadText(tracedSpread, 1e3, " ms").c_str(),
                        tracedSpread.median > 0 ? plainSpread.median / tracedSpread.median : 0.0);
        }
    }

private:
    std::map<std::string, std::vector<double>> m_seconds;
};

}  // namespace

int main(int argc, char** argv)
{
    hublane::bench::StartThreading();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // Hublane finds Tracewell beside it: the traces of the traced row go to
    // a directory of this process's own, removed at the end.
    namespace fs = std::filesystem;
    const fs::path traceDir = fs::temp_directory_path() / ("hublane-bench-echo-" + std::to_string(ProcessId()));
    std::error_code ignored;
    fs::create_directories(traceDir, ignored);
    const std::string tracePath = traceDir.string();
    TraceDirectory().assign(tracePath.begin(), tracePath.end());
    CSummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    benchmark::Shutdown();
    fs::remove_all(traceDir, ignored);
    return 0;
}
