"""The README's example runs and saves its screenshot."""
import os
import struct
import subprocess
import sys

import pytest

HERE = os.path.dirname(__file__)
EXAMPLE = os.path.join(HERE, "..", "..", "examples", "workbench.py")


@pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (scripts/test.sh starts Xvfb)")
def test_workbench_screenshot(tmp_path):
    deps = os.environ.get("QUILTRA_DEPS_DIR") or os.path.expanduser("~/.cache/quiltra-deps")
    env = dict(os.environ, TMPDIR=str(tmp_path), HOME=str(tmp_path), QUILTRA_DEPS_DIR=deps)
    if os.environ.get("QUILTRA_PYDIR"):
        env["PYTHONPATH"] = os.path.abspath(os.environ["QUILTRA_PYDIR"])
    r = subprocess.run([sys.executable, EXAMPLE, "--shot"], capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    assert "not found" not in r.stderr and "could not" not in r.stderr, r.stderr   # fonts and icon from the package's data folder
    # A tile that fails to draw reports its traceback on stderr and the run goes on.
    assert "Traceback" not in r.stderr and "Exception ignored" not in r.stderr, r.stderr
    path = r.stdout.strip().splitlines()[-1]
    assert path.startswith(str(tmp_path))
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    assert struct.unpack(">II", data[16:24]) == (1280, 720)
    assert (tmp_path / ".quiltra" / "settings.json").exists(), "the App saved its settings at shutdown"
