"""Deleting a selection in the node editor: 1,000 selected nodes of a 10,000-node chain.

Ours: NodeGraphEditor._delete_selected in a real headless Dear ImGui frame (the nodes, their
index entries and every link touching them go, then the one undo commit). Peer: the same
delete written in plain Python over the same graph (pop the nodes, filter the links once,
take the undo snapshot with GraphState.to_dict). Also shown: the selection removed node by node
with _remove_node, as the editor did before, for reference.

    QUILTRA_PYDIR=build/<name>/python python bench/bench_node_editor_delete.py [--nodes N] [--selected K] [--repeat R]
"""
import argparse
import os
import statistics
import sys
import time

if os.environ.get("QUILTRA_PYDIR"):
    sys.path.insert(0, os.path.abspath(os.environ["QUILTRA_PYDIR"]))

import benchlib  # noqa: E402
import imgui  # noqa: E402
from bench_node_editor import editor_with_graph  # noqa: E402

W, H = 1600.0, 1000.0


def selection(st, k):
    """Every (n / k)-th node: spread over the chain, so each one cuts two links."""
    ids = sorted(st.nodes)
    step = max(1, len(ids) // k)
    return ids[::step][:k]


def ours_once(n, k):
    """(the whole delete, the undo commit alone on the graph left)"""
    ed, ctx = editor_with_graph(n)
    st = ed._get_state(ctx)
    ed._set_selected_node_ids(ctx, selection(st, k))
    out = {}

    def draw():
        t0 = time.perf_counter()
        ed._delete_selected(ctx, st, imgui.imnodes)
        out["s"] = time.perf_counter() - t0
    benchlib.window_frame(draw, W, H)
    assert len(st.nodes) == n - k
    # One more edit of the same graph, to time its undo step by itself.
    ed._remove_node(st, next(iter(st.nodes)))
    t0 = time.perf_counter()
    ed._commit(ctx, st)
    return out["s"], time.perf_counter() - t0


def one_by_one_once(n, k):
    ed, ctx = editor_with_graph(n)
    st = ed._get_state(ctx)
    sel = selection(st, k)
    t0 = time.perf_counter()
    for nid in sorted(sel, reverse=True):
        ed._remove_node(st, nid)
    ed._commit(ctx, st)
    return time.perf_counter() - t0


def peer_once(n, k):
    ed, ctx = editor_with_graph(n)
    st = ed._get_state(ctx)
    sel = selection(st, k)
    t0 = time.perf_counter()
    gone = set()
    for nid in sorted(set(sel), reverse=True):
        node = st.nodes.pop(nid, None)
        if node is not None:
            gone.update(node.in_attr.values())
            gone.update(node.out_attr.values())
    st.links = {lid: link for lid, link in st.links.items()
                if link.start_attr not in gone and link.end_attr not in gone}
    snapshot = st.to_dict()
    elapsed = time.perf_counter() - t0
    assert len(snapshot["nodes"]) == n - k
    return elapsed


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=10000)
    ap.add_argument("--selected", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args(argv)
    n, k = args.nodes, args.selected
    imgui.CreateContext()
    imgui.imnodes.CreateContext()
    benchlib.headless_io(W, H)
    runs = [ours_once(n, k) for _ in range(args.repeat)]
    ours_s = statistics.median(r[0] for r in runs)
    commit_s = statistics.median(r[1] for r in runs)
    peer_s = statistics.median(peer_once(n, k) for _ in range(args.repeat))
    single_s = statistics.median(one_by_one_once(n, k) for _ in range(max(1, args.repeat // 3)))
    print(f"delete {k} selected of {n} nodes (chain), median of {args.repeat} (ms)")
    print(f"  ours (_delete_selected, one undo commit)     {ours_s * 1e3:9.2f}")
    print(f"  peer (plain Python, links filtered once)     {peer_s * 1e3:9.2f}   peer/ours {peer_s / ours_s:5.2f}")
    print(f"  of which the undo commit of the graph left    {commit_s * 1e3:9.2f}   (one step, as after any edit)")
    print(f"  node by node (_remove_node each, reference)  {single_s * 1e3:9.2f}")
    print(f"goal: under 50 ms: {'met' if ours_s < 0.050 else 'NOT met'} ({ours_s * 1e3:.2f} ms)")


if __name__ == "__main__":
    main()
