"""Real Dear ImGui frames without a window, for tests.

    from imgui_frames import frames          # pytest fixture (a fresh Frames per test)
    from imgui_frames import headless_frames # context manager, same object

    def test_ok_button(frames):
        draw = lambda: frames.imgui.Button("OK")
        assert frames.click_text("OK", draw) is True

A Frames object owns one Dear ImGui context (plus ImPlot and imnodes contexts), current while
it lives. Each frame runs `draw()` between NewFrame and Render, by default inside a window that
covers the whole display ("##frames", at 0,0, no decoration); pass window=None to draw at top
level (the caller opens its own windows). Input is queued through GetIO() and takes effect in
the next frame, as a back end would deliver it; multi-frame helpers return the result of
`draw()` in the frame where the input lands (the release frame of a click, the press frame of a
key). After each frame `texts()`, `find_text()` and `drawn()` read back the text that frame drew.
"""
from __future__ import annotations

import contextlib

import pytest

import imgui
import imgui.implot
import imgui.imnodes

FRAME_WINDOW = "##frames"
_WINDOW_FLAGS = (imgui.WindowFlags.NoDecoration | imgui.WindowFlags.NoMove
                 | imgui.WindowFlags.NoSavedSettings | imgui.WindowFlags.NoBringToFrontOnFocus)


