"""Frame CPU time of the node editor at 100, 500 and 2,000 nodes with links.

Ours: NodeGraphEditor.render in real headless Dear ImGui frames (NewFrame .. Render, draw lists
built, nothing rasterised). Floor: the same nodes, pins and links drawn by a bare loop of
imnodes calls through the imgui binding, in the same process. Peer: Dear PyGui's node editor
with the same graph, in its own virtual environment (created on first use under
~/.cache/quiltra-bench-venv-dpg) and its own window, which needs a display (Xvfb). Its frame also
rasterises and swaps, so the ratio is taken against our editor in a GLFW window of the same size,
rasterised by OpenGL and swapped the same way.

    QUILTRA_PYDIR=build/<name>/python DISPLAY=:NN python bench/bench_node_editor.py [--frames F]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import textwrap
import time

if os.environ.get("QUILTRA_PYDIR"):
    sys.path.insert(0, os.path.abspath(os.environ["QUILTRA_PYDIR"]))

import benchlib  # noqa: E402
import imgui  # noqa: E402
from quiltra.node_editor.schema import NodeDefinition, NodeRegistry, NodeSchema, PortSchema  # noqa: E402
from quiltra.node_editor.state import Link  # noqa: E402
from quiltra.node_editor.widget import NodeGraphEditor  # noqa: E402
from quiltra.theme import theme_dark  # noqa: E402
from quiltra.widgets.base import WidgetRenderContext  # noqa: E402

SIZES = (100, 500, 2000)
W, H = 1600.0, 1000.0
DPG_VENV = os.path.expanduser("~/.cache/quiltra-bench-venv-dpg")
DPG_PIN = "dearpygui==2.3.1"


def registry():
    reg = NodeRegistry()
    reg.register(NodeDefinition(NodeSchema("op", "Op", inputs=(PortSchema("a", "float"),),
                                           outputs=(PortSchema("out", "float"),))))
    return reg


def layout(n):
    """Grid positions and chain links: node i feeds node i+1 (n-1 links)."""
    cols = 40
    pos = [((i % cols) * 140.0, (i // cols) * 90.0) for i in range(n)]
    links = [(i, i + 1) for i in range(n - 1)]
    return pos, links


def headless():
    ctx = imgui.CreateContext()
    nodes_ctx = imgui.imnodes.CreateContext()
    benchlib.headless_io(W, H)  # splits draw lists: large canvases need more than 65,536 vertices
    return ctx, nodes_ctx


def editor_with_graph(n):
    ed = NodeGraphEditor(registry=registry(), show_toolbar=False, show_inspector=False)
    state = {}
    ctx = WidgetRenderContext(imgui=imgui, theme=theme_dark(), tile_id="b", entity=1, available=(W, H),
                              state=state, actions=None)
    st = ed._get_state(ctx)
    reg = ed._get_registry()
    pos, links = layout(n)
    made = []
    for x, y in pos:
        node = ed._alloc_node(st, reg.get("op"))
        node.pos = (x, y)
        made.append(node)
    for a, b in links:
        lid = st.next_link_id
        st.next_link_id += 1
        st.links[lid] = Link(id=lid, start_attr=made[a].out_attr["out"], end_attr=made[b].in_attr["a"])
    ed._commit(ctx, st)
    return ed, ctx


def ours(n, frames):
    ed, ctx = editor_with_graph(n)
    return benchlib.median_cpu_ms(lambda: ed.render(ctx), frames, W, H)


def ours_window(frames):
    """The same frames in a GLFW window, rasterised by OpenGL and swapped (as Dear PyGui's are)."""
    glfw = imgui.glfw
    if not os.environ.get("DISPLAY") or not glfw.Init():
        return None
    glfw.WindowHint(glfw.CONTEXT_VERSION_MAJOR, 3)
    glfw.WindowHint(glfw.CONTEXT_VERSION_MINOR, 3)
    glfw.WindowHint(glfw.OPENGL_PROFILE, glfw.OPENGL_CORE_PROFILE)
    win = glfw.CreateWindow(int(W), int(H), "bench")
    if win is None:
        glfw.Terminate()
        return None
    glfw.MakeContextCurrent(win)
    glfw.SwapInterval(0)
    prev = imgui.GetCurrentContext()
    ctx_gl = imgui.CreateContext()
    imgui.SetCurrentContext(ctx_gl)
    imgui.GetIO().IniFilename = None
    imgui.InitContextForGLFW(win, "#version 330 core")
    out = {}
    try:
        for n in SIZES:
            ed, ctx = editor_with_graph(n)

            def frame():
                glfw.PollEvents()
                imgui.NewFrame()
                imgui.SetNextWindowPos(imgui.Vec2(0, 0))
                imgui.SetNextWindowSize(imgui.Vec2(W, H))
                imgui.Begin("##bench", None, int(imgui.WindowFlags.NoDecoration))
                ed.render(ctx)
                imgui.End()
                imgui.Render(win, imgui.Vec4(0.1, 0.1, 0.1, 1.0))
                glfw.SwapBuffers(win)

            for _ in range(5):
                frame()
            ts = []
            for _ in range(frames):
                t0 = time.perf_counter()
                frame()
                ts.append(time.perf_counter() - t0)
            out[n] = statistics.median(ts) * 1000.0
    finally:
        imgui.Shutdown()
        imgui.DestroyContext(ctx_gl)
        imgui.SetCurrentContext(prev)
        glfw.DestroyWindow(win)
        glfw.Terminate()
    return out


def floor(n, frames):
    imn = imgui.imnodes
    pos, links = layout(n)

    def draw():
        imn.BeginNodeEditor()
        for i, (x, y) in enumerate(pos):
            nid = i + 1
            imn.BeginNode(nid)
            imn.BeginNodeTitleBar()
            imgui.Text("Op")
            imn.EndNodeTitleBar()
            imn.BeginInputAttribute(100 + 2 * i)
            imgui.Text("a")
            imn.EndInputAttribute()
            imn.BeginOutputAttribute(101 + 2 * i)
            imgui.Text("out")
            imn.EndOutputAttribute()
            imn.EndNode()
        for k, (a, b) in enumerate(links):
            imn.Link(1000 + k, 101 + 2 * a, 100 + 2 * b)
        imn.EndNodeEditor()

    def place():
        for i, (x, y) in enumerate(pos):
            imn.SetNodeGridSpacePos(i + 1, imgui.Vec2(x, y))

    benchlib.window_frame(place, W, H)
    return benchlib.median_cpu_ms(draw, frames, W, H)


DPG_SCRIPT = textwrap.dedent("""
    import json, statistics, sys, time
    import dearpygui.dearpygui as dpg
    sizes, frames, cols = json.loads(sys.argv[1]), int(sys.argv[2]), 40
    out = {}
    for n in sizes:
        dpg.create_context()
        dpg.create_viewport(title="bench", width=1600, height=1000, vsync=False)
        with dpg.window(label="w", width=1600, height=1000, no_title_bar=True):
            with dpg.node_editor(width=-1, height=-1):
                outs, ins = [], []
                for i in range(n):
                    with dpg.node(label="Op", pos=((i % cols) * 140, (i // cols) * 90)):
                        with dpg.node_attribute(attribute_type=dpg.mvNode_Attr_Input) as a:
                            dpg.add_text("a")
                        with dpg.node_attribute(attribute_type=dpg.mvNode_Attr_Output) as o:
                            dpg.add_text("out")
                    ins.append(a); outs.append(o)
                for i in range(n - 1):
                    dpg.add_node_link(outs[i], ins[i + 1])
        dpg.setup_dearpygui()
        dpg.show_viewport()
        for _ in range(5):
            dpg.render_dearpygui_frame()
        ts = []
        for _ in range(frames):
            t0 = time.perf_counter()
            dpg.render_dearpygui_frame()
            ts.append(time.perf_counter() - t0)
        out[n] = statistics.median(ts) * 1000.0
        dpg.destroy_context()
    print(json.dumps(out))
""")


def dpg_python():
    py = os.path.join(DPG_VENV, "bin", "python")
    if not os.path.exists(py):
        subprocess.run([sys.executable, "-m", "venv", DPG_VENV], check=True)
    probe = subprocess.run([py, "-c", "import dearpygui"], capture_output=True)
    if probe.returncode != 0:
        subprocess.run([py, "-m", "pip", "install", "-q", DPG_PIN], check=True)
    return py


def peer(frames):
    if not os.environ.get("DISPLAY"):
        return None, "no DISPLAY: start Xvfb and set DISPLAY to measure Dear PyGui"
    try:
        py = dpg_python()
        r = subprocess.run([py, "-c", DPG_SCRIPT, json.dumps(list(SIZES)), str(frames)], capture_output=True,
                           text=True, timeout=900)
    except (OSError, subprocess.SubprocessError) as e:
        return None, f"Dear PyGui could not run: {e}"
    if r.returncode != 0:
        return None, "Dear PyGui could not run: " + (r.stderr.strip().splitlines() or ["?"])[-1]
    return {int(k): v for k, v in json.loads(r.stdout.strip().splitlines()[-1]).items()}, None


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=60)
    ap.add_argument("--no-peer", action="store_true")
    args = ap.parse_args(argv)
    headless()
    rows = []
    for n in SIZES:
        rows.append((n, ours(n, args.frames), floor(n, args.frames)))
    windowed = ours_window(args.frames)
    dpg, why = (None, "skipped (--no-peer)") if args.no_peer else peer(args.frames)
    print(f"node editor frame time, median of {args.frames} frames (ms)")
    print("  quiltra: CPU time of a headless frame; py floor: the same drawing as bare binding calls;")
    print("  quiltra+gl and dearpygui: wall time of a full frame in a window (rasterised, swapped, no vsync)")
    print(f"{'nodes':>6} {'links':>6} {'quiltra':>9} {'py floor':>9} {'quiltra+gl':>11} {'dearpygui':>10} "
          f"{'dpg/quiltra+gl':>15}")
    for n, ours_ms, floor_ms in rows:
        d = dpg.get(n) if dpg else None
        w = windowed.get(n) if windowed else None
        ratio = f"{d / w:15.2f}" if d and w else f"{'-':>15}"
        dcol = f"{d:10.2f}" if d else f"{'-':>10}"
        wcol = f"{w:11.2f}" if w else f"{'-':>11}"
        print(f"{n:6d} {n - 1:6d} {ours_ms:9.2f} {floor_ms:9.2f} {wcol} {dcol} {ratio}")
    if why:
        print("Dear PyGui:", why)
    goal = dict((n, o) for n, o, _ in rows)[2000]
    print(f"goal: under 16 ms at 2,000 nodes: {'met' if goal < 16.0 else 'NOT met'} ({goal:.2f} ms)")


if __name__ == "__main__":
    main()
