import gc
import io
import os
import subprocess
import sys
import weakref

import pytest

from graph_builders import Graph
from quiltra.node_editor.compile import GraphCompileResult, compile_graph
from quiltra.node_editor.runtime import (GraphRunner, GraphRunResult, NodeComputeError, NodeRunInfo,
                                         _clip_log, _fingerprint, _port_schema_by_name, _tb, _Tee,
                                         run_graph, run_graph_traced)
from quiltra.node_editor.schema import NodeDefinition, NodeSchema, PortSchema


class Calls(list):
    def ids(self):
        out = list(self)
        self.clear()
        return out


@pytest.fixture
def g():
    """const -> add(multi a) -> neg, plus an independent const; every compute is logged."""
    calls = Calls()
    gr = Graph()
    gr.calls = calls

    def const(node, inputs):
        calls.append(node.id)
        return {"out": node.params["v"]}

    def add(node, inputs):
        calls.append(node.id)
        return {"out": sum(inputs.get("a", [])) + (inputs.get("b") or 0)}

    def neg(node, inputs):
        calls.append(node.id)
        return {"out": -inputs["x"]}

    gr.define("const", compute=const)
    gr.define("add", inputs=("a", "b"), multiple=("a",), compute=add)
    gr.define("neg", inputs=("x",), compute=neg)
    return gr


def chain(g, v=2):
    c = g.node("const", {"v": v})
    a = g.node("add")
    n = g.node("neg")
    g.link(c, "out", a, "a")
    g.link(a, "out", n, "x")
    return c, a, n


def statuses(res):
    return {nid: i.status for nid, i in res.info.items()}


# --------------------------------------------------------------------------- plain runs

def test_plain_run_walks_plan_and_passes_values(g):
    c, a, n = chain(g)
    other = g.node("const", {"v": 10})
    assert run_graph(g.reg, g.st) == {c: {"out": 2}, a: {"out": 2}, n: {"out": -2}, other: {"out": 10}}
    assert list(run_graph(g.reg, g.st, targets=[a])) == [c, a]
    assert run_graph(g.reg, g.st, targets=[]) == {}
    assert run_graph(g.reg, g.st, targets=[str(n), 99]) == {}


def test_input_gathering_multi_single_and_unlinked(g):
    seen = {}
    g.define("probe", inputs=("m", "s", "free", "free_multi"), multiple=("m", "free_multi"),
             compute=lambda node, inputs: seen.update(inputs) or {})
    consts = [g.node("const", {"v": v}) for v in (1, 2, 3)]
    p = g.node("probe")
    for c in consts:
        g.link(c, "out", p, "m")
    g.link(consts[0], "out", p, "s")
    g.link(consts[2], "out", p, "s")
    run_graph(g.reg, g.st)
    assert seen == {"m": [1, 2, 3], "s": 3}


class Id(int):
    pass


class Port(str):
    pass


def _late(inputs, change):
    """The plan's inputs with `change` applied to the entry read last."""
    items = list(inputs.items())
    items[-1] = change(*items[-1])
    return dict(items)


# A given plan in other forms than compile_graph's: ids through int(), ports through str(),
# sequences of any kind; an odd value late in the plan as well as at its start.
@pytest.mark.parametrize("variant", [
    lambda o, i: (o, i),
    lambda o, i: (list(o), i),
    lambda o, i: (o[:-1] + (Id(o[-1]),), i),
    lambda o, i: (o, {Id(k): v for k, v in i.items()}),
    lambda o, i: (o, _late(i, lambda k, ports: (k, {Port(p): pairs for p, pairs in ports.items()}))),
    lambda o, i: (o, _late(i, lambda k, ports: (k, {p: [list(pr) for pr in pairs] for p, pairs in ports.items()}))),
    lambda o, i: (o, _late(i, lambda k, ports: (k, {p: tuple((Id(s), Port(sp)) for s, sp in pairs)
                                                    for p, pairs in ports.items()}))),
])
def test_given_plan_forms_run_alike(g, variant):
    c, a, n = chain(g)
    d = g.node("const", {"v": 5})
    g.link(d, "out", a, "a")
    g.link(d, "out", a, "b")
    plan = compile_graph(g.reg, g.st)
    expected = run_graph(g.reg, g.st, plan=plan)
    order_called = g.calls.ids()
    res = run_graph(g.reg, g.st, plan=GraphCompileResult(*variant(plan.order, plan.inputs)))
    assert res == expected and list(res) == list(expected)
    assert g.calls.ids() == order_called
    assert res[a] == {"out": 12}


