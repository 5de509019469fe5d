"""Per-frame cost of the node editor's state core at growing graph sizes.

Every frame the editor takes its registry and its graph from the tile's state and rebuilds the
attribute index of the graph. Measured for graphs of 100, 1000 and 10000 nodes (two ports each),
against a Python peer that does the same work the way it reads (a key string per look-up,
isinstance tests, the index emptied and refilled), and the floor of one dict look-up per call.
Medians in microseconds per frame.

Then the cost of one node allocation, which reads the ids in use from the graph as it is (so
that hand edits never make it hand out an id twice), against the same scan in Python.

Last, one undo step after an edit of one node (a drag) on graphs of 2,000 and 20,000 nodes: the
editor's commit (graph dictionary plus history commit), in milliseconds, and the memory the
history keeps per step (traced allocations after 20 steps, divided by 20), against a Python
history that keeps a deep copy of every snapshot (the plain way to keep stored states apart from
in-place edits of the live graph) and compares in full.

Run: QUILTRA_PYDIR=build/dev/python python3 bench/bench_editor_state.py
"""
import copy
import os
import statistics
import sys
import time
import tracemalloc

if os.environ.get("QUILTRA_PYDIR"):
    sys.path.insert(0, os.environ["QUILTRA_PYDIR"])

from quiltra.node_editor.history import UndoRedo  # noqa: E402
from quiltra.node_editor.state import GraphState  # noqa: E402
from quiltra.node_editor.widget import NodeGraphEditor  # noqa: E402
from quiltra.widgets.base import WidgetRenderContext  # noqa: E402

RUNS = 9


class PeerEditor:
    """The same three per-frame steps in plain Python."""

    def __init__(self, registry):
        self.title, self.state_key, self.registry = "Node Graph", "graph", registry
        self._attr_in_idx, self._attr_out_idx = {}, {}

    def _key(self, prefix, ctx):
        return f"{prefix}{int(ctx.entity)}:{self.title}:{self.state_key}"

    def _get_registry(self):
        reg = self.registry
        if not reg.has("note"):
            raise AssertionError
        if not reg.has("reroute"):
            raise AssertionError
        return reg

    def _get_state(self, ctx):
        k = self._key("__node_graph__:", ctx)
        v = ctx.state.get(k)
        if not isinstance(v, GraphState):
            v = GraphState()
            ctx.state[k] = v
        h = ctx.state.get(self._key("__node_graph_history__:", ctx))
        if not isinstance(h, UndoRedo) or h.current is None:
            raise AssertionError
        return v

    def _rebuild_attr_index(self, st):
        self._attr_in_idx.clear()
        self._attr_out_idx.clear()
        for node in st.nodes.values():
            nid = int(node.id)
            for name, aid in node.in_attr.items():
                self._attr_in_idx[int(aid)] = (nid, str(name))
            for name, aid in node.out_attr.items():
                self._attr_out_idx[int(aid)] = (nid, str(name))


def frame_us(editor, ctx, n=200):
    def one():
        t0 = time.perf_counter()
        for _ in range(n):
            editor._get_registry()
            st = editor._get_state(ctx)
            editor._rebuild_attr_index(st)
        return (time.perf_counter() - t0) / n * 1e6
    return statistics.median(one() for _ in range(RUNS))


def floor_us(ctx, n=200):
    state, k = ctx.state, "__node_graph__:1:Node Graph:graph"

    def one():
        t0 = time.perf_counter()
        for _ in range(n):
            state.get(k)
            state.get(k)
        return (time.perf_counter() - t0) / n * 1e6
    return statistics.median(one() for _ in range(RUNS))


def peer_max_ids(st):
    """What the allocator reads before it takes ids: the largest node and attribute ids."""
    mn, ma = 0, 99
    for k, node in st.nodes.items():
        mn = max(mn, int(k), node.id)
        for aid in node.in_attr.values():
            ma = max(ma, aid)
        for aid in node.out_attr.values():
            ma = max(ma, aid)
    return mn, ma


def alloc_us(editor, st, node_def, n=20):
    def one():
        t0 = time.perf_counter()
        for _ in range(n):
            editor._alloc_node(st, node_def)
        return (time.perf_counter() - t0) / n * 1e6
    return statistics.median(one() for _ in range(RUNS))


def peer_scan_us(st, n=20):
    def one():
        t0 = time.perf_counter()
        for _ in range(n):
            peer_max_ids(st)
        return (time.perf_counter() - t0) / n * 1e6
    return statistics.median(one() for _ in range(RUNS))


