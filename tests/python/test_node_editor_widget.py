"""NodeGraphEditor's state core, driven through real Dear ImGui frames where it draws."""
import array as array_module
import dataclasses
import os
import subprocess
import sys

import pytest

import quiltra.node_editor.packs.loader as loader
from imgui_frames import frames  # noqa: F401  (fixture)
from quiltra.node_editor import widget as w
from quiltra.node_editor.history import UndoRedo
from quiltra.node_editor.schema import NodeDefinition, NodeRegistry, NodeSchema, ParamSchema, PortSchema
from quiltra.node_editor.state import GraphState, Link, NodeInstance
from quiltra.widgets.base import WidgetRenderContext

NodeGraphEditor = w.NodeGraphEditor


class Redraws:
    def __init__(self):
        self.count = 0

    def request_redraw(self):
        self.count += 1


def make_ctx(imgui=None, *, entity=7, state=None, actions=None):
    return WidgetRenderContext(imgui=imgui, theme=None, tile_id="t", entity=entity, available=(800.0, 600.0),
                               state={} if state is None else state, actions=actions)


def render(fr, editor, ctx, n=1):
    for _ in range(n):
        fr.frame(lambda: editor.render(ctx))


def schema(type_, inputs=(), outputs=(), params=()):
    return NodeDefinition(NodeSchema(type=type_, label=type_.title(), inputs=tuple(PortSchema(p) for p in inputs),
                                     outputs=tuple(PortSchema(p) for p in outputs), params=params))


# ---- declaration -------------------------------------------------------------------------

def test_declaration_and_private_containers():
    a, b = NodeGraphEditor(), NodeGraphEditor()
    assert (a.title, a.size, a.registry, a.state_key, a.show_toolbar, a.show_inspector) == \
        ("Node Graph", (0.0, 0.0), None, "graph", True, True)
    assert a == b and NodeGraphEditor.__hash__ is None
    assert "_param_buffers" not in repr(a)
    a._param_buffers[(1, "x")] = 1
    assert b._param_buffers == {} and a._hover_used_tex_keys is not b._hover_used_tex_keys
    with pytest.raises(TypeError):
        NodeGraphEditor(_attr_in_idx={})
    assert NodeGraphEditor("T", (1.0, 2.0)).size == (1.0, 2.0)
    assert NodeGraphEditor(state_key="x") == dataclasses.replace(NodeGraphEditor(), state_key="x")
    assert w._CLIPBOARD_KIND == "quiltra.node_editor.clipboard.v1"


def test_editor_module_does_not_load_without_the_pack_loader():
    code = ("import sys\nsys.modules['quiltra.node_editor.packs.loader'] = None\n"
            "try:\n    import quiltra.node_editor.widget\nexcept ImportError as e:\n    print('ImportError', e.name)\n")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert out.stdout.strip() == "ImportError quiltra.node_editor.packs.loader", out.stderr


def test_an_application_package_named_packs_does_not_hide_the_loader(tmp_path):
    app = tmp_path / "packs"
    app.mkdir()
    (app / "__init__.py").write_text("MINE = True\n")
    code = ("import sys\nsys.path.insert(0, sys.argv[1])\nimport packs\n"
            "import quiltra.node_editor.widget as w\n"
            "from quiltra.node_editor.packs.loader import discover_builtin_packs\n"
            "print(packs.MINE, [p.id for p in discover_builtin_packs()], w.load_pack.__module__)\n")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True, env=env,
                         timeout=60)
    assert out.stdout.split() == ["True", "['basic']", "quiltra.node_editor.packs.loader"], out.stderr


class XY:
    def __init__(self, **kw):
        self.__dict__.update(kw)