@pytest.mark.parametrize("strict,feeds,fails", [
    (False, False, False), (True, False, True), (False, True, True), (True, True, True)])
def test_compute_less_nodes(g, strict, feeds, fails):
    g.define("hollow", outputs=("out",))
    h = g.node("hollow")
    if feeds:
        n = g.node("neg")
        g.link(h, "out", n, "x")
    if fails:
        with pytest.raises(NodeComputeError) as e:
            run_graph(g.reg, g.st, strict=strict)
        assert (e.value.node_id, e.value.node_type, e.value.message) == (h, "hollow",
                                                                         "missing compute() implementation")
    else:
        assert run_graph(g.reg, g.st, strict=strict) == {h: {}}


class DictSub(dict):
    pass


@pytest.mark.parametrize("result,message", [
    (lambda: DictSub(out=1), None),
    (lambda: [1], "compute() must return a dict of outputs"),
    (lambda: (_ for _ in ()).throw(ValueError("")), "ValueError: "),
    (lambda: (_ for _ in ()).throw(KeyError("k")), "KeyError: 'k'"),
])
def test_compute_results_and_errors(g, result, message):
    g.define("t", compute=lambda node, inputs: result())
    t = g.node("t")
    if message is None:
        out = run_graph(g.reg, g.st)[t]
        assert type(out) is dict and out == {"out": 1}
        return
    with pytest.raises(NodeComputeError) as e:
        run_graph(g.reg, g.st)
    assert e.value.message == message
    assert str(e.value) == f"NodeComputeError(node_id={t}, type=t): {message}"
    if "Error" in message:
        assert type(e.value.__cause__).__name__ == message.split(":")[0]


def test_missing_output_port_and_missing_node(g):
    g.define("empty", compute=lambda node, inputs: {})
    e_id = g.node("empty")
    n = g.node("neg")
    g.link(e_id, "out", n, "x")
    with pytest.raises(NodeComputeError, match=r"upstream node 1 has no output 'out'$"):
        run_graph(g.reg, g.st)
    plan = compile_graph(g.reg, g.st)
    del g.st.nodes[n]
    with pytest.raises(ValueError, match=r"^Missing node id=2 in GraphState$"):
        run_graph(g.reg, g.st, plan=plan)


def test_interrupts_pass_through(g):
    def stop(node, inputs):
        raise KeyboardInterrupt
    g.define("stop", compute=stop)
    g.node("stop")
    with pytest.raises(KeyboardInterrupt):
        run_graph(g.reg, g.st)


@pytest.mark.parametrize("kwargs,message", [
    (dict(_cache=DictSub()), "Argument '_cache' has incorrect type (expected dict, got DictSub)"),
    (dict(_cache=[]), "Argument '_cache' has incorrect type (expected dict, got list)"),
])
def test_cache_argument_checked(g, kwargs, message):
    with pytest.raises(TypeError) as e:
        run_graph(g.reg, g.st, **kwargs)
    assert str(e.value) == message


def test_argument_count_messages(g):
    with pytest.raises(TypeError, match=r"^run_graph\(\) takes exactly 2 positional arguments \(3 given\)$"):
        run_graph(g.reg, g.st, None)
    with pytest.raises(TypeError, match=r"^_port_schema_by_name\(\) needs keyword-only argument node_type$"):
        _port_schema_by_name(g.reg)
    with pytest.raises(TypeError):
        run_graph(g.reg)


def test_port_lookup(g):
    assert _port_schema_by_name(g.reg, node_type="add", dir_="in", name="a").multiple is True
    assert _port_schema_by_name(g.reg, node_type="add", dir_="out", name="out").name == "out"
    assert _port_schema_by_name(g.reg, node_type="add", dir_="in", name="zz") is None
    with pytest.raises(KeyError):
        _port_schema_by_name(g.reg, node_type="nope", dir_="in", name="a")
    with pytest.raises(TypeError):
        _port_schema_by_name(g.reg, node_type="add", dir_=1, name="a")


# --------------------------------------------------------------------------- cache

