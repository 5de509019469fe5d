import copy
import json

import pytest

from quiltra.node_editor import graph_diff as gd
from quiltra.node_editor import graph_io
from quiltra.node_editor.graph_diff import LinkRef, MergeConflict, merge_graph_dict
from quiltra.node_editor.state import GraphState


def N(nid, label="n", ins=(), outs=(), params=None, **extra):
    return dict(id=nid, label=label, type=extra.pop("type", "op"), ins=list(ins), outs=list(outs),
                params=params or {}, extra=extra)


def G(*nodes, links=(), first_attr=100, link_ids=None, **top):
    """Graph dictionary from node specs and (src, out_port, dst, in_port) links."""
    attr = first_attr
    where, out_nodes = {}, []
    for n in nodes:
        ins, outs = {}, {}
        for p in n["ins"]:
            ins[p] = where[(n["id"], "in", p)] = attr
            attr += 1
        for p in n["outs"]:
            outs[p] = where[(n["id"], "out", p)] = attr
            attr += 1
        out_nodes.append(dict(id=n["id"], type=n["type"], label=n["label"], pos=[0.0, 0.0], in_attr=ins,
                              out_attr=outs, params=n["params"], **n["extra"]))
    out_links = []
    for i, (s, sp, d, dp) in enumerate(links):
        lid = link_ids[i] if link_ids else 1000 + i
        out_links.append(dict(id=lid, start_attr=where[(s, "out", sp)], end_attr=where[(d, "in", dp)]))
    return dict(nodes=out_nodes, links=out_links, counters=dict(next_node_id=50, next_attr_id=attr, next_link_id=9999), **top)


def labels(result):
    return {n["id"]: n["label"] for n in result.graph["nodes"]}


def refs(result):
    return gd._extract_link_refs(result.graph)


def doc(g, nid):
    return gd._extract_node_docs(g)[nid] if g is not None else None


# ---- nodes --------------------------------------------------------------------------------

# Each side holds node 5 as labelled ("B" is base's version) or not at all. Expected: the
# merged label under prefer ours / prefer theirs, and whether a conflict is recorded.
NODE_ROWS = [
    (None, "O", None, "O", "O", False),
    (None, None, "T", "T", "T", False),
    (None, "O", "O", "O", "O", False),
    ("B", None, None, None, None, False),
    ("B", None, "B", None, None, False),
    ("B", None, "T", None, "T", True),
    ("B", "B", None, None, None, False),
    ("B", "O", None, "O", None, True),
    ("B", "O", "O", "O", "O", False),
    ("B", "B", "T", "T", "T", False),
    ("B", "O", "B", "O", "O", False),
    ("B", "O", "T", "O", "T", True),
]


@pytest.mark.parametrize("b, o, t, want_ours, want_theirs, conflicted", NODE_ROWS)
@pytest.mark.parametrize("prefer", ["ours", "theirs"])
def test_node_rules(b, o, t, want_ours, want_theirs, conflicted, prefer):
    keep = G(N(1, "keep"))
    side = lambda label: G(N(1, "keep"), N(5, label, ins=["x"])) if label else keep
    base, ours, theirs = side(b), side(o), side(t)
    r = merge_graph_dict(base, ours, theirs, prefer=prefer)
    want = want_ours if prefer == "ours" else want_theirs
    assert labels(r) == ({1: "keep", 5: want} if want else {1: "keep"})
    expected = (MergeConflict("node", "5", o and doc(ours, 5), t and doc(theirs, 5)),) if conflicted else ()
    assert r.conflicts == expected


@pytest.mark.parametrize("prefer, kept, moved", [("ours", "A", "Z"), ("theirs", "Z", "A")])
def test_nodes_both_branches_added_under_one_id_are_both_kept(prefer, kept, moved):
    base = G(N(1, "src", outs=["out"]), N(9, "old"))
    ours = G(N(1, "src", outs=["out"]), N(9, "old"), N(10, "A", ins=["in"]), links=[(1, "out", 10, "in")])
    theirs = G(N(1, "src", outs=["out"]), N(9, "old"), N(10, "Z", ins=["x"]), links=[(1, "out", 10, "x")])
    r = merge_graph_dict(base, ours, theirs, prefer=prefer)
    assert r.conflicts == ()
    assert labels(r) == {1: "src", 9: "old", 10: kept, 11: moved}
    port = {"A": "in", "Z": "x"}
    assert refs(r) == {LinkRef(1, "out", 10, port[kept]), LinkRef(1, "out", 11, port[moved])}
    assert r.graph["counters"]["next_node_id"] == 12


