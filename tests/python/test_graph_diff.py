import copy
import dataclasses

import pytest

from quiltra.node_editor import graph_diff as gd
from quiltra.node_editor.graph_diff import GraphDiff, LinkRef, NodeDoc, diff_graph_dict


def node(nid, type_="op", ins=(), outs=(), **extra):
    """A node dictionary whose ports get attribute ids 100 * nid + i."""
    d = {"id": nid, "type": type_, "label": type_, "pos": [0.0, 0.0], "params": {}}
    d["in_attr"] = {p: 100 * nid + i for i, p in enumerate(ins)}
    d["out_attr"] = {p: 100 * nid + 50 + i for i, p in enumerate(outs)}
    d.update(extra)
    return d


def link(g, src, out_port, dst, in_port, lid=None):
    a2p = {}
    for n in g["nodes"]:
        for p, a in n["in_attr"].items():
            a2p[(n["id"], "in", p)] = a
        for p, a in n["out_attr"].items():
            a2p[(n["id"], "out", p)] = a
    lid = lid if lid is not None else 1000 + len(g["links"])
    g["links"].append({"id": lid, "start_attr": a2p[(src, "out", out_port)], "end_attr": a2p[(dst, "in", in_port)]})


@pytest.fixture
def chain():
    """source(1) -> scale(2) -> sink(3), plus an unlinked note(10)."""
    g = {
        "nodes": [
            node(1, "source", outs=["out"], params={"value": 1}),
            node(2, "scale", ins=["x"], outs=["y"], params={"k": 2.0}, pos=[5, 6]),
            node(3, "sink", ins=["a", "b"]),
            node(10, "note"),
        ],
        "links": [],
        "counters": {"next_node_id": 11, "next_attr_id": 400, "next_link_id": 1002},
    }
    link(g, 1, "out", 2, "x")
    link(g, 2, "y", 3, "a")
    return g


def renumbered(g, shift=7):
    """The same graph saved again: other attribute and link ids, lists reversed."""
    h = copy.deepcopy(g)
    for n in h["nodes"]:
        n["in_attr"] = {p: a + shift for p, a in n["in_attr"].items()}
        n["out_attr"] = {p: a + shift for p, a in n["out_attr"].items()}
    for l in h["links"]:
        l["start_attr"] += shift
        l["end_attr"] += shift
        l["id"] += 500
    h["nodes"].reverse()
    h["links"].reverse()
    h["counters"] = {"next_node_id": 99}
    return h


def test_renumbered_reordered_and_wrapped_copies_are_equal(chain):
    assert diff_graph_dict(chain, chain).is_empty()
    assert diff_graph_dict(chain, renumbered(chain)).is_empty()
    wrapped = {"schema_version": 7, "graph_version": 9, "graph": renumbered(chain)}
    assert diff_graph_dict(chain, wrapped).is_empty()


def test_report_of_added_removed_and_changed(chain):
    b = copy.deepcopy(chain)
    b["nodes"] = [n for n in b["nodes"] if n["id"] != 10]
    b["nodes"].append(node(4, "extra", ins=["in"]))
    b["nodes"][1]["params"]["k"] = 3.0
    link(b, 2, "y", 3, "b")
    link(b, 2, "y", 4, "in")
    b["links"] = [l for l in b["links"] if l["id"] != 1000]
    d = diff_graph_dict(chain, b)
    assert d == GraphDiff(
        nodes_added=(4,),
        nodes_removed=(10,),
        nodes_changed=(2,),
        links_added=(LinkRef(2, "y", 3, "b"), LinkRef(2, "y", 4, "in")),
        links_removed=(LinkRef(1, "out", 2, "x"),),
    )
    assert not d.is_empty()


def edit(g, nid, **changes):
    h = copy.deepcopy(g)
    for n in h["nodes"]:
        if n["id"] == nid:
            for k, v in changes.items():
                if v is KeyError:
                    n.pop(k, None)
                else:
                    n[k] = v
    return h


@pytest.mark.parametrize(
    "changes, changed",
    [
        ({"label": "Scale!"}, True),
        ({"type": "mul"}, True),
        ({"pos": [5.0, 6.5]}, True),
        ({"params": {"k": 2.5}}, True),
        ({"params": {"k": 2.0, "new": None}}, True),
        ({"in_attr": {"X": 200}}, True),  # renamed port
        ({"out_attr": {"y": 251, "z": 252}}, True),  # added port
        ({"in_attr": {"x": 999}}, False),  # same port, other attribute id
        ({"pos": [5, 6]}, False),  # ints and floats are the same position
        ({"params": {"k": 2}}, False),  # 2 == 2.0 under host equality
        ({"color": "red", "meta": {"a": 1}}, False),  # keys the diff does not read
    ],
)
def test_what_makes_a_node_changed(chain, changes, changed):
    assert diff_graph_dict(chain, edit(chain, 2, **changes)).nodes_changed == ((2,) if changed else ())


