"""Frame CPU time of the node editor at 100, 500 and 2,000 nodes with links, and the cost of
clicks on the canvas of a 2,000 and a 20,000-node graph.

Ours: NodeGraphEditor.render in real headless Dear ImGui frames (NewFrame .. Render, draw lists
built, nothing rasterised). Floor: the same nodes, pins and links drawn by a bare loop of
imnodes calls through the imgui binding, in the same process. Peer: Dear PyGui's node editor
with the same graph, in its own virtual environment (created on first use under
~/.cache/quiltra-bench-venv-dpg) and its own window, which needs a display (Xvfb). Its frame also
rasterises and swaps, so the ratio is taken against our editor in a GLFW window of the same size,
rasterised by OpenGL and swapped the same way.

Above 1,000 nodes the editor hands imnodes only the nodes that can show (the floor and Dear
PyGui still draw all of them), so the 2,000-node row compares a culled canvas with full ones.

Clicks: CPU time of the three frames of one click (hover, press, release) on empty canvas and
on a node title, repeated, against the same editor's frame with the pointer outside the canvas
(the frame without the click); the first and the last click show whether clicks get dearer as
they add up. The bare imnodes loop gets the same clicks.

Large graph: hovered frames of a 20,000-node graph as loaded, with everything selected (Ctrl+A)
and with the minimap on; goal under 50 ms each. Then the frames of one drag of that selection,
on the canvas and with the pointer above it (the canvas pans). The same graph in a window, rasterised and
swapped, with the minimap off and on, and the memory the minimap leaves once turned off.

Paste: a chain of 2,000 and of 20,000 nodes with parameters, all selected and copied, then pasted
back: the frame of Ctrl+V, and the paste with its undo commit called by themselves, per node at
both sizes (the same cost per node means the paste is linear). Peer: the same paste written in
plain Python over the same graph.

    QUILTRA_PYDIR=build/<name>/python DISPLAY=:NN python bench/bench_node_editor.py [--frames F]
        [--clicks K] [--only-clicks] [--only-large] [--only-paste] [--pastes P]
"""
import argparse
import contextlib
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
from quiltra.node_editor.schema import NodeDefinition, NodeRegistry, NodeSchema, ParamSchema, PortSchema  # noqa: E402
from quiltra.node_editor.state import Link, NodeInstance  # noqa: E402
from quiltra.node_editor.widget import NodeGraphEditor  # noqa: E402
from quiltra.theme import theme_dark  # noqa: E402
from quiltra.widgets.base import WidgetRenderContext  # noqa: E402

SIZES = (100, 500, 2000)
CLICK_SIZES = (2000, 20000)
W, H = 1600.0, 1000.0
DPG_VENV = os.path.expanduser("~/.cache/quiltra-bench-venv-dpg")
DPG_PIN = "dearpygui==2.3.1"


def registry(params=False):
    reg = NodeRegistry()
    prm = (ParamSchema("k", "int", 0), ParamSchema("mode", "str", "fast"), ParamSchema("w", "vec2", [1.0, 2.0]))
    reg.register(NodeDefinition(NodeSchema("op", "Op", inputs=(PortSchema("a", "float"),),
                                           outputs=(PortSchema("out", "float"),), params=prm if params else ())))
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


def editor_with_graph(n, params=False):
    """The chain of layout(n); with params, each node also holds parameters of its own."""
    ed = NodeGraphEditor(registry=registry(params), show_toolbar=False, show_inspector=False)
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
        if params:
            node.params["k"] = len(made)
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