def test_cache_serves_unchanged_nodes_and_copies(g):
    c, a, n = chain(g)
    cache = {}
    first = run_graph(g.reg, g.st, _cache=cache)
    assert g.calls.ids() == [c, a, n]
    second = run_graph(g.reg, g.st, _cache=cache)
    assert g.calls.ids() == [] and second == first
    second[n]["out"] = 99
    assert run_graph(g.reg, g.st, _cache=cache)[n] == {"out": -2}


def test_param_change_recomputes_downstream_until_values_agree(g):
    c, a, n = chain(g)
    g.define("sign", inputs=("x",), compute=lambda node, i: g.calls.append(node.id) or {"out": i["x"] > 0})
    s = g.node("sign")
    g.link(a, "out", s, "x")
    cache = {}
    run_graph(g.reg, g.st, _cache=cache)
    g.calls.clear()
    g.st.nodes[c].params["v"] = 3
    run_graph(g.reg, g.st, _cache=cache)
    assert g.calls.ids() == [c, a, n, s]
    g.st.nodes[c].params["v"] = 3.0   # equal value: a hit
    run_graph(g.reg, g.st, _cache=cache)
    assert g.calls.ids() == []


@pytest.mark.parametrize("first,second,hit", [
    (1, 1.0, True), (1, True, True), ([1, 2], (1, 2), True), ({1: "a"}, {"1": "a"}, True),
    (1, 2, False), ([1, 2], [2, 1], False),
])
def test_fingerprint_equality(first, second, hit):
    assert (_fingerprint(first) == _fingerprint(second)) is hit


def test_fingerprint_shapes_and_identity():
    s = {1, 2}
    assert _fingerprint({"b": [1, None], "a": 1.5}) == (("a", 1.5), ("b", (1, None)))
    assert _fingerprint(s) == ("<obj>", "set", id(s))
    assert _fingerprint(s) != _fingerprint({1, 2})
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        _fingerprint(loop)


def test_opaque_values_hit_only_when_identical(g):
    seen = []
    g.define("use", compute=lambda node, i: seen.append(1) or {"out": 1})
    marker = {1, 2}
    u = g.node("use", {"s": marker})
    cache = {}
    run_graph(g.reg, g.st, _cache=cache)
    run_graph(g.reg, g.st, _cache=cache)
    g.st.nodes[u].params["s"] = {1, 2}
    run_graph(g.reg, g.st, _cache=cache)
    assert len(seen) == 2


def test_cache_keeps_identity_keyed_values_alive(g):
    class Blob:
        pass
    g.define("use", compute=lambda node, i: {"out": 1})
    blob = Blob()
    ref = weakref.ref(blob)
    u = g.node("use", {"b": blob})
    runner = GraphRunner()
    runner.run_traced(g.reg, g.st)
    g.st.nodes[u].params["b"] = Blob()
    del blob
    gc.collect()
    # While an entry is keyed by the old object's id, that id must not be handed out again.
    assert ref() is not None
    runner.clear_cache()
    gc.collect()
    assert ref() is None


def test_entries_before_a_failure_stay_cached(g):
    c, a, n = chain(g)
    g.st.nodes[c].params["v"] = "text"  # add fails: int + str
    cache = {}
    with pytest.raises(NodeComputeError, match="TypeError"):
        run_graph(g.reg, g.st, _cache=cache)
    assert g.calls.ids() == [c, a]
    with pytest.raises(NodeComputeError):
        run_graph(g.reg, g.st, _cache=cache)
    assert g.calls.ids() == [a]


def test_reused_id_with_other_type_is_not_served(g):
    g.define("one", compute=lambda node, i: {"out": "one"})
    g.define("two", compute=lambda node, i: {"out": "two"})
    nid = g.node("one")
    runner = GraphRunner()
    assert runner.run(g.reg, g.st)[nid] == {"out": "one"}
    g.st.nodes[nid].type = "two"  # same id, same (empty) inputs and params
    assert runner.run(g.reg, g.st)[nid] == {"out": "two"}
    assert runner.run_traced(g.reg, g.st).outputs[nid] == {"out": "two"}


def test_reregistered_compute_is_not_served(g):
    nid = g.node("const", {"v": 1})
    runner = GraphRunner()
    runner.run_traced(g.reg, g.st)
    schema = g.reg.schema("const")
    g.reg.register(NodeDefinition(schema, compute=lambda node, i: {"out": "new"}))
    res = runner.run_traced(g.reg, g.st)
    assert res.outputs[nid] == {"out": "new"} and res.info[nid].status == "ok"


# --------------------------------------------------------------------------- traced runs

