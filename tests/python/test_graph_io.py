import heapq
import json
import re
import stat

import pytest

from quiltra.node_editor import graph_io, migrations
from quiltra.node_editor.state import GraphState, NodeInstance


def sample_state():
    st = GraphState()
    st.nodes[1] = NodeInstance(1, "source", "Quelle é", (1.5, -2.0), {}, {"out": 100}, {"value": 0.1})
    st.nodes[2] = NodeInstance(2, "sink", "汇", (3.0, 4.0), {"in": 101}, {}, {"tags": ["a", "ß"], "empty": {}})
    st.nodes[2].params["n"] = 10**30
    from quiltra.node_editor.state import Link

    st.links[1000] = Link(1000, 100, 101)
    st.next_node_id, st.next_attr_id, st.next_link_id = 3, 102, 1001
    return st


def notes(exc_info):
    return " ".join(getattr(exc_info.value, "__notes__", []))


def escaped(text):
    """JSON text as the package writes it out: each lone surrogate as its escape, the rest as is."""
    return re.sub("[\ud800-\udfff]", lambda m: "\\u%04x" % ord(m.group()), text)


# ---- dumps_json -------------------------------------------------------------------------

PAYLOADS = [
    {"b": 1, "a": [0.1, 1e16, 1e-5, 5e-324, -0.0, 1.7976931348623157e308]},
    {"nan": float("nan"), "inf": float("inf"), "-inf": float("-inf")},
    {"big": 2**64, "huge": 10**300, "t": True, "f": False, "n": None},
    {"s": 'quote " backslash \\ ctrl \x00\x1f del \x7f sep \u2028 emoji \U0001F600 中文'},
    {"empty": {}, "list": [], "nested": {"z": {"y": []}}, "tuple": (1, 2)},
    {"f": [1e22, 1e-7, 123456789.123456789, 2.5e-308, 0.0, -1.5, 1e16 + 2], "i": [-(2**63), 2**63 - 1, -(10**40)]},
    {"ctrl": "".join(map(chr, range(32))), "é": 1, "z": 2, "\U0001F600": 3, "ａ": 4, "a\x00": 5, "a": 6},
    # Values only the standard library writes: it must still be its text exactly.
    {"int_keys": {2: "b", 1: "a"}, "lone": "\ud800", "sub": type("S", (str,), {})("x")},
    {"deep": [[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]] * 2, "ord": __import__("collections").OrderedDict(b=1, a=2)},
    {"nest350": __import__("functools").reduce(lambda acc, _: [acc], range(350), 0),
     "nest450": __import__("functools").reduce(lambda acc, _: {"k": acc}, range(450), 0)},
    # Dicts of many key sets, and of the same keys in other orders, side by side at one depth.
    {"rows": [{"b": 1, "a": 2}, {"a": 1, "b": 2}, {"c": 1}, {"d": 1}, {"e": 1}, {"f": {"b": 1, "a": 2}},
              {"b": 1, "a": 2}, {"é": 1, "\n": 2, "a\"b": 3}, {}, {"b": 1, "a": 2}]},
    {"whole": [1.0, -5.0, 1e15, 999999999999999.0, 9999999999999998.0, 123456.0, -0.0, 2.0**53 + 2, -1e15]},
]


@pytest.mark.parametrize("payload", PAYLOADS)
@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, dict(indent=2, sort_keys=True)),
        ({"indent": None}, dict(separators=(",", ":"), sort_keys=True)),
        ({"indent": 0}, dict(indent=0, sort_keys=True)),
        ({"indent": 4.7}, dict(indent=4, sort_keys=True)),
        ({"indent": True}, dict(indent=1, sort_keys=True)),
        ({"indent": "3", "sort_keys": 0}, dict(indent=3, sort_keys=False)),
    ],
)
def test_dumps_json_is_the_host_encoder_with_file_options(payload, kwargs, expected):
    assert graph_io.dumps_json(payload, **kwargs) == json.dumps(payload, ensure_ascii=False, **expected)


def test_floats_are_written_as_the_host_repr():
    import math
    import random
    import struct

    rnd = random.Random(7)
    values = [1e16, 1e15, 9999999999999998.0, 1e-4, 1e-5, 0.00012345, 5e-324, 2.2250738585072014e-308, 1e22, 1e23]
    for _ in range(20000):
        values.append(struct.unpack("<d", struct.pack("<Q", rnd.getrandbits(64)))[0])
        values.append(rnd.random() * 10 ** rnd.randint(-30, 30))
    values = [v for v in values if math.isfinite(v)]
    assert graph_io.dumps_json(values, indent=None) == json.dumps(values, separators=(",", ":"))


def test_dumps_json_errors_are_the_host_encoders():
    loop = []
    loop.append(loop)
    for payload, error in [({"x": object()}, TypeError), ({(1, 2): 0}, TypeError), (loop, ValueError),
                           ({1: 0, "a": 1}, TypeError)]:
        with pytest.raises(error) as ours:
            graph_io.dumps_json(payload)
        with pytest.raises(error) as host:
            json.dumps(payload, ensure_ascii=False, sort_keys=True, indent=2)
        assert str(ours.value) == str(host.value)


def big_graph(n=10_000):
    """A graph like the editor's at scale, with params of every JSON kind."""
    st = GraphState()
    attr = 100
    for i in range(1, n + 1):
        st.nodes[i] = NodeInstance(i, "op", f"node {i} é", (i * 0.1, -i / 3), {"a": attr, "b": attr + 1},
                                   {"x": attr + 2}, {"k": i, "w": [1.0, i / 7], "mode": "fäst\n", "on": i % 2 == 0,
                                                      "none": None, "big": pow(3, i, 10**25)})
        attr += 3
    from quiltra.node_editor.state import Link

    for i in range(1, n):
        st.links[1000 + i] = Link(1000 + i, st.nodes[i].out_attr["x"], st.nodes[i + 1].in_attr["a"])
    st.next_node_id, st.next_attr_id, st.next_link_id = n + 1, attr, 1000 + n
    return st


