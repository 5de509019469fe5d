"""The node editor's canvas in real headless frames on the real imnodes: drawing, the frame's
own imnodes context, node drags committed once, navigation, the node context menu."""
import math
import os

import pytest

import imgui
from quiltra.node_editor import graph_io
from quiltra.node_editor.schema import NodeDefinition, NodeSchema, PortSchema
from quiltra.node_editor.widget import NodeGraphEditor

from editor_frames import Actions, EditorTile, K, imn, make_registry
from gl_window import close_to, gl_window  # noqa: F401  (fixture)
from child import run_child
from imgui_frames import frames  # noqa: F401  (fixture)
from quiltra.theme import apply_imgui_theme, theme_dark, theme_light


def test_frame_draws_graph_and_leaves_nothing_behind(frames):
    ed = EditorTile(frames)
    a = ed.add("src", (20, 20))
    b = ed.add("sink", (260, 40))
    note = ed.add("note", (20, 200), text="hello note")
    ed.link(a, "value", b, "x")
    own = imn.GetCurrentContext()
    ed.frame(2)
    texts = frames.texts()
    for t in ("Source", "Sink", "Note", "value", "x", "hello note"):
        assert t in texts
    # the frame's imnodes context is back; the editor drew in its own
    assert imn.GetCurrentContext() == own
    assert ed.state[ed.ed._imnodes_key(ed.ctx())] != own
    assert ed.grid_pos(a) == (20.0, 20.0) and ed.grid_pos(note) == (20.0, 200.0)
    # nothing was committed by drawing
    assert ed.undo_depth() == 0


def pin_rows(ed, node, ports):
    """The drawn height of each port's row, in the order of `ports`."""
    return [ed._row_y(node, p) for p in ports]


@pytest.mark.parametrize("ports, seq", [(("zeta", "alpha"), tuple), (("b", "a", "c"), list)])
@pytest.mark.parametrize("side", ["inputs", "outputs"])
def test_pins_keep_the_declared_order_through_a_graph_file(frames, tmp_path, side, ports, seq):
    declared = seq(PortSchema(p) for p in ports)
    reg = make_registry([NodeDefinition(NodeSchema("ord", "Ordered", **{side: declared}))])
    ed = EditorTile(frames, registry=reg)
    node = ed.add("ord", (40, 40))
    ed.frame(2)
    before = pin_rows(ed, node, ports)
    assert before == sorted(before)                    # top to bottom as declared
    path = tmp_path / "g.json"
    graph_io.save_graph_to_file(str(path), ed.st)
    loaded = graph_io.load_graph_from_file(str(path))
    attrs = loaded.nodes[node.id].in_attr if side == "inputs" else loaded.nodes[node.id].out_attr
    assert list(attrs) == sorted(ports)                 # the file sorts the maps
    ed.state[ed.ed._graph_key(ed.ctx())] = loaded
    ed.frame(2)
    assert pin_rows(ed, loaded.nodes[node.id], ports) == before
    # Ports the type does not declare (a file of an older version of it) come after the declared
    # ones, in the map's order; a declared port the node lacks is left out.
    attrs.clear()
    attrs.update({"old2": 500, ports[-1]: 501, "old1": 502, ports[0]: 503})
    ed.frame(2)
    shown = [ports[0], ports[-1], "old2", "old1"]
    rows = pin_rows(ed, loaded.nodes[node.id], shown)
    assert rows == sorted(rows)


def test_a_port_list_changed_in_place_is_drawn_in_its_new_order(frames):
    declared = [PortSchema("one"), PortSchema("two")]
    ed = EditorTile(frames, registry=make_registry([NodeDefinition(NodeSchema("ord", "Ordered", outputs=declared))]))
    node = ed.add("ord", (40, 40))
    ed.frame(2)
    assert pin_rows(ed, node, ["one", "two"]) == sorted(pin_rows(ed, node, ["one", "two"]))
    declared.reverse()
    ed.frame(2)
    rows = pin_rows(ed, node, ["two", "one"])
    assert rows == sorted(rows)


