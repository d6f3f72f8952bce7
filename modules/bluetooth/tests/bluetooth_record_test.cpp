// What HlBluetooth reads from an open record: addresses, channels, the
// receive hold and the timeout, as tables of good and bad cases.
#include "bluetooth_record.h"
#include "support/wide_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hublane::test {
namespace {

using bluetooth::ReadTarget;
using bluetooth::Target;
using Text = std::basic_string<HL_WCHAR>;

// The record stores the bare address pointer, so the caller's text must outlive it.
HL_OPEN_PARAM Record(std::uint32_t value0, const HL_WCHAR* address, std::uint64_t timeoutMs = 0)
{
    return HL_OPEN_PARAM{value0, HL_PORT_BLUETOOTH, reinterpret_cast<std::uintptr_t>(address), timeoutMs};
}

TEST(BluetoothRecord, AddressesAreSixHexPairsWithColons)
{
    struct Case {
        const char* text;
        bool good;
        bt::DeviceAddress value;
    };
    // The bad rows include texts of the right length with one fault, such as "0:011:22:33:44:55"
    // with a misplaced colon, so the length check alone cannot refuse them. The all-zero address
    // is a good row: a device value of 0 does not mean failure.
    const std::vector<Case> cases = {
        {"00:11:22:33:44:55", true, 0x001122334455ull},
        {"AA:bb:Cc:dD:ee:FF", true, 0xAABBCCDDEEFFull},
        {"00:00:00:00:00:00", true, 0},
        {"ff:ff:ff:ff:ff:ff", true, 0xFFFFFFFFFFFFull},
        {"", false, 0},
        {"00:11:22:33:44", false, 0},
        {"00:11:22:33:44:5", false, 0},
        {"00:11:22:33:44:55:", false, 0},
        {"00:11:22:33:44:556", false, 0},
        {"00-11-22-33-44-55", false, 0},
        {"0:011:22:33:44:55", false, 0},
        {"00:11:22:33:44:5g", false, 0},
        {"001122334455", false, 0},
        {" 00:11:22:33:44:55", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Kept in a named variable because the record points into it until ReadTarget returns.
        const Text text = Wide(c.text);
        Target target;
        HL_OPEN_PARAM param = Record(1, text.c_str());
        ASSERT_EQ(ReadTarget(&param, target), c.good ? HL_OK : HL_BT_BAD_RECORD);
        if (c.good) {
            EXPECT_EQ(target.device, c.value);
        }
    }
    // A non-ASCII character that would narrow to a hex digit.
    Text sneaky = Wide("00:11:22:33:44:5");
    // This is the 17th character, so the text passes the length check and the digit check has to
    // refuse it.
    sneaky.push_back(static_cast<HL_WCHAR>(0x0141));  // narrows to 'A'
    Target target;
    HL_OPEN_PARAM param = Record(1, sneaky.c_str());
    EXPECT_EQ(ReadTarget(&param, target), HL_BT_BAD_RECORD);
}

TEST(BluetoothRecord, PointersAndTerminatorsAreChecked)
{
    Target target;
    // Two separate checks: a record with a null address, then no record at all.
    HL_OPEN_PARAM none = Record(1, nullptr);
    EXPECT_EQ(ReadTarget(&none, target), HL_BT_BAD_RECORD);
    EXPECT_EQ(ReadTarget(nullptr, target), HL_BT_BAD_RECORD);
    // A good address with no terminator right after it: the module reads
    // one character past the 17 and no further (AddressSanitizer watches).
    const Text good = Wide("00:11:22:33:44:55");
    std::vector<HL_WCHAR> unterminated(good.begin(), good.end());
    // Eighteen characters and no zero: the read reaches its limit of 17 plus one without finding a
    // terminator.
    unterminated.push_back(HL_WCHAR('0'));
    HL_OPEN_PARAM param = Record(1, unterminated.data());
    EXPECT_EQ(ReadTarget(&param, target), HL_BT_BAD_RECORD);
}

TEST(BluetoothRecord, ChannelsZeroToThirtyWithOrWithoutTheHold)
{
    const Text address = Wide("00:11:22:33:44:55");
    // Running on to 40 covers both sides of the limit, 30 being the last good channel and 31 the
    // first bad one.
    for (std::uint32_t channel = 0; channel <= 40; ++channel) {
        for (std::uint32_t hold : {0u, HL_BT_OPEN_HOLD_RECEIVE}) {
            SCOPED_TRACE("channel " + std::to_string(channel) + (hold != 0 ? ", held" : ""));
            Target target;
            HL_OPEN_PARAM param = Record(channel | hold, address.c_str());
            const HL_RESULT result = ReadTarget(&param, target);
            if (channel <= HL_BT_MAX_CHANNEL) {
                ASSERT_EQ(result, HL_OK);
                EXPECT_EQ(target.channel, channel);
                // The hold must come back as its own flag and leave the channel number unchanged,
                // for channel 0 too.
                EXPECT_EQ(target.holdReceive, hold != 0);
            } else {
                EXPECT_EQ(result, HL_BT_BAD_RECORD);
            }
        }
    }
    // Bits beyond the channel and the hold must be refused, not ignored. 0xFFFFFFFF includes the
    // hold bit, yet what is left after removing it is still far above the limit.
    for (std::uint32_t value0 : {0x100u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x40000001u}) {
        Target target;
        HL_OPEN_PARAM param = Record(value0, address.c_str());
        EXPECT_EQ(ReadTarget(&param, target), HL_BT_BAD_RECORD) << std::hex << value0;
    }
}

TEST(BluetoothRecord, TimeoutDefaultsAndLimit)
{
    const Text address = Wide("00:11:22:33:44:55");
    struct Case {
        std::uint64_t value;
        HL_RESULT result;
        int timeoutMs;
    };
    // Zero selects the default, while 1 and the maximum are taken as given. The last row, 1
    // shifted left by 32, has all its low 32 bits clear: narrowed before the check, it would look
    // like 0 and be accepted with the default timeout.
    for (const Case& c :
         {Case{0, HL_OK, static_cast<int>(HL_BT_DEFAULT_TIMEOUT_MS)}, Case{1, HL_OK, 1},
          Case{HL_BT_MAX_TIMEOUT_MS, HL_OK, static_cast<int>(HL_BT_MAX_TIMEOUT_MS)},
          Case{HL_BT_MAX_TIMEOUT_MS + 1, HL_BT_BAD_RECORD, 0}, Case{1ull << 32, HL_BT_BAD_RECORD, 0}}) {
        Target target;
        HL_OPEN_PARAM param = Record(3, address.c_str(), c.value);
        ASSERT_EQ(ReadTarget(&param, target), c.result) << c.value;
        // A refused record leaves the target unset, so the timeout column counts only for good
        // rows.
        if (c.result == HL_OK) {
            EXPECT_EQ(target.timeoutMs, c.timeoutMs);
        }
    }
}

TEST(BluetoothRecord, EveryCodeHasANameAndASentence)
{
    // The loop needs the codes to be consecutive from HL_BT_BAD_RECORD to HL_BT_SYSTEM_ERROR; a
    // gap, or a new code without a name or sentence, fails here.
    for (HL_RESULT code = HL_BT_BAD_RECORD; code <= HL_BT_SYSTEM_ERROR; ++code) {
        // Asserted rather than expected, because the next line builds a std::string from the
        // pointer, which must not be null.
        ASSERT_NE(HL_BT_ResultName(code), nullptr) << std::hex << code;
        EXPECT_EQ(std::string(HL_BT_ResultName(code)).rfind("HL_BT_", 0), 0u);
        ASSERT_NE(HL_BT_ResultSentence(code), nullptr) << std::hex << code;
    }
    // Codes outside the module's range answer null: one just past the last, and a general Hublane
    // error.
    EXPECT_EQ(HL_BT_ResultName(HL_BT_SYSTEM_ERROR + 1), nullptr);
    EXPECT_EQ(HL_BT_ResultSentence(HL_ERR_FAILED), nullptr);
    EXPECT_EQ(bluetooth::ResultOf(bt::BtStatus::NoStack), HL_BT_NO_STACK);
}

}  // namespace
}  // namespace hublane::test
