import json
import os
import re
import subprocess
import sys

import pytest

from quiltra.node_editor import graph_diff, graph_io, graph_merge
from quiltra.node_editor.state import GraphState, Link, NodeInstance


def state(n_nodes=2, links=(), labels=None):
    """Nodes 1..n each with input "in" and output "out"; links as (src, dst) pairs."""
    st = GraphState()
    attr = 100
    for i in range(1, n_nodes + 1):
        label = (labels or {}).get(i, f"n{i}")
        st.nodes[i] = NodeInstance(i, "op", label, (float(i), 0.0), {"in": attr}, {"out": attr + 1}, {"k": i})
        attr += 2
    for j, (s, d) in enumerate(links):
        st.links[1000 + j] = Link(1000 + j, st.nodes[s].out_attr["out"], st.nodes[d].in_attr["in"])
    st.next_node_id, st.next_attr_id, st.next_link_id = n_nodes + 1, attr, 1000 + len(links)
    return st


def save(path, st):
    graph_io.save_graph_to_file(path, st)
    return str(path)


def run_module(module, *args):
    env = dict(os.environ)
    if os.environ.get("QUILTRA_PYDIR"):
        env["PYTHONPATH"] = os.path.abspath(os.environ["QUILTRA_PYDIR"])
    return subprocess.run([sys.executable, "-m", f"quiltra.node_editor.{module}", *args],
                          capture_output=True, env=env, timeout=120)


# ---- diff -----------------------------------------------------------------------------------


def test_diff_of_equal_files(tmp_path, capsys):
    a = save(tmp_path / "a.json", state(3, [(1, 2)]))
    b = save(tmp_path / "b.json", state(3, [(1, 2)]))
    assert graph_diff.main([a, b]) == 0
    assert capsys.readouterr().out == "No changes.\n"