@pytest.mark.parametrize(
    "before, after, changed",
    [
        ([1, 2, 3], "xy", False),  # neither is a pair: both read as the origin
        (None, [0, 0], False),
        (KeyError, [0.0, 0.0], False),
        ((1, 2), [1.0, 2.0], False),  # tuple and list pairs alike
        ([1, 2, 3], [1, 2], True),
    ],
)
def test_positions_that_are_not_pairs_read_as_the_origin(chain, before, after, changed):
    a, b = edit(chain, 2, pos=before), edit(chain, 2, pos=after)
    assert diff_graph_dict(a, b).nodes_changed == ((2,) if changed else ())


def test_label_defaults_and_text_conversion(chain):
    docs = gd._extract_node_docs(edit(chain, 2, label=KeyError, type=5))
    assert docs[2].type == "5" and docs[2].label == "5"
    assert gd._extract_node_docs(edit(chain, 2, label=None))[2].label == "None"


def test_nan_parameters_equal_themselves(chain):
    # A file holding the NaN token, read twice, must not differ from itself.
    a = edit(chain, 2, params={"k": float("nan"), "v": [float("nan")]}, pos=[float("nan"), 1.0])
    b = edit(chain, 2, params={"k": float("nan"), "v": [float("nan")]}, pos=[float("nan"), 1.0])
    assert diff_graph_dict(a, b).is_empty()
    assert diff_graph_dict(a, edit(chain, 2, params={"k": 1.0, "v": [float("nan")]})).nodes_changed == (2,)


@pytest.mark.parametrize(
    "link_dict, counted",
    [
        ({"start_attr": 250, "end_attr": 300}, True),
        ({"start_attr": 300, "end_attr": 250}, True),  # stored from the input side
        ({"start_attr": "250", "end_attr": 300.0}, True),  # converted ids
        ({"start_attr": 200, "end_attr": 300}, False),  # input to input
        ({"start_attr": 250, "end_attr": 150}, False),  # output to output
        ({"start_attr": 250, "end_attr": 12345}, False),  # no such attribute
        ({"end_attr": 300}, False),  # no start
        ({"start_attr": "abc", "end_attr": 300}, False),
        ("not a dict", False),
    ],
)
def test_which_link_dictionaries_are_links(chain, link_dict, counted):
    g = copy.deepcopy(chain)
    g["links"] = [link_dict]
    refs = gd._extract_link_refs(g)
    assert refs == ({LinkRef(2, "y", 3, "a")} if counted else set())


def test_duplicate_links_count_once_and_ids_do_not_matter(chain):
    g = copy.deepcopy(chain)
    g["links"] = g["links"] + [dict(l, id=5000 + i) for i, l in enumerate(g["links"])] + [{"start_attr": 250, "end_attr": 300}]
    assert gd._extract_link_refs(g) == {LinkRef(1, "out", 2, "x"), LinkRef(2, "y", 3, "a")}
    assert diff_graph_dict(chain, g).is_empty()


def test_attribute_ids_as_text_and_bad_ports(chain):
    g = edit(chain, 3, in_attr={"a": "300", "b": "not a number", "c": None})
    assert gd._attr_to_port(g)[300] == (3, "in", "a")
    assert (3, "in", "b") not in gd._attr_to_port(g).values()
    assert diff_graph_dict(chain, g).links_removed == ()


@pytest.mark.parametrize("bad_id", [0, -3, KeyError])
def test_nodes_without_a_positive_id_vanish_with_their_links(chain, bad_id):
    g = edit(chain, 3, id=bad_id)
    d = diff_graph_dict(chain, g)
    assert d.nodes_removed == (3,) and d.links_removed == (LinkRef(2, "y", 3, "a"),)


@pytest.mark.parametrize("given", ["7", 7.9, " 7 "])
def test_node_ids_go_through_integer_conversion(chain, given):
    g = copy.deepcopy(chain)
    g["nodes"].append(node(7, "seven"))
    g["nodes"][-1]["id"] = given
    assert list(gd._extract_node_docs(g))[-1] == int(given)


@pytest.mark.parametrize(
    "bad, error",
    [({"id": "seven"}, ValueError), ({"id": None}, TypeError), ({"id": 1, "pos": ["x", 1]}, ValueError)],
)
def test_unconvertible_ids_and_positions_end_the_diff(chain, bad, error):
    g = copy.deepcopy(chain)
    g["nodes"].append(bad)
    with pytest.raises(error):
        diff_graph_dict(chain, g)


