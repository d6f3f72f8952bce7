"""Open-parameter records from the text that ``hlctl`` takes.

The address rules are ``hlctl``'s: for the Ethernet types "HOST:PORT" or
"[IPV6]:PORT" (the port number at offset 0, the host as wide text at
offset 8); for serial and parallel ports a number goes to offset 0 and any
other text is a device path that offset 8 points to; USB takes
"VENDOR:PRODUCT[/SERIAL]" and Bluetooth "00:11:22:33:44:55[/CHANNEL]", laid
out as their modules' headers say. Offset 16 takes ``field16=``, or the
type's own options (``timeout_ms=`` for Ethernet and Bluetooth, the line
settings for serial, the timings for parallel).
"""

from __future__ import annotations

import ctypes
from typing import Any, Dict, Optional, Tuple, Union

from . import bluetooth, errors, parallel, serial, usb
from ._library import OpenParam, wide_text

SERIAL = 1
PARALLEL = 2
USB = 3
ETHERNET = 4
BLUETOOTH = 5
ETHERNET_DHCP = 6

#: Port type names, as ``hlctl`` spells them.
PORT_TYPES: Dict[str, int] = {
    "serial": SERIAL,
    "parallel": PARALLEL,
    "usb": USB,
    "ethernet": ETHERNET,
    "bluetooth": BLUETOOTH,
    "ethernet-dhcp": ETHERNET_DHCP,
}

_TYPE_NAMES = {number: name for name, number in PORT_TYPES.items()}

RECORD_SIZE = 24
_U32 = 0xFFFFFFFF
_U64 = 0xFFFFFFFFFFFFFFFF


def _refuse(sentence: str) -> errors.InvalidParameter:
    return errors.InvalidParameter(errors.INVALID_PARAMETER, sentence)


def port_type_number(port_type: Union[str, int]) -> int:
    """The port type's number from its name ("serial" ... "ethernet-dhcp")
    or its number (1 to 6, also as text)."""
    if isinstance(port_type, int) and not isinstance(port_type, bool):
        number: Optional[int] = port_type
    elif isinstance(port_type, str):
        number = PORT_TYPES.get(port_type)
        if number is None:
            number = parse_number(port_type)
    else:
        number = None
    if number is None or number not in _TYPE_NAMES:
        names = ", ".join(f'"{name}"' for name in PORT_TYPES)
        raise _refuse(f"unknown port type {port_type!r}: give one of {names} or 1 to 6")
    return number


def port_type_name(number: int) -> str:
    """The name of a port type number, "unknown" for others."""
    return _TYPE_NAMES.get(number, "unknown")


def parse_number(text: str) -> Optional[int]:
    """An unsigned number in decimal or with a 0x prefix, in full and
    below 2**64; None for anything else."""
    digits, base = text, 10
    if len(text) > 2 and text[:2] in ("0x", "0X"):
        digits, base = text[2:], 16
    allowed = "0123456789abcdefABCDEF" if base == 16 else "0123456789"
    if not digits or not all(c in allowed for c in digits):
        return None
    value = int(digits, base)
    return value if value <= _U64 else None


def _split_host_port(address: str) -> Optional[Tuple[str, str]]:
    if address.startswith("["):
        close = address.find("]")
        if close < 0 or close + 1 >= len(address) or address[close + 1] != ":":
            return None
        host, port = address[1:close], address[close + 2 :]
    else:
        if address.count(":") != 1:
            return None
        host, _, port = address.partition(":")
    if not host or not port:
        return None
    return host, port


