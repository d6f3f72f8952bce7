"""Failures: what the package refuses itself and what the library answers."""

from __future__ import annotations

import subprocess

import pytest
from conftest import python_child

import hublane
from hublane import errors


@pytest.mark.parametrize(
    "port_type, address, options, words",
    [
        ("serail", "/dev/ttyS0", {}, "unknown port type"),
        (0, "/dev/ttyS0", {}, "unknown port type"),
        (7, "/dev/ttyS0", {}, "unknown port type"),
        ("ethernet", "127.0.0.1", {}, "HOST:PORT"),
        ("ethernet", "::1:9100", {}, "HOST:PORT"),
        ("ethernet", "[::1]9100", {}, "HOST:PORT"),
        ("ethernet", "host:0", {}, "1 to 65535"),
        ("ethernet", "host:65536", {}, "1 to 65535"),
        ("ethernet", "host:12ab", {}, "1 to 65535"),
        ("ethernet", "host:9100", {"timeout_ms": 5, "field16": 5}, "same field"),
        ("ethernet", "host:9100", {"baudrate": 9600}, "ethernet ports do not take: baudrate"),
        ("serial", "", {}, "non-empty"),
        ("serial", "0x100000000", {}, "32 bits"),
        ("serial", "/dev/ttyS0", {"timeout_ms": 100}, "serial ports do not take: timeout_ms"),
        ("serial", "/dev/ttyS0", {"parity": "X"}, "parity"),
        ("serial", "/dev/ttyS0", {"stop_bits": 3}, "stop_bits"),
        ("serial", "/dev/ttyS0", {"baudrate": -1}, "baudrate"),
        ("serial", "/dev/ttyS0", {"baudrate": 9600, "field16": 0}, "same field"),
        ("parallel", "1", {"poll_ms": 70000}, "poll_ms"),
        ("usb", "1234", {}, "VENDOR:PRODUCT"),
        ("usb", "12345:1", {}, "VENDOR:PRODUCT"),
        ("usb", "1234:5678/", {}, "VENDOR:PRODUCT"),
        ("usb", "1234:5678", {"interface": 256}, "interface"),
        ("bluetooth", "00:11:22:33:44", {}, "six hex pairs"),
        ("bluetooth", "00:11:22:33:44:5G", {}, "six hex pairs"),
        ("bluetooth", "00:11:22:33:44:55/31", {}, "0 to 30"),
        ("bluetooth", "00:11:22:33:44:55/x", {}, "0 to 30"),
    ],
)
def test_bad_arguments_are_refused_before_the_library(port_type, address, options, words) -> None:
    with pytest.raises(hublane.InvalidParameter) as raised:
        hublane.open(port_type, address, **options)
    assert isinstance(raised.value, ValueError) and isinstance(raised.value, hublane.Error)
    assert raised.value.code == errors.INVALID_PARAMETER
    assert words in str(raised.value)


def test_unknown_host_is_the_module_code() -> None:
    with pytest.raises(hublane.Error) as raised:
        hublane.open("ethernet", "no-such-host.invalid:9100", timeout_ms=2000)
    assert raised.value.name == "HL_ETH_UNKNOWN_HOST"


def test_closed_port_and_double_close(echo) -> None:
    port = hublane.open("ethernet", echo.address)
    port.close()
    port.close()  # closing again does nothing
    for use in (lambda: port.write(b"x"), lambda: port.read(1, timeout=1), port.lock, lambda: port.handle):
        with pytest.raises(hublane.PortClosed) as raised:
            use()
        assert raised.value.code == errors.PORT_CLOSED
    assert "closed" in repr(port)


def test_a_dropped_port_is_closed(echo) -> None:
    import gc

    from hublane import _runtime

    port = hublane.open("ethernet", echo.address)
    handle = port.handle
    del port
    gc.collect()
    assert _runtime.library().HL_Lock(handle) == errors.INVALID_HANDLE


def test_close_wakes_a_reader_on_another_thread(echo) -> None:
    import threading

    port = hublane.open("ethernet", echo.address)
    waiting = threading.Event()
    outcome = []

    def reader() -> None:
        waiting.set()
        try:
            port.read(1)
        except hublane.PortClosed as error:
            outcome.append(error)

    thread = threading.Thread(target=reader)
    thread.start()
    assert waiting.wait(10)
    port.close()
    thread.join(timeout=10)
    assert len(outcome) == 1


def test_library_codes_pick_their_kind() -> None:
    table = [
        (errors.NOT_LOCKED, hublane.NotLocked, "HL_ERR_NOT_LOCKED"),
        (errors.PORT_CLOSED, hublane.PortClosed, "HL_ERR_PORT_CLOSED"),
        (errors.INVALID_HANDLE, hublane.InvalidHandle, "HL_ERR_INVALID_HANDLE"),
        (errors.NO_MODULE, hublane.NoModule, "HL_ERR_NO_MODULE"),
        (errors.NOT_INITIALIZED, hublane.NotInitialized, "HL_ERR_NOT_INITIALIZED"),
        (errors.FAILED, hublane.Error, "HL_ERR_FAILED"),
        (0x8E700003, hublane.Error, "HL_ETH_REFUSED"),
        (0x80530001, hublane.Error, "HL_SERIAL_ERR_NO_DEVICE"),
        (0x80550002, hublane.Error, "HL_USB_ERR_NO_DEVICE"),
        (0x8B700002, hublane.Error, "HL_BT_NO_STACK"),
        (0x80540001, hublane.Error, "HL_PAR_ERR_NO_PORT"),
        (0x81234567, hublane.Error, "module code"),
    ]
    for code, kind, name in table:
        error = errors.error_for(code, "HL_Lock")
        assert type(error) is kind and error.name == name and error.errno == code
        assert str(error).startswith(f"HL_Lock: {name} (0x{code:08x}): ")


@pytest.mark.parametrize("where", ["environment", "package"])
def test_library_alone_has_no_modules(tmp_path, where: str) -> None:
    # A copy of the library in a directory of its own, named by
    # HUBLANE_LIBRARY or put beside a copy of the package: it is the one
    # loaded, and it finds no IO module beside itself.
    import os
    import shutil

    from conftest import REPO

    package = tmp_path / "site" / "hublane"
    shutil.copytree(REPO / "python" / "src" / "hublane", package, ignore=shutil.ignore_patterns("__pycache__"))
    alone = (package if where == "package" else tmp_path) / "libhublane.so.3"
    shutil.copy(os.environ["HUBLANE_LIBRARY"], alone)
    code = """
import hublane
print(hublane.library_path())
try:
    hublane.open("ethernet", "127.0.0.1:9")
except hublane.NoModule as error:
    print(error.name)
"""
    env = {"PYTHONPATH": str(tmp_path / "site"), "HUBLANE_LIBRARY": str(alone) if where == "environment" else ""}
    child = python_child(code, stdout=subprocess.PIPE, env_extra=env)
    out, _ = child.communicate(timeout=30)
    assert out.split() == [str(alone), "HL_ERR_NO_MODULE"]