def test_large_graph_file_is_byte_identical_to_the_host_encoder(tmp_path):
    st = big_graph()
    path = tmp_path / "big.json"
    graph_io.save_graph_to_file(path, st)
    expected = json.dumps(graph_io.dump_graph(st), ensure_ascii=False, sort_keys=True, indent=2)
    assert path.read_bytes() == expected.encode()
    assert st.to_json() == json.dumps(st.to_dict(), ensure_ascii=False, sort_keys=True, indent=2)
    assert graph_io.load_graph_from_file(path) == st


# Texts of values as a graph file may hold them; loading must give what json.loads gives.
LOADED_VALUES = [
    "12345678901234567890123", "-0", "-0.0", "1e400", "-1E-400", "0.1", "2.5e-308", "123456789012345678",
    "-999999999999999999", "9223372036854775808", "1.7976931348623157e308", "NaN", "-Infinity", "Infinity",
    '"\\ud83d\\ude00"', '"\\ud800 lone"', '"\\udc00"', '"nul \\u0000 x"', '"\\/ \\b\\f\\n\\r\\t \\"q\\""', '"中文 é"',
    '{"a": 1, "b": 2, "a": 3}', "[1, [2.0, [true, false, null]]]", "[]", "{}", " [ 1 , 2 ] ",
    "[" * 600 + "]" * 600,
]


@pytest.mark.parametrize("value", LOADED_VALUES)
def test_loaded_values_are_what_json_loads_gives(tmp_path, value):
    graph = '{"nodes": [{"id": 1, "type": "t", "params": {"v": %s, "v2": %s}}]}' % (value, value)
    path = tmp_path / "v.json"
    path.write_text('{"graph": %s}' % graph, encoding="utf-8")
    expected = json.loads(graph)["nodes"][0]["params"]
    for got in (graph_io.load_graph_from_file(path).nodes[1].params, GraphState.from_json(graph).nodes[1].params):
        assert repr(got) == repr(expected)
        assert [type(v) for v in got.values()] == [type(v) for v in expected.values()]


def test_float_literals_read_as_the_host_reads_them():
    import math
    import random
    import struct

    rnd = random.Random(11)
    texts = ["0.0", "-0.0", "1e22", "1e23", "123456789012345.0", "1234567890123456.0", "9007199254740993.0",
             "1.5e-22", "1e-23", "4.9e-324", "1e-400", "1E5", "-1.0E+2", "0.000000000000000000001"]
    for _ in range(20000):
        v = rnd.choice([struct.unpack("<d", struct.pack("<Q", rnd.getrandbits(64)))[0],
                        rnd.random() * 10 ** rnd.randint(-30, 30), rnd.randint(-10**16, 10**16) / 10 ** rnd.randint(0, 25)])
        if math.isfinite(v):
            text = rnd.choice(["%r", "%.1f", "%.15g", "%.17g", "%.5e", "%.14e", "%E"]) % v
            texts.append(text if any(c in text for c in ".eE") else text + ".0")
    graph = '{"nodes": [{"id": 1, "params": {"v": [%s]}}]}' % ", ".join(texts)
    got = GraphState.from_json(graph).nodes[1].params["v"]
    want = json.loads(graph)["nodes"][0]["params"]["v"]
    assert [struct.pack("<d", v) for v in got] == [struct.pack("<d", v) for v in want]


@pytest.mark.parametrize("text", ['{"a": 1,}', '{"a": NaN1}', '{"a": "\x01"}', "[1] x", "\ufeff{}", '{"a": 1}\x00',
                                  '{"a": Inf}', '{"a": -NaN}', "", "[1e5.0]", '{"a": 01}', '"\\x"'])
def test_invalid_text_raises_json_loads_own_error(text):
    with pytest.raises(json.JSONDecodeError) as host:
        json.loads(text)
    with pytest.raises(json.JSONDecodeError) as ours:
        GraphState.from_json(text)
    assert str(ours.value) == str(host.value)


# Graphs of the current file versions in the shapes a reader may meet.
GRAPH_TEXTS = [
    '{"nodes": [{"id": 3, "type": "add", "pos": [1, 2.5], "in_attr": {"a": 100, "b": 102, "a": 101}}]}',
    '{"nodes": [{"id": 5, "label": "first"}, {"id": 5, "label": "second"}], '
    '"links": [{"id": 1000, "start_attr": 101}, {"id": 1000, "end_attr": 7}]}',
    '{"nodes": [{"id": "12", "pos": ["1", 2]}, {"id": 12.9, "label": null}, {"id": 0}, {"id": -3}, {}, [1], "x"]}',
    '{"nodes": [{"id": 1, "pos": null}, {"id": 2, "pos": []}, {"id": 3, "pos": 0}, {"id": 4, "pos": false}, '
    '{"id": 5, "pos": [0, -0.0, 9]}, {"id": 6, "pos": {}}]}',
    '{"nodes": [{"id": 4, "pos": [0.5]}]}',
    '{"nodes": [{"id": 4, "pos": "xy"}]}',
    '{"nodes": [{"id": 1, "in_attr": {"5": "101"}, "out_attr": [1], "params": [1]}]}',
    '{"nodes": {"id": 1}, "links": "x"}',
    '{"nodes": 3}',
    '{"links": [{"id": 1, "start_attr": null}]}',
    '{"counters": {"next_node_id": 7, "next_link_id": 1.5}, "nodes": [{"id": 7, "type": 3}]}',
    '{"counters": [1], "links": [{"id": 1001, "start_attr": 2, "end_attr": 3, "note": 1}], "meta": {"a": 1}}',
    '{"nodes": [{"id": 123456789012345678901234, "type": "big", "out_attr": {"o": 99999999999999999999}}]}',
    '{"nodes": [{"id": 1, "params": {"b": 1, "a": [1.5, {"c": null}], "b": 2}}]}',
    '{"nodes": [{"id": 1, "type": "\\u00e9", "label": "\\ud83d\\ude00", "pos": [1e400, -0.0]}]}',
    '{"nodes": [{"id": 1, "label": "\\udc00"}]}',
    '{"nodes": [{"id": 2, "color": "red", "in_attr": {"a": 100}}, {"id": 1, "out_attr": {"x": 101}}], '
    '"links": [{"id": 5, "start_attr": 101, "end_attr": 100}, {"id": 4, "start_attr": 100, "end_attr": 101}]}',
    '{"nodes": [{"id": 3, "in_attr": {"b": 1, "a": 2}}, {"id": 1}, {"id": 2}], "links": [{"id": 9}, {"id": 8}]}',
]


