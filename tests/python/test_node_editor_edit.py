"""Editing on the node editor's canvas in real headless frames on the real imnodes: links by
dragging pins, link drops with the add-node popup, selection, delete, the clipboard, the
shortcuts, the context menus and the position commands, each edit one undo step."""
import json
import math

import pytest

import imgui
from quiltra.node_editor.schema import NodeDefinition, NodeSchema, ParamSchema, PortSchema
from quiltra.node_editor.state import Link

from editor_frames import Actions, EditorTile, K, make_registry
from gl_window import GLWindow, x_window  # noqa: F401  (fixture)
from graph_builders import Graph
from imgui_frames import frames  # noqa: F401  (fixture)

CTRL = (K.Mod_Ctrl,)
KIND = "quiltra.node_editor.clipboard.v1"


def two_nodes(frames, **kw):
    ed = EditorTile(frames, **kw)
    a = ed.add("src", (30, 40))
    b = ed.add("sink", (330, 60))
    ed.commit()
    ed.frame(2)
    return ed, a, b


def hover_canvas(ed):
    ed.fr.move(*ed.canvas_point(700, 560))
    ed.frame()


# ---- links ---------------------------------------------------------------------------------

@pytest.mark.parametrize("reverse", [False, True])
def test_dragging_between_pins_links_output_to_input_once(frames, reverse):
    ed, a, b = two_nodes(frames)
    depth = ed.undo_depth()
    start, end = ed.output_pin(a, "value"), ed.input_pin(b, "x")
    if reverse:
        start, end = end, start
    ed.drag(start, end, steps=6)
    links = list(ed.st.links.values())
    assert [(l.start_attr, l.end_attr) for l in links] == [(a.out_attr["value"], b.in_attr["x"])]
    assert ed.undo_depth() == depth + 1
    # a second source into the single input replaces the first link in the same undo step
    c = ed.add("src", (30, 250))
    ed.commit()
    ed.frame(2)
    ed.drag(ed.output_pin(c, "value"), ed.input_pin(b, "x"), steps=6)
    assert [l.start_attr for l in ed.st.links.values()] == [c.out_attr["value"]]
    ed.ed._restore_snapshot(ed.ctx(), ed.ed._history(ed.ctx(), ed.st).undo_once())
    assert [l.start_attr for l in ed.st.links.values()] == [a.out_attr["value"]]


def test_forbidden_links_are_refused_with_a_reason(frames):
    ed, a, b = two_nodes(frames)
    t = ed.add("txt", (330, 250))
    ed.commit()
    ed.frame(2)
    depth = ed.undo_depth()
    ed.drag(ed.output_pin(a, "value"), ed.input_pin(t, "s"), steps=6)
    assert ed.status() == "Link rejected: dtype float -> str"
    ed.drag(ed.input_pin(b, "x"), ed.input_pin(t, "s"), steps=6)   # imnodes never joins two inputs
    assert not ed.st.links and ed.undo_depth() == depth
    # what imnodes could report for two inputs is refused by the rules all the same
    assert ed.ed._dtype_compatible(PortSchema("o", "float"), PortSchema("i", "str")) is False


def test_node_rule_hook_decides_alone(frames):
    seen = []

    def rule(out_port, in_port):
        seen.append((out_port.name, in_port.name))
        return in_port.name != "x"

    reg = make_registry([NodeDefinition(NodeSchema("picky", "Picky", outputs=(PortSchema("p", "str"),)), can_link=rule)])
    ed = EditorTile(frames, registry=reg)
    p = ed.add("picky", (30, 40))
    b = ed.add("sink", (330, 60))
    m = ed.add("multi", (330, 250))
    ed.frame(2)
    ed.drag(ed.output_pin(p, "p"), ed.input_pin(b, "x"), steps=6)
    assert ed.status() == "Link rejected by node rule." and not ed.st.links
    ed.drag(ed.output_pin(p, "p"), ed.input_pin(m, "xs"), steps=6)   # str into float: the hook allows it
    assert len(ed.st.links) == 1 and seen == [("p", "x"), ("p", "xs")]


@pytest.mark.parametrize("out_dtype, in_dtype, ok", [
    ("float", "float", True), ("float", "Float", False), ("float", "any", True), ("float", "", True),
    (None, "int", True), ("int", "float", False)])
def test_dtype_rule(out_dtype, in_dtype, ok):
    ed = EditorTile.__new__(EditorTile)
    from quiltra.node_editor.widget import NodeGraphEditor
    e = NodeGraphEditor()
    assert e._dtype_compatible(PortSchema("o", out_dtype), PortSchema("i", in_dtype)) is ok
    assert e._dtype_compatible(None, PortSchema("i", in_dtype)) is True


def test_find_compatible_port_takes_the_first_fitting_port():
    from quiltra.node_editor.widget import NodeGraphEditor
    e = NodeGraphEditor()
    two_in = NodeDefinition(NodeSchema("t", "T", inputs=(PortSchema("f", "float"), PortSchema("i", "int"))))
    outs = NodeDefinition(NodeSchema("u", "U", outputs=(PortSchema("F", "Float"), PortSchema("a", "any"))))
    assert e._find_compatible_port("out", PortSchema("o", "int"), two_in) == "i"
    assert e._find_compatible_port("out", None, two_in) == "f"
    assert e._find_compatible_port("in", PortSchema("x", "float"), outs) == "a"
    assert e._find_compatible_port("in", PortSchema("x", "float"), two_in) is None


# ---- link drop and the add-node popup ------------------------------------------------------

def test_link_dropped_on_empty_canvas_adds_a_linked_node(frames):
    ed, a, b = two_nodes(frames)
    depth = ed.undo_depth()
    drop = ed.canvas_point(300, 400)
    ed.drag(ed.output_pin(a, "value"), drop, steps=6)
    rec = ed.ed._get_pending_link_drop(ed.ctx())
    assert rec["attr_id"] == a.out_attr["value"] and rec["dir"] == "out"
    assert rec["screen_pos"] == pytest.approx(list(drop))
    ed.frame()                                          # a new popup shows from its second frame
    texts = frames.texts()
    assert "Add node and auto-connect" in texts
    assert "Text (no compatible port)" in texts        # no category: listed directly, disabled
    ed.fr.click_text("Math", ed.draw)                  # a category menu
    ed.fr.click_text("Multi", ed.draw)
    st = ed.st
    new = [n for n in st.nodes.values() if n.id not in (a.id, b.id)]
    assert len(new) == 1 and new[0].type == "multi"
    assert [(l.start_attr, l.end_attr) for l in st.links.values()] == [(a.out_attr["value"], new[0].in_attr["xs"])]
    assert ed.selection() == [new[0].id]
    assert ed.ed._get_pending_link_drop(ed.ctx()) is None
    assert ed.undo_depth() == depth + 1                # node and link: one step


