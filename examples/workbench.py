"""A small workbench: every built-in tile kind in a split-and-tabs layout.

    python3 examples/workbench.py             # opens the window (Ctrl+T switches the theme)
    python3 examples/workbench.py --shot      # runs a few seconds and saves a screenshot

With no display it starts Xvfb itself, runs for a few seconds, saves a screenshot (PNG) and
prints its path.
"""
from __future__ import annotations

import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib


def start_virtual_display() -> subprocess.Popen | None:
    """Xvfb on the first free display number; None when there is no Xvfb."""
    if not shutil.which("Xvfb"):
        return None
    for n in range(99, 40, -1):
        if os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
            continue
        proc = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(f"/tmp/.X11-unix/X{n}"):
                os.environ["DISPLAY"] = f":{n}"
                os.environ.setdefault("LIBGL_ALWAYS_SOFTWARE", "1")
                return proc
            time.sleep(0.05)
        proc.kill()
    return None


def write_png(path: str, width: int, height: int, rgba_bottom_up: bytes) -> None:
    rows = [b"\x00" + rgba_bottom_up[(height - 1 - y) * width * 4:(height - y) * width * 4] for y in range(height)]

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b""))


def gradient(w: int, h: int, phase: float):
    import numpy as np
    y, x = np.mgrid[0:h, 0:w]
    img = np.empty((h, w, 3), dtype=np.uint8)
    img[..., 0] = (127 + 127 * np.sin(x / 23.0 + phase)).astype(np.uint8)
    img[..., 1] = (127 + 127 * np.sin(y / 17.0 - phase)).astype(np.uint8)
    img[..., 2] = ((x + y) * 255 // (w + h)).astype(np.uint8)
    return img


def make_scene(parent=None):
    import vorlume
    scene = vorlume.Scene(parent=parent, visible=False, title="scene")
    for i, colour in enumerate([(0.9, 0.3, 0.2), (0.2, 0.7, 0.3), (0.2, 0.4, 0.9)]):
        scene.add(vorlume.items.Box(colour, 0.6, (i - 1.0, 0.0, 0.0)))
    return scene


def build_app(animate: bool = True, **config):
    import imgui
    from quiltra.app import App, AppConfig
    from quiltra.core.blueprint import Blueprint, ImageTile, SceneTile, SplitSpec, TabsSpec, TextTile, WidgetTile
    from quiltra.core.callbacks import ui
    from quiltra.core.keymap import KeyChord
    from quiltra.theme import theme_dark, theme_light
    from quiltra.widgets import basic as w
    from quiltra.widgets.list_editor import ListEditor

    app = App(config=AppConfig(**{"title": "quiltra workbench", "vsync": True, **config}))

    def log(line: str) -> None:
        v = App.text_tile("log")
        if v is not None:
            App.set_text_tile("log", (v.content + line + "\n")[-4000:])

    def on_change(name):
        return ui(lambda value, *rest: log(f"{name} -> {value!r}"))

    controls = [
        w.Text(text="Every widget family, each with its change callback:"),
        w.TextDisabled(text="(values are kept in the tile's state)"),
        w.TextColored(text="coloured text", color=(0.95, 0.7, 0.2, 1.0)),
        w.Separator(),
        w.SameLine(widgets=[w.Button(label="Say hello", on_click=ui(lambda *a: log("hello"))),
                            w.Checkbox(label="Enabled", key="enabled", default=True, on_change=on_change("enabled"))]),
        w.SliderFloat(label="Gain", key="gain", default=0.5, on_change=on_change("gain")),
        w.SliderInt(label="Taps", key="taps", default=8, min_value=1, max_value=64, on_change=on_change("taps")),
        w.DragFloat(label="Offset", key="offset", default=0.0, speed=0.05, on_change=on_change("offset")),
        w.DragInt(label="Shift", key="shift", default=0, on_change=on_change("shift")),
        w.InputFloat(label="Rate", key="rate", default=48.0, on_change=on_change("rate")),
        w.InputInt(label="Count", key="count", default=3, on_change=on_change("count")),
        w.InputText(label="Name", key="name", default="capture-01", on_change=on_change("name")),
        w.Combo(label="Mode", key="mode", options=["fast", "balanced", "exact"], default_index=1,
                on_change=on_change("mode")),
        w.ColorEdit3(label="Tint", key="tint", default=(0.3, 0.6, 0.9), on_change=on_change("tint")),
        w.ColorEdit4(label="Overlay", key="overlay", default=(1.0, 1.0, 1.0, 0.5), on_change=on_change("overlay")),
        w.ProgressBar(label="Progress", key="progress", default=0.25),
        w.Spacer(height=6.0),
        w.CollapsingHeader(label="Files", children=[
            w.FilePicker(label="Input", key="input", on_change=on_change("input")),
            w.DirectoryPicker(label="Output", key="output", on_change=on_change("output")),
        ]),
        ListEditor(key="items"),
    ]
    bp = Blueprint(
        WidgetTile(id="controls", title="Controls", widgets=controls, state_defaults={"items": ["first", "second"]}),
        TextTile(id="notes", title="Notes", read_only=False,
                 content="Drop files on the window; they are listed in the log.\n"
                         "Ctrl+Tab / Ctrl+Shift+Tab: next / previous tab.  Ctrl+W: close a tab.\n"
                         "Ctrl+F6: next pane.  Ctrl+T: switch between the dark and light themes.\n"
                         "Layout > Reset Layout brings closed tabs back."),
        TextTile(id="log", title="Log", content=""),
        ImageTile(id="image", title="Image"),
        SceneTile(id="scene", title="Scene", scene=make_scene),
        layout=SplitSpec(kind="split", axis="x", ratio=0.38,
                         first=TabsSpec(kind="tabs", tabs=["controls", "notes"]),
                         second=SplitSpec(kind="split", axis="y", ratio=0.62,
                                          first=SplitSpec(kind="split", axis="x", ratio=0.5,
                                                          first=TabsSpec(kind="tabs", tabs=["image"]),
                                                          second=TabsSpec(kind="tabs", tabs=["scene"])),
                                          second=TabsSpec(kind="tabs", tabs=["log"]))))
    app.set_blueprint(bp)
    App.set_image("image", gradient(320, 200, 0.0))

    phase = [0.0]

    def step():
        phase[0] += 0.15
        App.set_image("image", gradient(320, 200, phase[0]))
        state = App.get_state("controls")
        state["progress"] = (math.sin(phase[0] / 3.0) + 1.0) / 2.0
    if animate:
        app.scheduler.every(0.1, ui(step))

    def toggle_theme():
        app.set_theme(theme_light() if app._theme_name == "dark" else theme_dark())
        log(f"theme: {app._theme_name}")
    app.keymap.bind(KeyChord(key=imgui.ImKey.T, mods=int(imgui.ImKey.Mod_Ctrl), exact_mods=True), ui(toggle_theme))
    app.set_drop_handler(lambda ev: [log(f"dropped: {p}") for p in ev.paths])
    log("ready")
    return app


def screenshot_run(seconds: float = 3.0) -> str:
    import imgui.glfw as glfw
    app = build_app()
    end = time.perf_counter() + seconds
    try:
        while app.update() and time.perf_counter() < end:
            time.sleep(1 / 60)
        w, h = glfw.GetFramebufferSize(app._window)
        pixels = glfw.ReadPixels(0, 0, w, h)       # the frame last presented
    finally:
        app.shutdown()
    path = os.path.join(tempfile.gettempdir(), "quiltra-workbench.png")
    write_png(path, w, h, pixels)
    return path


def main(argv: list[str]) -> int:
    display = None
    shot = "--shot" in argv
    if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
        display = start_virtual_display()
        if display is None:
            print("no display and no Xvfb: install xvfb (scripts/setup.sh does)", file=sys.stderr)
            return 1
        shot = True
    try:
        if shot:
            print(screenshot_run())
        else:
            build_app().run()
    finally:
        if display is not None:
            display.terminate()
            display.wait(5)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