def outcome(fn):
    try:
        value = fn()
    except Exception as e:  # noqa: BLE001 - the failure itself is compared
        return type(e), str(e)
    return repr(value)


@pytest.mark.parametrize("graph", GRAPH_TEXTS)
def test_current_files_read_as_the_dictionary_path_reads_them(tmp_path, graph):
    """A graph_version written as 1.0 means 1 but takes the path through the decoded dictionary."""
    from quiltra.node_editor import graph_merge

    current, as_dict = tmp_path / "current.json", tmp_path / "dict.json"
    current.write_text('{"graph": %s, "graph_version": 1, "schema_version": 1}' % graph, encoding="utf-8")
    as_dict.write_text('{"graph": %s, "graph_version": 1.0, "schema_version": 1}' % graph, encoding="utf-8")
    assert outcome(lambda: graph_io.load_graph_from_file(current)) == outcome(
        lambda: graph_io.load_graph_from_file(as_dict))
    assert outcome(lambda: graph_merge._load_any(current)) == outcome(lambda: graph_merge._load_any(as_dict))
    assert outcome(lambda: GraphState.from_json(graph)) == outcome(lambda: GraphState.from_dict(json.loads(graph)))


class Celsius(int):
    pass


class Name(str):
    pass


def odd(**fields):
    def edit(st):
        for key, value in fields.items():
            owner, _, name = key.partition("__")
            if owner == "n1":
                setattr(st.nodes[1], name, value)
            elif owner == "link":
                from quiltra.node_editor.state import Link

                st.links[1000] = Link(**{"id": 1000, "start_attr": 100, "end_attr": 101, name: value})
            else:
                setattr(st, name, value)
    return edit


@pytest.mark.parametrize("edit", [
    odd(n1__pos=[1, "2.5"]), odd(n1__pos=(1.0,)), odd(n1__pos=(2**1100, 0.0)), odd(n1__id=True),
    odd(n1__id=Celsius(1)), odd(n1__id=2**70), odd(n1__label=Name("n")), odd(n1__label=None), odd(n1__type=7),
    odd(n1__in_attr={"b": 101.0, "a": "100"}), odd(n1__in_attr={1: 100}), odd(n1__params={2: "x", "1": "y"}),
    odd(n1__params={"x": object()}), odd(n1__label="\ud800"), odd(n1__params={"s": Name("v")}),
    odd(next_node_id=2**80), odd(next_attr_id="5"), odd(link__start_attr="5"), odd(link__id=True),
])
def test_saving_odd_states_writes_what_the_dictionary_path_writes(tmp_path, edit):
    st = sample_state()
    edit(st)
    path = tmp_path / "g.json"
    expected = outcome(lambda: escaped(json.dumps(graph_io.dump_graph(st), ensure_ascii=False, sort_keys=True,
                                                  indent=2)).encode())
    assert outcome(lambda: (graph_io.save_graph_to_file(path, st), path.read_bytes())[1]) == expected
    assert outcome(lambda: st.to_json(indent=3)) == outcome(
        lambda: json.dumps(st.to_dict(), ensure_ascii=False, sort_keys=True, indent=3))


def test_a_state_class_with_its_own_to_dict_is_saved_through_it(tmp_path):
    class Tagged(GraphState):
        def to_dict(self):
            d = super().to_dict()
            d["tag"] = "mine"
            return d

    path = tmp_path / "g.json"
    graph_io.save_graph_to_file(path, Tagged())
    assert json.loads(path.read_text(encoding="utf-8"))["graph"]["tag"] == "mine"


def test_dumps_json_refuses_text_indent_and_unencodable_values():
    with pytest.raises(ValueError):
        graph_io.dumps_json({}, indent="  ")
    with pytest.raises(TypeError):
        graph_io.dumps_json({"x": object()})


def test_dump_graph_wraps_the_graph_dictionary_in_order():
    st = sample_state()
    d = graph_io.dump_graph(st)
    assert list(d) == ["schema_version", "graph_version", "graph"]
    assert d["schema_version"] == 1 and d["graph_version"] == graph_io.GRAPH_VERSION == 1
    assert d["graph"] == st.to_dict()
    one_line = graph_io.dumps_json(d, indent=None)
    assert one_line.startswith('{"graph":{') and one_line.endswith('},"graph_version":1,"schema_version":1}')


# ---- saving and loading -----------------------------------------------------------------


def test_saved_file_is_exact_json_text_and_reads_back(tmp_path):
    st = sample_state()
    path = tmp_path / "g.json"
    graph_io.save_graph_to_file(path, st)
    raw = path.read_bytes()
    assert raw == json.dumps(graph_io.dump_graph(st), ensure_ascii=False, sort_keys=True, indent=2).encode()
    text = raw.decode("utf-8")
    lines = text.split("\n")
    assert lines[0] == "{" and lines[1] == '  "graph": {' and lines[-1] == "}"
    assert "汇" in text and "Quelle é" in text
    assert graph_io.load_graph_from_file(str(path)) == st


