"""A themed frame in a real GLFW window (Xvfb + Mesa), read back from the framebuffer."""
import os

import pytest

import imgui
import imgui.glfw as glfw
from quiltra.theme import apply_imgui_theme, theme_debug

pytestmark = pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (scripts/test.sh starts Xvfb)")

W, H = 320, 240


@pytest.fixture
def window():
    assert glfw.Init()
    glfw.WindowHint(glfw.CONTEXT_VERSION_MAJOR, 3)
    glfw.WindowHint(glfw.CONTEXT_VERSION_MINOR, 3)
    glfw.WindowHint(glfw.OPENGL_PROFILE, glfw.OPENGL_CORE_PROFILE)
    glfw.WindowHint(glfw.VISIBLE, False)
    win = glfw.CreateWindow(W, H, "themed")
    assert win is not None, glfw.GetLastError()
    glfw.MakeContextCurrent(win)
    ctx = imgui.CreateContext()
    imgui.GetIO().IniFilename = None
    imgui.InitContextForGLFW(win, "#version 330 core")
    yield win
    imgui.Shutdown()
    glfw.DestroyWindow(win)
    imgui.DestroyContext(ctx)
    glfw.Terminate()


def rgb_at(pixels, x, y):
    """Pixel at window coordinates (origin top-left); read-back rows start at the bottom."""
    i = ((H - 1 - y) * W + x) * 4
    return tuple(pixels[i:i + 3])


def to8(color):
    return tuple(round(c * 255) for c in color[:3])


def test_themed_frame_pixels(window):
    t = theme_debug()
    for _ in range(2):  # the first frame lays the window out
        glfw.PollEvents()
        imgui.NewFrame()
        with apply_imgui_theme(imgui, t):
            imgui.SetNextWindowPos(imgui.Vec2(0, 0))
            imgui.SetNextWindowSize(imgui.Vec2(W / 2, H))
            imgui.Begin("left", None, int(imgui.WindowFlags.NoDecoration))
            imgui.Button("button", imgui.Vec2(100, 40))
            imgui.End()
        imgui.Render(window, imgui.Vec4(*t.tab.content_bg))
        pixels = glfw.ReadPixels(0, 0, W, H)
        glfw.SwapBuffers(window)
    assert len(pixels) == W * H * 4
    close = lambda a, b: all(abs(p - q) <= 2 for p, q in zip(a, b))
    assert close(rgb_at(pixels, 300, 120), to8(t.tab.content_bg))   # cleared with the given colour
    assert close(rgb_at(pixels, 100, 200), to8(t.bg))               # WindowBg from the theme
    assert close(rgb_at(pixels, 40, 20), to8(t.tab.inactive_bg))    # Button from the theme


def test_window_handles_are_stable_and_dead_handles_raise(window):
    assert glfw.GetCurrentContext() is window
    assert glfw.GetFramebufferSize(window) == (W, H)
    imgui.Shutdown()
    imgui.Shutdown()  # a second stop is harmless
    other = glfw.CreateWindow(64, 64, "other")
    glfw.DestroyWindow(other)
    with pytest.raises(RuntimeError, match="destroyed"):
        glfw.GetWindowSize(other)
    glfw.DestroyWindow(other)  # twice is harmless too


def test_destroying_the_window_stops_the_back_ends_first(window):
    glfw.DestroyWindow(window)      # back ends still running on it
    imgui.Shutdown()                # nothing left to stop
    glfw.MakeContextCurrent(None)


def test_callback_errors_surface_from_event_processing(window):
    calls = []

    def on_size(win, w, h):
        calls.append((win, w, h))
        raise KeyError("from callback")
    glfw.SetWindowSizeCallback(window, on_size)
    glfw.SetWindowSize(window, 200, 100)
    with pytest.raises(KeyError, match="from callback"):
        for _ in range(50):
            glfw.WaitEventsTimeout(0.05)
    assert calls and calls[0][0] is window
    glfw.SetWindowSizeCallback(window, None)
