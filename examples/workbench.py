"""A small workbench: every built-in tile kind in a split-and-tabs layout, with a plot, the
imnodes demo, the segment annotator and the node graph editor in widget tiles.

    python3 examples/workbench.py             # opens the window (Ctrl+T switches the theme)
    python3 examples/workbench.py --shot      # runs a few seconds and saves a screenshot

With no display it starts Xvfb itself, runs for a few seconds, saves a screenshot (PNG) and
prints its path.
"""
from __future__ import annotations

import collections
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


def make_plot():
    from quiltra.widgets.plot import Plot, PlotBars, PlotLine, PlotScatter, sine_wave
    xs, ys = sine_wave(n=16, cycles=1.5)
    fine_x, fine_y = sine_wave(n=40, cycles=1.5)
    samples = [y + 0.2 * math.sin(53.0 * x) for x, y in zip(fine_x, fine_y)]
    return Plot("Signals", size=(-1.0, -1.0), items=(
        PlotBars("levels", xs=[i / 8.0 for i in range(1, 8)], ys=[0.2, 0.45, 0.3, 0.7, 0.55, 0.35, 0.6], bar_size=0.08),
        PlotLine("sine (smoothed)", xs=xs, ys=ys, smooth=True),
        PlotScatter("samples", xs=fine_x, ys=samples)))


def make_annotator():
    import numpy as np
    from quiltra.widgets.custom.segment_annotator import SegmentAnnotator
    n = 100_000
    t = np.arange(n) / 1000.0
    data = np.column_stack([np.sin(2 * np.pi * 0.04 * t) + 1.5,
                            0.5 * np.sign(np.sin(2 * np.pi * 0.03 * t)) + 0.05 * np.sin(7.0 * t),
                            0.4 * np.sin(2 * np.pi * 0.3 * t) * np.exp(-((t - 50) / 20) ** 2) - 1.5])
    ann = SegmentAnnotator()
    ann.set_data(data, series_names=["accel x", "accel y", "accel z"])
    for start, end, label in [(8_000, 22_000, "walk"), (30_000, 41_000, "run"), (55_000, 80_000, "walk"),
                              (86_000, 92_000, "run")]:
        ann.set_label_for_range(start, end, label)
    return ann


class LogView:
    """The log's lines, newest last. While the view is scrolled to the bottom it follows new
    lines; scrolled up, it stays where the reader left it."""

    def __init__(self, limit: int = 500):
        self.lines = collections.deque(maxlen=limit)
        self.added = 0      # lines added so far
        self._shown = 0     # ... when the last frame was drawn

    def add(self, line: str) -> None:
        self.lines.append(line)
        self.added += 1

    def render(self, ctx):
        im = ctx.imgui
        at_bottom = im.GetScrollY() >= im.GetScrollMaxY() - 1.0   # as the last frame left it
        im.PushTextWrapPos(0.0)
        try:
            for line in self.lines:
                im.TextUnformatted(line)
        finally:
            im.PopTextWrapPos()
        if self.added != self._shown and at_bottom:
            im.SetScrollHereY(1.0)
        self._shown = self.added


class SeededGraph:
    """The node graph editor holding a small graph of the basic pack, run once so its outputs
    are there to preview. The editor keeps its graph in the tile's state under keys that name
    the tile's entity, so the graph goes in on the first frame."""

    def __init__(self):
        import quiltra.node_editor.packs.loader as loader
        from quiltra.node_editor.state import GraphState, Link
        from quiltra.node_editor.widget import NodeGraphEditor
        self.editor = NodeGraphEditor(title="Graph")
        reg = self.editor._get_registry()
        loader.load_pack(reg, "quiltra.node_editor.packs.basic")
        st = self.graph = GraphState()

        def node(kind, pos, **params):
            n = self.editor._alloc_node(st, reg.get(kind))
            n.pos = pos
            n.params.update(params)
            return n

        def link(a, out, b, inp):
            st.links[st.next_link_id] = Link(st.next_link_id, a.out_attr[out], b.in_attr[inp])
            st.next_link_id += 1
        three = node("basic.number", (10.0, 10.0), value=3.0)
        two = node("basic.number", (10.0, 110.0), value=2.0)
        node("basic.gradient", (10.0, 210.0))
        add = node("basic.add", (170.0, 10.0))
        mul = node("basic.multiply", (170.0, 150.0))
        wave = node("basic.wave", (320.0, 40.0), cycles=3.0)
        node("basic.json", (320.0, 160.0))
        link(three, "value", add, "a")
        link(two, "value", add, "b")
        link(add, "sum", mul, "a")
        link(two, "value", mul, "b")
        link(mul, "product", wave, "scale")

    def render(self, ctx):
        key = self.editor._graph_key(ctx)
        if key not in ctx.state:
            from quiltra.node_editor.runtime import run_graph
            ctx.state[key] = self.graph
            ctx.state[self.editor._last_run_key(ctx)] = run_graph(self.editor._get_registry(), self.graph)
        self.editor.render(ctx)


def build_app(animate: bool = True, **config):
    import imgui
    from quiltra.app import App, AppConfig
    from quiltra.core.blueprint import Blueprint, ImageTile, SceneTile, SplitSpec, TabsSpec, TextTile, WidgetTile
    from quiltra.core.callbacks import ui
    from quiltra.core.keymap import KeyChord
    from quiltra.theme import theme_dark, theme_light
    from quiltra.widgets import basic as w
    from quiltra.widgets.list_editor import ListEditor
    from quiltra.widgets.nodes import NodeEditor

    app = App(config=AppConfig(**{"title": "quiltra workbench", "vsync": True, **config}))

    log_view = LogView()

    def log(line: str) -> None:
        log_view.add(line)
        app.request_redraw()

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
        WidgetTile(id="log", title="Log", widgets=[log_view]),
        ImageTile(id="image", title="Image"),
        SceneTile(id="scene", title="Scene", scene=make_scene),
        WidgetTile(id="plot", title="Plot", widgets=[make_plot()]),
        WidgetTile(id="nodes", title="Nodes", widgets=[NodeEditor()]),
        WidgetTile(id="annotator", title="Annotator", widgets=[make_annotator()]),
        WidgetTile(id="graph", title="Graph", widgets=[SeededGraph()]),
        # Tools along the top (the log under the controls that write to it); the annotator and
        # the graph editor share the full width below, which the editor's side panel needs.
        layout=SplitSpec(kind="split", axis="y", ratio=0.52,
                         first=SplitSpec(kind="split", axis="x", ratio=0.3,
                                         first=SplitSpec(kind="split", axis="y", ratio=0.62,
                                                         first=TabsSpec(kind="tabs", tabs=["controls", "notes"]),
                                                         second=TabsSpec(kind="tabs", tabs=["log"])),
                                         second=SplitSpec(kind="split", axis="x", ratio=0.34,
                                                          first=TabsSpec(kind="tabs", tabs=["image"]),
                                                          second=SplitSpec(kind="split", axis="x", ratio=0.5,
                                                                           first=TabsSpec(kind="tabs", tabs=["scene"]),
                                                                           second=TabsSpec(kind="tabs", tabs=["plot", "nodes"])))),
                         second=TabsSpec(kind="tabs", tabs=["annotator", "graph"], active=1)))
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
