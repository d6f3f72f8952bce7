// Operations on an open connection: the checks of each export, the port's
// own answers (closed, not locked, the mode property), the forwarding to the
// control, and which operations wait for a running Send.
#include "support/fake_module_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace hublane::test {
namespace {

using PortOperations = FakeModuleFixture;

// At namespace scope, so that the captureless lambdas of the row table can use them. They are
// shared by the tests of this file, so a test that checks one sets it first.
std::uint32_t g_word = 0;
std::uint64_t g_value = 0;
std::uint8_t g_buffer[4] = {1, 2, 3, 4};
HL_OPEN_PARAM g_param = Param(HL_PORT_SERIAL);

TEST_F(PortOperations, ChecksComeInOrderBeforeTheLookup)
{
    Start();
    // Nonzero, so it passes the check for handle 0, and no connection has been opened, so the
    // lookup must fail.
    const HL_HANDLE unknown = 77;
    using Api = const HublaneApi&;
    struct Row {
        const char* name;
        std::function<HL_RESULT(Api, HL_HANDLE)> valid;     // arguments that pass every check
        std::function<HL_RESULT(Api, HL_HANDLE)> nullArgs;  // a required pointer null (or none)
    };
    // ExtendFunction has two rows because its last pointer depends on the output buffer: it may be
    // null when there is no output, but is required once an output buffer is given. A nullptr in
    // the third column makes an empty function, which the loop skips.
    const Row rows[] = {
        {"PortOpen", [](Api a, HL_HANDLE h) { return a.PortOpen(h, &g_param); },
         [](Api a, HL_HANDLE h) { return a.PortOpen(h, nullptr); }},
        {"PortClose", [](Api a, HL_HANDLE h) { return a.PortClose(h); }, nullptr},
        {"Lock", [](Api a, HL_HANDLE h) { return a.Lock(h); }, nullptr},
        {"Unlock", [](Api a, HL_HANDLE h) { return a.Unlock(h); }, nullptr},
        {"Send", [](Api a, HL_HANDLE h) { return a.Send(h, 0, 0, g_buffer, 4, &g_word); },
         [](Api a, HL_HANDLE h) { return a.Send(h, 0, 0, g_buffer, 4, nullptr); }},
        {"Send null buffer", [](Api a, HL_HANDLE h) { return a.Send(h, 0, 0, g_buffer, 4, &g_word); },
         [](Api a, HL_HANDLE h) { return a.Send(h, 0, 0, nullptr, 4, &g_word); }},
        {"CancelOperation", [](Api a, HL_HANDLE h) { return a.CancelOperation(h); }, nullptr},
        {"ResetDevice", [](Api a, HL_HANDLE h) { return a.ResetDevice(h); }, nullptr},
        {"ExtendFunction without output",
         [](Api a, HL_HANDLE h) { return a.ExtendFunction(h, 0, 0, g_buffer, 4, nullptr, 0, nullptr); },
         [](Api a, HL_HANDLE h) { return a.ExtendFunction(h, 0, 0, nullptr, 4, nullptr, 0, nullptr); }},
        {"ExtendFunction output without word",
         [](Api a, HL_HANDLE h) { return a.ExtendFunction(h, 0, 0, g_buffer, 4, g_buffer, 4, &g_word); },
         [](Api a, HL_HANDLE h) { return a.ExtendFunction(h, 0, 0, g_buffer, 4, g_buffer, 4, nullptr); }},
        {"GetProperty", [](Api a, HL_HANDLE h) { return a.GetProperty(h, 0, 1, &g_value); },
         [](Api a, HL_HANDLE h) { return a.GetProperty(h, 0, 1, nullptr); }},
        {"SetProperty", [](Api a, HL_HANDLE h) { return a.SetProperty(h, 0, 1, 5); }, nullptr},
        {"GetCapability", [](Api a, HL_HANDLE h) { return a.GetCapability(h, 0, 1, &g_value); },
         [](Api a, HL_HANDLE h) { return a.GetCapability(h, 0, 1, nullptr); }},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.valid(hublane.Api(), 0), HL_ERR_INVALID_PARAMETER) << row.name << " handle 0";
        if (row.nullArgs) {
            // The handle is unknown as well, so this answer, and not HL_ERR_INVALID_HANDLE, shows
            // that the pointers are checked before the lookup.
            EXPECT_EQ(row.nullArgs(hublane.Api(), unknown), HL_ERR_INVALID_PARAMETER) << row.name;
            EXPECT_EQ(row.nullArgs(hublane.Api(), 0), HL_ERR_INVALID_PARAMETER) << row.name;
        }
        // Seeded with a nonzero value, so that the 0 expected below must have been written by the
        // failing call itself.
        g_value = 0xABCD;
        EXPECT_EQ(row.valid(hublane.Api(), unknown), HL_ERR_INVALID_HANDLE) << row.name;
        // True for names that start with "Get", which are the two rows that pass g_value:
        // GetProperty and GetCapability.
        if (std::string(row.name).rfind("Get", 0) == 0) {
            EXPECT_EQ(g_value, 0u) << row.name << " leaves 0 in the value";
        }
    }
    EXPECT_EQ(Fake(HL_PORT_SERIAL).ControlsCreated(), 0u);
}