# A file as the node editor has always written it (LF and CRLF line ends).
ORIGINAL_FILE = """{
  "graph": {
    "counters": {
      "next_attr_id": 102,
      "next_link_id": 1001,
      "next_node_id": 3
    },
    "links": [
      {
        "end_attr": 101,
        "id": 1000,
        "start_attr": 100
      }
    ],
    "nodes": [
      {
        "id": 1,
        "in_attr": {},
        "label": "Zahl ü",
        "out_attr": {
          "out": 100
        },
        "params": {
          "value": 2.5
        },
        "pos": [
          10.0,
          20.0
        ],
        "type": "number"
      },
      {
        "id": 2,
        "in_attr": {
          "x": 101
        },
        "label": "显示",
        "out_attr": {},
        "params": {},
        "pos": [
          0.0,
          0.0
        ],
        "type": "view"
      }
    ]
  },
  "graph_version": 1,
  "schema_version": 1
}"""


@pytest.mark.parametrize("newline", ["\n", "\r\n"])
def test_files_of_the_original_format_read_back_unchanged(tmp_path, newline):
    src = tmp_path / "old.json"
    src.write_bytes(ORIGINAL_FILE.replace("\n", newline).encode("utf-8"))
    st = graph_io.load_graph_from_file(src)
    assert st.nodes[1].label == "Zahl ü" and st.links[1000].start_attr == 100
    out = tmp_path / "new.json"
    graph_io.save_graph_to_file(out, st)
    assert out.read_bytes() == ORIGINAL_FILE.encode("utf-8")


def test_save_creates_folders_and_expands_home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    graph_io.save_graph_to_file("~/a/b/g.json", GraphState())
    assert (tmp_path / "a" / "b" / "g.json").is_file()
    assert graph_io.load_graph_from_file("~/a/b/g.json") == GraphState()


@pytest.mark.parametrize("indent", [None, True, 2.0])
def test_save_refuses_non_int_indent_before_touching_disk(tmp_path, indent):
    with pytest.raises(TypeError, match=r"Argument 'indent' has incorrect type \(expected int, got"):
        graph_io.save_graph_to_file(tmp_path / "new" / "g.json", GraphState(), indent=indent)
    assert not (tmp_path / "new").exists()


def leftovers(folder):
    return sorted(p.name for p in folder.iterdir())


def test_failed_encoding_keeps_the_old_file(tmp_path):
    path = tmp_path / "g.json"
    graph_io.save_graph_to_file(path, sample_state())
    before = path.read_bytes()
    bad_value = sample_state()
    bad_value.nodes[1].params["x"] = object()
    with pytest.raises(TypeError):
        graph_io.save_graph_to_file(path, bad_value)
    circular = sample_state()
    circular.nodes[1].params["x"] = loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular reference"):
        graph_io.save_graph_to_file(path, circular)
    assert path.read_bytes() == before
    assert leftovers(tmp_path) == ["g.json"]


# ---- text UTF-8 cannot hold ----------------------------------------------------------------
# A lone surrogate is valid JSON as its escape, and json.loads gives it back as such a str: a
# file that holds one, or a string code sets, must save again, as escapes, and read back equal.

SURROGATE_FILES = {
    "label": '{"graph": {"nodes": [{"id": 1, "type": "t", "label": "caf\\ud800"}]}}',
    "string parameter": '{"graph": {"nodes": [{"id": 1, "type": "t", "params": {"s": "\\udc01"}}]}}',
    "keys and nested values": '{"graph": {"nodes": [{"id": 1, "type": "t", "in_attr": {"a\\udc80": 100}, '
                              '"params": {"k\\udfff": ["\\ud800x", {"\\udbff": "\\udc00\\ud800"}]}}]}}',
    "bare file": '{"nodes": [{"id": 1, "type": "t\\udc01", "label": "\\ud800 \u00e9"}]}',
}


@pytest.mark.parametrize("text", SURROGATE_FILES.values(), ids=list(SURROGATE_FILES))
def test_text_a_file_holds_is_saved_again_and_reads_back(tmp_path, text):
    src = tmp_path / "in.json"
    src.write_text(text, encoding="utf-8")
    st = graph_io.load_graph_from_file(src)
    st.nodes[1].pos = (5.0, 6.0)                      # the edit made since the load
    out = tmp_path / "out.json"
    graph_io.save_graph_to_file(out, st)
    text_out = json.dumps(graph_io.dump_graph(st), ensure_ascii=False, sort_keys=True, indent=2)
    assert out.read_bytes() == escaped(text_out).encode("utf-8")
    assert graph_io.load_graph_from_file(out) == st


def set_label(st, text):
    st.nodes[2].label = text


def set_param(st, text):
    st.nodes[2].params["tags"] = ["a", text]


def set_key(st, text):
    st.nodes[2].params[text] = text


def set_port(st, text):
    st.nodes[2].in_attr = {text: 101}


@pytest.mark.parametrize("edit", [set_label, set_param, set_key, set_port])
@pytest.mark.parametrize("indent", [2, 0, 5000])     # 5000: past what the fast writer takes
def test_text_set_by_code_is_saved_and_reads_back(tmp_path, edit, indent):
    st = sample_state()
    edit(st, "caf\udce9 \ud800ü\udfff漢")
    path = tmp_path / "g.json"
    graph_io.save_graph_to_file(path, st, indent=indent)
    data = path.read_bytes()
    expected = json.dumps(graph_io.dump_graph(st), ensure_ascii=False, sort_keys=True, indent=indent)
    assert data == escaped(expected).encode("utf-8")
    assert "\\udce9 \\ud800ü\\udfff漢".encode() in data and "Quelle é".encode() in data
    assert graph_io.load_graph_from_file(path) == st
    assert graph_io.dumps_json(graph_io.dump_graph(st), indent=indent) == expected  # the text itself stays json's


