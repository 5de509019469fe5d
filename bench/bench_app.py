"""The application shell: frame CPU time of the workbench screen and idle CPU in on-demand mode,
with the same screen written with Dear PyGui and with imgui-bundle, measured in the same run.

    QUILTRA_PYDIR=build/dev/python python3 bench/bench_app.py [--frames 300] [--idle 10]

The peers run in their own virtual environment (~/.cache/quiltra-bench-venv, created here and
never the project's), each screen in a fresh process, all at 1280x720 without vsync in the
same display (Xvfb is started when there is none). Frame CPU is the median process CPU time
of one frame; idle CPU is process CPU time / wall time over the idle period, measured from
the first frame. Mesa's software renderer rasterises on its own threads, and their time is
part of every figure. Dear PyGui has no on-demand mode: its idle screen is drawn continuously;
imgui-bundle idles with hello_imgui's own idling (after its 3 s of activity after an event).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
VENV = os.path.expanduser("~/.cache/quiltra-bench-venv")
PEER_PKGS = ["dearpygui==2.3.1", "imgui-bundle==1.93.0", "numpy==2.4.6"]
PEERS = [("Dear PyGui", "dearpygui_screen.py", "dearpygui"), ("imgui-bundle", "imgui_bundle_screen.py", "imgui_bundle")]


def ours(mode: str, amount: float) -> dict:
    if os.environ.get("QUILTRA_PYDIR"):
        sys.path.insert(0, os.environ["QUILTRA_PYDIR"])
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    import imgui.glfw as glfw
    from quiltra.core.callbacks import ui
    import workbench
    app = workbench.build_app(animate=False, vsync=False, width=1280, height=720,
                              settings_path=os.path.join(os.environ.get("TMPDIR", "/tmp"), "bench-settings.json"))
    for _ in range(5):
        app.update()
    if mode == "frames":
        samples = []
        for _ in range(int(amount)):
            c = time.process_time()
            app.update()
            samples.append(time.process_time() - c)
        app.shutdown()
        return {"frame_cpu_ms": statistics.median(samples) * 1000.0}
    app.config.render_mode = "on_demand"
    app.scheduler.once(amount, ui(lambda: glfw.SetWindowShouldClose(app._window, True)))
    c0, t0 = time.process_time(), time.perf_counter()
    app.run()
    return {"idle_cpu": (time.process_time() - c0) / (time.perf_counter() - t0)}


def ensure_venv() -> str | None:
    py = os.path.join(VENV, "bin", "python")
    try:
        if not os.path.exists(py):
            subprocess.run([sys.executable, "-m", "venv", VENV], check=True)
        check = subprocess.run([py, "-c", "import dearpygui, imgui_bundle, numpy"], capture_output=True)
        if check.returncode != 0:
            subprocess.run([py, "-m", "pip", "install", "-q", *PEER_PKGS], check=True)
        return py
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"peers: their virtual environment could not be made ({e}); measuring quiltra alone")
        return None


def run_json(cmd, env) -> dict | None:
    # In a scratch folder: hello_imgui leaves its window settings file in the working directory.
    r = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=600, cwd=tempfile.gettempdir())
    for line in reversed(r.stdout.strip().splitlines()):
        if line.startswith("{"):
            return json.loads(line)
    print(f"  {' '.join(os.path.basename(c) for c in cmd[:2])} failed: {(r.stderr.strip().splitlines() or ['?'])[-1]}")
    return None


def start_display():
    if os.environ.get("DISPLAY"):
        return None
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    import workbench
    proc = workbench.start_virtual_display()
    if proc is None:
        sys.exit("no display and no Xvfb")
    return proc


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=300)
    ap.add_argument("--idle", type=float, default=10.0)
    ap.add_argument("--ours", nargs=2, metavar=("MODE", "AMOUNT"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.ours:
        print(json.dumps(ours(args.ours[0], float(args.ours[1]))))
        return
    display = start_display()
    env = dict(os.environ, LIBGL_ALWAYS_SOFTWARE="1")
    if env.get("QUILTRA_PYDIR"):
        env["QUILTRA_PYDIR"] = os.path.abspath(env["QUILTRA_PYDIR"])
    try:
        rows = {"quiltra": {}}
        for mode, amount in (("frames", args.frames), ("idle", args.idle)):
            got = run_json([sys.executable, os.path.abspath(__file__), "--ours", mode, str(amount)], env)
            rows["quiltra"].update(got or {})
        py = ensure_venv()
        for name, script, _ in PEERS:
            rows[name] = {}
            if py is None:
                continue
            for mode, amount in (("frames", args.frames), ("idle", args.idle)):
                got = run_json([py, os.path.join(HERE, "peers", script), mode, str(amount)], env)
                rows[name].update(got or {})
    finally:
        if display is not None:
            display.terminate()

    def cell(name, key):
        v = rows[name].get(key)
        base = rows["quiltra"].get(key)
        if v is None:
            return "n/a".rjust(22)
        if name == "quiltra" or not base:
            return f"{v:10.3f}".rjust(22)
        return f"{v:10.3f} (x{base / v:5.2f})".rjust(22)

    names = ["quiltra"] + [n for n, _, _ in PEERS]
    print(f"workbench screen, 1280x720, {args.frames} frames, {args.idle:g} s idle; (x) = quiltra / peer")
    print("".ljust(30) + "".join(n.rjust(22) for n in names))
    print("frame CPU time, ms (median)".ljust(30) + "".join(cell(n, "frame_cpu_ms") for n in names))
    print("idle CPU, CPU s / wall s".ljust(30) + "".join(cell(n, "idle_cpu") for n in names))


if __name__ == "__main__":
    main()
