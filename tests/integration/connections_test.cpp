// The module table, the handle table, and connections opened and closed end
// to end with fake IO modules.
#include "support/fake_module_fixture.h"
#include "support/sync.h"

#include <gtest/gtest.h>

#include <thread>

namespace hublane::test {
namespace {

using namespace std::chrono_literals;

// Runs opens, closes, sends and shutdowns against fake IO modules and compares what the caller
// gets back with what the fakes recorded and, in some tests, with the exact trace lines. Each test
// calls Start first, usually takes handles from OpenOk, and steers a fake by presetting a result
// or blocking an operation. The tests with threads wait until a call has arrived in the module
// before they start the competing call, so that the order of the two is fixed.
constexpr auto kMustNotHappen = 200ms;

using Connections = FakeModuleFixture;

TEST_F(Connections, SixModulesLoadInPortTypeOrderAndEachServesItsType)
{
    Start();
    std::uint64_t previous = 0;
    for (std::uint32_t type = 1; type <= 6; ++type) {
        auto inits = Fake(type).Calls(FakeOp::Initialize);
        ASSERT_EQ(inits.size(), 1u) << type;
        EXPECT_NE(inits[0].sink, 0u) << "module-level sink of type " << type;
        // The comparison is strict and previous carries over from type to type, so the loop passes
        // only if type 1 was initialised first, then 2, and so on up to 6.
        EXPECT_GT(inits[0].time, previous) << "type " << type << " initialised out of order";
        previous = inits[0].time;
    }
    for (std::uint32_t type = 1; type <= 6; ++type) {
        HL_HANDLE handle = OpenOk(type);
        // Handles count up from 1, so opening types 1 to 6 in turn gives each connection a handle
        // equal to its type.
        EXPECT_EQ(handle, type);
        EXPECT_EQ(Fake(type).ControlsCreated(), 1u) << type;
    }
    ASSERT_EQ(hublane->Terminate(), HL_OK);
    for (std::uint32_t type = 1; type <= 6; ++type) {
        EXPECT_EQ(Fake(type).TerminateCalls(), 1u) << type;
        // No live control at this point means that the connections were taken apart before their
        // module was terminated.
        EXPECT_EQ(Fake(type).ControlsLiveAtTerminate(), 0u) << type;
        EXPECT_EQ(Fake(type).ControlsDeleted(), 1u) << type;
    }
}

TEST_F(Connections, BrokenOrMissingModulesServeNoConnection)
{
    Start({{HL_PORT_SERIAL, FakeVariant::InitFails},
           {HL_PORT_PARALLEL, FakeVariant::NoDelete},
           {HL_PORT_USB, FakeVariant::NotAModule},
           {HL_PORT_ETHERNET, FakeVariant::NoAlive},
           {HL_PORT_ETHERNET_DHCP, FakeVariant::Healthy}});  // no Bluetooth file at all
    struct Row {
        std::uint32_t type;
        HL_RESULT open;
        HL_RESULT alive;
    };
    // Open cannot tell a module that failed to initialise from one that is absent, but IsPortAlive
    // can: a kept binding without a usable function gives HL_ERR_NOT_SUPPORTED, no binding at all
    // gives HL_ERR_NO_MODULE.
    const Row rows[] = {
        {HL_PORT_SERIAL, HL_ERR_NO_MODULE, HL_ERR_NOT_SUPPORTED},  // binding kept, empty
        {HL_PORT_PARALLEL, HL_ERR_NO_MODULE, HL_ERR_NO_MODULE},    // refused at load
        {HL_PORT_USB, HL_ERR_NO_MODULE, HL_ERR_NO_MODULE},        {HL_PORT_ETHERNET, HL_OK, HL_ERR_NOT_SUPPORTED},
        {HL_PORT_BLUETOOTH, HL_ERR_NO_MODULE, HL_ERR_NO_MODULE},  {HL_PORT_ETHERNET_DHCP, HL_OK, HL_OK},
    };
    for (const auto& row : rows) {
        HL_OPEN_PARAM param = Param(row.type);
        // The filler is not 0, so the check below proves that a failed open writes 0 into the
        // slot.
        HL_HANDLE slot = 0xDEAD;
        EXPECT_EQ(hublane->Open(&param, &slot), row.open) << row.type;
        if (row.open != HL_OK) {
            EXPECT_EQ(slot, 0u) << row.type;
        }
        EXPECT_EQ(hublane->IsPortAlive(&param), row.alive) << row.type;
    }
    ASSERT_EQ(hublane->Terminate(), HL_OK);
    // The refusing module was released at once, without "Terminate", and
    // is not terminated later either; the one without "DeleteControl" got
    // its "Terminate" when it was refused.
    EXPECT_EQ(Fake(HL_PORT_SERIAL).InitializeCalls(), 1u);
    EXPECT_EQ(Fake(HL_PORT_SERIAL).TerminateCalls(), 0u);
    EXPECT_EQ(Fake(HL_PORT_PARALLEL).InitializeCalls(), 0u);
    EXPECT_EQ(Fake(HL_PORT_PARALLEL).TerminateCalls(), 1u);
    EXPECT_EQ(Fake(HL_PORT_ETHERNET).TerminateCalls(), 1u);
}

// Every Open takes the next number, even one that is refused, and a restart does not reset the
// count. The successful opens here therefore get 1, 4 and 5, and a handle kept from before the
// restart does not name the new connection.
TEST_F(Connections, HandlesCountUpAcrossFailuresAndCycles)
{
    Start();
    EXPECT_EQ(OpenOk(), 1u);
    HL_OPEN_PARAM bad = Param(7);
    HL_HANDLE slot = 0xDEAD;
    // An unknown port type is refused before the slot is written, unlike a missing module, where
    // the slot is set to 0.
    EXPECT_EQ(hublane->Open(&bad, &slot), HL_ERR_INVALID_PARAMETER);  // uses up 2
    EXPECT_EQ(slot, 0xDEADu);                                         // untouched
    HL_OPEN_PARAM good = Param(HL_PORT_SERIAL);
    EXPECT_EQ(hublane->Open(&good, nullptr), HL_ERR_INVALID_PARAMETER);  // uses up 3
    EXPECT_EQ(OpenOk(), 4u);
    ASSERT_EQ(hublane->Terminate(), HL_OK);
    ASSERT_EQ(hublane->Initialize(), HL_OK);
    HL_HANDLE next = OpenOk();
    EXPECT_EQ(next, 5u);
    EXPECT_EQ(next >> 32, 0u);
    EXPECT_EQ(hublane->Close(next), HL_OK);
    EXPECT_EQ(hublane->Close(next), HL_ERR_INVALID_HANDLE);
    EXPECT_EQ(hublane->Lock(next), HL_ERR_INVALID_HANDLE);
    EXPECT_EQ(hublane->Lock(next | (HL_HANDLE{1} << 32)), HL_ERR_INVALID_HANDLE);
    // Handle 0 counts as a bad parameter, whereas a closed handle that is not 0 counts as an
    // invalid handle.
    EXPECT_EQ(hublane->Close(0), HL_ERR_INVALID_PARAMETER);
}

TEST_F(Connections, OpenAndCloseWriteTheirExactLines)
{
    Start();
    // Drops the lines written during start-up, so the comparison below covers exactly one Open and
    // one Close.
    capture.Clear();
    HL_OPEN_PARAM param = Param(HL_PORT_SERIAL);
    HL_HANDLE handle = 0;
    ASSERT_EQ(hublane->Open(&param, &handle), HL_OK);
    ASSERT_EQ(hublane->Close(handle), HL_OK);
    std::string args = "," + Hex(&param) + "," + Hex(&handle);
    // After the arrow come the handle, the result and the call, with the result empty on entry.
    // Open's entry line already shows handle 1, so the number has to be assigned before that line
    // is written.
    EXPECT_EQ(capture.Texts(),
              (std::vector<WString>{Wide("->,1,,CHublane::Open" + args), Wide("<-,1,0,CHublane::Open" + args),
                                    Wide("->,1,,CHublane::Close,1"), Wide("<-,1,0,CHublane::Close,1")}));
    // The module saw the caller's own record and the handle at Open.
    auto opens = Fake(HL_PORT_SERIAL).Calls(FakeOp::Open);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].args.at(0), Address(&param));
    EXPECT_EQ(opens[0].handle, 1u);
}