# ---- ids of any size --------------------------------------------------------------------
# Ids belong to the graph: every load takes any integer as a node, attribute or link id, the
# ones the editor's canvas cannot draw (imnodes takes C ints) too; the editor refuses those at
# its own doors.

def id_case(nodes=(), links=()):
    return {"nodes": [{"id": 1, "type": "t", "in_attr": {"x": 100}, "out_attr": {"y": 101}}, *nodes],
            "links": list(links)}


def ids_past_the_canvas():
    for big in (2**31, 2**40, 2**63, 2**70, 10**30):
        yield id_case([{"id": big, "type": "t"}])
        yield id_case([{"id": 2, "in_attr": {"a": 102, "b": big}}])
        yield id_case([{"id": 2, "out_attr": {"o": -big}}])
        yield id_case(links=[{"id": big, "start_attr": 101, "end_attr": 100}])
        yield id_case(links=[{"id": 1000, "start_attr": -big, "end_attr": big}])
    yield id_case([{"id": 2, "in_attr": {"a": -2**63}}], [{"id": 7, "start_attr": -2**63, "end_attr": -2**63 - 1}])


def ids_of(g):
    """Every id of a graph dictionary, with what it names."""
    return ([(n["id"], n.get("in_attr", {}), n.get("out_attr", {})) for n in g["nodes"]],
            [(l["id"], l.get("start_attr", 0), l.get("end_attr", 0)) for l in g["links"]])


def read_file(tmp_path, graph, form):
    path = tmp_path / "g.json"
    doc = {"current": {"graph": graph, "graph_version": 1, "schema_version": 1},
           "older": {"graph": graph}, "bare": graph}[form]
    path.write_text(json.dumps(doc), encoding="utf-8")
    return path


def load_file(tmp_path, graph, form):
    return graph_io.load_graph_from_file(read_file(tmp_path, graph, form))


def load_dict(tmp_path, graph, form):
    return graph_io.load_graph(json.loads(read_file(tmp_path, graph, form).read_text()))


def load_for_merge(tmp_path, graph, form):
    from quiltra.node_editor import graph_merge

    return graph_merge._load_any(read_file(tmp_path, graph, form))


READERS = [load_file, load_dict, load_for_merge]


@pytest.mark.parametrize("form", ["current", "older", "bare"])
@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("graph", list(ids_past_the_canvas()))
def test_ids_of_any_size_load_as_they_are(tmp_path, reader, form, graph):
    got = reader(tmp_path, graph, form)
    g = got["graph"] if isinstance(got, dict) else got.to_dict()
    assert ids_of(g) == ids_of(graph)
    if not isinstance(got, dict):                      # and save and read back the same
        path = tmp_path / "again.json"
        graph_io.save_graph_to_file(path, got)
        assert graph_io.load_graph_from_file(path) == got


@pytest.mark.parametrize("form", ["current", "older", "bare"])
@pytest.mark.parametrize("reader", READERS)
def test_every_id_the_canvas_draws_still_loads(tmp_path, reader, form):
    top, low = 2**31 - 1, -2**31
    graph = id_case([{"id": top, "type": "t", "in_attr": {"a": low}, "out_attr": {"b": top}}],
                    [{"id": top, "start_attr": top, "end_attr": low}, {"id": 1000, "start_attr": 101, "end_attr": 100}])
    got = reader(tmp_path, graph, form)
    g = got["graph"] if isinstance(got, dict) else got.to_dict()
    assert [n["id"] for n in g["nodes"]] == [1, top] and g["nodes"][1]["in_attr"] == {"a": low}
    assert [(l["id"], l["start_attr"], l["end_attr"]) for l in g["links"]] == [(1000, 101, 100), (top, top, low)]


def test_a_file_with_ids_past_the_canvas_runs(tmp_path):
    from quiltra.node_editor.runtime import run_graph
    from quiltra.node_editor.schema import NodeDefinition, NodeRegistry, NodeSchema, PortSchema

    reg = NodeRegistry()
    reg.register(NodeDefinition(NodeSchema("src", "S", outputs=(PortSchema("v"),)), compute=lambda n, i: {"v": 2.0}))
    reg.register(NodeDefinition(NodeSchema("dbl", "D", inputs=(PortSchema("x"),), outputs=(PortSchema("y"),)),
                                compute=lambda n, i: {"y": i["x"] * 2}))
    graph = {"nodes": [{"id": 1, "type": "src", "out_attr": {"v": -2**63}},
                       {"id": 2**40, "type": "dbl", "in_attr": {"x": 2**62}, "out_attr": {"y": 2**31}}],
             "links": [{"id": 2**62, "start_attr": -2**63, "end_attr": 2**62}]}
    assert run_graph(reg, load_file(tmp_path, graph, "current")) == {1: {"v": 2.0}, 2**40: {"y": 4.0}}


def test_save_keeps_permissions_and_symlinks(tmp_path):
    target = tmp_path / "real.json"
    graph_io.save_graph_to_file(target, GraphState())
    target.chmod(0o640)
    link = tmp_path / "link.json"
    link.symlink_to(target)
    graph_io.save_graph_to_file(link, sample_state())
    assert link.is_symlink()
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert graph_io.load_graph_from_file(target) == sample_state()


