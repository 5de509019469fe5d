"""Frame CPU time of a layout before and after it was rebuilt many times with the same tile ids,
headless, per tile kind (two tiles side by side).

An application that sets its blueprint again on every data change does this thousands of times
an hour; each rebuild makes new entities, so whatever Dear ImGui or ImPlot kept for the old ones
and never gave back would make every later frame slower. "fresh" is the median frame of the
layout as first built, "rebuilt" the median frame of the same layout after the rebuilds (the
peer is the layout itself, measured in the same run); the ratio should stay near 1, and the
records Dear ImGui and ImPlot keep should not grow.

    QUILTRA_PYDIR=build/dev/python python3 bench/bench_rebuilds.py [--rebuilds 20000] [--frames 300] [--app]

With --app the same is measured on an App with its window (a text tile beside a widget tile
with a plot), through App.set_blueprint and App.update, as an application does it; it needs a
display.
"""
import argparse
import os
import sys
import time

if os.environ.get("QUILTRA_PYDIR"):
    sys.path.insert(0, os.environ["QUILTRA_PYDIR"])

import benchlib  # noqa: E402
import imgui  # noqa: E402
import imgui.imnodes  # noqa: E402
import imgui.implot  # noqa: E402
import imgui.inspect  # noqa: E402
from quiltra.core.blueprint import Blueprint, LayoutH, Tabs, TextTile, WidgetTile  # noqa: E402
from quiltra.core.world import World  # noqa: E402
from quiltra.node_editor.widget import NodeGraphEditor  # noqa: E402
from quiltra.tiles.registry import TileRegistry  # noqa: E402
from quiltra.tiles.text_tile import build_text_tile, render_text_tile  # noqa: E402
from quiltra.tiles.widget_tile import build_widget_tile, render_widget_tile  # noqa: E402
from quiltra.ui.tiles_ui import TilesUI  # noqa: E402
from quiltra.widgets.basic import Button  # noqa: E402
from quiltra.widgets.custom.segment_annotator import SegmentAnnotator  # noqa: E402
from quiltra.widgets.nodes import NodeEditor  # noqa: E402
from quiltra.widgets.plot import Plot, PlotLine  # noqa: E402

W, H = 1280.0, 720.0


def widget(kind):
    if kind == "widget":
        return Button("Go")
    if kind == "Plot":
        return Plot("P", items=[PlotLine("line", ys=[1.0, 3.0, 2.0])])
    if kind == "imnodes demo":
        return NodeEditor(title="N")
    if kind == "node graph editor":
        return NodeGraphEditor(title="G")
    ann = SegmentAnnotator()
    ann.set_data([[float(i % 17), float(i % 5)] for i in range(300)])
    return ann


def blueprint(kind):
    if kind == "text":
        tiles = [TextTile(id=i, content="some text " * 20) for i in ("a", "b")]
    else:
        tiles = [WidgetTile(id=i, widgets=[widget(kind)]) for i in ("a", "b")]
    return Blueprint(*tiles, layout=LayoutH(Tabs("a"), Tabs("b")))


def run(kind, rebuilds, frames):
    ctx = imgui.CreateContext()
    plots = imgui.implot.CreateContext()
    nodes = imgui.imnodes.CreateContext()
    benchlib.headless_io(W, H)
    reg = TileRegistry()
    reg.register("text", build=build_text_tile, render=render_text_tile)
    reg.register("widget", build=build_widget_tile, render=render_widget_tile)
    ui = TilesUI(world=World(), registry=reg)
    draw = lambda: ui.render_content(w=W - 20, h=H - 20)  # noqa: E731
    ui.set_blueprint(blueprint(kind))
    fresh = benchlib.median_cpu_ms(draw, frames, W, H)
    records0 = imgui.inspect.Records()["windows"]
    t0 = time.perf_counter()
    for _ in range(rebuilds):
        ui.set_blueprint(blueprint(kind))
        benchlib.window_frame(draw, W, H)
    per_rebuild = (time.perf_counter() - t0) / max(1, rebuilds) * 1000.0
    rebuilt = benchlib.median_cpu_ms(draw, frames, W, H)
    records1 = imgui.inspect.Records()["windows"]
    imgui.imnodes.DestroyContext(nodes)
    imgui.implot.DestroyContext(plots)
    imgui.DestroyContext(ctx)
    return fresh, rebuilt, per_rebuild, records0, records1


def run_app(rebuilds, frames):
    import tempfile

    from quiltra.app import App, AppConfig

    cfg = AppConfig(settings_path=os.path.join(tempfile.mkdtemp(), "settings.json"), width=1280, height=720,
                    vsync=False)
    app = App(config=cfg)
    bp = lambda: Blueprint(TextTile(id="a", content="some text " * 20),  # noqa: E731
                           WidgetTile(id="b", widgets=[Plot("P", items=[PlotLine("l", ys=[1.0, 3.0, 2.0])])]),
                           layout=LayoutH(Tabs("a"), Tabs("b")))

    def median():
        out = []
        for _ in range(frames):
            t0 = time.process_time()
            app.update()
            out.append(time.process_time() - t0)
        return sorted(out)[len(out) // 2] * 1000.0

    app.set_blueprint(bp())
    for _ in range(5):
        app.update()
    fresh, r0 = median(), imgui.inspect.Records()["windows"]
    for _ in range(rebuilds):
        app.set_blueprint(bp())
        app.update()
    rebuilt, r1 = median(), imgui.inspect.Records()["windows"]
    app.shutdown()
    return fresh, rebuilt, r0, r1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rebuilds", type=int, default=20000)
    ap.add_argument("--frames", type=int, default=300)
    ap.add_argument("--app", action="store_true")
    a = ap.parse_args()
    if a.app:
        fresh, rebuilt, r0, r1 = run_app(a.rebuilds, a.frames)
        print(f"App, {a.rebuilds} rebuilds: frame CPU ms fresh {fresh:.3f}, rebuilt {rebuilt:.3f}, "
              f"ratio {rebuilt / fresh:.2f}, windows {r0} -> {r1}")
        return 0
    print(f"{a.rebuilds} rebuilds of two tiles; frame CPU ms (median of {a.frames})")
    print(f"{'tile kind':>18} {'fresh':>7} {'rebuilt':>8} {'ratio':>6} {'ms/rebuild':>11} {'windows':>15}")
    for kind in ("text", "widget", "Plot", "imnodes demo", "node graph editor", "segment annotator"):
        fresh, rebuilt, per, r0, r1 = run(kind, a.rebuilds, a.frames)
        print(f"{kind:>18} {fresh:7.3f} {rebuilt:8.3f} {rebuilt / fresh:6.2f} {per:11.3f} {r0:>7} -> {r1:<6}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