def test_pins_of_an_unregistered_type_keep_the_map_order(frames):
    ed = EditorTile(frames)
    node = ed.add("txt", (40, 40))
    node.type = "gone.type"
    node.out_attr.update({"zz": 900, "aa": 901})
    ed.frame(2)
    rows = pin_rows(ed, node, ["t", "zz", "aa"])
    assert rows == sorted(rows)


def test_text_with_lone_surrogates_is_drawn_and_kept(frames):
    # what os.fsdecode gives for a file name that is not UTF-8, in a label and a note
    ed = EditorTile(frames, show_inspector=True)
    a = ed.add("src", (20, 20))
    a.label = "scan_\udce9.raw"
    note = ed.add("note", (20, 200), text="from caf\udce9")
    ed.ed._set_selected_node_ids(ed.ctx(), [note.id])       # the inspector shows its fields too
    ed.frame(3)
    texts = frames.texts()
    assert "scan_?.raw" in texts and "from caf?" in texts     # U+FFFD, drawn by the font's fallback
    assert a.label == "scan_\udce9.raw" and ed.st.nodes[note.id].params["text"] == "from caf\udce9"
    assert ed.undo_depth() == 0


def test_faulty_graph_content_is_shown_not_raised(frames):
    def broken_body(ctx, node):
        im = ctx.imgui
        im.PushID("left-open")          # left on the stacks on purpose
        im.BeginGroup()
        raise ValueError("body exploded")

    reg = make_registry([NodeDefinition(NodeSchema("hooked", "Hooked", inputs=(PortSchema("h_in"),)),
                                        render_body=broken_body)])
    ed = EditorTile(frames, registry=reg)
    ok = ed.add("src", (20, 20))
    unknown = ed.add("sink", (250, 20))
    unknown.type = "gone.type"          # a graph loaded before its node pack
    odd = ed.add("note", (20, 200))
    odd.params["color"] = (1.0, "red", 0.0)
    odd.params["size"] = ("wide", float("nan"))
    ed.add("hooked", (250, 200))
    ed.link(ok, "value", unknown, "x")
    st = ed.st
    st.links[5000] = type(st.links[next(iter(st.links))])(id=5000, start_attr=ok.out_attr["value"], end_attr=9999)
    for _ in range(3):
        ed.frame()                      # every frame completes, stacks balanced (Frames checks)
    texts = frames.texts()
    assert "unknown type" in texts and "gone.type" in texts
    assert "Bad parameter 'color'" in texts and "Bad parameter 'size'" in texts
    assert "render_body error: ValueError" in texts and "body exploded" in texts
    assert "Source" in texts


def test_node_drag_commits_position_once_and_undo_restores_it(frames):
    ed = EditorTile(frames)
    a = ed.add("src", (40, 40))
    ed.add("sink", (300, 200))
    ed.commit()
    ed.frame(2)
    depth = ed.undo_depth()
    x, y = ed.title(a)
    ed.drag((x, y), (x + 120, y + 60), steps=6)
    assert a.pos == pytest.approx((160.0, 100.0), abs=1.0)
    assert ed.undo_depth() == depth + 1          # the whole drag is one undo step
    ed.frame(2)
    assert ed.undo_depth() == depth + 1          # nothing more once the button is up
    key = ed.ed._moved_nodes_key(ed.ctx())
    assert not ed.state.get(key)
    # a press on empty canvas moves and commits nothing
    ed.drag(ed.canvas_point(600, 500), ed.canvas_point(610, 505))
    assert ed.undo_depth() == depth + 1
    # undo on the canvas puts the node back, on the canvas too
    fx, fy = ed.canvas_point(600, 20)
    frames.move(fx, fy)
    ed.key(K.Z, mods=(K.Mod_Ctrl,))
    ed.frame()
    a2 = ed.st.nodes[a.id]
    assert a2.pos == (40.0, 40.0)
    assert ed.grid_pos(a2) == (40.0, 40.0)


