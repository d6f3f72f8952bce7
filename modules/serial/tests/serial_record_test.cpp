// What HlSerial reads from an open record: the packed line settings and the
// device path.
#include "serial_record.h"

#include <gtest/gtest.h>

namespace hublane::hlserial {
namespace {

using serial::FlowControl;
using serial::LineSettings;
using serial::Parity;
using serial::StopBits;

// Checks how the packed settings word and the device field of an open record become values for the
// serial layer. One test runs a table of packed words through UnpackSettings and sends each
// accepted result back through PackSettings. The other gives DevicePath a port number, a text, and
// two texts that it has to refuse.
struct UnpackCase {
    const char* what;
    std::uint64_t packed;
    // When false, expected and gap are not compared; such rows just fill them with {} and 0.
    bool valid;
    LineSettings expected;
    std::uint16_t gap;
};

TEST(SerialRecord, UnpacksSettingsAndRefusesOutOfRange)
{
    // The macro's arguments are baud rate, data bits, parity, stop bits, flow control and gap.
    // Most refused rows have a single field out of range; the last two have fields that are valid
    // alone but not together, as 1.5 stop bits pass with 5 data bits and fail with 8.
    const UnpackCase cases[] = {
        {"all defaults", 0, true, {9600, 8, Parity::None, StopBits::One, FlowControl::None}, 0},
        {"every field",
         HL_SERIAL_SETTINGS(115200, 7, HL_SERIAL_PARITY_SPACE, HL_SERIAL_STOP_2, HL_SERIAL_FLOW_XON_XOFF, 0xFFFF),
         true,
         {115200, 7, Parity::Space, StopBits::Two, FlowControl::XonXoff},
         0xFFFF},
        {"1.5 stop bits with 5 data bits",
         HL_SERIAL_SETTINGS(300, 5, 0, HL_SERIAL_STOP_1_5, 1, 20),
         true,
         {300, 5, Parity::None, StopBits::OneAndHalf, FlowControl::RtsCts},
         20},
        {"odd baud rate passes to the device",
         HL_SERIAL_SETTINGS(12345, 8, 1, 0, 0, 0),
         true,
         {12345, 8, Parity::Odd, StopBits::One, FlowControl::None},
         0},
        {"4 data bits", HL_SERIAL_SETTINGS(9600, 4, 0, 0, 0, 0), false, {}, 0},
        {"9 data bits", HL_SERIAL_SETTINGS(9600, 9, 0, 0, 0, 0), false, {}, 0},
        {"parity 5", HL_SERIAL_SETTINGS(9600, 8, 5, 0, 0, 0), false, {}, 0},
        {"stop bits 3", HL_SERIAL_SETTINGS(9600, 8, 0, 3, 0, 0), false, {}, 0},
        {"flow 3", HL_SERIAL_SETTINGS(9600, 8, 0, 0, 3, 0), false, {}, 0},
        {"1.5 stop bits with 8 data bits", HL_SERIAL_SETTINGS(9600, 8, 0, HL_SERIAL_STOP_1_5, 0, 0), false, {}, 0},
        {"2 stop bits with 5 data bits", HL_SERIAL_SETTINGS(9600, 5, 0, HL_SERIAL_STOP_2, 0, 0), false, {}, 0},
    };
    for (const auto& c : cases) {
        LineSettings settings;
        std::uint16_t gap = 0;
        ASSERT_EQ(UnpackSettings(c.packed, settings, gap), c.valid) << c.what;
        if (c.valid) {
            EXPECT_EQ(settings, c.expected) << c.what;
            EXPECT_EQ(gap, c.gap) << c.what;
            LineSettings again;
            std::uint16_t gapAgain = 0;
            // The round trip compares the unpacked settings and not the packed words, so the
            // all-zero row may pack to another word as long as it still means 9600 baud and 8 data
            // bits.
            ASSERT_TRUE(UnpackSettings(PackSettings(settings, gap), again, gapAgain)) << c.what;
            EXPECT_EQ(again, settings) << c.what << ": packs back";
            EXPECT_EQ(gapAgain, gap) << c.what;
        }
    }
}

TEST(SerialRecord, DevicePathFromTextOrPortNumber)
{
    WString path;
    // With 0 in the text field, the port number 3 chooses the path.
    HL_OPEN_PARAM byNumber{3, HL_PORT_SERIAL, 0, 0};
    ASSERT_EQ(DevicePath(byNumber, path), HL_OK);
    EXPECT_EQ(path, serial::DevicePathForPort(3));

    const HL_WCHAR text[] = HL_WTEXT("/dev/ttyUSB7");
    // The number is 3 here too, which shows that a text wins over it. The field holds the pointer
    // as an integer, so the array has to outlive the call.
    HL_OPEN_PARAM byText{3, HL_PORT_SERIAL, reinterpret_cast<std::uintptr_t>(text), 0};
    ASSERT_EQ(DevicePath(byText, path), HL_OK);
    EXPECT_EQ(path, WString(text));

    // Empty, and one character past the bound without a terminator: the
    // read stops at the bound.
    const HL_WCHAR empty[] = {0};
    HL_OPEN_PARAM emptyText{0, HL_PORT_SERIAL, reinterpret_cast<std::uintptr_t>(empty), 0};
    EXPECT_EQ(DevicePath(emptyText, path), HL_ERR_INVALID_PARAMETER);
    // Exactly HL_SERIAL_MAX_PATH characters and no zero: looking at one more would read outside
    // the vector.
    std::vector<HL_WCHAR> unterminated(HL_SERIAL_MAX_PATH, HL_WCHAR('a'));
    HL_OPEN_PARAM longText{0, HL_PORT_SERIAL, reinterpret_cast<std::uintptr_t>(unterminated.data()), 0};
    EXPECT_EQ(DevicePath(longText, path), HL_ERR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace hublane::hlserial
