// The port's operations on their own, with a fake control: the checks made
// before the control is called, the state the results leave, the port's
// own answers for property 6, and the events that change the state.
#include "port/port_operations.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace hublane {
namespace {

// Records the slots called and answers with result; Lock runs onLock first
// (what a callback of an event raised inside the control would do).
class FakeControl final : public IPortControl {
public:
    void Reserved0() override {}
    HL_RESULT Open(const HL_OPEN_PARAM*, HL_HANDLE handle) override
    {
        openedWith = handle;
        return Called("Open");
    }
    HL_RESULT Close() override { return Called("Close"); }
    HL_RESULT Lock() override
    {
        if (onLock) {
            onLock();
        }
        return Called("Lock");
    }
    HL_RESULT Unlock() override { return Called("Unlock"); }
    HL_RESULT Send(std::uint32_t, std::uint32_t, const void*, std::uint32_t, std::uint32_t*) override
    {
        return Called("Send");
    }
    HL_RESULT CancelOperation() override { return Called("CancelOperation"); }
    HL_RESULT ResetDevice() override { return Called("ResetDevice"); }
    HL_RESULT ExtendFunction(std::uint32_t, std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t,
                             std::uint32_t*) override
    {
        return Called("ExtendFunction");
    }
    HL_RESULT GetProperty(std::uint32_t, std::uint32_t, std::uint64_t* value) override
    {
        *value = 77;
        return Called("GetProperty");
    }
    HL_RESULT SetProperty(std::uint32_t, std::uint32_t, std::uint64_t) override { return Called("SetProperty"); }
    HL_RESULT GetCapability(std::uint32_t, std::uint32_t, std::uint64_t* value) override
    {
        *value = 0;
        return Called("GetCapability");
    }

    HL_RESULT result = HL_OK;
    HL_HANDLE openedWith = 0;
    std::vector<std::string> calls;
    std::function<void()> onLock;

private:
    HL_RESULT Called(const char* name)
    {
        calls.emplace_back(name);
        return result;
    }
};

class PortOperations : public ::testing::Test {
protected:
    HL_RESULT Open() { return ops.Open(&param, &control, 9); }