@pytest.mark.parametrize("gone", [0, 1, 2])
def test_a_selected_node_deleted_during_a_drag_leaves_the_rest_on_the_drags_offset(frames, gone):
    # The deleted node's drag offset used to stay behind for the node after it, which then
    # jumped by the distance between the two.
    ed = EditorTile(frames)
    made = [ed.add("src", (40 + 250 * i, 40 + 30 * i)) for i in range(3)]
    ed.commit()
    ed.frame(2)
    frames.move(*ed.canvas_point(600, 500))
    ed.key(K.A, mods=(K.Mod_Ctrl,))
    ed.frame()
    assert sorted(ed.selection()) == sorted(n.id for n in made)
    before = {n.id: n.pos for n in made}
    (x0, y0), by = ed.title(made[2]), (-60.0, 90.0)
    frames.move(x0, y0)
    ed.frame()
    frames.press()
    ed.frame()
    for i in range(1, 9):
        if i == 4:
            del ed.st.nodes[made[gone].id]          # application code, between two frames
        frames.move(x0 + by[0] * i / 8, y0 + by[1] * i / 8)
        ed.frame()
    frames.release()
    ed.frame(2)
    left = [n.id for n in made if n is not made[gone]]
    assert sorted(ed.st.nodes) == left
    for nid in left:
        (bx, bdy), (x, y) = before[nid], ed.st.nodes[nid].pos
        assert (x - bx, y - bdy) == pytest.approx(by, abs=1e-3), nid
        assert ed.grid_pos(ed.st.nodes[nid]) == pytest.approx((x, y), abs=1e-3)


@pytest.mark.parametrize("pos", [(40.1, 40.3), (1e-9, 33.333333333333336), (60.444979902903206, 133.07807414405164),
                                 (251.11927921674155, 392.8306550154137)])
def test_a_click_that_selects_a_node_records_no_step(frames, pos):
    ed = EditorTile(frames)
    a = ed.add("src", pos)                        # not exact in single precision
    ed.commit()
    ed.frame(2)
    depth = ed.undo_depth()
    ed.click(*ed.title(a))
    ed.frame(2)
    assert ed.selection() == [a.id]
    assert ed.undo_depth() == depth and a.pos == pos


def test_toolbar_undo_leaves_the_rest_of_the_frame_on_the_new_graph(frames):
    class UndoingToolbar(NodeGraphEditor):
        undo_next = False

        def _render_toolbar(self, ctx, st):
            if type(self).undo_next:
                type(self).undo_next = False
                snap = self._history(ctx, st).undo_once()
                self._restore_snapshot(ctx, snap)

    ed = EditorTile(frames, editor=UndoingToolbar(registry=make_registry(), show_inspector=False))
    a = ed.add("src", (40, 40))
    ed.commit()
    ed.frame(2)
    x, y = ed.title(a)
    ed.drag((x, y), (x + 100, y), steps=4)
    assert ed.st.nodes[a.id].pos[0] == pytest.approx(140.0, abs=1.0)
    UndoingToolbar.undo_next = True
    ed.frame()
    new = ed.st.nodes[a.id]
    assert new.pos == (40.0, 40.0)
    assert ed.grid_pos(new) == (40.0, 40.0)      # the new graph's positions reached the canvas
    # a click on the node afterwards does not bring the undone position back
    x, y = ed.title(new)
    ed.click(x, y)
    ed.frame()
    assert ed.st.nodes[a.id].pos == (40.0, 40.0)


def test_each_editor_keeps_its_own_context_and_a_bad_stored_one_is_replaced(frames):
    state = {}
    left = EditorTile(frames, state=state, title="L", size=(380.0, 500.0))
    right = EditorTile(frames, state=state, title="R", size=(380.0, 500.0), origin=(400, 8))
    state[right.ed._imnodes_key(right.ctx())] = "not a context"
    la = left.add("src", (10, 10))
    ra = right.add("sink", (10, 10))

    def both():
        left.draw()
        right.draw()

    frames.frame(both)
    frames.frame(both)
    lc, rc = state[left.ed._imnodes_key(left.ctx())], state[right.ed._imnodes_key(right.ctx())]
    assert isinstance(rc, imgui.Context) and lc != rc
    assert left.node_rect(la)[0] < 400 <= right.node_rect(ra)[0]


@pytest.mark.parametrize("stored, expected", [(0.9, 0.45), (0.05, 0.1), ("big", 0.2), (float("nan"), 0.45),
                                              (float("-inf"), 0.1), (0.3, 0.3)])
