/*
 * Turns command-line text into port types, numbers, payload bytes and a filled open-parameter
 * record. The parsers report bad text through an empty optional or through false with an error
 * sentence, and don't throw for it themselves. OpenTarget::Fill builds on them: it picks an
 * address syntax by port type, writes the record's numeric fields, then widens whatever text is
 * left and points the record at it. That text lives in the same object as the record, so the
 * object must outlive each use of Param().
 */
#include "target_args.h"

#include "common/hex_digit.h"
#include "platform/utf.h"

#include <array>
#include <fstream>
#include <iterator>
#include <limits>

namespace hlctl {

namespace {

struct PortTypeEntry {
    const char* name;
    std::uint32_t type;
};

// Read in both directions, name to type and type to name, so each name and each type should appear
// once.
constexpr std::array<PortTypeEntry, 6> kPortTypes{{
    {"serial", HL_PORT_SERIAL},
    {"parallel", HL_PORT_PARALLEL},
    {"usb", HL_PORT_USB},
    {"ethernet", HL_PORT_ETHERNET},
    {"bluetooth", HL_PORT_BLUETOOTH},
    {"ethernet-dhcp", HL_PORT_ETHERNET_DHCP},
}};

bool IsEthernet(std::uint32_t portType)
{
    return portType == HL_PORT_ETHERNET || portType == HL_PORT_ETHERNET_DHCP;
}

using hublane::tools::HexDigit;

constexpr std::uint64_t kMaxRfcommChannel = 30;

// Splits "host:port" or "[host]:port" at the last colon; the brackets let
// an IPv6 address keep its own colons.
bool SplitHostPort(const std::string& address, std::string& host, std::string& port)
{
    if (!address.empty() && address.front() == '[') {
        auto close = address.find(']');
        // The size test comes before the index, so "[::1]" without a port is refused and not read
        // past its end. For "[::1]:7", close is 4, the host is "::1" and the port starts at index
        // 6.
        if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
            return false;
        }
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        auto colon = address.rfind(':');
        // Without brackets exactly one colon is allowed: in "::1:7" nothing tells where the host
        // ends.
        if (colon == std::string::npos || address.find(':') != colon) {
            return false;
        }
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    return !host.empty() && !port.empty();
}

// A USB id: exactly four hex digits.
std::optional<std::uint16_t> ParseUsbId(const std::string& text)
{
    // Four digits give at most 0xffff, so the cast at the end loses nothing.
    if (text.size() != 4) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : text) {
        const int digit = HexDigit(c);
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<std::uint32_t> ParsePortType(const std::string& text)
{
    for (const auto& entry : kPortTypes) {
        if (text == entry.name) {
            return entry.type;
        }
    }
    auto number = ParseNumber(text);
    // Compared in 64 bits before narrowing, so a huge number can't wrap into the range. The test
    // relies on the port types being consecutive from serial to ethernet-dhcp.
    if (number && *number >= HL_PORT_SERIAL && *number <= HL_PORT_ETHERNET_DHCP) {
        return static_cast<std::uint32_t>(*number);
    }
    return std::nullopt;
}

const char* PortTypeName(std::uint32_t portType)
{
    for (const auto& entry : kPortTypes) {
        if (entry.type == portType) {
            return entry.name;
        }
    }
    return "unknown";
}

std::optional<std::uint64_t> ParseNumber(const std::string& text)
{
    unsigned base = 10;
    std::size_t start = 0;
    // A bare "0x" is too short for this branch and goes on as decimal, where the 'x' is refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        start = 2;
    }
    if (start >= text.size()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        int digit = HexDigit(text[i]);
        // HexDigit also accepts letters, so the comparison with base is what refuses "1a" in
        // decimal.
        if (digit < 0 || static_cast<unsigned>(digit) >= base) {
            return std::nullopt;
        }
        // Tested before multiplying, as the product could already wrap. In decimal,
        // 1844674407370955161 may still take a final 5, which gives the 64-bit maximum, but not a
        // 6.
        if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(digit)) / base) {
            return std::nullopt;
        }
        value = value * base + static_cast<unsigned>(digit);
    }
    return value;
}

std::optional<WideText> WidenUtf8(const std::string& text)
{
    WideText wide;
    if (!hublane::utf::AppendUtf16(wide, text)) {
        return std::nullopt;
    }
    return wide;
}