class Record:
    """An open-parameter record and the wide text that offset 8 points to.

    The record stays valid while this object lives. ``bytes(record)`` gives
    the 24 bytes.
    """

    def __init__(
        self,
        port_type: Union[str, int],
        value0: int = 0,
        value8: int = 0,
        value16: int = 0,
        text: Optional[str] = None,
    ) -> None:
        """A record of the port type with the given fields; ``text``, when
        given, becomes NUL-terminated wide text that offset 8 points to."""
        self.param = OpenParam()
        self.param.portType = port_type_number(port_type)
        self._text: "Optional[ctypes.Array[ctypes.c_uint16]]" = None
        for name, value, limit in (("value0", value0, _U32), ("value8", value8, _U64), ("value16", value16, _U64)):
            if not isinstance(value, int) or value < 0 or value > limit:
                raise _refuse(f"{name} must be an integer from 0 to {limit:#x}")
        self.param.moduleValue0 = value0
        self.param.moduleValue8 = value8
        self.param.moduleValue16 = value16
        if text is not None:
            self.set_text(text)

    @classmethod
    def from_bytes(cls, raw: Union[bytes, bytearray, memoryview]) -> "Record":
        """A record from its 24 raw bytes (little-endian)."""
        data = bytes(raw)
        if len(data) != RECORD_SIZE:
            raise _refuse(f"a raw open record has {RECORD_SIZE} bytes, not {len(data)}")
        record = cls.__new__(cls)
        record.param = OpenParam.from_buffer_copy(data)
        record._text = None
        return record

    @property
    def port_type(self) -> int:
        """The record's port type number."""
        return int(self.param.portType)

    def set_text(self, text: str) -> None:
        """Points offset 8 at ``text`` as NUL-terminated wide text."""
        if not text or "\0" in text:
            raise _refuse("the address must be non-empty text without NUL characters")
        try:
            self._text = wide_text(text)
        except UnicodeEncodeError:
            raise _refuse("the address is not valid text") from None
        self.param.moduleValue8 = ctypes.addressof(self._text)

    def copy_with_value0(self, value0: int) -> "Record":
        """The same record (sharing its text) with another first field."""
        other = Record.__new__(Record)
        other.param = OpenParam.from_buffer_copy(bytes(self))
        other.param.moduleValue0 = value0 & _U32
        other._text = self._text
        return other

    def __bytes__(self) -> bytes:
        return ctypes.string_at(ctypes.addressof(self.param), RECORD_SIZE)

    def __repr__(self) -> str:
        p = self.param
        return (
            f"Record({port_type_name(p.portType)!r}, value0={p.moduleValue0:#x}, "
            f"value8={p.moduleValue8:#x}, value16={p.moduleValue16:#x})"
        )


_PARITY = {"N": serial.PARITY_NONE, "O": serial.PARITY_ODD, "E": serial.PARITY_EVEN,
           "M": serial.PARITY_MARK, "S": serial.PARITY_SPACE}
_STOP = {1: serial.STOP_1, 1.5: serial.STOP_1_5, 2: serial.STOP_2}
_FLOW = {"none": serial.FLOW_NONE, "rtscts": serial.FLOW_RTS_CTS, "xonxoff": serial.FLOW_XON_XOFF}
_SERIAL_OPTIONS = ("baudrate", "data_bits", "parity", "stop_bits", "flow", "read_gap_ms")


def _choice(name: str, value: Any, table: Dict[Any, int]) -> int:
    if value in table:
        return table[value]
    if isinstance(value, int) and not isinstance(value, bool) and value in table.values():
        return value
    raise _refuse(f"{name} must be one of {', '.join(repr(k) for k in table)}")


def _serial_field16(options: Dict[str, Any]) -> int:
    values = {name: options.pop(name) for name in _SERIAL_OPTIONS if name in options}
    if "parity" in values:
        values["parity"] = _choice("parity", values["parity"], _PARITY)
    if "stop_bits" in values:
        values["stop_bits"] = _STOP.get(values["stop_bits"], -1)
        if values["stop_bits"] < 0:
            raise _refuse("stop_bits must be 1, 1.5 or 2")
    if "flow" in values:
        values["flow"] = _choice("flow", values["flow"], _FLOW)
    try:
        return serial.settings(**values)
    except ValueError as error:
        raise _refuse(str(error)) from None


def _one_of(options: Dict[str, Any], names: Tuple[str, ...], field16: Optional[int]) -> bool:
    given = [name for name in names if name in options]
    if given and field16 is not None:
        raise _refuse(f"{given[0]} and field16 set the same field; give one")
    return bool(given)


def _fill_ethernet(record: Record, address: Union[str, int], options: Dict[str, Any], field16: Optional[int]) -> Optional[int]:
    if _one_of(options, ("timeout_ms",), field16):
        field16 = options.pop("timeout_ms")
    split = _split_host_port(address) if isinstance(address, str) else None
    if split is None:
        raise _refuse("the address must be HOST:PORT, or [IPV6]:PORT")
    host, port_text = split
    port = parse_number(port_text)
    if port is None or port == 0 or port > 65535:
        raise _refuse("the port number must be 1 to 65535")
    record.param.moduleValue0 = port
    record.set_text(host)
    return field16


def _fill_number_or_path(record: Record, address: Union[str, int]) -> None:
    value = address if isinstance(address, int) and not isinstance(address, bool) else None
    if isinstance(address, str):
        value = parse_number(address)
    if value is not None:
        if value < 0 or value > _U32:
            raise _refuse("the port number does not fit in 32 bits")
        record.param.moduleValue0 = value
    elif isinstance(address, str):
        record.set_text(address)
    else:
        raise _refuse("the address must be a number or a device path")