def test_traced_records_and_second_run_is_all_cached(g):
    c, a, n = chain(g)
    runner = GraphRunner()
    res = runner.run_traced(g.reg, g.st)
    assert isinstance(res, GraphRunResult) and res.stopped_at is None and res.stopped_reason == ""
    assert statuses(res) == {c: "ok", a: "ok", n: "ok"} and res.outputs[n] == {"out": -2}
    assert all(isinstance(i, NodeRunInfo) and i.time_ms >= 0.0 for i in res.info.values())
    g.calls.clear()
    again = runner.run_traced(g.reg, g.st)
    assert g.calls.ids() == []
    assert statuses(again) == {c: "cached", a: "cached", n: "cached"}
    assert {i.time_ms for i in again.info.values()} == {0.0}
    assert again.outputs == res.outputs and again.outputs[n] is not res.outputs[n]


def test_breakpoints(g):
    c, a, n = chain(g)
    runner = GraphRunner()
    first = runner.run_traced(g.reg, g.st, breakpoints=[c])
    assert (first.outputs, first.info, first.stopped_at, first.stopped_reason) == ({}, {}, c, "breakpoint")
    assert g.calls.ids() == []
    res = runner.run_traced(g.reg, g.st, breakpoints=[n, "1", 77])
    assert statuses(res) == {c: "ok", a: "ok"} and res.stopped_at == n
    res = runner.run_traced(g.reg, g.st, breakpoints=[a])  # a is cached, still stops
    assert statuses(res) == {c: "cached"} and res.stopped_at == a
    res = runner.run_traced(g.reg, g.st, breakpoints=[])
    assert statuses(res) == {c: "cached", a: "cached", n: "ok"}
    assert runner.run_traced(g.reg, g.st, targets=[a], breakpoints=[n]).stopped_at is None


def test_resume_after_upstream_edit_recomputes_the_stopped_node(g):
    c, a, n = chain(g)
    runner = GraphRunner()
    runner.run_traced(g.reg, g.st)
    g.st.nodes[c].params["v"] = 5
    stopped = runner.run_traced(g.reg, g.st, breakpoints=[a])
    assert statuses(stopped) == {c: "ok"}
    resumed = runner.run_traced(g.reg, g.st)
    assert statuses(resumed) == {c: "cached", a: "ok", n: "ok"}
    assert resumed.outputs[n] == {"out": -5}


def test_partial_run_then_full_run_recomputes_downstream(g):
    c, a, n = chain(g)
    runner = GraphRunner()
    runner.run_traced(g.reg, g.st)
    g.st.nodes[c].params["v"] = 7
    runner.run_traced(g.reg, g.st, targets=[a])
    assert runner.run_traced(g.reg, g.st).outputs[n] == {"out": -7}


def test_plain_run_between_traced_runs_is_noticed(g):
    c, a, n = chain(g)
    runner = GraphRunner()
    runner.run_traced(g.reg, g.st)
    g.st.nodes[c].params["v"] = 9
    runner.run(g.reg, g.st)
    g.st.nodes[c].params["v"] = 2
    res = runner.run_traced(g.reg, g.st)
    assert res.outputs[n] == {"out": -2}


def test_errored_node_is_not_served_from_an_older_entry(g):
    c, a, n = chain(g)
    runner = GraphRunner()
    runner.run_traced(g.reg, g.st)
    g.st.nodes[c].params["v"] = "bad"
    res = runner.run_traced(g.reg, g.st)
    assert statuses(res) == {c: "ok", a: "error"} and res.stopped_at == a
    again = runner.run_traced(g.reg, g.st)
    assert statuses(again) == {c: "cached", a: "error"}


def test_stop_on_error_false_skips_dependents_and_runs_other_branches(g):
    g.define("boom", compute=lambda node, i: 1 / 0)
    b = g.node("boom")
    n = g.node("neg")
    g.link(b, "out", n, "x")
    k = g.node("const", {"v": 4})
    res = run_graph_traced(g.reg, g.st, stop_on_error=False)
    assert statuses(res) == {b: "error", n: "skipped", k: "ok"}
    assert res.info[b].error == "ZeroDivisionError: division by zero"
    assert res.info[n].error == f"upstream node {b} has no output 'out'"
    assert res.outputs[b] == {} and res.outputs[n] == {} and res.stopped_at is None
    stopped = run_graph_traced(g.reg, g.st)
    assert list(stopped.info) == [b] and stopped.stopped_reason == "error" and stopped.stopped_at == b


