"""Constants of the Bluetooth IO module, HlBluetooth
(``include/hublane/hl_bluetooth.h``)."""

from typing import Dict, Tuple

MAX_CHANNEL = 30
DEFAULT_TIMEOUT_MS = 10000
MAX_TIMEOUT_MS = 600000
OPEN_HOLD_RECEIVE = 0x80000000

EVENT_DATA = 0x10000001
EVENT_STATUS = 0x40000003
STATUS_LOST = 3
LOST_CLOSED = 1
LOST_RESET = 2
#: Module-level event: two words, HL_BT_ADAPTER_PRESENT or _GONE, and the
#: system's adapter number.
EVENT_ADAPTER = 0x80000101
ADAPTER_GONE = 0
ADAPTER_PRESENT = 1

PROP_CONNECTED = 0x100
PROP_BYTES_SENT = 0x101
PROP_BYTES_RECEIVED = 0x102
PROP_CHANNEL = 0x103
PROP_SEND_TIMEOUT = 0x104
PROP_CONNECTS = 0x105
PROP_RECEIVE = 0x1000

CAP_MAX_SEND = 2
CAP_RECEIVE_CHUNK = 4
CAP_ADAPTER_EVENTS = 5

#: code -> (name, sentence)
CODES: Dict[int, Tuple[str, str]] = {
    0x8B700001: ("HL_BT_BAD_RECORD", "the open record is not valid for a Bluetooth device"),
    0x8B700002: ("HL_BT_NO_STACK", "this system has no Bluetooth stack"),
    0x8B700003: ("HL_BT_NO_ADAPTER", "no Bluetooth adapter is present or switched on"),
    0x8B700004: ("HL_BT_NOT_FOUND", "the device did not answer: it is switched off, out of range or not paired"),
    0x8B700005: ("HL_BT_NO_SERVICE", "the device offers no Serial Port Profile service"),
    0x8B700006: ("HL_BT_REFUSED", "the device refused the connection on that channel"),
    0x8B700007: ("HL_BT_TIMEOUT", "the connect or the send ran out of time"),
    0x8B700008: ("HL_BT_CANCELLED", "the operation was cancelled"),
    0x8B700009: ("HL_BT_NOT_CONNECTED", "the connection was lost; lock the port to connect again"),
    0x8B70000A: ("HL_BT_CONNECTION_LOST", "the connection broke during the send"),
    0x8B70000B: ("HL_BT_EMPTY_SEND", "a send of no bytes"),
    0x8B70000C: ("HL_BT_BAD_VALUE", "the property value is out of range"),
    0x8B70000D: ("HL_BT_READ_ONLY", "the property is read-only"),
    0x8B70000E: ("HL_BT_SYSTEM_ERROR", "the system's Bluetooth sockets failed"),
}
