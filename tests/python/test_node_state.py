import dataclasses
import json

import pytest

from quiltra.node_editor.state import GraphState, Link, NodeInstance

FRESH = {"nodes": [], "links": [],
         "counters": {"next_node_id": 1, "next_attr_id": 100, "next_link_id": 1000}}


def test_fresh_state_dict_and_empty_dict_read():
    assert GraphState().to_dict() == FRESH
    assert list(GraphState().to_dict()) == ["nodes", "links", "counters"]
    st = GraphState.from_dict({})
    assert st == GraphState()


def test_records_are_dataclasses_link_frozen_instance_mutable():
    n = NodeInstance(1, "t", "L")
    assert n.pos == (0.0, 0.0) and n.params == {} and n.in_attr is not NodeInstance(2, "t", "L").in_attr
    n.label = "M"
    link = Link(1000, 101, 100)
    with pytest.raises(dataclasses.FrozenInstanceError):
        link.id = 5
    assert hash(link) == hash(Link(1000, 101, 100))
    assert [f.name for f in dataclasses.fields(GraphState)] == [
        "nodes", "links", "next_node_id", "next_attr_id", "next_link_id"]


def test_to_dict_orders_converts_and_shares_param_values():
    st = GraphState()
    shared = [1, 2]
    st.nodes[7] = NodeInstance(7, "t", "seven", pos=[1, "2.5"],
                               in_attr={"b": 101.0, "a": "100"}, params={"z": shared, "a": 1})
    st.nodes[2] = NodeInstance(2, "t", "two")
    st.nodes[5] = NodeInstance(7.0, "t", "keyed 5")  # key and id differ: the id is written
    st.links[1001] = Link(1001, 1, 2)
    st.links[1000] = Link(1000, 3, 4)
    d = st.to_dict()
    assert [n["id"] for n in d["nodes"]] == [2, 7, 7]
    assert d["nodes"][2]["label"] == "keyed 5"  # equal ids keep mapping order
    seven = d["nodes"][1]
    assert seven["pos"] == [1.0, 2.5]
    assert list(seven["in_attr"].items()) == [("a", 100), ("b", 101)]
    assert list(seven["params"]) == ["a", "z"] and seven["params"]["z"] is shared
    assert [l["id"] for l in d["links"]] == [1000, 1001]
    shared.append(3)
    assert d["nodes"][1]["params"]["z"] == [1, 2, 3]


@pytest.mark.parametrize("entry,expected", [
    ({"id": 3, "type": "add"}, dict(id=3, type="add", label="add", pos=(0.0, 0.0))),
    ({"id": 3, "pos": None}, dict(label="", pos=(0.0, 0.0))),
    ({"id": 3, "pos": []}, dict(pos=(0.0, 0.0))),
    ({"id": "12", "pos": ["1", 2]}, dict(id=12, pos=(1.0, 2.0))),
    ({"id": 12.9, "label": None}, dict(id=12, label="None")),
    ({"id": 1, "in_attr": {5: "101"}, "out_attr": [1]}, dict(in_attr={"5": 101}, out_attr={})),
])
def test_from_dict_node_entry(entry, expected):
    st = GraphState.from_dict({"nodes": [entry]})
    (node,) = st.nodes.values()
    assert list(st.nodes) == [node.id]
    for k, v in expected.items():
        assert getattr(node, k) == v, k


@pytest.mark.parametrize("entry", [{"id": 0}, {"id": -3}, {}, [1, 2], "x"])
def test_from_dict_drops_bad_node_entries(entry):
    assert GraphState.from_dict({"nodes": [entry], "links": [{"id": 0}, [3]]}) == GraphState()