def test_infinite_attribute_id_is_an_overflow_even_where_others_are_skipped(chain):
    with pytest.raises(OverflowError):
        diff_graph_dict(chain, edit(chain, 3, in_attr={"a": float("inf")}))
    g = copy.deepcopy(chain)
    g["links"] = [{"start_attr": float("inf"), "end_attr": 300}]
    with pytest.raises(OverflowError):
        diff_graph_dict(chain, g)


def test_ordering_numeric_ids_and_code_point_ports():
    a = {"nodes": [node(1, outs=["o"])]}
    b = {"nodes": [node(1, outs=["o"]), node(10), node(2), node(3, ins=["a", "B", "é"])], "links": []}
    for port in ["a", "é", "B"]:
        link(b, 1, "o", 3, port)
    d = diff_graph_dict(a, b)
    assert d.nodes_added == (2, 3, 10)
    assert [r.to_port for r in d.links_added] == ["B", "a", "é"]
    assert gd._extract_node_docs(b)[3].in_ports == ("B", "a", "é")


def test_big_integer_ids_are_compared_exactly():
    a = {"nodes": [node(1), {"id": 2**70, "type": "big"}]}
    b = {"nodes": [node(1), {"id": 2**70 + 1, "type": "big"}]}
    d = diff_graph_dict(a, b)
    assert d.nodes_added == (2**70 + 1,) and d.nodes_removed == (2**70,)


def test_duplicate_node_ids_later_content_both_ports(chain):
    g = copy.deepcopy(chain)
    g["nodes"].append(node(3, "sink2", ins=["z"]))  # second entry for id 3, other attribute ids? same base ids
    g["nodes"][-1]["in_attr"] = {"z": 777}
    g["links"].append({"start_attr": 250, "end_attr": 777})
    docs = gd._extract_node_docs(g)
    assert docs[3].type == "sink2" and docs[3].in_ports == ("z",)
    refs = gd._extract_link_refs(g)
    assert LinkRef(2, "y", 3, "a") in refs and LinkRef(2, "y", 3, "z") in refs


@pytest.mark.parametrize("value", [{"a": 1}, None, "nodes", ({"id": 1},)])
def test_node_lists_that_are_not_lists_hold_no_nodes(value):
    assert gd._extract_node_docs({"nodes": value}) == {}
    assert list(gd._iter_nodes({"nodes": value})) == []


def test_iterators_are_lazy_and_skip_non_dicts():
    items = [{"id": 1}, 3, None]
    it = gd._iter_nodes({"nodes": items})
    items.append({"id": 2})
    assert list(it) == [{"id": 1}, {"id": 2}]


def test_payload_and_argument_checks(chain):
    class D(dict):
        pass

    with pytest.raises(TypeError, match="^graph payload must be a dict$"):
        diff_graph_dict([], chain)
    with pytest.raises(TypeError, match="^Expected dict, got D$"):
        diff_graph_dict(chain, {"graph": D(chain)})
    with pytest.raises(TypeError, match=r"^Argument 'g' has incorrect type \(expected dict, got NoneType\)$"):
        gd._iter_links(None)
    with pytest.raises(TypeError):
        gd._extract_node_docs(D())
    assert gd._as_graph_dict({"graph": chain}) is chain
    assert gd._as_graph_dict(chain) is chain


def test_inputs_are_not_modified(chain):
    a, b = copy.deepcopy(chain), edit(chain, 2, label="x")
    a0, b0 = copy.deepcopy(a), copy.deepcopy(b)
    diff_graph_dict(a, b)
    assert a == a0 and b == b0


def test_records_are_frozen_comparable_and_print_their_fields():
    ref = LinkRef(3, "out", 7, "a")
    assert str(ref) == "LinkRef(from_node=3, from_port='out', to_node=7, to_port='a')"
    assert hash(ref) == hash(LinkRef(3, "out", 7, "a")) and ref != (3, "out", 7, "a")
    with pytest.raises(dataclasses.FrozenInstanceError):
        ref.from_node = 4
    assert [f.name for f in dataclasses.fields(NodeDoc)] == [
        "node_id", "type", "label", "pos", "params", "in_ports", "out_ports"]
    assert LinkRef.__doc__ == "Logical link identity (independent of internal attr ids)."
    assert NodeDoc.__doc__ == "Node data relevant for diff/merge (ignores internal attr ids)."
    doc = gd._extract_node_docs({"nodes": [node(1, params={"v": [1]})]})[1]
    with pytest.raises(TypeError):
        hash(doc)  # holds a dictionary