TEST_F(PortOperations, SendNeedsTheLockAndForwardsEveryArgument)
{
    Start();
    FakeModule& fake = Fake(HL_PORT_SERIAL);
    HL_HANDLE h = OpenOk();
    std::uint32_t word = 0x1;
    // The port refuses this by itself, so the control sees no Send.
    EXPECT_EQ(hublane->Send(h, 1, 2, g_buffer, 4, &word), HL_ERR_NOT_LOCKED);
    EXPECT_TRUE(fake.Calls(FakeOp::Send).empty());

    ASSERT_EQ(hublane->Lock(h), HL_OK);
    ASSERT_EQ(hublane->Lock(h), HL_OK);  // already locked: the control is not asked again
    EXPECT_EQ(fake.Calls(FakeOp::Lock).size(), 1u);
    // The fake will store 0x10 in the word and answer 0x4242 once. The caller must get both
    // unchanged, so the word is filled in even though the result is not HL_OK.
    fake.SetValue(FakeOp::Send, 0x10);
    fake.SetResultOnce(FakeOp::Send, 0x4242u);
    // The length is far above the four bytes of g_buffer on purpose: it has to reach the control
    // as given, like the two addresses.
    EXPECT_EQ(hublane->Send(h, 1, 2, g_buffer, 0xFFFFFFFF, &word), 0x4242u);
    auto sends = fake.Calls(FakeOp::Send);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].args, (std::vector<std::uint64_t>{1, 2, Address(g_buffer), 0xFFFFFFFF, Address(&word)}));
    EXPECT_EQ(word, 0x10u);

    ASSERT_EQ(hublane->Unlock(h), HL_OK);
    EXPECT_EQ(hublane->Send(h, 1, 2, g_buffer, 4, &word), HL_ERR_NOT_LOCKED);
    EXPECT_EQ(hublane->Unlock(h), HL_OK);  // an unlocked port still asks the control
    // Both Unlock calls reached the control, unlike the repeated Lock above, which was answered
    // without it.
    EXPECT_EQ(fake.Calls(FakeOp::Unlock).size(), 2u);
}

TEST_F(PortOperations, SendLinesShowTheWordByAddressUntilSuccess)
{
    Start();
    FakeModule& fake = Fake(HL_PORT_SERIAL);
    HL_HANDLE h = OpenOk();
    std::uint32_t word = 0;
    // The expected lines below spell the handle as 1, so any other number would make them fail for
    // the wrong reason.
    ASSERT_EQ(h, 1u);

    // Drops the lines that starting and opening have logged, leaving just the pair for this Send.
    capture.Clear();
    EXPECT_EQ(hublane->Send(h, 1, 0, g_buffer, 0x10, &word), HL_ERR_NOT_LOCKED);
    // The arguments up to the word, as logged: handle 1, then 1, 0, the buffer's address, and the
    // length 0x10 as hex "10". The word follows: its address on entry and after a failure, its
    // value after success, here also "10". The third field is the result, empty on the entry line
    // and 80000005 for the missing lock.
    std::string args = ",1,1,0," + Hex(g_buffer) + ",10,";
    EXPECT_EQ(capture.Texts(), (std::vector<WString>{Wide("->,1,,CHublane::Send" + args + Hex(&word)),
                                                     Wide("<-,1,80000005,CHublane::Send" + args + Hex(&word))}));
    ASSERT_EQ(hublane->Lock(h), HL_OK);
    fake.SetValue(FakeOp::Send, 0x10);
    capture.Clear();
    EXPECT_EQ(hublane->Send(h, 1, 0, g_buffer, 0x10, &word), HL_OK);
    EXPECT_EQ(capture.Texts(), (std::vector<WString>{Wide("->,1,,CHublane::Send" + args + Hex(&word)),
                                                     Wide("<-,1,0,CHublane::Send" + args + "10")}));
}