@pytest.mark.parametrize("before, start, end, after, status", [
    # a link that exists already: the rules replace it by the same link
    ([("a", "value", "b", "x")], ("a", "out", "value"), ("b", "in", "x"), [("a", "value", "b", "x")], ""),
    # the same again into an input that takes several, dragged from the input end
    ([("a", "value", "m", "xs")], ("m", "in", "xs"), ("a", "out", "value"), [("a", "value", "m", "xs")] * 2, ""),
    ([], ("t", "out", "t"), ("t", "in", "s"), [("t", "t", "t", "s")], ""),          # within one node
    ([], ("a", "out", "value"), ("t", "out", "t"), [], "Link rejected: must connect output -> input."),
], ids=["existing", "existing-multiple", "within-a-node", "two-outputs"])
def test_a_link_released_on_a_pin_imnodes_refuses_opens_no_popup(x_window, before, start, end, after, status):
    ed = EditorTile(x_window, actions=Actions())
    nodes = {"a": ed.add("src", (30, 40)), "b": ed.add("sink", (330, 60)), "t": ed.add("txt", (60, 240)),
             "m": ed.add("multi", (360, 240))}
    for n1, p1, n2, p2 in before:
        ed.link(nodes[n1], p1, nodes[n2], p2)
    ed.commit()
    ed.frame(2)
    pin = lambda n, side, port: (ed.output_pin if side == "out" else ed.input_pin)(nodes[n], port)
    x_window.x_drag(pin(*start), pin(*end), ed.draw, steps=6)
    ed.frame(2)
    assert ed.ed._get_pending_link_drop(ed.ctx()) is None
    assert "Add node and auto-connect" not in [t for t, *_ in x_window.drawn()]
    got = sorted((l.start_attr, l.end_attr) for l in ed.st.links.values())
    want = sorted((nodes[n1].out_attr[p1], nodes[n2].in_attr[p2]) for n1, p1, n2, p2 in after)
    assert got == want and ed.status() == status


def test_a_link_released_on_empty_canvas_still_opens_the_popup(x_window):
    ed = EditorTile(x_window, actions=Actions())
    a = ed.add("src", (30, 40))
    ed.frame(2)
    x_window.x_drag(ed.output_pin(a, "value"), (300, 400), ed.draw, steps=6)
    ed.frame(2)
    assert ed.ed._get_pending_link_drop(ed.ctx())["attr_id"] == a.out_attr["value"]
    assert "Add node and auto-connect" in [t for t, *_ in x_window.drawn()]


def test_link_drop_whose_pin_is_gone_closes_without_a_dangling_link(frames):
    ed, a, b = two_nodes(frames)
    ed.drag(ed.output_pin(a, "value"), ed.canvas_point(300, 400), steps=6)
    assert ed.ed._get_pending_link_drop(ed.ctx()) is not None
    ed.ed._remove_node(ed.st, a.id)                    # the pin's node goes while the popup is open
    ed.frame(2)
    assert ed.ed._get_pending_link_drop(ed.ctx()) is None
    assert "Add node and auto-connect" not in frames.texts()
    assert not ed.st.links


# ---- selection, delete, duplicate ----------------------------------------------------------

def test_box_select_then_delete_removes_nodes_and_their_links_in_one_step(frames):
    ed, a, b = two_nodes(frames, actions=Actions())
    c = ed.add("sink", (330, 300))
    ed.link(a, "value", b, "x")
    ed.commit()
    ed.frame(2)
    depth = ed.undo_depth()
    ax, ay, aw, ah = ed.node_rect(a)
    bx, by, bw, bh = ed.node_rect(b)
    ed.drag((ax - 15, ay - 15), (bx + bw + 10, by + bh + 10), steps=6)
    assert sorted(ed.selection()) == sorted([a.id, b.id])
    ed.key(K.Delete)
    assert list(ed.st.nodes) == [c.id] and not ed.st.links
    assert ed.selection() == [] and ed.undo_depth() == depth + 1


def _graph_for_delete(ed):
    srcs = [ed.add("src", (30, 40 + 60 * i)) for i in range(4)]
    sinks = [ed.add("sink", (330, 40 + 60 * i)) for i in range(3)]
    m = ed.add("multi", (600, 100))
    for s, k in zip(srcs, sinks):
        ed.link(s, "value", k, "x")
    for s in srcs:
        ed.link(s, "value", m, "xs")
    ed.commit()
    ed.frame(2)
    return srcs, sinks, m


def test_deleting_a_selection_equals_removing_its_nodes_one_by_one(frames):
    bulk, single = EditorTile(frames, entity=5, actions=Actions()), EditorTile(frames, entity=6, actions=Actions())
    ids = []
    for ed in (bulk, single):
        srcs, sinks, m = _graph_for_delete(ed)
        # unordered, one id twice, one id no longer in the graph
        ids = [sinks[0].id, srcs[1].id, m.id, srcs[3].id, sinks[0].id, 999]
    depths = [ed.undo_depth() for ed in (bulk, single)]

    bulk.ed._set_selected_node_ids(bulk.ctx(), list(ids))
    frames.frame(lambda: bulk.ed._delete_selected(bulk.ctx(), bulk.st, imgui.imnodes))

    def one_by_one():
        ctx = single.ctx()
        for nid in sorted(set(ids), reverse=True):
            single.ed._cleanup_preview_textures(ctx, key_prefix=f"{nid}:")
            single.ed._remove_node(single.st, nid)
        single.ed._set_selected_node_ids(ctx, [])
        ctx.actions.request_redraw()
        single.ed._commit(ctx, single.st)
    frames.frame(one_by_one)

    assert bulk.st.to_dict() == single.st.to_dict()
    assert list(bulk.st.links) == list(single.st.links) and len(bulk.st.links) == 1
    assert bulk.ed._attr_in_idx == single.ed._attr_in_idx and bulk.ed._attr_out_idx == single.ed._attr_out_idx
    assert [ed.undo_depth() - d for ed, d in zip((bulk, single), depths)] == [1, 1]
    assert bulk.ed._history(bulk.ctx(), bulk.st).undo == single.ed._history(single.ctx(), single.st).undo
    assert bulk.status() == single.status() and bulk.selection() == [] == single.selection()
    assert bulk.actions.redraws == single.actions.redraws


def test_a_selection_delete_that_fails_part_way_leaves_what_one_by_one_leaves(frames):
    bulk, single = EditorTile(frames, entity=5), EditorTile(frames, entity=6)
    for ed in (bulk, single):
        srcs, sinks, m = _graph_for_delete(ed)
        sinks[1].in_attr["x"] = "not an id"          # removing this node fails on its attributes
        ids = [srcs[0].id, sinks[1].id, sinks[2].id]
    bulk.ed._set_selected_node_ids(bulk.ctx(), ids)
    with pytest.raises(ValueError):
        frames.frame(lambda: bulk.ed._delete_selected(bulk.ctx(), bulk.st, imgui.imnodes))
    with pytest.raises(ValueError):
        for nid in sorted(ids, reverse=True):
            single.ed._remove_node(single.st, nid)
    assert list(bulk.st.nodes) == list(single.st.nodes) and sinks[2].id not in bulk.st.nodes
    assert list(bulk.st.links) == list(single.st.links)
    assert bulk.ed._attr_in_idx == single.ed._attr_in_idx and bulk.ed._attr_out_idx == single.ed._attr_out_idx


