"""The serial path through a socat pty pair."""

from __future__ import annotations

import os
import tty

import pytest

import hublane
from hublane import serial


@pytest.fixture
def far_end(pty_pair):
    """The pty pair: Hublane's path and the far end, opened raw."""
    near, far = pty_pair
    fd = os.open(far, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    yield near, fd
    os.close(fd)


def _read_exactly(fd: int, count: int) -> bytes:
    data = b""
    while len(data) < count:
        chunk = os.read(fd, count - len(data))
        assert chunk
        data += chunk
    return data


def test_both_directions_and_a_baud_change(far_end) -> None:
    near, fd = far_end
    every_byte = bytes(range(256)) * 20
    with hublane.open("serial", near, baudrate=9600) as port:
        assert port.get_property(serial.PROP_BAUD_RATE) == 9600
        assert port.write(every_byte) == len(every_byte)
        assert _read_exactly(fd, len(every_byte)) == every_byte

        os.write(fd, b"\x00\x11\x13\xff line\n")
        assert port.read_until(b"\n", timeout=5) == b"\x00\x11\x13\xff line\n"

        port.set_property(serial.PROP_BAUD_RATE, 115200)
        assert port.get_property(serial.PROP_BAUD_RATE) == 115200
        port.write(b"after")
        assert _read_exactly(fd, 5) == b"after"
        os.write(fd, b"reply")
        assert port.read(5, timeout=5) == b"reply"


def test_bytes_waiting_before_the_open_are_received(far_end) -> None:
    near, fd = far_end
    os.write(fd, b"scale: 0012.50 kg\r\n")
    with hublane.open("serial", near) as port:
        assert port.read_until(b"\r\n", timeout=5) == b"scale: 0012.50 kg\r\n"


def test_line_settings_fill_the_record(far_end) -> None:
    near, _ = far_end
    with hublane.open("serial", near, baudrate=19200, data_bits=7, parity="E", stop_bits=2) as port:
        expected = serial.settings(19200, 7, serial.PARITY_EVEN, serial.STOP_2)
        assert port.get_property(serial.PROP_LINE_SETTINGS) == expected


def test_missing_device_raises_the_module_code(tmp_path) -> None:
    with pytest.raises(hublane.Error) as raised:
        hublane.open("serial", str(tmp_path / "nothing"))
    assert raised.value.code == serial.ERR_NO_DEVICE
    assert raised.value.name == "HL_SERIAL_ERR_NO_DEVICE"
