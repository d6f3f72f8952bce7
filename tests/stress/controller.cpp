// The controller: HL_Terminate / HL_Initialize cycles while everything else
// runs, a module refusing "Initialize" now and then, and every two seconds
// a cycle with all other threads parked, when the library must be at rest:
// no call without its exit line, every control deleted before its module's
// "Terminate", none left live, none called after its deletion.
#include "stress/actors.h"
#include "stress/calls.h"

#include <chrono>
#include <thread>

namespace hublane::stress {

namespace {

using namespace std::chrono_literals;

// Paces the controller; ends early when the run stops.
void Pause(const World& world, std::chrono::milliseconds length)
{
    const auto end = std::chrono::steady_clock::now() + length;
    while (!world.stop.load() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(2ms);
    }
}

class Controller {
public:
    Controller(World& world, TraceChecker& trace)
        : m_world(world), m_trace(trace), m_rng(ThreadRandom(world.options.seed, 1))
    {
        for (std::uint32_t type = 1; type <= kPortTypes; ++type) {
            m_terminateCalls[type] = world.fakes[type]->TerminateCalls();
        }
    }

    void Run()
    {
        BoardMember member("controller", 0);
        auto lastRest = std::chrono::steady_clock::now();
        while (!m_world.stop.load()) {
            Pause(m_world, std::chrono::milliseconds(10 + m_rng() % 120));
            if (m_world.stop.load()) {
                break;
            }
            const bool atRest = std::chrono::steady_clock::now() - lastRest > 2s;
            if (atRest) {
                m_world.quiesce.StopAll();
                {
                    Step step("checking the trace at rest");
                    m_trace.Drain();
                    m_trace.CheckNoOpenCalls("with every thread parked");
                    // Every event raised so far has come back.
                    m_world.deliveries.Clear();
                }
            }
            Cycle();
            if (atRest) {
                ++m_world.counters.quiesces;
                m_world.quiesce.Resume();
                lastRest = std::chrono::steady_clock::now();
            }
        }
    }

private:
    void Cycle()
    {
        const std::uint64_t seq = m_world.cycleSeq.load();
        const std::uint64_t epoch = seq / 4;
        {
            // No module-level registration runs across the HL_Terminate that
            // ends them all.
            std::lock_guard<std::recursive_mutex> lock(m_world.moduleRegMutex);
            m_world.cycleSeq.store(seq + 1);
            const HL_RESULT result = Invoke("HL_Terminate", 0, [&] { return m_world.api().Terminate(); });
            m_world.Check("HL_Terminate", 0, result, {Outcome::Ok});
            m_world.terminatedEpoch.store(epoch);
            StoreMax(m_world.moduleDeadBelow, m_world.GenFloor());
        }
        m_world.cycleSeq.store(seq + 2);
        CheckModulesAfterTerminate(m_world, "after HL_Terminate");
        CheckTerminateCalls(epoch);

        // Now and then one module refuses to start for the next epoch.
        if (m_rng() % 5 == 0) {
            const std::uint32_t type = 1 + static_cast<std::uint32_t>(m_rng() % kPortTypes);
            m_world.downIn[type].store(epoch + 2);
            m_world.fakes[type]->SetResultOnce(test::FakeOp::Initialize, RefusalCode(FAKE_MODULE_OP_INITIALIZE));
        }
        Pause(m_world, std::chrono::milliseconds(m_rng() % 20));
        m_world.cycleSeq.store(seq + 3);
        const HL_RESULT result = Invoke("HL_Initialize", 0, [&] { return m_world.api().Initialize(); });
        m_world.Check("HL_Initialize", 0, result, {Outcome::Ok});
        m_world.cycleSeq.store(seq + 4);
        ++m_world.counters.cycles;
    }

    // Each module that served the epoch got exactly one "Terminate"; one
    // that refused to start got none.
    void CheckTerminateCalls(std::uint64_t epoch)
    {
        for (std::uint32_t type = 1; type <= kPortTypes; ++type) {
            const unsigned calls = m_world.fakes[type]->TerminateCalls();
            const unsigned expected = m_world.downIn[type].load() == epoch + 1 ? 0u : 1u;
            if (calls - m_terminateCalls[type] != expected) {
                m_world.report.Violation(
                    "module", "the module of type %u got %u \"Terminate\" calls in epoch %llu, not %u", type,
                    calls - m_terminateCalls[type], static_cast<unsigned long long>(epoch), expected);
            }
            m_terminateCalls[type] = calls;
        }
    }

    World& m_world;
    TraceChecker& m_trace;
    Rng m_rng;
    std::array<unsigned, kPortTypes + 1> m_terminateCalls{};
};

}  // namespace

void CheckModulesAfterTerminate(World& world, const char* when)
{
    for (std::uint32_t type = 1; type <= kPortTypes; ++type) {
        FakeModule& fake = *world.fakes[type];
        if (const unsigned live = fake.ControlsLiveAtTerminate(); live != 0) {
            world.report.Violation("controls",
                                   "%s: the module of type %u had %u controls live at its \"Terminate\"", when,
                                   type, live);
        }
        if (const unsigned live = fake.LiveControls(); live != 0) {
            world.report.Violation("controls", "%s: the module of type %u has %u controls live", when, type, live);
        }
        if (const unsigned late = fake.LateCalls(); late != world.lateCallsSeen[type]) {
            world.report.Violation("controls",
                                   "%s: the module of type %u counted %u calls on deleted controls or deletions "
                                   "of controls not live",
                                   when, type, late - world.lateCallsSeen[type]);
            world.lateCallsSeen[type] = late;
        }
    }
}

void RunController(World& world, TraceChecker& trace) { Controller(world, trace).Run(); }

}  // namespace hublane::stress
