"""Plot and annotator frame times in real headless Dear ImGui/ImPlot frames.

1. SegmentAnnotator frame CPU time at 10^5 and 10^6 samples x 1, 8 and 16 channels with 10^4
   segments: idle frames (nothing changes) and panning frames (the view moves every frame, so
   every series is decimated again), beside the floor that decimation avoids: the same
   series handed whole to ImPlot every frame (the binding's PlotLine over the cached arrays).
2. Line plots of 10^6 and 10^7 points: our Plot/PlotLine (drawn by the plot's pixel columns)
   against the same plot drawn from Python through imgui-bundle's ImPlot (every point), run
   in a virtual environment of its own (~/.cache/quiltra-bench-venv-plots, made on first
   use), in the same run; the ratio is printed. Without the peer, our side is still measured
   and the peer is reported missing.

    QUILTRA_PYDIR=build/dev/python python bench/bench_plots.py [--frames F] [--quick]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import textwrap
import time
import venv

if os.environ.get("QUILTRA_PYDIR"):
    sys.path.insert(0, os.environ["QUILTRA_PYDIR"])

import numpy as np  # noqa: E402

import benchlib  # noqa: E402
import imgui  # noqa: E402
import imgui.implot  # noqa: E402
from quiltra.widgets.base import WidgetRenderContext  # noqa: E402
from quiltra.widgets.custom.segment_annotator import SegmentAnnotator  # noqa: E402
from quiltra.widgets.plot import Plot, PlotLine  # noqa: E402

W, H = 1280, 800
VENV = os.path.expanduser(os.environ.get("QUILTRA_BENCH_PLOTS_VENV", "~/.cache/quiltra-bench-venv-plots"))
PEERS = ["imgui-bundle==1.93.0", "numpy==2.4.6"]


class Headless:
    def __init__(self):
        self.ctx = imgui.CreateContext()
        self.plot_ctx = imgui.implot.CreateContext()
        self.io = benchlib.headless_io(W, H)

    def frame(self, draw):
        imgui.NewFrame()
        imgui.SetNextWindowPos(imgui.Vec2(0, 0))
        imgui.SetNextWindowSize(imgui.Vec2(W, H))
        imgui.Begin("bench", None, 0)
        t0 = time.perf_counter()
        draw()
        t = time.perf_counter() - t0
        imgui.End()
        imgui.Render()
        return t

    def close(self):
        imgui.implot.DestroyContext(self.plot_ctx)
        imgui.DestroyContext(self.ctx)


def median_ms(samples):
    return statistics.median(samples) * 1e3


def bench_annotator(hl, n, m, segments, frames):
    rng = np.random.default_rng(1)
    data = np.cumsum(rng.standard_normal((n, m)), axis=0)
    ann = SegmentAnnotator()
    t0 = time.perf_counter()
    ann.set_data(data)
    t_set = time.perf_counter() - t0
    step = n // segments
    for k in range(segments // 2):  # alternate labels: `segments` segments in all
        a = 2 * k * step
        ann.set_label_for_range(a + step, a + 2 * step, k % 5)
    state = {}
    ctx = WidgetRenderContext(imgui=imgui, theme=None, tile_id="t", entity=1, available=(W, H), state=state,
                              actions=None, dispatcher=None)
    first = hl.frame(lambda: ann.render(ctx))  # builds the cache and the min/max pyramids
    idle = [hl.frame(lambda: ann.render(ctx)) for _ in range(frames)]
    panning = []
    for i in range(frames):
        shift = (i % 2 * 2 - 1) * n * 0.01
        ann._view_xmin, ann._view_xmax = ann._view_xmin + shift, ann._view_xmax + shift
        panning.append(hl.frame(lambda: ann.render(ctx)))
    segs = len(state["segment_annotator__segments"])
    ip = imgui.implot
    names, x, ys = ann._series_names, ann._x, ann._ys

    def whole():
        if ip.BeginPlot("whole", imgui.Vec2(W - 160, H - 40), 0):
            for j in range(m):
                ip.PlotLine(names[j], x, ys[j])
            ip.EndPlot()
    hl.frame(whole)
    undecimated = median_ms([hl.frame(whole) for _ in range(max(3, frames // 6))])
    return t_set, first, median_ms(idle), median_ms(panning), undecimated, segs


PEER_SCRIPT = textwrap.dedent("""
    import json, statistics, sys, time
    import numpy as np
    from imgui_bundle import imgui, implot
    n, frames, w, h = (int(a) for a in sys.argv[1:5])
    imgui.create_context(); implot.create_context()
    io = imgui.get_io(); io.display_size = (w, h); io.delta_time = 1 / 60; io.set_ini_filename("")
    # No renderer: the atlas is built on demand (1.92 font system) and long lists are split.
    io.backend_flags |= imgui.BackendFlags_.renderer_has_vtx_offset | imgui.BackendFlags_.renderer_has_textures
    xs = np.arange(n, dtype=np.float64); ys = np.sin(xs / 1000.0)
    out = []
    for i in range(frames + 1):
        imgui.new_frame()
        imgui.set_next_window_pos((0, 0)); imgui.set_next_window_size((w, h))
        imgui.begin("bench")
        t0 = time.perf_counter()
        if implot.begin_plot("line", (0, 600)):
            implot.setup_axes_limits(0.0, float(n), -1.1, 1.1)
            implot.plot_line("y", xs, ys)
            implot.end_plot()
        out.append(time.perf_counter() - t0)
        imgui.end(); imgui.render()
    print(json.dumps(statistics.median(out[1:]) * 1e3))
