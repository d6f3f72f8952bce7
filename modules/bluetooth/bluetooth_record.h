// What HlBluetooth reads from an open record, and the module's codes for
// the platform layer's answers. Shared by the module and its tests.
#pragma once

#include "platform/bluetooth.h"

#include <hublane/hl_bluetooth.h>

#include <cstdint>
#include <string_view>

namespace hublane::bluetooth {

// What the open record asks for, checked.
struct Target {
    bt::DeviceAddress device = 0;
    unsigned channel = 0;  // 0: find the Serial Port Profile channel
    int timeoutMs = 0;
    bool holdReceive = false;  // HL_BT_OPEN_HOLD_RECEIVE
};

// "00:11:22:33:44:55" (hex digits of either case) to 0x001122334455; false
// for any other text.
bool ParseDeviceAddress(std::basic_string_view<HL_WCHAR> text, bt::DeviceAddress& device);

// Reads and checks the record: HL_OK or HL_BT_BAD_RECORD.
HL_RESULT ReadTarget(const HL_OPEN_PARAM* param, Target& target);

// The module's code for a platform answer.
HL_RESULT ResultOf(bt::BtStatus status);

}  // namespace hublane::bluetooth
