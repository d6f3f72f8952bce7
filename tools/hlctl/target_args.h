// What hlctl's command line names: a port type, a module-specific address
// turned into the 24-byte open-parameter record, and the bytes to send.
#pragma once

#include <hublane/hublane.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hlctl {

using WideText = std::basic_string<HL_WCHAR>;

// "serial", "parallel", "usb", "ethernet", "bluetooth", "ethernet-dhcp" or
// a number from 1 to 6; nothing for anything else.
std::optional<std::uint32_t> ParsePortType(const std::string& text);
const char* PortTypeName(std::uint32_t portType);

// An unsigned number in decimal or with a 0x prefix, in full; nothing for
// anything else, also on overflow.
std::optional<std::uint64_t> ParseNumber(const std::string& text);

// UTF-8 to 16-bit wide text; nothing when the text is not valid UTF-8.
std::optional<WideText> WidenUtf8(const std::string& text);

// The open-parameter record and the wide text that its offset 8 points to.
// Owns that text, so the record stays valid while this object lives and is
// not moved (the record points into it).
class OpenTarget {
public:
    OpenTarget() = default;
    OpenTarget(const OpenTarget&) = delete;
    OpenTarget& operator=(const OpenTarget&) = delete;

    // Fills the record for the port type from the address text:
    //   ethernet, ethernet-dhcp: "host:port" or "[ipv6]:port"; offset 0 is
    //     the port number, offset 8 points to the host, offset 16 holds
    //     field16 (the connect timeout in ms; 0: the module's default);
    //   usb: "VVVV:PPPP" or "VVVV:PPPP/SERIAL" (hex ids); offset 16 holds
    //     the ids, offset 8 points to the serial number or is null; field16
    //     must be 0;
    //   bluetooth: "ADDRESS" or "ADDRESS/CHANNEL"; offset 8 points to the
    //     device address, offset 0 is the channel (0 without one: the module
    //     finds it), offset 16 holds field16 (the connect timeout in ms);
    //   the others: a number goes to offset 0 (offset 8 stays null), any
    //     other text is a device path that offset 8 points to; offset 16
    //     holds field16. For parallel: "parallel 1" is the first port,
    //     "parallel /dev/lp0", "parallel /dev/parport0" or "parallel LPT1"
    //     name one by its path.
    // False, with a sentence in error, when the address does not fit.
    bool Fill(std::uint32_t portType, const std::string& address, std::uint64_t field16, std::string& error);

    const HL_OPEN_PARAM* Param() const { return &m_param; }

private:
    HL_OPEN_PARAM m_param{};
    WideText m_text;
};

// Hex digits in pairs, with spaces, tabs and ':' between bytes ignored;
// false, with a sentence in error, for anything else or an odd digit.
bool ParseHexBytes(const std::string& text, std::vector<std::uint8_t>& bytes, std::string& error);

// The whole file; false, with a sentence in error, when it cannot be read.
bool ReadFileBytes(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error);

}  // namespace hlctl
