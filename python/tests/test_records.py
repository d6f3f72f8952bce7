"""Records from hlctl's address text, raw records, and the library's
lookup and wide text for both targets (no Windows interpreter here: the
Windows choices are checked as data)."""

from __future__ import annotations

import ctypes
import struct

import pytest

import hublane
from hublane import _library, serial
from hublane.records import make_record


def _text_at(record: hublane.Record) -> str:
    units = ctypes.cast(ctypes.c_void_p(record.param.moduleValue8), ctypes.POINTER(ctypes.c_uint16))
    return _library.from_wide(units[:1025])  # type: ignore[arg-type]


@pytest.mark.parametrize(
    "port_type, address, options, value0, text, value16",
    [
        ("ethernet", "127.0.0.1:9100", {}, 9100, "127.0.0.1", 0),
        ("ethernet", "[::1]:0x2000", {"timeout_ms": 750}, 0x2000, "::1", 750),
        ("ethernet-dhcp", "printer.local:515", {"field16": 1}, 515, "printer.local", 1),
        (4, "[fe80::1%eth0]:1", {}, 1, "fe80::1%eth0", 0),
        ("serial", "/dev/ttyUSB0", {}, 0, "/dev/ttyUSB0", 0),
        ("serial", "3", {"baudrate": 115200}, 3, None, 115200),
        ("serial", 2, {"baudrate": 9600, "parity": "O", "flow": "rtscts", "read_gap_ms": 20}, 2, None,
         serial.settings(9600, 0, serial.PARITY_ODD, serial.STOP_1, serial.FLOW_RTS_CTS, 20)),
        ("serial", "\\\\.\\COM12", {"field16": 7}, 0, "\\\\.\\COM12", 7),
        ("parallel", "/dev/lp0", {}, 0, "/dev/lp0", 0),
        ("parallel", "1", {}, 1, None, 0),
        ("parallel", "/dev/parport0", {"send_timeout_ms": 500, "poll_ms": 100}, 0, "/dev/parport0", 500 | 100 << 32),
        ("usb", "1234:5678", {}, 0, None, 0x56781234),
        ("usb", "04b8:0e15/SN-7", {"interface": 2, "detach_kernel_driver": True}, 0x40000002, "SN-7", 0x0E1504B8),
        ("usb", "1234:5678", {"field16": 9}, 0, None, 9),
        ("bluetooth", "00:11:22:33:44:55", {}, 0, "00:11:22:33:44:55", 0),
        ("bluetooth", "aa:BB:cc:DD:ee:FF/30", {"timeout_ms": 3000}, 30, "aa:BB:cc:DD:ee:FF", 3000),
        ("serial", "/dev/tty\u00e9\U0001d11e", {}, 0, "/dev/tty\u00e9\U0001d11e", 0),
    ],
)
def test_address_text_fills_the_record(port_type, address, options, value0, text, value16) -> None:
    record = make_record(port_type, address, dict(options))
    assert record.param.moduleValue0 == value0
    assert record.param.moduleValue16 == value16
    if text is None:
        assert record.param.moduleValue8 == 0
    else:
        assert _text_at(record) == text


def test_raw_record_round_trip_and_hold_flag() -> None:
    raw = struct.pack("<IIQQ", 9100, 4, 0, 1234)
    record = hublane.Record.from_bytes(raw)
    assert bytes(record) == raw and record.port_type == 4
    held = record.copy_with_value0(record.param.moduleValue0 | hublane.OPEN_HOLD_RECEIVE)
    assert struct.unpack("<IIQQ", bytes(held)) == (0x80000000 | 9100, 4, 0, 1234)
    with pytest.raises(hublane.InvalidParameter):
        hublane.Record.from_bytes(raw[:23])
    with pytest.raises(hublane.InvalidParameter):
        hublane.open(raw, "127.0.0.1:1")  # a ready record takes no address


def test_record_with_text_keeps_it_alive() -> None:
    record = hublane.Record("usb", value0=1, value16=0x56781234, text="SN-1")
    assert _text_at(record) == "SN-1"
    assert struct.unpack("<IIQQ", bytes(record))[3] == 0x56781234


def test_wide_text_is_16_bit_units_with_surrogates() -> None:
    units = _library.wide_text("A\u00e9\U0001d11e")
    assert ctypes.sizeof(units) == 2 * 5  # 16-bit units on both targets, as wchar_t on Windows
    assert list(units) == [0x41, 0xE9, 0xD834, 0xDD1E, 0]
    assert _library.from_wide(units) == "A\u00e9\U0001d11e"


@pytest.mark.parametrize(
    "platform, environ, expected",
    [
        ("linux", {}, [("package", "/pkg/libhublane.so.3"), ("system", "libhublane.so.3")]),
        ("win32", {}, [("package", "/pkg/Hublane.dll"), ("system", "Hublane.dll")]),
        ("win32", {"HUBLANE_LIBRARY": "C:\\hl\\Hublane.dll"},
         [("environment", "C:\\hl\\Hublane.dll"), ("package", "/pkg/Hublane.dll"), ("system", "Hublane.dll")]),
        ("linux", {"HUBLANE_LIBRARY": ""}, [("package", "/pkg/libhublane.so.3"), ("system", "libhublane.so.3")]),
    ],
)
def test_library_is_looked_for_in_order(platform, environ, expected) -> None:
    found = _library.library_candidates(platform, environ, "/pkg")
    assert [(how, what.replace("\\", "/") if how == "package" else what) for how, what in found] == expected


def test_windows_loads_a_bare_name_by_the_classic_search(monkeypatch) -> None:
    calls = []
    monkeypatch.setattr(_library.sys, "platform", "win32")
    monkeypatch.setattr(_library.ctypes, "CDLL", lambda *args, **kwargs: calls.append((args, kwargs)))
    _library._load_one("system", "Hublane.dll")
    _library._load_one("environment", "C:\\hl\\Hublane.dll")
    assert calls == [(("Hublane.dll",), {"winmode": 0}), (("C:\\hl\\Hublane.dll",), {})]


def test_a_library_named_in_the_environment_that_fails_is_not_replaced(monkeypatch, tmp_path) -> None:
    missing = str(tmp_path / "libhublane.so.3")
    monkeypatch.setenv("HUBLANE_LIBRARY", missing)
    with pytest.raises(hublane.LibraryNotFound) as raised:
        _library.load_library()
    assert missing in str(raised.value) and "system" not in str(raised.value)


def test_version() -> None:
    assert hublane.version() == "3.12.0.0"