@pytest.mark.parametrize("strict,feeds,status", [
    (False, False, "skipped"), (True, False, "error"), (False, True, "error")])
def test_traced_compute_less(g, strict, feeds, status):
    g.define("hollow")
    h = g.node("hollow")
    if feeds:
        n = g.node("neg")
        g.link(h, "out", n, "x")
    res = run_graph_traced(g.reg, g.st, strict=strict, stop_on_error=False)
    info = res.info[h]
    assert info.status == status and info.time_ms == 0.0
    assert info.error == ("" if status == "skipped" else "missing compute() implementation")


def test_capture_log_traceback_and_real_stream(g, capsys):
    def noisy(node, inputs):
        print("hello")
        sys.stderr.write("warn\n")
        print("x" * 5000, end="")
        raise ValueError("T")
    g.define("noisy", compute=noisy)
    nid = g.node("noisy")
    info = run_graph_traced(g.reg, g.st).info[nid]
    assert info.status == "error" and info.error == "ValueError: T" and info.time_ms > 0
    assert info.traceback.rstrip("\n").endswith("ValueError: T") and "Traceback" in info.traceback
    assert info.log == "..." + ("hello\nwarn\n" + "x" * 5000)[-2000:]
    out, err = capsys.readouterr()
    assert out.startswith("hello\n") and err == "warn\n"


def test_log_interleaves_streams_in_write_order(g):
    def both(node, inputs):
        sys.stderr.write("E")
        sys.stdout.write("O")
        return {}
    g.define("both", compute=both)
    nid = g.node("both")
    assert run_graph_traced(g.reg, g.st).info[nid].log == "EO"


def test_non_dict_result_is_an_error_without_cache_entry(g):
    g.define("lst", compute=lambda node, i: print("p") or [1])
    nid = g.node("lst")
    runner = GraphRunner()
    info = runner.run_traced(g.reg, g.st).info[nid]
    assert (info.status, info.error, info.log) == ("error", "compute() must return a dict of outputs", "p\n")
    assert runner._cache == {}


class Broken(io.StringIO):
    def write(self, s):
        raise OSError("broken")

    def flush(self):
        raise OSError("broken")


@pytest.mark.parametrize("real", [None, Broken()])
def test_missing_or_broken_real_stream_does_not_fail_the_node(g, monkeypatch, real):
    def chatty(node, inputs):
        print("still logged")
        if real is None:
            sys.stdout.flush()
        return {"out": 1}
    g.define("chatty", compute=chatty)
    nid = g.node("chatty")
    monkeypatch.setattr(sys, "stdout", real)
    info = run_graph_traced(g.reg, g.st).info[nid]
    assert (info.status, info.log) == ("ok", "still logged\n")
    assert sys.stdout is real


def test_stream_attributes_reach_the_real_stream(g):
    seen = {}

    def asks(node, inputs):
        seen["isatty"] = sys.stdout.isatty()
        seen["encoding"] = sys.stdout.encoding
        return {}
    g.define("asks", compute=asks)
    g.node("asks")
    real = io.StringIO()
    old = sys.stdout
    sys.stdout = real
    try:
        run_graph_traced(g.reg, g.st)
    finally:
        sys.stdout = old
    assert seen == {"isatty": False, "encoding": None}


def test_streams_restored_after_interrupt(g):
    def stop(node, inputs):
        raise KeyboardInterrupt
    g.define("stop", compute=stop)
    g.node("stop")
    before = (sys.stdout, sys.stderr)
    with pytest.raises(KeyboardInterrupt):
        run_graph_traced(g.reg, g.st)
    assert (sys.stdout, sys.stderr) == before


def test_rewire_to_equal_source_is_cached_without_compute(g):
    c1 = g.node("const", {"v": 1})
    c2 = g.node("const", {"v": 1})
    n = g.node("neg")
    lid = g.link(c1, "out", n, "x")
    runner = GraphRunner()
    runner.run_traced(g.reg, g.st)
    del g.st.links[lid]
    g.link(c2, "out", n, "x")
    g.calls.clear()
    res = runner.run_traced(g.reg, g.st)
    assert res.info[n].status == "cached" and g.calls.ids() == []


