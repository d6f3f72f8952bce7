"""Interpreter exit, shutdown, KeyboardInterrupt and threads."""

from __future__ import annotations

import signal
import subprocess
import threading

import pytest
from conftest import python_child, run_python, start_socat, stop

import hublane

# Opens two ports to a peer that streams without end and one echo port,
# keeps a thread reading and a thread writing, and leaves without closing
# anything, while the data still flows.
_EXIT_WHILE_FLOWING = """
import sys, threading, hublane
stream = hublane.open("ethernet", sys.argv[1], buffer_size=65536)
quiet = hublane.open("ethernet", sys.argv[1])
echo = hublane.open("ethernet", sys.argv[2])
assert stream.read(4096, timeout=10)
def reader():
    try:
        while True:
            stream.read(1000)
    except hublane.PortClosed:  # the exit closed the port
        pass
def writer():
    try:
        while True:
            echo.write(b"y" * 10000)
            echo.read(10000)
    except hublane.PortClosed:
        pass
for target in (reader, writer):
    threading.Thread(target=target, daemon=True).start()
assert quiet.read(1, timeout=10)
print("flowing", flush=True)
"""


def test_exit_while_data_flows_without_closing(echo) -> None:
    streamer = start_socat("SYSTEM:'yes'")
    try:
        for run in range(5):
            result = run_python(_EXIT_WHILE_FLOWING, streamer.address, echo.address)
            assert result.returncode == 0, f"run {run}: {result.returncode}\n{result.stderr}"
            assert result.stdout == "flowing\n"
            assert "Traceback" not in result.stderr and "FATAL" not in result.stderr
    finally:
        stop(streamer.process)


def test_keyboard_interrupt_ends_a_blocking_read(echo) -> None:
    code = f"""
import hublane
port = hublane.open("ethernet", "{echo.address}")
try:
    print("reading", flush=True)
    port.read(10)  # nothing comes: waits until interrupted
except KeyboardInterrupt:
    print("interrupted", flush=True)
    port.close()
"""
    child = python_child(code, stdout=subprocess.PIPE)
    try:
        assert child.stdout is not None
        assert child.stdout.readline() == "reading\n"
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline() == "interrupted\n"
        assert child.wait(timeout=30) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def test_shutdown_closes_ports_and_the_next_use_starts_again(echo) -> None:
    port = hublane.open("ethernet", echo.address)
    hublane.shutdown()
    assert port.closed
    with pytest.raises(hublane.PortClosed):
        port.write(b"x")
    port.close()
    with hublane.open("ethernet", echo.address) as again:
        again.write(b"back\n")
        assert again.read_until(b"\n", timeout=5) == b"back\n"


def test_initialize_is_counted(echo) -> None:
    hublane.initialize()
    hublane.initialize()
    port = hublane.open("ethernet", echo.address)
    hublane.shutdown()  # one user is left: the library stays up
    port.write(b"still\n")
    assert port.read_until(b"\n", timeout=5) == b"still\n"
    hublane.shutdown()
    assert port.closed


def test_threads_on_different_ports_at_once(echo) -> None:
    threads_count, rounds = 6, 200
    start = threading.Barrier(threads_count)
    failures = []

    def talk(index: int) -> None:
        try:
            with hublane.open("ethernet", echo.address) as port:
                start.wait(timeout=30)
                for n in range(rounds):
                    line = f"thread {index} round {n}\n".encode()
                    port.write(line)
                    got = port.read_until(b"\n", timeout=10)
                    if got != line:
                        failures.append((index, n, got))
                        return
        except Exception as error:  # reported below, on the test's thread
            failures.append((index, error))

    threads = [threading.Thread(target=talk, args=(i,)) for i in range(threads_count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not failures