def test_minimap_fraction_is_clamped_and_stored_back(frames, stored, expected):
    ed = EditorTile(frames)
    ed.add("src", (10, 10))
    ctx = ed.ctx()
    ed.state[ed.ed._nav_key(ctx, "minimap")] = True
    ed.state[ed.ed._nav_key(ctx, "minimap_frac")] = stored
    ed.frame()
    assert ed.state[ed.ed._nav_key(ctx, "minimap_frac")] == pytest.approx(expected)


def test_grid_switch_starts_from_the_style_and_hides_lines(frames):
    ed = EditorTile(frames)
    ed.frame()
    key = ed.ed._nav_key(ed.ctx(), "grid_lines")
    assert ed.state[key] is True        # imnodes draws grid lines by default
    ed.state[key] = False
    ed.frame()                          # three colours pushed and popped, frame balanced
    assert ed.state[key] is False


def test_focus_centres_the_selected_node_and_ignores_stale_ids(frames):
    ed = EditorTile(frames, actions=Actions())
    a = ed.add("src", (500, 400))
    ed.frame(2)
    ctx = ed.ctx()
    ed.ed._set_selected_node_ids(ctx, [a.id])
    frames.move(*ed.canvas_point(50, 50))
    ed.key(K.F)
    cx, cy = ed.ed._editor_center(ed.ctx())
    x, y, w, h = ed.node_rect(a)
    assert (x + w / 2, y + h / 2) == pytest.approx((cx, cy), abs=1.0)
    # a primary id whose node is gone, or one imnodes never saw, focuses nothing
    ed.ed._set_selected_node_id(ed.ctx(), 777)
    ed.key(K.F)
    ed.frame()


@pytest.mark.parametrize("hook", [None, lambda ctx, node: None], ids=["no hook", "hook drawing nothing"])
def test_a_node_with_nothing_inside_keeps_its_first_width(frames, hook):
    reg = make_registry([NodeDefinition(NodeSchema("empty", "Empty"), render_body=hook)])
    ed = EditorTile(frames, registry=reg)
    a = ed.add("empty", (40, 40))
    ed.frame()
    first = ed.node_rect(a)[2:]
    ed.frame(10)
    assert ed.node_rect(a)[2:] == first


def canvas_panning(ed):
    out = []

    def draw():
        ed.draw()
        with ed.nodes_context():
            p = imn.EditorContextGetPanning()
            out.append((p.x, p.y))
    ed.fr.frame(draw)
    return out[0]


def mmb_drag(ed, start, by, steps=4):
    """A middle-button drag of `by` pixels from `start`, one frame per step."""
    fr = ed.fr
    fr.move(*start)
    ed.frame()
    fr.press(2)
    ed.frame()
    for i in range(1, steps + 1):
        fr.move(start[0] + by[0] * i / steps, start[1] + by[1] * i / steps)
        ed.frame()
    fr.release(2)
    ed.frame()


@pytest.mark.parametrize("where", ["empty canvas", "node title", "note body"])
def test_a_middle_drag_pans_by_exactly_the_pointer_movement(frames, where):
    acts = Actions()
    ed = EditorTile(frames, actions=acts)
    a = ed.add("src", (100, 100))
    note = ed.add("note", (300, 250), text="some words", size=(160.0, 90.0))
    ed.frame(2)
    x, y, w, h = ed.node_rect(note)
    start = {"empty canvas": ed.canvas_point(500, 60), "node title": ed.title(a),
             "note body": (x + w / 2, y + h - 30)}[where]
    before = canvas_panning(ed)
    x0 = ed.node_rect(a)[0]
    mmb_drag(ed, start, (100.0, 40.0))
    px, py = canvas_panning(ed)
    assert (px - before[0], py - before[1]) == pytest.approx((100.0, 40.0))
    assert ed.node_rect(a)[0] == pytest.approx(x0 + 100.0)
    assert ed.st.nodes[a.id].pos == (100.0, 100.0)   # panning is a view change, not an edit
    assert acts.redraws > 0


