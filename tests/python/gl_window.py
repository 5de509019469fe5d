"""A hidden GLFW window with an OpenGL 3.3 core context and Dear ImGui on it (Xvfb + Mesa).

    from gl_window import gl_window   # pytest fixture: a GLWindow, current while the test runs

GLWindow.frame(draw) runs one ImGui frame whose body is draw() inside a full-window "##gl"
window, renders it into the back buffer and returns the pixels read back (RGBA, rows from the
top). Input goes through GetIO() as in imgui_frames and lands in the next frame.

GLWindow(x_input=True) shows the window and takes real X input instead: x_move, x_press and
x_release send pointer events to the X server (xdotool), and each frame polls GLFW's events,
so the events travel the way a user's do (X server, GLFW, the ImGui GLFW back end).
"""
import os
import shutil
import subprocess

import pytest

import imgui
import imgui.glfw as glfw

W, H = 320, 240
_FLAGS = (imgui.WindowFlags.NoDecoration | imgui.WindowFlags.NoMove | imgui.WindowFlags.NoSavedSettings
          | imgui.WindowFlags.NoBringToFrontOnFocus)


class GLWindow:
    def __init__(self, width=W, height=H, *, x_input=False):
        assert os.environ.get("DISPLAY"), "GL tests need an X display (scripts/test.sh starts Xvfb)"
        if x_input:
            assert shutil.which("xdotool"), "X input tests need xdotool (scripts/setup.sh installs it)"
        assert glfw.Init(), glfw.GetLastError()
        glfw.DefaultWindowHints()
        glfw.WindowHint(glfw.CONTEXT_VERSION_MAJOR, 3)
        glfw.WindowHint(glfw.CONTEXT_VERSION_MINOR, 3)
        glfw.WindowHint(glfw.OPENGL_PROFILE, glfw.OPENGL_CORE_PROFILE)
        glfw.WindowHint(glfw.OPENGL_FORWARD_COMPAT, True)
        glfw.WindowHint(glfw.VISIBLE, bool(x_input))
        self.x_input = bool(x_input)
        self._pointer = None
        if x_input:   # put back when the window closes: other tests may read where the pointer is
            out = subprocess.run(["xdotool", "getmouselocation", "--shell"], capture_output=True, text=True, timeout=30)
            loc = dict(line.split("=", 1) for line in out.stdout.split() if "=" in line)
            self._pointer = (loc.get("X"), loc.get("Y"))
        self.width, self.height = width, height
        self.window = glfw.CreateWindow(width, height, "tiles", None, None)
        assert self.window is not None, glfw.GetLastError()
        glfw.MakeContextCurrent(self.window)
        self.context = imgui.CreateContext()
        self.imgui = imgui
        self.io = imgui.GetIO()
        self.io.IniFilename = None
        imgui.InitContextForGLFW(self.window, "#version 330 core")
        self.io.DisplaySize = imgui.Vec2(width, height)

    def frame(self, draw=None, clear=(0.0, 0.0, 0.0, 1.0), window="##gl"):
        imgui.SetCurrentContext(self.context)
        if self.x_input:
            glfw.PollEvents()
        imgui.NewFrame()
        try:
            if window:
                imgui.SetNextWindowPos(imgui.Vec2(0, 0))
                imgui.SetNextWindowSize(imgui.Vec2(self.width, self.height))
                imgui.PushStyleVar(imgui.StyleVar.WindowPadding, imgui.Vec2(0, 0))
                imgui.Begin(window, None, int(_FLAGS))
                imgui.PopStyleVar(1)
            result = draw() if draw else None
            if window:
                imgui.End()
        except BaseException:
            imgui.inspect.RecoverFrame()
            imgui.Render()
            raise
        imgui.Render(self.window, imgui.Vec4(*clear))
        self.pixels = glfw.ReadPixels(0, 0, self.width, self.height)
        glfw.SwapBuffers(self.window)
        self.result = result
        return self.pixels

    def rgb(self, x, y, pixels=None):
        """Colour at window coordinates (origin top-left)."""
        px = self.pixels if pixels is None else pixels
        i = ((self.height - 1 - int(y)) * self.width + int(x)) * 4
        return tuple(px[i:i + 3])

    def move(self, x, y):
        self.io.AddMousePosEvent(float(x), float(y))

    def press(self, button=0):
        self.io.AddMouseButtonEvent(int(button), True)

    def release(self, button=0):
        self.io.AddMouseButtonEvent(int(button), False)

    def key(self, key, draw=None, *, mods=()):
        """Press and release `key` (an ImKey) with modifier keys held, through GetIO() as
        imgui_frames does; returns draw() of the press frame."""
        for mod in mods:
            self.io.AddKeyEvent(int(mod), True)
        self.io.AddKeyEvent(int(key), True)
        self.frame(draw)
        pressed = self.result
        self.io.AddKeyEvent(int(key), False)
        for mod in mods:
            self.io.AddKeyEvent(int(mod), False)
        self.frame(draw)
        return pressed

    def drawn(self):
        """(text, x, y, width, height) for each run of text the last frame drew."""
        imgui.SetCurrentContext(self.context)
        return imgui.inspect.DrawnText()

    # ---- real X input (x_input=True) -------------------------------------------------------
    def _xdotool(self, *args):
        subprocess.run(["xdotool", *map(str, args)], check=True, capture_output=True, timeout=30)

    def settle(self, draw, until, frames=200):
        """Frames until `until()` holds: X events arrive asynchronously, so a step waits for
        ImGui to see it (bounded; a frame count, not a clock)."""
        for _ in range(frames):
            self.frame(draw)
            if until():
                return
            glfw.WaitEventsTimeout(0.01)
        raise AssertionError("the X input never reached ImGui")

    def x_move(self, x, y, draw=None):
        wx, wy = glfw.GetWindowPos(self.window)
        # by way of the pixel beside it: a pointer already there would send no motion event
        self._xdotool("mousemove", int(wx + x) + 1, int(wy + y), "mousemove", int(wx + x), int(wy + y))
        self.settle(draw, lambda: (int(self.io.MousePos.x), int(self.io.MousePos.y)) == (int(x), int(y)))

    def x_press(self, button=0, draw=None):
        self._xdotool("mousedown", button + 1)
        self.settle(draw, lambda: self.imgui.IsMouseDown(button))

    def x_release(self, button=0, draw=None):
        self._xdotool("mouseup", button + 1)
        self.settle(draw, lambda: not self.imgui.IsMouseDown(button))
        self.frame(draw)

    def x_click(self, x, y, draw=None, button=0):
        self.x_move(x, y, draw)
        self.x_press(button, draw)
        self.x_release(button, draw)

    def x_drag(self, start, end, draw=None, steps=4, button=0):
        (x0, y0), (x1, y1) = start, end
        self.x_move(x0, y0, draw)
        self.x_press(button, draw)
        for i in range(1, steps + 1):
            self.x_move(x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps, draw)
        self.x_release(button, draw)

    def close(self):
        if self._pointer and None not in self._pointer:
            self._xdotool("mousemove", *self._pointer)
        imgui.SetCurrentContext(self.context)
        imgui.Shutdown()
        glfw.DestroyWindow(self.window)
        imgui.DestroyContext(self.context)
        glfw.Terminate()


def close_to(a, b, tol=3):
    return all(abs(p - q) <= tol for p, q in zip(a, b))


@pytest.fixture
def gl_window():
    win = GLWindow()
    try:
        yield win
    finally:
        win.close()


@pytest.fixture
def x_window():
    """A shown 640x480 window that takes real X input."""
    win = GLWindow(640, 480, x_input=True)
    try:
        yield win
    finally:
        win.close()
