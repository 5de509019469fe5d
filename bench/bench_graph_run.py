"""Graph engine overhead per node: compile, validate, plain and traced runs, cold and warm.

Two shapes of 10,000 trivial nodes: a chain (each node feeds the next) and a wide graph (one
source feeding 9,999 sinks). The peer is a bare Python loop that calls the same compute
functions in plan order with hand-built inputs: the floor any engine has to pay.

    QUILTRA_PYDIR=build/<name>/python python bench/bench_graph_run.py [--nodes N] [--repeat R]
"""
import argparse
import os
import statistics
import sys
import time

if os.environ.get("QUILTRA_PYDIR"):
    sys.path.insert(0, os.path.abspath(os.environ["QUILTRA_PYDIR"]))

from quiltra.node_editor.compile import compile_graph
from quiltra.node_editor.runtime import GraphRunner, run_graph, run_graph_traced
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


def peer(reg, st, plan):
    results = {}
    for nid in plan.order:
        node = st.nodes[nid]
        ins = {port: results[pairs[-1][0]][pairs[-1][1]] for port, pairs in plan.inputs.get(nid, {}).items()}
        results[nid] = dict(reg.get(node.type).compute(node, ins))
    return results


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=10_000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args(argv)
    reg = registry()
    for shape in ("chain", "wide"):
        st = build(args.nodes, shape)
        plan = compile_graph(reg, st)
        runner = GraphRunner()
        rows = [
            ("compile", median_s(lambda: compile_graph(reg, st), args.repeat)),
            ("validate", median_s(lambda: validate_graph(reg, st), args.repeat)),
            ("peer loop (bare calls)", median_s(lambda: peer(reg, st, plan), args.repeat)),
            ("plain, no cache", median_s(lambda: run_graph(reg, st, plan=plan), args.repeat)),
            ("plain, cold cache", median_s(lambda: runner.run(reg, st, plan=plan), args.repeat, runner.clear_cache)),
            ("plain, warm cache", median_s(lambda: runner.run(reg, st, plan=plan), args.repeat)),
            ("traced, no cache", median_s(lambda: run_graph_traced(reg, st, plan=plan), args.repeat)),
            ("traced, cold cache", median_s(lambda: runner.run_traced(reg, st, plan=plan), args.repeat,
                                            runner.clear_cache)),
        ]
        runner.run_traced(reg, st, plan=plan)
        rows.append(("traced, all clean", median_s(lambda: runner.run_traced(reg, st, plan=plan), args.repeat)))
        base = rows[2][1]
        print(f"{shape}: {args.nodes} nodes, median of {args.repeat}")
        for name, secs in rows:
            print(f"  {name:24s} {secs * 1e3:9.2f} ms  {secs / args.nodes * 1e6:7.2f} us/node"
                  f"  x{secs / base:5.1f} peer")


if __name__ == "__main__":
    main()