@pytest.mark.parametrize(
    "content, error",
    [
        (b"not json", json.JSONDecodeError),
        (b"", json.JSONDecodeError),
        ("\ufeff{}".encode("utf-8"), json.JSONDecodeError),
        (b'{"graph": {"nodes": [{"label": "\xff"}]}}', UnicodeDecodeError),
        (b"[" * 100000 + b"]" * 100000, RecursionError),
        (b'{"graph": {"nodes": [{"id": ' + b"9" * 5000 + b"}]}}", ValueError),
        (b'{"graph": {"nodes": [{"id": 1e400}]}}', OverflowError),
        (b'{"graph_version": 7, "graph": {}}', ValueError),
        (b"[]", ValueError),
    ],
)
def test_bad_files_raise_clear_errors_naming_the_file(tmp_path, content, error):
    path = tmp_path / "bad.json"
    path.write_bytes(content)
    with pytest.raises(error) as info:
        graph_io.load_graph_from_file(path)
    assert str(path) in notes(info)


def test_missing_file_is_the_os_error():
    with pytest.raises(FileNotFoundError):
        graph_io.load_graph_from_file("/nonexistent/graph.json")


# ---- load_graph -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "data, error, message",
    [
        ([], ValueError, "Graph file must be a JSON object/dict"),
        (None, ValueError, "Graph file must be a JSON object/dict"),
        ({"graph_version": 1}, ValueError, "Graph file: 'graph' must be an object/dict"),
        ({"graph": None}, ValueError, "Graph file: 'graph' must be an object/dict"),
        ({"graph": []}, ValueError, "Graph file: 'graph' must be an object/dict"),
        ({"schema_version": 2, "graph_version": 9, "graph": {}}, ValueError,
         "Unsupported schema_version=2 (max supported 1)"),
        ({"schema_version": 5, "graph": 3}, ValueError, "Unsupported schema_version=5 (max supported 1)"),
        ({"graph_version": 2, "graph": {}}, ValueError, "Unsupported graph_version=2 (max supported 1)"),
        ({"graph_version": -1, "graph": {}}, ValueError, "Missing graph migration: -1 -> 0"),
        ({"graph_version": None, "graph": {}}, TypeError, None),
        ({"graph_version": "x", "graph": {}}, ValueError, None),
    ],
)
def test_load_graph_refusals(data, error, message):
    with pytest.raises(error) as info:
        graph_io.load_graph(data)
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize("version", [True, 1.0, 1.9, "1", 0])
def test_versions_go_through_integer_conversion(version):
    data = {"schema_version": version, "graph_version": version, "graph": {"nodes": [{"id": 4, "type": "t"}]}}
    assert list(graph_io.load_graph(data).nodes) == [4]


@pytest.mark.parametrize(
    "data",
    [
        {"nodes": [{"id": 4, "type": "t"}]},  # bare graph dictionary
        {"schema_version": 99, "nodes": [{"id": 4, "type": "t"}]},  # bare: schema_version alone is not a wrapper
        {"graph": {"nodes": [{"id": 4, "type": "t"}]}},  # merge output of older tools
    ],
)
def test_bare_and_unversioned_files_load_as_version_zero(data, monkeypatch):
    calls = []
    monkeypatch.setitem(migrations._GRAPH_MIGRATIONS, 0, lambda g: calls.append("graph") or g)
    monkeypatch.setitem(migrations._SCHEMA_MIGRATIONS, 0, lambda g: calls.append("schema") or g)
    st = graph_io.load_graph(data)
    assert calls == ["graph", "schema"]
    assert st.nodes[4].label == "t"


def test_current_files_run_no_migration(monkeypatch):
    monkeypatch.setattr(migrations, "_GRAPH_MIGRATIONS", {})
    monkeypatch.setattr(migrations, "_SCHEMA_MIGRATIONS", {})
    assert graph_io.load_graph(graph_io.dump_graph(sample_state())) == sample_state()


# ---- ids of any size through compile, validate and the runs ---------------------------------
# Six nodes on the ids of a case; the same graph on small ids ranked in the same order (nodes from
# 1, attributes from 100, links from 1000) must give the same plans, issues, runs and texts.

def run_registry():
    from quiltra.node_editor.schema import NodeDefinition, NodeRegistry, NodeSchema, PortSchema

    def refuse(node, inputs):
        print("refusing", inputs["x"])
        raise ValueError("refused")

    reg = NodeRegistry()
    for schema, compute in [
        (NodeSchema("src", "Src", outputs=(PortSchema("v", "float"),)), lambda n, i: {"v": n.params["k"]}),
        (NodeSchema("sum", "Sum", inputs=(PortSchema("xs", "float", multiple=True),), outputs=(PortSchema("s"),)),
         lambda n, i: {"s": list(i["xs"])}),
        (NodeSchema("bad", "Bad", inputs=(PortSchema("x"),), outputs=(PortSchema("s"),)), refuse),
        (NodeSchema("dbl", "Dbl", inputs=(PortSchema("x"),), outputs=(PortSchema("y"),)), lambda n, i: {"y": i["x"] * 2}),
        (NodeSchema("show", "Show", inputs=(PortSchema("t", "str"), PortSchema("u", "float"))),
         lambda n, i: {"seen": i.get("t")}),
    ]:
        reg.register(NodeDefinition(schema, compute=compute))
    return reg


def six_nodes(n, a, l):
    """Two sources into a sum (links in the order second, first), the sum into a node that raises,
    that one into a node it leaves without input; the first source also into a node whose str
    input it does not fit and whose other input has no link."""
    return {"nodes": [
        {"id": n[0], "type": "src", "params": {"k": 1.0}, "out_attr": {"v": a[0]}},
        {"id": n[1], "type": "src", "params": {"k": 2.0}, "out_attr": {"v": a[1]}},
        {"id": n[2], "type": "sum", "in_attr": {"xs": a[2]}, "out_attr": {"s": a[3]}},
        {"id": n[3], "type": "bad", "in_attr": {"x": a[4]}, "out_attr": {"s": a[5]}},
        {"id": n[4], "type": "dbl", "in_attr": {"x": a[6]}, "out_attr": {"y": a[7]}},
        {"id": n[5], "type": "show", "in_attr": {"t": a[8], "u": a[9]}}],
        "links": [{"id": l[0], "start_attr": a[1], "end_attr": a[2]},
                  {"id": l[1], "start_attr": a[0], "end_attr": a[2]},
                  {"id": l[2], "start_attr": a[3], "end_attr": a[4]},
                  {"id": l[3], "start_attr": a[5], "end_attr": a[6]},
                  {"id": l[4], "start_attr": a[0], "end_attr": a[8]}]}


