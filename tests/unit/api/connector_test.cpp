// The connector's call frame without any library loaded: every method, on
// every path, leaves the counts of calls in flight and in the library at 0.
#include "api/connector.h"
#include "unit/api/handle_counter_seam.h"
#include "fixtures/capture_tracelog/capture_log.h"
#include "fixtures/fake_module/fake_module_api.h"
#include "support/staging.h"
#include "support/sync.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

namespace hublane {
namespace {

// Drives a CHublane directly in three ways. A table of captureless calls runs every listed method
// against a connector with no modules beside it, before and after Initialize, and checks the call
// counts after each one. One fixture stages a fake serial module and moves the handle counter
// through CHandleCounterSeam to reach its wrap. The other blocks a Send inside the fake module,
// reads the counts while it is held, then lets Terminate cancel it. Both fixtures pass Initialize
// the module handle of a probe library loaded from the staging directory, and terminate the
// connector in TearDown.
struct Case {
    const char* name;
    std::function<HL_RESULT(CHublane&)> call;
};

// The returned lambdas capture nothing and outlive this call, so the arguments they point to are
// static. These are shared by both passes of the test, and a value written by one case is still
// there for the next.
std::vector<Case> EveryMethodOnItsPaths()
{
    static HL_OPEN_PARAM good{0, HL_PORT_USB, 0, 0};
    static HL_OPEN_PARAM badType{0, 7, 0, 0};
    static HL_HANDLE handle = 0;
    static std::uint32_t word = 0;
    static std::uint64_t value = 0;
    static std::uint8_t buffer[2] = {};
    static auto callback = +[](std::uint32_t, std::uint32_t, const std::uint32_t*, std::uint32_t, const void*,
                               void*) -> HL_RESULT { return HL_OK; };
    // Terminate stands last because it undoes Initialize: a case placed after it would run on a
    // connector that has been shut down, even in the initialised pass.
    return {
        {"Open", [](CHublane& c) { return c.Open(&good, &handle); }},
        {"Open bad type", [](CHublane& c) { return c.Open(&badType, &handle); }},
        {"Open null", [](CHublane& c) { return c.Open(nullptr, nullptr); }},
        {"Close 0", [](CHublane& c) { return c.Close(0); }},
        {"Close unknown", [](CHublane& c) { return c.Close(5); }},
        {"PortOpen null", [](CHublane& c) { return c.PortOpen(5, nullptr); }},
        {"PortClose", [](CHublane& c) { return c.PortClose(5); }},
        {"Lock", [](CHublane& c) { return c.Lock(5); }},
        {"Unlock", [](CHublane& c) { return c.Unlock(0); }},
        {"Send", [](CHublane& c) { return c.Send(5, 1, 2, buffer, 2, &word); }},
        {"Send null word", [](CHublane& c) { return c.Send(5, 1, 2, buffer, 2, nullptr); }},
        {"CancelOperation", [](CHublane& c) { return c.CancelOperation(5); }},
        {"ResetDevice", [](CHublane& c) { return c.ResetDevice(5); }},
        {"ExtendFunction", [](CHublane& c) { return c.ExtendFunction(5, 0, 0, buffer, 0, buffer, 0, nullptr); }},
        {"GetProperty", [](CHublane& c) { return c.GetProperty(5, 0, 6, &value); }},
        {"SetProperty", [](CHublane& c) { return c.SetProperty(5, 0, 6, 1); }},
        {"GetCapability", [](CHublane& c) { return c.GetCapability(5, 0, 0, &value); }},
        {"RegisterCallback", [](CHublane& c) { return c.RegisterCallback(0, 5, callback, nullptr); }},
        {"RegisterCallback module", [](CHublane& c) { return c.RegisterCallback(3, 0, callback, nullptr); }},
        {"RegisterCallback class 1", [](CHublane& c) { return c.RegisterCallback(1, 5, callback, nullptr); }},
        {"UnRegisterCallback", [](CHublane& c) { return c.UnRegisterCallback(2, 0); }},
        {"IsPortAlive", [](CHublane& c) { return c.IsPortAlive(&good); }},
        {"IsPortAlive bad type", [](CHublane& c) { return c.IsPortAlive(&badType); }},
        {"Terminate", [](CHublane& c) { return c.Terminate(); }},
    };
}

TEST(Connector, CallsInFlightAreBackAtZeroAfterEveryPath)
{
    CHublane connector(nullptr);
    // The uninitialised pass must come first, as the second one leaves the connector initialised.
    // Results are ignored in both, because many cases are meant to fail and only the counts
    // matter.
    for (bool initialised : {false, true}) {
        if (initialised) {
            ASSERT_EQ(connector.Initialize(nullptr), HL_OK);
        }
        for (const auto& c : EveryMethodOnItsPaths()) {
            c.call(connector);
            EXPECT_EQ(connector.ActiveCalls(), 0) << c.name << (initialised ? " (initialised)" : "");
            EXPECT_EQ(connector.CallsInLibrary(), 0) << c.name << (initialised ? " (initialised)" : "");
            // Initialised again, so that the final Terminate below has something to shut down.
            if (initialised && std::string(c.name) == "Terminate") {
                ASSERT_EQ(connector.Initialize(nullptr), HL_OK);
            }
        }
    }
    EXPECT_EQ(connector.Terminate(), HL_OK);
    EXPECT_EQ(connector.ActiveCalls(), 0);
}

// The handle counter at its top: a connector linked directly, loading fake
// modules from a staging directory, so that the counter can be set.
class HandleCounter : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fake module and the probe go into the same directory, so the probe's module handle
        // leads the connector to the fake.
        test::StageModules(stage.Path(), {{HL_PORT_SERIAL, test::FakeVariant::Healthy}});
        probe.Load(stage.Add(test::TestLibrary("probe_library", "Probe"), test::LibraryFileName("Probe")));
        ASSERT_TRUE(probe.Loaded());
        ModuleHandle self = ModuleOfAddress(probe.Entry("Probe_Value"));
        ASSERT_EQ(connector.Initialize(self), HL_OK);
    }
    void TearDown() override { EXPECT_EQ(connector.Terminate(), HL_OK); }
    HL_HANDLE Open()
    {
        HL_OPEN_PARAM param{0, HL_PORT_SERIAL, 0, 0};
        HL_HANDLE handle = 0;
        // EXPECT and not ASSERT, because ASSERT returns without a value and this method has one to
        // give. A failed open is reported and the handle returned as it stands, 0 unless Open
        // wrote to it.
        EXPECT_EQ(connector.Open(&param, &handle), HL_OK);
        return handle;
    }

