// Test support for the fault tests that link the code under test directly:
// a connector object of their own, its modules (the six fakes) and, when
// traced, the capture trace-log library, all staged in one directory next
// to a small library that plays the library's own module.
#pragma once

#include "api/connector.h"
#include "fixtures/capture_tracelog/capture_log.h"
#include "fixtures/fake_module/fake_module_api.h"
#include "support/fake_module_fixture.h"
#include "log/log_wrapper.h"
#include "support/alloc_seam.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace hublane::test {

class ConnectorStage : public ::testing::Test {
protected:
    // Stages and loads the fakes (and the capture library when traced) and
    // makes the connector, with the binding started on the capture library
    // by the connector's own Initialize when traced, with no binding else.
    // The connector is initialised unless told otherwise.
    void Stage(bool traced, bool initialise = true)
    {
        std::vector<ModuleChoice> all;
        for (std::uint32_t type = HL_PORT_SERIAL; type <= HL_PORT_ETHERNET_DHCP; ++type) {
            all.push_back({type});
        }
        modules = StageModules(stage.Path(), all);
        for (const auto& [type, path] : modules) {
            fakes[type] = std::make_unique<FakeModule>(path);
            ASSERT_TRUE(fakes[type]->Loaded());
        }
        probe.Load(stage.Add(TestLibrary("probe_library", "Probe"), LibraryFileName("Probe")));
        ASSERT_TRUE(probe.Loaded());
        self = ModuleOfAddress(probe.Entry("Probe_Value"));
        ASSERT_NE(self, nullptr);
        if (traced) {
            ASSERT_TRUE(capture.Load(stage.Add(CaptureLog::Library(), LibraryFileName("Tracewell"))));
        }
        connector = std::make_unique<CHublane>(traced ? &logger : nullptr);
        if (initialise) {
            ASSERT_EQ(connector->Initialize(self), HL_OK);
        }
    }

    void TearDown() override
    {
        if (connector) {
            EXPECT_EQ(connector->Terminate(), HL_OK);
        }
    }

    FakeModule& Fake(std::uint32_t portType = HL_PORT_SERIAL) { return *fakes.at(portType); }

    HL_HANDLE OpenOk(std::uint32_t portType = HL_PORT_SERIAL)
    {
        HL_OPEN_PARAM param = Param(portType);
        HL_HANDLE handle = 0;
        EXPECT_EQ(connector->Open(&param, &handle), HL_OK);
        return handle;
    }

    // Declared in the order of need: the connector goes first, then the
    // binding (which releases the trace-log library), then the libraries.
    StagingDir stage{"fault"};
    StagedModules modules;
    std::map<std::uint32_t, std::unique_ptr<FakeModule>> fakes;
    LoadedLibrary probe;
    ModuleHandle self = nullptr;
    CaptureLog capture;
    CLogWrapper logger;
    std::unique_ptr<CHublane> connector;
};

// An event callback that counts its calls and answers 0x5A5A.
inline std::atomic<int> g_counted{0};
inline HL_RESULT CountCall(std::uint32_t, std::uint32_t, const std::uint32_t*, std::uint32_t, const void*, void*)
{
    ++g_counted;
    return 0x5A5Au;
}

// Runs call with its n-th allocation failing, for n = 1, 2, ... until a
// run sees no failure, and hands each run to check(injected). prepare runs
// before each run, with nothing armed. With blocksPerRun, every run must
// free what it allocated while armed; without, the test counts the blocks
// itself once its connections are gone (a run may grow a port's
// bookkeeping for good before the allocation that fails). Returns how many
// runs had a failure injected.
inline unsigned FailEachAllocationInTurn(
    const std::function<void()>& call, const std::function<void(bool injected)>& check, bool blocksPerRun,
    const std::function<void()>& prepare = [] {})
{
    for (unsigned n = 1;; ++n) {
        SCOPED_TRACE(::testing::Message() << "allocation " << n << " fails");
        prepare();
        const long liveBefore = LiveArmedBlocks();
        ArmAllocationFailure(n, 1);
        call();
        const bool injected = DisarmAllocationFailure();
        check(injected);
        if (blocksPerRun) {
            EXPECT_EQ(LiveArmedBlocks(), liveBefore) << "blocks left behind";
        }
        if (!injected || ::testing::Test::HasFailure() || n >= 2000) {
            ::testing::Test::RecordProperty("injected_runs", static_cast<int>(n - 1));
            return n - 1;
        }
    }
}

}  // namespace hublane::test