TEST_F(Connections, TerminateClosesEveryConnectionInOpeningOrder)
{
    Start();
    HL_HANDLE a = OpenOk(HL_PORT_USB);
    HL_HANDLE b = OpenOk(HL_PORT_SERIAL);
    HL_HANDLE c = OpenOk(HL_PORT_USB);
    capture.Clear();
    ASSERT_EQ(hublane->Terminate(), HL_OK);
    std::vector<WString> expected{Wide("->,,,CHublane::Terminate")};
    // The handles are 1 for USB, 2 for serial and 3 for USB. Closing module by module would give
    // an order such as 1, 3, 2 and fail here.
    for (HL_HANDLE h : {a, b, c}) {
        std::string n = Hex(h);
        expected.push_back(Wide("->," + n + ",,CHublane::Close," + n));
        expected.push_back(Wide("<-," + n + ",0,CHublane::Close," + n));
    }
    expected.push_back(Wide("<-,,0,CHublane::Terminate"));
    EXPECT_EQ(capture.Texts(), expected);
    // The test for initialisation comes before the handle lookup, so an old handle gives
    // HL_ERR_NOT_INITIALIZED and not HL_ERR_INVALID_HANDLE.
    EXPECT_EQ(hublane->Lock(a), HL_ERR_NOT_INITIALIZED);
    for (std::uint32_t type : {HL_PORT_SERIAL, HL_PORT_USB}) {
        EXPECT_EQ(Fake(type).ControlsLiveAtTerminate(), 0u);
        EXPECT_EQ(Fake(type).LateCalls(), 0u);
    }
}

