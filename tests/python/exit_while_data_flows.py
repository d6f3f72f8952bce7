#!/usr/bin/python3
"""A Python program that uses Hublane through ctypes and ends while data
still arrives.

Each run starts a child interpreter that opens an HlEthernet connection to
a TCP server in this process, which sends a small block every millisecond
(a device streaming readings). The child counts the bytes in a data
callback and, once some have come, returns from its main code without
HL_Close or HL_Terminate. While the interpreter shuts down, the module's
reader thread calls the callback again, and the interpreter ends that
thread with pthread_exit. The child must still exit with its own code, 0,
and say nothing about a crash.

usage: exit_while_data_flows.py LIBRARY RUNS
  LIBRARY  the built Hublane library, with HlEthernet beside it
  RUNS     how many children to run, one after another
The children's traces go to a temporary directory of this run's own,
removed at the end.
"""
import ctypes
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HL_OK = 0
HL_PORT_ETHERNET = 4
HL_EVENT_CLASS_DATA = 0
ENOUGH_BYTES = 4096
CRASH_SIGNS = ("FATAL", "Sanitizer", "terminate called", "Segmentation fault")


class OpenParam(ctypes.Structure):
    _fields_ = [
        ("moduleValue0", ctypes.c_uint32),
        ("portType", ctypes.c_uint32),
        ("moduleValue8", ctypes.c_uint64),
        ("moduleValue16", ctypes.c_uint64),
    ]


EventCallback = ctypes.CFUNCTYPE(
    ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint32),
    ctypes.c_uint32, ctypes.c_void_p, ctypes.c_void_p)


class Journal:
    """Stands for what a program tidies up as its interpreter shuts down:
    it takes a moment, while the data keeps coming."""

    def __del__(self):
        time.sleep(0.1)


def child(library_path, port):
    hublane = ctypes.CDLL(library_path)
    received = [0]
    enough = threading.Event()

    def on_data(code, count, params, length, data, user):
        received[0] += length
        if received[0] >= ENOUGH_BYTES:
            enough.set()
        return HL_OK

    callback = EventCallback(on_data)
    host = ctypes.create_string_buffer("127.0.0.1".encode("utf-16-le") + b"\0\0")
    param = OpenParam(port, HL_PORT_ETHERNET, ctypes.addressof(host), 5000)
    handle = ctypes.c_uint64(0)
    for name, result in (
            ("HL_Initialize", lambda: hublane.HL_Initialize()),
            ("HL_Open", lambda: hublane.HL_Open(ctypes.byref(param), ctypes.byref(handle))),
            ("HL_RegisterCallback",
             lambda: hublane.HL_RegisterCallback(HL_EVENT_CLASS_DATA, handle, callback, None))):
        code = result()
        if code != HL_OK:
            print("%s: %#x" % (name, code), file=sys.stderr)
            return 3
    if not enough.wait(30):
        print("only %d bytes arrived" % received[0], file=sys.stderr)
        return 4
    global journal
    journal = Journal()
    # The interpreter shuts down from here, with the data still coming.
    return 0


def stream(listener):
    """Sends to the one connection a block every millisecond until it ends."""
    connection, _ = listener.accept()
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    block = bytes(range(64))
    with connection:
        try:
            while True:
                connection.sendall(block)
                time.sleep(0.001)
        except OSError:
            pass


def run_child(library_path, environment):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        sender = threading.Thread(target=stream, args=(listener,), daemon=True)
        sender.start()
        done = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--child", library_path,
             str(listener.getsockname()[1])],
            env=environment, stderr=subprocess.PIPE, timeout=60)
    return done.returncode, done.stderr.decode(errors="replace")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        return child(sys.argv[2], int(sys.argv[3]))
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    library_path, runs = os.path.abspath(sys.argv[1]), int(sys.argv[2])
    trace_dir = tempfile.mkdtemp(prefix="hublane-python-exit-")
    failed = 0
    try:
        environment = dict(os.environ, TRACEWELL_DIR=trace_dir)
        for run in range(1, runs + 1):
            code, stderr = run_child(library_path, environment)
            crashed = any(sign in stderr for sign in CRASH_SIGNS)
            print("run %d: exit code %d%s" % (run, code, ", crash reported" if crashed else ""))
            if code != 0 or crashed:
                failed += 1
                sys.stderr.write(stderr)
    finally:
        shutil.rmtree(trace_dir, ignore_errors=True)
    print("%d of %d runs failed" % (failed, runs))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