@pytest.mark.parametrize("added, cut", [(20, False), (25, True)])
def test_diff_lists_at_most_twenty_links(tmp_path, capsys, added, cut):
    a = save(tmp_path / "a.json", state(30))
    b = save(tmp_path / "b.json", state(30, [(1, d) for d in range(2, 2 + added)]))
    assert graph_diff.main([a, b]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == f"Links added: {added}"
    assert sum(l.startswith("  + LinkRef(") for l in lines) == 20
    assert (lines[-1] == "  ...") == cut


def test_diff_prints_node_ids_in_full(tmp_path, capsys):
    a = save(tmp_path / "a.json", state(0))
    b = save(tmp_path / "b.json", state(30, [(1, 2)], labels={}))
    big = state(30, [(1, 2)])
    big.nodes[5].label = "changed"
    c = save(tmp_path / "c.json", big)
    graph_diff.main([a, b])
    assert capsys.readouterr().out.splitlines() == [
        "Nodes added: " + str(list(range(1, 31))), "Links added: 1",
        "  + LinkRef(from_node=1, from_port='out', to_node=2, to_port='in')"]
    graph_diff.main([b, c])
    assert capsys.readouterr().out == "Nodes changed: [5]\n"


@pytest.mark.parametrize("args", [[], ["a.json"], ["a", "b", "c"]])
def test_diff_usage(args, capsys):
    assert graph_diff.main(args) == 2
    assert capsys.readouterr().out == "Usage: python -m quiltra.node_editor.graph_diff <a.json> <b.json>\n"


@pytest.mark.parametrize("renamed", [False, True])
def test_diff_refuses_the_git_external_diff_form(tmp_path, capsys, renamed):
    a = save(tmp_path / "a.json", state(1))
    b = save(tmp_path / "b.json", state(2))
    args = ["g.graph.json", a, "0" * 40, "100644", b, "1" * 40, "100644"] + (["h.graph.json", "x"] if renamed else [])
    assert graph_diff.main(args) == 2
    assert capsys.readouterr() == ("Usage: python -m quiltra.node_editor.graph_diff <a.json> <b.json>\n", "")


def test_main_argument_checks(tmp_path):
    a = save(tmp_path / "a.json", state(1))
    argv = [a, a]
    assert graph_diff.main(argv) == 0 and argv == [a, a]
    with pytest.raises(TypeError, match=r"^Argument 'argv' has incorrect type \(expected list, got tuple\)$"):
        graph_diff.main((a, a))
    with pytest.raises(TypeError):
        graph_merge.main((a, a, a))


def test_diff_of_a_missing_file_raises(tmp_path):
    a = save(tmp_path / "a.json", state(1))
    with pytest.raises(FileNotFoundError):
        graph_diff.main([a, str(tmp_path / "missing.json")])


# ---- merge ----------------------------------------------------------------------------------


@pytest.fixture
def triple(tmp_path):
    """base; ours relabels node 1; theirs relabels node 2 (clean) - and a clashing theirs."""
    base = save(tmp_path / "base.json", state(2, [(1, 2)]))
    ours = save(tmp_path / "ours.json", state(2, [(1, 2)], labels={1: "ours"}))
    theirs = save(tmp_path / "theirs.json", state(2, [(1, 2)], labels={2: "theirs"}))
    clash = save(tmp_path / "clash.json", state(2, [(1, 2)], labels={1: "clash"}))
    return base, ours, theirs, clash


def expected_text(base, ours, theirs):
    merged = graph_diff.merge_graph_dict(graph_merge._load_any(base), graph_merge._load_any(ours),
                                         graph_merge._load_any(theirs))
    return json.dumps({"graph": merged.graph}, ensure_ascii=False, sort_keys=True, indent=2)


def test_clean_merge_to_stdout_is_only_the_graph(triple, capsys):
    base, ours, theirs, _ = triple
    assert graph_merge.main([base, ours, theirs]) == 0
    captured = capsys.readouterr()
    assert captured.err == ""
    assert captured.out == expected_text(base, ours, theirs) + "\n"
    doc = json.loads(captured.out)
    assert list(doc) == ["graph"]
    assert {n["id"]: n["label"] for n in doc["graph"]["nodes"]} == {1: "ours", 2: "theirs"}


def test_conflicts_go_to_stdout_before_the_graph_and_exit_zero(triple, capsys):
    base, ours, _, clash = triple
    assert graph_merge.main([base, ours, clash]) == 0
    captured = capsys.readouterr()
    assert captured.err == ""
    assert captured.out == "Conflicts: 1\n- node 1\n" + expected_text(base, ours, clash) + "\n"
    assert json.loads(captured.out.split("\n", 2)[2])["graph"]["nodes"][0]["label"] == "ours"


def test_conflict_list_is_cut_after_twenty(tmp_path, capsys):
    base = save(tmp_path / "b.json", state(21))
    ours = save(tmp_path / "o.json", state(21, labels={i: "o" for i in range(1, 22)}))
    theirs = save(tmp_path / "t.json", state(21, labels={i: "t" for i in range(1, 22)}))
    assert graph_merge.main([base, ours, theirs, str(tmp_path / "out.json")]) == 0
    captured = capsys.readouterr()
    lines = captured.out.splitlines()
    assert captured.err == "" and captured.out.endswith("...\n")
    assert lines[0] == "Conflicts: 21" and len(lines) == 22 and lines[-1] == "..."
    assert lines[1:21] == [f"- node {i}" for i in range(1, 21)]


def test_merge_to_a_file_writes_the_exact_text(triple, tmp_path, capsys):
    base, ours, theirs, _ = triple
    out = tmp_path / "out.json"
    out.write_text("old")
    assert graph_merge.main([base, ours, theirs, str(out)]) == 0
    assert capsys.readouterr().out == ""
    assert out.read_bytes() == expected_text(base, ours, theirs).encode("utf-8")
    st = graph_io.load_graph_from_file(out)
    assert st.nodes[1].label == "ours" and st.nodes[2].label == "theirs"


def test_merge_keeps_fields_it_does_not_know(tmp_path, capsys):
    doc = graph_io.dump_graph(state(1))
    doc["graph"]["nodes"][0]["color"] = "red"
    doc["graph"]["layout"] = {"zoom": 2}
    base = tmp_path / "base.json"
    base.write_text(json.dumps(doc))
    out = tmp_path / "out.json"
    assert graph_merge.main([str(base), str(base), str(base), str(out)]) == 0
    merged = json.loads(out.read_text())
    assert merged["graph"]["nodes"][0]["color"] == "red" and merged["graph"]["layout"] == {"zoom": 2}


@pytest.mark.parametrize("args", [[], ["a", "b"], ["a", "b", "c", "d", "e"]])
def test_merge_usage_goes_to_stdout(args, capsys):
    assert graph_merge.main(args) == 2
    captured = capsys.readouterr()
    assert captured.err == ""
    assert captured.out == ("Usage: python -m quiltra.node_editor.graph_merge "
                            "<base.json> <ours.json> <theirs.json> [out.json]\n")


@pytest.mark.parametrize("bad, error", [
    (None, FileNotFoundError),
    ("", json.JSONDecodeError),
    ("not json", json.JSONDecodeError),
    ('{"graph_version": 9, "graph": {}}', ValueError),
])
@pytest.mark.parametrize("at", [0, 2])
def test_an_unreadable_input_is_raised_and_nothing_is_written(triple, tmp_path, capsys, bad, error, at):
    files = list(triple[:3])
    files[at] = str(tmp_path / "bad.json")
    if bad is not None:
        (tmp_path / "bad.json").write_text(bad)
    out = tmp_path / "out.json"
    out.write_text("keep me")
    with pytest.raises(error):
        graph_merge.main(files + [str(out)])
    assert capsys.readouterr() == ("", "")
    assert out.read_text() == "keep me"


def test_an_unwritable_output_is_raised_after_the_conflicts(triple, tmp_path, capsys):
    base, ours, _, clash = triple
    out = tmp_path / "no" / "such" / "dir" / "out.json"
    with pytest.raises(FileNotFoundError):
        graph_merge.main([base, ours, clash, str(out)])
    assert capsys.readouterr() == ("Conflicts: 1\n- node 1\n", "")
    assert not out.parent.exists()


def test_merge_module_names():
    assert graph_merge.merge_graph_dict is graph_diff.merge_graph_dict
    assert graph_merge.dumps_json is graph_io.dumps_json
    assert graph_merge.load_graph_from_file is graph_io.load_graph_from_file
    assert graph_diff.load_graph_from_file is graph_io.load_graph_from_file


def test_load_any_goes_through_the_graph_model(tmp_path):
    path = tmp_path / "g.json"
    path.write_text(json.dumps({"nodes": [{"id": "3", "type": "t", "pos": [1, 2, 3]}]}))
    g = graph_diff._load_any(path)["graph"]
    assert list(g) == ["nodes", "links", "counters"]
    assert g["nodes"][0]["id"] == 3 and g["nodes"][0]["label"] == "t" and g["nodes"][0]["pos"] == [1.0, 2.0]


# ---- as commands ----------------------------------------------------------------------------


def test_commands_run_with_python_dash_m(triple, tmp_path):
    base, ours, theirs, clash = triple
    r = run_module("graph_diff", base, ours)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"Nodes changed: [1]\n", b"")
    r = run_module("graph_merge", base, ours, theirs)
    assert r.returncode == 0 and r.stderr == b""
    assert r.stdout == expected_text(base, ours, theirs).encode() + b"\n"
    r = run_module("graph_merge", base, ours, clash)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == b"Conflicts: 1\n- node 1\n" + expected_text(base, ours, clash).encode() + b"\n"


