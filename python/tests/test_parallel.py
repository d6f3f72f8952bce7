"""The parallel path against a pty standing in for the printer."""

from __future__ import annotations

import os

import pytest

import hublane
from hublane import parallel


def test_bytes_reach_the_device_and_a_path_without_status_says_so(pty_pair) -> None:
    near, far = pty_pair
    fd = os.open(far, os.O_RDWR | os.O_NOCTTY)
    try:
        receipt = b"\x1b@RECEIPT\n" + bytes(range(256)) * 8
        with hublane.open("parallel", near, send_timeout_ms=5000) as port:
            assert port.write(receipt) == len(receipt)
            got = b""
            while len(got) < len(receipt):
                got += os.read(fd, 65536)
            assert got == receipt
            assert port.get_property(parallel.PROP_DRIVER) == parallel.DRIVER_OTHER
            assert port.capability(parallel.CAP_STATUS) == 0
            # Raised once the receive hold is released, so it is not missed.
            event = port.wait_status_event(timeout=10)
            assert event is not None and event.code == parallel.EVENT_LIMIT
            assert parallel.ERR_NO_STATUS in event.params
    finally:
        os.close(fd)


def test_a_missing_port_raises_the_module_code(tmp_path) -> None:
    with pytest.raises(hublane.Error) as raised:
        hublane.open("parallel", str(tmp_path / "lp9"))
    assert raised.value.name == "HL_PAR_ERR_NO_PORT"