BIG, BIG2 = 2**64 + 1, 2**64 - 1                       # 1 and -1 where ids wrap at 64 bits
ID_CASES = {
    "nodes past 64 bits among small ones": ("file", [2**70, 3, BIG, BIG2, 7, 2**40], None, None),
    "nodes in the other order": ("file", [3, 2**70, 2**40, 7, BIG2, BIG], None, None),
    "attributes and links past 64 bits": ("file", None, [-2**63, 2**70, BIG, -BIG, 2**63, 10**30, -10**30, BIG2, 5, -2**64],
                                          [2**70, BIG, 2**40, BIG2, 1]),
    "every id past 64 bits": ("file", [BIG, 10**30, 2**70, BIG2, 2**64, 2**65], [2**70 + i for i in range(10)],
                              [10**30 - i for i in range(5)]),
    "ids of 64 bits": ("file", [2**62, 2**40, 2**63 - 1, 5, 2**31, 1], [-2**63, 2**63 - 1, 0, -1, 2**40, 7, 8, 9, -5, 2**62],
                       [2**63 - 1, 2**40, 3, 2**62, 1]),
    "negative node and link ids, stored by code": ("code", [-2**63, -2**70, BIG, -1, 0, 2**40], [-2**63 - i for i in range(10)],
                                                   [-2**63, 2**70, -BIG, 0, -7]),
}


def ranked(ids, base):
    order = sorted(ids)
    return [base + order.index(i) for i in ids]


class Ids:
    """Names the ids of a run on small ids as its twin on the case's ids has them (or keeps them)."""

    def __init__(self, small_to_big=None):
        self.m = small_to_big

    def __call__(self, i):
        return i if self.m is None or i is None else self.m[i]

    def text(self, s):
        return s if self.m is None else re.sub(r"\d+", lambda g: str(self.m[int(g.group())]), s)


class Twin:
    def __init__(self, st, ids, n, a, l):
        self.st, self.ids, self.n, self.a, self.l = st, ids, n, a, l
        self.new_node, self.new_link = max(n) + 1, max(l) + 1     # ids ranked after every other


def graph_state(tmp_path, form, graph):
    from quiltra.node_editor.state import Link

    if form == "file":
        return load_file(tmp_path, graph, "current")
    st = GraphState()
    for e in graph["nodes"]:
        st.nodes[e["id"]] = NodeInstance(e["id"], e["type"], e["type"], (0.0, 0.0), dict(e.get("in_attr", {})),
                                         dict(e.get("out_attr", {})), dict(e.get("params", {})))
    for e in graph["links"]:
        st.links[e["id"]] = Link(e["id"], e["start_attr"], e["end_attr"])
    return st


@pytest.fixture(params=list(ID_CASES), ids=list(ID_CASES))
def twins(request, tmp_path):
    """The graph on the case's ids, and on small ids ranked as those are."""
    form, n, a, l = ID_CASES[request.param]
    n, a, l = n or list(range(1, 7)), a or list(range(100, 110)), l or list(range(1000, 1005))
    sn, sa, sl = ranked(n, 1), ranked(a, 100), ranked(l, 1000)
    m = {s: b for ss, bb in [(sn, n), (sa, a), (sl, l)] for s, b in zip(ss, bb)}
    m[7], m[1005] = max(n) + 1, max(l) + 1
    (tmp_path / "big").mkdir()
    (tmp_path / "small").mkdir()
    return (Twin(graph_state(tmp_path / "big", form, six_nodes(n, a, l)), Ids(), n, a, l),
            Twin(graph_state(tmp_path / "small", form, six_nodes(sn, sa, sl)), Ids(m), sn, sa, sl))


def traced(rr, ids):
    return ([(ids(k), v) for k, v in rr.outputs.items()],
            [(ids(k), ids(i.node_id), i.node_type, i.status, ids.text(i.error), i.log) for k, i in rr.info.items()],
            ids(rr.stopped_at), rr.stopped_reason)


def plain(results, ids):
    return [(ids(k), v) for k, v in results.items()]


def raised(ids, fn):
    with pytest.raises(Exception) as e:
        fn()
    return type(e.value).__name__, ids.text(str(e.value))


def smallest_order(n, edges):
    """The topological order that always takes the smallest ready id, over ids n[i] and edges (i, j)."""
    indeg = {i: 0 for i in n}
    for a, b in edges:
        indeg[n[b]] += 1
    ready, order = [i for i in n if indeg[i] == 0], []
    heapq.heapify(ready)
    while ready:
        order.append(heapq.heappop(ready))
        for a, b in edges:
            if n[a] == order[-1]:
                indeg[n[b]] -= 1
                if indeg[n[b]] == 0:
                    heapq.heappush(ready, n[b])
    return order


