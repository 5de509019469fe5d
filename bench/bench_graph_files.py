"""Graph files at scale: load and save of a 10,000-node, 20,000-link graph file, and diff, merge
and the merge command on a 2,000-node graph.

Each node has two inputs and two outputs; every node feeds the next two. Ours edits 5 % of the
nodes' parameters, theirs moves another 5 % and rewires 1,000 links that ours kept (1,000 link
conflicts, settled towards ours). Peers: orjson (in the peers' own virtual environment) on the same
file, json from the standard library, a bare Python set difference of the link tuples (the floor
of a logical diff), and a textual `git merge-file` of the same three files. The table gives
ours, the peer, the ratio peer time / our time (above 1: ours faster) and the goal for that
ratio.

    QUILTRA_PYDIR=build/<name>/python python bench/bench_graph_files.py [--nodes N] [--merge-nodes M] [--repeat R]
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
    fn()  # warm-up: buffers, caches, first-use imports
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1000.0)
    return statistics.median(times)


def saved_files(folder, base, ours, theirs):
    files = {}
    for name, g in (("base", base), ("ours", ours), ("theirs", theirs)):
        files[name] = os.path.join(folder, name + ".json")
        graph_io.save_graph_to_file(files[name], GraphState.from_dict(g))
    return files


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=10_000, help="nodes of the graph file that is loaded and saved")
    ap.add_argument("--merge-nodes", type=int, default=2_000, help="nodes of the graphs that are diffed and merged")
    ap.add_argument("--repeat", type=int, default=15)
    args = ap.parse_args()
    repeat = args.repeat

    base = build(args.nodes)
    st = GraphState.from_dict(base)
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "g.json")
    graph_io.save_graph_to_file(path, st)
    text = open(path, encoding="utf-8").read()
    graph_text = st.to_json()
    payload = graph_io.dump_graph(st)
    peer = json.loads(subprocess.run([peer_python(), os.path.join(here, "graph_files_peers.py"), path,
                                      str(repeat)], check=True, capture_output=True, text=True).stdout)

    mbase = build(args.merge_nodes)
    mours, mtheirs = variants(mbase)
    tuples = lambda g: {(l["start_attr"], l["end_attr"]) for l in g["links"]}
    files = saved_files(folder, mbase, mours, mtheirs)
    git_out = os.path.join(folder, "git.json")

    def git_merge():
        with open(git_out, "wb") as f:
            subprocess.run(["git", "merge-file", "-p", files["ours"], files["base"], files["theirs"]], stdout=f)

    # The merge command end to end (a new interpreter each time).
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(sys.modules["quiltra"].__file__)] +
                                        [p for p in [env.get("PYTHONPATH")] if p])
    out = os.path.join(folder, "merged.json")
    cmd = [sys.executable, "-m", "quiltra.node_editor.graph_merge", files["base"], files["ours"], files["theirs"], out]
    git_ms = median_ms(git_merge, repeat)

    n, mn = f"{args.nodes // 1000}k" if args.nodes >= 1000 else str(args.nodes), str(args.merge_nodes)
    size = f"{len(text.encode()) / 1e6:.1f} MB"
    # (row, ours ms, peer, peer ms, goal for peer / ours or None)
    rows = [
        (f"{n}-node graph file save ({size})", median_ms(lambda: graph_io.save_graph_to_file(path, st), repeat),
         "orjson.dumps + fsynced write", peer["save_file"] * 1e3, 0.5),
        ("same, text only (dumps_json)", median_ms(lambda: graph_io.dumps_json(payload), repeat),
         "orjson.dumps", peer["dumps"] * 1e3, 0.8),
        ("same, text from the state (to_json)", median_ms(st.to_json, repeat), "orjson.dumps", peer["dumps"] * 1e3, None),
        ("same, text only", None, "json.dumps",
         median_ms(lambda: json.dumps(payload, ensure_ascii=False, sort_keys=True, indent=2), repeat), None),
        (f"{n}-node graph file load", median_ms(lambda: graph_io.load_graph_from_file(path), repeat),
         "orjson.loads of the file", peer["load_file"] * 1e3, 0.8),
        ("same, decode only (from_json)", median_ms(lambda: GraphState.from_json(graph_text), repeat),
         "json.loads", median_ms(lambda: json.loads(graph_text), repeat), None),
        (f"{mn}-node logical diff", median_ms(lambda: diff_graph_dict(mbase, mtheirs), repeat),
         "set difference of link tuples", median_ms(lambda: tuples(mtheirs) - tuples(mbase), repeat), None),
        (f"{mn}-node three-way merge of dicts", median_ms(lambda: merge_graph_dict(mbase, mours, mtheirs), repeat),
         "git merge-file", git_ms, 1.0),
        ("the merge command on files, end to end",
         median_ms(lambda: subprocess.run(cmd, check=True, env=env, stdout=subprocess.DEVNULL), repeat),
         "git merge-file", git_ms, 0.5),
    ]

    r = merge_graph_dict(mbase, mours, mtheirs)
    print(f"load/save: {args.nodes} nodes, {len(base['links'])} links, file {size}; diff/merge: {args.merge_nodes} "
          f"nodes, {len(mbase['links'])} links, merge conflicts {len(r.conflicts)}; median of {repeat} (ms)")
    print(f"{'row':42s} {'ours':>8s}   {'peer':30s} {'peer':>8s} {'ratio':>6s} {'goal':>6s}")
    for name, ours_ms, pname, pms, goal in rows:
        ours_txt = f"{ours_ms:8.1f}" if ours_ms is not None else f"{'-':>8s}"
        ratio = f"{pms / ours_ms:6.2f}" if ours_ms else f"{'-':>6s}"
        goal_txt = f">= {goal:g}" if goal else ""
        verdict = ("met" if pms / ours_ms >= goal else "NOT met") if goal else ""
        print(f"{name:42s} {ours_txt}   {pname:30s} {pms:8.1f} {ratio} {goal_txt:>6s} {verdict}")
    same = open(path, "rb").read() == json.dumps(payload, ensure_ascii=False, sort_keys=True, indent=2).encode()
    print(f"saved bytes identical to json.dumps: {same}; orjson gives the same bytes: {peer['same_bytes']}")


if __name__ == "__main__":
    main()