# Keys beyond the node fields ("color" here) never make two nodes differ: they are merged key by
# key on their own (one side's change stands, a clash takes the preferred side's value) and give
# no conflict. Each row: base, ours, theirs as (label, color) with None for "no such key" and
# "gone" for "no such node"; the merged node's (label, color) under prefer ours and prefer theirs;
# whether a node conflict is recorded.
EXTRA_ROWS = [
    (("a", "red"), ("a", "red"), ("a", "blue"), ("a", "blue"), ("a", "blue"), False),
    (("a", "red"), ("a", "green"), ("a", "yellow"), ("a", "green"), ("a", "yellow"), False),
    (("a", "red"), ("a", "red"), ("a", None), ("a", None), ("a", None), False),
    (("a", None), ("a", "green"), ("a", None), ("a", "green"), ("a", "green"), False),
    (("a", "red"), ("a2", "red"), ("a", "blue"), ("a2", "blue"), ("a2", "blue"), False),
    ("gone", ("a", "green"), ("a", "yellow"), ("a", "green"), ("a", "yellow"), False),
    (("a", "red"), ("a2", "green"), ("a3", "yellow"), ("a2", "green"), ("a3", "yellow"), True),
    (("a", "red"), ("a2", "green"), "gone", ("a2", "green"), None, True),
]


@pytest.mark.parametrize("b, o, t, want_ours, want_theirs, conflicted", EXTRA_ROWS)
@pytest.mark.parametrize("prefer", ["ours", "theirs"])
def test_unknown_node_fields_are_merged_on_their_own(b, o, t, want_ours, want_theirs, conflicted, prefer):
    def side(v):
        nodes = [N(1, "keep", color="red")]
        if v != "gone":
            label, color = v
            nodes.append(N(2, label, **({} if color is None else {"color": color})))
        return G(*nodes)

    base, ours, theirs = side(b), side(o), side(t)
    r = merge_graph_dict(base, ours, theirs, prefer=prefer)
    want = want_ours if prefer == "ours" else want_theirs
    got = {n["id"]: (n["label"], n.get("color")) for n in r.graph["nodes"]}
    assert got == ({1: ("keep", "red"), 2: want} if want else {1: ("keep", "red")})
    expected = (MergeConflict("node", "2", doc(ours, 2) if o != "gone" else None,
                              doc(theirs, 2) if t != "gone" else None),) if conflicted else ()
    assert r.conflicts == expected


@pytest.mark.parametrize("prefer", ["ours", "theirs"])
def test_unknown_graph_keys_are_kept_and_merged(prefer):
    base = G(meta={"v": 1}, notes="n")
    r = merge_graph_dict(base, G(meta={"v": 1}, notes="n", extra=[1]), G(meta={"v": 2}, notes="n"), prefer=prefer)
    assert r.graph["meta"] == {"v": 2} and r.graph["notes"] == "n" and r.graph["extra"] == [1]
    clash = merge_graph_dict(base, G(meta={"v": 3}), G(meta={"v": 4}, notes="n"), prefer=prefer)
    assert clash.graph["meta"] == ({"v": 3} if prefer == "ours" else {"v": 4})
    assert "notes" not in clash.graph
    assert clash.conflicts == ()


