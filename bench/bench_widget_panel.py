"""Widget panel frame time: N mixed widgets (labels, float sliders, int drags, text inputs,
checkboxes, buttons, colour editors) drawn headless in one window per frame.

Ours: the basic widgets drawn as the widget tile draws its list (one C++ call per frame).
Peers, in their own virtual environment: the same ImGui calls written in Python with pyimgui
and with imgui-bundle. Floor: a C++ loop drawing the same widgets from C++ values, built here
against the bundle's own ImGui library.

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

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)
if os.environ.get("QUILTRA_PYDIR"):
    sys.path.insert(0, os.path.abspath(os.environ["QUILTRA_PYDIR"]))
sys.path.insert(0, here)

import imgui  # noqa: E402

from peers_venv import peer_python  # noqa: E402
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
    rows = []
    for n in sizes:
        ws = widgets(n)
        ctx = WidgetRenderContext(imgui=imgui, theme=None, tile_id="t", entity=1, available=(W, H), state={},
                                  actions=None, dispatcher=None)
        ours = frame_loop(lambda: _render_widget_list(ws, ctx), args.frames)
        floor.floor_setup(n)
        c_floor = frame_loop(floor.floor_draw, args.frames)
        rows.append((n, ours, peers["pyimgui"].get(str(n)), peers["imgui-bundle"].get(str(n)), c_floor))

    print(f"widget panel, headless, median of {args.frames} frames (ms per frame)")
    print(f"{'N':>6} {'ours':>8} {'pyimgui':>8} {'bundle':>8} {'C++':>8}   {'pyimgui/ours':>12} {'bundle/ours':>11} {'ours/C++':>8}")
    for n, ours, pyi, bun, c in rows:
        fmt = lambda v: f"{v * 1e3:8.3f}" if isinstance(v, float) else f"{'n/a':>8}"
        ratio = lambda a, b: f"{a / b:.2f}x" if isinstance(a, float) and isinstance(b, float) else "n/a"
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


if __name__ == "__main__":
    main()
