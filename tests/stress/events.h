// The events that the stress run raises: four parameter words (the word a
// port reacts to, the low half of the target handle or 0 when the target is
// not known, a nonce and its complement) and nonce % 9 data bytes counting
// up from the nonce, so that a callback can tell that what reached it is
// what the module raised, for the connection it was raised for.
#pragma once

#include "fixtures/fake_module/fake_module_api.h"

#include <cstdint>
#include <string>

namespace hublane::stress {

// Event codes: per-connection ones by class, and module-level ones.
constexpr std::uint32_t kDataEvent = 0x10000001u;
constexpr std::uint32_t kAddressOnlyEvent = 0x10000000u;  // the record shows its data by address
constexpr std::uint32_t kBothBitsEvent = 0x50000000u;     // bits 28 and 30: class 0
constexpr std::uint32_t kStatusEvent = 0x40000001u;
constexpr std::uint32_t kModeRestoredEvent = 0x40000000u;  // with word 2
constexpr std::uint32_t kLockLostEvent = 0x40000003u;      // with word 3
constexpr std::uint32_t kNoClassEvent = 0x00000001u;
constexpr std::uint32_t kModuleEvent = 0x80000001u;
constexpr std::uint32_t kModuleNoBitEvent = 0x00000007u;  // module-level without bit 31
// A first word that no port reacts to.
constexpr std::uint32_t kInertWord = 7;

test::FakeEvent MakeEvent(std::uint32_t code, std::uint32_t word0, std::uint32_t handleLow, std::uint32_t nonce);

// The class a per-connection event goes to (0 or 2), or -1 for none.
int PortClassOf(std::uint32_t code);

// True when the arguments are an intact event of this run; else why not.
bool EventIntact(std::uint32_t paramCount, const std::uint32_t* params, std::uint32_t dataLength, const void* data,
                 std::string& why);

}  // namespace hublane::stress
