"""The App's real window under Xvfb driven by X input (xdotool), a frame at a time.

    from x_desk import make_desk, drawn, text_at    # make_desk: pytest fixture

    desk = make_desk(blueprint)      # an App over the blueprint, in this process
    desk.move(x, y)                  # window coordinates; returns once the App has seen it
    desk.press(); desk.release()     # the left button
    desk.until(lambda: ...)          # frames until it holds
"""
import os
import shutil
import subprocess

import pytest

import imgui
import imgui.glfw as glfw
from quiltra.app import App, AppConfig

needs_x = [
    pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (scripts/test.sh starts Xvfb)"),
    pytest.mark.skipif(not shutil.which("xdotool"), reason="needs xdotool (scripts/setup.sh installs it)"),
]

MAX_FRAMES = 200  # frames to wait for the X server to deliver one input step
XDOTOOL = shutil.which("xdotool") or "xdotool"   # by its path: a test may leave PATH without it


class Desk:
    """The App's window and the X pointer over it; every step waits, frame by frame, until the
    App has seen the input, then draws one frame more."""

    def __init__(self, app):
        self.app = app
        self.origin = glfw.GetWindowPos(app._window)
        self.frames(3)
        # The pointer may still be where an earlier test left it, and a move to where it is
        # already sends nothing (and --sync waits for good): start from a corner that no step
        # aims at, by way of the pixel beside it.
        w, h = glfw.GetWindowSize(app._window)
        self._xdotool("mouseup", 1)   # a button an earlier test left held would swallow the next press
        self._xdotool("mousemove", self.origin[0] + w - 2, self.origin[1] + h - 2)
        self.move(w - 1, h - 1)

    def frames(self, n=1):
        for _ in range(n):
            assert self.app.update()

    def until(self, seen, settle=True):
        for _ in range(MAX_FRAMES):
            self.frames()
            if seen():
                if settle:
                    self.frames()
                return
        raise AssertionError("the App never saw the X input")

    _until = until

    def _xdotool(self, *args):
        subprocess.run([XDOTOOL, *map(str, args)], check=True, timeout=10)

    def move(self, x, y):
        x, y = int(round(x)), int(round(y))
        io = imgui.GetIO()
        if (io.MousePos.x, io.MousePos.y) == (x, y):
            return
        self._xdotool("mousemove", "--sync", self.origin[0] + x, self.origin[1] + y)
        self._until(lambda: (io.MousePos.x, io.MousePos.y) == (x, y))

    def press(self):
        self._xdotool("mousedown", 1)
        self._until(lambda: imgui.IsMouseDown(0))

    def release(self, settle=True):
        """settle=False returns right after the frame that saw the release."""
        self._xdotool("mouseup", 1)
        self._until(lambda: not imgui.IsMouseDown(0), settle)

    def click(self, x, y):
        self.move(x, y)
        self.press()
        self.release()

    def type(self, text, seen):
        """Types `text` (xdotool's key names when it starts with "key:"), then waits for `seen()`."""
        if text.startswith("key:"):
            self._xdotool("key", "--delay", 20, *text[4:].split())
        else:
            self._xdotool("type", "--delay", 20, text)
        self._until(seen)

    def region(self, path):
        return next(r for r in self.app.ui._layout_ctl._regions if r.path == path)


def widgets_over_notes(widgets, ratio=0.6):
    """A blueprint of a widget tile "w" of `widgets` above a text tile "notes"."""
    from quiltra.core.blueprint import Blueprint, SplitSpec, TabsSpec, TextTile, TileSpec
    return Blueprint(TileSpec(id="w", kind="widget", title="W", props={"widgets": list(widgets)}),
                     TextTile(id="notes", title="Notes", content="hello"),
                     layout=SplitSpec(kind="split", axis="y", ratio=ratio, first=TabsSpec(kind="tabs", tabs=["w"]),
                                      second=TabsSpec(kind="tabs", tabs=["notes"])))


def new_app(tmp_path, **config):
    config = {"width": 800, "height": 600, "vsync": False, **config}
    return App(config=AppConfig(settings_path=str(tmp_path / "settings.json"), **config))


@pytest.fixture
def make_desk(tmp_path):
    made = []

    def make(bp):
        app = new_app(tmp_path)
        made.append(app)
        app.set_blueprint(bp)
        return Desk(app)
    yield make
    for app in made:
        app.shutdown()


def drawn():
    """(text, x, y, w, h) of each run of text the App's last frame drew."""
    return imgui.inspect.DrawnText()


def text_at(text):
    return next((x + w / 2, y + h / 2) for t, x, y, w, h in drawn() if t == text)