def test_from_dict_counters_later_duplicates_and_shallow_params():
    params = {"v": [1]}
    st = GraphState.from_dict({
        "nodes": [{"id": 5, "label": "first"}, {"id": 5, "label": "second", "params": params}],
        "links": [{"id": 1000, "start_attr": "101"}, {"id": 1000, "end_attr": 7}],
        "counters": {"next_node_id": 1},
    })
    assert st.nodes[5].label == "second"
    assert st.nodes[5].params == params and st.nodes[5].params is not params
    assert st.nodes[5].params["v"] is params["v"]
    assert st.links == {1000: Link(1000, 0, 7)}
    assert (st.next_node_id, st.next_attr_id, st.next_link_id) == (1, 100, 1000)
    for bad in ([1], 3):
        st = GraphState.from_dict({"counters": bad})
        assert (st.next_node_id, st.next_attr_id, st.next_link_id) == (1, 100, 1000)


@pytest.mark.parametrize("data,error", [
    ({"nodes": [{"id": "x"}]}, ValueError),
    ({"nodes": [{"id": 1, "pos": [1]}]}, IndexError),
    ({"nodes": [{"id": 1, "pos": "x"}]}, ValueError),           # the first element is converted first
    ({"nodes": [{"id": 1, "pos": [None, "x"]}]}, TypeError),
    ({"nodes": [{"id": 1, "in_attr": {"a": "b"}}]}, ValueError),
    ({"counters": {"next_node_id": None}}, TypeError),
    ({"nodes": None}, TypeError),
    ({"links": 3}, TypeError),
])
def test_from_dict_conversion_failures_raise(data, error):
    with pytest.raises(error):
        GraphState.from_dict(data)


@pytest.mark.parametrize("call,arg,name,expected", [
    (GraphState.from_dict, None, "data", "dict"),
    (GraphState.from_dict, [], "data", "dict"),
    (GraphState.from_json, b"{}", "text", "str"),
    (lambda v: GraphState().to_json(indent=v), None, "indent", "int"),
    (lambda v: GraphState().to_json(indent=v), 2.0, "indent", "int"),
])
def test_argument_types(call, arg, name, expected):
    with pytest.raises(TypeError) as e:
        call(arg)
    assert str(e.value) == (f"Argument '{name}' has incorrect type "
                            f"(expected {expected}, got {type(arg).__name__})")


def test_from_dict_refuses_dict_subclass():
    class D(dict):
        pass
    with pytest.raises(TypeError):
        GraphState.from_dict(D())


def test_from_json_errors():
    with pytest.raises(ValueError, match="^GraphState JSON must be an object/dict$"):
        GraphState.from_json("[]")
    with pytest.raises(json.JSONDecodeError):
        GraphState.from_json("{nope")


def test_round_trip_and_json_text():
    st = GraphState(next_node_id=3, next_attr_id=103, next_link_id=1001)
    st.nodes[1] = NodeInstance(1, "src", "caf\u00e9", pos=(1.5, -2.0), out_attr={"out": 100},
                               params={"k": {"b": 1, "a": [1, 2]}})
    st.nodes[2] = NodeInstance(2, "sink", "sink", in_attr={"x": 101}, out_attr={"y": 102})
    st.links[1000] = Link(1000, 100, 101)
    assert GraphState.from_dict(st.to_dict()) == st
    assert GraphState.from_json(st.to_json()) == st
    text = st.to_json()
    assert "caf\u00e9" in text and "\\u00e9" not in text
    assert text == json.dumps(st.to_dict(), indent=2, sort_keys=True, ensure_ascii=False)
    assert text.index('"counters"') < text.index('"links"') < text.index('"nodes"')
    zero = st.to_json(indent=0)
    assert zero.splitlines()[1] == '"counters": {'
    assert not text.endswith("\n")


def test_to_dict_conversion_failures():
    st = GraphState()
    st.nodes[1] = NodeInstance(1, "t", "t", pos=(1.0,))
    with pytest.raises(IndexError):
        st.to_dict()
    st.nodes[1] = NodeInstance(1, "t", "t", params={"f": object()})
    st.to_dict()
    with pytest.raises(TypeError):
        st.to_json()