def test_duplicate_and_delete_requests(frames):
    ed, a, b = two_nodes(frames)
    ctx = ed.ctx()
    ed.state[ed.ed._op_key(ctx, "duplicate")] = a.id
    ed.frame()
    dup = [n for n in ed.st.nodes.values() if n.id not in (a.id, b.id)][0]
    assert dup.type == "src" and dup.pos == (70.0, 80.0) and dup.params == a.params
    dup.params["v"].append(9.0)                        # values are the copy's own
    assert a.params["v"] == [1.0, 2.0]
    # a delete request for the primary selection clears it and its list entry
    ed.ed._set_selected_node_ids(ctx, [b.id, a.id])
    ed.state[ed.ed._op_key(ctx, "delete")] = b.id
    ed.frame()
    assert b.id not in ed.st.nodes
    assert ed.state.get(ed.ed._selection_key(ctx)) in (None, a.id)
    assert b.id not in ed.selection()
    # requests that name no node, or hold no integer, change nothing
    nodes_before = dict(ed.st.nodes)
    ed.state[ed.ed._op_key(ctx, "duplicate")] = True
    ed.state[ed.ed._op_key(ctx, "delete")] = "1"
    ed.frame()
    assert dict(ed.st.nodes) == nodes_before


# ---- clipboard -----------------------------------------------------------------------------

def test_copy_paste_through_the_clipboard(frames):
    ed, a, b = two_nodes(frames, actions=Actions())
    a.label = "Quelle ü"
    ed.link(a, "value", b, "x")
    ed.commit()
    hover_canvas(ed)
    ed.key(K.A, CTRL)
    ed.key(K.C, CTRL)
    text = imgui.GetClipboardText()
    payload = json.loads(text)                         # standard JSON
    assert payload["kind"] == KIND and len(payload["nodes"]) == 2 and len(payload["links"]) == 1
    assert "Quelle ü" in text
    depth = ed.undo_depth()
    ed.key(K.V, CTRL)
    st = ed.st
    assert len(st.nodes) == 4 and len(st.links) == 2
    new = [n for n in st.nodes.values() if n.id not in (a.id, b.id)]
    assert [n.pos for n in new] == [(70.0, 80.0), (370.0, 100.0)]
    assert new[0].label == "Quelle ü" and sorted(ed.selection()) == sorted(n.id for n in new)
    assert ed.status() == "Pasted 2 node(s), 1 link(s)."
    assert ed.undo_depth() == depth + 1
    ed.key(K.V, CTRL)
    assert [n.pos for n in ed.st.nodes.values()][-2:] == [(110.0, 120.0), (410.0, 140.0)]


def test_copy_paste_of_text_utf8_cannot_hold(frames):
    # Lone surrogates (from a file's escapes, or set by code) go out as their escapes.
    ed, a, b = two_nodes(frames, actions=Actions())
    a.label = "caf\ud800 ü"
    a.params["k"] = "\udc01"
    ed.commit()
    hover_canvas(ed)
    ed.key(K.A, CTRL)
    ed.key(K.C, CTRL)
    assert ed.status() == "Copied 2 node(s), 0 link(s) to clipboard."
    text = imgui.GetClipboardText()
    assert '"label": "caf\\ud800 ü"' in text and '"k": "\\udc01"' in text
    assert json.loads(text)["nodes"][0]["label"] == "caf\ud800 ü"
    ed.key(K.V, CTRL)
    assert ed.status() == "Pasted 2 node(s), 0 link(s)."
    (new,) = [n for n in ed.st.nodes.values() if n.id not in (a.id, b.id) and n.type == "src"]
    assert new.label == "caf\ud800 ü" and new.params["k"] == "\udc01"


def test_paste_after_ports_added_by_hand_takes_ids_not_in_use(frames):
    ed, a, b = two_nodes(frames)
    ed.commit()
    hover_canvas(ed)
    ed.key(K.A, CTRL)
    ed.key(K.C, CTRL)
    st = ed.st
    a.in_attr["extra"] = st.next_attr_id
    b.out_attr["more"] = st.next_attr_id + 1
    ed.key(K.V, CTRL)
    ed.key(K.V, CTRL)
    assert len(st.nodes) == 6
    attrs = [v for n in st.nodes.values() for v in (*n.in_attr.values(), *n.out_attr.values())]
    assert len(attrs) == len(set(attrs))


@pytest.mark.parametrize("own_id", [None, "at the counter", "far ahead"])
def test_a_paste_of_nodes_whose_hook_gives_ids_takes_ids_not_in_use(frames, own_id):
    far = iter(range(10**6, 10**7, 1000))
    graph = []

    def hook(node):
        if own_id == "at the counter":
            node.out_attr["extra"] = graph[0].next_attr_id
        elif own_id == "far ahead":
            node.out_attr["extra"] = next(far)
    hooked = NodeDefinition(NodeSchema("hk", "Hooked", inputs=(PortSchema("i", "float"),)), on_create=hook)
    ed = EditorTile(frames, registry=make_registry([hooked]))
    graph.append(ed.st)
    ed.frame()
    imgui.SetClipboardText(payload([{"id": i, "type": "hk"} for i in range(1, 6)]))
    hover_canvas(ed)
    for _ in range(2):
        ed.key(K.V, CTRL)
        assert ed.status() == "Pasted 5 node(s), 0 link(s)."
    st = ed.st
    attrs = [v for n in st.nodes.values() for v in (*n.in_attr.values(), *n.out_attr.values())]
    assert len(st.nodes) == 10 and len(attrs) == len(set(attrs)) == (10 if own_id is None else 20)


OP = NodeDefinition(NodeSchema("op", "Op", inputs=(PortSchema("a", "float"),), outputs=(PortSchema("out", "float"),),
                               params=(ParamSchema("k", "int", 0), ParamSchema("mode", "str", "fast"),
                                       ParamSchema("w", "vec2", [1.0, 2.0]))))


