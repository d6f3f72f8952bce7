// A trace-log library that throws out of TWLog_Log, or that holds a call
// inside it for a while. Tracing never changes a result, and a line held
// in the trace-log library holds up only the call (or event) that writes
// it: other threads' calls, events, even start-up and shut-down go on.
#include "support/fake_module_fixture.h"
#include "support/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace hublane::test {
namespace {

class HostileTraceLog : public FakeModuleFixture {
protected:
    void SetUp() override
    {
        Start();
        handle = OpenOk();
        ASSERT_EQ(hublane->Lock(handle), HL_OK);
        ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_STATUS, handle, Answer, &answered), HL_OK);
    }
    FakeModule& fake() { return Fake(HL_PORT_SERIAL); }
    HL_RESULT Raise() { return fake().RaiseEvent(EventTarget::Handle(handle), FakeEvent{0x40000001u, {1}, {2}}); }

    static HL_RESULT Answer(std::uint32_t, std::uint32_t, const std::uint32_t*, std::uint32_t, const void*,
                            void* user)
    {
        ++*static_cast<std::atomic<int>*>(user);
        return 0x5A5Au;
    }

    HL_HANDLE handle = 0;
    std::atomic<int> answered{0};
    unsigned char byte = 0;
    std::uint32_t word = 0;
};

TEST_F(HostileTraceLog, ThrowingLogEntryNeverChangesAResult)
{
    capture.Clear();
    capture.ThrowNext();  // the entry line of the open
    HL_HANDLE opened = 0;
    HL_OPEN_PARAM param = Param(HL_PORT_USB);
    EXPECT_EQ(hublane->Open(&param, &opened), HL_OK);
    ASSERT_NE(opened, 0u);
    const std::string items = "," + Hex(&param) + "," + Hex(&opened);
    // The line that threw is written again in its short form.
    EXPECT_EQ(capture.Texts(), (std::vector<WString>{Wide("->," + Hex(opened) + ",,CHublane::Open"),
                                                     Wide("<-," + Hex(opened) + ",0,CHublane::Open" + items)}));
    EXPECT_EQ(hublane->Lock(opened), HL_OK);

    capture.ThrowNext();
    EXPECT_EQ(hublane->Send(handle, 0, 0, &byte, 1, &word), HL_OK);
    capture.ThrowNext();
    EXPECT_EQ(hublane->Close(opened), HL_OK);
    EXPECT_EQ(hublane->Lock(opened), HL_ERR_INVALID_HANDLE);
    capture.ThrowNext();
    EXPECT_EQ(Raise(), 0x5A5Au);  // the event record threw; the callback ran
    EXPECT_EQ(answered.load(), 1);
}

// The entry line of a call held inside TWLog_Log: the call waits there,
// before the gate, and nothing else does.
TEST_F(HostileTraceLog, HeldEntryLineHoldsUpOnlyItsOwnCall)
{
    const HL_HANDLE other = OpenOk(HL_PORT_USB);
    ASSERT_EQ(hublane->Lock(other), HL_OK);
    Watchdog watchdog("a call held in the trace-log library");
    capture.BlockNext(Wide("->," + Hex(handle) + ",,CHublane::Send"));
    HL_RESULT sent = 0xFFFFFFFFu;
    std::thread sender([&] { sent = hublane->Send(handle, 0, 0, &byte, 1, &word); });
    ASSERT_TRUE(capture.WaitBlocked());

    std::uint64_t mode = 0;
    EXPECT_EQ(hublane->GetProperty(handle, 0, HL_PROP_MODE, &mode), HL_OK);  // the same port
    std::uint32_t otherWord = 0;
    EXPECT_EQ(hublane->Send(other, 0, 0, &byte, 1, &otherWord), HL_OK);  // the serialised one, elsewhere
    EXPECT_EQ(Raise(), 0x5A5Au);
    const HL_HANDLE third = OpenOk(HL_PORT_ETHERNET);
    EXPECT_EQ(hublane->Close(third), HL_OK);
    EXPECT_TRUE(fake().Calls(FakeOp::Send).empty());  // still held before the module

    capture.Unblock();
    sender.join();
    EXPECT_EQ(sent, HL_OK);
    EXPECT_EQ(fake().Calls(FakeOp::Send).size(), 1u);
}

// The exit line is written after the call has left the gate: shut-down
// does not wait for a call held there, and the call still returns its
// result once let go.
TEST_F(HostileTraceLog, HeldExitLineDoesNotHoldUpShutDown)
{
    Watchdog watchdog("shut-down beside a held exit line");
    capture.BlockNext(Wide("<-," + Hex(handle) + ",0,CHublane::Send"));
    HL_RESULT sent = 0xFFFFFFFFu;
    std::thread sender([&] { sent = hublane->Send(handle, 0, 0, &byte, 1, &word); });
    ASSERT_TRUE(capture.WaitBlocked());
    EXPECT_EQ(hublane->Terminate(), HL_OK);
    EXPECT_EQ(fake().LiveControls(), 0u);
    EXPECT_EQ(hublane->Initialize(), HL_OK);
    EXPECT_NE(OpenOk(), 0u);
    capture.Unblock();
    sender.join();
    EXPECT_EQ(sent, HL_OK);
}

// An event record held inside TWLog_Log holds up its own event only (and
// the events of its class on that port, which wait for its callback).
TEST_F(HostileTraceLog, HeldEventRecordHoldsUpOnlyItsEvent)
{
    const HL_HANDLE other = OpenOk(HL_PORT_USB);
    std::atomic<int> otherAnswered{0};
    ASSERT_EQ(hublane->RegisterCallback(HL_EVENT_CLASS_STATUS, other, Answer, &otherAnswered), HL_OK);
    Watchdog watchdog("an event held in the trace-log library");
    capture.BlockNext(Wide("Event,"));
    const std::uint32_t ticket =
        fake().RaiseEventAsync(EventTarget::Handle(handle), FakeEvent{0x40000001u, {1}, {}});
    ASSERT_NE(ticket, 0u);
    ASSERT_TRUE(capture.WaitBlocked());
    EXPECT_EQ(answered.load(), 0);

    EXPECT_EQ(hublane->Send(handle, 0, 0, &byte, 1, &word), HL_OK);
    EXPECT_EQ(Fake(HL_PORT_USB).RaiseEvent(EventTarget::Handle(other), FakeEvent{0x40000001u, {1}, {}}), 0x5A5Au);
    EXPECT_EQ(otherAnswered.load(), 1);

    capture.Unblock();
    EXPECT_EQ(fake().JoinAsync(ticket), std::optional<HL_RESULT>(0x5A5Au));
    EXPECT_EQ(answered.load(), 1);
}

}  // namespace
}  // namespace hublane::test