@pytest.mark.parametrize("versioned", [("base",), ("ours",), ("theirs",), ("base", "ours", "theirs")])
def test_a_bare_graphs_version_members_stay_with_its_file(tmp_path, versioned):
    # They used to ride along as another writer's keys; a bare file of the merged graph then
    # read as a file wrapper without its graph, and the loader refused it.
    def side(name, label):
        top = dict(schema_version=1, graph_version=1) if name in versioned else {}
        return G(N(1, label=label, outs=["out"]), N(2, ins=["in"]), links=[(1, "out", 2, "in")], meta={"by": name},
                 **top)
    r = merge_graph_dict(side("base", "b"), side("ours", "o"), side("theirs", "b"))
    assert not {"schema_version", "graph_version"} & set(r.graph)
    assert r.graph["meta"] == {"by": "ours"}                  # other writers' keys still ride along
    bare = tmp_path / "merged.json"
    bare.write_text(json.dumps(r.graph), encoding="utf-8")
    st = graph_io.load_graph_from_file(str(bare))
    assert sorted(st.nodes) == [1, 2] and st.nodes[1].label == "o" and len(st.links) == 1


@pytest.mark.parametrize("prefer", ["ours", "theirs"])
def test_unknown_link_keys_ride_along_without_a_conflict(prefer):
    def side(color):
        g = G(*PARTS, links=[(1, "out", 3, "in")])
        g["links"][0]["color"] = color
        return g

    r = merge_graph_dict(side("red"), side("green"), side("blue"), prefer=prefer)
    assert r.conflicts == ()
    assert [l["color"] for l in r.graph["links"]] == ["green" if prefer == "ours" else "blue"]
    assert refs(r) == {LinkRef(1, "out", 3, "in")}


# ---- links --------------------------------------------------------------------------------

PARTS = (N(1, "a", outs=["out"]), N(2, "b", outs=["out"]), N(3, "x", ins=["in"]))


# Base links 1 -> 3; the rewiring side replaces it with 2 -> 3, the other side keeps it. The kept
# link is a conflict whichever way it goes, and it stays only when the keeping side is preferred;
# the input then has two links (the graph takes the later link's value).
@pytest.mark.parametrize("prefer", ["ours", "theirs"])
@pytest.mark.parametrize("rewired_by", ["ours", "theirs"])
def test_a_link_one_side_removed_goes_the_preferred_sides_way(rewired_by, prefer):
    base = G(*PARTS, links=[(1, "out", 3, "in")])
    rewired = G(*PARTS, links=[(2, "out", 3, "in")])
    ours, theirs = (rewired, base) if rewired_by == "ours" else (base, rewired)
    r = merge_graph_dict(base, ours, theirs, prefer=prefer)
    sides = ("removed", "kept") if rewired_by == "ours" else ("kept", "removed")
    assert r.conflicts == (MergeConflict("link", str(LinkRef(1, "out", 3, "in")), *sides),)
    if prefer == rewired_by:
        assert refs(r) == {LinkRef(2, "out", 3, "in")}
    else:
        assert refs(r) == {LinkRef(1, "out", 3, "in"), LinkRef(2, "out", 3, "in")}
        assert len(GraphState.from_dict(r.graph).links) == 2


def test_links_removed_or_added_by_both_sides():
    base = G(*PARTS, links=[(1, "out", 3, "in")])
    both = G(*PARTS, links=[(2, "out", 3, "in")])
    r = merge_graph_dict(base, both, copy.deepcopy(both))
    assert refs(r) == {LinkRef(2, "out", 3, "in")} and r.conflicts == ()
    assert [l["id"] for l in r.graph["links"]] == [1000]


# One side deletes node 3 (and with it its link from 1); the other keeps node 3 as it was or edits
# it, and keeps the link. The link is removed by one side and kept by the other: a link conflict
# after any node conflict, whichever way the node went. It survives only with its node.
@pytest.mark.parametrize("prefer", ["ours", "theirs"])
@pytest.mark.parametrize("deleted_by", ["ours", "theirs"])
@pytest.mark.parametrize("edited", [False, True])
def test_the_links_of_a_node_one_side_deleted(edited, deleted_by, prefer):
    base = G(*PARTS, links=[(1, "out", 3, "in")])
    kept = G(PARTS[0], PARTS[1], N(3, "x edited" if edited else "x", ins=["in"]), links=[(1, "out", 3, "in")])
    deleted = G(PARTS[0], PARTS[1])
    ours, theirs = (deleted, kept) if deleted_by == "ours" else (kept, deleted)
    r = merge_graph_dict(base, ours, theirs, prefer=prefer)
    node_survives = edited and prefer != deleted_by
    assert (3 in labels(r)) == node_survives
    assert refs(r) == ({LinkRef(1, "out", 3, "in")} if node_survives else set())
    sides = ("removed", "kept") if deleted_by == "ours" else ("kept", "removed")
    assert [(c.kind, c.ours, c.theirs) for c in r.conflicts] == (
        [("node",) + ((None, doc(theirs, 3)) if deleted_by == "ours" else (doc(ours, 3), None))] if edited else []
    ) + [("link",) + sides]
    assert r.conflicts[-1].key == str(LinkRef(1, "out", 3, "in"))


