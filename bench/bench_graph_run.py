"""Graph engine overhead per node: compile, validate, plain and traced runs, cold and warm.

Two shapes of 1,000 and 10,000 trivial nodes: a chain (each node feeds the next) and a wide
graph (one source feeding all others). The peer is what a user writes in plain Python: the
attribute index, a `graphlib.TopologicalSorter` over the dependencies and a dict of results,
calling the same compute functions (and graphlib's sort alone as the peer of compile).

The node editor runs graphs inside a Dear ImGui frame, each compute in a fence of its own: the
same cold traced run in a headless frame (with ImPlot and imnodes contexts, as in an App), its
computes fenced as the editor's are and unfenced; goal: fenced within 1.2x of unfenced. Where
there is a display, once more with an App's window made and its OpenGL context current, so that
each fence also keeps that context's GL state.

    QUILTRA_PYDIR=build/<name>/python python bench/bench_graph_run.py [--nodes 1000,10000] [--repeat R]
"""
import argparse
import graphlib
import os
import statistics
import sys
import time

if os.environ.get("QUILTRA_PYDIR"):
    sys.path.insert(0, os.path.abspath(os.environ["QUILTRA_PYDIR"]))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import imgui
import imgui.glfw
import imgui.imnodes
import imgui.implot
from benchlib import app_gl_context
from quiltra.node_editor.compile import compile_graph
from quiltra.node_editor.runtime import GraphRunner, _FencedComputes, run_graph, run_graph_traced
from quiltra.node_editor.schema import NodeDefinition, NodeRegistry, NodeSchema, PortSchema
from quiltra.node_editor.state import GraphState, Link, NodeInstance
from quiltra.node_editor.validate import validate_graph


def src(node, inputs):
    return {"out": 1}


def inc(node, inputs):
    return {"out": inputs["x"] + 1}


def registry():
    reg = NodeRegistry()
    reg.register(NodeDefinition(NodeSchema("src", "Src", outputs=(PortSchema("out"),)), compute=src))
    reg.register(NodeDefinition(NodeSchema("inc", "Inc", inputs=(PortSchema("x"),), outputs=(PortSchema("out"),)),
                                compute=inc))
    return reg


def build(n, shape):
    st = GraphState()
    attr = 100
    for nid in range(1, n + 1):
        if nid == 1:
            st.nodes[nid] = NodeInstance(nid, "src", "src", out_attr={"out": attr})
            attr += 1
        else:
            st.nodes[nid] = NodeInstance(nid, "inc", "inc", in_attr={"x": attr}, out_attr={"out": attr + 1})
            attr += 2
    for nid in range(2, n + 1):
        feeder = nid - 1 if shape == "chain" else 1
        start = st.nodes[feeder].out_attr["out"]
        lid = 1000 + nid
        st.links[lid] = Link(lid, start, st.nodes[nid].in_attr["x"])
    return st


def median_s(fn, repeat, setup=None):
    times = []
    for _ in range(repeat):
        if setup:
            setup()
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def wiring(st):
    out_of, in_of = {}, {}
    for n in st.nodes.values():
        for p, a in n.out_attr.items():
            out_of[a] = (n.id, p)
        for p, a in n.in_attr.items():
            in_of[a] = (n.id, p)
    deps = {nid: set() for nid in st.nodes}
    wires = {}
    for link in st.links.values():
        src, dst = out_of[link.start_attr], in_of[link.end_attr]
        deps[dst[0]].add(src[0])
        wires.setdefault(dst[0], []).append((dst[1], src))
    return deps, wires


def peer_sort(st):
    deps, wires = wiring(st)
    return tuple(graphlib.TopologicalSorter(deps).static_order()), wires


def given_loop(reg, st, order, wires):
    results = {}
    for nid in order:
        node = st.nodes[nid]
        ins = {port: results[src][sport] for port, (src, sport) in wires.get(nid, ())}
        results[nid] = reg.get(node.type).compute(node, ins)
    return results


def hand_loop(reg, st):
    order, wires = peer_sort(st)
    return given_loop(reg, st, order, wires)


def headless_frames():
    """A Dear ImGui context with ImPlot and imnodes contexts, for runs inside a frame. GLFW is
    started where there is a display, as in an App (else asking it for its current context
    reports an error every time)."""
    if os.environ.get("DISPLAY"):
        imgui.glfw.Init()
    imgui.CreateContext()
    imgui.implot.CreateContext()
    imgui.imnodes.CreateContext()
    io = imgui.GetIO()
    io.DisplaySize = imgui.Vec2(800, 600)
    io.DeltaTime = 1.0 / 60.0
    io.IniFilename = None
    io.Fonts.AddFontDefault()
    io.Fonts.Build()


def in_frame_s(run, fenced, runner, repeat):
    """Median seconds of a cold traced run drawn from inside a window of a frame."""
    times = []
    for _ in range(repeat + 1):              # the first one warms up
        runner.clear_cache()
        imgui.NewFrame()
        imgui.Begin("##run")
        t0 = time.perf_counter()
        if fenced:
            with _FencedComputes():
                run()
        else:
            run()
        times.append(time.perf_counter() - t0)
        imgui.End()
        imgui.EndFrame()
    return statistics.median(times[1:])