""")


def peer_python():
    py = os.path.join(VENV, "bin", "python")
    if not os.path.exists(py):
        venv.EnvBuilder(with_pip=True).create(VENV)
    if subprocess.run([py, "-c", "import imgui_bundle, numpy"], capture_output=True).returncode:
        subprocess.run([py, "-m", "pip", "install", "-q", *PEERS], check=True, stdout=sys.stderr)
    return py


def bench_line(hl, n, frames):
    xs = np.arange(n, dtype=np.float64)
    ys = np.sin(xs / 1000.0)
    # Both sides show the whole series under the same fixed limits.
    plot = Plot("line", items=(PlotLine("y", xs=xs, ys=ys),), size=(0.0, 600.0), fit=False,
                x_limits=(0.0, float(n)), y_limits=(-1.1, 1.1))
    ctx = WidgetRenderContext(imgui=imgui, theme=None, tile_id="t", entity=1, available=(W, H), state={},
                              actions=None, dispatcher=None)
    hl.frame(lambda: plot.render(ctx))
    ours = median_ms([hl.frame(lambda: plot.render(ctx)) for _ in range(frames)])
    try:
        py = peer_python()
        r = subprocess.run([py, "-c", PEER_SCRIPT, str(n), str(frames), str(W), str(H)], capture_output=True,
                           text=True, check=True)
        peer = json.loads(r.stdout.strip().splitlines()[-1])
    except (OSError, subprocess.CalledProcessError, ValueError, IndexError) as e:
        print(f"  peer unavailable: {e}", file=sys.stderr)
        peer = None
    return ours, peer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=30)
    ap.add_argument("--quick", action="store_true", help="10^5 samples only, fewer frames")
    args = ap.parse_args()
    frames = 8 if args.quick else args.frames
    hl = Headless()
    try:
        print("SegmentAnnotator frame CPU time (ms, medians), 10^4 segments")
        print(f"{'samples':>9} {'channels':>8} {'set_data s':>10} {'1st frame':>9} {'idle':>7} {'panning':>8}"
              f" {'whole series':>12} {'whole/panning':>13}")
        sizes = [100_000] if args.quick else [100_000, 1_000_000]
        for n in sizes:
            for m in (1, 8, 16):
                t_set, first, idle, pan, whole, segs = bench_annotator(hl, n, m, 10_000, frames)
                assert segs == 10_000, segs
                print(f"{n:>9} {m:>8} {t_set:>10.2f} {first * 1e3:>9.1f} {idle:>7.3f} {pan:>8.3f}"
                      f" {whole:>12.2f} {whole / pan:>13.1f}")
        print("\nLine plot, whole series shown (ms per frame, medians)")
        print(f"{'points':>10} {'quiltra Plot':>13} {'imgui-bundle':>13} {'peer/ours':>10}")
        for n in ([1_000_000] if args.quick else [1_000_000, 10_000_000]):
            # The peer draws every point: fewer frames at 10^7 keep the run short.
            ours, peer = bench_line(hl, n, frames if n <= 1_000_000 else max(3, frames // 4))
            if peer is None:
                print(f"{n:>10} {ours:>13.3f} {'missing':>13} {'-':>10}")
            else:
                print(f"{n:>10} {ours:>13.3f} {peer:>13.3f} {peer / ours:>10.1f}")
    finally:
        hl.close()


if __name__ == "__main__":
    main()
