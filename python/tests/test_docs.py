"""docs/python.md: its example runs as written against hl-devsim, and the
package installs with pip into a fresh virtual environment, offline."""

from __future__ import annotations

import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import REPO, devsim_path, run_python, stop

PAGE = (REPO / "docs" / "python.md").read_text()


def _block(language: str, after: str) -> str:
    start = PAGE.index(after)
    match = re.compile(rf"```{language}\n(.*?)```", re.S).search(PAGE, start)
    assert match, f"no {language} block after {after!r}"
    return match.group(1)


def test_the_example_runs_as_written() -> None:
    command = shlex.split(_block("sh", "## A complete example").splitlines()[0])
    assert command[0] == "hl-devsim" and command[-1] == "&"
    devsim = subprocess.Popen([str(devsim_path()), *command[1:-1]], stdout=subprocess.PIPE, text=True)
    try:
        assert devsim.stdout is not None
        port = int(devsim.stdout.readline())
        result = run_python(_block("python", "`scale.py`:"), f"127.0.0.1:{port}")
        assert result.returncode == 0, result.stderr
        assert result.stdout == _block("text", "It prints:")
    finally:
        stop(devsim)


def test_pip_installs_into_a_fresh_venv_offline(tmp_path: Path) -> None:
    wheels = Path("/usr/share/python-wheels")
    if not list(wheels.glob("wheel-*.whl")):
        pytest.skip("Debian's python3-wheel-whl is not installed (scripts/install-deps.sh installs it)")
    # pip builds in the source tree: build a copy, so the tree stays clean.
    source = tmp_path / "python"
    shutil.copytree(REPO / "python", source, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    install = _block("sh", "Without a package index").split()
    assert install[0] == "venv/bin/pip"
    subprocess.run(
        [str(venv / "bin" / "pip"), *install[1:-1], str(source)],
        check=True, capture_output=True, cwd=tmp_path,
    )
    check = "import hublane, pathlib; print(hublane.version(), (pathlib.Path(hublane.__file__).parent / 'py.typed').exists())"
    out = subprocess.run([str(venv / "bin" / "python"), "-c", check], check=True, capture_output=True, text=True, cwd=tmp_path)
    assert out.stdout.split() == ["3.12.0.0", "True"]
