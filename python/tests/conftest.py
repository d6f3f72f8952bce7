"""Fixtures for the package's tests: the library under test, a private
trace directory, and real peers (socat over TCP and as a pty pair,
hl-devsim)."""

from __future__ import annotations

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Iterator, Optional

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python" / "src"))

# Every trace file of this run goes into a directory of its own, removed
# at the end; set before the library is initialised.
_TRACE_DIR = tempfile.mkdtemp(prefix="hublane-python-trace-")
os.environ["TRACEWELL_DIR"] = _TRACE_DIR
if not os.environ.get("HUBLANE_LIBRARY"):
    built = REPO / "build" / "native-release" / "bin" / "libhublane.so.3"
    if built.exists():
        os.environ["HUBLANE_LIBRARY"] = str(built)


def pytest_sessionfinish(session: pytest.Session, exitstatus: int) -> None:
    if "hublane" in sys.modules:
        sys.modules["hublane"].shutdown()  # its last trace lines first
    shutil.rmtree(_TRACE_DIR, ignore_errors=True)


def library_dir() -> Path:
    return Path(os.environ["HUBLANE_LIBRARY"]).parent


def devsim_path() -> Path:
    return Path(os.environ.get("HUBLANE_DEVSIM", library_dir() / "hl-devsim"))


def free_port(family: int = socket.AF_INET) -> int:
    with socket.socket(family, socket.SOCK_STREAM) as probe:
        probe.bind(("::1" if family == socket.AF_INET6 else "127.0.0.1", 0))
        return probe.getsockname()[1]


class Peer:
    """A socat listening on loopback; ``port`` is where."""

    def __init__(self, host: str, port: int, process: subprocess.Popen) -> None:
        self.host = host
        self.port = port
        self.process = process

    @property
    def address(self) -> str:
        return f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"


def start_socat(behind: str, ipv6: bool = False, fork: bool = True) -> Peer:
    """socat listening on a free loopback port, each connection served by
    ``behind`` (a socat address such as "EXEC:cat")."""
    family = socket.AF_INET6 if ipv6 else socket.AF_INET
    host = "::1" if ipv6 else "127.0.0.1"
    for _ in range(20):
        port = free_port(family)
        listen = f"TCP6-LISTEN:{port},bind=[::1],reuseaddr" if ipv6 else f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr"
        if fork:
            listen += ",fork"
        process = subprocess.Popen(["socat", listen, behind], stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and process.poll() is None:
            # Read from the kernel's table: a probe connection would use up
            # a peer that serves only one.
            if _listening(port, ipv6):
                return Peer(host, port, process)
            time.sleep(0.02)
        stop(process)
    raise RuntimeError("could not start socat on a free port")


def _listening(port: int, ipv6: bool) -> bool:
    table = Path("/proc/net/tcp6" if ipv6 else "/proc/net/tcp").read_text()
    return any(line.split()[1].endswith(f":{port:04X}") and line.split()[3] == "0A" for line in table.splitlines()[1:])


def stop(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


@pytest.fixture
def echo() -> Iterator[Peer]:
    peer = start_socat("EXEC:cat")
    yield peer
    stop(peer.process)


@pytest.fixture
def pty_pair(tmp_path: Path) -> Iterator[tuple]:
    """Two linked ptys from socat: (path for Hublane, path for the test)."""
    a, b = tmp_path / "ttyA", tmp_path / "ttyB"
    process = subprocess.Popen(
        ["socat", f"PTY,raw,echo=0,link={a}", f"PTY,raw,echo=0,link={b}"], stderr=subprocess.DEVNULL
    )
    deadline = time.monotonic() + 5
    while not (a.exists() and b.exists()):
        if time.monotonic() > deadline or process.poll() is not None:
            stop(process)
            raise RuntimeError("socat made no pty pair")
        time.sleep(0.05)
    yield str(a), str(b)
    stop(process)


def child_env() -> dict:
    """The environment of a child interpreter: the package importable, the
    same library and trace directory."""
    env = dict(os.environ)
    env["PYTHONPATH"] = str(REPO / "python" / "src")
    return env


def python_child(code: str, *args: str, env_extra: Optional[dict] = None, **popen) -> subprocess.Popen:
    """A fresh interpreter (this one) running ``code`` with ``args``."""
    env = child_env()
    env.update(env_extra or {})
    return subprocess.Popen([sys.executable, "-c", code, *args], env=env, text=True, **popen)


def run_python(code: str, *args: str, timeout: float = 60) -> subprocess.CompletedProcess:
    """Runs ``code`` in a fresh interpreter; its output captured."""
    child = python_child(code, *args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        raise
    return subprocess.CompletedProcess(child.args, child.returncode, out, err)

