"""Constants of the serial IO module, HlSerial.

The same values as ``include/hublane/hl_serial.h``, and the packing of the
line settings into the record's field at offset 16.
"""

from typing import Dict, Tuple

MAX_PATH = 1024

PARITY_NONE = 0
PARITY_ODD = 1
PARITY_EVEN = 2
PARITY_MARK = 3
PARITY_SPACE = 4

STOP_1 = 0
STOP_1_5 = 1
STOP_2 = 2

FLOW_NONE = 0
FLOW_RTS_CTS = 1
FLOW_XON_XOFF = 2

#: Bit 31 of the record's first field: open, but do not read until the
#: receive property is set to 1.
OPEN_HOLD_RECEIVE = 0x80000000

EVENT_DATA = 0x10000001
EVENT_LINE_LOST = 0x40000010

PROP_BAUD_RATE = 1
PROP_LINE_SETTINGS = 2
PROP_BYTES_RECEIVED = 3
PROP_BYTES_SENT = 4
#: Read: 1 while receiving, 0 while held; write 1: start receiving.
PROP_RECEIVE = 0x1000

CAP_MAX_BAUD_RATE = 1
CAP_PARITY = 2
CAP_STOP_BITS = 3
CAP_FLOW = 4
CAP_MAX_EVENT = 5

ERR_NO_DEVICE = 0x80530001
ERR_NOT_A_DEVICE = 0x80530002
ERR_BUSY = 0x80530003
ERR_ACCESS_DENIED = 0x80530004
ERR_SETTINGS = 0x80530005
ERR_CANCELLED = 0x80530006
ERR_IO = 0x80530007

#: code -> (name, sentence)
CODES: Dict[int, Tuple[str, str]] = {
    ERR_NO_DEVICE: ("HL_SERIAL_ERR_NO_DEVICE", "there is no device under the path"),
    ERR_NOT_A_DEVICE: ("HL_SERIAL_ERR_NOT_A_DEVICE", "the path is no serial device"),
    ERR_BUSY: ("HL_SERIAL_ERR_BUSY", "the device is in exclusive use elsewhere"),
    ERR_ACCESS_DENIED: ("HL_SERIAL_ERR_ACCESS_DENIED", "the system refuses access to the device"),
    ERR_SETTINGS: ("HL_SERIAL_ERR_SETTINGS", "the device cannot apply the line settings"),
    ERR_CANCELLED: ("HL_SERIAL_ERR_CANCELLED", "the send was cancelled"),
    ERR_IO: ("HL_SERIAL_ERR_IO", "the device failed or went away"),
}


def settings(
    baudrate: int = 0,
    data_bits: int = 0,
    parity: int = PARITY_NONE,
    stop_bits: int = STOP_1,
    flow: int = FLOW_NONE,
    read_gap_ms: int = 0,
) -> int:
    """The line settings packed as the record's field at offset 16 wants.

    0 for the baud rate means 9600 and 0 data bits mean 8.
    """
    fields = (
        ("baudrate", baudrate, 0xFFFFFFFF),
        ("data_bits", data_bits, 0xF),
        ("parity", parity, 0xF),
        ("stop_bits", stop_bits, 0xF),
        ("flow", flow, 0xF),
        ("read_gap_ms", read_gap_ms, 0xFFFF),
    )
    for name, value, limit in fields:
        if not isinstance(value, int) or value < 0 or value > limit:
            raise ValueError(f"{name} must be an integer from 0 to {limit}")
    return (
        baudrate
        | data_bits << 32
        | parity << 36
        | stop_bits << 40
        | flow << 44
        | read_gap_ms << 48
    )
