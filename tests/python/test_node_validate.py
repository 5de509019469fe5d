import pytest

from graph_builders import Graph
from quiltra.node_editor.state import Link, NodeInstance
from quiltra.node_editor.validate import GraphIssue, validate_graph


def _graph(can_link=None):
    g = Graph()
    g.define("num", outputs=("out",), dtypes={"out": "float"}, can_link=can_link)
    g.define("sink", inputs=("a", "opt"), optional=("opt",), dtypes={"a": "float"}, label="Sink")
    return g


def test_clean_graph_and_cycles_give_no_issues():
    g = _graph()
    assert validate_graph(g.reg, g.st) == []
    g.define("loop", inputs=("i",), outputs=("o",))
    a, b = g.node("loop"), g.node("loop")
    g.link(a, "o", b, "i")
    g.link(b, "o", a, "i")
    assert validate_graph(g.reg, g.st) == []


def test_unknown_type_and_its_links():
    g = _graph()
    s = g.node("sink")
    g.st.nodes[9] = NodeInstance(9, "ghost", "g", out_attr={"out": 500})
    g.st.links[1000] = Link(1000, 500, g.st.nodes[s].in_attr["a"])
    assert validate_graph(g.reg, g.st) == [
        GraphIssue("unknown_node_type", "Unknown node type: ghost", 9, None),
        GraphIssue("dangling_link", "Link endpoint is missing.", None, 1000),
    ]


def test_missing_required_input_rules():
    g = _graph()
    s = g.node("sink")
    assert validate_graph(g.reg, g.st) == [
        GraphIssue("missing_input", "Missing required input: Sink.a", s)]
    del g.st.nodes[s].in_attr["a"]
    assert validate_graph(g.reg, g.st) == []


def test_link_into_input_counts_even_when_its_start_dangles():
    g = _graph()
    s = g.node("sink")
    g.st.links[1000] = Link(1000, 999, g.st.nodes[s].in_attr["a"])
    assert validate_graph(g.reg, g.st) == [GraphIssue("dangling_link", "Link endpoint is missing.", None, 1000)]


def test_ports_not_in_schema_and_reversed_links_dangle():
    g = _graph()
    n, s = g.node("num"), g.node("sink")
    g.st.nodes[s].in_attr["removed"] = 150
    g.st.links[1000] = Link(1000, g.st.nodes[n].out_attr["out"], 150)
    g.st.links[1001] = Link(1001, g.st.nodes[s].in_attr["a"], g.st.nodes[n].out_attr["out"])
    codes = [(i.code, i.link_id) for i in validate_graph(g.reg, g.st)]
    assert codes == [("missing_input", None), ("dangling_link", 1000), ("dangling_link", 1001)]


@pytest.mark.parametrize("src,dst,ok", [
    ("any", "float", True), ("float", "any", True), ("float", "float", True),
    ("float", "int", False), ("Float", "float", False),
])
def test_dtype_rule(src, dst, ok):
    g = Graph()
    g.define("a", outputs=("o",), dtypes={"o": src})
    g.define("b", inputs=("i",), outputs=(), dtypes={"i": dst})
    x, y = g.node("a"), g.node("b")
    g.link(x, "o", y, "i")
    g.link(x, "o", y, "i")  # two links into one single input are not an issue
    issues = validate_graph(g.reg, g.st)
    expected = [] if ok else [GraphIssue("dtype_mismatch", f"DType mismatch: {src} -> {dst}", y, lid)
                              for lid in (1000, 1001)]
    assert issues == expected


@pytest.mark.parametrize("verdict,same_dtype,reported", [
    (0, True, True), (1, False, False), ("", False, True)])
def test_source_hook_overrides_dtype_rule(verdict, same_dtype, reported):
    seen = []

    def hook(out_port, in_port):
        seen.append((out_port.name, in_port.name))
        return verdict
    g = Graph()
    g.define("a", outputs=("o",), dtypes={"o": "float"}, can_link=hook)
    g.define("b", inputs=("i",), outputs=(), dtypes={"i": "float" if same_dtype else "int"})
    x, y = g.node("a"), g.node("b")
    g.link(x, "o", y, "i")
    assert bool(validate_graph(g.reg, g.st)) is reported
    assert seen == [("o", "i")]


def test_hook_errors_propagate():
    def hook(a, b):
        raise KeyError("from hook")
    g = _graph(can_link=hook)
    n, s = g.node("num"), g.node("sink")
    g.link(n, "out", s, "a")
    with pytest.raises(KeyError, match="from hook"):
        validate_graph(g.reg, g.st)


def test_source_node_missing_from_map_is_reported_for_link():
    g = _graph()
    n, s = g.node("num"), g.node("sink")
    g.link(n, "out", s, "a")
    g.st.nodes["1"] = g.st.nodes.pop(n)  # key no longer an integer id
    assert validate_graph(g.reg, g.st) == [
        GraphIssue("unknown_node_type", "Unknown node type for link source.", 1, 1000)]
