// The real HlUsb through Hublane where no device of the model is present
// (under Wine there is no USB device at all): every way in answers "no
// device", promptly, and nothing hangs on the way out.
#include <hublane/hl_usb.h>
#include "support/hublane_api.h"
#include "support/sync.h"

#include <gtest/gtest.h>

namespace hublane::test {
namespace {

TEST(UsbAbsent, OpenAndProbeAnswerNoDevice)
{
    Watchdog watchdog("HlUsb with no device");
    StagedHublane hublane{"usb-absent"};
    hublane.Add(HLUSB_FILE, LibraryFileName("HlUsb"));
    ASSERT_TRUE(hublane.Load());
    ASSERT_EQ(hublane->Initialize(), HL_OK);
    const WString serial{'N', 'O', 'N', 'E'};
    const HL_OPEN_PARAM byIds{0, HL_PORT_USB, 0, HL_USB_DEVICE(0x1234, 0xFEDC)};
    const HL_OPEN_PARAM bySerial{HL_USB_OPEN_HOLD_RECEIVE, HL_PORT_USB,
                                 reinterpret_cast<std::uintptr_t>(serial.c_str()), HL_USB_DEVICE(0x1234, 0xFEDC)};
    HL_HANDLE handle = 7;
    EXPECT_EQ(hublane->Open(&byIds, &handle), HL_USB_ERR_NO_DEVICE);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(hublane->Open(&bySerial, &handle), HL_USB_ERR_NO_DEVICE);
    EXPECT_EQ(hublane->IsPortAlive(&byIds), HL_USB_ERR_NO_DEVICE);
    EXPECT_EQ(hublane->Terminate(), HL_OK);
}

}  // namespace
}  // namespace hublane::test