    // Members are destroyed in reverse order: the connector first, then the probe, and the
    // directory that holds the library last.
    test::StagingDir stage{"handles"};
    test::LoadedLibrary probe;
    CHublane connector{nullptr};
};

TEST_F(HandleCounter, WrapsPastTheTopToOneAndSkipsZero)
{
    // The seam sets the last handle given out, so the next open gets 0xFFFFFFFF. The one after
    // would be 0, which is skipped, giving 1.
    CHandleCounterSeam::Set(connector, 0xFFFFFFFEu);
    EXPECT_EQ(Open(), 0xFFFFFFFFu);
    EXPECT_EQ(Open(), 1u);
}

TEST_F(HandleCounter, WrapSkipsHandlesStillInUse)
{
    EXPECT_EQ(Open(), 1u);
    EXPECT_EQ(Open(), 2u);
    EXPECT_EQ(Open(), 3u);
    // The next candidates are 0, skipped, then 1, 2 and 3, all still open, so 4 is given. Once 2
    // is closed, the same walk stops at 2.
    CHandleCounterSeam::Set(connector, 0xFFFFFFFFu);
    EXPECT_EQ(Open(), 4u);
    EXPECT_EQ(connector.Close(2), HL_OK);
    CHandleCounterSeam::Set(connector, 0xFFFFFFFFu);
    EXPECT_EQ(Open(), 2u);
}