@contextlib.contextmanager
def gl_window():
    """A GLFW window with its own Dear ImGui context, or None without a display; yields a
    function that draws one full frame (polled, rasterised by OpenGL, swapped) of `draw`."""
    glfw = imgui.glfw
    if not os.environ.get("DISPLAY") or not glfw.Init():
        yield None
        return
    glfw.WindowHint(glfw.CONTEXT_VERSION_MAJOR, 3)
    glfw.WindowHint(glfw.CONTEXT_VERSION_MINOR, 3)
    glfw.WindowHint(glfw.OPENGL_PROFILE, glfw.OPENGL_CORE_PROFILE)
    win = glfw.CreateWindow(int(W), int(H), "bench")
    if win is None:
        glfw.Terminate()
        yield None
        return
    glfw.MakeContextCurrent(win)
    glfw.SwapInterval(0)
    prev = imgui.GetCurrentContext()
    ctx_gl = imgui.CreateContext()
    imgui.SetCurrentContext(ctx_gl)
    imgui.GetIO().IniFilename = None
    imgui.InitContextForGLFW(win, "#version 330 core")

    def frame(draw):
        glfw.PollEvents()
        imgui.NewFrame()
        imgui.SetNextWindowPos(imgui.Vec2(0, 0))
        imgui.SetNextWindowSize(imgui.Vec2(W, H))
        imgui.Begin("##bench", None, int(imgui.WindowFlags.NoDecoration))
        draw()
        imgui.End()
        imgui.Render(win, imgui.Vec4(0.1, 0.1, 0.1, 1.0))
        glfw.SwapBuffers(win)
    try:
        yield frame
    finally:
        imgui.Shutdown()
        imgui.DestroyContext(ctx_gl)
        imgui.SetCurrentContext(prev)
        glfw.DestroyWindow(win)
        glfw.Terminate()


def wall_ms(frame, draw, frames):
    for _ in range(5):
        frame(draw)
    ts = []
    for _ in range(frames):
        t0 = time.perf_counter()
        frame(draw)
        ts.append(time.perf_counter() - t0)
    return statistics.median(ts) * 1000.0


def ours_window(frames):
    """The same frames in a GLFW window, rasterised by OpenGL and swapped (as Dear PyGui's are)."""
    with gl_window() as frame:
        if frame is None:
            return None
        out = {}
        for n in SIZES:
            ed, ctx = editor_with_graph(n)
            out[n] = wall_ms(frame, lambda: ed.render(ctx), frames)
        return out


def resident_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6


def large_window_rows(frames):
    """The 20,000-node graph in a GLFW window (rasterised by OpenGL, swapped): full frames
    without and with the minimap, and the resident memory the minimap leaves once turned off."""
    with gl_window() as frame:
        if frame is None:
            return None
        ed, ctx = editor_with_graph(LARGE)
        minimap = ed._nav_key(ctx, "minimap")

        def draw():
            ed.render(ctx)
        off = wall_ms(frame, draw, frames)
        before = resident_mb()
        ctx.state[minimap] = True
        on = wall_ms(frame, draw, frames)
        ctx.state[minimap] = False
        wall_ms(frame, draw, 3)
        return off, on, resident_mb() - before


def print_large_window(row, frames):
    if row is None:
        print("minimap in a window: no DISPLAY (start Xvfb and set DISPLAY)")
        return
    off, on, kept = row
    print(f"{LARGE:,}-node graph in a window (rasterised, swapped), wall ms of a full frame, median of {frames}")
    print(f"  {'minimap off':<34} {off:9.1f}")
    print(f"  {'minimap on':<34} {on:9.1f}   on/off {on / off:5.2f}")
    print(f"  {'resident MB kept once turned off':<34} {kept:9.1f}")


def floor_drawing(n):
    """The bare imnodes loop for n nodes, and a function that places them (run it once in a frame)."""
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

    return draw, place


def floor(n, frames):
    draw, place = floor_drawing(n)
    benchlib.window_frame(place, W, H)
    return benchlib.median_cpu_ms(draw, frames, W, H)


def cpu_frame_ms(draw):
    t0 = time.process_time()
    benchlib.window_frame(draw, W, H)
    return (time.process_time() - t0) * 1000.0


def click_ms(draw, x, y):
    """CPU time of the three frames of one left click at (x, y): hover, press, release."""
    io = imgui.GetIO()
    io.AddMousePosEvent(float(x), float(y))
    total = cpu_frame_ms(draw)
    io.AddMouseButtonEvent(0, True)
    total += cpu_frame_ms(draw)
    io.AddMouseButtonEvent(0, False)
    total += cpu_frame_ms(draw)
    return total


