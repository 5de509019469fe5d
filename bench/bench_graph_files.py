"""Graph files at scale: diff and merge of two 10,000-node, 20,000-link graphs, and load and
save of the same file.

Each node has two inputs and two outputs; every node feeds the next two. Ours edits 5 % of the
nodes' parameters, theirs moves another 5 % and rewires 1,000 links, so the merge is clean.
Peers: json.loads / json.dumps of the same file (the floor any loader or saver pays), and a
bare Python set difference of the link tuples (the floor of a logical diff).

    python bench/bench_graph_files.py [--nodes N] [--repeat R]
"""
import argparse
import copy
import json
import os
import statistics
import tempfile
import time

from quiltra.node_editor import graph_io
from quiltra.node_editor.graph_diff import diff_graph_dict, merge_graph_dict
from quiltra.node_editor.state import GraphState


def build(n):
    nodes, links = [], []
    attr = 100
    ports = {}
    for i in range(1, n + 1):
        ins = {"a": attr, "b": attr + 1}
        outs = {"x": attr + 2, "y": attr + 3}
        ports[i] = (ins, outs)
        attr += 4
        nodes.append({"id": i, "type": "op", "label": f"node {i}", "pos": [float(i), 0.0],
                      "in_attr": ins, "out_attr": outs, "params": {"k": i, "mode": "fast", "w": [1.0, 2.0]}})
    lid = 1000
    for i in range(1, n + 1):
        for step, (out_port, in_port) in ((1, ("x", "a")), (2, ("y", "b"))):
            j = (i + step - 1) % n + 1
            links.append({"id": lid, "start_attr": ports[i][1][out_port], "end_attr": ports[j][0][in_port]})
            lid += 1
    return {"nodes": nodes, "links": links, "counters": {"next_node_id": n + 1, "next_attr_id": attr, "next_link_id": lid}}


def variants(base):
    ours, theirs = copy.deepcopy(base), copy.deepcopy(base)
    n = len(base["nodes"])
    for i in range(0, n, 20):
        ours["nodes"][i]["params"]["k"] = -1
    for i in range(10, n, 20):
        theirs["nodes"][i]["pos"] = [0.0, 1.0]
    for l in theirs["links"][1:2000:2]:
        l["start_attr"], l["end_attr"] = l["start_attr"] + 1, l["end_attr"] + 1  # y->b instead of x->a
    return ours, theirs


def median_ms(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1000.0)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=10_000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()

    base = build(args.nodes)
    ours, theirs = variants(base)
    st = GraphState.from_dict(base)
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "g.json")
    graph_io.save_graph_to_file(path, st)
    text = open(path, encoding="utf-8").read()
    tuples = lambda g: {(l["start_attr"], l["end_attr"]) for l in g["links"]}

    rows = [
        ("diff", median_ms(lambda: diff_graph_dict(base, theirs), args.repeat),
         "set difference of link tuples", median_ms(lambda: tuples(theirs) - tuples(base), args.repeat)),
        ("merge", median_ms(lambda: merge_graph_dict(base, ours, theirs), args.repeat), None, None),
        ("save", median_ms(lambda: graph_io.save_graph_to_file(path, st), args.repeat),
         "json.dumps", median_ms(lambda: json.dumps(graph_io.dump_graph(st), ensure_ascii=False,
                                                     sort_keys=True, indent=2), args.repeat)),
        ("load", median_ms(lambda: graph_io.load_graph_from_file(path), args.repeat),
         "json.loads", median_ms(lambda: json.loads(text), args.repeat)),
    ]
    r = merge_graph_dict(base, ours, theirs)
    print(f"{args.nodes} nodes, {len(base['links'])} links, file {len(text.encode()) / 1e6:.1f} MB, "
          f"merge conflicts {len(r.conflicts)}, median of {args.repeat}")
    for name, ms, peer, peer_ms in rows:
        line = f"{name:6s} {ms:9.1f} ms"
        if peer:
            line += f"   peer {peer}: {peer_ms:8.1f} ms   ratio {ms / peer_ms:5.1f}x"
        print(line)


if __name__ == "__main__":
    main()