bool OpenTarget::Fill(std::uint32_t portType, const std::string& address, std::uint64_t field16,
                      std::string& error)
{
    // Starting from an empty record leaves unused fields zero and drops a pointer from an earlier
    // call. After a false return the record may be partly filled and must not be used.
    m_param = HL_OPEN_PARAM{};
    m_param.portType = portType;
    m_param.moduleValue16 = field16;
    std::string text = address;
    if (portType == HL_PORT_USB) {
        // VVVV:PPPP or VVVV:PPPP/SERIAL: the ids go to offset 16 (see
        // hublane/hl_usb.h), the serial number to offset 8.
        const auto slash = address.find('/');
        const std::string ids = address.substr(0, slash);
        // Nine characters are four digits, a colon and four digits. The product is parsed only
        // once the vendor is known, so a product below implies that vendor can be dereferenced.
        const auto vendor = ids.size() == 9 && ids[4] == ':' ? ParseUsbId(ids.substr(0, 4)) : std::nullopt;
        const auto product = vendor ? ParseUsbId(ids.substr(5)) : std::nullopt;
        if (!product || *vendor == 0) {
            error = "the address must be VENDOR:PRODUCT or VENDOR:PRODUCT/SERIAL, ids in four hex digits";
            return false;
        }
        if (field16 != 0) {
            error = "a USB address fills offset 16 itself; --field16 and --timeout do not apply";
            return false;
        }
        // The vendor takes the low 16 bits and the product the next 16: "1234:5678" becomes
        // 0x56781234.
        m_param.moduleValue16 = static_cast<std::uint64_t>(*vendor) | (static_cast<std::uint64_t>(*product) << 16);
        // No slash means no serial number, and offset 8 stays null. A slash with nothing after it
        // goes on to the empty-text check and is refused.
        if (slash == std::string::npos) {
            return true;
        }
        text = address.substr(slash + 1);
    } else if (IsEthernet(portType)) {
        std::string port;
        if (!SplitHostPort(address, text, port)) {
            error = "the address must be HOST:PORT, or [IPV6]:PORT";
            return false;
        }
        auto number = ParseNumber(port);
        if (!number || *number == 0 || *number > 65535) {
            error = "the port number must be 1 to 65535";
            return false;
        }
        m_param.moduleValue0 = static_cast<std::uint32_t>(*number);
    } else if (portType == HL_PORT_BLUETOOTH) {
        // The channel after a '/'; without one, 0: the module asks the device.
        auto slash = address.rfind('/');
        if (slash != std::string::npos) {
            auto channel = ParseNumber(address.substr(slash + 1));
            // ParseNumber gives nothing for empty text, so "ADDRESS/" is an error, not a request
            // for channel 0.
            if (!channel || *channel > kMaxRfcommChannel) {
                error = "the channel must be 0 to 30";
                return false;
            }
            m_param.moduleValue0 = static_cast<std::uint32_t>(*channel);
            text = address.substr(0, slash);
        }
    } else if (auto number = ParseNumber(address)) {
        // An oversized number is refused here and not taken for a device path; only text that is
        // no number falls through to the path handling.
        if (*number > std::numeric_limits<std::uint32_t>::max()) {
            error = "the port number does not fit in 32 bits";
            return false;
        }
        m_param.moduleValue0 = static_cast<std::uint32_t>(*number);
        return true;
    }
    auto wide = WidenUtf8(text);
    if (!wide || wide->empty()) {
        error = "the address must be non-empty UTF-8 text";
        return false;
    }
    // The text must be in the member before its address is taken: moving a short string can change
    // where its characters are stored.
    m_text = std::move(*wide);
    m_param.moduleValue8 = reinterpret_cast<std::uintptr_t>(m_text.c_str());
    return true;
}

bool ParseHexBytes(const std::string& text, std::vector<std::uint8_t>& bytes, std::string& error)
{
    bytes.clear();
    // Holds the first digit of a pair until the second comes; -1 means that no byte is begun.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == ':') {
            // A separator may not split a byte: "de ad" is two bytes, "d e" an error.
            if (high >= 0) {
                error = "a byte needs two hex digits";
                return false;
            }
            continue;
        }
        int digit = HexDigit(c);
        if (digit < 0) {
            error = std::string("'") + c + "' is not a hex digit";
            return false;
        }
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    // An odd digit at the end is still pending here, as the 'c' of "abc". Empty text passes and
    // gives no bytes.
    if (high >= 0) {
        error = "a byte needs two hex digits";
        return false;
    }
    return true;
}

bool ReadFileBytes(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error)
{
    // Binary mode keeps Windows from translating line ends, so the payload goes out byte for byte.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot open " + path;
        return false;
    }
    // Stream-buffer iterators don't skip whitespace as formatted reading would. An empty file
    // gives an empty payload, not an error.
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (file.bad()) {
        error = "cannot read " + path;
        return false;
    }
    return true;
}

}  // namespace hlctl
