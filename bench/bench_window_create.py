"""Window creation: wall and CPU time of App.create_window (GLFW window, contexts, the font
atlas with the default base and icon fonts, back end, icon), and of the font step alone, each
sample in a fresh process.

    QUILTRA_PYDIR=build/dev/python python3 bench/bench_window_create.py [--runs 7]

Needs a display (Xvfb is fine). The atlas holds the Latin-1 and CJK ranges of the base font,
so its build dominates.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

CHILD = r"""
import json, os, sys, time
sys.path.insert(0, os.environ["QUILTRA_PYDIR"]) if os.environ.get("QUILTRA_PYDIR") else None
from quiltra.app import App, AppConfig
app = App(config=AppConfig(settings_path=sys.argv[1], vsync=False))
w0, c0 = time.perf_counter(), time.process_time()
app.create_window()
w1, c1 = time.perf_counter(), time.process_time()
import imgui
imgui.GetIO().Fonts.Clear()
f0 = time.perf_counter()
app._apply_imgui_scale_and_font()
f1 = time.perf_counter()
app.shutdown()
print(json.dumps({"wall_ms": (w1 - w0) * 1e3, "cpu_ms": (c1 - c0) * 1e3, "fonts_ms": (f1 - f0) * 1e3}))
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    samples = []
    with tempfile.TemporaryDirectory() as tmp:
        for _ in range(args.runs):
            out = subprocess.run([sys.executable, "-c", CHILD, os.path.join(tmp, "settings.json")],
                                 capture_output=True, text=True)
            if out.returncode != 0:
                sys.exit(out.stderr)
            samples.append(json.loads(out.stdout.strip().splitlines()[-1]))
    for key in ("wall_ms", "cpu_ms", "fonts_ms"):
        print(f"create_window {key:9s} median {statistics.median(s[key] for s in samples):8.1f}")


if __name__ == "__main__":
    main()
