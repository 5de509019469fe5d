"""The README's example runs and saves its screenshot, and its log follows new lines."""
import os
import struct
import subprocess
import sys

import pytest

from imgui_frames import frames  # noqa: F401  (fixture)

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


def _workbench():
    import importlib.util
    spec = importlib.util.spec_from_file_location("workbench", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_workbench_log_follows_new_lines_until_scrolled_up(frames):
    from widget_frames import WidgetTile
    log = _workbench().LogView()
    tile = WidgetTile(frames, log)

    def draw():
        frames.imgui.BeginChild("##log", frames.imgui.Vec2(300, 120))
        try:
            tile.draw()
        finally:
            frames.imgui.EndChild()
    for i in range(40):
        log.add(f"line {i}")
        frames.frames(2, draw)
        assert f"line {i}" in frames.texts()          # the newest line is in view
    frames.move(100, 60)
    for _ in range(3):
        frames.wheel(1.0, draw)                        # the reader scrolls up
    shown = frames.texts()
    log.add("line 40")
    frames.frames(2, draw)
    assert frames.texts() == shown                     # and the view stays where it was