    const HL_OPEN_PARAM param{0, HL_PORT_SERIAL, 0, 0};
    FakeControl control;
    CPortOperations ops;
};

using Operation = std::function<HL_RESULT(CPortOperations&)>;

std::vector<std::pair<const char*, Operation>> EveryOperation()
{
    static std::uint32_t word = 0;
    static std::uint64_t value = 0;
    static const unsigned char buffer[1] = {0};
    return {
        {"Lock", [](CPortOperations& p) { return p.Lock(); }},
        {"Unlock", [](CPortOperations& p) { return p.Unlock(); }},
        {"Send", [](CPortOperations& p) { return p.Send(0, 0, buffer, 1, &word); }},
        {"CancelOperation", [](CPortOperations& p) { return p.CancelOperation(); }},
        {"ResetDevice", [](CPortOperations& p) { return p.ResetDevice(); }},
        {"ExtendFunction", [](CPortOperations& p) { return p.ExtendFunction(0, 0, buffer, 1, &value, 8, &word); }},
        {"GetProperty", [](CPortOperations& p) { return p.GetProperty(0, 1, &value); }},
        {"GetProperty 6", [](CPortOperations& p) { return p.GetProperty(0, HL_PROP_MODE, &value); }},
        {"SetProperty", [](CPortOperations& p) { return p.SetProperty(0, 1, 1); }},
        {"GetCapability", [](CPortOperations& p) { return p.GetCapability(0, 0, &value); }},
    };
}

TEST_F(PortOperations, AClosedPortAnswersEveryOperationItselfAndCloseIsANoOp)
{
    for (const auto& [name, operation] : EveryOperation()) {
        EXPECT_EQ(operation(ops), HL_ERR_PORT_CLOSED) << name;
    }
    EXPECT_EQ(ops.Close(), HL_OK);
    EXPECT_TRUE(control.calls.empty());
}

TEST_F(PortOperations, OpenLockSendUnlockAndClosePassTheControlsResultsAndKeepTheState)
{
    control.result = 0x80000042u;
    EXPECT_EQ(Open(), 0x80000042u);  // a failed open leaves it closed
    EXPECT_EQ(ops.StateFlags(), 0u);
    control.result = HL_OK;
    ASSERT_EQ(Open(), HL_OK);
    EXPECT_EQ(control.openedWith, 9u);
    EXPECT_EQ(ops.Handle(), 9u);
    EXPECT_EQ(ops.Control(), &control);
    EXPECT_EQ(Open(), HL_OK);  // already open: not called again
    std::uint32_t word = 0;
    const unsigned char byte = 1;
    EXPECT_EQ(ops.Send(0, 0, &byte, 1, &word), HL_ERR_NOT_LOCKED);
    ASSERT_EQ(ops.Lock(), HL_OK);
    EXPECT_EQ(ops.Lock(), HL_OK);  // already locked: not called again
    EXPECT_EQ(ops.StateFlags(), CPortOperations::kOpen | CPortOperations::kLocked);
    EXPECT_EQ(ops.Send(0, 0, &byte, 1, &word), HL_OK);
    EXPECT_EQ(ops.Close(), HL_OK);  // takes the lock with it
    EXPECT_EQ(ops.StateFlags(), 0u);
    EXPECT_EQ(control.calls, (std::vector<std::string>{"Open", "Open", "Lock", "Send", "Close"}));
}

TEST_F(PortOperations, TheModeWordIsThePortsOwnAndAnEventRestoresIt)
{
    ASSERT_EQ(Open(), HL_OK);
    std::uint64_t mode = 0;
    ASSERT_EQ(ops.GetProperty(0, HL_PROP_MODE, &mode), HL_OK);
    EXPECT_EQ(mode, CPortOperations::kInitialMode);
    EXPECT_EQ(ops.SetProperty(0, HL_PROP_MODE, 3), HL_ERR_FAILED);
    ASSERT_EQ(ops.SetProperty(0, HL_PROP_MODE, 1), HL_OK);
    ASSERT_EQ(ops.GetProperty(0, HL_PROP_MODE, &mode), HL_OK);
    EXPECT_EQ(mode, 1u);
    const std::uint32_t other[] = {1};
    ops.OnModuleEvent(0x40000000u, 1, other);  // not the restoring word
    ASSERT_EQ(ops.GetProperty(0, HL_PROP_MODE, &mode), HL_OK);
    EXPECT_EQ(mode, 1u);
    const std::uint32_t restored[] = {2};
    ops.OnModuleEvent(0x40000000u, 1, restored);
    ASSERT_EQ(ops.GetProperty(0, HL_PROP_MODE, &mode), HL_OK);
    EXPECT_EQ(mode, CPortOperations::kInitialMode);
    EXPECT_TRUE(control.calls == std::vector<std::string>{"Open"});
}

TEST_F(PortOperations, ALockLostEventOrACloseInsideTheControlsLockLeavesThePortUnlocked)
{
    ASSERT_EQ(Open(), HL_OK);
    ASSERT_EQ(ops.Lock(), HL_OK);
    const std::uint32_t lost[] = {3};
    ops.OnModuleEvent(0x40000003u, 1, lost);
    EXPECT_EQ(ops.StateFlags(), CPortOperations::kOpen);
    ops.OnModuleEvent(0x40000003u, 0, nullptr);  // no word: no reaction, no fault
    // A callback's close from inside the control's Lock, on the same thread:
    // the operation lock lets it in, and the lock it succeeded in taking
    // is gone with the close.
    control.onLock = [this] { EXPECT_EQ(ops.Close(), HL_OK); };
    EXPECT_EQ(ops.Lock(), HL_OK);
    EXPECT_EQ(ops.StateFlags(), 0u);
}

}  // namespace
}  // namespace hublane
