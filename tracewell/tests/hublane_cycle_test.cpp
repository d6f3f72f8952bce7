// Hublane loading the real Tracewell from its own directory: a whole run
// from HL_Initialize to unload, read back from the file afterwards; and a
// run in which Tracewell refuses to start while Hublane goes on.
#include "fixtures/fake_module/fake_module_api.h"
#include "support/hublane_api.h"
#include "trace_test_support.h"

#include <gtest/gtest.h>

#include <map>

namespace hublane::test {
namespace {

// Does nothing with the event: the test checks the record of it in the trace, not its delivery
// here.
HL_RESULT Listen(std::uint32_t, std::uint32_t, const std::uint32_t*, std::uint32_t, const void*, void*)
{
    return HL_OK;
}

// Members are destroyed in reverse order, so the module reference and Hublane go before the
// environment settings, and the output directory goes last. Keep this order when adding members.
class HublaneWithTracewell : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before Hublane is loaded, but SetUp does not call Initialize: a test can still
        // change the environment before Tracewell starts.
        UseTraceDirectory(env, out.Path());
        auto modules = StageModules(hublane, {{HL_PORT_SERIAL, FakeVariant::Healthy}});
        hublane.Add(StagedTracewell::Built(), LibraryFileName("Tracewell"));
        ASSERT_TRUE(serial.Load(modules.at(HL_PORT_SERIAL)));
        ASSERT_TRUE(hublane.Load());
    }

    StagingDir out{"cycle-out"};
    EnvironmentScope env;
    StagedHublane hublane{"cycle"};
    FakeModule serial;  // the test's own reference to the staged module
};

// Makes a known series of calls on one thread, unloads, then replays the file's records against a
// stack of open calls.
TEST_F(HublaneWithTracewell, AWholeRunIsInTheFileWithNestedCallsAndTheDroppedCountLast)
{
    ASSERT_EQ(hublane->Initialize(), HL_OK);
    HL_OPEN_PARAM param{0, HL_PORT_SERIAL, 0, 0};
    HL_HANDLE first = 0;
    HL_HANDLE second = 0;
    ASSERT_EQ(hublane->Open(&param, &first), HL_OK);
    ASSERT_EQ(hublane->Open(&param, &second), HL_OK);
    ASSERT_EQ(hublane->Lock(second), HL_OK);
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_DATA, second, Listen, nullptr), HL_OK);
    ASSERT_EQ(
        serial.RaiseEvent(EventTarget::Handle(second), FakeEvent{0x50000000u, {3, 0x20}, {0x41, 0x0d, 0xff}}),
        HL_OK);
    ASSERT_EQ(hublane->Close(first), HL_OK);
    // Only `first` was closed by hand, so the Close of handle 2 in the trace can come from
    // Terminate alone.
    ASSERT_EQ(hublane->Terminate(), HL_OK);  // closes `second` inside its own pair
    // Must come before the file is read: the dropped record is written when Tracewell stops, and
    // the check of the last record relies on it.
    hublane.Unload();                        // stops Tracewell

    auto records = ReadTraceFile(TraceFile(out.Path()));
    ASSERT_TRUE(records.has_value());
    // The start and dropped records and at least one between them.
    ASSERT_GE(records->size(), 3u);
    EXPECT_EQ(records->front().Tail(), "#,start," TRACEWELL_VERSION);
    EXPECT_EQ(records->back().Tail(), "#,dropped,0");

    // Direction, handle column and function of each call line; exits match
    // the latest open entry of their thread.
    std::vector<std::string> calls;
    std::map<std::string, std::vector<std::string>> open;  // tid -> entries not yet left
    std::string event;
    // Skips the start record and the dropped record. Writing the bound as i + 1 < size avoids
    // subtracting from an unsigned size.
    for (std::size_t i = 1; i + 1 < records->size(); ++i) {
        const TraceRecord& record = (*records)[i];
        ASSERT_EQ(record.Field(3), "PORT");
        const std::string& kind = record.Field(4);
        // An event is a single record without an exit, so it is kept out of the call list and the
        // stacks and checked on its own at the end.
        if (kind == "Event") {
            event = record.Tail();
            continue;
        }
        // For example "->", "1" and "CHublane::Open" give "->1 CHublane::Open". Terminate has an
        // empty handle column, which gives "-> CHublane::Terminate".
        const std::string call = kind + record.Field(5) + " " + record.Field(7);
        calls.push_back(call);
        // Calls nest only within a thread, so each thread id has its own stack. Inside Terminate,
        // the entry for handle 2's Close is pushed on top and must be popped before Terminate's
        // own exit can match.
        auto& stack = open[record.Field(2)];
        if (kind == "->") {
            stack.push_back(record.Field(5) + " " + record.Field(7));
        } else {
            ASSERT_EQ(kind, "<-");
            ASSERT_FALSE(stack.empty()) << record.raw;
            EXPECT_EQ(stack.back(), record.Field(5) + " " + record.Field(7));
            EXPECT_EQ(record.Field(6), "0") << record.raw;
            stack.pop_back();
        }
    }
    // The order in the file is checked too, not just the pairing: the Close of handle 2 has to lie
    // between the entry and the exit of Terminate.
    const std::vector<std::string> expected = {
        "->1 CHublane::Open",
        "<-1 CHublane::Open",
        "->2 CHublane::Open",
        "<-2 CHublane::Open",
        "->2 CHublane::Lock",
        "<-2 CHublane::Lock",
        "->2 CHublane::RegisterCallback",
        "<-2 CHublane::RegisterCallback",
        "->1 CHublane::Close",
        "<-1 CHublane::Close",
        "-> CHublane::Terminate",
        "->2 CHublane::Close",
        "<-2 CHublane::Close",
        "<- CHublane::Terminate",
    };
    EXPECT_EQ(calls, expected);
    // An entry without an exit would pass the loop above, which looks for a partner only when it
    // meets an exit.
    for (const auto& [tid, stack] : open) {
        EXPECT_TRUE(stack.empty()) << "thread " << tid << " left a call open";
    }
    // Traces the event raised above: 0x50000000 is written in hex without a prefix, {3, 0x20} as
    // the count 2 and "3:20", and the three data bytes as the count 3 and "41 0d ff". Only this
    // part of the record is compared.
    EXPECT_NE(event.find(",50000000,2,3:20,3,41 0d ff,NULL"), std::string::npos) << event;
}

TEST_F(HublaneWithTracewell, HublaneGoesOnWhenTracewellRefusesToStart)
{
    // Replaces the directory from SetUp with one that does not exist, before Initialize, so that
    // Tracewell cannot open its file. Each Hublane call must still return HL_OK.
    env.SetPath("TRACEWELL_DIR", out.Path() / "absent");
    ASSERT_EQ(hublane->Initialize(), HL_OK);
    HL_OPEN_PARAM param{0, HL_PORT_SERIAL, 0, 0};
    HL_HANDLE handle = 0;
    EXPECT_EQ(hublane->Open(&param, &handle), HL_OK);
    EXPECT_EQ(hublane->Close(handle), HL_OK);
    EXPECT_EQ(hublane->Terminate(), HL_OK);
    hublane.Unload();
    // Nor may Tracewell fall back to the parent directory and leave a file there.
    EXPECT_TRUE(FileNames(out.Path()).empty());
}

}  // namespace
}  // namespace hublane::test
