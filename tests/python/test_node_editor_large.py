"""Large graphs on the node editor's canvas, in real headless frames on the real imnodes: what
imnodes holds follows what the canvas shows, nothing grows click by click, and a node that left
the canvas comes back where it was, selected when it was selected."""
import pytest

import imgui
from quiltra.node_editor.state import GraphState
from quiltra.node_editor.widget import NodeGraphEditor

from editor_frames import Actions, EditorTile, K, imn
from gl_window import gl_window  # noqa: F401  (fixture)
from imgui_frames import frames  # noqa: F401  (fixture)

COLS, DX, DY = 30, 150.0, 100.0
CULLED = 3000      # more nodes than the canvas draws all at once
DRAWN_ALL = 600    # few enough to be drawn all


@pytest.fixture
def big(frames):
    # As the OpenGL renderer does: draw lists may pass 65,536 vertices.
    frames.io.BackendFlags = int(frames.io.BackendFlags) | int(imgui.BackendFlags.RendererHasVtxOffset)
    return frames


def luma(c):
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]


def grid_graph(ed, n):
    """n nodes on a grid, sources and sinks in turn, each sink fed by the source before it.
    Each node is allocated by the editor in an empty scratch graph that carries the counters on
    (an allocation into the big graph looks over all of it first, which adds up at 20,000)."""
    st, defs, made = ed.st, {t: ed.reg.get(t) for t in ("src", "sink")}, []
    for i in range(n):
        scratch = GraphState(next_node_id=st.next_node_id, next_attr_id=st.next_attr_id)
        node = ed.ed._alloc_node(scratch, defs["src" if i % 2 == 0 else "sink"])
        node.pos = ((i % COLS) * DX, (i // COLS) * DY)
        st.nodes[node.id] = node
        st.next_node_id, st.next_attr_id = scratch.next_node_id, scratch.next_attr_id
        made.append(node)
    for i in range(1, n, 2):
        ed.link(made[i - 1], "value", made[i], "x")
    ed.commit()
    return made


def held(ed):
    with ed.nodes_context():
        return imgui.inspect.NodesEditor()


def set_panning(ed, x, y):
    def draw():
        with ed.nodes_context():
            imn.EditorContextResetPanning(imgui.Vec2(x, y))
    ed.fr.frame(draw)


def on_canvas(ed, made):
    w, h = ed.fr.width, ed.fr.height
    return [n for n in made if n.id in ed.rects and ed.rects[n.id][0] + ed.rects[n.id][2] < w - 10
            and ed.rects[n.id][1] + ed.rects[n.id][3] < h - 10 and ed.rects[n.id][0] > 0 and ed.rects[n.id][1] > 0]


@pytest.mark.parametrize("n", [DRAWN_ALL, CULLED])
def test_clicks_on_canvas_and_nodes_grow_nothing(big, n):
    ed = EditorTile(big)
    made = grid_graph(ed, n)
    ed.frame(2)
    shown = held(ed)["nodes_in_use"]
    assert shown == n if n == DRAWN_ALL else shown < 200
    visible = on_canvas(ed, made)
    x, y, w, h = ed.rects[made[0].id]
    empty = (x + w + (DX - w) / 2, y + h / 2)       # between the first two columns
    depth = ed.undo_depth()
    sizes = []
    for k in range(8):
        ed.click(*empty)
        assert ed.selection() == []
        node = visible[(k * 5) % len(visible)]
        ed.click(*ed.title(node))
        s = held(ed)
        # one entry per node imnodes holds, the clicked node on top, nothing left over
        assert len(s["depth_ids"]) == len(set(s["depth_ids"])) == s["nodes_in_use"] == shown
        assert s["depth_ids"][-1] == node.id
        assert ed.selection() == [node.id] and s["selected_nodes"] == 1
        applied = ed.state[ed.ed._pos_applied_key(ed.ctx())]
        sizes.append((s["depth_order"], s["node_pool"], s["pin_pool"], s["link_pool"], len(s["link_ids"]),
                      s["selected_links"], len(applied), len(ed.state)))
    assert len(set(sizes)) == 1, sizes
    assert ed.undo_depth() == depth
    assert not ed.state.get(ed.ed._moved_nodes_key(ed.ctx()))


def test_a_node_that_left_the_canvas_comes_back_where_it_was_dragged_or_undone(big):
    ed = EditorTile(big, actions=Actions())
    made = grid_graph(ed, CULLED)
    ed.frame(2)
    a = made[0]
    depth = ed.undo_depth()
    x, y = ed.title(a)
    ed.drag((x, y), (x + 30, y + 20), steps=3)
    assert a.pos == pytest.approx((30.0, 20.0), abs=1.0)
    assert ed.undo_depth() == depth + 1
    moved = a.pos
    ed.click(*ed.canvas_point(780 - 8, 580 - 8))     # deselect on empty canvas (bottom right)
    set_panning(ed, -20 * DX, -25 * DY)                # far down the grid
    ed.frame(2)
    s = held(ed)
    assert a.id not in s["depth_ids"] and s["nodes_in_use"] < 200
    assert made[25 * COLS + 20].id in s["depth_ids"]
    ed.key(K.Home)                                     # back to the origin
    ed.frame(2)
    assert a.id in held(ed)["depth_ids"]
    assert ed.grid_pos(a) == pytest.approx(moved, abs=0.01) and a.pos == moved
    assert ed.grid_pos(made[1]) == made[1].pos
    assert ed.undo_depth() == depth + 1
    ed.key(K.Z, mods=(K.Mod_Ctrl,))                    # undo puts it back on the canvas too
    ed.frame()
    a = ed.st.nodes[a.id]
    assert a.pos == (0.0, 0.0) and ed.grid_pos(a) == (0.0, 0.0)


def test_links_to_far_nodes_are_drawn_and_far_links_are_not(big):
    ed = EditorTile(big)
    made = grid_graph(ed, CULLED)
    near, far_a, far_b = made[0], made[-2], made[-1]
    reach = ed.add("sink", (0.0, 40000.0))            # far below everything
    to_reach = ed.link(near, "value", reach, "x")
    ed.commit()
    ed.frame(2)
    s = held(ed)
    assert reach.id in s["depth_ids"] and to_reach in s["link_ids"]
    assert far_a.id not in s["depth_ids"] and far_b.id not in s["depth_ids"]
    assert len(s["link_ids"]) < 200


def test_off_canvas_nodes_are_focused_and_selected_on_return(big):
    ed = EditorTile(big)
    made = grid_graph(ed, CULLED)
    ed.frame(2)
    far = made[-1]
    assert far.id not in held(ed)["depth_ids"]
    ed.ed._set_selected_node_ids(ed.ctx(), [far.id])   # as the inspector's lists do
    big.move(*ed.canvas_point(50, 50))
    ed.key(K.F)
    ed.frame()
    s = held(ed)
    assert far.id in s["depth_ids"] and s["selected_nodes"] == 1
    assert ed.selection() == [far.id]
    cx, cy = ed.ed._editor_center(ed.ctx())
    x, y, w, h = ed.rects[far.id]
    # never drawn before, so its size was not known when the canvas moved to it
    assert x <= cx <= x + w and y <= cy <= y + h
    ed.key(K.Home)
    ed.frame()
    assert far.id in held(ed)["depth_ids"]            # the selection stays on the canvas
    ed.key(K.F)
    ed.frame()
    x, y, w, h = ed.rects[far.id]
    assert (x + w / 2, y + h / 2) == pytest.approx((cx, cy), abs=1.0)


def select_all(ed):
    ed.fr.move(*ed.canvas_point(50, 50))
    ed.key(K.A, mods=(K.Mod_Ctrl,))
    ed.frame()


def test_select_all_keeps_imnodes_to_the_canvas_and_delete_takes_every_node(big):
    ed = EditorTile(big)
    grid_graph(ed, CULLED)
    ed.frame(2)
    select_all(ed)
    s = held(ed)
    assert s["selected_nodes"] == s["nodes_in_use"] < 200        # the selection stays in our state
    assert len(ed.selection()) == CULLED
    set_panning(ed, -40 * DX, -20 * DY)                          # nodes never drawn come up selected
    ed.frame(2)
    s = held(ed)
    assert s["selected_nodes"] == s["nodes_in_use"] < 200 and len(ed.selection()) == CULLED
    ed.key(K.Delete)
    ed.frame(2)
    assert not ed.st.nodes and not ed.st.links
    assert held(ed)["nodes_in_use"] == 0


def ctrl_click(ed, x, y):
    ed.fr.io.AddKeyEvent(int(K.Mod_Ctrl), True)
    ed.click(x, y)
    ed.fr.io.AddKeyEvent(int(K.Mod_Ctrl), False)
    ed.frame()


@pytest.mark.parametrize("click", ["empty canvas", "unselected node", "ctrl on a node"])
def test_a_click_on_the_canvas_acts_on_the_whole_selection(big, click):
    ed = EditorTile(big)
    made = grid_graph(ed, CULLED)
    ed.frame(2)
    select_all(ed)
    ctrl_click(ed, *ed.title(made[0]))                 # off the selection; the rest stays selected
    assert set(ed.selection()) == {n.id for n in made[1:]}
    x, y, w, h = ed.rects[made[0].id]
    if click == "empty canvas":
        ed.click(x + w + (DX - w) / 2, y + h / 2)
        assert ed.selection() == []
    elif click == "unselected node":
        ed.click(*ed.title(made[0]))
        assert ed.selection() == [made[0].id]
    else:
        ctrl_click(ed, *ed.title(made[0]))
        assert set(ed.selection()) == {n.id for n in made}


def test_dragging_a_selection_moves_the_nodes_off_the_canvas_too(big):
    ed = EditorTile(big)
    made = grid_graph(ed, CULLED)
    ed.frame(2)
    select_all(ed)
    far = made[-1]
    before = {n.id: n.pos for n in made}
    start = ed.title(made[0])
    ed.drag(start, (start[0] + 30, start[1] + 20))
    ed.frame()
    assert far.id not in held(ed)["depth_ids"]
    for n in (made[0], made[COLS + 1], far):
        x0, y0 = before[n.id]
        assert ed.st.nodes[n.id].pos == pytest.approx((x0 + 30, y0 + 20))
    assert len(ed.selection()) == CULLED


def minimap_on(ed, frac=None):
    ed.state[ed.ed._nav_key(ed.ctx(), "minimap")] = True
    if frac is not None:
        ed.state[ed.ed._nav_key(ed.ctx(), "minimap_frac")] = frac


def test_the_minimap_keeps_imnodes_to_the_canvas_and_a_click_on_it_navigates(big):
    ed = EditorTile(big)
    made = grid_graph(ed, CULLED)
    ed.frame(2)
    select_all(ed)
    minimap_on(ed)
    ed.frame(2)
    s = held(ed)
    assert s["nodes_in_use"] < 200 and len(ed.selection()) == CULLED
    x0, y0, x1, y1 = s["minimap"]
    ed.click((x0 + x1) / 2, y1 - 1)          # the bottom of the whole graph, not of what imnodes holds
    ed.frame()
    last_row = made[-COLS:]
    assert len(on_canvas(ed, last_row)) >= 3
    assert held(ed)["nodes_in_use"] < 200
    assert len(ed.selection()) == CULLED     # a click on the minimap selects nothing


def test_the_minimap_shows_the_nodes_imnodes_does_not_hold(gl_window):
    ed = EditorTile(gl_window)
    grid_graph(ed, CULLED)
    minimap_on(ed, 0.45)
    ed.frame(3)
    x0, y0, x1, y1 = held(ed)["minimap"]
    h = (y1 - y0) / 4
    ground = luma(gl_window.rgb(int(x0) - 3, int(y0) + 2))      # the minimap's padding, no node there

    def most_seen(y):
        seen = {}
        for yy in range(int(y), int(y + h)):
            for x in range(int(x0), int(x1)):
                c = gl_window.rgb(x, yy)
                seen[c] = seen.get(c, 0) + 1
        return luma(max(seen, key=seen.get))
    top, bottom = most_seen(y0), most_seen(y1 - h)                 # the canvas' own nodes, the far rows
    assert top > ground + 12 and abs(bottom - top) < 6


def test_a_link_dragged_while_the_canvas_pans_keeps_its_start_node(big):
    ed = EditorTile(big)
    made = grid_graph(ed, CULLED)
    ed.frame(2)
    a = made[0]
    start = ed.output_pin(a, "value")
    big.move(*start)
    ed.frame()
    big.press()
    ed.frame()
    big.move(big.width + 40, start[1])               # past the right edge: imnodes pans the canvas
    for _ in range(15):
        big.frame(ed.draw, dt=0.1)
    s = held(ed)
    assert made[COLS].id not in s["depth_ids"]       # its neighbour below has left the canvas
    assert a.id in s["depth_ids"]                    # the node the link comes from has not
    big.move(*ed.canvas_point(400, 300))
    ed.frame()
    big.release()
    ed.frame(2)
    rec = ed.ed._get_pending_link_drop(ed.ctx())
    assert rec is not None and rec["attr_id"] == a.out_attr["value"]



def panning(ed):
    out = []

    def draw():
        with ed.nodes_context():
            p = imn.EditorContextGetPanning()
            out.append((p.x, p.y))
    ed.fr.frame(draw)
    return out[0]


def test_a_box_selection_that_pans_the_canvas_selects_every_node_under_it(big):
    ed = EditorTile(big)
    made = grid_graph(ed, CULLED)
    ed.frame(2)
    size = {n.type: ed.rects[n.id][2:] for n in made[:2]}
    x, y, w, h = ed.rects[made[0].id]                        # node 0 sits at grid (0, 0)
    press = (x + w + (DX - w) / 2, y + h + (DY - h) / 2)     # between the first two rows and columns
    big.move(*press)
    ed.frame()
    big.press()
    ed.frame()
    big.move(big.width + 40, big.height + 40)               # past the bottom right corner
    for _ in range(12):
        big.frame(ed.draw, dt=0.1)
    release = (big.width - 20.0, big.height - 20.0)
    big.move(*release)
    ed.frame()
    px, py = panning(ed)
    big.release()
    ed.frame(2)
    x0, y0 = press[0] - x, press[1] - y
    x1, y1 = release[0] - x - px, release[1] - y - py
    under = {n.id for n in made if n.pos[0] <= x1 and x0 <= n.pos[0] + size[n.type][0]
             and n.pos[1] <= y1 and y0 <= n.pos[1] + size[n.type][1]}
    assert len(under) > 100                                  # far more than the canvas shows at once
    assert set(ed.selection()) == under


@pytest.mark.parametrize("n", [CULLED, 4 * CULLED])
def test_the_minimap_costs_its_pixels_and_keeps_nothing_once_off(big, n):
    """Nodes imnodes does not hold reach the minimap merged per pixel: what the minimap adds to the
    frame follows its size, not the graph's, and turning it off gives the draw lists back."""
    ed = EditorTile(big)
    grid_graph(ed, n)
    ed.frame(3)
    off = imgui.inspect.DrawSizes()
    minimap_on(ed, 0.45)
    ed.frame(3)
    on = imgui.inspect.DrawSizes()
    x0, y0, x1, y1 = held(ed)["minimap"]
    pixels = (x1 - x0) * (y1 - y0)
    # merged per pixel, the grid's rows of nodes are long runs: fewer vertices than pixels (drawn
    # node by node, the same minimap took some sixteen vertices per node)
    assert on["vertices"] - off["vertices"] < pixels
    ed.state[ed.ed._nav_key(ed.ctx(), "minimap")] = False
    ed.frame(3)
    again = imgui.inspect.DrawSizes()
    assert again["vertices"] == off["vertices"]
    assert again["kept"] <= 1.1 * off["kept"]


@pytest.mark.parametrize("n", [DRAWN_ALL, 2000])
def test_the_whole_selection_survives_undo_and_redo_of_a_drag(big, n):
    ed = EditorTile(big, actions=Actions())
    made = grid_graph(ed, n)
    ed.frame(2)
    select_all(ed)
    everyone = {m.id for m in made}
    before = {m.id: m.pos for m in made}
    start = ed.title(made[0])
    ed.drag(start, (start[0] + 30, start[1] + 20))
    ed.frame()
    after = {i: ed.st.nodes[i].pos for i in everyone}
    assert after[made[-1].id] == pytest.approx((before[made[-1].id][0] + 30, before[made[-1].id][1] + 20))
    assert set(ed.selection()) == everyone
    for chord, want in ((K.Z, before), (K.Y, after), (K.Z, before)):
        ed.key(chord, mods=(K.Mod_Ctrl,))
        ed.frame(2)
        assert {i: ed.st.nodes[i].pos for i in everyone} == want
        assert set(ed.selection()) == everyone
        assert ed.selection()[0] == made[0].id
        s = held(ed)
        assert s["selected_nodes"] == s["nodes_in_use"]             # imnodes still holds only what it draws
    start = ed.title(made[0])                                       # the restored selection drags as one
    ed.drag(start, (start[0] + 10, start[1] + 10))
    ed.frame()
    far = ed.st.nodes[made[-1].id].pos
    assert far == pytest.approx((before[made[-1].id][0] + 10, before[made[-1].id][1] + 10))


def drag_selection(ed, node, by, steps=4, hold=0):
    """Drags `node` by `by` pixels in `steps` frames, then holds the pointer there for `hold`
    frames of 0.1 s (imnodes pans the canvas while the pointer is off it). Returns what imnodes
    held in each frame of the drag (`held`)."""
    fr = ed.fr
    (x0, y0), seen = ed.title(node), []
    fr.move(x0, y0)
    ed.frame()
    fr.press()
    ed.frame()
    for i in range(1, steps + hold + 1):
        k = min(i, steps) / steps
        fr.move(x0 + by[0] * k, y0 + by[1] * k)
        fr.frame(ed.draw, dt=0.1 if i > steps else None)
        seen.append(held(ed))
    fr.release()
    ed.frame(2)
    return seen


def one_offset(ed, before, node):
    """The offset `node` moved by since `before`, after checking that every node moved by it (up
    to the float rounding of the positions imnodes holds)."""
    moved = [(ed.st.nodes[i].pos[0] - x, ed.st.nodes[i].pos[1] - y) for i, (x, y) in before.items()]
    dx, dy = ed.st.nodes[node.id].pos[0] - before[node.id][0], ed.st.nodes[node.id].pos[1] - before[node.id][1]
    assert max(max(abs(x - dx), abs(y - dy)) for x, y in moved) < 1e-3
    return dx, dy


@pytest.mark.parametrize("n", [2000, 20000])
@pytest.mark.parametrize("how", ["short", "long", "panning"])
def test_a_drag_moves_the_whole_selection_by_one_offset_and_keeps_it_selected(big, n, how):
    """Nodes in view when the drag began, coming into view during it (the drag brings up the rows
    below, or the canvas pans) or never in view all move by the offset of the dragged node, stay
    selected, stay selected through undo and redo, and drag along again in the next drag."""
    ed = EditorTile(big, actions=Actions())
    made = grid_graph(ed, n)
    ed.frame(2)
    by, steps, hold = {"short": ((-25, -25), 4, 0), "long": ((-300, -200), 12, 0),
                       "panning": ((-110, -110), 4, 6)}[how]
    node = made[3 * COLS + 3]                            # grid (450, 300): room above and left
    if how == "panning":
        set_panning(ed, -300, -5)                        # row 1 at the top: the drag ends above the canvas
        node = made[COLS + 4]
    ed.frame()
    select_all(ed)
    everyone = [m.id for m in made]
    before = {m.id: m.pos for m in made}
    pan = panning(ed)
    for s in drag_selection(ed, node, by, steps, hold):
        assert s["nodes_in_use"] < 200                   # imnodes still holds what can show, only,
        assert s["selected_nodes"] == s["nodes_in_use"]  # and shows all of it selected
    one = one_offset(ed, before, node)
    if how == "panning":
        assert panning(ed)[1] > pan[1] + 300             # the canvas did pan
    else:
        assert one == pytest.approx(by)
    assert sorted(ed.selection()) == everyone
    after = {i: ed.st.nodes[i].pos for i in everyone}
    big.move(*ed.canvas_point(50, 50))                   # the shortcuts go to the canvas under the pointer
    ed.frame()
    for chord, want in ((K.Z, before), (K.Y, after)):
        ed.key(chord, mods=(K.Mod_Ctrl,))
        ed.frame(2)
        assert {i: ed.st.nodes[i].pos for i in everyone} == want
        assert sorted(ed.selection()) == everyone
    on_view = on_canvas(ed, made)[0]
    drag_selection(ed, on_view, (10, 10))
    assert one_offset(ed, after, on_view) == pytest.approx((10.0, 10.0))
    assert sorted(ed.selection()) == everyone