@pytest.mark.parametrize("fn, value, expected", [
    (w._vec2_xy, None, (0.0, 0.0)),
    (w._vec2_xy, XY(x=3, y=4), (3.0, 4.0)),
    (w._vec2_xy, [1, "2.5"], (1.0, 2.5)),
    (w._vec2_xy, (1,), IndexError),
    (w._vec2_xy, 5, TypeError),
    (w._vec4_rgba, None, (0.0, 0.0, 0.0, 0.0)),
    (w._vec4_rgba, XY(x=1, y=2, z=3, w=4), (1.0, 2.0, 3.0, 4.0)),
    (w._vec4_rgba, [1, 0, 0, 1], (1.0, 0.0, 0.0, 1.0)),
    (w._imgui_bool, (True, 3), True),
    (w._imgui_bool, (0, 3), False),
    (w._imgui_bool, None, False),
    (w._imgui_bool, [], False),
    (w._imgui_bool, (), IndexError),
])
def test_normalisers(fn, value, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            fn(value)
    else:
        assert fn(value) == expected


def test_partial_record_falls_back_to_indexing():
    class OnlyX(list):
        x = 9
    assert w._vec2_xy(OnlyX([1, 2])) == (1.0, 2.0)

    class NoW(list):
        x = y = z = 1
    assert w._vec4_rgba(NoW([5, 6, 7, 8])) == (5.0, 6.0, 7.0, 8.0)


# ---- state keys --------------------------------------------------------------------------

def test_state_keys():
    e, ctx = NodeGraphEditor(), make_ctx(entity=7)
    assert e._graph_key(ctx) == "__node_graph__:7:Node Graph:graph"
    assert e._runner_key(ctx) == "__node_graph_op__:7:Node Graph:graph:runner"
    assert e._hover_previews_key(ctx) == e._nav_key(ctx, "hover_previews")
    assert e._palette_key(ctx, "search") == "__node_graph_palette__:7:Node Graph:graph:search"
    assert e._op_key(make_ctx(entity=-3), "x") == "__node_graph_op__:-3:Node Graph:graph:x"
    builders = [n for n in dir(NodeGraphEditor) if n.startswith("_") and n.endswith("_key") and n not in ("_op_key", "_nav_key", "_palette_key")]
    keys = {getattr(e, n)(ctx) for n in builders}
    assert len(keys) == len(builders) == 24
    with pytest.raises(TypeError):
        e._op_key(ctx, 5)
    with pytest.raises(ValueError):
        e._graph_key(make_ctx(entity="x"))


class OwnFamilies(NodeGraphEditor):
    """Names the op and nav families its own way."""

    def _op_key(self, ctx, name):
        return f"op|{ctx.entity}|{name}"

    def _nav_key(self, ctx, name):
        return f"nav|{ctx.entity}|{name}"


@pytest.mark.parametrize("member, family, sub", [
    ("_runner_key", "op", "runner"), ("_last_run_key", "op", "last_run"), ("_last_run_info_key", "op", "last_run_info"),
    ("_last_run_error_key", "op", "last_run_error"), ("_breakpoints_key", "op", "breakpoints"),
    ("_paused_at_key", "op", "paused_at"), ("_paused_reason_key", "op", "paused_reason"),
    ("_preview_textures_key", "op", "preview_textures"), ("_moved_nodes_key", "op", "moved_nodes"),
    ("_hover_previews_key", "nav", "hover_previews"), ("_run_overlay_key", "nav", "run_overlay"),
])
def test_named_members_call_the_family_builder_of_the_editor(member, family, sub):
    ctx = make_ctx(entity=4)
    assert getattr(OwnFamilies(), member)(ctx) == f"{family}|4|{sub}"
    assert getattr(NodeGraphEditor(), member)(ctx) == f"__node_graph_{family}__:4:Node Graph:graph:{sub}"


def test_the_editor_names_its_entries_through_an_overridden_family_builder(frames):
    e, state = OwnFamilies(show_toolbar=False, show_inspector=False), {}
    render(frames, e, make_ctx(frames.imgui, entity=3, state=state), 2)
    assert {"op|3|preview_textures", "nav|3|grid_lines"} <= set(state)
    assert not [k for k in state if k.startswith(("__node_graph_op__:", "__node_graph_nav__:"))]


def test_separator_in_title_or_state_key_never_merges_two_editors():
    ctx = make_ctx()
    a = NodeGraphEditor(title="a:b", state_key="c")
    b = NodeGraphEditor(title="a", state_key="b:c")
    assert a._graph_key(ctx) != b._graph_key(ctx)
    assert a._imnodes_key(ctx) != b._imnodes_key(ctx)
    assert NodeGraphEditor(title="a\\", state_key="b")._graph_key(ctx) != NodeGraphEditor(title="a", state_key="\\b")._graph_key(ctx)
    # titles without separators keep their plain form; empty parts are allowed
    assert NodeGraphEditor(title="", state_key="")._graph_key(ctx) == "__node_graph__:7::"


# ---- the editor in a tile ----------------------------------------------------------------

def test_editor_in_frames_keeps_state_registry_and_pack_nodes(frames):
    e = NodeGraphEditor(show_toolbar=False, show_inspector=False)  # the canvas gets the whole width
    state = {}
    ctx = make_ctx(frames.imgui, entity=3, state=state)
    render(frames, e, ctx, 2)
    for k in ("_graph_key", "_history_key", "_imnodes_key"):
        assert getattr(e, k)(ctx) in state
    reg = e._get_registry()
    assert reg.types()[:2] == ["note", "reroute"] or set(reg.types()) == {"note", "reroute"}
    assert e._get_registry() is reg

    packs = list(loader.discover_builtin_packs())
    assert [p.id for p in packs] == ["basic"]
    packs[0].register(reg)
    st = e._get_state(ctx)
    nodes = [e._alloc_node(st, reg.get(t)) for t in ("basic.number", "basic.add", "basic.gradient")]
    for i, n in enumerate(nodes):
        n.pos = (40.0 + 220.0 * i, 60.0)
    e._commit(ctx, st)
    render(frames, e, ctx, 2)
    drawn = frames.texts()
    for label in ("Number", "Add", "Gradient Image", "sum"):
        assert label in drawn
    assert state[e._graph_key(ctx)] is st


def test_one_editor_in_two_tiles_and_two_editors_in_one_tile(frames):
    e = NodeGraphEditor()
    t1, t2 = make_ctx(frames.imgui, entity=1), make_ctx(frames.imgui, entity=2)
    assert e._get_state(t1) is not e._get_state(t2)
    same_state = {}
    a, b = NodeGraphEditor(), NodeGraphEditor()
    c = NodeGraphEditor(state_key="other")
    ctx = make_ctx(frames.imgui, state=same_state)
    assert a._get_state(ctx) is b._get_state(ctx)
    assert c._get_state(ctx) is not a._get_state(ctx)
    render(frames, a, ctx)
    render(frames, c, ctx)
    assert same_state[a._imnodes_key(ctx)] is not same_state[c._imnodes_key(ctx)]


def test_unknown_node_type_is_kept_shown_and_resolves_without_keyerror(frames):
    e = NodeGraphEditor()
    ctx = make_ctx(frames.imgui)
    st = GraphState.from_dict({"nodes": [
        {"id": 1, "type": "missing.pack", "label": "Ghost", "pos": [30, 30], "in_attr": {"x": 100}, "out_attr": {"y": 101}},
    ], "links": [], "counters": {"next_node_id": 2, "next_attr_id": 102}})
    ctx.state[e._graph_key(ctx)] = st
    render(frames, e, ctx, 2)
    assert "Ghost" in frames.texts() and "unknown type" in frames.texts()
    node, dir_, name, port = e._find_node_and_port(st, e._get_registry(), 101)
    assert (node.id, dir_, name, port) == (1, "out", "y", None)
    saved = w.dump_graph(e._get_state(ctx))["graph"]["nodes"][0]
    assert (saved["type"], saved["label"], saved["in_attr"], saved["out_attr"]) == ("missing.pack", "Ghost", {"x": 100}, {"y": 101})


# ---- registry ----------------------------------------------------------------------------

def test_builtin_node_types():
    reg = NodeGraphEditor()._get_registry()
    note, reroute = reg.get("note").schema, reg.get("reroute").schema
    assert [(p.name, p.kind, p.default) for p in note.params] == [
        ("text", "str", ""), ("size", "vec2", (260.0, 140.0)), ("color", "rgba", (0.2, 0.2, 0.2, 0.85))]
    assert note.params[0].multiline and note.params[1].step == 5.0 and note.role == "note"
    assert [(p.name, p.dtype, p.multiple) for p in reroute.inputs + reroute.outputs] == [("in", "any", False), ("out", "any", False)]
    app = NodeRegistry()
    mine = schema("note")
    app.register(mine)
    e = NodeGraphEditor(registry=app)
    assert e._get_registry() is app and app.get("note") is mine and app.has("reroute")
    own = schema("reroute")
    app.register(own)
    assert e._get_registry().get("reroute") is own


# ---- graph, history, status --------------------------------------------------------------

def test_first_edit_undoes_and_redo_restores(frames):
    r = Redraws()
    e = NodeGraphEditor(show_toolbar=False)
    ctx = make_ctx(frames.imgui, actions=r)
    reg = e._get_registry()
    st = e._get_state(ctx)
    e._alloc_node(st, reg.get("reroute"))
    e._commit(ctx, st)
    e._commit(ctx, st)  # no change: no second step
    hist = e._history(ctx, st)
    assert len(hist.undo) == 1
    ctx.state[e._selection_key(ctx)] = 1
    snap = hist.undo_once()
    e._restore_snapshot(ctx, snap)
    restored = e._get_state(ctx)
    assert restored is not st and restored.nodes == {} and len(st.nodes) == 1
    assert e._selection_key(ctx) not in ctx.state and r.count == 1
    render(frames, e, ctx)
    e._restore_snapshot(ctx, hist.redo_once())
    assert list(e._get_state(ctx).nodes) == [1]


def test_failed_restore_keeps_history_in_step_with_the_graph():
    e, ctx = NodeGraphEditor(), make_ctx()
    st = e._get_state(ctx)
    hist = e._history(ctx, st)
    hist.commit({"nodes": [{"id": "not a number"}], "links": []})  # a damaged entry
    hist.commit(st.to_dict())
    snap = hist.undo_once()
    with pytest.raises(ValueError):
        e._restore_snapshot(ctx, snap)
    assert e._get_state(ctx) is st
    assert hist.current == st.to_dict()
    with pytest.raises(TypeError):
        e._restore_snapshot(ctx, None)


def test_seeded_graph_dict_is_loaded_and_wrong_values_replaced():
    e, ctx = NodeGraphEditor(), make_ctx()
    ctx.state[e._graph_key(ctx)] = {"nodes": [{"id": 4, "type": "reroute", "label": "R"}], "links": []}
    assert list(e._get_state(ctx).nodes) == [4]
    ctx.state[e._graph_key(ctx)] = 42
    assert e._get_state(ctx).nodes == {}
    ctx.state[e._history_key(ctx)] = UndoRedo()
    h = ctx.state[e._history_key(ctx)]
    assert e._history(ctx, e._get_state(ctx)) is h and h.current is not None


def test_status_line():
    r = Redraws()
    e, ctx = NodeGraphEditor(), make_ctx(actions=r)
    assert e._pop_status(ctx) == ""
    e._set_status(ctx, "saved")
    assert e._pop_status(ctx) == e._pop_status(ctx) == "saved" and r.count == 1
    with pytest.raises(TypeError, match="msg"):
        e._set_status(ctx, None)
    ctx.state[e._status_key(ctx)] = 5
    assert e._pop_status(ctx) == ""
    e2 = NodeGraphEditor()
    e2._set_status(make_ctx(), "no actions")  # no redraw request, no error


def test_snapshots_share_no_list_with_the_graph():
    e, ctx = NodeGraphEditor(), make_ctx()
    st = e._get_state(ctx)
    d = schema("listy", params=(ParamSchema("items", "str", [1, 2]),))
    n = e._alloc_node(st, d)
    e._commit(ctx, st)
    n.params["items"].append(3)
    e._commit(ctx, st)
    hist = e._history(ctx, st)
    e._restore_snapshot(ctx, hist.undo_once())
    assert e._get_state(ctx).nodes[n.id].params["items"] == [1, 2]
    import threading
    lock = threading.Lock()  # cannot be copied: shared, and committing still works
    st = e._get_state(ctx)
    st.nodes[n.id].params["lock"] = lock
    e._commit(ctx, st)
    assert e._history(ctx, st).current["nodes"][0]["params"]["lock"] is lock


class Plain:
    pass


class NoTruth:
    """Equality without a truth value, as an element-wise comparison gives."""

    def __eq__(self, other):
        return self

    def __bool__(self):
        raise ValueError("ambiguous")


class OrderOnly:
    def __lt__(self, other):
        return False


def _array():
    import numpy as np
    a = np.arange(12.0).reshape(3, 4)
    a[1, 1] = np.nan
    return a


@pytest.mark.parametrize("make", [
    _array,
    lambda: _array()[:, ::2],                               # not contiguous
    Plain, NoTruth, OrderOnly,
    lambda: [_array(), Plain(), {"k": (Plain(), 1)}],
], ids=["array", "strided-array", "plain", "no-truth", "order-only", "nested"])
def test_unchanged_values_without_plain_equality_add_no_undo_step(make):
    e, ctx = NodeGraphEditor(), make_ctx()
    st = e._get_state(ctx)
    n = e._alloc_node(st, schema("v", params=(ParamSchema("v", "str", ""),)))
    n.params["v"] = make()
    e._commit(ctx, st)
    depth = len(e._history(ctx, st).undo)
    for _ in range(3):
        e._commit(ctx, st)
    assert len(e._history(ctx, st).undo) == depth


def test_an_array_changed_in_place_is_one_step_and_undo_brings_it_back():
    import numpy as np
    e, ctx = NodeGraphEditor(), make_ctx()
    st = e._get_state(ctx)
    n = e._alloc_node(st, schema("v", params=(ParamSchema("v", "str", ""),)))
    n.params["v"] = np.zeros(5)
    e._commit(ctx, st)
    depth = len(e._history(ctx, st).undo)
    n.params["v"][2] = 7.0
    e._commit(ctx, st)
    assert len(e._history(ctx, st).undo) == depth + 1
    e._restore_snapshot(ctx, e._history(ctx, st).undo_once())
    assert e._get_state(ctx).nodes[n.id].params["v"].tolist() == [0.0] * 5


class Valued:
    """An object with value equality: the editor copies it into each snapshot."""

    def __init__(self, v):
        self.v = v

    def __eq__(self, other):
        return type(other) is Valued and other.v == self.v

    __hash__ = None


class TaggedDict(dict):
    pass


class TaggedList(list):
    pass


def _numbers():
    import numpy as np
    return np.arange(6.0).reshape(2, 3)


@pytest.mark.parametrize("make", [
    _numbers, lambda: _numbers()[:, ::2], lambda: bytearray(b"ab"), lambda: array_module.array("d", [1.0, 2.0]),
    Plain, lambda: Valued([1]), lambda: TaggedDict(k=[1]), lambda: TaggedList([1, [2]]),
], ids=["array", "view", "bytearray", "array.array", "plain", "valued", "dict-subclass", "list-subclass"])
@pytest.mark.parametrize("where", ["one node", "two nodes"])
def test_one_value_in_two_params_is_one_value_after_undo(make, where):
    e, ctx = NodeGraphEditor(), make_ctx()
    st = e._get_state(ctx)
    d = schema("two", params=(ParamSchema("a", "str", ""), ParamSchema("b", "str", "")))
    first, second = e._alloc_node(st, d), e._alloc_node(st, d)
    other = first if where == "one node" else second
    value = make()
    first.params["a"] = other.params["b"] = value
    e._commit(ctx, st)
    first.pos = (5.0, 5.0)
    e._commit(ctx, st)
    h = e._history(ctx, st)
    stored = h.undo[-1]["nodes"]
    assert stored[0]["params"]["a"] is stored[other.id - first.id]["params"]["b"]
    e._restore_snapshot(ctx, h.undo_once())
    g = e._get_state(ctx)
    a, b = g.nodes[first.id].params["a"], g.nodes[other.id].params["b"]
    assert a is b and type(a) is type(value)
    if not isinstance(value, Plain):
        assert a is not value                             # the restored graph has its own copy
        assert (a == value).all() if hasattr(a, "all") else a == value
    first.params["a"] = other.params["b"] = make()         # a new value, again in both places
    e._commit(ctx, st)
    assert h.current["nodes"][0]["params"]["a"] is h.current["nodes"][other.id - first.id]["params"]["b"]


def test_an_unchanged_array_costs_an_undo_step_no_copy():
    import numpy as np
    e, ctx = NodeGraphEditor(), make_ctx()
    st = e._get_state(ctx)
    n = e._alloc_node(st, schema("v", params=(ParamSchema("v", "str", ""),)))
    n.params["v"] = [np.arange(4.0), np.arange(4.0)]
    e._commit(ctx, st)
    h = e._history(ctx, st)
    kept = h.current["nodes"][0]["params"]["v"]
    n.pos = (1.0, 2.0)
    e._commit(ctx, st)
    now = h.current["nodes"][0]["params"]["v"]
    assert len(h.undo) == 2 and now[0] is kept[0] and now[1] is kept[1] and now[0] is not now[1]
    assert now[0] is not n.params["v"][0]


# ---- allocation and the attribute index --------------------------------------------------

def test_alloc_remove_and_resolve():
    e = NodeGraphEditor()
    reg = e._get_registry()
    st = GraphState()
    a = e._alloc_node(st, reg.get("reroute"))
    b = e._alloc_node(st, reg.get("reroute"))
    assert (a.in_attr, a.out_attr, b.in_attr, b.out_attr) == ({"in": 100}, {"out": 101}, {"in": 102}, {"out": 103})
    assert (st.next_node_id, st.next_attr_id) == (3, 104)
    two = e._alloc_node(st, schema("two", inputs=("z", "y"), outputs=("b", "a")))
    assert list(two.in_attr.values()) + list(two.out_attr.values()) == [104, 105, 106, 107]
    st.links = {1000: Link(1000, 101, 102), 1001: Link(1001, 103, 104), 1002: Link(1002, 999, 998)}
    old_links = st.links
    e._remove_node(st, b.id)
    assert list(st.links) == [1002] and len(old_links) == 3
    assert 102 not in e._attr_in_idx and 103 not in e._attr_out_idx
    assert e._find_node_and_port(st, reg, 101)[:3] == (a, "out", "out")
    assert e._find_node_and_port(st, reg, 102) == (None, None, None, None)
    e._remove_node(st, 99)
    with pytest.raises(TypeError):
        e._remove_node(st, "1")
    e._rebuild_attr_index(GraphState())
    assert e._attr_in_idx == {} and e._attr_out_idx == {}


def test_alloc_never_overwrites_what_stale_counters_name():
    e = NodeGraphEditor()
    st = GraphState.from_dict({"nodes": [{"id": 5, "type": "reroute", "label": "keep", "in_attr": {"in": 120}}],
                               "links": [], "counters": {"next_node_id": 1, "next_attr_id": 100}})
    new = [e._alloc_node(st, e._get_registry().get("reroute")) for _ in range(6)]
    assert st.nodes[5].label == "keep"
    ids = [n.id for n in new]
    attrs = [a for n in new for a in (*n.in_attr.values(), *n.out_attr.values())]
    assert 5 not in ids and 120 not in attrs and len(set(ids)) == 6


def _port_by_hand(st, a):
    a.in_attr["extra"] = st.next_attr_id


def _node_by_hand(st, a):
    del st.nodes[a.id]                                   # same node count, same counters
    st.nodes[st.next_node_id] = NodeInstance(id=st.next_node_id, type="reroute", label="hand")


def _port_dict_replaced(st, a):
    a.out_attr = {"out": st.next_attr_id + 1}


@pytest.mark.parametrize("edit", [_port_by_hand, _node_by_hand, _port_dict_replaced])
def test_alloc_after_an_edit_by_hand_reads_the_graph_as_it_is(edit):
    e = NodeGraphEditor()
    st = GraphState()
    rr = e._get_registry().get("reroute")
    a = e._alloc_node(st, rr)
    e._alloc_node(st, rr)
    edit(st, a)
    before = {nid: (dict(n.in_attr), dict(n.out_attr)) for nid, n in st.nodes.items()}
    new = [e._alloc_node(st, rr) for _ in range(3)]
    ids = [n.id for n in new]
    in_use = {v for ports in before.values() for m in ports for v in m.values()}
    attrs = [v for n in new for v in (*n.in_attr.values(), *n.out_attr.values())]
    assert not set(ids) & set(before) and len(set(ids)) == 3
    assert not set(attrs) & in_use and len(set(attrs)) == 6
    assert all((dict(st.nodes[k].in_attr), dict(st.nodes[k].out_attr)) == v for k, v in before.items())


@pytest.mark.parametrize("node_id, attr_id, counter", [
    (2 ** 70, 2 ** 71, "next_node_id 1180591620717411303425"),
    (2 ** 31 - 1, 500, "next_node_id 2147483648"),
    (5, 2 ** 31 - 2, "next_attr_id 2147483648"),        # the input's id fits, the output's does not
])
def test_alloc_refuses_ids_past_the_canvas_and_changes_nothing(node_id, attr_id, counter):
    # A node the canvas cannot draw would be drawn nowhere, and its graph saved into a file that no
    # load takes (imnodes takes C ints).
    e = NodeGraphEditor()
    st = GraphState()
    rr = e._get_registry().get("reroute")
    e._alloc_node(st, rr)
    st.nodes[node_id] = NodeInstance(id=node_id, type="reroute", label="big", out_attr={"out": attr_id})
    nodes = st.to_dict()["nodes"]
    for _ in range(2):                                  # refused again: no counter moved past it
        with pytest.raises(ValueError, match=f"^{counter} is out of range for the canvas "):
            e._alloc_node(st, rr)
    assert st.to_dict()["nodes"] == nodes


def test_defaults_copied_and_hooks():
    e = NodeGraphEditor()
    st = GraphState()
    pair = (1.0, 2.0)
    d = schema("d", params=(ParamSchema("l", "str", [1]), ParamSchema("p", "vec2", pair)))
    a, b = e._alloc_node(st, d), e._alloc_node(st, d)
    a.params["l"].append(2)
    assert b.params["l"] == [1] and d.schema.params[0].default == [1] and a.params["p"] is pair

    def boom(node):
        raise RuntimeError("no")
    before = (st.next_node_id, dict(e._attr_in_idx))
    with pytest.raises(RuntimeError):
        e._alloc_node(st, NodeDefinition(NodeSchema("x", "X", inputs=(PortSchema("i"),)), on_create=boom))
    assert st.next_node_id == before[0] + 1 and e._attr_in_idx == before[1] and len(st.nodes) == 2

    def relabel(node):
        node.label = "hooked"
        node.in_attr["extra"] = 900
    n = e._alloc_node(st, NodeDefinition(NodeSchema("y", "Y"), on_create=relabel))
    assert n.label == "hooked" and e._attr_in_idx[900] == (n.id, "extra")
    st.next_attr_id = 899
    later = e._alloc_node(st, schema("z", inputs=("a", "b", "c")))
    assert 900 not in later.in_attr.values()


def test_port_schema_by_name():
    s = NodeSchema("t", "T", inputs=(PortSchema("a", "int"),), outputs=(PortSchema("a", "str"), PortSchema("a", "x")))
    e = NodeGraphEditor()
    assert e._port_schema_by_name(s, dir_="in", name="a").dtype == "int"
    assert e._port_schema_by_name(s, dir_="whatever", name="a").dtype == "str"
    assert e._port_schema_by_name(s, dir_="in", name="b") is None
    with pytest.raises(TypeError):
        e._port_schema_by_name(s, dir_=None, name="a")


# ---- selection ---------------------------------------------------------------------------

@pytest.mark.parametrize("stored, expected", [(None, []), ((3, 4), []), ([3, "a", 4.5, 7], [3, 7])])
def test_selection_reading(stored, expected):
    e, ctx = NodeGraphEditor(), make_ctx()
    if stored is not None:
        ctx.state[e._selection_list_key(ctx)] = stored
    assert e._selected_node_ids(ctx) == expected


def test_selection_setters():
    e, ctx = NodeGraphEditor(), make_ctx()
    ids = [5, 2, 5]
    e._set_selected_node_ids(ctx, ids)
    assert ctx.state[e._selection_list_key(ctx)] == [5, 2, 5] and ctx.state[e._selection_list_key(ctx)] is not ids
    assert ctx.state[e._selection_key(ctx)] == 5
    e._set_selected_node_id(ctx, 4)
    assert ctx.state[e._selection_list_key(ctx)] == [5, 2, 5]
    st = GraphState()
    assert e._selected_node_id(ctx, st) is None and ctx.state[e._selection_key(ctx)] == 4
    e._set_selected_node_ids(ctx, ["x"])
    assert e._selection_key(ctx) not in ctx.state and e._selection_list_key(ctx) not in ctx.state
    for bad in ((1,), None):
        with pytest.raises(TypeError):
            e._set_selected_node_ids(ctx, bad)
    with pytest.raises(TypeError):
        e._set_selected_node_id(ctx, "1")


def test_canvas_selection_is_copied_after_the_node_editor(frames):
    e = NodeGraphEditor()
    ctx = make_ctx(frames.imgui)
    st = e._get_state(ctx)
    n = e._alloc_node(st, e._get_registry().get("note"))
    n.pos = (100.0, 100.0)
    render(frames, e, ctx, 2)
    e._set_selected_node_ids(ctx, [n.id])
    render(frames, e, ctx)  # imnodes reports nothing selected: the sync clears the copy
    assert e._selected_node_ids(ctx) == []
    x, y = frames.find_text("Note")
    frames.click(x, y, lambda: e.render(ctx))
    assert e._selected_node_ids(ctx) == [n.id] and e._selected_node_id(ctx, st) == n.id


# ---- recent and favourite types ----------------------------------------------------------

def test_recent_and_favourites():
    e, ctx = NodeGraphEditor(), make_ctx()
    rec = e._recent_types(ctx)
    assert rec == [] and e._recent_types(ctx) is rec
    for t in ("a", "b", "c"):
        e._record_recent(ctx, t)
    e._record_recent(ctx, "b")
    assert rec == ["b", "c", "a"]
    for i in range(20):
        e._record_recent(ctx, f"t{i}")
    assert len(rec) == 12 and rec[0] == "t19"
    with pytest.raises(TypeError):
        e._record_recent(ctx, 3)
    ctx.state[e._palette_key(ctx, "recent_types")] = ["x", 1, "y"]
    assert e._recent_types(ctx) == ["x", "y"]
    ctx.state[e._palette_key(ctx, "favorite_types")] = ["f", 2]
    fav = e._favorite_types(ctx)
    assert fav == {"f"} and e._favorite_types(ctx) is fav
    fav.add(5)
    assert e._favorite_types(ctx) == {"f"}


# ---- preview texture cache and toggles ---------------------------------------------------

@pytest.mark.parametrize("value, expected", [(None, False), (0, False), ("", False), ([], False), ("no", True), (1, True)])
def test_toggles(value, expected):
    e, ctx = NodeGraphEditor(), make_ctx()
    assert e._hover_previews_enabled(ctx) and e._run_overlay_enabled(ctx)
    ctx.state[e._hover_previews_key(ctx)] = value
    ctx.state[e._run_overlay_key(ctx)] = value
    assert e._hover_previews_enabled(ctx) is expected and e._run_overlay_enabled(ctx) is expected


# ---- in a real widget tile ---------------------------------------------------------------

def test_editor_in_a_widget_tile_with_a_seeded_graph(frames):
    from quiltra.tiles.widget_tile import build_widget_tile, render_widget_tile
    from tiles_helpers import build_tile, render_ctx

    editor = NodeGraphEditor(title="Flow", show_toolbar=False, show_inspector=False)
    probe = make_ctx(entity=1)  # the keys the tile's entity will use (entity 1 in a fresh world)
    seeded = {"nodes": [{"id": 1, "type": "basic.number", "label": "Seed", "pos": [20, 20], "out_attr": {"value": 100},
                         "params": {"value": 2.0}}], "links": [], "counters": {"next_node_id": 2, "next_attr_id": 101}}
    world, e = build_tile(build_widget_tile, {"widgets": [editor],
                                              "state_defaults": {editor._graph_key(probe): seeded}})
    assert e == 1
    state = {}
    loader.load_pack("quiltra.node_editor.packs.basic", editor._get_registry())
    draw = lambda: render_widget_tile(render_ctx(world, e, frames.imgui, state=state, size=(700.0, 500.0)))
    frames.frames(2, draw)
    st = state[editor._graph_key(probe)]
    assert isinstance(st, GraphState) and st.nodes[1].label == "Seed" and "Seed" in frames.texts()
    assert editor._history_key(probe) in state and editor._imnodes_key(probe) in state

    ctx = make_ctx(frames.imgui, entity=e, state=state)
    n = editor._alloc_node(st, editor._get_registry().get("basic.add"))
    n.pos = (300.0, 40.0)
    editor._commit(ctx, st)
    frames.frames(2, draw)
    assert "Add" in frames.texts()
    hist = editor._history(ctx, st)
    editor._restore_snapshot(ctx, hist.undo_once())
    frames.frames(2, draw)
    assert "Add" not in frames.texts() and "Seed" in frames.texts()
    editor._restore_snapshot(ctx, hist.redo_once())
    frames.frames(2, draw)
    assert "Add" in frames.texts()


def test_index_follows_whichever_graph_is_drawn():
    e = NodeGraphEditor()
    mk = lambda nodes: GraphState.from_dict({"nodes": nodes, "links": []})
    a = mk([{"id": 1, "type": "t", "in_attr": {"i": 100}, "out_attr": {"o": 101}}])
    b = mk([{"id": 2, "type": "t", "in_attr": {"i": 100}}, {"id": 3, "type": "t", "in_attr": {"j": 100}}])
    e._rebuild_attr_index(a)
    e._rebuild_attr_index(a)
    assert e._attr_in_idx == {100: (1, "i")} and e._attr_out_idx == {101: (1, "o")}
    kept = e._attr_in_idx
    e._rebuild_attr_index(b)  # same attribute id in two nodes: the later one wins
    assert e._attr_in_idx == {100: (3, "j")} and e._attr_out_idx == {} and e._attr_in_idx is kept
    b.nodes[3].in_attr["j"] = 105
    e._rebuild_attr_index(b)
    assert e._attr_in_idx == {100: (2, "i"), 105: (3, "j")}
