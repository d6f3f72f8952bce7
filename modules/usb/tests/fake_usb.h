// A fake of the USB layer (platform/usb.h) for testing HlUsb's logic on
// every platform: devices that live in memory, echo what is written to
// them, and are plugged and pulled by the test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hublane::test::fakeusb {

// Forgets every device; call between tests.
void Reset();
// Plugs in an echo device; the host's hot-plug handler hears of it.
void Plug(std::uint16_t vendorId, std::uint16_t productId, const std::string& serial);
// Pulls it out: its reads and writes end with Disconnected.
void Unplug(const std::string& serial);
// Bytes the device sends of its own accord.
void Speak(const std::string& serial, const std::vector<std::uint8_t>& bytes);
// While stuck, writes wait until cancelled or timed out.
void SetStuck(const std::string& serial, bool stuck);
// Reads started on the device so far.
unsigned ReadsStarted(const std::string& serial);

}  // namespace hublane::test::fakeusb
