"""Widget panel frame time: N mixed widgets (labels, float sliders, int drags, text inputs,
checkboxes, buttons, colour editors) drawn headless in one window per frame.

Ours: the basic widgets drawn as the widget tile draws its list (one C++ call per frame).
Peers, in their own virtual environment: the same ImGui calls written in Python with pyimgui
and with imgui-bundle. Floor: a C++ loop drawing the same widgets from C++ values, built here
against the bundle's own ImGui library.

Two more measures of our side: the peers' Python calls made through our own `imgui` binding,
with no App and with an App alive (every binding call then checks that it is on the App's UI
thread); and the widget list drawn inside the fence alone (its work: every stack by depth, the
style, io and pending data, the ImPlot, imnodes and OpenGL contexts) and as a tile of the layout
UI, against the list drawn unfenced and the peers' panels. Under an X display, the fence once more
with an App's window and so its OpenGL context current: the fence then keeps that context's GL
state too (framebuffers, masks, scissor, blending, pixel store...), against the list unfenced.

    QUILTRA_PYDIR=build/<name>/python python bench/bench_widget_panel.py [--sizes 100,1000,5000]
"""
import argparse
import ctypes
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from contextlib import contextmanager

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)
if os.environ.get("QUILTRA_PYDIR"):
    sys.path.insert(0, os.path.abspath(os.environ["QUILTRA_PYDIR"]))
sys.path.insert(0, here)

import imgui  # noqa: E402

from benchlib import app_gl_context  # noqa: E402
from peers_venv import peer_python  # noqa: E402
from quiltra.app import App, AppConfig  # noqa: E402
from quiltra.core.blueprint import Blueprint, Tabs, WidgetTile  # noqa: E402
from quiltra.core.dispatcher import CoalescingDispatcher  # noqa: E402
from quiltra.core.world import World  # noqa: E402
from quiltra.tiles.registry import TileRegistry  # noqa: E402
from quiltra.tiles.widget_tile import build_widget_tile, render_widget_tile  # noqa: E402
from quiltra.ui.tiles_ui import TilesUI  # noqa: E402
from quiltra.widgets import basic  # noqa: E402
from quiltra.widgets.base import WidgetRenderContext, _render_widget_list  # noqa: E402

KINDS = ("text", "slider", "drag", "input", "check", "button", "colour")
W, H = 1280.0, 20000.0


def widgets(n):
    out = []
    for i in range(n):
        kind, label, key = KINDS[i % 7], f"{KINDS[i % 7]} {i}", f"k{i}"
        out.append({"text": lambda: basic.Text(label),
                    "slider": lambda: basic.SliderFloat(label, key),
                    "drag": lambda: basic.DragInt(label, key),
                    "input": lambda: basic.InputText(label, key),
                    "check": lambda: basic.Checkbox(label, key),
                    "button": lambda: basic.Button(label),
                    "colour": lambda: basic.ColorEdit3(label, key)}[kind]())
    return out


def python_panel(n):
    """The peers' panel as Python calls through our binding, with its value boxes."""
    items = []
    for i in range(n):
        kind, label = KINDS[i % 7], f"{KINDS[i % 7]} {i}"
        box = {"slider": imgui.FloatRef, "drag": imgui.IntRef, "input": lambda: imgui.StrRef("", 256),
               "check": imgui.BoolRef, "colour": lambda: imgui.Vec4(1.0, 1.0, 1.0, 1.0)}.get(kind, lambda: None)()
        items.append((kind, label, box))
    text, slider, drag, inp = imgui.Text, imgui.SliderFloat, imgui.DragInt, imgui.InputText
    check, button, colour = imgui.Checkbox, imgui.Button, imgui.ColorEdit3

    def draw():
        for kind, label, box in items:
            if kind == "text":
                text(label)
            elif kind == "slider":
                slider(label, box, 0.0, 1.0)
            elif kind == "drag":
                drag(label, box)
            elif kind == "input":
                inp(label, box)
            elif kind == "check":
                check(label, box)
            elif kind == "button":
                button(label)
            else:
                colour(label, box)
    return draw


def tile_panel(ws):
    """The same widget list as the one tile of a layout, drawn by the layout UI through the fence."""
    reg = TileRegistry()
    reg.register("widget", build=build_widget_tile, render=render_widget_tile)
    ui = TilesUI(world=World(), registry=reg)
    ui.set_blueprint(Blueprint(WidgetTile(id="t", widgets=ws), layout=Tabs("t")))
    return lambda: ui.render_content(w=W, h=H)


def fenced(draw):
    """The same drawing inside the fence, and nothing else around it: a UI task drained in the
    frame (the lane's own submit and drain count against the fence)."""
    lane = CoalescingDispatcher()

    def run():
        lane.submit_ui("panel", draw)
        lane.drain_ui()
    return run