class PeerHistory:
    """Deep copies in, equality in full."""

    def __init__(self, snap, limit=200):
        self.limit, self.current, self.undo, self.redo = limit, copy.deepcopy(snap), [], []

    def commit(self, snap):
        if self.current == snap:
            return
        new = copy.deepcopy(snap)
        self.undo.append(self.current)
        self.undo = self.undo[-self.limit:]
        self.current = new
        self.redo.clear()


def big_graph(n):
    nodes = [{"id": i, "type": "src", "label": f"Source {i}", "pos": [float(i % 30) * 150.0, float(i // 30) * 100.0],
              "in_attr": {"x": 98 + 2 * i}, "out_attr": {"value": 99 + 2 * i}, "params": {"k": 1.0, "v": [1.0, 2.0]}}
             for i in range(1, n + 1)]
    links = [{"id": 1000 + i, "start_attr": 99 + 2 * i, "end_attr": 100 + 2 * i} for i in range(1, n)]
    return GraphState.from_dict({"nodes": nodes, "links": links})


def undo_steps(n, commit, steps=20):
    """Median ms of one step and kept bytes per step, each step moving one node of st."""
    st = big_graph(n)
    commit = commit(st)
    ids = list(st.nodes)

    def move(k):
        node = st.nodes[ids[(k * 7919) % len(ids)]]
        node.pos = (node.pos[0] + 1.0, node.pos[1])

    times = []
    for k in range(steps):
        move(k)
        t0 = time.perf_counter()
        commit()
        times.append((time.perf_counter() - t0) * 1e3)
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    for k in range(steps):
        move(steps + k)
        commit()
    kept = (tracemalloc.get_traced_memory()[0] - before) / steps
    tracemalloc.stop()
    return statistics.median(times), kept


def ours_commit(st):
    ed = NodeGraphEditor()
    ctx = WidgetRenderContext(imgui=None, theme=None, tile_id="t", entity=1, available=(1.0, 1.0), state={},
                              actions=None)
    ctx.state[ed._graph_key(ctx)] = st
    ed._history(ctx, st)
    return lambda: ed._commit(ctx, st)


def peer_commit(st):
    h = PeerHistory(st.to_dict())
    return lambda: h.commit(st.to_dict())


def main():
    print(f"{'nodes':>6} {'quiltra us':>11} {'python peer us':>15} {'peer/ours':>10} {'floor us':>9}")
    for size in (100, 1000, 10000):
        ours = NodeGraphEditor()
        ctx = WidgetRenderContext(imgui=None, theme=None, tile_id="t", entity=1, available=(1.0, 1.0), state={},
                                  actions=None)
        reg = ours._get_registry()
        st = ours._get_state(ctx)
        for _ in range(size):
            ours._alloc_node(st, reg.get("reroute"))
        peer = PeerEditor(reg)
        n = 200 if size < 10000 else 20
        a, b = frame_us(ours, ctx, n), frame_us(peer, ctx, n)
        print(f"{size:>6} {a:>11.1f} {b:>15.1f} {b / a:>10.1f} {floor_us(ctx):>9.2f}")
    print()
    print(f"{'nodes':>6} {'alloc us':>9} {'python scan us':>15} {'peer/ours':>10}")
    for size in (100, 1000, 10000):
        ours = NodeGraphEditor()
        st = GraphState.from_dict({"nodes": [{"id": i, "type": "reroute", "label": "r", "in_attr": {"in": 98 + 2 * i},
                                              "out_attr": {"out": 99 + 2 * i}} for i in range(1, size + 1)],
                                   "links": []})
        rr = ours._get_registry().get("reroute")
        a, b = alloc_us(ours, st, rr), peer_scan_us(st)
        print(f"{size:>6} {a:>9.1f} {b:>15.1f} {b / a:>10.1f}")
    print()
    print("one undo step after a one-node edit: ms per commit (median) and KB kept per step")
    print(f"{'nodes':>6} {'ours ms':>8} {'peer ms':>8} {'peer/ours':>10} {'ours KB':>9} {'peer KB':>9} {'peer/ours':>10}")
    for size in (2000, 20000):
        (oms, okb), (pms, pkb) = undo_steps(size, ours_commit), undo_steps(size, peer_commit)
        okb, pkb = okb / 1024, pkb / 1024
        print(f"{size:>6} {oms:>8.1f} {pms:>8.1f} {pms / oms:>10.1f} {okb:>9.0f} {pkb:>9.0f} {pkb / max(okb, 1e-9):>10.1f}")


if __name__ == "__main__":
    main()
