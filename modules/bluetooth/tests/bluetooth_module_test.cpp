// HlBluetooth through Hublane's exports. These machines have no Bluetooth
// stack (the kernel lacks the socket family; Wine has no AF_BTH provider),
// so what is tested end to end is that case: the module loads, and every
// connect answers the documented HL_BT_NO_STACK at once, with no handle
// left behind. The stream behaviour itself is tested through the seam in
// modules/stream/tests.
#include "bluetooth_record.h"
#include "support/shipped_module_fixture.h"

#include <gtest/gtest.h>

namespace hublane::test {
namespace {

class BluetoothModuleTest : public ShippedModuleFixture {
protected:
    BluetoothModuleTest() : ShippedModuleFixture("hlbluetooth", HLBLUETOOTH_FILE, "HlBluetooth") {}

    // Whether the platform layer itself finds no stack here.
    static bool NoStack()
    {
        net::CNetSession session;
        net::CSocket socket;
        return bt::ConnectRfcomm(0x001122334455ull, 1, 100, nullptr, socket) == bt::BtStatus::NoStack;
    }

    const std::basic_string<HL_WCHAR> address{u'0', u'0', u':', u'1', u'1', u':', u'2', u'2', u':',
                                              u'3', u'3', u':', u'4', u'4', u':', u'5', u'5'};
};

TEST_F(BluetoothModuleTest, WithoutAStackEveryConnectAnswersNoStack)
{
    if (!NoStack()) {
        GTEST_SKIP() << "this system has a Bluetooth stack";
    }
    // A given channel, and channel 0, which needs service discovery first;
    // the receive hold changes nothing.
    for (std::uint32_t value0 : {3u, 0u, 30u | HL_BT_OPEN_HOLD_RECEIVE}) {
        SCOPED_TRACE(value0);
        HL_OPEN_PARAM param{value0, HL_PORT_BLUETOOTH, reinterpret_cast<std::uintptr_t>(address.c_str()), 2000};
        HL_HANDLE handle = 7;
        EXPECT_EQ(hublane->Open(&param, &handle), HL_BT_NO_STACK);
        EXPECT_EQ(handle, 0u);
        EXPECT_EQ(hublane->IsPortAlive(&param), HL_BT_NO_STACK);
    }
}

TEST_F(BluetoothModuleTest, BadRecordsAreRefusedBeforeAnyConnect)
{
    const std::basic_string<HL_WCHAR> bad{u'0', u'0', u'-', u'1', u'1'};
    for (const HL_OPEN_PARAM& param :
         {HL_OPEN_PARAM{31, HL_PORT_BLUETOOTH, reinterpret_cast<std::uintptr_t>(address.c_str()), 0},
          HL_OPEN_PARAM{1, HL_PORT_BLUETOOTH, reinterpret_cast<std::uintptr_t>(bad.c_str()), 0},
          HL_OPEN_PARAM{1, HL_PORT_BLUETOOTH, 0, 0}}) {
        HL_HANDLE handle = 7;
        EXPECT_EQ(hublane->Open(&param, &handle), HL_BT_BAD_RECORD);
        EXPECT_EQ(handle, 0u);
        EXPECT_EQ(hublane->IsPortAlive(&param), HL_BT_BAD_RECORD);
    }
}

}  // namespace
}  // namespace hublane::test