def test_a_middle_drag_while_a_link_is_dragged_does_not_pan(frames):
    ed = EditorTile(frames)
    a = ed.add("src", (100, 100))
    ed.frame(2)
    pin = ed.output_pin(a, "value")
    before = canvas_panning(ed)
    fr = ed.fr
    fr.move(*pin)
    ed.frame()
    fr.press(0)
    ed.frame()
    fr.move(500, 300)
    ed.frame()
    fr.press(2)
    ed.frame()
    for i in range(1, 5):
        fr.move(500 + 25 * i, 300 + 10 * i)
        ed.frame()
    assert canvas_panning(ed) == before
    fr.release(2)
    ed.frame()
    fr.release(0)
    ed.frame()
    assert canvas_panning(ed) == before


def test_a_middle_drag_outside_the_canvas_does_not_pan(frames):
    ed = EditorTile(frames, size=(400.0, 300.0))
    ed.add("src", (100, 100))
    ed.frame(2)
    before = canvas_panning(ed)
    mmb_drag(ed, (600, 450), (100.0, 40.0))
    assert canvas_panning(ed) == before


def open_node_menu(ed, node):
    x, y, w, h = ed.node_rect(node)
    ed.click(x + 12, y + 10, button=1)
    ed.frame()


def test_node_menu_disconnect_reset_and_rename(frames):
    ed = EditorTile(frames, actions=Actions())
    a = ed.add("src", (20, 20))
    m = ed.add("multi", (300, 20))
    s = ed.add("sink", (300, 200))
    ed.link(a, "value", m, "xs")
    ed.link(a, "value", m, "xs")
    ed.link(a, "value", s, "x")
    a.params["k"] = 5.0
    ed.commit()
    ed.frame(2)
    depth = ed.undo_depth()
    open_node_menu(ed, a)
    ed.fr.click_text("Disconnect All", ed.draw)
    assert ed.status() == "Disconnected 3 link(s)." and not ed.st.links
    assert ed.undo_depth() == depth + 1
    open_node_menu(ed, a)
    ed.fr.click_text("Reset Params", ed.draw)
    assert ed.st.nodes[a.id].params["k"] == 1.0
    # rename keeps a long non-ASCII label whole (first opening of this node's menu)
    long_label = "Ünïcødé-" * 40                   # more than 256 UTF-8 bytes
    s = ed.st.nodes[s.id]
    s.label = long_label
    ed.frame()
    open_node_menu(ed, s)
    ed.fr.click_text("Apply", ed.draw)
    assert ed.st.nodes[s.id].label == long_label
    assert ed.state[ed.ed._op_key(ed.ctx(), f"rename:{s.id}")] == long_label


def txt_chain(frames):
    ed = EditorTile(frames, actions=Actions())
    t0, t1, t2 = ed.add("txt", (20, 20)), ed.add("txt", (260, 20)), ed.add("txt", (500, 20))
    ed.link(t0, "t", t1, "s")
    ed.link(t1, "t", t2, "s")
    ed.commit()
    ed.frame(2)
    return ed, t0, t1, t2


@pytest.mark.parametrize("item, status, links_left, nodes_left", [
    ("Disconnect Inputs", "Disconnected 1 link(s).", 1, 3),
    ("Disconnect Outputs", "Disconnected 1 link(s).", 1, 3),
    ("Disconnect All", "Disconnected 2 link(s).", 0, 3),
    ("Duplicate", "", 2, 4),
    ("Delete", "", 0, 2),
])
def test_node_menu_commands_are_one_undo_step_each(frames, item, status, links_left, nodes_left):
    ed, t0, t1, t2 = txt_chain(frames)
    depth = ed.undo_depth()
    open_node_menu(ed, t1)
    ed.fr.click_text(item, ed.draw)
    st = ed.st
    assert ed.status() == status
    assert len(st.links) == links_left and len(st.nodes) == nodes_left
    assert ed.undo_depth() == depth + 1
    if item == "Duplicate":
        (dup,) = [n for n in st.nodes.values() if n.id not in (t0.id, t1.id, t2.id)]
        assert dup.pos == (300.0, 60.0) and dup.label == t1.label


