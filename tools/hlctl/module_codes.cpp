/*
 * Gives names and plain sentences to the result codes of Hublane's modules, and recognises the
 * status events that mean a connection has ended. Both lookups start from the port type, so a
 * number is explained only in the words of the module behind that port. Null is the answer for
 * whatever is not known here, and callers have to expect it. The tables and the end-of-connection
 * sentences last as long as the program, so a caller may keep the pointers, as EventPrinter does.
 */
#include "module_codes.h"

#include <hublane/hl_bluetooth.h>
#include <hublane/hl_ethernet.h>
#include <hublane/hl_parallel.h>
#include <hublane/hl_serial.h>
#include <hublane/hl_usb.h>

#include <array>
#include <iterator>

namespace hlctl {

namespace {

// Serves both Ethernet port types. Find goes through a table from the top and stops at the first
// match, so the order of entries is free but a repeated code would hide its second entry. The
// sentences in these tables are clauses that start in lower case and have no full stop; new ones
// should match.
constexpr ModuleCode kEthernetCodes[] = {
    {HL_ETH_BAD_RECORD, "HL_ETH_BAD_RECORD", "the open record is not one the module accepts"},
    {HL_ETH_UNKNOWN_HOST, "HL_ETH_UNKNOWN_HOST", "the host is not a valid name or address, or has no address"},
    {HL_ETH_REFUSED, "HL_ETH_REFUSED", "nothing listens at the address (connection refused)"},
    {HL_ETH_TIMEOUT, "HL_ETH_TIMEOUT", "the connect or the send ran out of time"},
    {HL_ETH_CANCELLED, "HL_ETH_CANCELLED", "the operation was cancelled"},
    {HL_ETH_NOT_CONNECTED, "HL_ETH_NOT_CONNECTED", "the connection was lost before"},
    {HL_ETH_CONNECTION_LOST, "HL_ETH_CONNECTION_LOST", "the connection broke during the send"},
    {HL_ETH_EMPTY_SEND, "HL_ETH_EMPTY_SEND", "the module does not send zero bytes"},
    {HL_ETH_UNREACHABLE, "HL_ETH_UNREACHABLE", "there is no route to the address"},
    {HL_ETH_SOCKET_ERROR, "HL_ETH_SOCKET_ERROR", "the system's sockets failed"},
    {HL_ETH_BAD_VALUE, "HL_ETH_BAD_VALUE", "the property value is out of range"},
    {HL_ETH_READ_ONLY, "HL_ETH_READ_ONLY", "the property is read-only"},
};

constexpr ModuleCode kSerialCodes[] = {
    {HL_SERIAL_ERR_NO_DEVICE, "HL_SERIAL_ERR_NO_DEVICE", "there is no device under the path"},
    {HL_SERIAL_ERR_NOT_A_DEVICE, "HL_SERIAL_ERR_NOT_A_DEVICE", "the path names no serial device"},
    {HL_SERIAL_ERR_BUSY, "HL_SERIAL_ERR_BUSY", "the device is in exclusive use elsewhere"},
    {HL_SERIAL_ERR_ACCESS_DENIED, "HL_SERIAL_ERR_ACCESS_DENIED", "the system refuses access to the device"},
    {HL_SERIAL_ERR_SETTINGS, "HL_SERIAL_ERR_SETTINGS", "the device cannot apply these line settings"},
    {HL_SERIAL_ERR_CANCELLED, "HL_SERIAL_ERR_CANCELLED", "the send was cancelled"},
    {HL_SERIAL_ERR_IO, "HL_SERIAL_ERR_IO", "the device failed or went away"},
};

constexpr ModuleCode kParallelCodes[] = {
    {HL_PAR_ERR_NO_PORT, "HL_PAR_ERR_NO_PORT", "there is no port under the path"},
    {HL_PAR_ERR_ACCESS_DENIED, "HL_PAR_ERR_ACCESS_DENIED", "the system refuses access to the port"},
    {HL_PAR_ERR_BUSY, "HL_PAR_ERR_BUSY", "the port is in use elsewhere"},
    {HL_PAR_ERR_PAPER_OUT, "HL_PAR_ERR_PAPER_OUT", "the printer is out of paper"},
    {HL_PAR_ERR_OFFLINE, "HL_PAR_ERR_OFFLINE", "the printer is off line"},
    {HL_PAR_ERR_TIMEOUT, "HL_PAR_ERR_TIMEOUT", "the send ran out of time"},
    {HL_PAR_ERR_CANCELLED, "HL_PAR_ERR_CANCELLED", "the send was cancelled"},
    {HL_PAR_ERR_NO_STATUS, "HL_PAR_ERR_NO_STATUS", "the port reports no status lines"},
    {HL_PAR_ERR_OUTPUT_ONLY, "HL_PAR_ERR_OUTPUT_ONLY", "the port has no reverse channel"},
    {HL_PAR_ERR_NOT_CLAIMED, "HL_PAR_ERR_NOT_CLAIMED", "the port is not claimed"},
    {HL_PAR_ERR_NOT_A_PORT, "HL_PAR_ERR_NOT_A_PORT", "the path names no parallel port"},
    {HL_PAR_ERR_IO, "HL_PAR_ERR_IO", "the port failed or went away"},
    {HL_PAR_ERR_BAD_VALUE, "HL_PAR_ERR_BAD_VALUE", "the property value is out of range"},
};

// Some codes share a sentence with other modules' tables, yet each table keeps its own entry
// because the numbers and names are the module's own.
constexpr ModuleCode kUsbCodes[] = {
    {HL_USB_ERR_BAD_RECORD, "HL_USB_ERR_BAD_RECORD", "the open record is not one the module accepts"},
    {HL_USB_ERR_NO_DEVICE, "HL_USB_ERR_NO_DEVICE", "no such device is plugged in"},
    {HL_USB_ERR_ACCESS_DENIED, "HL_USB_ERR_ACCESS_DENIED",
     "the system refuses access to the device (Linux: a udev rule grants it)"},
    {HL_USB_ERR_BUSY, "HL_USB_ERR_BUSY", "the interface is claimed elsewhere or by a kernel driver"},
    {HL_USB_ERR_NO_INTERFACE, "HL_USB_ERR_NO_INTERFACE",
     "the device has no such interface with IN and OUT endpoints"},
    {HL_USB_ERR_TIMEOUT, "HL_USB_ERR_TIMEOUT", "the transfer ran out of time"},
    {HL_USB_ERR_STALL, "HL_USB_ERR_STALL", "the device stalled the request"},
    {HL_USB_ERR_OVERFLOW, "HL_USB_ERR_OVERFLOW", "the device sent more than was asked for"},
    {HL_USB_ERR_DISCONNECTED, "HL_USB_ERR_DISCONNECTED", "the device is gone"},
    {HL_USB_ERR_CANCELLED, "HL_USB_ERR_CANCELLED", "the transfer was cancelled"},
    {HL_USB_ERR_IO, "HL_USB_ERR_IO", "the transfer failed"},
    {HL_USB_ERR_BAD_VALUE, "HL_USB_ERR_BAD_VALUE", "the value is out of range"},
    {HL_USB_ERR_READ_ONLY, "HL_USB_ERR_READ_ONLY", "the property is read-only"},
};

// The table's length is deduced from the array itself, so adding an entry needs no other change. A
// plain pointer would not compile here.
template <std::size_t N>
const ModuleCode* Find(const ModuleCode (&codes)[N], HL_RESULT code)
{
    for (const ModuleCode& entry : codes) {
        if (entry.code == code) {
            return &entry;
        }
    }
    return nullptr;
}

bool IsEthernet(std::uint32_t portType)
{
    return portType == HL_PORT_ETHERNET || portType == HL_PORT_ETHERNET_DHCP;
}

// HlBluetooth's header names its codes and says what they mean itself.
const ModuleCode* FindBluetoothCode(HL_RESULT code)
{
    // Built on the first call and only once, even if several threads arrive together, as C++
    // guarantees for a static local. An entry's index is its code minus the first code, hence the
    // size of last minus first plus one: codes 10 to 12 would fill indexes 0 to 2. A code added
    // after HL_BT_SYSTEM_ERROR is not found until both the size and the bounds are moved.
    static const auto codes = [] {
        std::array<ModuleCode, HL_BT_SYSTEM_ERROR - HL_BT_BAD_RECORD + 1> table{};
        for (HL_RESULT each = HL_BT_BAD_RECORD; each <= HL_BT_SYSTEM_ERROR; ++each) {
            table[each - HL_BT_BAD_RECORD] = {each, HL_BT_ResultName(each), HL_BT_ResultSentence(each)};
        }
        return table;
    }();
    // Both bounds are tested before the subtraction is used as an index; a code outside them would
    // reach beyond the table.
    return code >= HL_BT_BAD_RECORD && code <= HL_BT_SYSTEM_ERROR ? &codes[code - HL_BT_BAD_RECORD] : nullptr;
}

}  // namespace

// Null means either a port type without a table or a code that its module's table does not list.
// An HL_ETH_TIMEOUT on an ethernet-dhcp port finds the Ethernet entry, but the same code asked for
// on a serial port is looked up among the serial codes alone.
const ModuleCode* FindModuleCode(std::uint32_t portType, HL_RESULT code)
{
    if (IsEthernet(portType)) {
        return Find(kEthernetCodes, code);
    }
    if (portType == HL_PORT_SERIAL) {
        return Find(kSerialCodes, code);
    }
    if (portType == HL_PORT_PARALLEL) {
        return Find(kParallelCodes, code);
    }
    if (portType == HL_PORT_USB) {
        return Find(kUsbCodes, code);
    }
    if (portType == HL_PORT_BLUETOOTH) {
        return FindBluetoothCode(code);
    }
    return nullptr;
}

// Null means that the event does not end the connection. params is read only as far as paramCount
// allows, so it may be null when the count is 0. For USB, the parameters HL_ETH_STATUS_LOST and
// HL_USB_LOST_UNPLUGGED give "the device was unplugged"; the first of them alone gives "the
// connection was lost".
const char* ConnectionEndText(std::uint32_t portType, std::uint32_t code, std::uint32_t paramCount,
                              const std::uint32_t* params)
{
    // Status 3 is the loss of the connection that Hublane itself knows
    // (it clears the lock); the socket modules, which share the event and
    // its words, add the reason.
    static_assert(HL_BT_EVENT_STATUS == HL_ETH_EVENT_STATUS && HL_BT_LOST_CLOSED == HL_ETH_LOST_CLOSED &&
                  HL_BT_LOST_RESET == HL_ETH_LOST_RESET);
    if (code == HL_ETH_EVENT_STATUS && paramCount >= 1 && params[0] == HL_ETH_STATUS_LOST) {
        // The second parameter is compared with the socket reasons only for the modules that use
        // them, and with the USB reason only for USB, since the number has no common meaning
        // across modules.
        if ((IsEthernet(portType) || portType == HL_PORT_BLUETOOTH) && paramCount >= 2) {
            if (params[1] == HL_ETH_LOST_CLOSED) {
                return "the device closed the connection";
            }
            if (params[1] == HL_ETH_LOST_RESET) {
                return "the connection was reset or broke";
            }
        }
        if (portType == HL_PORT_USB && paramCount >= 2 && params[1] == HL_USB_LOST_UNPLUGGED) {
            return "the device was unplugged";
        }
        // Reached when the reason is absent, is not one of those above, or comes from a port type
        // whose reasons are not examined. The loss is still reported, because the first parameter
        // alone establishes it.
        return "the connection was lost";
    }
    // The serial and parallel modules also have event codes of their own for a lost device; here
    // the code is enough and the parameters are not looked at.
    if (portType == HL_PORT_SERIAL && code == HL_SERIAL_EVENT_LINE_LOST) {
        return "the device went away or hung up the line";
    }
    if (portType == HL_PORT_PARALLEL && code == HL_PAR_EVENT_LOST) {
        return "the device went away";
    }
    return nullptr;
}

}  // namespace hlctl
