/*
 * Builds events whose last two words and data bytes derive from one nonce, so that EventIntact can
 * recompute them from the arguments alone, without a record of what was raised.
 */
#include "stress/events.h"

namespace hublane::stress {

test::FakeEvent MakeEvent(std::uint32_t code, std::uint32_t word0, std::uint32_t handleLow, std::uint32_t nonce)
{
    test::FakeEvent event;
    event.code = code;
    event.params = {word0, handleLow, nonce, ~nonce};
    for (std::uint32_t i = 0; i < nonce % 9; ++i) {
        // The cast keeps the low byte, so nonce 255 gives the three bytes 255, 0, 1.
        event.data.push_back(static_cast<std::uint8_t>(nonce + i));
    }
    return event;
}

int PortClassOf(std::uint32_t code)
{
    // Tested before bit 30, so a code with both bits goes to class 0.
    if ((code & 0x10000000u) != 0) {
        return 0;
    }
    if ((code & 0x40000000u) != 0) {
        return 2;
    }
    return -1;
}

bool EventIntact(std::uint32_t paramCount, const std::uint32_t* params, std::uint32_t dataLength, const void* data,
                 std::string& why)
{
    if (paramCount != 4 || params == nullptr) {
        why = "parameter count " + std::to_string(paramCount) + (params == nullptr ? " without words" : "");
        return false;
    }
    // Comes before the length and byte checks, which both rely on the nonce in word 2.
    if (params[3] != ~params[2]) {
        why = "parameter words changed";
        return false;
    }
    const std::uint32_t nonce = params[2];
    // Nonce 20 needs two bytes; nonce 18 needs none, and then data must be null.
    if (dataLength != nonce % 9 || (dataLength > 0) != (data != nullptr)) {
        why = "data length " + std::to_string(dataLength) + " for nonce " + std::to_string(nonce);
        return false;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::uint32_t i = 0; i < dataLength; ++i) {
        if (bytes[i] != static_cast<std::uint8_t>(nonce + i)) {
            why = "data byte " + std::to_string(i) + " changed";
            return false;
        }
    }
    return true;
}

}  // namespace hublane::stress