class Frames:
    def __init__(self, width: float = 800, height: float = 600, *, plots: bool = True, nodes: bool = True):
        self.imgui = imgui
        self.width, self.height = float(width), float(height)
        self.context = imgui.CreateContext()
        self.plot_context = imgui.implot.CreateContext() if plots else None
        self.nodes_context = imgui.imnodes.CreateContext() if nodes else None
        io = imgui.GetIO()
        io.DisplaySize = imgui.Vec2(self.width, self.height)
        io.DeltaTime = 1.0 / 60.0
        io.IniFilename = None
        io.Fonts.AddFontDefault()
        io.Fonts.Build()
        self.io = io
        self.history: list = []  # draw() results of the frames of the last multi-frame helper
        self.count = 0           # frames run so far
        self._closed = False

    # ---- frames -------------------------------------------------------------------------
    @contextlib.contextmanager
    def open(self, window: str | None = FRAME_WINDOW):
        """One frame as a with-block; the body draws. A failing body still ends the frame."""
        self._activate()
        imgui.NewFrame()
        self.count += 1
        try:
            if window is not None:
                imgui.SetNextWindowPos(imgui.Vec2(0, 0))
                imgui.SetNextWindowSize(imgui.Vec2(self.width, self.height))
                imgui.Begin(window, None, int(_WINDOW_FLAGS))
            yield self
            if window is not None:
                self._end_window(window)
        except BaseException:
            imgui.inspect.RecoverFrame()
            imgui.Render()
            raise
        imgui.Render()

    def frame(self, draw=None, *, window: str | None = FRAME_WINDOW, dt: float | None = None):
        """Runs one frame and returns what draw() returned."""
        if dt is not None:
            self.io.DeltaTime = float(dt)
        try:
            with self.open(window):
                return draw() if draw is not None else None
        finally:
            self.io.DeltaTime = 1.0 / 60.0

    def frames(self, n: int, draw=None, **kw) -> list:
        self.history = [self.frame(draw, **kw) for _ in range(n)]
        return self.history

    def wait(self, seconds: float, draw=None, **kw):
        """One frame that advances ImGui's clock by `seconds` (ends double-click windows, repeats)."""
        return self.frame(draw, dt=seconds, **kw)

    # ---- mouse --------------------------------------------------------------------------
    def move(self, x: float, y: float):
        self.io.AddMousePosEvent(float(x), float(y))

    def press(self, button: int = 0):
        self.io.AddMouseButtonEvent(int(button), True)

    def release(self, button: int = 0):
        self.io.AddMouseButtonEvent(int(button), False)

    def click(self, x: float, y: float, draw=None, *, button: int = 0, **kw):
        """Hover, press, release (one frame each); returns draw() of the release frame."""
        self.move(x, y)
        hover = self.frame(draw, **kw)
        self.press(button)
        down = self.frame(draw, **kw)
        self.release(button)
        up = self.frame(draw, **kw)
        self.history = [hover, down, up]
        return up

    def drag(self, start, end, draw=None, *, button: int = 0, steps: int = 4, **kw):
        """Press at `start`, move in `steps` frames to `end`, release; returns draw() of the release frame."""
        (x0, y0), (x1, y1) = start, end
        self.move(x0, y0)
        out = [self.frame(draw, **kw)]
        self.press(button)
        out.append(self.frame(draw, **kw))
        for i in range(1, steps + 1):
            self.move(x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps)
            out.append(self.frame(draw, **kw))
        self.release(button)
        out.append(self.frame(draw, **kw))
        self.history = out
        return out[-1]

    def wheel(self, dy: float, draw=None, *, dx: float = 0.0, **kw):
        self.io.AddMouseWheelEvent(float(dx), float(dy))
        return self.frame(draw, **kw)

    # ---- keyboard -----------------------------------------------------------------------
    def key(self, key, draw=None, *, mods=(), **kw):
        """Press and release `key` (an ImKey) with modifier keys (ImKey.Mod_*) held; returns
        draw() of the press frame."""
        for mod in mods:
            self.io.AddKeyEvent(int(mod), True)
        self.io.AddKeyEvent(int(key), True)
        pressed = self.frame(draw, **kw)
        self.io.AddKeyEvent(int(key), False)
        for mod in mods:
            self.io.AddKeyEvent(int(mod), False)
        released = self.frame(draw, **kw)
        self.history = [pressed, released]
        return pressed

    def type_text(self, text: str, draw=None, **kw):
        self.io.AddInputCharactersUTF8(text)
        return self.frame(draw, **kw)

    # ---- what the last frame drew -------------------------------------------------------
    def drawn(self) -> list:
        """(text, x, y, width, height) for each run of text the last frame drew."""
        self._activate()
        return imgui.inspect.DrawnText()

    def texts(self) -> list:
        return [t for t, *_ in self.drawn()]

    def find_text(self, text: str) -> tuple:
        """Centre of the first drawn run equal to `text`; fails the test when there is none."""
        for t, x, y, w, h in self.drawn():
            if t == text:
                return (x + w / 2.0, y + h / 2.0)
        raise AssertionError(f"{text!r} was not drawn; drawn: {self.texts()!r}")

    def click_text(self, text: str, draw=None, **kw):
        """Draws one frame, then clicks the centre of `text`; returns draw() of the release frame."""
        self.frame(draw, **kw)
        x, y = self.find_text(text)
        return self.click(x, y, draw, **kw)

    def stacks(self) -> dict:
        """Depth of Dear ImGui's stacks right now (call inside a frame)."""
        return imgui.inspect.StackSizes()

    # ---- lifetime -----------------------------------------------------------------------
    def _activate(self):
        if self._closed:
            raise RuntimeError("Frames is closed")
        imgui.SetCurrentContext(self.context)
        if self.plot_context is not None:
            imgui.implot.SetCurrentContext(self.plot_context)
        if self.nodes_context is not None:
            imgui.imnodes.SetCurrentContext(self.nodes_context)

    @staticmethod
    def _end_window(window: str):
        # A body that left a window open fails the test; RecoverFrame then unwinds it.
        current = imgui.inspect.CurrentWindowName()
        if current != window:
            raise AssertionError(f"frame body left window {current!r} open")
        imgui.End()

    def close(self):
        if self._closed:
            return
        self._activate()
        if self.nodes_context is not None:
            imgui.imnodes.DestroyContext(self.nodes_context)
        if self.plot_context is not None:
            imgui.implot.DestroyContext(self.plot_context)
        imgui.DestroyContext(self.context)
        self._closed = True

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


@contextlib.contextmanager
def headless_frames(width: float = 800, height: float = 600, **kw):
    fr = Frames(width, height, **kw)
    try:
        yield fr
    finally:
        fr.close()


@pytest.fixture
def frames():
    with headless_frames() as fr:
        yield fr