def _fill_serial(record: Record, address: Union[str, int], options: Dict[str, Any], field16: Optional[int]) -> Optional[int]:
    if _one_of(options, _SERIAL_OPTIONS, field16):
        field16 = _serial_field16(options)
    _fill_number_or_path(record, address)
    return field16


def _fill_parallel(record: Record, address: Union[str, int], options: Dict[str, Any], field16: Optional[int]) -> Optional[int]:
    if _one_of(options, ("send_timeout_ms", "poll_ms"), field16):
        try:
            field16 = parallel.timings(options.pop("send_timeout_ms", 0), options.pop("poll_ms", 0))
        except (ValueError, TypeError) as error:
            raise _refuse(str(error)) from None
    _fill_number_or_path(record, address)
    return field16


def _hex_id(text: str) -> Optional[int]:
    if not 1 <= len(text) <= 4 or not all(c in "0123456789abcdefABCDEF" for c in text):
        return None
    return int(text, 16)


def _fill_usb(record: Record, address: Union[str, int], options: Dict[str, Any], field16: Optional[int]) -> Optional[int]:
    # "VVVV:PPPP" or "VVVV:PPPP/SERIAL", the ids in hex as lsusb shows them.
    text = address if isinstance(address, str) else ""
    ids, slash, serial_number = text.partition("/")
    vendor_text, colon, product_text = ids.partition(":")
    vendor, product = _hex_id(vendor_text), _hex_id(product_text)
    if not colon or vendor is None or product is None or (slash and not serial_number):
        raise _refuse("the address must be VENDOR:PRODUCT or VENDOR:PRODUCT/SERIAL, the ids in hex")
    interface = options.pop("interface", 0)
    if not isinstance(interface, int) or not 0 <= interface <= usb.OPEN_INTERFACE_MASK:
        raise _refuse("interface must be 0 to 255")
    record.param.moduleValue0 = interface
    if options.pop("detach_kernel_driver", False):
        record.param.moduleValue0 |= usb.OPEN_DETACH_KERNEL_DRIVER
    if serial_number:
        record.set_text(serial_number)
    if field16 is None:
        field16 = usb.device(vendor, product)
    return field16


def _fill_bluetooth(record: Record, address: Union[str, int], options: Dict[str, Any], field16: Optional[int]) -> Optional[int]:
    # "00:11:22:33:44:55" or "00:11:22:33:44:55/CHANNEL"; channel 0 (the
    # default) finds the Serial Port Profile channel by service discovery.
    text = address if isinstance(address, str) else ""
    device, slash, channel_text = text.partition("/")
    pairs = device.split(":")
    if len(pairs) != 6 or not all(len(p) == 2 and _hex_id(p) is not None for p in pairs):
        raise _refuse("the address must be six hex pairs (00:11:22:33:44:55), with /CHANNEL if wanted")
    channel = 0
    if slash:
        number = parse_number(channel_text) if channel_text.isdigit() else None
        if number is None or number > bluetooth.MAX_CHANNEL:
            raise _refuse(f"the channel must be 0 to {bluetooth.MAX_CHANNEL}")
        channel = number
    if _one_of(options, ("timeout_ms",), field16):
        field16 = options.pop("timeout_ms")
    record.param.moduleValue0 = channel
    record.set_text(device)
    return field16


_FILLERS = {
    SERIAL: _fill_serial,
    PARALLEL: _fill_parallel,
    USB: _fill_usb,
    ETHERNET: _fill_ethernet,
    BLUETOOTH: _fill_bluetooth,
    ETHERNET_DHCP: _fill_ethernet,
}


def make_record(port_type: Union[str, int], address: Union[str, int], options: Dict[str, Any]) -> Record:
    """The record for ``address`` on the port type, with ``options`` filling
    the rest. Consumes the options it uses; refuses options that do not
    fit the type and addresses that do not parse."""
    number = port_type_number(port_type)
    record = Record(number)
    field16 = _FILLERS[number](record, address, options, options.pop("field16", None))
    if field16 is not None:
        if not isinstance(field16, int) or isinstance(field16, bool) or field16 < 0 or field16 > _U64:
            raise _refuse("field16 must be an integer from 0 to 2**64-1")
        record.param.moduleValue16 = field16
    if options:
        unknown = ", ".join(sorted(options))
        raise _refuse(f"options that {port_type_name(number)} ports do not take: {unknown}")
    return record