@pytest.mark.parametrize("prefer", ["ours", "theirs"])
def test_a_link_added_towards_a_deleted_node_is_dropped_without_a_conflict(prefer):
    base = G(*PARTS)
    deleted = G(PARTS[0], PARTS[1])  # node 3 gone
    linked = G(*PARTS, links=[(1, "out", 3, "in")])
    for ours, theirs in [(deleted, linked), (linked, deleted)]:
        r = merge_graph_dict(base, ours, theirs, prefer=prefer)
        assert 3 not in labels(r) and refs(r) == set() and r.graph["links"] == []
        assert r.conflicts == ()


def test_a_link_to_a_port_the_merged_node_lacks():
    base = G(*PARTS)
    ours = G(PARTS[0], PARTS[1], N(3, "x", ins=["renamed"]))
    theirs = G(*PARTS, links=[(1, "out", 3, "in"), (2, "out", 3, "in")])
    r = merge_graph_dict(base, ours, theirs)
    mp = "missing-port"
    assert r.conflicts == (MergeConflict("link", str(LinkRef(1, "out", 3, "in")), mp, mp),
                           MergeConflict("link", str(LinkRef(2, "out", 3, "in")), mp, mp))
    assert r.graph["links"] == [] and r.graph["counters"]["next_link_id"] == 1000
    ours2 = G(PARTS[0], PARTS[1], N(3, "x", ins=["in"]), N(4, "y", ins=["in"]), links=[(2, "out", 4, "in")])
    theirs2 = G(PARTS[0], PARTS[1], N(3, "x", ins=["gone"]), links=[(1, "out", 3, "gone")])
    r2 = merge_graph_dict(G(PARTS[0], PARTS[1], N(3, "x", ins=["gone"])), ours2, theirs2)
    # The left-out link takes no id: the other one is 1000.
    assert [c.ours for c in r2.conflicts] == [mp] and [l["id"] for l in r2.graph["links"]] == [1000]


# ---- the merged dictionary ------------------------------------------------------------------


def test_merging_a_graph_with_itself_normalises_it():
    g = G(N(2, "sum", ins=["items", "b"], outs=["out"]), N(1, "one", outs=["v"]), N(7, "two", outs=["v"]),
          links=[(7, "v", 2, "items"), (1, "v", 2, "items")], first_attr=500, link_ids=[1500, 1600])
    r = merge_graph_dict(g, g, g)
    assert r.conflicts == ()
    nodes = {n["id"]: n for n in r.graph["nodes"]}
    assert [n["id"] for n in r.graph["nodes"]] == [1, 2, 7]
    assert nodes[1]["out_attr"] == {"v": 100}
    assert nodes[2]["in_attr"] == {"b": 101, "items": 102} and nodes[2]["out_attr"] == {"out": 103}
    assert nodes[7]["out_attr"] == {"v": 104}
    # Links are numbered in link order, whatever order the file listed them in.
    assert r.graph["links"] == [{"id": 1000, "start_attr": 100, "end_attr": 102},
                                {"id": 1001, "start_attr": 104, "end_attr": 102}]
    assert r.graph["counters"] == {"next_node_id": 8, "next_attr_id": 105, "next_link_id": 1002}
    assert list(nodes[2]) == ["id", "type", "label", "pos", "in_attr", "out_attr", "params"]
    assert gd.diff_graph_dict(g, r.graph).is_empty()


