import dataclasses

import pytest

from graph_builders import Graph
from quiltra.node_editor.compile import (GraphCompileResult, GraphCycleError, _build_attr_index,
                                         compile_graph)
from quiltra.node_editor.state import GraphState, Link, NodeInstance


def _graph():
    g = Graph()
    g.define("src", outputs=("out", "alt"))
    g.define("sink", inputs=("a", "b"), outputs=("out",))
    return g


def test_empty_and_unlinked_graphs():
    g = _graph()
    assert compile_graph(g.reg, g.st) == GraphCompileResult((), {})
    for nid in (5, 2, 9):
        g.st.nodes[nid] = NodeInstance(nid, "src", "s")
    plan = compile_graph(g.reg, g.st)
    assert plan.order == (2, 5, 9) and plan.inputs == {}


def test_smallest_ready_id_first():
    g = _graph()
    one, two, three = g.node("sink"), g.node("src"), g.node("src")
    g.link(three, "out", one, "a")
    plan = compile_graph(g.reg, g.st)
    assert plan.order == (2, 3, 1)
    assert plan.inputs == {1: {"a": ((3, "out"),)}}
    assert two not in plan.inputs


def test_duplicate_links_and_multi_port_wiring():
    g = _graph()
    a, b = g.node("src"), g.node("sink")
    g.link(a, "out", b, "a")
    g.link(a, "out", b, "a")
    g.link(a, "alt", b, "b")
    plan = compile_graph(g.reg, st=g.st)
    assert plan.inputs[b] == {"a": ((a, "out"), (a, "out")), "b": ((a, "alt"),)}
    assert plan.order == (a, b)
    assert isinstance(plan.inputs[b], dict) and isinstance(plan.inputs[b]["a"][0], tuple)


@pytest.mark.parametrize("wiring,cycle", [
    ([(1, 1)], (1, 2)),            # self loop, and node 2 downstream of it
    ([(1, 3), (3, 1)], (1, 2, 3)),
])
def test_cycles_report_nodes_left_out(wiring, cycle):
    g = _graph()
    for _ in range(4):
        g.node("sink")
    g.link(1, "out", 2, "a")
    for s, d in wiring:
        g.link(s, "out", d, "b")
    with pytest.raises(GraphCycleError) as e:
        compile_graph(g.reg, g.st)
    assert e.value.cycle_nodes == cycle
    assert str(e.value) == "Graph has cycle(s) involving nodes: " + str(list(cycle))
    assert 4 not in e.value.cycle_nodes


def test_cycle_error_is_a_frozen_exception_that_survives_context_managers():
    import contextlib

    err = GraphCycleError((2, 5))
    assert isinstance(err, Exception) and str(err).endswith("[2, 5]")
    with pytest.raises(dataclasses.FrozenInstanceError):
        err.cycle_nodes = ()

    @contextlib.contextmanager
    def scope():
        yield

    with pytest.raises(GraphCycleError):
        with scope():
            raise err
    err.add_note("note")
    assert err.__notes__ == ["note"]


def test_unregistered_type_fails_before_links():
    g = _graph()
    g.node("src")
    g.st.nodes[9] = NodeInstance(9, "nope", "x")
    g.st.links[1000] = Link(1000, 1, 2)
    with pytest.raises(KeyError) as e:
        compile_graph(g.reg, g.st)
    assert e.value.args == ("nope",)


def test_reversed_link_is_unresolved():
    g = _graph()
    a, b = g.node("src"), g.node("sink")
    st = g.st
    st.links[1000] = Link(1000, st.nodes[b].in_attr["a"], st.nodes[a].out_attr["out"])
    with pytest.raises(ValueError) as e:
        compile_graph(g.reg, st)
    assert str(e.value) == "Link 1000 has unresolved endpoints: start_attr=102, end_attr=100"


def test_node_keyed_under_other_id_raises_key_error():
    g = _graph()
    a, b = g.node("src"), g.node("sink")
    g.link(a, "out", b, "a")
    g.st.nodes[7] = g.st.nodes.pop(a)
    with pytest.raises(KeyError) as e:
        compile_graph(g.reg, g.st)
    assert e.value.args == (1,)


def test_ids_and_names_are_converted():
    g = _graph()
    g.st.nodes[1] = NodeInstance("1", "src", "s", out_attr={"out": "100"})
    g.st.nodes[2] = NodeInstance(2, "sink", "k", in_attr={"a": 101.0})
    g.st.links[1000] = Link(1000, "100", 101)
    plan = compile_graph(g.reg, g.st)
    assert plan.inputs == {2: {"a": ((1, "out"),)}}


def test_attr_index_last_write_wins_per_side():
    st = GraphState()
    st.nodes[1] = NodeInstance(1, "t", "t", in_attr={"x": 100}, out_attr={"o": 100})
    st.nodes[2] = NodeInstance(2, "t", "t", in_attr={"y": 100})
    out_idx, in_idx = _build_attr_index(st)
    assert out_idx == {100: (1, "o")} and in_idx == {100: (2, "y")}


def test_graph_is_not_changed():
    g = _graph()
    a, b = g.node("src"), g.node("sink")
    g.link(a, "out", b, "a")
    before = g.st.to_dict()
    plan = compile_graph(g.reg, g.st)
    plan.inputs[b]["a"] = ()
    assert g.st.to_dict() == before and compile_graph(g.reg, g.st).inputs[b]["a"] == ((a, "out"),)
