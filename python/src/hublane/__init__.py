"""Hublane from Python: devices on serial, parallel, USB, Ethernet,
Bluetooth and Ethernet-with-DHCP ports, over the Hublane library.

>>> import hublane
>>> with hublane.open("ethernet", "127.0.0.1:9100") as port:  # doctest: +SKIP
...     port.write(b"hello\\n")
...     print(port.read_until(b"\\n", timeout=2))

The library is found through ``HUBLANE_LIBRARY``, beside this package, or
by the system loader. It is initialised on first use and terminated at
interpreter exit; :func:`shutdown` terminates it early.
"""

from __future__ import annotations

import ctypes
from typing import Any, Callable, Dict, Optional, Union

from . import _runtime, bluetooth, errors, ethernet, parallel, serial, usb
from ._library import LibraryNotFound, WCHAR, from_wide
from ._runtime import Event, initialize, shutdown
from .errors import (
    Error,
    InvalidHandle,
    InvalidParameter,
    NoModule,
    NotInitialized,
    NotLocked,
    PortClosed,
    result_name,
)
from .port import OPEN_HOLD_RECEIVE, PROP_RECEIVE, Port
from .records import PORT_TYPES, Record, make_record, port_type_number

__all__ = [
    "Error",
    "Event",
    "InvalidHandle",
    "InvalidParameter",
    "LibraryNotFound",
    "NoModule",
    "NotInitialized",
    "NotLocked",
    "OPEN_HOLD_RECEIVE",
    "PORT_TYPES",
    "PROP_RECEIVE",
    "Port",
    "PortClosed",
    "Record",
    "alive",
    "bluetooth",
    "errors",
    "ethernet",
    "initialize",
    "library_path",
    "on_module_event",
    "open",
    "parallel",
    "result_name",
    "serial",
    "shutdown",
    "usb",
    "version",
]

__version__ = "3.12.0.0"

Target = Union[str, int, bytes, bytearray, memoryview, Record]
_PORT_OPTIONS = ("hold_receive", "lock", "buffer_size", "on_status")


def version() -> str:
    """The library's version text, "3.12.0.0" (HLS_GetVersion; needs no
    initialisation)."""
    buffer = (WCHAR * 16)()
    errors.check(_runtime.library().HLS_GetVersion(buffer, len(buffer)), "HLS_GetVersion")
    return from_wide(buffer)


def library_path() -> str:
    """The path (or file name) the library was loaded by."""
    _runtime.library()
    return _runtime.loaded_from()


def _record(port_type: Target, address: Optional[Union[str, int]], options: Dict[str, Any]) -> Record:
    if isinstance(port_type, Record):
        record = port_type
    elif isinstance(port_type, (bytes, bytearray, memoryview)):
        record = Record.from_bytes(port_type)
    else:
        if address is None:
            raise InvalidParameter(errors.INVALID_PARAMETER, "an address is needed with a port type")
        return make_record(port_type, address, options)
    if address is not None or options:
        raise InvalidParameter(errors.INVALID_PARAMETER, "a ready record takes no address and no record options")
    return record


def open(port_type: Target, address: Optional[Union[str, int]] = None, **options: Any) -> Port:
    """Opens a connection and returns its :class:`Port`, locked and
    receiving.

    ``port_type`` is "serial", "parallel", "usb", "ethernet", "bluetooth",
    "ethernet-dhcp", or 1 to 6, with ``address`` in the form that
    ``hlctl`` takes ("/dev/ttyUSB0", "3", "/dev/lp0", "1234:5678/SERIAL",
    "127.0.0.1:9100", "[::1]:9100", "00:11:22:33:44:55/3"); or a ready
    record instead: a :class:`Record`, or its 24 raw bytes.

    Record options: ``field16=`` (offset 16, any type); ``timeout_ms=``
    (Ethernet, Bluetooth: the connect timeout); ``baudrate=``,
    ``data_bits=``, ``parity=`` ("N", "E", "O", "M", "S"), ``stop_bits=``
    (1, 1.5, 2), ``flow=`` ("none", "rtscts", "xonxoff"), ``read_gap_ms=``
    (serial); ``send_timeout_ms=``, ``poll_ms=`` (parallel);
    ``interface=``, ``detach_kernel_driver=`` (USB).

    Port options: ``lock=True`` (take the port lock), ``hold_receive=True``
    (open with the receive hold and release it once the callbacks are
    registered, so that nothing the device sends first is lost),
    ``buffer_size=`` (bytes kept for :meth:`Port.read`, 4 MiB),
    ``on_status=`` (a callable for status events).
    """
    port_options = {name: options.pop(name) for name in _PORT_OPTIONS if name in options}
    record = _record(port_type, address, options)
    return Port(record, **port_options)


def alive(port_type: Target, address: Optional[Union[str, int]] = None, **options: Any) -> bool:
    """Whether the module finds the port that the address names
    (HL_IsPortAlive), without a connection: True for HL_OK, False for a
    module's own failure code. The library's own failures raise (no
    module, a module that cannot tell, a bad record)."""
    record = _record(port_type, address, options)
    lib = _runtime.ensure_initialized()
    result = lib.HL_IsPortAlive(ctypes.byref(record.param))
    if result == errors.OK:
        return True
    if result in errors.LIBRARY_CODES:
        raise errors.error_for(result, "HL_IsPortAlive")
    return False


def on_module_event(port_type: Optional[Union[str, int]], handler: Callable[[Event], Any]) -> Callable[[], None]:
    """Calls ``handler(event)`` for the modules' own events (device arrival
    and removal, an adapter coming and going), on the package's event
    thread. The library does not say which module raised an event: the
    handler gets the events whose code names ``port_type``'s module and
    every event whose module is unknown (``event.port_type`` is then
    None); None for ``port_type`` takes every event. Returns a function
    that removes the handler."""
    wanted = None if port_type is None else port_type_number(port_type)
    return _runtime.on_module_event(wanted, handler)