def test_ids_of_any_size_plan_and_validate_as_small_ids_do(twins):
    from quiltra.node_editor.compile import compile_graph
    from quiltra.node_editor.validate import validate_graph

    reg = run_registry()

    def outcome(t):
        plan, ids = compile_graph(reg, t.st), t.ids
        return ([ids(i) for i in plan.order],
                [(ids(k), [(p, [(ids(s), sp) for s, sp in pairs]) for p, pairs in ports.items()])
                 for k, ports in plan.inputs.items()],
                [(i.code, i.message, ids(i.node_id), ids(i.link_id)) for i in validate_graph(reg, t.st)])

    big, small = twins
    got = outcome(big)
    assert got == outcome(small)
    n, l = big.n, big.l
    assert got[0] == smallest_order(n, [(0, 2), (1, 2), (2, 3), (3, 4), (0, 5)])
    assert got[2] == [("missing_input", "Missing required input: Show.u", n[5], None),
                      ("dtype_mismatch", "DType mismatch: float -> str", n[5], l[4])]
    keys = {id(k) for k in big.st.nodes}                          # the graph's own int objects
    assert all(id(k) in keys for k in compile_graph(reg, big.st).order)


def test_ids_of_any_size_run_plain_and_traced_as_small_ids_do(twins):
    from quiltra.node_editor.compile import GraphCompileResult, compile_graph
    from quiltra.node_editor.runtime import GraphRunner, run_graph, run_graph_traced

    reg = run_registry()

    def outcome(t):
        st, ids, n = t.st, t.ids, t.n
        plan = compile_graph(reg, st)
        listed = GraphCompileResult(list(plan.order), {k: {p: [list(x) for x in pairs] for p, pairs in ports.items()}
                                                       for k, ports in plan.inputs.items()})
        picked = [n[2], n[5], 10**40, -10**40]                   # ids no node has are no target
        out = [raised(ids, lambda: run_graph(reg, st)),
               plain(run_graph(reg, st, targets=picked), ids),
               plain(run_graph(reg, st, plan=listed, targets=picked), ids),
               traced(run_graph_traced(reg, st, stop_on_error=False), ids),
               traced(run_graph_traced(reg, st, plan=listed, breakpoints=[n[4], 10**40]), ids)]
        runner = GraphRunner()
        out.append(traced(runner.run_traced(reg, st, stop_on_error=False), ids))
        out.append(traced(runner.run_traced(reg, st, stop_on_error=False), ids))   # what ran is cached
        st.nodes[n[1]].params["k"] = 5.0
        out.append(traced(runner.run_traced(reg, st, stop_on_error=False), ids))   # that source and the sum again
        out.append(traced(runner.run_traced(reg, st, breakpoints=[n[2]]), ids))
        out.append(traced(runner.run_traced(reg, st, targets=[n[5]]), ids))
        out.append(plain(runner.run(reg, st, targets=[n[2]]), ids))
        del st.nodes[n[5]], st.links[t.l[4]]
        out.append(traced(runner.run_traced(reg, st, targets=[n[1]]), ids))
        out.append((sorted(ids(k) for k in runner._cache), sorted(ids(k) for k in runner._sig)))
        return out

    big, small = twins
    got = outcome(big)
    assert got == outcome(small)
    n = big.n
    assert got[0] == ("NodeComputeError", f"NodeComputeError(node_id={n[3]}, type=bad): ValueError: refused")
    assert [k for k, _ in got[1]] == [i[0] for i in got[3][1] if i[0] in (n[0], n[1], n[2], n[5])]
    runs = {k: (status, error, log) for k, _, _, status, error, log in got[3][1]}
    assert runs[n[3]] == ("error", "ValueError: refused", "refusing [2.0, 1.0]\n")
    assert runs[n[4]] == ("skipped", f"upstream node {n[3]} has no output 's'", "")
    assert [i[3] for i in got[6][1]].count("cached") == 4
    assert got[8][2:] == (n[2], "breakpoint") and got[-1] == (sorted(n[:3]), sorted(n[:3]))


@pytest.mark.parametrize("fault", ["cycle", "dangling link", "missing node", "node id off its key"])
def test_ids_of_any_size_fail_as_small_ids_do_and_name_the_ids(twins, fault):
    from quiltra.node_editor.compile import compile_graph
    from quiltra.node_editor.runtime import run_graph, run_graph_traced
    from quiltra.node_editor.state import Link

    reg = run_registry()

    def outcome(t):
        st, ids, n, a = t.st, t.ids, t.n, t.a
        plan = compile_graph(reg, st)
        if fault == "cycle":                                      # the dbl back into the sum
            st.links[t.new_link] = Link(t.new_link, a[7], a[2])
        elif fault == "dangling link":                            # from an input
            st.links[t.new_link] = Link(t.new_link, a[8], a[2])
        elif fault == "missing node":
            del st.nodes[n[5]]
            return (raised(ids, lambda: run_graph_traced(reg, st, plan=plan, stop_on_error=False)),)
        else:
            st.nodes[n[4]].id = t.new_node
            return (raised(ids, lambda: compile_graph(reg, st)),
                    traced(run_graph_traced(reg, st, plan=plan, stop_on_error=False), ids),
                    raised(ids, lambda: run_graph(reg, st, plan=plan)))
        return raised(ids, lambda: compile_graph(reg, st)), raised(ids, lambda: run_graph_traced(reg, st))

    big, small = twins
    got = outcome(big)
    assert got == outcome(small)
    n, a = big.n, big.a
    expected = {
        "cycle": ("GraphCycleError", f"Graph has cycle(s) involving nodes: {sorted(n[2:5])}"),
        "dangling link": ("ValueError", f"Link {big.new_link} has unresolved endpoints: start_attr={a[8]}, end_attr={a[2]}"),
        "missing node": ("ValueError", f"Missing node id={n[5]} in GraphState"),
        "node id off its key": ("KeyError", str(big.new_node)),
    }[fault]
    assert got[0] == expected
    if fault == "node id off its key":                            # its records take the node's own id
        assert (big.new_node, big.new_node, "dbl", "skipped", f"upstream node {n[3]} has no output 's'", "") in got[1][1]
        assert got[2] == ("NodeComputeError", f"NodeComputeError(node_id={n[3]}, type=bad): ValueError: refused")
