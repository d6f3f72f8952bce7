// Names for the numbers in Hublane's records: result codes and event
// classes, for people to read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hublane::hltrace {

// "HL_OK", "HL_ERR_NOT_LOCKED", ...; a code that is not one of the
// library's own came from an IO module: "module code 0x1234".
std::string ResultText(std::uint32_t code);

// A result code given on the command line: one of the library's names
// (any case), or hexadecimal with or without "0x". False when it is neither.
bool ParseResultCode(std::string_view text, std::uint32_t& code);

// The class of an event by its code: bit 28 "data", else bit 30 "status",
// else bit 31 "module", else "none" (no callback can receive it).
std::string_view EventClassName(std::uint32_t code);

}  // namespace hublane::hltrace
