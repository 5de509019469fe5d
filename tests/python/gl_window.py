"""A hidden GLFW window with an OpenGL 3.3 core context and Dear ImGui on it (Xvfb + Mesa).

    from gl_window import gl_window   # pytest fixture: a GLWindow, current while the test runs

GLWindow.frame(draw) runs one ImGui frame whose body is draw() inside a full-window "##gl"
window, renders it into the back buffer and returns the pixels read back (RGBA, rows from the
top). Input goes through GetIO() as in imgui_frames and lands in the next frame.
"""
import os

import pytest

import imgui
import imgui.glfw as glfw

W, H = 320, 240
_FLAGS = (imgui.WindowFlags.NoDecoration | imgui.WindowFlags.NoMove | imgui.WindowFlags.NoSavedSettings
          | imgui.WindowFlags.NoBringToFrontOnFocus)


class GLWindow:
    def __init__(self, width=W, height=H):
        assert os.environ.get("DISPLAY"), "GL tests need an X display (scripts/test.sh starts Xvfb)"
        assert glfw.Init(), glfw.GetLastError()
        glfw.DefaultWindowHints()
        glfw.WindowHint(glfw.CONTEXT_VERSION_MAJOR, 3)
        glfw.WindowHint(glfw.CONTEXT_VERSION_MINOR, 3)
        glfw.WindowHint(glfw.OPENGL_PROFILE, glfw.OPENGL_CORE_PROFILE)
        glfw.WindowHint(glfw.OPENGL_FORWARD_COMPAT, True)
        glfw.WindowHint(glfw.VISIBLE, False)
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

    def close(self):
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
