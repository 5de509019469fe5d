"""Graph files at scale: diff and merge of two 10,000-node, 20,000-link graphs, and load and
save of the same file.

Each node has two inputs and two outputs; every node feeds the next two. Ours edits 5 % of the
nodes' parameters, theirs moves another 5 % and rewires 1,000 links, so the merge is clean.
Peers: json and orjson (orjson in the peers' own virtual environment) on the same file, a bare
Python set difference of the link tuples (the floor of a logical diff), and a textual
`git merge-file` of the same three files against the merge command end to end.

    QUILTRA_PYDIR=build/<name>/python python bench/bench_graph_files.py [--nodes N] [--repeat R]
"""
import argparse
import copy
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
if os.environ.get("QUILTRA_PYDIR"):
    sys.path.insert(0, os.path.abspath(os.environ["QUILTRA_PYDIR"]))
sys.path.insert(0, here)

from peers_venv import peer_python  # noqa: E402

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
    graph_text = st.to_json()
    tuples = lambda g: {(l["start_attr"], l["end_attr"]) for l in g["links"]}

    peer = json.loads(subprocess.run([peer_python(), os.path.join(here, "graph_files_peers.py"), path,
                                      str(args.repeat)], check=True, capture_output=True, text=True).stdout)
    payload = graph_io.dump_graph(st)
    rows = [
        ("diff", median_ms(lambda: diff_graph_dict(base, theirs), args.repeat),
         [("set difference of link tuples", median_ms(lambda: tuples(theirs) - tuples(base), args.repeat))]),
        ("merge", median_ms(lambda: merge_graph_dict(base, ours, theirs), args.repeat), []),
        ("encode (dumps_json)", median_ms(lambda: graph_io.dumps_json(payload), args.repeat),
         [("json.dumps", median_ms(lambda: json.dumps(payload, ensure_ascii=False, sort_keys=True, indent=2),
                                   args.repeat)),
          ("orjson.dumps", peer["dumps"] * 1e3)]),
        ("save_graph_to_file", median_ms(lambda: graph_io.save_graph_to_file(path, st), args.repeat),
         [("orjson.dumps + fsynced write", peer["save_file"] * 1e3)]),
        ("decode (from_json)", median_ms(lambda: GraphState.from_json(graph_text), args.repeat),
         [("json.loads", median_ms(lambda: json.loads(graph_text), args.repeat))]),
        ("load_graph_from_file", median_ms(lambda: graph_io.load_graph_from_file(path), args.repeat),
         [("json.loads of the file", median_ms(lambda: json.loads(open(path, encoding="utf-8").read()), args.repeat)),
          ("orjson.loads of the file", peer["load_file"] * 1e3)]),
    ]

    # The merge command end to end (a new interpreter each time) against a textual merge.
    files = {}
    for name, g in (("base", base), ("ours", ours), ("theirs", theirs)):
        files[name] = os.path.join(folder, name + ".json")
        graph_io.save_graph_to_file(files[name], GraphState.from_dict(g))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(sys.modules["quiltra"].__file__)] +
                                        [p for p in [env.get("PYTHONPATH")] if p])
    out = os.path.join(folder, "merged.json")
    cmd = [sys.executable, "-m", "quiltra.node_editor.graph_merge", files["base"], files["ours"], files["theirs"], out]
    merge_cmd = median_ms(lambda: subprocess.run(cmd, check=True, env=env, stdout=subprocess.DEVNULL), args.repeat)
    git_out = os.path.join(folder, "git.json")

    def git_merge():
        with open(git_out, "wb") as f:
            subprocess.run(["git", "merge-file", "-p", files["ours"], files["base"], files["theirs"]], stdout=f)

    git_cmd = median_ms(git_merge, args.repeat)
    rows.append(("merge command, end to end", merge_cmd, [("git merge-file", git_cmd)]))

    r = merge_graph_dict(base, ours, theirs)
    print(f"{args.nodes} nodes, {len(base['links'])} links, file {len(text.encode()) / 1e6:.1f} MB, "
          f"merge conflicts {len(r.conflicts)}, median of {args.repeat} (ms)")
    for name, ms, peers in rows:
        line = f"{name:28s} {ms:9.1f}"
        for pname, pms in peers:
            line += f"   {pname}: {pms:8.1f} ({ms / pms:4.2f}x)"
        print(line)
    same = open(path, "rb").read() == json.dumps(payload, ensure_ascii=False, sort_keys=True, indent=2).encode()
    print(f"saved bytes identical to json.dumps: {same}; orjson gives the same bytes: {peer['same_bytes']}")
    save, load = rows[3][1], rows[5][1]
    print(f"goals: save within 2x of orjson: {'met' if save <= 2 * peer['save_file'] * 1e3 else 'NOT met'}; "
          f"load within 2x of orjson: {'met' if load <= 2 * peer['load_file'] * 1e3 else 'NOT met'}; "
          f"merge command no slower than git merge-file: {'met' if merge_cmd <= git_cmd else 'NOT met'}")


if __name__ == "__main__":
    main()
