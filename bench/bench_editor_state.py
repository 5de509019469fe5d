"""Per-frame cost of the node editor's state core at growing graph sizes.

Every frame the editor takes its registry and its graph from the tile's state and rebuilds the
attribute index of the graph. Measured for graphs of 100, 1000 and 10000 nodes (two ports each),
against a Python peer that does the same work the way it reads (a key string per look-up,
isinstance tests, the index emptied and refilled), and the floor of one dict look-up per call.
Medians in microseconds per frame.

Then the cost of one node allocation, which reads the ids in use from the graph as it is (so
that hand edits never make it hand out an id twice), against the same scan in Python.

Run: QUILTRA_PYDIR=build/dev/python python3 bench/bench_editor_state.py
"""
import os
import statistics
import sys
import time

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


if __name__ == "__main__":
    main()
