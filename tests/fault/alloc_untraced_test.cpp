// Memory running out in the library's own bookkeeping, with tracing off so
// that every allocation of a call is one of the work's: the port object,
// its copy of the open record, its table entry, the record of a call or a
// dispatch that uses a port, a registry entry, and the module table at
// start-up. Each failure must give the call's failure code and leave
// nothing half made: no handle that stays valid, no control that is not
// handed back, no module that is started and never stopped, no block.
#include "fault/connector_stage.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace hublane::test {
namespace {

using UntracedAllocation = ConnectorStage;

// Blocks are counted once the connections are gone (see the helper).
HL_RESULT g_result = HL_OK;

// The helper for calls that return a result: the result goes to check.
unsigned FailEachCallInTurn(
    const std::function<HL_RESULT()>& call, const std::function<void(HL_RESULT, bool)>& check,
    const std::function<void()>& prepare = [] {})
{
    return FailEachAllocationInTurn([&] { g_result = call(); }, [&](bool injected) { check(g_result, injected); },
                                    false, prepare);
}

TEST_F(UntracedAllocation, OpenThatCannotMakeItsConnectionLeavesNothing)
{
    Stage(false);
    const long blocks = LiveArmedBlocks();
    HL_OPEN_PARAM param = Param(HL_PORT_SERIAL);
    HL_HANDLE handle = 0;
    HL_HANDLE expected = 0;
    const unsigned failures = FailEachCallInTurn(
        [&] {
            handle = 0xBAD;
            ++expected;
            return connector->Open(&param, &handle);
        },
        [&](HL_RESULT result, bool injected) {
            if (!injected) {
                EXPECT_EQ(result, HL_OK);
                EXPECT_EQ(handle, expected);
                EXPECT_EQ(connector->Close(handle), HL_OK);
                return;
            }
            EXPECT_EQ(result, HL_ERR_FAILED);
            EXPECT_EQ(handle, 0u);
            EXPECT_EQ(connector->Lock(expected), HL_ERR_INVALID_HANDLE);
            EXPECT_EQ(Fake().LiveControls(), 0u);
            EXPECT_EQ(LiveArmedBlocks(), blocks) << "blocks left behind";
        });
    // The port object, its record copy and its table entry.
    EXPECT_GE(failures, 3u);
    EXPECT_EQ(Fake().Calls(FakeOp::DeleteControl).size(), Fake().Calls(FakeOp::CreateControl).size());
    EXPECT_EQ(Fake().LateCalls(), 0u);
}

// A call that finds a connection records its use of it without memory of
// its own: no allocation can make it fail.
TEST_F(UntracedAllocation, CallsOnAConnectionNeedNoMemory)
{
    Stage(false);
    const long blocks = LiveArmedBlocks();
    struct Row {
        const char* name;
        std::function<HL_RESULT(CHublane&, HL_HANDLE)> call;
    };
    const Row rows[] = {
        {"Lock", [](CHublane& c, HL_HANDLE h) { return c.Lock(h); }},
        {"GetCapability",
         [](CHublane& c, HL_HANDLE h) {
             std::uint64_t value = 0;
             return c.GetCapability(h, 0, 0, &value);
         }},
        {"Close", [](CHublane& c, HL_HANDLE h) { return c.Close(h); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const HL_HANDLE handle = OpenOk();  // a fresh port
        bool done = false;
        const unsigned failures = FailEachCallInTurn([&] { return row.call(*connector, handle); },
                                                     [&](HL_RESULT result, bool injected) {
                                                         EXPECT_FALSE(injected);
                                                         EXPECT_EQ(result, HL_OK);
                                                         done = !injected;
                                                     });
        EXPECT_EQ(failures, 0u);
        ASSERT_TRUE(done);
        std::uint64_t mode = 0;
        const HL_RESULT after = connector->GetProperty(handle, 0, HL_PROP_MODE, &mode);
        EXPECT_EQ(after, row.name == std::string("Close") ? HL_ERR_INVALID_HANDLE : HL_OK);
        connector->Close(handle);
    }
    EXPECT_EQ(Fake().LiveControls(), 0u);
    EXPECT_EQ(LiveArmedBlocks(), blocks) << "blocks left behind";
}

TEST_F(UntracedAllocation, RegistrationThatCannotMakeItsEntryFailsAndStoresNothing)
{
    Stage(false);
    const long blocks = LiveArmedBlocks();
    HL_HANDLE handle = 0;
    const FakeEvent event{0x10000001u, {1}, {2}};
    // Each run on a connection of its own, so that no run finds storage
    // that an earlier one left grown.
    const unsigned failures = FailEachCallInTurn(
        [&] { return connector->RegisterCallback(HL_EVENT_CLASS_DATA, handle, CountCall, nullptr); },
        [&](HL_RESULT result, bool injected) {
            const int before = g_counted.load();
            const HL_RESULT delivered = Fake().RaiseEvent(EventTarget::Handle(handle), event);
            if (injected) {
                EXPECT_EQ(result, HL_ERR_FAILED);
                EXPECT_EQ(delivered, HL_OK);  // nobody listens
                EXPECT_EQ(g_counted.load(), before);
            } else {
                EXPECT_EQ(result, HL_OK);
                EXPECT_EQ(delivered, 0x5A5Au);
                EXPECT_EQ(g_counted.load(), before + 1);
            }
            EXPECT_EQ(connector->Close(handle), HL_OK);
        },
        [&] { handle = OpenOk(); });
    EXPECT_GE(failures, 1u);  // the registry's entries, made by the first registration
    EXPECT_EQ(LiveArmedBlocks(), blocks) << "blocks left behind";
}

// An event's dispatch records its use of the port without memory of its
// own.
TEST_F(UntracedAllocation, DispatchNeedsNoMemory)
{
    Stage(false);
    const long blocks = LiveArmedBlocks();
    const HL_HANDLE handle = OpenOk();
    ASSERT_EQ(connector->RegisterCallback(HL_EVENT_CLASS_DATA, handle, CountCall, nullptr), HL_OK);
    const FakeEvent event{0x10000001u, {1}, {2}};
    const unsigned failures =
        FailEachCallInTurn([&] { return Fake().RaiseEvent(EventTarget::Handle(handle), event); },
                           [&](HL_RESULT result, bool injected) {
                               EXPECT_FALSE(injected);
                               EXPECT_EQ(result, 0x5A5Au);
                           });
    EXPECT_EQ(failures, 0u);
    EXPECT_EQ(connector->Close(handle), HL_OK);
    EXPECT_EQ(LiveArmedBlocks(), blocks) << "blocks left behind";
}

// Start-up that runs out of memory part-way leaves out the modules it
// could not enter; every module that it started is stopped again at
// shut-down, and nothing is left allocated after it.
TEST_F(UntracedAllocation, StartUpThatRunsOutLeavesNoModuleStartedForGood)
{
    Stage(false, false);
    HL_RESULT started = HL_ERR_FAILED;
    const unsigned failures = FailEachAllocationInTurn(
        [&] { started = connector->Initialize(self); },
        [&](bool injected) {
            EXPECT_EQ(started, HL_OK);
            for (std::uint32_t type = HL_PORT_SERIAL; type <= HL_PORT_ETHERNET_DHCP; ++type) {
                HL_OPEN_PARAM param = Param(type);
                HL_HANDLE handle = 0;
                const HL_RESULT opened = connector->Open(&param, &handle);
                EXPECT_TRUE(opened == HL_OK || (injected && opened == HL_ERR_NO_MODULE)) << type;
                if (opened == HL_OK) {
                    EXPECT_EQ(connector->Close(handle), HL_OK);
                }
            }
            EXPECT_EQ(connector->Terminate(), HL_OK);
            for (const auto& [type, fake] : fakes) {
                EXPECT_EQ(fake->InitializeCalls(), fake->TerminateCalls()) << "module " << type;
                EXPECT_EQ(fake->LiveControls(), 0u);
            }
        },
        true);
    EXPECT_GE(failures, 6u);  // at least one allocation per module
    EXPECT_EQ(connector->Initialize(self), HL_OK);
}

}  // namespace
}  // namespace hublane::test