TEST_F(PortOperations, PortCloseAndPortOpenKeepTheControl)
{
    Start();
    FakeModule& fake = Fake(HL_PORT_SERIAL);
    HL_HANDLE h = OpenOk();
    // Locked before the close, so that the HL_ERR_NOT_LOCKED after reopening shows that the lock
    // was lost.
    ASSERT_EQ(hublane->Lock(h), HL_OK);
    ASSERT_EQ(hublane->PortClose(h), HL_OK);
    std::uint64_t value = 0;
    std::uint32_t word = 0;
    // Includes the mode property, which the port answers without the control while open but
    // refuses like the rest once closed.
    const std::function<HL_RESULT()> closedOps[] = {
        [&] { return hublane->Lock(h); },
        [&] { return hublane->Unlock(h); },
        [&] { return hublane->Send(h, 0, 0, g_buffer, 1, &word); },
        [&] { return hublane->CancelOperation(h); },
        [&] { return hublane->ResetDevice(h); },
        [&] { return hublane->ExtendFunction(h, 0, 0, g_buffer, 1, nullptr, 0, nullptr); },
        [&] { return hublane->GetProperty(h, 0, HL_PROP_MODE, &value); },
        [&] { return hublane->SetProperty(h, 0, HL_PROP_MODE, 1); },
        [&] { return hublane->GetCapability(h, 0, 0, &value); },
    };
    // Forgets the calls made by the open, the lock and the close, so the counts below start from
    // zero.
    fake.ClearCalls();
    for (const auto& op : closedOps) {
        EXPECT_EQ(op(), HL_ERR_PORT_CLOSED);
    }
    EXPECT_EQ(fake.CallCount(), 0u);
    EXPECT_EQ(hublane->PortClose(h), HL_OK);  // closed already: nothing called
    EXPECT_EQ(fake.CallCount(), 0u);

    // A second record with its own address, which shows that the control gets the one passed to
    // PortOpen and not the one from the first open.
    HL_OPEN_PARAM other = Param(HL_PORT_SERIAL);
    ASSERT_EQ(hublane->PortOpen(h, &other), HL_OK);
    auto opens = fake.Calls(FakeOp::Open);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].control, 1u);  // the same control, its stored handle
    EXPECT_EQ(opens[0].handle, h);
    EXPECT_EQ(opens[0].args.at(0), Address(&other));
    EXPECT_EQ(hublane->Send(h, 0, 0, g_buffer, 1, &word), HL_ERR_NOT_LOCKED);  // the lock went with the close
    EXPECT_EQ(hublane->Lock(h), HL_OK);
    EXPECT_EQ(hublane->PortOpen(h, &other), HL_OK);  // open already: nothing called
    EXPECT_EQ(fake.Calls(FakeOp::Open).size(), 1u);
}

TEST_F(PortOperations, ModePropertyBelongsToThePort)
{
    Start();
    FakeModule& fake = Fake(HL_PORT_SERIAL);
    HL_HANDLE h = OpenOk();
    std::uint64_t value = 0;
    // The mode starts at 3, a value that SetProperty refuses below, so once changed it cannot be
    // set back that way.
    ASSERT_EQ(hublane->GetProperty(h, 9, HL_PROP_MODE, &value), HL_OK);
    EXPECT_EQ(value, 3u);
    struct Row {
        std::uint64_t value;
        HL_RESULT result;
        std::uint64_t modeAfter;
    };
    // The rows build on each other. The last accepted value is 1, so each refused row after it
    // must still read back 1. The row with bit 32 set has 1 in its low half and would pass if the
    // value were cut to 32 bits.
    const Row rows[] = {{0, HL_OK, 0},
                        {2, HL_OK, 2},
                        {1, HL_OK, 1},
                        {3, HL_ERR_FAILED, 1},
                        {1 | (std::uint64_t{1} << 32), HL_ERR_FAILED, 1},
                        {~std::uint64_t{0}, HL_ERR_FAILED, 1}};
    for (const auto& row : rows) {
        EXPECT_EQ(hublane->SetProperty(h, 9, HL_PROP_MODE, row.value), row.result) << row.value;
        ASSERT_EQ(hublane->GetProperty(h, 9, HL_PROP_MODE, &value), HL_OK);
        EXPECT_EQ(value, row.modeAfter) << row.value;
    }
    EXPECT_TRUE(fake.Calls(FakeOp::GetProperty).empty());
    EXPECT_TRUE(fake.Calls(FakeOp::SetProperty).empty());

    // A property other than the mode goes to the control. The values use all 64 bits, so a loss of
    // the upper half on the way would show.
    fake.SetValue(FakeOp::GetProperty, 0x1122334455667788u);
    ASSERT_EQ(hublane->GetProperty(h, 9, 5, &value), HL_OK);
    EXPECT_EQ(value, 0x1122334455667788u);
    ASSERT_EQ(hublane->SetProperty(h, 9, 5, 0xAABBCCDDEEFF0011u), HL_OK);
    auto sets = fake.Calls(FakeOp::SetProperty);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].args, (std::vector<std::uint64_t>{9, 5, 0xAABBCCDDEEFF0011u}));
}