TEST_F(HandleCounter, ConcurrentOpensNeverShareAHandle)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 50;
    // Sized before the threads start, so the outer vector never reallocates and each thread
    // appends only to its own element.
    std::vector<std::vector<HL_HANDLE>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                got[t].push_back(Open());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<HL_HANDLE> all;
    for (const auto& handles : got) {
        all.insert(handles.begin(), handles.end());
    }
    // 400 distinct values with lowest 1 and highest 400 mean that no handle was given twice and
    // none was passed over.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), static_cast<HL_HANDLE>(kThreads * kEach));
}

// A call held in its module, traced or not: counted inside its section, so
// that shut-down waits for it (and cancels it meanwhile), and in the library,
// so that unloading does; traced, it has a second count, outside the
// section, around its lines.
class HeldCall : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        const auto modules = test::StageModules(stage.Path(), {{HL_PORT_SERIAL, test::FakeVariant::Healthy}});
        fake.emplace(modules.at(HL_PORT_SERIAL));
        ASSERT_TRUE(fake->Loaded());
        probe.Load(stage.Add(test::TestLibrary("probe_library", "Probe"), test::LibraryFileName("Probe")));
        ASSERT_TRUE(probe.Loaded());
        // The capture library is loaded only for the traced run. The untraced one gets a null
        // logger below.
        if (GetParam()) {
            ASSERT_TRUE(capture.Load(stage.Add(test::CaptureLog::Library(), test::LibraryFileName("Tracewell"))));
        }
        connector.emplace(GetParam() ? &logger : nullptr);
        ASSERT_EQ(connector->Initialize(ModuleOfAddress(probe.Entry("Probe_Value"))), HL_OK);
    }
    void TearDown() override { EXPECT_EQ(connector->Terminate(), HL_OK); }

    test::StagingDir stage{"held"};
    std::optional<test::FakeModule> fake;
    test::LoadedLibrary probe;
    test::CaptureLog capture;
    CLogWrapper logger;
    // Declared last so that it is destroyed first, while the logger whose address it was given
    // still exists.
    std::optional<CHublane> connector;
};

TEST_P(HeldCall, IsCountedForShutDownAndForUnloading)
{
    // A Terminate that waited for the held Send without cancelling it would never return.
    test::Watchdog watchdog("shut-down against a held call");
    HL_OPEN_PARAM param{0, HL_PORT_SERIAL, 0, 0};
    HL_HANDLE handle = 0;
    ASSERT_EQ(connector->Open(&param, &handle), HL_OK);
    ASSERT_EQ(connector->Lock(handle), HL_OK);
    // Set before the Send is blocked: with it, a cancel lets the held operation go, which is the
    // only way out this test provides.
    fake->SetCancelReleases(true);
    fake->Block(test::FakeOp::Send);
    std::uint8_t byte = 1;
    std::uint32_t word = 0;
    HL_RESULT sent = HL_OK;
    std::thread sender([&] { sent = connector->Send(handle, 0, 0, &byte, 1, &word); });
    // Until the Send is inside the module, the counts below could still be read too early.
    ASSERT_TRUE(fake->WaitEntered(test::FakeOp::Send));
    EXPECT_EQ(connector->ActiveCalls(), 1);
    // Traced, the call counts once for its section and once around its lines, so 2. Untraced,
    // there is only the section, so 1.
    EXPECT_EQ(connector->CallsInLibrary(), GetParam() ? 2 : 1);
    EXPECT_EQ(connector->Terminate(), HL_OK);
    // Terminate waits for the section only, so a traced Send may still be writing its exit line
    // when it returns. Joining first makes the library count final and the sender's result
    // readable here.
    sender.join();
    EXPECT_EQ(sent, FAKE_MODULE_CANCELLED);
    EXPECT_EQ(connector->CallsInLibrary(), 0);
}

// Bool() gives false and then true, and the lambda turns them into the name endings Untraced and
// Traced.
INSTANTIATE_TEST_SUITE_P(TracedOrNot, HeldCall, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Traced" : "Untraced"; });

}  // namespace
}  // namespace hublane
