"""Constants of the Ethernet IO modules, HlEthernet and HlEthernetDhcp.

The same values as ``include/hublane/hl_ethernet.h``.
"""

from typing import Dict, Tuple

DEFAULT_TIMEOUT_MS = 5000
MAX_TIMEOUT_MS = 600000
RECEIVE_CHUNK = 65536

#: Bit 31 of the record's first field: connect, but do not read until the
#: receive property is set to 1.
OPEN_HOLD_RECEIVE = 0x80000000

EVENT_DATA = 0x10000001
EVENT_STATUS = 0x40000003
STATUS_LOST = 3
LOST_CLOSED = 1
LOST_RESET = 2

PROP_CONNECTED = 0x100
PROP_BYTES_SENT = 0x101
PROP_BYTES_RECEIVED = 0x102
PROP_REMOTE_PORT = 0x103
PROP_SEND_TIMEOUT = 0x104
PROP_CONNECTS = 0x105
#: Read: 1 while receiving, 0 while held; write 1: start receiving.
PROP_RECEIVE = 0x1000

CAP_IPV6 = 1
CAP_MAX_SEND = 2
CAP_RESOLVES_ON_CONNECT = 3
CAP_RECEIVE_CHUNK = 4

BAD_RECORD = 0x8E700001
UNKNOWN_HOST = 0x8E700002
REFUSED = 0x8E700003
TIMEOUT = 0x8E700004
CANCELLED = 0x8E700005
NOT_CONNECTED = 0x8E700006
CONNECTION_LOST = 0x8E700007
EMPTY_SEND = 0x8E700008
UNREACHABLE = 0x8E700009
SOCKET_ERROR = 0x8E70000A
BAD_VALUE = 0x8E70000B
READ_ONLY = 0x8E70000C

#: code -> (name, sentence)
CODES: Dict[int, Tuple[str, str]] = {
    BAD_RECORD: ("HL_ETH_BAD_RECORD", "the open record is not valid for an Ethernet port"),
    UNKNOWN_HOST: ("HL_ETH_UNKNOWN_HOST", "the host is not a valid name or address, or the name has no address"),
    REFUSED: ("HL_ETH_REFUSED", "nothing listens at the address (connection refused)"),
    TIMEOUT: ("HL_ETH_TIMEOUT", "the connect or the send ran out of time"),
    CANCELLED: ("HL_ETH_CANCELLED", "the operation was cancelled"),
    NOT_CONNECTED: ("HL_ETH_NOT_CONNECTED", "the connection was lost; lock the port to connect again"),
    CONNECTION_LOST: ("HL_ETH_CONNECTION_LOST", "the connection broke during the send"),
    EMPTY_SEND: ("HL_ETH_EMPTY_SEND", "a send of no bytes"),
    UNREACHABLE: ("HL_ETH_UNREACHABLE", "no route to the address"),
    SOCKET_ERROR: ("HL_ETH_SOCKET_ERROR", "the system's sockets failed"),
    BAD_VALUE: ("HL_ETH_BAD_VALUE", "the property value is out of range"),
    READ_ONLY: ("HL_ETH_READ_ONLY", "the property is read-only"),
}