def test_pin_tooltips_show_the_last_run_and_release_their_textures(frames):
    ed, t0, t1, t2 = txt_chain(frames)
    ctx = ed.ctx()
    ed.state[ed.ed._op_key(ctx, "last_run")] = {t0.id: {"t": "hello"}, t1.id: {"t": "world"}}
    cache = ed.ed._preview_tex_cache(ctx)
    cache["hover:attr:999"] = {"tex": None}
    cache[f"{t1.id}:panel"] = {"tex": None}
    frames.move(*ed.row_text(t1, "t"))
    ed.frame(2)                                         # tooltips show from their second frame
    assert "Last output" in frames.texts() and "world" in " ".join(frames.texts())
    frames.move(*ed.row_text(t1, "s"))
    ed.frame(2)
    assert "Last input" in frames.texts() and "hello" in " ".join(frames.texts())
    assert "hover:attr:999" not in cache and f"{t1.id}:panel" in cache   # other prefixes stay
    ed.state[ed.ed._nav_key(ctx, "hover_previews")] = False
    ed.frame(2)
    assert "Last input" not in frames.texts()


@pytest.mark.parametrize("call", [
    lambda e, c, st: e._focus_node_center(c, node_id=1),
    lambda e, c, st: e._handle_editor_shortcuts(c, st, imn),
    lambda e, c, st: e._render_background_context_menu(c, st, e._get_registry()),
    lambda e, c, st: e._spawn_node_at(c, st, e._get_registry().get("note"), screen_pos=(1, 2)),
    lambda e, c, st: e.render(c),
])
def test_drawing_methods_outside_a_frame_raise_instead_of_crashing(call):
    ed = NodeGraphEditor(registry=make_registry())
    from quiltra.widgets.base import WidgetRenderContext
    ctx = WidgetRenderContext(imgui=imgui, theme=None, tile_id="t", entity=1, available=(10.0, 10.0), state={},
                              actions=None)
    with pytest.raises(RuntimeError):
        call(ed, ctx, ed._get_state(ctx))


@pytest.mark.parametrize("color, error", [((0.2, 0.2, 0.2), ValueError), (None, TypeError), ((1, "x", 0, 1), ValueError)])
def test_push_role_colors_checks_the_colour_before_any_push(frames, color, error):
    ed = EditorTile(frames)
    n = ed.add("note", (0, 0))
    n.params["color"] = color
    ed.frame()                                           # the note shows "Bad parameter" there
    with frames.open():
        with ed.nodes_context():
            with pytest.raises(error):
                ed.ed._push_role_colors(imgui, imn, "note", n)
            n.params["color"] = (-0.5, 2.0, 0.5, 0.85)
            assert ed.ed._push_role_colors(imgui, imn, "note", n) == 6
            for _ in range(6):
                imn.PopColorStyle()
            assert ed.ed._push_role_colors(imgui, imn, "node", n) == 0


@pytest.mark.parametrize("status, pushed", [("ok", 1), ("cached", 1), ("error", 1), ("none", 1), ("", 0), (None, 0)])
def test_run_status_and_issue_outlines_in_a_frame(frames, status, pushed):
    from quiltra.node_editor.runtime import NodeRunInfo
    ed = EditorTile(frames)
    n = ed.add("note", (10, 10))
    ctx = ed.ctx()
    info = NodeRunInfo(node_id=n.id, node_type="note", status=status) if status is not None else None
    ed.state[ed.ed._op_key(ctx, "last_run_info")] = {n.id: info} if info else {}
    ed.state[ed.ed._validation_key(ctx)] = [7, {"node_id": n.id, "link_id": None}, {"node_id": "1", "link_id": 7}]
    ed.frame(2)                                          # 6 role + run + issue outlines, popped again
    with frames.open():
        with ed.nodes_context():
            assert ed.ed._push_run_state_colors(imgui, imn, info) == pushed
            assert ed.ed._push_issue_colors(imgui, imn) == 1
            for _ in range(pushed + 1):
                imn.PopColorStyle()


@pytest.mark.parametrize("at, kept", [((150, 150), 0.0), ((600, 500), 1.0)])
def test_wheel_is_kept_off_the_canvas_only(frames, at, kept):
    ed = EditorTile(frames, size=(300.0, 300.0))
    ed.add("src", (10, 10))
    ed.frame()
    seen = []

    def draw():
        ed.draw()
        seen.append(imgui.GetIO().MouseWheel)

    frames.move(*at)
    frames.frame(draw)
    frames.wheel(1.0, draw)
    assert seen[-1] == kept