@pytest.mark.parametrize("node_id, attr_id, link_id", [(2**40, 500, 1001), (2**70, 2**71, 2**70), (3, -2**63, 1001)])
def test_commands_take_ids_of_any_size(tmp_path, node_id, attr_id, link_id):
    base = state(2, [(1, 2)])
    ours = state(2, [(1, 2)])
    ours.nodes[node_id] = NodeInstance(node_id, "op", "far", (0.0, 0.0), {"in": attr_id}, {"out": 9})
    ours.links[link_id] = Link(link_id, ours.nodes[1].out_attr["out"], attr_id)
    theirs = state(2, [(1, 2)], labels={2: "theirs"})
    paths = [save(tmp_path / f"{name}.json", st) for name, st in (("base", base), ("ours", ours), ("theirs", theirs))]
    r = run_module("graph_diff", paths[0], paths[1])
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout.decode().splitlines() == [
        f"Nodes added: [{node_id}]", "Links added: 1",
        f"  + LinkRef(from_node=1, from_port='out', to_node={node_id}, to_port='in')"]
    out = tmp_path / "merged.json"
    r = run_module("graph_merge", *paths, str(out))
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    merged = graph_io.load_graph_from_file(out)
    assert merged.nodes[node_id].label == "far" and merged.nodes[2].label == "theirs"
    (far_in,) = merged.nodes[node_id].in_attr.values()
    assert [(l.start_attr, l.end_attr) for l in merged.links.values()].count((merged.nodes[1].out_attr["out"], far_in)) == 1


@pytest.mark.parametrize("module, nargs", [("graph_diff", 1), ("graph_diff", 7), ("graph_diff", 9),
                                           ("graph_merge", 2), ("graph_merge", 5)])