@contextmanager
def app_alive():
    """An App (no window) for the life of the block: the binding keeps to its UI thread."""
    with tempfile.TemporaryDirectory() as d:
        app = App(config=AppConfig(settings_path=os.path.join(d, "settings.json")))
        try:
            yield
        finally:
            app.shutdown()


def frame_loop(draw, frames):
    times = []
    for _ in range(frames):
        t0 = time.perf_counter()
        imgui.NewFrame()
        imgui.SetNextWindowPos(imgui.Vec2(0, 0))
        imgui.SetNextWindowSize(imgui.Vec2(W, H))
        imgui.Begin("panel")
        draw()
        imgui.End()
        imgui.Render()
        times.append(time.perf_counter() - t0)
    return statistics.median(times[frames // 5:])


def in_turns(loops, frames, rounds=5):
    """Each loop's median frame time, taken in turns over `rounds` and the best kept: a burst of
    load on a shared machine then slows one round of one side, not the comparison."""
    best = [float("inf")] * len(loops)
    for _ in range(rounds):
        for i, loop in enumerate(loops):
            best[i] = min(best[i], loop(frames))
    return best


def alive_loop(draw, frames):
    with app_alive():
        return frame_loop(draw, frames)


def gl_fence_rows(sizes, frames):
    """(n, unfenced, fenced, fenced with no OpenGL context current) while the App's context is
    current: the difference of the last two is the fence's GL state work."""
    import imgui.glfw as glfw
    rows = []
    with app_gl_context() as app:
        def without_gl(draw):
            def loop(f):
                glfw.MakeContextCurrent(None)
                try:
                    return frame_loop(draw, f)
                finally:
                    glfw.MakeContextCurrent(app._window)
            return loop
        for n in sizes:
            ws = widgets(n)
            ctx = WidgetRenderContext(imgui=imgui, theme=None, tile_id="t", entity=1, available=(W, H), state={},
                                      actions=None, dispatcher=None)
            direct = lambda: _render_widget_list(ws, ctx)  # noqa: E731
            rows.append((n, *in_turns([lambda f: frame_loop(direct, f), lambda f: frame_loop(fenced(direct), f),
                                       without_gl(fenced(direct))], frames)))
    return rows


def build_floor(pydir):
    deps = os.path.expanduser(os.environ.get("QUILTRA_DEPS_DIR", "~/.cache/quiltra-deps/py-imgui-redux-3.4.1"))
    out = os.path.join(tempfile.mkdtemp(), "widget_floor.so")
    cmd = ["c++", "-O2", "-shared", "-fPIC", "-std=c++17", "-I", os.path.join(deps, "imgui"),
           "-I", os.path.join(root, "cmake", "imconfig"), '-DIMGUI_USER_CONFIG="quiltra_imconfig.h"',
           os.path.join(here, "widget_floor.cpp"), "-L", pydir, "-lquiltra_imgui", f"-Wl,-rpath,{pydir}", "-o", out]
    subprocess.run(cmd, check=True)
    return ctypes.CDLL(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="100,1000,5000")
    ap.add_argument("--frames", type=int, default=100)
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    pydir = os.path.dirname(os.path.abspath(imgui.__file__))

    peers = json.loads(subprocess.run([peer_python(), os.path.join(here, "widget_panel_peers.py"), args.sizes,
                                       str(args.frames)], check=True, capture_output=True, text=True).stdout)
    floor = build_floor(pydir)

    imgui.CreateContext()
    io = imgui.GetIO()
    io.DisplaySize = imgui.Vec2(W, H)
    io.IniFilename = None
    io.Fonts.AddFontDefault()
    io.Fonts.Build()
    rows, calls, tiles = [], [], []
    for n in sizes:
        ws = widgets(n)
        ctx = WidgetRenderContext(imgui=imgui, theme=None, tile_id="t", entity=1, available=(W, H), state={},
                                  actions=None, dispatcher=None)
        ours = frame_loop(lambda: _render_widget_list(ws, ctx), args.frames)
        floor.floor_setup(n)
        c_floor = frame_loop(floor.floor_draw, args.frames)
        rows.append((n, ours, peers["pyimgui"].get(str(n)), peers["imgui-bundle"].get(str(n)), c_floor))
        py_draw = python_panel(n)
        alone, alive = in_turns([lambda f: frame_loop(py_draw, f), lambda f: alive_loop(py_draw, f)], args.frames)
        calls.append((n, alone, alive, peers["pyimgui"].get(str(n)), peers["imgui-bundle"].get(str(n))))
        tiled = tile_panel(widgets(n))
        direct = lambda: _render_widget_list(ws, ctx)  # noqa: E731
        tiles.append((n, *in_turns([lambda f: frame_loop(direct, f), lambda f: frame_loop(fenced(direct), f),
                                    lambda f: frame_loop(tiled, f)], args.frames),
                      peers["pyimgui"].get(str(n)), peers["imgui-bundle"].get(str(n))))

    def fmt(v):
        return f"{v * 1e3:8.3f}" if isinstance(v, float) else f"{'n/a':>8}"

    def ratio(a, b):
        return f"{a / b:.2f}x" if isinstance(a, float) and isinstance(b, float) else "n/a"

    print(f"widget panel, headless, median of {args.frames} frames (ms per frame)")
    print(f"{'N':>6} {'ours':>8} {'pyimgui':>8} {'bundle':>8} {'C++':>8}   {'pyimgui/ours':>12} {'bundle/ours':>11} {'ours/C++':>8}")
    for n, ours, pyi, bun, c in rows:
        print(f"{n:>6} {fmt(ours)} {fmt(pyi)} {fmt(bun)} {fmt(c)}   {ratio(pyi, ours):>12} {ratio(bun, ours):>11} "
              f"{ratio(ours, c):>8}")
    for name in ("pyimgui", "imgui-bundle"):
        if "error" in peers[name]:
            print(f"{name}: {peers[name]['error']}")
    at = {n: (o, p, b, c) for n, o, p, b, c in rows}
    if 1000 in at:
        o, p, b, c = at[1000]
        ok = isinstance(p, float) and isinstance(b, float) and p / o >= 2 and b / o >= 2 and o / c <= 2
        print(f"goal at N=1000 (>= 2x both Python peers, within 2x of the C++ floor): {'met' if ok else 'NOT met'}")
        print(f"goal at N=1000 (at the C++ floor: ours within 1.1x of it): {'met' if o / c <= 1.1 else 'NOT met'} "
              f"(ours/C++ {o / c:.2f}x)")
        if isinstance(p, float) and isinstance(b, float):
            # No drawing of these widgets can beat the C++ floor: where the floor itself is less
            # than 2x faster than a peer, the first half of the goal is out of reach.
            print(f"bound: the C++ floor is {p / c:.2f}x faster than pyimgui and {b / c:.2f}x faster than "
                  f"imgui-bundle at N=1000")

    print("\nthe peers' Python calls through our binding (ms per frame, best of 5 rounds in turns): no App, and an App "
          "alive (thread check)")
    print(f"{'N':>6} {'no App':>8} {'App':>8} {'App/none':>8}   {'pyimgui/ours':>12} {'bundle/ours':>11}")
    for n, alone, alive, pyi, bun in calls:
        print(f"{n:>6} {fmt(alone)} {fmt(alive)} {ratio(alive, alone):>8}   {ratio(pyi, alive):>12} {ratio(bun, alive):>11}")
    print("\nthe widget list drawn directly (unfenced), inside the fence alone, and as a tile of the layout UI (its "
          "tab bar and region, and the fence), against the peers' panels (ms per frame, best of 5 rounds in turns)")
    print(f"{'N':>6} {'list':>8} {'fenced':>8} {'tile':>8} {'pyimgui':>8} {'bundle':>8}   {'fenced/list':>11} "
          f"{'tile/list':>9} {'pyimgui/tile':>12} {'bundle/tile':>11}")
    for n, direct, fence, tile, pyi, bun in tiles:
        print(f"{n:>6} {fmt(direct)} {fmt(fence)} {fmt(tile)} {fmt(pyi)} {fmt(bun)}   {ratio(fence, direct):>11} "
              f"{ratio(tile, direct):>9} {ratio(pyi, tile):>12} {ratio(bun, tile):>11}")
    at = {n: (direct, fence) for n, direct, fence, *_ in tiles}
    if 100 in at:
        direct, fence = at[100]
        print(f"goal at N=100 (drawn inside the fence within 1.2x of drawn unfenced): "
              f"{'met' if fence / direct <= 1.2 else 'NOT met'} (fenced/list {fence / direct:.2f}x)")

    if not os.environ.get("DISPLAY"):
        print("\nno X display: the fence with an App's OpenGL context current is not measured")
        return
    gl_rows = gl_fence_rows(sizes, args.frames)
    print("\nthe widget list drawn unfenced and inside the fence with an App's OpenGL context current (the fence keeps "
          "its GL state too), and inside the fence with no GL context current, ms per frame, best of 5 rounds in turns")
    print(f"{'N':>6} {'list':>8} {'fenced':>8} {'no GL':>8}   {'fenced/list':>11} {'fenced/no GL':>12}")
    for n, direct, fence, no_gl in gl_rows:
        print(f"{n:>6} {fmt(direct)} {fmt(fence)} {fmt(no_gl)}   {ratio(fence, direct):>11} {ratio(fence, no_gl):>12}")
    at = {n: (direct, fence) for n, direct, fence, _ in gl_rows}
    if 100 in at:
        direct, fence = at[100]
        print(f"goal at N=100 with the GL state kept (fenced within 1.2x of unfenced): "
              f"{'met' if fence / direct <= 1.2 else 'NOT met'} (fenced/list {fence / direct:.2f}x)")

if __name__ == "__main__":
    main()