# ---- colours in both themes (pixels of a real GL window) -----------------------------------

def to8(c):
    return tuple(round(v * 255) for v in c[:3])


def luma(c):
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]


def dominant(win, x, y, w, h):
    """The most frequent colour of a window region (text and lines are the minority)."""
    seen = {}
    for yy in range(int(y), int(y + h)):
        for xx in range(int(x), int(x + w)):
            c = win.rgb(xx, yy)
            seen[c] = seen.get(c, 0) + 1
    return max(seen, key=seen.get)


def themed_tile(win, theme, **kw):
    ed = EditorTile(win, theme=theme, **kw)
    plain = ed.draw

    def draw():                                       # the app applies its theme around every frame
        with apply_imgui_theme(imgui, theme):
            plain()
    ed.draw = draw
    return ed


@pytest.mark.parametrize("theme", [theme_dark(), theme_light()], ids=["dark", "light"])
def test_nodes_take_their_colours_from_the_theme(gl_window, theme):
    ed = themed_tile(gl_window, theme)
    a = ed.add("src", (20, 40))
    b = ed.add("sink", (200, 40))
    ed.link(a, "value", b, "x")
    ed.frame(3)
    x, y, w, h = ed.node_rect(a)
    body = dominant(gl_window, x + 4, y + h - 8, w - 8, 5)
    title = dominant(gl_window, x + 4, y + 4, w - 8, 5)
    grid = dominant(gl_window, 100, 150, 100, 60)
    assert close_to(body, to8(theme.tab.content_bg)) and close_to(title, to8(theme.tab.active_bg))
    assert close_to(grid, to8(theme.panel))
    # the theme's text colour stands out from what it is drawn on
    for ground in (body, title):
        assert abs(luma(to8(theme.fg)) - luma(ground)) > 120
    # a straight link between two pins on one row: the accent colour at its middle
    _, py = ed.output_pin(a, "value")
    _, qy = ed.input_pin(b, "x")
    assert py == qy
    mid = ((x + w) + ed.node_rect(b)[0]) / 2
    assert close_to(gl_window.rgb(mid, py), to8(theme.accent), tol=12)


@pytest.mark.parametrize("theme", [theme_dark(), theme_light()], ids=["dark", "light"])
def test_side_panel_tabs_take_their_colours_from_the_theme(gl_window, theme):
    ed = themed_tile(gl_window, theme, show_inspector=True)
    ed.frame(3)
    runs = sorted(gl_window.drawn(), key=lambda r: r[2])          # the tab row is the topmost text
    for prefix, want in (("Insp", theme.tab.active_bg), ("Pale", theme.tab.inactive_bg)):
        _, x, y, w, h = next(r for r in runs if r[0].startswith(prefix))
        ground = dominant(gl_window, x, y, min(w, 24), h)
        assert close_to(ground, to8(want))
        assert abs(luma(to8(theme.fg)) - luma(ground)) > 100     # the tab's text reads


@pytest.mark.parametrize("theme", [theme_dark(), theme_light()], ids=["dark", "light"])
def test_a_note_body_shows_its_colour_and_its_text_reads(gl_window, theme):
    ed = themed_tile(gl_window, theme)
    red = ed.add("note", (10, 10), text="", color=(0.8, 0.3, 0.2, 1.0), size=(120.0, 60.0))
    grey = ed.add("note", (160, 10), text="", size=(120.0, 60.0))           # the default colour
    ed.frame(3)
    x, y, w, h = ed.node_rect(red)
    assert close_to(dominant(gl_window, x + 10, y + h / 2, w - 20, 20), (204, 76, 51))
    # title text of the default note stands out from the note, in either theme
    gx, gy, gw, gh = ed.node_rect(grey)
    (tx, ty, tw, th), = [(a, b, c, d) for t, a, b, c, d in gl_window.drawn() if t == "Note" and a > gx]
    ground = dominant(gl_window, gx + gw - 30, gy + 4, 20, 8)
    ink = min((gl_window.rgb(xx, ty + th / 2) for xx in range(int(tx), int(tx + tw))),
              key=lambda c: -abs(luma(c) - luma(ground)))
    assert abs(luma(ink) - luma(ground)) > 120