TEST_F(Connections, RefusedOpenOrCreateLeavesNothingBehind)
{
    Start();
    FakeModule& fake = Fake(HL_PORT_SERIAL);
    HL_OPEN_PARAM param = Param(HL_PORT_SERIAL);

    fake.SetResultOnce(FakeOp::Open, 0x1234u);
    HL_HANDLE slot = 0xDEAD;
    EXPECT_EQ(hublane->Open(&param, &slot), 0x1234u);  // the module's own code
    EXPECT_EQ(slot, 0u);
    EXPECT_EQ(fake.ControlsCreated(), 1u);
    // The control existed before the module refused to open, so the failed open has to delete it
    // again, exactly once.
    ASSERT_EQ(fake.Calls(FakeOp::DeleteControl).size(), 1u);
    EXPECT_EQ(fake.Calls(FakeOp::DeleteControl)[0].control, 1u);
    EXPECT_EQ(hublane->Lock(1), HL_ERR_INVALID_HANDLE);

    // A failure one step earlier: no control comes into being, and the module's 0x99 is replaced
    // by a general error.
    fake.SetResultOnce(FakeOp::CreateControl, 0x99u);
    slot = 0xDEAD;
    EXPECT_EQ(hublane->Open(&param, &slot), HL_ERR_FAILED);  // not the module's code
    EXPECT_EQ(slot, 0u);
    EXPECT_EQ(fake.LiveControls(), 0u);
    // The two refused opens used up handles 1 and 2.
    EXPECT_EQ(OpenOk(), 3u);
}

