/*
 * Turns an open record into a checked Target, and platform statuses into HL_BT_ results.
 * ReadTarget tests the numbers first, then copies the address text under a length bound and has
 * ParseDeviceAddress decode it. The target is written only after every check has passed, so a
 * refused record leaves it as it was.
 */
#include "bluetooth_record.h"

#include "common/hex_digit.h"

#include <hublane/module_sdk.h>

namespace hublane::bluetooth {

bool ParseDeviceAddress(std::basic_string_view<HL_WCHAR> text, bt::DeviceAddress& device)
{
    // Six pairs of digits and five separators.
    if (text.size() != HL_BT_MAX_ADDRESS_CHARS) {
        return false;
    }
    bt::DeviceAddress value = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<std::uint16_t>(text[i]);
        // Indexes 2, 5, 8, 11 and 14 hold the colons.
        if (i % 3 == 2) {
            if (c != ':') {
                return false;
            }
            continue;
        }
        // Tested before narrowing: 0x0141 cut to eight bits would pass as 'A'.
        const int digit = c < 0x80 ? tools::HexDigit(static_cast<char>(c)) : -1;
        if (digit < 0) {
            return false;
        }
        // Four bits per digit, first digit highest: "00:11:22" gives 0x001122 so far.
        value = (value << 4) | static_cast<unsigned>(digit);
    }
    device = value;
    return true;
}

HL_RESULT ReadTarget(const HL_OPEN_PARAM* param, Target& target)
{
    if (param == nullptr) {
        return HL_BT_BAD_RECORD;
    }
    // Only the hold bit is removed; other stray bits, such as 0x100, stay and fail the channel
    // limit.
    const std::uint32_t channel = param->moduleValue0 & ~HL_BT_OPEN_HOLD_RECEIVE;
    if (channel > HL_BT_MAX_CHANNEL || param->moduleValue16 > HL_BT_MAX_TIMEOUT_MS) {
        return HL_BT_BAD_RECORD;
    }
    sdk::WideText text;
    // The extra character is room for the terminator.
    if (sdk::ReadWideText(sdk::RecordPointer<HL_WCHAR>(param->moduleValue8), HL_BT_MAX_ADDRESS_CHARS + 1, text) !=
        sdk::TextRead::Ok) {
        return HL_BT_BAD_RECORD;
    }
    if (!ParseDeviceAddress(text, target.device)) {
        return HL_BT_BAD_RECORD;
    }
    target.channel = channel;
    target.timeoutMs =
        static_cast<int>(param->moduleValue16 == 0 ? HL_BT_DEFAULT_TIMEOUT_MS : param->moduleValue16);
    target.holdReceive = (param->moduleValue0 & HL_BT_OPEN_HOLD_RECEIVE) != 0;
    return HL_OK;
}

HL_RESULT ResultOf(bt::BtStatus status)
{
    switch (status) {
    case bt::BtStatus::Ok: return HL_OK;
    case bt::BtStatus::NoStack: return HL_BT_NO_STACK;
    case bt::BtStatus::NoAdapter: return HL_BT_NO_ADAPTER;
    case bt::BtStatus::NotFound: return HL_BT_NOT_FOUND;
    case bt::BtStatus::NoService: return HL_BT_NO_SERVICE;
    case bt::BtStatus::Refused: return HL_BT_REFUSED;
    case bt::BtStatus::Timeout: return HL_BT_TIMEOUT;
    case bt::BtStatus::Cancelled: return HL_BT_CANCELLED;
    case bt::BtStatus::Failed: return HL_BT_SYSTEM_ERROR;
    }
    // Reached only by a value outside the enumeration.
    return HL_BT_SYSTEM_ERROR;
}

}  // namespace hublane::bluetooth