def fenced_and_unfenced_s(run, runner, repeat):
    """Medians of the run unfenced and fenced, the two taken in turn so that the machine's drift
    (a collection, another process) falls on both alike."""
    unfenced, fenced = [], []
    for _ in range(repeat):
        unfenced.append(in_frame_s(run, False, runner, 1))
        fenced.append(in_frame_s(run, True, runner, 1))
    return statistics.median(unfenced), statistics.median(fenced)


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", default="1000,10000")
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args(argv)
    reg = registry()
    headless_frames()
    goals, fence_goals = [], []
    for n in [int(x) for x in args.nodes.split(",")]:
        for shape in ("chain", "wide"):
            st = build(n, shape)
            runner = GraphRunner()
            r = args.repeat
            peer = median_s(lambda: hand_loop(reg, st), r)
            sort_peer = median_s(lambda: peer_sort(st), r)
            compile_s = median_s(lambda: compile_graph(reg, st), r)
            cold = median_s(lambda: runner.run(reg, st), r, runner.clear_cache)
            warm = median_s(lambda: runner.run(reg, st), r)
            tcold = median_s(lambda: runner.run_traced(reg, st), r, runner.clear_cache)
            runner.run_traced(reg, st)
            twarm = median_s(lambda: runner.run_traced(reg, st), r)
            plan = compile_graph(reg, st)
            order, wires = peer_sort(st)
            given_peer = median_s(lambda: given_loop(reg, st, order, wires), r)
            given = median_s(lambda: run_graph(reg, st, plan=plan), r)
            rows = [
                ("compile", compile_s, sort_peer, "graphlib sort"),
                ("validate", median_s(lambda: validate_graph(reg, st), r), None, None),
                ("plain run (compiles)", median_s(lambda: run_graph(reg, st), r), peer, "hand loop"),
                ("plain run, plan given", given, given_peer, "hand loop, order given"),
                ("GraphRunner.run, cold cache", cold, peer, "hand loop"),
                ("GraphRunner.run, warm cache", warm, peer, "hand loop"),
                ("traced, no cache", median_s(lambda: run_graph_traced(reg, st), r), peer, "hand loop"),
                ("run_traced, cold cache", tcold, peer, "hand loop"),
                ("run_traced, warm (all clean)", twarm, peer, "hand loop"),
            ]
            print(f"{shape}: {n} nodes, median of {r}; peer hand loop (graphlib) {peer * 1e3:.2f} ms "
                  f"({peer / n * 1e6:.2f} us/node)")
            for name, secs, ref, ref_name in rows:
                line = f"  {name:30s} {secs * 1e3:9.2f} ms  {secs / n * 1e6:6.2f} us/node"
                if ref:
                    line += f"   {ref_name} x{secs / ref:5.2f}"
                print(line)
            goals.append((f"{shape} {n}", rows[2][1] <= peer, given_peer / given, cold / warm, tcold / twarm,
                          compile_s / n * 1e6))
            traced = lambda: runner.run_traced(reg, st)  # noqa: E731
            # interleaved, so that a slower spell of the machine hits both
            unfenced, fenced = fenced_and_unfenced_s(traced, runner, r)
            print(f"  {'in a frame, unfenced':30s} {unfenced * 1e3:9.2f} ms  {unfenced / n * 1e6:6.2f} us/node")
            print(f"  {'in a frame, computes fenced':30s} {fenced * 1e3:9.2f} ms  {fenced / n * 1e6:6.2f} us/node"
                  f"   unfenced x{fenced / unfenced:5.2f}  ({(fenced - unfenced) / n * 1e6:.2f} us per compute)")
            fence_goals.append((f"{shape} {n}", fenced / unfenced))
    if os.environ.get("DISPLAY"):
        with app_gl_context():
            for n in [int(x) for x in args.nodes.split(",")]:
                for shape in ("chain", "wide"):
                    st = build(n, shape)
                    runner = GraphRunner()
                    traced = lambda: runner.run_traced(reg, st)  # noqa: E731
                    unfenced, fenced = fenced_and_unfenced_s(traced, runner, args.repeat)
                    print(f"{shape}: {n} nodes in a frame with an App's GL context current: unfenced "
                          f"{unfenced * 1e3:.2f} ms, computes fenced {fenced * 1e3:.2f} ms, x{fenced / unfenced:5.2f}")
                    fence_goals.append((f"{shape} {n} GL", fenced / unfenced))
    print("goals: plain run no slower than the hand loop; with a plan given, hand loop over the given order / ours "
          ">= 1; warm cached run >= 5x faster than cold; compile <= 1 us/node")
    for name, plain_ok, given_ratio, plain_ratio, traced_ratio, per_node in goals:
        print(f"  {name:12s} plain {'met' if plain_ok else 'NOT met'}; plan given: peer/ours {given_ratio:4.2f} "
              f"({'met' if given_ratio >= 1 else 'NOT met'}); cold/warm plain {plain_ratio:4.1f}x "
              f"({'met' if plain_ratio >= 5 else 'NOT met'}), traced {traced_ratio:4.1f}x "
              f"({'met' if traced_ratio >= 5 else 'NOT met'}); compile {per_node:.2f} us/node "
              f"({'met' if per_node <= 1 else 'NOT met'})")
    print("goal: the editor's cold traced run with its computes fenced within 1.2x of the same run unfenced")
    for name, ratio in fence_goals:
        print(f"  {name:12s} fenced/unfenced {ratio:4.2f} ({'met' if ratio <= 1.2 else 'NOT met'})")


if __name__ == "__main__":
    main()