def test_ids_beyond_64_bits_merge_like_small_ones():
    big = 2**70
    base = G(N(big, "a", outs=["out"]), N(big + 1, "b", ins=["in"]), links=[(big, "out", big + 1, "in")],
             first_attr=2**80)
    theirs = G(N(big, "a2", outs=["out"]), N(big + 1, "b", ins=["in"]), links=[(big, "out", big + 1, "in")],
               first_attr=2**80 + 7)
    r = merge_graph_dict(base, base, theirs)
    assert labels(r) == {big: "a2", big + 1: "b"} and r.conflicts == ()
    assert refs(r) == {LinkRef(big, "out", big + 1, "in")}
    assert r.graph["counters"]["next_node_id"] == big + 2
    assert gd.diff_graph_dict(base, theirs).nodes_changed == (big,)


def test_empty_graphs():
    r = merge_graph_dict({}, {"graph": {}}, {"nodes": [], "links": []})
    assert r.graph == {"nodes": [], "links": [],
                       "counters": {"next_node_id": 1, "next_attr_id": 100, "next_link_id": 1000}}
    assert r.conflicts == ()


def test_parameters_are_shared_and_inputs_untouched():
    shared = [1, 2]
    base = G(N(1, "a"))
    theirs = G(N(1, "a", params={"z": 1, "list": shared, "A": 0}))
    before = copy.deepcopy((base, theirs))
    r = merge_graph_dict(base, base, theirs)
    params = r.graph["nodes"][0]["params"]
    assert list(params) == ["A", "list", "z"] and params["list"] is shared
    assert (base, theirs) == before


# Small graphs whose link lists run in other orders than the link order (output node, output
# port, input node, input port). Each case: base, ours, theirs; the merged links by id from 1000;
# the conflicts in order. The outcome is the same under either preference.
SRC = (N(1, "a", outs=["out"]), N(2, "b", outs=["out"]))
SINKS = (N(3, "x", ins=["a", "in"]), N(4, "y", ins=["in"]))
ORDER_CASES = {
    "a graph merged with itself": (
        G(N(2, "sum", ins=["items"]), N(1, "one", outs=["v"]), N(7, "two", outs=["v"]),
          links=[(7, "v", 2, "items"), (1, "v", 2, "items")], link_ids=[1600, 1500]),
        None, None,
        [(1, "v", 2, "items"), (7, "v", 2, "items")], []),
    "links added on both sides": (
        G(*SRC, *SINKS),
        G(*SRC, *SINKS, links=[(2, "out", 4, "in"), (1, "out", 3, "a")]),
        G(*SRC, *SINKS, links=[(2, "out", 3, "in"), (1, "out", 4, "in")]),
        [(1, "out", 3, "a"), (1, "out", 4, "in"), (2, "out", 3, "in"), (2, "out", 4, "in")], []),
    "links to a port the merged node lacks take no id": (
        G(*SRC, *SINKS),
        G(*SRC, N(3, "x", ins=["a", "renamed"]), SINKS[1]),
        G(*SRC, *SINKS, links=[(2, "out", 4, "in"), (2, "out", 3, "in"), (1, "out", 4, "in"), (1, "out", 3, "in")]),
        [(1, "out", 4, "in"), (2, "out", 4, "in")],
        [("link", (1, "out", 3, "in")), ("link", (2, "out", 3, "in"))]),
    "node conflicts by id, then missing ports by link": (
        G(*SRC, *SINKS, N(9, "q"), N(8, "p")),
        G(*SRC, N(3, "x", ins=["a", "renamed"]), SINKS[1], N(9, "q1"), N(8, "p1"),
          links=[(2, "out", 3, "a")]),
        G(*SRC, *SINKS, N(9, "q2"), N(8, "p2"), links=[(2, "out", 3, "in"), (1, "out", 3, "in")]),
        [(2, "out", 3, "a")],
        [("node", "8"), ("node", "9"), ("link", (1, "out", 3, "in")), ("link", (2, "out", 3, "in"))]),
}


