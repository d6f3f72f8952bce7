"""The exceptions of the package: one per kind of failed result.

Every failed result of the library raises :class:`Error`, a subclass of
``OSError`` whose ``errno`` is the 32-bit result code. The library's own
codes that callers commonly handle have subclasses of their own.
"""

from __future__ import annotations

from typing import Dict, Optional, Tuple, Type

from . import bluetooth, ethernet, parallel, serial, usb

OK = 0x00000000
FAILED = 0x80000001
NOT_INITIALIZED = 0x80000002
INVALID_PARAMETER = 0x80000003
NOT_LOCKED = 0x80000005
NOT_SUPPORTED = 0x80000008
INVALID_HANDLE = 0x8000000E
NO_MODULE = 0x40000007
PORT_CLOSED = 0x40000008

#: The library's own codes: code -> (HL_ResultName, sentence).
LIBRARY_CODES: Dict[int, Tuple[str, str]] = {
    OK: ("HL_OK", "success"),
    FAILED: ("HL_ERR_FAILED", "the operation failed"),
    NOT_INITIALIZED: ("HL_ERR_NOT_INITIALIZED", "the library is not initialised"),
    INVALID_PARAMETER: ("HL_ERR_INVALID_PARAMETER", "a parameter is not valid"),
    NOT_LOCKED: ("HL_ERR_NOT_LOCKED", "the connection does not hold the port lock"),
    NOT_SUPPORTED: ("HL_ERR_NOT_SUPPORTED", "the IO module does not support this"),
    INVALID_HANDLE: ("HL_ERR_INVALID_HANDLE", "no open connection has this handle"),
    NO_MODULE: ("HL_ERR_NO_MODULE", "no usable IO module for the port type"),
    PORT_CLOSED: ("HL_ERR_PORT_CLOSED", "the connection's port is closed"),
}

_MODULE_CODES: Dict[int, Tuple[str, str]] = {
    **ethernet.CODES, **serial.CODES, **usb.CODES, **bluetooth.CODES, **parallel.CODES
}


def result_name(code: int) -> str:
    """The symbolic name of a result code, as ``HL_ResultName`` gives it
    for the library's own codes, and the shipped module's name for its
    codes; "module code" for any other value."""
    entry = LIBRARY_CODES.get(code) or _MODULE_CODES.get(code)
    return entry[0] if entry else "module code"


def result_sentence(code: int) -> str:
    """A short sentence saying what the result code means."""
    entry = LIBRARY_CODES.get(code) or _MODULE_CODES.get(code)
    return entry[1] if entry else "the IO module reported a failure"


class Error(OSError):
    """A failed result of the Hublane library.

    Attributes: ``code`` (also ``errno``), the 32-bit result code; ``name``,
    its symbolic name; ``sentence`` (also ``strerror``); ``operation``, the
    call that failed, or None.
    """

    code: int
    name: str
    sentence: str
    operation: Optional[str]

    def __init__(self, code: int, sentence: Optional[str] = None, operation: Optional[str] = None) -> None:
        text = sentence if sentence is not None else result_sentence(code)
        super().__init__(code, text)
        self.code = code
        self.name = result_name(code)
        self.sentence = text
        self.operation = operation

    def __str__(self) -> str:
        where = f"{self.operation}: " if self.operation else ""
        return f"{where}{self.name} (0x{self.code:08x}): {self.sentence}"

    def __reduce__(self):  # type: ignore[no-untyped-def]
        return (type(self), (self.code, self.sentence, self.operation))


class NotInitialized(Error):
    """The library is not initialised (after :func:`hublane.shutdown`, or
    while the interpreter exits)."""


class InvalidParameter(Error, ValueError):
    """An argument is not valid: raised for the library's
    HL_ERR_INVALID_PARAMETER and for arguments this package refuses
    itself (a port type or an address it cannot read)."""


class NotLocked(Error):
    """The connection does not hold the port lock (never taken, released,
    or lost with the connection)."""


class InvalidHandle(Error):
    """No open connection has the handle (it was closed)."""


class NoModule(Error):
    """No IO module serves the port type."""


class PortClosed(Error):
    """The port is closed: by :meth:`Port.close`, by
    :func:`hublane.shutdown`, or by the library."""


_KINDS: Dict[int, Type[Error]] = {
    NOT_INITIALIZED: NotInitialized,
    INVALID_PARAMETER: InvalidParameter,
    NOT_LOCKED: NotLocked,
    INVALID_HANDLE: InvalidHandle,
    NO_MODULE: NoModule,
    PORT_CLOSED: PortClosed,
}


def error_for(code: int, operation: Optional[str] = None, sentence: Optional[str] = None) -> Error:
    """The exception for a failed result code, of its kind's class."""
    return _KINDS.get(code, Error)(code, sentence, operation)


def check(code: int, operation: str) -> None:
    """Raises the exception for ``code`` unless it is HL_OK."""
    if code != OK:
        raise error_for(code, operation)