def click_costs(draw, nodes_ctx, n, clicks):
    """`nodes_ctx()` gives the imnodes context the drawing uses (after its first frames)."""
    imn = imgui.imnodes
    for _ in range(3):
        benchlib.window_frame(draw, W, H)
    got = []

    def probe():
        prev = imn.GetCurrentContext()
        imn.SetCurrentContext(nodes_ctx())
        try:
            got.extend((imn.GetNodeScreenSpacePos(1), imn.GetNodeDimensions(1)))
        finally:
            imn.SetCurrentContext(prev)
    benchlib.window_frame(probe, W, H)
    origin, size = got
    cols = 40
    # Halfway between two columns of the grid, and the title bar of node i.
    gap_x = origin.x + 140.0 + size.x + (140.0 - size.x) / 2.0
    empty = [(gap_x + 140.0 * (k % 5), origin.y + 30.0 + 90.0 * (k % 7)) for k in range(clicks)]
    titles = []
    for k in range(clicks):
        i = (k * 7) % min(n, cols * 8)
        titles.append((origin.x + (i % cols) * 140.0 + 10.0, origin.y + (i // cols) * 90.0 + 8.0))
    titles = [(x, y) for x, y in titles if x < W - 20 and y < H - 20] or [(origin.x + 10.0, origin.y + 8.0)]
    imgui.GetIO().AddMousePosEvent(W + 50.0, H + 50.0)
    benchlib.window_frame(draw, W, H)
    idle = statistics.median(cpu_frame_ms(draw) for _ in range(3))
    on_empty = [click_ms(draw, x, y) for x, y in empty]
    on_nodes = [click_ms(draw, *titles[k % len(titles)]) for k in range(clicks)]
    imgui.GetIO().AddMousePosEvent(W + 50.0, H + 50.0)
    benchlib.window_frame(draw, W, H)
    after = statistics.median(cpu_frame_ms(draw) for _ in range(3))
    return {"idle": idle, "empty": on_empty, "nodes": on_nodes, "idle_after": after}


def click_rows(clicks):
    rows = []
    for n in CLICK_SIZES:
        ed, ctx = editor_with_graph(n)
        ours_c = click_costs(lambda: ed.render(ctx), lambda: ctx.state[ed._imnodes_key(ctx)], n, clicks)
        del ed, ctx
        draw, place = floor_drawing(n)
        fresh = imgui.imnodes.CreateContext()
        prev = imgui.imnodes.GetCurrentContext()
        imgui.imnodes.SetCurrentContext(fresh)
        try:
            benchlib.window_frame(place, W, H)
            floor_c = click_costs(draw, lambda: fresh, n, clicks)
        finally:
            imgui.imnodes.SetCurrentContext(prev)
            imgui.imnodes.DestroyContext(fresh)
        rows.append((n, ours_c, floor_c))
    return rows


def print_clicks(rows, clicks):
    print(f"canvas clicks, {clicks} on empty canvas then {clicks} on node titles; CPU ms of the three frames")
    print("  of a click (median, first, last), against the frame with the pointer outside the canvas")
    print("  (idle; 'idle after' once the clicks are done); click/idle is 3.0 when a click costs no more")
    print("  than three idle frames")
    print(f"{'nodes':>6} {'side':>8} {'idle':>8} {'empty med':>10} {'first':>8} {'last':>8} {'node med':>9} "
          f"{'first':>8} {'last':>8} {'idle after':>11} {'click/idle':>11}")
    for n, *sides in rows:
        for name, c in zip(("quiltra", "py floor"), sides):
            e, k = c["empty"], c["nodes"]
            ratio = statistics.median(e + k) / max(c["idle"], 1e-6)
            print(f"{n:6d} {name:>8} {c['idle']:8.1f} {statistics.median(e):10.1f} {e[0]:8.1f} {e[-1]:8.1f} "
                  f"{statistics.median(k):9.1f} {k[0]:8.1f} {k[-1]:8.1f} {c['idle_after']:11.1f} {ratio:11.2f}")
    for n, ours_c, floor_c in rows:
        o = statistics.median(ours_c["empty"] + ours_c["nodes"])
        f = statistics.median(floor_c["empty"] + floor_c["nodes"])
        print(f"{n} nodes: a click costs {o:.1f} ms, {o / max(f, 1e-6):.2f}x the bare imnodes loop's {f:.1f} ms")


LARGE = 20000
LARGE_GOAL_MS = 50.0


def key_frame_ms(draw, key, mods=()):
    """CPU time of the frame in which `key` (with `mods` held) is pressed; released after."""
    io = imgui.GetIO()
    for m in mods:
        io.AddKeyEvent(int(m), True)
    io.AddKeyEvent(int(key), True)
    ms = cpu_frame_ms(draw)
    io.AddKeyEvent(int(key), False)
    for m in mods:
        io.AddKeyEvent(int(m), False)
    cpu_frame_ms(draw)
    return ms


def drag_rows(draw, nodes_ctx, frames):
    """Frames of one drag of a node near the canvas centre, with the pointer moving on the canvas
    and then held just above it (the canvas pans), and the release frame (its commit included)."""
    imn = imgui.imnodes
    got = []

    def probe():
        prev = imn.GetCurrentContext()
        imn.SetCurrentContext(nodes_ctx())
        try:
            got.append(imn.GetNodeScreenSpacePos(5 * 40 + 5 + 1))   # row 5, column 5 of the grid
        finally:
            imn.SetCurrentContext(prev)
    benchlib.window_frame(probe, W, H)
    x, y = got[0].x + 10.0, got[0].y + 8.0
    io = imgui.GetIO()
    io.AddMousePosEvent(x, y)
    cpu_frame_ms(draw)
    io.AddMouseButtonEvent(0, True)
    cpu_frame_ms(draw)
    moving = []
    for k in range(frames):
        io.AddMousePosEvent(x - 3.0 * (k + 1), y - 2.0 * (k + 1))
        moving.append(cpu_frame_ms(draw))
    io.AddMousePosEvent(x, 2.0)                                      # above the canvas
    panning = [cpu_frame_ms(draw) for _ in range(frames)]
    io.AddMouseButtonEvent(0, False)
    release = cpu_frame_ms(draw)
    io.AddMousePosEvent(W * 0.5 + 35.0, H * 0.5 + 20.0)
    cpu_frame_ms(draw)
    return [("drag frames, all selected", statistics.median(moving)),
            ("drag frames, all selected, panning", statistics.median(panning)),
            ("drag release frame (commit)", release)]


def large_rows(frames):
    """Hovered frames of a 20,000-node graph: as loaded, after Ctrl+A (everything selected), and
    with the minimap on as well; the Ctrl+A frame itself; the frames of a drag of the selection."""
    K = imgui.ImKey
    ed, ctx = editor_with_graph(LARGE)

    def draw():
        ed.render(ctx)
    for _ in range(3):
        benchlib.window_frame(draw, W, H)
    imgui.GetIO().AddMousePosEvent(W * 0.5 + 35.0, H * 0.5 + 20.0)   # on the canvas, between nodes

    def hovered():
        return statistics.median(cpu_frame_ms(draw) for _ in range(frames))
    rows = [("hovered, nothing selected", hovered())]
    select_ms = key_frame_ms(draw, K.A, (K.Mod_Ctrl,))
    assert len(ed._selected_node_ids(ctx)) == LARGE
    rows.append(("Ctrl+A frame", select_ms))
    rows.append(("hovered, all selected", hovered()))
    rows += drag_rows(draw, lambda: ctx.state[ed._imnodes_key(ctx)], frames)
    ctx.state[ed._nav_key(ctx, "minimap")] = True
    rows.append(("hovered, all selected, minimap", hovered()))
    ed._set_selected_node_ids(ctx, [])
    rows.append(("hovered, minimap", hovered()))
    return rows


def print_large(rows, frames):
    print(f"{LARGE:,}-node graph (chain links), CPU ms of a frame with the pointer on the canvas, "
          f"median of {frames}")
    for name, ms in rows:
        print(f"  {name:<34} {ms:9.1f}")
    worst = max(ms for name, ms in rows if name.startswith("hovered"))
    print(f"goal: hovered frames under {LARGE_GOAL_MS:.0f} ms at {LARGE:,} nodes, selected or with the minimap: "
          f"{'met' if worst < LARGE_GOAL_MS else 'NOT met'} (worst {worst:.1f} ms)")


PASTE_SIZES = (2000, 20000)


def peer_paste(st, reg, text, count):
    """The same paste written in plain Python over the same graph: the payload parsed, new nodes
    with fresh ids and the payload's labels, parameters and positions, the links with the links
    into an input that takes one replaced (a map of the links by input, made once), and the undo
    snapshot (GraphState.to_dict)."""
    data = json.loads(text)
    d = 40.0 * count
    by_old = {}
    for e in data["nodes"]:
        schema = reg.get(e["type"]).schema
        nid = st.next_node_id
        st.next_node_id += 1
        node = NodeInstance(nid, schema.type, e.get("label", schema.label))
        for side, ports in ((node.in_attr, schema.inputs), (node.out_attr, schema.outputs)):
            for p in ports:
                side[p.name] = st.next_attr_id
                st.next_attr_id += 1
        node.params = dict(e.get("params", {}))
        x, y = e["pos"]
        node.pos = (float(x) + d, float(y) + d)
        st.nodes[nid] = node
        by_old[e["id"]] = (node, schema)
    into = {}
    for lid, link in st.links.items():
        into.setdefault(link.end_attr, []).append(lid)
    for e in data["links"]:
        (a, _), (b, schema) = by_old[e["from"]["node"]], by_old[e["to"]["node"]]
        oa, ib = a.out_attr[e["from"]["port"]], b.in_attr[e["to"]["port"]]
        port = next(p for p in schema.inputs if p.name == e["to"]["port"])
        if not port.multiple:
            for old in into.pop(ib, ()):
                del st.links[old]
        lid = st.next_link_id
        st.next_link_id += 1
        st.links[lid] = Link(id=lid, start_attr=oa, end_attr=ib)
        into.setdefault(ib, []).append(lid)
    return st.to_dict()


def paste_rows(repeat):
    """Per size n: the graph of n chained nodes with parameters, all selected and copied, then
    pasted back (n more nodes, n - 1 more links); median CPU ms of (the frame of Ctrl+V, the
    paste and its undo commit called in a frame, the plain-Python peer). Each paste is undone
    before the next."""
    K = imgui.ImKey
    rows = []
    for n in PASTE_SIZES:
        ed, ctx = editor_with_graph(n, params=True)

        def draw():
            ed.render(ctx)
        for _ in range(3):
            benchlib.window_frame(draw, W, H)
        imgui.GetIO().AddMousePosEvent(W * 0.5 + 35.0, H * 0.5 + 20.0)
        key_frame_ms(draw, K.A, (K.Mod_Ctrl,))
        key_frame_ms(draw, K.C, (K.Mod_Ctrl,))
        text = imgui.GetClipboardText()
        status = ed._status_key(ctx)
        assert ctx.state[status] == f"Copied {n} node(s), {n - 1} link(s) to clipboard.", ctx.state[status]

        def undo():
            ed._restore_snapshot(ctx, ed._history(ctx, ed._get_state(ctx)).undo_once())
            for _ in range(2):
                benchlib.window_frame(draw, W, H)
            assert len(ed._get_state(ctx).nodes) == n

        frame_ms, call_ms, peer_ms = [], [], []
        for _ in range(repeat):
            frame_ms.append(key_frame_ms(draw, K.V, (K.Mod_Ctrl,)))
            assert ctx.state[status] == f"Pasted {n} node(s), {n - 1} link(s).", ctx.state[status]
            undo()

            def paste_and_commit():
                st = ed._get_state(ctx)
                imn = imgui.imnodes
                prev = imn.GetCurrentContext()
                imn.SetCurrentContext(ctx.state[ed._imnodes_key(ctx)])   # as the editor's shortcut has it
                try:
                    t0 = time.process_time()
                    ed._paste_from_clipboard(ctx, ed._get_registry(), st)
                    ed._commit(ctx, st)
                    call_ms.append((time.process_time() - t0) * 1000.0)
                finally:
                    imn.SetCurrentContext(prev)
            benchlib.window_frame(paste_and_commit, W, H)
            undo()

            st = ed._get_state(ctx)
            t0 = time.process_time()
            peer_paste(st, ed._get_registry(), text, 1)
            peer_ms.append((time.process_time() - t0) * 1000.0)
            assert len(st.nodes) == 2 * n and len(st.links) == 2 * (n - 1)
            ed._restore_snapshot(ctx, ed._history(ctx, st).current)   # back to the n nodes
            for _ in range(2):
                benchlib.window_frame(draw, W, H)
        rows.append((n, len(text.encode()), statistics.median(frame_ms), statistics.median(call_ms),
                     statistics.median(peer_ms)))
    return rows


def print_paste(rows, repeat):
    print(f"paste of n chained nodes with parameters (all of a graph of n, copied), median CPU ms of {repeat}")
    print(f"{'nodes':>6} {'payload MB':>11} {'Ctrl+V frame':>13} {'us/node':>8} {'paste+commit':>13} {'us/node':>8} "
          f"{'py peer':>8} {'peer/ours':>10}")
    for n, size, frame, call, peer_ms in rows:
        print(f"{n:6d} {size / 1e6:11.2f} {frame:13.1f} {frame * 1e3 / n:8.1f} {call:13.1f} {call * 1e3 / n:8.1f} "
              f"{peer_ms:8.1f} {peer_ms / call:10.2f}")
    (n0, _, f0, c0, _), (n1, _, f1, c1, _) = rows[0], rows[-1]
    print(f"cost per node at {n1:,} over that at {n0:,} (1.0 is linear): Ctrl+V frame {(f1 / n1) / (f0 / n0):.2f}, "
          f"paste+commit {(c1 / n1) / (c0 / n0):.2f}")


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
    ap.add_argument("--clicks", type=int, default=6)
    ap.add_argument("--only-clicks", action="store_true")
    ap.add_argument("--only-large", action="store_true")
    ap.add_argument("--only-paste", action="store_true")
    ap.add_argument("--pastes", type=int, default=3)
    args = ap.parse_args(argv)
    headless()
    if args.only_clicks:
        print_clicks(click_rows(args.clicks), args.clicks)
        return
    if args.only_paste:
        print_paste(paste_rows(args.pastes), args.pastes)
        return
    if args.only_large:
        print_large(large_rows(min(args.frames, 20)), min(args.frames, 20))
        print_large_window(large_window_rows(min(args.frames, 20)), min(args.frames, 20))
        return
    rows = []
    for n in SIZES:
        rows.append((n, ours(n, args.frames), floor(n, args.frames)))
    windowed = ours_window(args.frames)
    dpg, why = (None, "skipped (--no-peer)") if args.no_peer else peer(args.frames)
    print(f"node editor frame time, median of {args.frames} frames (ms)")
    print("  quiltra: CPU time of a headless frame; py floor: the same drawing as bare binding calls;")
    print("  quiltra+gl and dearpygui: wall time of a full frame in a window (rasterised, swapped, no vsync)")
    print("  above 1,000 nodes the editor hands imnodes only the nodes that can show; the floor and")
    print("  Dear PyGui draw every node")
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
    print_clicks(click_rows(args.clicks), args.clicks)
    print_large(large_rows(min(args.frames, 20)), min(args.frames, 20))
    print_large_window(large_window_rows(min(args.frames, 20)), min(args.frames, 20))
    print_paste(paste_rows(args.pastes), args.pastes)


if __name__ == "__main__":
    main()