def test_a_copy_of_12000_linked_nodes_pastes_back_whole_through_the_x_clipboard():
    n = 12000
    win = GLWindow(800, 600)   # the clipboard goes through GLFW and the X server, as in an App
    try:
        ed = EditorTile(win, registry=make_registry([OP]), actions=Actions())
        g = Graph(ed.reg)
        g.st = ed.st
        ids = [g.node("op", {"k": i, "mode": f"m{i % 7}", "w": [1.0, 2.0]}) for i in range(n)]
        for a, b in zip(ids, ids[1:]):
            g.link(a, "out", b, "a")
        src = [g.st.nodes[i] for i in ids]
        for i, node in enumerate(src):
            node.pos = ((i % 40) * 140.0, (i // 40) * 90.0)
        ed.commit()
        ed.frame(2)
        win.move(400, 300)
        ed.frame()
        ed.key(K.A, CTRL)
        ed.key(K.C, CTRL)
        assert ed.status() == f"Copied {n} node(s), {n - 1} link(s) to clipboard."
        depth, before = ed.undo_depth(), set(ed.st.nodes)
        ed.key(K.V, CTRL)
        assert ed.status() == f"Pasted {n} node(s), {n - 1} link(s)."
        st = ed.st
        new = [node for nid, node in st.nodes.items() if nid not in before]
        assert [(m.type, m.label, m.params, m.pos) for m in new] == [
            (s.type, s.label, s.params, (s.pos[0] + 40.0, s.pos[1] + 40.0)) for s in src]
        outs = {m.out_attr["out"]: i for i, m in enumerate(new)}
        ins = {m.in_attr["a"]: i for i, m in enumerate(new)}
        pasted = [(outs[link.start_attr], ins[link.end_attr]) for link in st.links.values() if link.end_attr in ins]
        assert pasted == [(i, i + 1) for i in range(n - 1)] and len(st.links) == 2 * (n - 1)
        assert ed.selection() == [m.id for m in new] and ed.undo_depth() == depth + 1
        selected = []

        def draw():
            ed.draw()
            with ed.nodes_context() as imn:
                selected[:] = [i for i in ed.grid if imn.IsNodeSelected(i)]
        win.frame(draw)
        win.frame(draw)
        assert len(ed.st.nodes) == 2 * n and ed.selection() == [m.id for m in new]
        # The canvas shows the pasted nodes in view where they were put, and only those selected.
        shown = [m for m in new if m.id in ed.grid]
        assert shown and all(ed.grid[m.id] == m.pos for m in shown)
        assert sorted(selected) == sorted(m.id for m in shown)
        ed.ed._restore_snapshot(ed.ctx(), ed.ed._history(ed.ctx(), ed.st).undo_once())
        ed.frame()
        assert sorted(ed.st.nodes) == sorted(before) and len(ed.st.links) == n - 1
    finally:
        win.close()


def test_copy_refuses_values_that_are_not_json_and_cut_then_deletes_nothing(frames):
    ed, a, b = two_nodes(frames)
    a.params["k"] = {1, 2}
    ed.commit()
    imgui.SetClipboardText("before")
    hover_canvas(ed)
    ed.key(K.A, CTRL)
    ed.key(K.X, CTRL)
    assert ed.status().startswith("Copy failed: TypeError")
    assert imgui.GetClipboardText() == "before" and a.id in ed.st.nodes
    a.params["k"] = 1.0
    b.type = "gone.type"
    ed.key(K.X, CTRL)
    assert ed.status() == "Copy failed: unknown node type 'gone.type'."
    assert b.id in ed.st.nodes and imgui.GetClipboardText() == "before"


def test_non_finite_parameters_are_copied_cut_and_pasted(frames):
    ed, a, b = two_nodes(frames)
    a.params.update(k=float("nan"), v=[float("inf"), -float("inf")])
    ed.commit()
    hover_canvas(ed)
    ed.key(K.A, CTRL)
    ed.key(K.X, CTRL)
    text = imgui.GetClipboardText()
    assert ed.status() == "Copied 2 node(s), 0 link(s) to clipboard." and not ed.st.nodes
    assert '"k": NaN' in text and "Infinity,\n" in text and "-Infinity\n" in text
    ed.key(K.V, CTRL)
    (src,) = [n for n in ed.st.nodes.values() if n.type == "src"]
    assert math.isnan(src.params["k"]) and src.params["v"] == [float("inf"), -float("inf")]


def payload(nodes, links=()):
    return json.dumps({"kind": KIND, "nodes": list(nodes), "links": list(links)})


GOOD = {"id": 1, "type": "src", "label": "S", "pos": [0, 0], "params": {"k": 3.0}}
SINK = {"id": 2, "type": "sink", "label": "K", "pos": [100, 0], "params": {}}


@pytest.mark.parametrize("text, status", [
    ("   ", "Paste: clipboard empty."),
    ("{not json", "Paste: clipboard is not a node selection payload."),
    ("[1, 2]", "Paste: clipboard is not a node selection payload."),
    (json.dumps({"nodes": [GOOD]}), "Paste: clipboard is not a node selection payload."),
    (payload([]), "Paste: no nodes in clipboard."),
    (payload([GOOD, {"id": 2, "type": "gone.type"}]), "Paste failed: unknown node type 'gone.type'."),
    (payload([GOOD, dict(SINK, pos=[1, float("inf")])]), "Paste failed: invalid position."),
    (payload([dict(GOOD, id="x")]), "Paste failed: invalid node id."),
    ("[" * 100000 + "]" * 100000, "Paste: clipboard is not a node selection payload."),
    (payload([GOOD] * 50001),
     "Paste: clipboard payload too large. The limit is 50000 nodes; this one holds 50001."),
    (payload([GOOD], [0] * 200001),
     "Paste: clipboard payload too large. The limit is 200000 links; this one holds 200001."),
    (lambda: payload([dict(GOOD, label="x" * 2**25)]),
     "Paste: clipboard payload too large. The limit is 33554432 characters; this one holds {chars}."),
], ids=lambda v: "long text" if callable(v) else v if len(v) < 60 else f"{v[:40]}... ({len(v)} characters)")
def test_paste_refusals_change_nothing(frames, text, status):
    ed, a, b = two_nodes(frames)
    before = ed.st.to_dict()
    text = text() if callable(text) else text   # a text too long to keep for the whole run
    imgui.SetClipboardText(text)
    hover_canvas(ed)
    ed.key(K.V, CTRL)
    assert ed.status() == status.format(chars=len(text))
    assert ed.st.to_dict() == before
    assert ed.state.get(ed.ed._op_key(ed.ctx(), "paste_count")) is None


@pytest.mark.parametrize("top", ["node", "attr", "link"])
def test_nothing_is_pasted_past_the_ids_the_canvas_takes(frames, top):
    # A graph whose ids reach the canvas's top: a node pasted past it would be drawn nowhere, and
    # its graph saved into a file that no load takes.
    ed, a, b = two_nodes(frames)
    st = ed.st
    st.next_node_id, st.next_attr_id, st.next_link_id = {
        "node": (2**31, 200, 2000), "attr": (10, 2**31, 2000), "link": (10, 200, 2**31)}[top]
    before = st.to_dict()
    imgui.SetClipboardText(payload([GOOD, SINK], [{"from": {"node": 1, "port": "value"}, "to": {"node": 2, "port": "x"}}]))
    hover_canvas(ed)
    ed.key(K.V, CTRL)
    assert ed.status() == (f"Paste failed: next_{top}_id 2147483648 is out of range for the canvas "
                           "(ids run from -2147483648 to 2147483647).")
    assert st.to_dict() == before


MULTI = {"id": 2, "type": "multi", "label": "M", "pos": [100, 0]}


@pytest.mark.parametrize("target, kept", [
    (SINK, ["old", "second"]),                  # one link in: the later pasted link replaces the first
    (MULTI, ["old", "stale", "first", "second"]),   # many links in: all stay
], ids=["single", "multiple"])
def test_pasted_links_into_an_input_keep_the_link_map_in_order(frames, target, kept):
    ed, a, b = two_nodes(frames)
    old = ed.link(a, "value", b, "x")
    st = ed.st
    # A link left behind in the graph, entering the attribute id the paste gives the new input
    # (the new source takes the next id for its output, the target the one after).
    stale, into = st.next_link_id, st.next_attr_id + 1
    st.next_link_id += 1
    st.links[stale] = Link(id=stale, start_attr=99999, end_attr=into)
    ed.commit()
    port = "x" if target is SINK else "xs"
    link = {"from": {"node": 1, "port": "value"}, "to": {"node": 2, "port": port}}
    imgui.SetClipboardText(payload([GOOD, target], [link, link]))
    hover_canvas(ed)
    ed.key(K.V, CTRL)
    assert ed.status() == "Pasted 2 node(s), 2 link(s)."
    src, dst = list(st.nodes.values())[2:]
    assert dst.in_attr[port] == into
    first, second = st.next_link_id - 2, st.next_link_id - 1
    names = {old: "old", stale: "stale", first: "first", second: "second"}
    assert [names[lid] for lid in st.links] == kept
    for lid in (first, second):
        if lid in st.links:
            assert (st.links[lid].start_attr, st.links[lid].end_attr) == (src.out_attr["value"], dst.in_attr[port])


def test_paste_takes_the_payload_params_and_links_as_the_payload_says(frames):
    ed = EditorTile(frames)
    ed.frame()
    t = {"id": 3, "type": "txt", "label": "T", "pos": [0, 200]}
    links = [{"from": {"node": 1, "port": "value"}, "to": {"node": 2, "port": "x"}},
             {"from": {"node": 1, "port": "value"}, "to": {"node": 3, "port": "s"}},   # float into str
             {"from": {"node": 9, "port": "value"}, "to": {"node": 2, "port": "x"}}]   # not in the payload
    imgui.SetClipboardText(payload([dict(GOOD, params={"k": 3.0}), SINK, t], links))
    hover_canvas(ed)
    ed.key(K.V, CTRL)
    st = ed.st
    src = [n for n in st.nodes.values() if n.type == "src"][0]
    assert src.params == {"k": 3.0}
    assert len(st.links) == 2
    assert ed.status() == "Pasted 3 node(s), 2 link(s)."


def test_a_copied_link_the_rules_refuse_pastes_as_it_was(frames):
    # Code may join a "str" output to a "float" input; copy and paste keep that link.
    ed = EditorTile(frames)
    t = ed.add("txt", (0, 0))
    k = ed.add("sink", (300, 0))
    ed.link(t, "t", k, "x")
    ed.commit()
    ed.frame(2)
    hover_canvas(ed)
    ed.key(K.A, CTRL)
    ed.key(K.C, CTRL)
    ed.key(K.V, CTRL)
    assert ed.status() == "Pasted 2 node(s), 1 link(s)."
    t2, k2 = [n for n in ed.st.nodes.values() if n.id not in (t.id, k.id)]
    assert [(l.start_attr, l.end_attr) for l in ed.st.links.values()][-1] == (t2.out_attr["t"], k2.in_attr["x"])


def test_pasted_links_ask_no_link_rule(frames):
    asked = []

    def veto(out_port, in_port):
        asked.append((out_port.name, in_port.name))
        return False
    veto_type = NodeDefinition(NodeSchema("veto", "Veto", outputs=(PortSchema("out", "str"),)), can_link=veto)
    ed = EditorTile(frames, registry=make_registry([veto_type]))
    ed.frame()
    nodes = [{"id": 1, "type": "veto"}, {"id": 2, "type": "sink"}, {"id": 3, "type": "src"}, {"id": 4, "type": "txt"}]
    links = [{"from": {"node": 1, "port": "out"}, "to": {"node": 2, "port": "x"}},     # the hook says no
             {"from": {"node": 3, "port": "value"}, "to": {"node": 4, "port": "s"}},   # float into str
             {"from": {"node": 4, "port": "t"}, "to": {"node": 3, "port": "value"}}]   # output to output: no input port
    imgui.SetClipboardText(payload(nodes, links))
    hover_canvas(ed)
    ed.key(K.V, CTRL)
    assert ed.status() == "Pasted 4 node(s), 2 link(s)." and asked == []
    v, k, s, t = ed.st.nodes.values()
    assert [(l.start_attr, l.end_attr) for l in ed.st.links.values()] == [
        (v.out_attr["out"], k.in_attr["x"]), (s.out_attr["value"], t.in_attr["s"])]
    ed.frame()                                          # and the editor draws them
    assert ed.status() == "Pasted 4 node(s), 2 link(s)."


@pytest.mark.parametrize("src_id, sink_id, ends", [
    (2**70, 2, (2**70, 2)),
    (1e300, 1e301, (1e300, 1e301)),                    # JSON floats: their integer values
    (2**70, 2**70 + 1, (float(2**70), 2**70 + 1)),     # a float end names the integer it converts to
    (2**64 + 1, 1, (2**64 + 1, 1)),                    # equal in their low 64 bits, still two ids
])
def test_ids_of_any_size_connect_links(frames, src_id, sink_id, ends):
    ed = EditorTile(frames)
    ed.frame()
    links = [{"from": {"node": ends[0], "port": "value"}, "to": {"node": ends[1], "port": "x"}}]
    imgui.SetClipboardText(payload([dict(GOOD, id=src_id), dict(SINK, id=sink_id)], links))
    hover_canvas(ed)
    ed.key(K.V, CTRL)
    assert ed.status() == "Pasted 2 node(s), 1 link(s)."
    src, sink = ed.st.nodes.values()
    assert (src.type, sink.type) == ("src", "sink")
    assert [(l.start_attr, l.end_attr) for l in ed.st.links.values()] == [(src.out_attr["value"], sink.in_attr["x"])]


@pytest.mark.parametrize("stored, count, d", [
    (2**63 - 1, 2**63, 3.68934881474191e+20),          # no wrap to a negative offset
    (2**64, 2**64 + 1, 7.37869762948382e+20),
    (2**70, 2**70 + 1, 4.722366482869645e+22),
    (-2**70, -2**70 + 1, -4.722366482869645e+22),
    (-1, 0, 0.0),
    (True, 1, 40.0),                                   # not an integer count: the first paste
    ("7", 1, 40.0),
])
def test_the_paste_offset_follows_any_stored_count(frames, stored, count, d):
    ed = EditorTile(frames, actions=Actions())
    ed.frame()
    pck = ed.ed._op_key(ed.ctx(), "paste_count")
    ed.state[pck] = stored
    links = [{"from": {"node": 1, "port": "value"}, "to": {"node": 2, "port": "x"}}]
    imgui.SetClipboardText(payload([GOOD, SINK], links))
    hover_canvas(ed)
    ed.key(K.V, CTRL)
    assert ed.status() == "Pasted 2 node(s), 1 link(s)."
    assert ed.state[pck] == count and type(ed.state[pck]) is int
    assert [n.pos for n in ed.st.nodes.values()] == [(0.0 + d, 0.0 + d), (100.0 + d, 0.0 + d)]
    ed.frame()
    assert ed.actions.redraws >= 1


@pytest.mark.parametrize("stored", [10**400, 10**307])
def test_a_count_with_no_finite_offset_is_refused_on_the_status_line(frames, stored):
    ed, a, b = two_nodes(frames)
    pck = ed.ed._op_key(ed.ctx(), "paste_count")
    ed.state[pck] = stored
    before = ed.st.to_dict()
    imgui.SetClipboardText(payload([GOOD, SINK]))
    hover_canvas(ed)
    ed.key(K.V, CTRL)
    assert ed.status() == "Paste failed: invalid position."
    assert ed.st.to_dict() == before and ed.state[pck] == stored


@pytest.mark.parametrize("entry, params", [
    ({}, {}),                                        # no "params": an empty map
    ({"params": {}}, {}),
    ({"params": {"v": [5.0, 6.0], "extra": "x"}}, {"v": [5.0, 6.0], "extra": "x"}),
    ({"params": 5}, {"k": 1.0, "v": [1.0, 2.0]}),     # not an object: the type's defaults
    ({"params": [1, 2]}, {"k": 1.0, "v": [1.0, 2.0]}),
    ({"params": None}, {"k": 1.0, "v": [1.0, 2.0]}),
])
def test_a_pasted_params_object_is_the_whole_parameter_map(frames, entry, params):
    ed = EditorTile(frames)
    ed.frame()
    imgui.SetClipboardText(payload([dict({"id": 1, "type": "src"}, **entry)]))
    hover_canvas(ed)
    ed.key(K.V, CTRL)
    [src] = ed.st.nodes.values()
    assert src.params == params and ed.status() == "Pasted 1 node(s), 0 link(s)."


def test_a_paste_of_only_invalid_entries_counts_and_clears_both_selections(frames):
    ed, a, b = two_nodes(frames, actions=Actions())
    hover_canvas(ed)
    ed.key(K.A, CTRL)
    assert sorted(ed.selection()) == sorted([a.id, b.id])
    before, depth = ed.st.to_dict(), ed.undo_depth()
    imgui.SetClipboardText(payload([{"id": 0, "type": "src"}, {"id": 3, "type": ""}, {"id": False, "type": "src"},
                                    {"id": -2**70, "type": "src"}, {"id": -1e300, "type": "src"}, 7]))
    ed.key(K.V, CTRL)
    assert ed.status() == "Pasted 0 node(s), 0 link(s)."
    assert ed.state[ed.ed._op_key(ed.ctx(), "paste_count")] == 1
    assert ed.st.to_dict() == before and ed.undo_depth() == depth
    assert ed.selection() == []
    on_canvas = []

    def draw():
        ed.draw()
        with ed.nodes_context() as imn:
            on_canvas.append(imn.NumSelectedNodes())
    ed.fr.frame(draw)
    assert on_canvas == [0] and ed.selection() == []
    ed.key(K.V, CTRL)
    assert ed.state[ed.ed._op_key(ed.ctx(), "paste_count")] == 2


def test_json_booleans_in_ids_and_positions_convert_as_numbers(frames):
    ed = EditorTile(frames)
    ed.frame()
    nodes = [{"id": True, "type": "src", "pos": [True, False]}, {"id": 2, "type": "sink", "pos": [False, 10]}]
    links = [{"from": {"node": True, "port": "value"}, "to": {"node": 2, "port": "x"}}]
    imgui.SetClipboardText(payload(nodes, links))
    hover_canvas(ed)
    ed.key(K.V, CTRL)
    assert ed.status() == "Pasted 2 node(s), 1 link(s)."
    src, sink = ed.st.nodes.values()
    assert (src.pos, sink.pos) == ((41.0, 40.0), (40.0, 50.0))
    assert [(l.start_attr, l.end_attr) for l in ed.st.links.values()] == [(src.out_attr["value"], sink.in_attr["x"])]


# ---- shortcuts -----------------------------------------------------------------------------

def test_shortcuts_act_only_on_the_editor_under_the_pointer(frames):
    state = {}
    left = EditorTile(frames, state=state, entity=1, size=(380.0, 560.0))
    right = EditorTile(frames, state=state, entity=2, size=(380.0, 560.0), origin=(400, 8))
    for t in (left, right):
        t.add("src", (10, 10))
        t.add("sink", (10, 150))

    def both():
        left.draw()
        right.draw()

    frames.frame(both)
    frames.move(600, 400)                              # over the right canvas
    frames.frame(both)
    frames.key(K.A, both, mods=CTRL)
    assert left.selection() == [] and sorted(right.selection()) == [1, 2]
    frames.key(K.Delete, both)
    assert len(left.st.nodes) == 2 and len(right.st.nodes) == 0


def test_shortcuts_undo_redo_select_all_home(frames):
    acts = Actions()
    ed, a, b = two_nodes(frames, actions=acts)
    ed.add("sink", (300, 300))
    ed.commit()
    hover_canvas(ed)
    ed.key(K.A, CTRL)
    assert ed.selection() == list(ed.st.nodes)
    ed.key(K.Z, CTRL)
    assert len(ed.st.nodes) == 2 and set(ed.selection()) <= set(ed.st.nodes)
    ed.key(K.Y, CTRL)
    assert len(ed.st.nodes) == 3
    ed.drag(ed.canvas_point(500, 500), ed.canvas_point(560, 530), button=2)
    ed.key(K.Home)
    ed.frame()
    assert ed.node_rect(a)[0] == pytest.approx(ed.canvas_point(30, 0)[0], abs=2.0)


def test_undo_and_redo_keep_the_selection_of_the_nodes_the_graph_still_has(frames):
    ed, a, b = two_nodes(frames, actions=Actions())
    c = ed.add("sink", (300, 300))
    ed.commit()
    hover_canvas(ed)
    ed.key(K.A, CTRL)
    primary = ed.ed._selection_key(ed.ctx())
    for chord, nodes, selected in ((K.Z, [a, b], [a, b]),          # the node added last goes
                                   (K.Y, [a, b, c], [a, b]),       # and comes back unselected
                                   (K.Z, [a, b], [a, b])):
        ed.key(chord, CTRL)
        ed.frame()
        assert list(ed.st.nodes) == [n.id for n in nodes]
        assert ed.selection() == [n.id for n in selected] and ed.state[primary] == a.id
    ed.click(*ed.canvas_point(700, 560))                  # nothing selected: undo selects nothing
    ed.key(K.Y, CTRL)
    ed.frame()
    assert len(ed.st.nodes) == 3 and ed.selection() == [] and primary not in ed.state


# ---- context menus -------------------------------------------------------------------------

def right_click(ed, x, y):
    ed.click(x, y, button=1)
    ed.frame()


def test_background_menu_adds_nodes_at_the_click(frames):
    ed = EditorTile(frames, actions=Actions())
    ed.frame()
    at = ed.canvas_point(200, 150)
    right_click(ed, *at)
    ed.fr.click_text("Add Node", ed.draw)
    ed.fr.click_text("Meta", ed.draw)
    ed.fr.click_text("Reroute", ed.draw)
    (n,) = ed.st.nodes.values()
    assert n.type == "reroute" and ed.selection() == [n.id]
    ed.frame()
    x, y, w, h = ed.node_rect(n)
    assert (x, y) == pytest.approx(at, abs=1.0)
    assert ed.undo_depth() == 1


@pytest.mark.parametrize("item, sub, check", [
    ("Align", "Left", lambda xs, ys: len(set(xs)) == 1 and xs[0] == 0.0),
    ("Align", "Bottom", lambda xs, ys: len(set(ys)) == 1 and ys[0] == 200.0),
    ("Align", "Center X", lambda xs, ys: xs[0] == pytest.approx(110.0 / 3)),
    ("Distribute", "Horizontally", lambda xs, ys: sorted(xs) == [0.0, 50.0, 100.0]),
    ("Delete Selected Nodes", None, None),
])
def test_background_menu_commands_on_the_selection(frames, item, sub, check):
    ed = EditorTile(frames)
    nodes = [ed.add("sink", p) for p in ((100, 0), (0, 100), (10, 200))]
    ed.commit()
    ed.frame(2)
    hover_canvas(ed)
    ed.key(K.A, CTRL)
    depth = ed.undo_depth()
    right_click(ed, *ed.canvas_point(600, 500))
    ed.fr.click_text(item, ed.draw)
    if sub:
        ed.fr.click_text(sub, ed.draw)
    ed.frame()
    st = ed.st
    if check is None:
        assert not st.nodes and ed.selection() == []
    else:
        xs = [st.nodes[n.id].pos[0] for n in nodes]
        ys = [st.nodes[n.id].pos[1] for n in nodes]
        assert check(xs, ys)
        for n in nodes:
            assert ed.grid_pos(st.nodes[n.id]) == pytest.approx(st.nodes[n.id].pos)
    assert ed.undo_depth() == depth + 1


def link_midpoint(ed, a, b):
    (x0, y0), (x1, y1) = ed.output_pin(a, "value"), ed.input_pin(b, "x")
    return (x0 + x1) / 2, (y0 + y1) / 2


def test_link_menu_inserts_a_reroute_and_deletes_links(frames):
    ed, a, b = two_nodes(frames)
    lid = ed.link(a, "value", b, "x")
    ed.commit()
    ed.frame(2)
    depth = ed.undo_depth()
    right_click(ed, *link_midpoint(ed, a, b))
    assert ed.state[ed.ed._op_key(ed.ctx(), "link_ctx")] == lid
    ed.fr.click_text("Insert Reroute", ed.draw)
    st = ed.st
    (rr,) = [n for n in st.nodes.values() if n.type == "reroute"]
    assert lid not in st.links
    assert sorted((l.start_attr, l.end_attr) for l in st.links.values()) == sorted(
        [(a.out_attr["value"], rr.in_attr["in"]), (rr.out_attr["out"], b.in_attr["x"])])
    assert ed.selection() == [rr.id] and ed.status() == "Inserted reroute."
    assert ed.undo_depth() == depth + 1
    hover_canvas(ed)
    ed.key(K.Z, CTRL)
    assert list(ed.st.links) == [lid] and len(ed.st.nodes) == 2
    ed.frame(2)
    right_click(ed, *link_midpoint(ed, ed.st.nodes[a.id], ed.st.nodes[b.id]))
    ed.fr.click_text("Delete Link", ed.draw)
    assert not ed.st.links


# ---- the editor's doors at the top of the canvas's ids -------------------------------------
# imnodes takes C ints: a node or link made past 2**31 - 1 would be drawn nowhere. Each door
# says so on the status line, naming the counter, and changes nothing.

def add_from_the_menu(ed, a, b):
    right_click(ed, *ed.canvas_point(500, 420))
    ed.fr.click_text("Add Node", ed.draw)
    ed.fr.click_text("Meta", ed.draw)
    ed.fr.click_text("Reroute", ed.draw)


def add_a_note(ed, a, b):
    right_click(ed, *ed.canvas_point(500, 420))
    ed.fr.click_text("Add Note", ed.draw)


def drag_a_link(ed, a, b):
    ed.drag(ed.output_pin(a, "value"), ed.input_pin(b, "x"), steps=6)


def drop_a_link(ed, a, b):
    ed.drag(ed.output_pin(a, "value"), ed.canvas_point(300, 420), steps=6)
    ed.frame()
    ed.fr.click_text("Math", ed.draw)
    ed.fr.click_text("Multi", ed.draw)


def insert_a_reroute(ed, a, b):
    right_click(ed, *link_midpoint(ed, a, b))
    ed.fr.click_text("Insert Reroute", ed.draw)


@pytest.mark.parametrize("make, counter, door", [
    (add_from_the_menu, "node", "Add Node failed"), (add_a_note, "node", "Add Note failed"),
    (insert_a_reroute, "node", "Insert reroute failed"), (drop_a_link, "node", "Add Node failed"),
    (drag_a_link, "link", "Link rejected"), (drop_a_link, "link", "Add Node failed"),
    (insert_a_reroute, "link", "Insert reroute failed"),
])
def test_at_the_top_of_the_canvas_ids_the_doors_say_so_and_change_nothing(frames, make, counter, door):
    ed, a, b = two_nodes(frames, actions=Actions())
    st = ed.st
    if counter == "node":
        ed.link(a, "value", b, "x")
        st.next_node_id = 2**31
    else:                                      # the top id is a link's: the next one is past it
        top = 2**31 - 1
        st.links[top] = Link(top, a.out_attr["value"], b.in_attr["x"])
        st.next_link_id = top
    ed.commit()
    ed.frame(2)
    before, depth = st.to_dict(), ed.undo_depth()
    make(ed, a, b)
    assert ed.status() == (f"{door}: next_{counter}_id 2147483648 is out of range for the canvas "
                           "(ids run from -2147483648 to 2147483647).")
    assert ed.st is st and st.to_dict() == before and ed.undo_depth() == depth
    ed.frame(2)                                # and the frames go on


# ---- position commands ---------------------------------------------------------------------

def test_arrange_and_snap_commands(frames):
    ed = EditorTile(frames)
    ns = [ed.add("sink", p) for p in ((0, 0), (50, 10), (50, 20), (100, 30))]
    ed.frame()
    ctx = ed.ctx()

    def arrange(mode, ids):
        def draw():
            ed.draw()
            ed.ed._set_selected_node_ids(ed.ctx(), ids)
            ed.ed._arrange_selected(ed.ctx(), ed.st, mode=mode)
        ed.fr.frame(draw)

    arrange("distribute_x", [n.id for n in ns])
    xs = [ed.st.nodes[n.id].pos[0] for n in ns]
    assert xs == pytest.approx([0.0, 100 / 3, 200 / 3, 100.0])
    arrange("align_top", [ns[0].id, ns[0].id])          # one node listed twice is one node
    assert ed.status() == "Arrange needs at least 2 selected nodes."
    with pytest.raises(ValueError, match="Unknown arrange mode: center_x"):
        arrange("center_x", [n.id for n in ns])
    ed.fr.frame(lambda: (ed.draw(), ed.ed._snap_nodes_to_grid(ed.ctx(), ed.st, [ns[1].id])))
    assert ed.st.nodes[ns[1].id].pos[0] % 24 == 0


@pytest.mark.parametrize("sub, check", [
    ("Right", lambda xs, ys: set(xs) == {100.0}),
    ("Top", lambda xs, ys: set(ys) == {0.0}),
    ("Center Y", lambda xs, ys: ys[0] == pytest.approx(100.0)),
    ("Vertically", lambda xs, ys: sorted(ys) == [0.0, 100.0, 200.0]),
])
def test_background_menu_other_alignments(frames, sub, check):
    ed = EditorTile(frames)
    nodes = [ed.add("sink", p) for p in ((100, 0), (0, 100), (10, 200))]
    ed.commit()
    ed.frame(2)
    hover_canvas(ed)
    ed.key(K.A, CTRL)
    right_click(ed, *ed.canvas_point(600, 500))
    ed.fr.click_text("Distribute" if sub == "Vertically" else "Align", ed.draw)
    ed.fr.click_text(sub, ed.draw)
    xs = [ed.st.nodes[n.id].pos[0] for n in nodes]
    ys = [ed.st.nodes[n.id].pos[1] for n in nodes]
    assert check(xs, ys)


def test_background_menu_adds_a_note_and_deletes_selected_links(frames):
    ed, a, b = two_nodes(frames)
    ed.link(a, "value", b, "x")
    ed.commit()
    ed.frame(2)
    ed.click(*link_midpoint(ed, a, b))                 # selects the link on the canvas
    right_click(ed, *ed.canvas_point(600, 500))
    ed.fr.click_text("Delete Selected Links", ed.draw)
    assert not ed.st.links and len(ed.st.nodes) == 2
    right_click(ed, *ed.canvas_point(600, 500))
    ed.fr.click_text("Add Note", ed.draw)
    assert [n.type for n in ed.st.nodes.values()].count("note") == 1


def test_a_deleted_link_leaves_no_selection_behind_for_the_next_one(frames):
    ed, a, b = two_nodes(frames)
    ed.link(a, "value", b, "x")
    ed.commit()
    ed.frame(2)
    ed.click(*link_midpoint(ed, a, b))                 # select the link
    ed.key(K.Delete)
    assert not ed.st.links
    ed.frame(2)
    ed.drag(ed.output_pin(a, "value"), ed.input_pin(b, "x"), steps=6)   # a new link takes the freed slot
    ed.frame(2)
    assert len(ed.st.links) == 1
    hover_canvas(ed)
    ed.key(K.Delete)                                   # nothing is selected: nothing goes
    assert len(ed.st.links) == 1


@pytest.mark.parametrize("how", ["Cancel", "Escape"])
def test_add_node_popup_closes_without_adding(frames, how):
    ed, a, b = two_nodes(frames)
    ed.drag(ed.output_pin(a, "value"), ed.canvas_point(300, 400), steps=6)
    ed.frame()
    filt = ed.ed._menu_filter_key(ed.ctx()) + ":from_link"
    assert ed.state[filt] == ""
    if how == "Cancel":
        ed.fr.click_text("Cancel", ed.draw)
    else:
        ed.key(K.Escape)
    ed.frame()
    assert ed.ed._get_pending_link_drop(ed.ctx()) is None
    assert len(ed.st.nodes) == 2 and not ed.st.links
    assert "Add node and auto-connect" not in frames.texts()


def test_hovered_link_shows_the_value_that_went_through_it(frames):
    ed, a, b = two_nodes(frames)
    ed.link(a, "value", b, "x")
    ed.commit()
    ed.state[ed.ed._op_key(ed.ctx(), "last_run")] = {a.id: {"value": 42.5}}
    ed.frame(2)
    frames.move(*link_midpoint(ed, a, b))
    ed.frame(3)
    assert "Last link value" in frames.texts() and "42.5" in " ".join(frames.texts())
    ed.state[ed.ed._nav_key(ed.ctx(), "hover_previews")] = False
    ed.frame(2)
    assert "Last link value" not in frames.texts()


@pytest.mark.parametrize("keys, kept", [((K.Z,), False), ((K.Z, K.Y), True)], ids=["undo", "undo-redo"])
def test_history_keys_in_the_first_frame_that_draws_nodes_added_from_code(frames, keys, kept):
    # The undo used to swap the graph after imnodes had taken the new nodes' positions, and
    # imnodes failed inside EndNodeEditor with its stacks left open.
    ed, a, b = two_nodes(frames)
    hover_canvas(ed)
    before = set(ed.st.nodes)
    added = {ed.add("src", (100, 200)).id, ed.add("sink", (300, 220)).id}
    ed.commit()
    for k in keys:
        ed.key(k, CTRL)                                 # the press frame is the first to draw them
    ed.frame(2)                                         # frames end with their stacks balanced
    expected = before | added if kept else before
    assert set(ed.st.nodes) == expected and set(ed.rects) == expected


def press_together(ed, *chords):
    """Every chord pressed in one frame (the press frame), released in the next."""
    io = ed.fr.io
    for key, mods in chords:
        for m in mods:
            io.AddKeyEvent(int(m), True)
        io.AddKeyEvent(int(key), True)
    ed.frame()
    for key, mods in chords:
        io.AddKeyEvent(int(key), False)
        for m in mods:
            io.AddKeyEvent(int(m), False)
    ed.frame()


@pytest.mark.parametrize("frames_of_keys, all_gone", [
    ([[(K.Delete, ())]], False),
    ([[(K.X, CTRL)]], False),
    ([[(K.A, CTRL), (K.Delete, ())]], True),
    ([[(K.A, CTRL)], [(K.Delete, ())]], True),
], ids=["delete", "cut", "select-all-and-delete", "select-all-then-delete"])
def test_deleting_in_the_first_frame_that_draws_nodes_added_and_selected_from_code(frames, frames_of_keys, all_gone):
    # imnodes took the new nodes' positions before the delete took them out of the graph, and
    # failed inside EndNodeEditor on nodes never submitted.
    ed, a, b = two_nodes(frames)
    hover_canvas(ed)
    added = [ed.add("src", (100 + 20 * i, 200)).id for i in range(6)]
    ed.commit()
    ed.ed._set_selected_node_ids(ed.ctx(), added)
    for chords in frames_of_keys:                    # the first press frame is the first to draw them
        press_together(ed, *chords)
    ed.frame(2)                                      # frames end with their stacks balanced
    assert set(ed.st.nodes) == (set() if all_gone else {a.id, b.id})
    assert set(ed.rects) == set(ed.st.nodes)
    assert ed.selection() == []

