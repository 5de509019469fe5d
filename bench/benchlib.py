"""Headless Dear ImGui frames for the benchmarks. Import after the build's python/ folder is on
sys.path (QUILTRA_PYDIR), as the scripts do for quiltra itself."""
import os
import statistics
import tempfile
import time
from contextlib import contextmanager

import imgui


def headless_io(w, h, split_vertices=True):
    """Sets up the current context's IO for frames without a window: display size, a 60 Hz step,
    no .ini file and the default font. Returns the IO."""
    io = imgui.GetIO()
    io.DisplaySize = imgui.Vec2(w, h)
    io.DeltaTime = 1.0 / 60.0
    io.IniFilename = None
    if split_vertices:
        # As the OpenGL 3 back end does: long draw lists are split instead of overflowing 16-bit indices.
        io.BackendFlags = int(io.BackendFlags) | int(imgui.BackendFlags.RendererHasVtxOffset)
    io.Fonts.AddFontDefault()
    io.Fonts.Build()
    return io


def window_frame(draw, w, h):
    """One whole frame (NewFrame .. Render) with `draw` inside an undecorated w x h window."""
    imgui.NewFrame()
    imgui.SetNextWindowPos(imgui.Vec2(0, 0))
    imgui.SetNextWindowSize(imgui.Vec2(w, h))
    imgui.Begin("##bench", None, int(imgui.WindowFlags.NoDecoration))
    draw()
    imgui.End()
    imgui.Render()


def median_cpu_ms(draw, frames, w, h):
    """Median CPU milliseconds of a window_frame, after five frames of warm-up."""
    for _ in range(5):
        window_frame(draw, w, h)
    out = []
    for _ in range(frames):
        t0 = time.process_time()
        window_frame(draw, w, h)
        out.append(time.process_time() - t0)
    return statistics.median(out) * 1000.0


@contextmanager
def app_gl_context():
    """An App's window made, and its OpenGL context current for the life of the block; Dear
    ImGui's current context stays the headless one the benchmark draws in."""
    from quiltra.app import App, AppConfig

    own = imgui.GetCurrentContext()
    with tempfile.TemporaryDirectory() as d:
        app = App(config=AppConfig(settings_path=os.path.join(d, "settings.json"), width=320, height=240, vsync=False))
        try:
            app.create_window()
            imgui.SetCurrentContext(own)
            yield app
        finally:
            app.shutdown()
            imgui.SetCurrentContext(own)