@pytest.mark.parametrize("theme", [theme_dark(), theme_light()], ids=["dark", "light"])
def test_the_imnodes_demo_follows_the_theme(gl_window, theme):
    from quiltra.widgets.base import WidgetRenderContext
    from quiltra.widgets.nodes import NodeEditor
    state = {}
    demo = NodeEditor(show_minimap=False)

    rect = []

    def draw():
        with apply_imgui_theme(imgui, theme):
            demo.render(WidgetRenderContext(imgui=imgui, theme=theme, tile_id="t", entity=3, available=(320.0, 240.0),
                                            state=state, actions=None))
        prev = imn.GetCurrentContext()
        imn.SetCurrentContext(state["__imnodes_ctx__:3:Node Editor"])
        rect[:] = [imn.GetNodeScreenSpacePos(1), imn.GetNodeDimensions(1)]
        imn.SetCurrentContext(prev)
    for _ in range(3):
        gl_window.frame(draw)
    p, d = rect
    assert close_to(dominant(gl_window, p.x + 4, p.y + 4, d.x - 8, 5), to8(theme.tab.active_bg))
    assert close_to(dominant(gl_window, p.x + 4, p.y + d.y - 8, d.x - 8, 5), to8(theme.tab.content_bg))
    assert close_to(dominant(gl_window, 150, 200, 100, 30), to8(theme.panel))


# ---- a large graph in one frame (fresh child, memory capped: it took gigabytes, then crashed)

BIG_GRAPH_CHILD = """
{window}
from editor_frames import EditorTile
from quiltra.node_editor.state import NodeInstance
ed = EditorTile(fr, size=(900.0, 700.0))
ed.state[ed.ed._nav_key(ed.ctx(), "minimap")] = True
st = ed.st

def node(type_name, pos):       # as the editor makes one, from the graph's counters, in constant time
    schema = ed.reg.schema(type_name)
    n = NodeInstance(id=st.next_node_id, type=type_name, label=schema.label, pos=pos,
                     params={{p.name: p.default for p in schema.params}})
    st.next_node_id += 1
    for ports, attrs in ((schema.inputs, n.in_attr), (schema.outputs, n.out_attr)):
        for port in ports:
            attrs[port.name] = st.next_attr_id
            st.next_attr_id += 1
    st.nodes[n.id] = n
    return n

for i in range({pairs}):
    a = node("src", (0.0, i * 90.0))
    b = node("sink", ({length}, i * 90.0))
    ed.link(a, "value", b, "x")
ed.commit()
ed.frame(2)
import imgui
print("=>", len(ed.st.nodes), len(ed.st.links), "Source" in [t for t, *_ in imgui.inspect.DrawnText()])
"""

WINDOWS = {
    "headless": "from imgui_frames import Frames\nfr = Frames(1000, 800)",
    "gl": "import imgui, imgui.implot, imgui.imnodes\nfrom gl_window import GLWindow\nfr = GLWindow(1000, 800)\n"
          "imgui.implot.CreateContext(); imgui.imnodes.CreateContext(); fr.io.Fonts.AddFontDefault()",
}


@pytest.mark.parametrize("pairs, length", [
    (10000, 100000.0),      # 20 000 nodes, each link 100 000 px long and off screen
    (499, 1000000.0),       # few enough nodes that every link reaches imnodes, each 1 000 000 px long
], ids=["10000 links", "499 longer links"])
@pytest.mark.parametrize("window", WINDOWS.values(), ids=WINDOWS.keys())
def test_many_long_links_draw_in_one_frame(tmp_path, window, pairs, length):
    if "GLWindow" in window and not os.environ.get("DISPLAY"):
        pytest.skip("needs an X display (scripts/test.sh starts Xvfb)")
    done = run_child(BIG_GRAPH_CHILD.format(window=window, pairs=pairs, length=length), cwd=tmp_path,
                     address_space=4 << 30, timeout=300)
    assert done.returncode == 0, done.stderr[-800:]
    assert [line[3:] for line in done.stdout.splitlines() if line.startswith("=> ")] == [f"{2 * pairs} {pairs} True"]
