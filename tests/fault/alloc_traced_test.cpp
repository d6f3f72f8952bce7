// Memory running out inside traced calls. Each common call (HL_Open,
// HL_Send, an event through a port) runs again and again with its n-th
// allocation failing, n = 1, 2, ... until a run sees no failure. Ordinary
// records are built on the stack and need no memory; a record too long
// for that (an event with much data) may only change (to one of its
// fallbacks) when its memory runs out. A failure in the call's own work
// fails the call with HL_ERR_FAILED and then leaves both lines intact.
// Nothing made while the failure was armed may be left behind.
//
// The fakes and the capture library keep their own storage in malloc'd
// memory, so neither the failures nor the block count reach them.
#include "fault/connector_stage.h"
#include "fault/record_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace hublane::test {
namespace {

using TracedAllocation = ConnectorStage;

const WString kOutputFailure = Wide("CLogFunction::Output");
const WString kEventFailure = Wide("CLogWrapper::EventLog");
constexpr std::size_t kLeadingFields = 4;

TEST_F(TracedAllocation, OpenFailsOnlyWhenTheConnectionCannotBeMade)
{
    Stage(true);
    HL_OPEN_PARAM param = Param(HL_PORT_SERIAL);
    HL_HANDLE handle = OpenOk();  // one-time allocations out of the way
    ASSERT_EQ(connector->Close(handle), HL_OK);
    HL_HANDLE expected = handle;
    int failedCalls = 0;
    HL_RESULT result = HL_OK;
    const unsigned runs = FailEachAllocationInTurn(
        [&] {
            capture.Clear();
            handle = 0xBAD;
            ++expected;
            result = connector->Open(&param, &handle);
        },
        [&](bool injected) {
            const std::string head = "," + Hex(expected) + ",";
            const std::string items = ",CHublane::Open," + Hex(&param) + "," + Hex(&handle);
            const WString entry = Wide("->" + head + items);
            const auto texts = capture.Texts();
            ASSERT_EQ(texts.size(), 2u);
            if (result == HL_OK) {
                EXPECT_EQ(handle, expected);
                EXPECT_TRUE(injected || texts[0] == entry);
                EXPECT_TRUE(AllowedUnderFailure(texts[0], entry, kOutputFailure, kLeadingFields))
                    << Narrow(texts[0]);
                EXPECT_TRUE(
                    AllowedUnderFailure(texts[1], Wide("<-" + head + "0" + items), kOutputFailure, kLeadingFields))
                    << Narrow(texts[1]);
                EXPECT_EQ(connector->Close(handle), HL_OK);
                return;
            }
            // The work itself ran out: the port object, its copy of the
            // record or its table entry. Tracing had no failure then.
            ++failedCalls;
            EXPECT_TRUE(injected);
            EXPECT_EQ(result, HL_ERR_FAILED);
            EXPECT_EQ(handle, 0u);
            EXPECT_EQ(texts[0], entry);
            EXPECT_EQ(texts[1], Wide("<-" + head + "80000001" + items));
            EXPECT_EQ(connector->Lock(expected), HL_ERR_INVALID_HANDLE);
            EXPECT_EQ(Fake().LiveControls(), 0u);
        },
        true);
    EXPECT_GE(failedCalls, 1);
    EXPECT_EQ(runs, static_cast<unsigned>(failedCalls));  // the records took no memory
    EXPECT_EQ(Fake().Calls(FakeOp::DeleteControl).size(), Fake().Calls(FakeOp::CreateControl).size());
}

TEST_F(TracedAllocation, SendAlwaysReturnsTheModulesResult)
{
    Stage(true);
    const HL_HANDLE handle = OpenOk();
    ASSERT_EQ(connector->Lock(handle), HL_OK);
    Fake().SetValue(FakeOp::Send, 0x10);
    const unsigned char buffer[2] = {1, 2};
    std::uint32_t word = 0;
    ASSERT_EQ(connector->Send(handle, 7, 0, buffer, 2, &word), HL_OK);  // warm-up
    const std::string head = "," + Hex(handle) + ",";
    const std::string items = ",CHublane::Send," + Hex(handle) + ",7,0," + Hex(buffer) + ",2,";
    const WString entry = Wide("->" + head + items + Hex(&word));
    const WString exit = Wide("<-" + head + "0" + items + "10");
    std::size_t sends = Fake().Calls(FakeOp::Send).size();
    HL_RESULT result = HL_OK;
    const unsigned runs = FailEachAllocationInTurn(
        [&] {
            capture.Clear();
            word = 0;
            result = connector->Send(handle, 7, 0, buffer, 2, &word);
        },
        [&](bool injected) {
            EXPECT_EQ(result, HL_OK);
            EXPECT_EQ(word, 0x10u);
            EXPECT_EQ(Fake().Calls(FakeOp::Send).size(), ++sends);
            const auto texts = capture.Texts();
            ASSERT_EQ(texts.size(), 2u);
            if (!injected) {
                EXPECT_EQ(texts[0], entry);
                EXPECT_EQ(texts[1], exit);
                return;
            }
            EXPECT_TRUE(texts[0] != entry || texts[1] != exit) << "a failure that shows nowhere";
            EXPECT_TRUE(AllowedUnderFailure(texts[0], entry, kOutputFailure, kLeadingFields)) << Narrow(texts[0]);
            EXPECT_TRUE(AllowedUnderFailure(texts[1], exit, kOutputFailure, kLeadingFields)) << Narrow(texts[1]);
        },
        true);
    EXPECT_EQ(runs, 0u);  // neither the call nor its records took memory
}

TEST_F(TracedAllocation, EventStillReachesTheCallback)
{
    Stage(true);
    const HL_HANDLE handle = OpenOk();
    int user = 0;
    ASSERT_EQ(connector->RegisterCallback(HL_EVENT_CLASS_STATUS, handle, CountCall, &user), HL_OK);
    // Two bytes make a record on the stack; 300 one on the heap.
    std::vector<std::uint8_t> large(300);
    std::string largeHex;
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<std::uint8_t>(i);
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>(large[i]));
        largeHex += (i == 0 ? "" : " ") + std::string(pair);
    }
    const struct {
        const char* name;
        FakeEvent event;
        std::string hex;
        bool needsMemory;
    } cases[] = {
        {"short record", {0x40000001u, {3}, {0x41, 0x0D}}, "41 0d", false},
        {"long record", {0x40000001u, {3}, large}, largeHex, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Fake().RaiseEvent(EventTarget::Handle(handle), c.event), 0x5A5Au);  // warm-up
        const WString clean = Wide("Event," + Hex(self) + ",," + Hex(reinterpret_cast<const void*>(&CountCall)) +
                                   ",40000001,1,3," + Hex(c.event.data.size()) + "," + c.hex + "," + Hex(&user));
        int calls = g_counted.load();
        HL_RESULT result = HL_OK;
        const unsigned runs = FailEachAllocationInTurn(
            [&] {
                capture.Clear();
                result = Fake().RaiseEvent(EventTarget::Handle(handle), c.event);
            },
            [&](bool injected) {
                EXPECT_EQ(result, 0x5A5Au);
                EXPECT_EQ(g_counted.load(), ++calls);
                const auto texts = capture.Texts();
                ASSERT_EQ(texts.size(), 1u);
                EXPECT_EQ(injected, texts[0] != clean) << Narrow(texts[0]);
                EXPECT_TRUE(AllowedUnderFailure(texts[0], clean, kEventFailure, 0)) << Narrow(texts[0]);
            },
            true);
        EXPECT_EQ(runs != 0, c.needsMemory) << runs;
    }
}

}  // namespace
}  // namespace hublane::test
