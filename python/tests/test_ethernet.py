"""The Ethernet path against real peers: socat over TCP, IPv4 and IPv6."""

from __future__ import annotations

import os
import subprocess
import threading
import time

import pytest
from conftest import devsim_path, free_port, start_socat, stop

import hublane
from hublane import ethernet


@pytest.mark.parametrize("ipv6", [False, True], ids=["ipv4", "ipv6"])
def test_echo(ipv6: bool) -> None:
    peer = start_socat("EXEC:cat", ipv6=ipv6)
    try:
        with hublane.open("ethernet", peer.address, timeout_ms=2000) as port:
            assert port.write(b"hello\n") == 6
            assert port.read_until(b"\n", timeout=5) == b"hello\n"
            assert port.write(b"\x00\xffab") == 4
            assert port.read(2, timeout=5) == b"\x00\xff"
            assert port.read(10, timeout=5) == b"ab"
            assert port.read(1, timeout=0.05) == b""
            assert port.get_property(ethernet.PROP_BYTES_SENT) == 10
    finally:
        stop(peer.process)


def test_bulk_mebibyte_arrives_intact_and_in_order(echo) -> None:
    payload = os.urandom(1 << 20)
    received = bytearray()
    # A buffer smaller than the payload: the reader waits for room and
    # nothing is dropped.
    with hublane.open("ethernet", echo.address, buffer_size=100_000) as port:
        writer = threading.Thread(target=port.write, args=(payload,))
        writer.start()
        while len(received) < len(payload):
            chunk = port.read(65536, timeout=10)
            assert chunk, f"stalled after {len(received)} bytes"
            received += chunk
        writer.join()
    assert bytes(received) == payload


def test_control_call_with_a_full_buffer_does_not_wait_for_room(echo) -> None:
    # The reader waits for room in a full buffer; a reset has the module
    # stop that reader, so the reader must give way, not deadlock.
    with hublane.open("ethernet", echo.address, buffer_size=4096) as port:
        writer = threading.Thread(target=port.write, args=(b"z" * 300_000,), daemon=True)
        writer.start()
        deadline = time.monotonic() + 10
        while port.in_waiting < 4096:
            assert time.monotonic() < deadline, "the buffer never filled"
            time.sleep(0.001)
        done = threading.Event()
        resetter = threading.Thread(target=lambda: (port.reset(), done.set()), daemon=True)
        resetter.start()
        assert done.wait(10), "reset waited for room in the buffer"


def test_device_that_speaks_first_is_heard_from_the_first_byte(tmp_path, monkeypatch) -> None:
    # The peer sends its banner as soon as it accepts. Before registering,
    # the port waits until the module has read the whole banner, unless the
    # receive hold keeps the module from reading: without the hold the
    # banner would reach no callback.
    banner = b"BANNER " * 200 + b"END\n"
    (tmp_path / "banner").write_bytes(banner)
    peer = start_socat(f"OPEN:{tmp_path / 'banner'},rdonly", fork=False)
    original_call = hublane.Port._call

    def late_registration(port: hublane.Port, name: str, *args):
        if name == "HL_RegisterCallback" and args[0] == 0:
            deadline = time.monotonic() + 10
            while port.get_property(hublane.PROP_RECEIVE) == 1 and time.monotonic() < deadline:
                if port.get_property(ethernet.PROP_BYTES_RECEIVED) >= len(banner):
                    break
        return original_call(port, name, *args)

    monkeypatch.setattr(hublane.Port, "_call", late_registration)
    try:
        with hublane.open("ethernet", peer.address) as port:
            assert port.read_until(b"END\n", timeout=5) == banner
            assert port.get_property(hublane.PROP_RECEIVE) == 1
    finally:
        stop(peer.process)


def test_peer_closing_mid_transfer_reports_and_releases_the_lock() -> None:
    # The device echoes the first 64 KiB of each connection and then ends it.
    devsim = subprocess.Popen([str(devsim_path()), "--drop-after", "65536", "--max-seconds", "60"],
                              stdout=subprocess.PIPE, text=True)
    assert devsim.stdout is not None
    address = f"127.0.0.1:{int(devsim.stdout.readline())}"
    lost = threading.Event()
    events = []

    def on_status(event: hublane.Event) -> None:
        events.append(event)
        lost.set()

    try:
        with hublane.open("ethernet", address, on_status=on_status) as port:
            with pytest.raises(hublane.Error):
                for _ in range(1000):
                    port.write(b"x" * 8192)
            event = port.wait_status_event(timeout=10)
            assert event is not None and event.code == ethernet.EVENT_STATUS
            assert event.params[0] == ethernet.STATUS_LOST
            assert event.params[1] in (ethernet.LOST_CLOSED, ethernet.LOST_RESET)
            assert lost.wait(10) and events[0] == event
            assert port.connection_lost
            with pytest.raises(hublane.NotLocked) as raised:
                port.write(b"more")
            assert raised.value.code == 0x80000005 and raised.value.name == "HL_ERR_NOT_LOCKED"
            echoed = bytearray()
            while True:
                chunk = port.read(1 << 20, timeout=5)
                if not chunk:
                    break
                echoed += chunk
            # Locking connects again, and the new connection receives. The
            # old connection's reader may still have delivered a last piece.
            port.lock()
            assert not port.connection_lost
            port.write(b"again\n")
            echoed += port.read_until(b"again\n", timeout=5)
            assert echoed.endswith(b"again\n")
            assert echoed[:-6] == b"x" * (len(echoed) - 6) and len(echoed) - 6 <= 65536
    finally:
        stop(devsim)


def test_refused_port_raises_the_module_code() -> None:
    port_number = free_port()
    with pytest.raises(hublane.Error) as raised:
        hublane.open("ethernet", f"127.0.0.1:{port_number}", timeout_ms=2000)
    error = raised.value
    assert isinstance(error, OSError)
    assert error.code == ethernet.REFUSED == error.errno
    assert error.name == "HL_ETH_REFUSED"
    assert "refused" in str(error) and "HL_Open" in str(error)
    assert hublane.alive("ethernet", f"127.0.0.1:{port_number}", timeout_ms=2000) is False


def test_alive_lock_and_the_other_operations(echo) -> None:
    assert hublane.alive("ethernet", echo.address) is True
    with hublane.open("ethernet", echo.address, lock=False) as port:
        with pytest.raises(hublane.NotLocked):
            port.write(b"x")
        with port.locked():
            port.write(b"ping\n")
            assert port.read_until(b"\n", timeout=5) == b"ping\n"
        with pytest.raises(hublane.NotLocked):
            port.write(b"x")
        # The other operations reach the module.
        port.reset()  # connects afresh
        port.cancel()  # nothing waits: no effect
        with port.locked():
            port.write(b"after reset\n")
            assert port.read_until(b"\n", timeout=5) == b"after reset\n"
        assert port.get_property(ethernet.PROP_CONNECTS) == 2
        assert port.capability(0, ethernet.CAP_RECEIVE_CHUNK) == ethernet.RECEIVE_CHUNK
        with pytest.raises(hublane.Error) as raised:
            port.extend(1, 0, b"abc", 16)
        assert raised.value.name == "HL_ERR_NOT_SUPPORTED"