TEST_F(Connections, CloseResultsFollowTheModule)
{
    Start();
    FakeModule& fake = Fake(HL_PORT_SERIAL);
    HL_HANDLE handle = OpenOk();

    // A module that refuses to close keeps its connection: the caller gets the module's code and
    // can go on using the handle or close it again.
    fake.SetResultOnce(FakeOp::Close, 0x77u);
    EXPECT_EQ(hublane->Close(handle), 0x77u);
    EXPECT_EQ(hublane->Lock(handle), HL_OK);  // still there, still open
    std::uint64_t value = 0;
    EXPECT_EQ(hublane->GetCapability(handle, 0, 0, &value), HL_OK);  // and takes every call again
    EXPECT_EQ(fake.LiveControls(), 1u);

    // A failing DeleteControl is treated differently from a failing Close: its code is reported,
    // but the handle is gone, so there is nothing left to retry.
    fake.SetResultOnce(FakeOp::DeleteControl, 0x55u);
    EXPECT_EQ(hublane->Close(handle), 0x55u);  // gone all the same
    EXPECT_EQ(hublane->Lock(handle), HL_ERR_INVALID_HANDLE);

    HL_HANDLE closedPort = OpenOk();
    ASSERT_EQ(hublane->PortClose(closedPort), HL_OK);
    // PortClose has closed the port and left the handle valid. Clearing the list here keeps its
    // calls out of the checks, which look only at what the final Close does.
    fake.ClearCalls();
    EXPECT_EQ(hublane->Close(closedPort), HL_OK);
    EXPECT_TRUE(fake.Calls(FakeOp::Close).empty());  // not closed twice
    EXPECT_EQ(fake.Calls(FakeOp::DeleteControl).size(), 1u);
}

TEST_F(Connections, TerminateTakesApartAConnectionThatRefusesToClose)
{
    Start();
    FakeModule& fake = Fake(HL_PORT_SERIAL);
    HL_HANDLE handle = OpenOk();
    fake.SetResult(FakeOp::Close, 0x77u);
    capture.Clear();
    // Shutdown does not stop at the refusal: the 77 appears in Close's trace line, the control is
    // deleted all the same, and Terminate itself returns HL_OK.
    ASSERT_EQ(hublane->Terminate(), HL_OK);
    std::string n = Hex(handle);
    EXPECT_EQ(
        capture.Texts(),
        (std::vector<WString>{Wide("->,,,CHublane::Terminate"), Wide("->," + n + ",,CHublane::Close," + n),
                              Wide("<-," + n + ",77,CHublane::Close," + n), Wide("<-,,0,CHublane::Terminate")}));
    EXPECT_EQ(fake.ControlsDeleted(), 1u);
    EXPECT_EQ(fake.ControlsLiveAtTerminate(), 0u);
}

TEST_F(Connections, CloseWaitsForACallThatIsStillInsideTheModule)
{
    Start();
    FakeModule& fake = Fake(HL_PORT_SERIAL);
    HL_HANDLE handle = OpenOk();
    ASSERT_EQ(hublane->Lock(handle), HL_OK);

    fake.Block(FakeOp::Send);
    std::uint32_t word = 0;
    std::uint8_t data[3] = {1, 2, 3};
    HL_RESULT sendResult = 0;
    std::thread sender([&] { sendResult = hublane->Send(handle, 0, 0, data, 3, &word); });
    // Without this wait the close could overtake the send, and the test would no longer show a
    // close that meets a running call.
    ASSERT_TRUE(fake.WaitEntered(FakeOp::Send));

    Event closed;
    HL_RESULT closeResult = 0xFFFFFFFFu;
    std::thread closer([&] {
        closeResult = hublane->Close(handle);
        closed.Set();
    });
    // That something does not happen can only be watched for a limited time. A Close that returns
    // within these 200 ms fails the test, while a correct one cannot, however slow the machine.
    EXPECT_FALSE(closed.Wait(kMustNotHappen));
    EXPECT_TRUE(fake.Calls(FakeOp::DeleteControl).empty());
    // New calls no longer find the connection meanwhile.
    fake.Release(FakeOp::Send);
    sender.join();
    ASSERT_TRUE(closed.Wait());
    closer.join();
    EXPECT_EQ(sendResult, HL_OK);
    EXPECT_EQ(closeResult, HL_OK);
    auto calls = fake.Calls();
    // The value calls.size() means not found. The assertion after the loop stops the test before
    // deleteAt could be used as an index past the end.
    std::size_t sendAt = calls.size(), deleteAt = calls.size();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].op == FakeOp::Send) {
            sendAt = i;
        } else if (calls[i].op == FakeOp::DeleteControl) {
            deleteAt = i;
        }
    }
    ASSERT_LT(deleteAt, calls.size());
    EXPECT_LT(sendAt, deleteAt);
    EXPECT_TRUE(calls[sendAt].finished);
    // Standing earlier in the list shows only that Send came first; a count of 0 here shows that
    // no other call was still inside when the control was deleted.
    EXPECT_EQ(calls[deleteAt].othersInside, 0u);
    EXPECT_EQ(fake.LateCalls(), 0u);
    EXPECT_EQ(hublane->Lock(handle), HL_ERR_INVALID_HANDLE);
}