def test_commands_usage_with_python_dash_m(module, nargs, tmp_path):
    r = run_module(module, *[str(tmp_path / f"missing{i}.json") for i in range(nargs)])
    assert (r.returncode, r.stderr) == (2, b"")
    assert r.stdout.startswith(f"Usage: python -m quiltra.node_editor.{module} <".encode())
    assert r.stdout.endswith(b"\n") and r.stdout.count(b"\n") == 1


@pytest.mark.parametrize("module, error", [("graph_diff", b"FileNotFoundError"), ("graph_merge", b"JSONDecodeError")])
def test_commands_end_with_a_traceback_on_errors(triple, tmp_path, module, error):
    base, ours, _, clash = triple
    empty = tmp_path / "empty.json"
    empty.write_bytes(b"")
    out = tmp_path / "out.json"
    args = [base, str(tmp_path / "missing.json")] if module == "graph_diff" else [base, ours, str(empty), str(out)]
    r = run_module(module, *args)
    assert r.returncode not in (0, 2) and r.stdout == b""
    assert r.stderr.startswith(b"Traceback (most recent call last):") and error in r.stderr
    assert not out.exists()


def test_commands_write_lone_surrogates_as_escapes(tmp_path):
    # Text json.loads gives for a file's "\ud800"; the child's stdout is a pipe, strict UTF-8.
    base_st = state(2, [(1, 2)])
    ours_st = state(2, [(1, 2)], labels={1: "caf\ud800"})
    ours_st.nodes[2].params["k"] = "\udc01 ü"
    theirs_st = state(2, [(1, 2)], labels={1: "x\udfff"})
    theirs_st.nodes[2].in_attr = {"in\udc80": 104}
    theirs_st.links[1000] = Link(1000, 101, 104)
    base, ours, theirs = (save(tmp_path / f"{n}.json", st) for n, st in
                          (("base", base_st), ("ours", ours_st), ("theirs", theirs_st)))
    text = re.sub("[\ud800-\udfff]", lambda m: "\\u%04x" % ord(m.group()), expected_text(base, ours, theirs))
    r = run_module("graph_merge", base, ours, theirs)
    assert (r.returncode, r.stderr) == (0, b"")
    found = graph_diff.merge_graph_dict(*map(graph_merge._load_any, (base, ours, theirs))).conflicts
    conflicts = "".join(f"- {c.kind} {c.key}\n" for c in found)
    assert len(found) == 4 and "to_port='in\\udc80'" in conflicts
    assert r.stdout == f"Conflicts: 4\n{conflicts}{text}\n".encode()
    out = tmp_path / "out.json"
    r = run_module("graph_merge", base, ours, theirs, str(out))
    assert (r.returncode, r.stderr) == (0, b"")
    assert out.read_bytes() == text.encode()
    merged = graph_io.load_graph_from_file(out)
    assert merged.nodes[1].label == "caf\ud800" and merged.nodes[2].params["k"] == "\udc01 ü"
    r = run_module("graph_diff", ours, theirs)
    assert (r.returncode, r.stderr) == (0, b"")
    assert "  + LinkRef(from_node=1, from_port='out', to_node=2, to_port='in\\udc80')" in r.stdout.decode().splitlines()


# ---- bare files ------------------------------------------------------------------------------


def _write_json(path, obj):
    path.write_text(json.dumps(obj), encoding="utf-8")
    return str(path)


@pytest.mark.parametrize("mod", [graph_diff, graph_merge])
def test_bare_file_version_member_stays_out_of_the_loaded_graph(tmp_path, mod):
    p = _write_json(tmp_path / "bare.json", {"schema_version": 7, "nodes": [{"id": 1, "type": "t"}]})
    assert "schema_version" not in mod._load_any(p)["graph"]


def test_bare_files_differing_only_in_version_member_merge_cleanly(tmp_path):
    nodes = [{"id": 1, "type": "t"}]
    base = _write_json(tmp_path / "base.json", {"nodes": nodes})
    ours = _write_json(tmp_path / "ours.json", {"schema_version": 3, "nodes": nodes})
    theirs = _write_json(tmp_path / "theirs.json", {"schema_version": 4, "nodes": nodes})
    out = tmp_path / "out.json"
    proc = run_module("graph_merge", base, ours, theirs, str(out))
    assert proc.returncode == 0, proc.stderr
    assert "schema_version" not in json.loads(out.read_text(encoding="utf-8"))["graph"]