@pytest.mark.parametrize("prefer", ["ours", "theirs"])
@pytest.mark.parametrize("case", ORDER_CASES)
def test_the_merge_orders_links_and_conflicts_by_link_order(case, prefer):
    base, ours, theirs, links, conflicts = ORDER_CASES[case]
    ours, theirs = ours or base, theirs or base
    r = merge_graph_dict(base, ours, theirs, prefer=prefer)
    where = {}
    for n in r.graph["nodes"]:
        where.update({a: (n["id"], p) for p, a in n["out_attr"].items()})
        where.update({a: (n["id"], p) for p, a in n["in_attr"].items()})
    got = [(l["id"],) + where[l["start_attr"]] + where[l["end_attr"]] for l in r.graph["links"]]
    assert got == [(1000 + i,) + l for i, l in enumerate(links)]
    assert r.graph["counters"]["next_link_id"] == 1000 + len(links)
    assert [(c.kind, c.key) for c in r.conflicts] == [
        (kind, key if isinstance(key, str) else str(LinkRef(*key))) for kind, key in conflicts]
    assert all(c.ours == c.theirs == "missing-port" for c in r.conflicts if c.kind == "link")


# Node conflicts by id; then links ours removed and theirs kept; then links ours kept and theirs
# removed; then links naming a missing port; each group in link order, which is not the order
# of the groups here (1 -> 3 comes before 1 -> 4, which comes before 2 -> 3).
@pytest.mark.parametrize("prefer", ["ours", "theirs"])
def test_conflicts_come_in_a_fixed_order(prefer):
    sink = N(4, "y", ins=["in"])
    both = [(1, "out", 3, "in"), (2, "out", 3, "in")]
    base = G(*PARTS, sink, N(9, "q"), N(8, "p"), links=both)
    ours = G(*PARTS, N(4, "y", ins=["renamed"]), N(9, "q1"), N(8, "p1"), links=[(1, "out", 3, "in")])
    theirs = G(*PARTS, sink, N(9, "q2"), N(8, "p2"), links=[(2, "out", 3, "in"), (1, "out", 4, "in")])
    r = merge_graph_dict(base, ours, theirs, prefer=prefer)
    key = lambda *l: str(LinkRef(*l))
    assert [(c.kind, c.key, c.ours, c.theirs) for c in r.conflicts] == [
        ("node", "8", doc(ours, 8), doc(theirs, 8)), ("node", "9", doc(ours, 9), doc(theirs, 9)),
        ("link", key(2, "out", 3, "in"), "removed", "kept"),
        ("link", key(1, "out", 3, "in"), "kept", "removed"),
        ("link", key(1, "out", 4, "in"), "missing-port", "missing-port")]
    kept = (1, "out", 3, "in") if prefer == "ours" else (2, "out", 3, "in")
    assert refs(r) == {LinkRef(*kept)}


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"prefer": "Ours"}, ValueError, "prefer must be 'ours' or 'theirs'"),
        ({"prefer": ""}, ValueError, "prefer must be 'ours' or 'theirs'"),
        ({"prefer": 1}, TypeError, "Argument 'prefer' has incorrect type (expected str, got int)"),
        ({"prefer": None}, TypeError, "Argument 'prefer' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_prefer_is_checked_first(kwargs, error, message):
    with pytest.raises(error) as info:
        merge_graph_dict(None, None, None, **kwargs)
    assert str(info.value) == message


def test_argument_forms():
    with pytest.raises(TypeError):
        merge_graph_dict({}, {}, {}, "ours")
    with pytest.raises(TypeError, match="^graph payload must be a dict$"):
        merge_graph_dict({}, [], None)
    r = merge_graph_dict(base={}, ours={}, theirs={})
    assert r.graph["links"] == []


def test_rebuild_attr_ids_numbers_ports_densely():
    docs = gd._extract_node_docs(G(N(3, ins=["b", "a"], outs=["o"]), N(1, outs=["z"])))
    node_dicts, lookup, next_attr = gd._rebuild_attr_ids(docs)
    assert list(node_dicts) == [1, 3]
    assert lookup == {(1, "out", "z"): 100, (3, "in", "a"): 101, (3, "in", "b"): 102, (3, "out", "o"): 103}
    assert next_attr == 104
    assert gd._rebuild_attr_ids({}) == ({}, {}, 100)
    with pytest.raises(TypeError):
        gd._rebuild_attr_ids([])
