// hublane_stress: a seeded, bounded concurrency stress run of the library
// on the fake module fixture. Application threads, module threads and a
// controller that cycles HL_Terminate / HL_Initialize work at once; every
// result, callback, event and trace line is checked as it comes, and a
// watchdog turns any hang into a failure. Exit code 0: no violation; 1:
// violations; 2: the fixture could not start; 3: a hang.
#include "stress/actors.h"
#include "stress/calls.h"

#include <cinttypes>
#include <cstdio>
#include <thread>
#include <vector>

namespace hublane::stress {

void RunTraceThread(World& world, TraceChecker& trace)
{
    BoardMember member("trace checker", 0);
    while (!world.stop.load()) {
        {
            Step step("checking trace lines");
            trace.Drain();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

namespace {

int RunStress(const Options& options)
{
    std::printf("hublane_stress: seed %" PRIu64 ", %u s, %u application threads\n", options.seed, options.seconds,
                options.threads);
    std::fflush(stdout);
    World world(options);
    g_world = &world;
    Watchdog watchdog(std::chrono::seconds(options.hangSeconds),
                      std::chrono::seconds(options.seconds + 3 * options.hangSeconds + 60));
    BoardMember member("main", 0);
    {
        Step step("starting the fixture");
        std::string error;
        if (!world.Start(error)) {
            std::fprintf(stderr, "hublane_stress: %s\n", error.c_str());
            return 2;
        }
    }
    TraceChecker trace(world);
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < options.threads; ++i) {
        workers.emplace_back(RunApplicationThread, std::ref(world), i);
    }
    for (std::uint32_t type = 1; type <= kPortTypes; ++type) {
        workers.emplace_back(RunModuleThread, std::ref(world), type);
    }
    std::thread controller(RunController, std::ref(world), std::ref(trace));
    std::thread tracer(RunTraceThread, std::ref(world), std::ref(trace));
    // The run's length is no step: the watchdog's deadline bounds it.
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    {
        Step step("stopping every thread");
        world.stop.store(true);
        controller.join();
        for (std::thread& worker : workers) {
            worker.join();
        }
        tracer.join();
        for (std::uint32_t type = 1; type <= kPortTypes; ++type) {
            world.fakes[type]->JoinAll();
        }
    }
    trace.Drain();
    trace.CheckNoOpenCalls("after every thread ended");
    {
        // Nothing is in flight now: the exclusive section starts at once.
        Step step("the final HL_Terminate");
        world.cycleSeq.store(world.cycleSeq.load() + 1);
        world.Check("HL_Terminate", 0, world.api().Terminate(), {Outcome::Ok}, "at the end");
    }
    CheckModulesAfterTerminate(world, "after the final HL_Terminate");
    trace.Drain();
    trace.CheckNoOpenCalls("after the final HL_Terminate");
    for (std::uint32_t kind = 0; kind < FAKE_MODULE_OP_COUNT; ++kind) {
        const std::uint64_t seen = world.refusalsSeen[kind].load();
        const std::uint64_t scripted = world.refusalsScripted[kind].load();
        if (seen > scripted) {
            world.report.Violation(
                "result", "the refusal of kind %u came back %llu times but was scripted %llu times", kind,
                static_cast<unsigned long long>(seen), static_cast<unsigned long long>(scripted));
        }
    }
    {
        // Unloading waits for every call still inside the library.
        Step step("unloading the library");
        world.hublane.Unload();
    }

    const Counters& c = world.counters;
    std::printf("hublane_stress: seed %" PRIu64 ": %" PRIu64 " calls (%" PRIu64 " from callbacks), %" PRIu64
                " connections, %" PRIu64 " events raised, %" PRIu64 " callbacks, %" PRIu64
                " calls held in a module, %" PRIu64 " terminate/initialize cycles (%" PRIu64 " at rest), %" PRIu64
                " trace lines (%" PRIu64 " event records), %" PRIu64 " violations\n",
                options.seed, c.calls.load(), c.callbackCalls.load(), c.connections.load(), c.eventsRaised.load(),
                c.callbacks.load(), c.blocked.load(), c.cycles.load(), c.quiesces.load(), c.traceLines.load(),
                c.eventRecords.load(), world.report.Violations());
    std::fflush(stdout);
    g_world = nullptr;
    return world.report.Violations() == 0 ? 0 : 1;
}

}  // namespace

}  // namespace hublane::stress

int main(int argc, char** argv)
{
    hublane::stress::Options options;
    std::string message;
    if (!hublane::stress::ParseOptions(argc, argv, options, message)) {
        std::fputs(message.c_str(), stderr);
        return 2;
    }
    return hublane::stress::RunStress(options);
}
