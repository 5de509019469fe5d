"""Frame CPU time of the node editor's panel preview, after the first frame.

Three values: a 10^7-element float64 array (plotted), a 3840x2160 RGBA image (a texture) and a
JSON value of about 10 MB (wrapped text). Each is drawn with render_value_panel once per frame
in a real Dear ImGui frame (headless, with a hidden GLFW window's OpenGL context current for the
texture), and compared in the same run with:
- the Python peer: the same panel preview written in Python over the same `imgui` binding, the
  way it reads literally (whole array through tolist() then cut, json.dumps on every frame, the
  image drawn from a texture cached by fingerprint);
- the floor: an empty frame with the same window.
Medians of per-frame times in milliseconds. Needs an X display (Xvfb) for the texture.

Run: QUILTRA_PYDIR=build/dev/python DISPLAY=:N python3 bench/bench_previews.py
"""
import json
import math
import os
import statistics
import sys
import time

if os.environ.get("QUILTRA_PYDIR"):
    sys.path.insert(0, os.environ["QUILTRA_PYDIR"])

import numpy as np  # noqa: E402

import benchlib  # noqa: E402
import imgui  # noqa: E402
import imgui.glfw as glfw  # noqa: E402
import imgui.implot as implot  # noqa: E402
from quiltra.node_editor.preview import render_value_panel  # noqa: E402

FRAMES = {"array 1e7": 15, "image 4K": 60, "json 10 MB": 8}
W, H = 1280, 800


def values():
    arr = np.random.default_rng(1).standard_normal(10_000_000)
    img = np.random.default_rng(2).integers(0, 255, (2160, 3840, 4), dtype=np.uint8)
    doc = {f"record{i:06d}": {"name": "é" * 40, "values": list(range(12)), "ok": True} for i in range(40_000)}
    return {"array 1e7": arr, "image 4K": img, "json 10 MB": doc}


# ---- the Python peer ---------------------------------------------------------------------

def peer_panel(value, cache, key, max_w=820.0, max_h=520.0):
    lst = None
    if hasattr(value, "shape") and len(value.shape) == 1 and value.shape[0] >= 2:
        lst = [float(x) for x in value.tolist()[:8192]]
    if lst is not None:
        lo, hi = min(lst), max(lst)
        if not (math.isfinite(lo) and math.isfinite(hi)):
            imgui.TextDisabled("series contains non-finite values")
            return
        pad = 1.0 if lo == hi else 0.25 * (hi - lo)
        w = min(max_w, imgui.GetContentRegionAvail().x)
        flags = int(implot.PlotFlags.NoInputs) | int(implot.PlotFlags.NoMenus) | int(implot.PlotFlags.NoMouseText)
        if implot.BeginPlot("##series_panel", imgui.Vec2(max(120.0, w), max(120.0, max_h)), flags):
            try:
                implot.SetupAxes("", "", int(implot.AxisFlags.NoMenus), int(implot.AxisFlags.NoMenus))
                implot.SetupAxisLimits(int(implot.Axis.X1), 0.0, float(len(lst) - 1), int(implot.Cond.Always))
                implot.SetupAxisLimits(int(implot.Axis.Y1), lo - pad, hi + pad, int(implot.Cond.Always))
                implot.PlotLine("##line", imgui.DoubleList(lst), 1.0, 0.0, int(implot.LineFlags.None_), 0)
            finally:
                implot.EndPlot()
        return
    if hasattr(value, "shape") and len(value.shape) in (2, 3):
        h, w = int(value.shape[0]), int(value.shape[1])
        c = int(value.shape[2]) if len(value.shape) == 3 else 1
        fp = (w, h, c, str(value.dtype), id(value))
        entry = cache.get(key)
        if not entry or entry["fp"] != fp:
            if entry:
                imgui.UnloadTexture(entry["tex"])
            entry = {"tex": imgui.LoadTexture(value.tobytes(), w, h, c), "w": w, "h": h, "c": c, "fp": fp}
            cache[key] = entry
        imgui.TextDisabled(f"{w}x{h}")
        scale = min(min(max_w, imgui.GetContentRegionAvail().x) / w, max_h / h)
        if not math.isfinite(scale) or scale <= 0:
            scale = 1.0
        imgui.Image(entry["tex"], imgui.Vec2(max(1.0, w * scale), max(1.0, h * scale)))
        return
    text = json.dumps(value, indent=2, ensure_ascii=False)
    if len(text) > 4096:
        imgui.TextWrapped(text[:4096] + "...")
    else:
        imgui.TextWrapped(text)


# ---- frames ------------------------------------------------------------------------------

def frame(body):
    t0 = time.perf_counter()
    imgui.NewFrame()
    imgui.SetNextWindowPos(imgui.Vec2(0, 0))
    imgui.SetNextWindowSize(imgui.Vec2(W, H))
    imgui.Begin("##bench", None, int(imgui.WindowFlags.NoDecoration))
    body()
    imgui.End()
    imgui.Render()
    return (time.perf_counter() - t0) * 1000.0


def median_frame_ms(body, n):
    frame(body)  # the first frame uploads, encodes and lays out
    return statistics.median(frame(body) for _ in range(n))


def main():
    assert glfw.Init(), "needs an X display"
    glfw.WindowHint(glfw.VISIBLE, False)
    glfw.WindowHint(glfw.CONTEXT_VERSION_MAJOR, 3)
    glfw.WindowHint(glfw.CONTEXT_VERSION_MINOR, 3)
    glfw.WindowHint(glfw.OPENGL_PROFILE, glfw.OPENGL_CORE_PROFILE)
    win = glfw.CreateWindow(64, 64, "bench")
    glfw.MakeContextCurrent(win)
    ctx = imgui.CreateContext()
    plot_ctx = implot.CreateContext()
    benchlib.headless_io(W, H, split_vertices=False)
    try:
        vals = values()
        floor = median_frame_ms(lambda: None, 200)
        size = len(json.dumps(vals["json 10 MB"], indent=2, ensure_ascii=False).encode())
        print(f"JSON text of the JSON value: {size / 1e6:.1f} MB; image {vals['image 4K'].nbytes / 1e6:.0f} MB")
        print(f"{'value':<12} {'quiltra ms':>11} {'python peer ms':>15} {'peer/ours':>10} {'empty frame ms':>15}")
        for name, v in vals.items():
            ours_cache, peer_cache = {}, {}
            ours = median_frame_ms(lambda: render_value_panel(imgui, value=v, tex_cache=ours_cache, cache_key="b"),
                                   FRAMES[name])
            peer = median_frame_ms(lambda: peer_panel(v, peer_cache, "b"), FRAMES[name])
            print(f"{name:<12} {ours:>11.3f} {peer:>15.3f} {peer / ours:>10.1f} {floor:>15.3f}")
            for c in (ours_cache, peer_cache):
                for e in c.values():
                    imgui.UnloadTexture(e["tex"])
    finally:
        implot.DestroyContext(plot_ctx)
        imgui.DestroyContext(ctx)
        glfw.DestroyWindow(win)
        glfw.Terminate()


if __name__ == "__main__":
    main()