// Once HL_Close has begun (the module's Close is running), no call on the
// connection reaches the module any more, the unserialised ones included.
TEST_F(Connections, CallsStartedWhileTheModulesCloseRunsAreRefused)
{
    // Should one of the calls below wait for the blocked Close, the test would hang, because the
    // same thread releases Close only after them.
    Watchdog watchdog("calls during a close");
    Start();
    FakeModule& fake = Fake(HL_PORT_SERIAL);
    HL_HANDLE handle = OpenOk();
    fake.Block(FakeOp::Close);
    HL_RESULT closeResult = 0xFFFFFFFFu;
    std::thread closer([&] { closeResult = hublane->Close(handle); });
    ASSERT_TRUE(fake.WaitEntered(FakeOp::Close));
    std::uint64_t value = 1;
    EXPECT_EQ(hublane->GetCapability(handle, 0, 0, &value), HL_ERR_INVALID_HANDLE);
    EXPECT_EQ(hublane->CancelOperation(handle), HL_ERR_INVALID_HANDLE);
    EXPECT_EQ(hublane->GetProperty(handle, 0, 1, &value), HL_ERR_INVALID_HANDLE);
    EXPECT_EQ(hublane->Lock(handle), HL_ERR_INVALID_HANDLE);
    fake.Release(FakeOp::Close);
    closer.join();
    EXPECT_EQ(closeResult, HL_OK);
    // The refusals alone could also come from a check made after the module was called, so the
    // fake's own list has to be empty too.
    EXPECT_TRUE(fake.Calls(FakeOp::GetCapability).empty());
    EXPECT_TRUE(fake.Calls(FakeOp::CancelOperation).empty());
}

// HL_Terminate ends a HL_Send that blocks in the module: while it waits for
// the calls in flight, it cancels the running operation of every
// connection, as HL_CancelOperation would.
TEST_F(Connections, TerminateCancelsASendThatBlocksInTheModule)
{
    Watchdog watchdog("terminate against a blocked send");
    Start();
    FakeModule& fake = Fake(HL_PORT_SERIAL);
    // Lets a cancel free the blocked Send. The test never releases Send itself, so the sender can
    // return only through the cancel that Terminate issues.
    fake.SetCancelReleases(true);
    HL_HANDLE handle = OpenOk();
    ASSERT_EQ(hublane->Lock(handle), HL_OK);
    fake.Block(FakeOp::Send);
    std::uint32_t word = 0;
    std::uint8_t byte = 1;
    HL_RESULT sendResult = 0;
    std::thread sender([&] { sendResult = hublane->Send(handle, 0, 0, &byte, 1, &word); });
    ASSERT_TRUE(fake.WaitEntered(FakeOp::Send));
    EXPECT_EQ(hublane->Terminate(), HL_OK);
    sender.join();
    // The code comes from the fake module, which shows that the interrupted Send still hands the
    // module's own result to its caller.
    EXPECT_EQ(sendResult, FAKE_MODULE_CANCELLED);
    EXPECT_FALSE(fake.Calls(FakeOp::CancelOperation).empty());
    EXPECT_EQ(fake.LiveControls(), 0u);
}

}  // namespace
}  // namespace hublane::test
