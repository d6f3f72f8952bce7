"""Constants of the parallel-port IO module, HlParallel
(``include/hublane/hl_parallel.h``)."""

from typing import Dict, Tuple

MAX_PATH = 1024
DEFAULT_POLL_MS = 250
OPEN_HOLD_RECEIVE = 0x80000000


def timings(send_timeout_ms: int = 0, poll_ms: int = 0) -> int:
    """The send timeout and status poll interval packed as the record's
    field at offset 16 (0: no send timeout, the default poll interval)."""
    if not 0 <= send_timeout_ms <= 0xFFFFFFFF or not 0 <= poll_ms <= 0xFFFF:
        raise ValueError("send_timeout_ms takes 0 to 2**32-1, poll_ms 0 to 65535")
    return send_timeout_ms | poll_ms << 32


LINE_BUSY = 0x1
LINE_PAPER_OUT = 0x2
LINE_SELECTED = 0x4
LINE_ERROR = 0x8

EVENT_DATA = 0x10000001
#: The status lines changed: four words, busy, paper out, selected, error.
EVENT_STATUS = 0x40000020
EVENT_LIMIT = 0x40000021
#: The device went away; polling stops.
EVENT_LOST = 0x40000022

PROP_STATUS = 0x100
PROP_SEND_TIMEOUT = 0x101
PROP_POLL_INTERVAL = 0x102
PROP_BYTES_SENT = 0x103
PROP_BYTES_RECEIVED = 0x104
PROP_DRIVER = 0x105
PROP_RECEIVE = 0x1000

DRIVER_OTHER = 0
DRIVER_LINE_PRINTER = 1
DRIVER_PPDEV = 2
DRIVER_WINDOWS = 3

CAP_STATUS = 1
CAP_REVERSE = 2
CAP_CLAIM = 3
CAP_RESET = 4
CAP_MAX_EVENT = 5

ERR_NO_PORT = 0x80540001
ERR_NO_STATUS = 0x80540008
ERR_OUTPUT_ONLY = 0x80540009

#: code -> (name, sentence)
CODES: Dict[int, Tuple[str, str]] = {
    0x80540001: ("HL_PAR_ERR_NO_PORT", "no parallel port exists under this path or number"),
    0x80540002: ("HL_PAR_ERR_ACCESS_DENIED", "the system refuses access to the port; on Linux, the user needs to be in the lp group"),
    0x80540003: ("HL_PAR_ERR_BUSY", "another program or connection is using the port"),
    0x80540004: ("HL_PAR_ERR_PAPER_OUT", "the printer is out of paper"),
    0x80540005: ("HL_PAR_ERR_OFFLINE", "the printer is off line or reports a fault"),
    0x80540006: ("HL_PAR_ERR_TIMEOUT", "the printer did not take the bytes within the send timeout"),
    0x80540007: ("HL_PAR_ERR_CANCELLED", "the send was cancelled"),
    0x80540008: ("HL_PAR_ERR_NO_STATUS", "this path reports no printer status lines"),
    0x80540009: ("HL_PAR_ERR_OUTPUT_ONLY", "this port sends no data back: it is output-only"),
    0x8054000A: ("HL_PAR_ERR_NOT_CLAIMED", "the port is not claimed: lock the connection first"),
    0x8054000B: ("HL_PAR_ERR_NOT_A_PORT", "this path is no parallel port and cannot do this"),
    0x8054000C: ("HL_PAR_ERR_IO", "the port failed or went away"),
    0x8054000D: ("HL_PAR_ERR_BAD_VALUE", "the property value is out of range"),
}
