"""Finding, loading and describing the Hublane library for ctypes.

The library is looked for, in order, at the path in ``HUBLANE_LIBRARY``,
beside this package, and through the system loader by its file name
(``libhublane.so.3`` on Linux, ``Hublane.dll`` on Windows). The IO modules
and the trace-log library are found by Hublane itself, beside its own file.
"""

from __future__ import annotations

import ctypes
import os
import sys
from typing import List, Mapping, Optional, Sequence, Tuple

ENVIRONMENT_VARIABLE = "HUBLANE_LIBRARY"

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))

#: The C event callback: code, parameter count, parameter words, data
#: length, data, user data; returns a result code.
EVENT_CALLBACK = ctypes.CFUNCTYPE(
    ctypes.c_uint32,
    ctypes.c_uint32,
    ctypes.c_uint32,
    ctypes.POINTER(ctypes.c_uint32),
    ctypes.c_uint32,
    ctypes.c_void_p,
    ctypes.c_void_p,
)

#: HL_WCHAR: 16-bit code units on every target (wchar_t on Windows,
#: char16_t elsewhere); ctypes.c_wchar is 32 bits on Linux, so the text is
#: built as UTF-16 units on both.
WCHAR = ctypes.c_uint16


class LibraryNotFound(OSError):
    """The Hublane library could not be found or loaded."""


class OpenParam(ctypes.Structure):
    """``HL_OPEN_PARAM``: the 24-byte open-parameter record."""

    _fields_ = [
        ("moduleValue0", ctypes.c_uint32),
        ("portType", ctypes.c_uint32),
        ("moduleValue8", ctypes.c_uint64),
        ("moduleValue16", ctypes.c_uint64),
    ]


assert ctypes.sizeof(OpenParam) == 24


def library_file_name(platform: str = sys.platform) -> str:
    """The library's file name for the system loader on ``platform``."""
    if platform.startswith("win") or platform == "cygwin":
        return "Hublane.dll"
    return "libhublane.so.3"


def library_candidates(
    platform: str = sys.platform,
    environ: Optional[Mapping[str, str]] = None,
    package_dir: str = _PACKAGE_DIR,
) -> List[Tuple[str, str]]:
    """The places to load the library from, in order, as (how, what) pairs.

    ``how`` is "environment", "package" or "system"; ``what`` is a path,
    or the bare file name that the system loader resolves.
    """
    env = os.environ if environ is None else environ
    name = library_file_name(platform)
    candidates: List[Tuple[str, str]] = []
    configured = env.get(ENVIRONMENT_VARIABLE, "")
    if configured:
        candidates.append(("environment", configured))
    candidates.append(("package", os.path.join(package_dir, name)))
    candidates.append(("system", name))
    return candidates


def _load_one(how: str, what: str) -> ctypes.CDLL:
    if how == "package" and not os.path.exists(what):
        raise OSError(f"{what}: not present")
    if sys.platform.startswith("win") and how == "system":
        # A bare name: the classic search (the program's directory, the
        # system directories, PATH), which CPython leaves out by default.
        return ctypes.CDLL(what, winmode=0)
    return ctypes.CDLL(what)


def _declare(lib: ctypes.CDLL) -> None:
    u32 = ctypes.c_uint32
    u64 = ctypes.c_uint64
    handle = ctypes.c_uint64
    vp = ctypes.c_void_p
    pu32 = ctypes.POINTER(ctypes.c_uint32)
    pu64 = ctypes.POINTER(ctypes.c_uint64)
    prec = ctypes.POINTER(OpenParam)
    table: Sequence[Tuple[str, Sequence[object]]] = (
        ("HL_Initialize", ()),
        ("HL_Terminate", ()),
        ("HL_Open", (prec, ctypes.POINTER(handle))),
        ("HL_Close", (handle,)),
        ("HL_PortOpen", (handle, prec)),
        ("HL_PortClose", (handle,)),
        ("HL_Lock", (handle,)),
        ("HL_Unlock", (handle,)),
        ("HL_Send", (handle, u32, u32, vp, u32, pu32)),
        ("HL_CancelOperation", (handle,)),
        ("HL_ResetDevice", (handle,)),
        ("HL_ExtendFunction", (handle, u32, u32, vp, u32, vp, u32, pu32)),
        ("HL_RegisterCallback", (u32, handle, EVENT_CALLBACK, vp)),
        ("HL_UnRegisterCallback", (u32, handle)),
        ("HL_GetProperty", (handle, u32, u32, pu64)),
        ("HL_SetProperty", (handle, u32, u32, u64)),
        ("HL_GetCapability", (handle, u32, u32, pu64)),
        ("HL_IsPortAlive", (prec,)),
        ("HLS_GetVersion", (ctypes.POINTER(WCHAR), u32)),
    )
    for name, argtypes in table:
        function = getattr(lib, name)
        function.argtypes = list(argtypes)
        function.restype = u32


def load_library() -> Tuple[ctypes.CDLL, str]:
    """Loads the library from the first place that has it.

    Returns the library, with every export declared, and the path or name
    it was loaded by. Raises LibraryNotFound naming every place tried.
    """
    tried: List[str] = []
    for how, what in library_candidates():
        try:
            lib = _load_one(how, what)
        except OSError as error:
            tried.append(f"{how} {what}: {error}")
            if how == "environment":
                # An explicit choice that fails is not silently replaced.
                break
            continue
        _declare(lib)
        return lib, what
    raise LibraryNotFound("the Hublane library could not be loaded (" + "; ".join(tried) + ")")


def wide_text(text: str) -> "ctypes.Array[ctypes.c_uint16]":
    """``text`` as a NUL-terminated array of HL_WCHAR (UTF-16 code units)."""
    encoded = text.encode("utf-16-le", errors="strict")
    units = len(encoded) // 2
    buffer = (WCHAR * (units + 1))()
    ctypes.memmove(buffer, encoded, len(encoded))
    return buffer


def from_wide(buffer: "ctypes.Array[ctypes.c_uint16]") -> str:
    """The text of a NUL-terminated HL_WCHAR array."""
    units = []
    for unit in buffer:
        if unit == 0:
            break
        units.append(unit)
    raw = b"".join(unit.to_bytes(2, "little") for unit in units)
    return raw.decode("utf-16-le", errors="replace")