def test_pruning_clear_cache_and_shared_cache(g):
    c, a, n = chain(g)
    lone = g.node("const", {"v": 0})
    runner = GraphRunner()
    runner.run(g.reg, g.st)
    assert runner._sig == {}
    res = runner.run_traced(g.reg, g.st)
    assert set(statuses(res).values()) == {"cached"}
    del g.st.nodes[lone]
    empty = runner.run_traced(g.reg, g.st, targets=[])
    assert (empty.outputs, empty.info) == ({}, {})
    assert lone not in runner._cache and lone not in runner._sig
    cache_obj, sig_obj = runner._cache, runner._sig
    assert runner.clear_cache() is None
    assert runner._cache is cache_obj and cache_obj == {} and sig_obj == {}
    g.calls.clear()
    runner.run_traced(g.reg, g.st)
    assert g.calls.ids() == [c, a, n]


def test_traced_argument_errors(g):
    chain(g)
    with pytest.raises(TypeError, match=r"^Argument '_sig' has incorrect type \(expected dict, got DictSub\)$"):
        run_graph_traced(g.reg, g.st, _sig=DictSub())
    with pytest.raises(TypeError):
        run_graph_traced(g.reg, g.st, breakpoints=5)
    plan = GraphCompileResult((1, 42), {})
    with pytest.raises(ValueError, match="^Missing node id=42 in GraphState$"):
        run_graph_traced(g.reg, g.st, plan=plan, _sig={})
    assert run_graph_traced(g.reg, g.st, plan=plan, breakpoints=[42]).stopped_at == 42


# --------------------------------------------------------------------------- helpers

def test_tee_semantics():
    class Fails:
        def write(self, s):
            raise RuntimeError("a")

        def flush(self):
            raise RuntimeError("flush a")
    b = io.StringIO()
    tee = _Tee(Fails(), b)
    assert tee.write("abc") == 3 and b.getvalue() == "abc"
    with pytest.raises(RuntimeError, match="flush a"):
        tee.flush()
    with pytest.raises(TypeError):
        tee.write(b"bytes")
    quiet = _Tee(None, b)
    assert quiet.flush() is None
    assert quiet.getvalue() == "abc"  # unknown names come from the buffer when no real stream


def test_clip_log_and_tb():
    assert _clip_log("a" * 2000) == "a" * 2000
    assert _clip_log("a" * 1999 + "bc") == "..." + "a" * 1998 + "bc"
    with pytest.raises(TypeError):
        _clip_log(None)

    def deep(k):
        if k == 0:
            raise ValueError("end of the line " + "m" * 5000)
        deep(k - 1)
    try:
        deep(60)
    except ValueError as e:
        text = _tb(e)
    assert len(text) == 4000 and text.startswith("Traceback")
    assert text.rstrip("\n").endswith("m" * 100)
    try:
        raise KeyError("short")
    except KeyError as e:
        assert _tb(e).endswith("KeyError: 'short'\n")


def test_cache_entry_reads_as_fingerprint_and_outputs(g):
    c = g.node("const", {"v": 3})
    runner = GraphRunner()
    runner.run(g.reg, g.st)
    fp, outputs = runner._cache[c]
    assert fp == _fingerprint(({}, {"v": 3})) and outputs == {"out": 3}
    # An entry that does not record what computed it is never trusted.
    runner._cache[c] = (fp, {"out": "forged"})
    assert runner.run(g.reg, g.st)[c] == {"out": 3}


def test_runtime_works_when_imported_alone():
    # A fresh interpreter that never imports the compile module itself.
    code = (
        "from quiltra.node_editor.runtime import run_graph\n"
        "from quiltra.node_editor.schema import NodeDefinition, NodeRegistry, NodeSchema, PortSchema\n"
        "from quiltra.node_editor.state import GraphState, NodeInstance\n"
        "reg = NodeRegistry()\n"
        "reg.register(NodeDefinition(NodeSchema('c', 'C', outputs=(PortSchema('out', 'any'),)),\n"
        "                            compute=lambda n, i: {'out': 7}))\n"
        "st = GraphState()\n"
        "st.nodes[1] = NodeInstance(1, 'c', 'C', out_attr={'out': 100})\n"
        "print(run_graph(reg, st))\n"
    )
    env = dict(os.environ)
    if os.environ.get("QUILTRA_PYDIR"):
        env["PYTHONPATH"] = os.path.abspath(os.environ["QUILTRA_PYDIR"])
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "{1: {'out': 7}}"