TEST_F(PortOperations, OnlyTheSerialisedOperationsWaitForARunningSend)
{
    Start();
    FakeModule& fake = Fake(HL_PORT_SERIAL);
    HL_HANDLE h = OpenOk();
    ASSERT_EQ(hublane->Lock(h), HL_OK);
    // Keeps Send inside the control until the Release below, so the overlap does not depend on
    // timing.
    fake.Block(FakeOp::Send);
    std::uint32_t word = 0;
    std::thread sender([&] { hublane->Send(h, 0, 0, g_buffer, 1, &word); });
    // Without this wait the calls below could run before Send has entered, and othersInside would
    // not count it.
    ASSERT_TRUE(fake.WaitEntered(FakeOp::Send));

    // These reach the control while Send is still inside it.
    std::uint64_t value = 0;
    // These run on the test's own thread, which also does the Release. If one of them waited for
    // Send, Send could not be let go.
    EXPECT_EQ(hublane->CancelOperation(h), HL_OK);
    EXPECT_EQ(hublane->GetProperty(h, 0, 1, &value), HL_OK);
    EXPECT_EQ(hublane->GetProperty(h, 0, HL_PROP_MODE, &value), HL_OK);
    EXPECT_EQ(hublane->GetCapability(h, 0, 1, &value), HL_OK);
    // GetProperty was called twice, but the mode read never reaches the control, so one call is
    // recorded for each operation.
    for (FakeOp op : {FakeOp::CancelOperation, FakeOp::GetProperty, FakeOp::GetCapability}) {
        auto calls = fake.Calls(op);
        ASSERT_EQ(calls.size(), 1u) << op;
        // The one other call inside is the blocked Send.
        EXPECT_EQ(calls[0].othersInside, 1u) << op;
    }
    // These wait until Send has left.
    std::thread waiting([&] {
        hublane->ResetDevice(h);
        hublane->ExtendFunction(h, 0, 0, g_buffer, 1, nullptr, 0, nullptr);
        hublane->SetProperty(h, 0, 1, 1);
        hublane->Unlock(h);
    });
    fake.Release(FakeOp::Send);
    // Both threads have to finish before the records are read, or a call could still be missing
    // from them.
    sender.join();
    waiting.join();
    for (FakeOp op : {FakeOp::ResetDevice, FakeOp::ExtendFunction, FakeOp::SetProperty, FakeOp::Unlock}) {
        auto calls = fake.Calls(op);
        ASSERT_EQ(calls.size(), 1u) << op;
        // Zero means that Send had already left the control when the operation entered it.
        EXPECT_EQ(calls[0].othersInside, 0u) << op;
    }
}

TEST_F(PortOperations, IsPortAliveHandsTheCallersRecordToTheModule)
{
    Start();
    // No connection is opened: the port type in the record is enough to reach the module.
    FakeModule& fake = Fake(HL_PORT_USB);
    HL_OPEN_PARAM param = Param(HL_PORT_USB);
    fake.SetResultOnce(FakeOp::IsPortAlive, 0x31u);
    EXPECT_EQ(hublane->IsPortAlive(&param), 0x31u);
    auto calls = fake.Calls(FakeOp::IsPortAlive);
    ASSERT_EQ(calls.size(), 1u);
    // The same address, so the module sees the caller's record itself and not a copy.
    EXPECT_EQ(calls[0].args.at(0), Address(&param));
    // Port type 0 is refused as a parameter, as a null record is.
    HL_OPEN_PARAM bad = Param(0);
    EXPECT_EQ(hublane->IsPortAlive(&bad), HL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(hublane->IsPortAlive(nullptr), HL_ERR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace hublane::test
