// Lines per second through TWLog_Log at 1, 4 and 8 threads, side by side
// with spdlog set up for the same durability and the same files: every
// line handed to the system before the call returns (a file sink flushed
// after every line), CSV records with a UTC timestamp, pid, tid and
// category, CR LF line ends, rotation at 16 MiB keeping one file. spdlog
// gets the line as UTF-8; Tracewell converts it from UTF-16 itself.
//
// After the runs, a summary gives Tracewell's rate over spdlog's for each
// thread count, from the medians of the repetitions, with the number of
// CPUs the run could use: the goal is 2 or more with the CPUs to spare,
// and 1.5 or more when the 8 threads share 2 CPUs (run-benchmarks.sh runs
// this program a second time pinned to 2 CPUs for that row).
#include "bench_support.h"
#include "platform/platform.h"

#include <hublane/tracelog.h>

#include <benchmark/benchmark.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using hublane::WString;

// A call record as Hublane writes it for HL_Send.
constexpr char kLine[] = "->,7,,CHublane::Send,7,1,0,7ffd5c3a1b20,10,7ffd5c3a1b18";
constexpr std::size_t kRotateBytes = 16u * 1024 * 1024;

TWLOG_LOG_FN g_log = nullptr;
std::shared_ptr<spdlog::logger> g_spdlog;
WString g_wideLine;

void BM_Tracewell(benchmark::State& state)
{
    const HL_WCHAR* category = HL_WTEXT("PORT");
    for (auto _ : state) {
        g_log(category, g_wideLine.c_str());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Tracewell)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_Spdlog(benchmark::State& state)
{
    for (auto _ : state) {
        g_spdlog->info(kLine);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Spdlog)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The console report, plus the rates kept for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto rate = run.counters.find("items_per_second");
            if (run.run_type == Run::RT_Iteration && rate != run.counters.end()) {
                const bool ours = run.benchmark_name().rfind("BM_Tracewell", 0) == 0;
                (ours ? m_tracewell : m_spdlog)[run.threads].push_back(rate->second.value);
            }
        }
    }
    void PrintSummary() const
    {
        const int cpus = hublane::bench::UsableCpus();
        std::printf("\nLines per second, Tracewell / spdlog (same durability), medians, %d usable CPU%s:\n", cpus,
                    cpus == 1 ? "" : "s");
        for (const auto& [threads, rates] : m_tracewell) {
            auto theirs = m_spdlog.find(threads);
            if (theirs == m_spdlog.end()) {
                continue;
            }
            const hublane::bench::CSpread ours = hublane::bench::Spread(rates);
            const hublane::bench::CSpread other = hublane::bench::Spread(theirs->second);
            if (other.median <= 0) {
                continue;
            }
            const double ratio = ours.median / other.median;
            std::printf("  %d thread%s: %s / %s lines/s = %.2fx", threads, threads == 1 ? " " : "s",
                        hublane::bench::SpreadText(ours, 1e-3, "k").c_str(),
                        hublane::bench::SpreadText(other, 1e-3, "k").c_str(), ratio);
            if (threads == 8) {
                const double goal = cpus <= 2 ? 1.5 : 2.0;
                std::printf("  [>= %.1f] %s", goal, ratio >= goal ? "met" : "missed");
            }
            std::printf("\n");
        }
    }

private:
    std::map<int, std::vector<double>> m_tracewell;
    std::map<int, std::vector<double>> m_spdlog;
};

}  // namespace

int main(int argc, char** argv)
{
    hublane::bench::StartThreading();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    const fs::path dir = fs::temp_directory_path() / ("hublane-bench-" + std::to_string(hublane::ProcessId()));
    fs::create_directories(dir / "tracewell");
    fs::create_directories(dir / "spdlog");

    const std::string tracewellPath = (dir / "tracewell").string();
    const WString tracewellDir(tracewellPath.begin(), tracewellPath.end());
    const WString rotateBytes = HL_WTEXT("16777216");
    const WString keptFiles = HL_WTEXT("1");
    hublane::WriteEnvironment("TRACEWELL_DIR", &tracewellDir);
    hublane::WriteEnvironment("TRACEWELL_MAX_BYTES", &rotateBytes);
    hublane::WriteEnvironment("TRACEWELL_FILES", &keptFiles);
    g_wideLine.assign(kLine, kLine + sizeof kLine - 1);

    const std::string built = TRACEWELL_LIBRARY_FILE;
    hublane::LibraryHandle library = hublane::LoadLibraryByPath(WString(built.begin(), built.end()));
    auto initialize = reinterpret_cast<TWLOG_INITIALIZE_FN>(hublane::ResolveEntry(library, "TWLog_Initialize"));
    auto terminate = reinterpret_cast<TWLOG_TERMINATE_FN>(hublane::ResolveEntry(library, "TWLog_Terminate"));
    g_log = reinterpret_cast<TWLOG_LOG_FN>(hublane::ResolveEntry(library, "TWLog_Log"));
    if (initialize == nullptr || terminate == nullptr || g_log == nullptr || initialize() != 0) {
        std::fprintf(stderr, "cannot start %s\n", built.c_str());
        return 1;
    }

    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((dir / "spdlog" / "bench.csv").string(),
                                                                       kRotateBytes, 1);
    g_spdlog = std::make_shared<spdlog::logger>("bench", sink);
    g_spdlog->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ,%P,%t,PORT,%v",
                                                                        spdlog::pattern_time_type::utc, "\r\n"));
    g_spdlog->flush_on(spdlog::level::trace);  // every line reaches the system

    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();

    terminate();
    hublane::ReleaseLibrary(library);
    g_spdlog.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    benchmark::Shutdown();
    return 0;
}
