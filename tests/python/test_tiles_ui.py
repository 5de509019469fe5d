"""The split-and-tabs layout UI: the layout controller's tree operations on the host's records,
TilesUI's state and entry points, and real headless Dear ImGui frames with injected mouse input
(splitter drags, tab clicks, tab drags between groups, drops that split a pane)."""
import copy
import importlib
import math
import os

import pytest

import imgui
from quiltra.core.actions import AppActions
from quiltra.core.blueprint import Blueprint, LayoutH, LayoutV, Tabs, TextTile, TileSpec
from quiltra.core.layout import Rect, SplitNode, TabsNode
from quiltra.core.world import World
from quiltra.tiles.registry import TileRegistry
from quiltra.tiles.text_tile import TextTileCmp, build_text_tile, render_text_tile
from quiltra.ui.tiles_ui import DragState, DropCandidate, LayoutController as LC, TabsRegion, TilesUI

from imgui_frames import FRAME_WINDOW, frames  # noqa: F401  (fixture)
from child import run_child
from tiles_helpers import Reports


# ---- fixtures ------------------------------------------------------------------------------

class Probe:
    """A tile kind that draws its id and keeps the render context of every frame."""

    def __init__(self):
        self.seen = []
        self.fail = None

    def build(self, ctx):
        return ctx.world.create()

    def render(self, ctx):
        self.seen.append(ctx)
        if self.fail is not None and ctx.tile_id == self.fail:
            raise ValueError("tile failed")
        ctx.imgui.TextUnformatted("probe " + str(ctx.tile_id))

    def last(self, tile_id):
        return [c for c in self.seen if c.tile_id == tile_id][-1]


def P(tile_id, title=None):
    return TileSpec(id=tile_id, kind="probe", title=tile_id.upper() if title is None else title)


class Harness:
    """One TilesUI over a real registry and World, drawn into the frames' window."""

    def __init__(self, fr, tiles, layout, *, env=None):
        self.fr = fr
        self.world = World()
        self.registry = TileRegistry()
        self.probe = Probe()
        self.registry.register("text", build=build_text_tile, render=render_text_tile)
        self.registry.register("probe", build=self.probe.build, render=self.probe.render)
        self.ui = TilesUI(world=self.world, registry=self.registry)
        self.redraws = 0
        self.ui.set_actions(AppActions(request_redraw=self._redraw, reset_layout=self.ui.reset_layout,
                                       set_theme=lambda theme: None))
        self.ui.set_blueprint(Blueprint(tiles=tiles, layout=layout), env=env)
        pad = imgui.GetStyle().WindowPadding if imgui.GetCurrentContext() else None
        self.origin = (pad.x, pad.y) if pad else (8.0, 8.0)
        self.w, self.h = fr.width - 2 * self.origin[0], fr.height - 2 * self.origin[1]

    def _redraw(self):
        self.redraws += 1

    def draw(self):
        self.ui.render_content(w=self.w, h=self.h)

    def frame(self, n=1):
        for _ in range(n):
            self.fr.frame(self.draw)

    @property
    def root(self):
        return self.ui.get_runtime_layout().node

    def shape(self, node=None):
        """Tile ids per group ("*" marks the active tab); splits as (axis, ratio, first, second)."""
        n = self.root if node is None else node
        ids = self.ui.get_runtime_layout().tile_id_by_entity
        if isinstance(n, TabsNode):
            return [ids[e] + ("*" if i == n.active else "") for i, e in enumerate(n.tabs)]
        return (n.axis, round(n.ratio, 4), self.shape(n.first), self.shape(n.second))

    def regions(self):
        return self.ui._layout_ctl._regions

    def region_of(self, tile_id):
        e = self.ui.get_tile_entity(tile_id)
        return next(r for r in self.regions() if e in r.tab_entities)

    def tab_xy(self, tile_id):
        e = self.ui.get_tile_entity(tile_id)
        r = self.region_of(tile_id)
        x0, x1 = r.tab_bounds[r.tab_entities.index(e)]
        return (x0 + x1) / 2, r.tabbar_rect.y + r.tabbar_rect.h / 2

    def pane_point(self, tile_id, fx, fy):
        """A point of the pane holding tile_id, as fractions of its whole area."""
        r = self.region_of(tile_id).rect
        return r.x + r.w * fx, r.y + r.h * fy


def three_panes(fr, **kw):
    """a|b on the left, c above d on the right: LayoutH(Tabs(a, b), LayoutV(Tabs(c), Tabs(d)))."""
    tiles = [P("a"), P("b"), P("c"), P("d")]
    return Harness(fr, tiles, LayoutH(Tabs("a", "b"), LayoutV(Tabs("c"), Tabs("d"))), **kw)


# ---- records and class frame ---------------------------------------------------------------

def test_records():
    c = DropCandidate("insert", ())
    assert (c.dst_index, c.axis, c.side) == (-1, "", "")
    s = DragState(5, "Five", ("first",), 0)
    assert s.drop is None
    s.drop = c
    assert s == DragState(5, "Five", ("first",), 0, c)
    with pytest.raises(TypeError):
        hash(s)
    r = TabsRegion((), Rect(0, 0, 1, 1), Rect(0, 0, 1, 1), [], [])
    assert r.tab_bounds == [] and r.tab_entities == []
    ui = TilesUI(world=World(), registry=TileRegistry())
    other = TilesUI(world=World(), registry=TileRegistry())
    ui.TAB_LABEL_WIDTH_FACTOR = 3.0
    assert (TilesUI.TAB_LABEL_WIDTH_FACTOR, other.TAB_LABEL_WIDTH_FACTOR) == (1.5, 1.5)
    assert ui._layout_ctl.threshold_px == 6.0 and ui._layout_ctl.drag is None


@pytest.mark.parametrize("name, home", [
    ("imgui", "imgui"), ("deepcopy", "copy"), ("dataclass", "dataclasses"), ("replace", "dataclasses"),
    ("RuntimeLayout", "quiltra.build"), ("build_runtime", "quiltra.build"), ("AppActions", "quiltra.core.actions"),
    ("Blueprint", "quiltra.core.blueprint"), ("LayoutNode", "quiltra.core.layout"), ("NodePath", "quiltra.core.layout"),
    ("Rect", "quiltra.core.layout"), ("SplitNode", "quiltra.core.layout"), ("TabsNode", "quiltra.core.layout"),
    ("World", "quiltra.core.world"), ("TileRegistry", "quiltra.tiles.registry"),
    ("TileRenderContext", "quiltra.tiles.registry"), ("Theme", "quiltra.theme"), ("merge_theme", "quiltra.theme"),
    ("tab_insertion_index", "quiltra.ui.hit_test"),
])
def test_the_module_offers_what_it_imports_under_the_same_names(name, home):
    import quiltra.ui.tiles_ui as module
    source = importlib.import_module(home)
    assert getattr(module, name) is (source if name == home else getattr(source, name))
    assert module.ix is importlib.import_module("quiltra.imgui_ctx")
    assert LC(threshold_px=2).threshold_px == 2.0


# ---- tree operations on the host's records -------------------------------------------------

def sample():
    left = SplitNode(axis="y", ratio=0.5, first=TabsNode(tabs=[1]), second=TabsNode(tabs=[2]))
    return SplitNode(axis="x", ratio=0.5, first=left, second=TabsNode(tabs=[3, 4]))


def test_changes_copy_splits_and_share_the_rest():
    root = sample()
    before = copy.deepcopy(root)
    out = LC.move_tab(root, src_path=("second",), src_index=1, dst_path=("first", "second"), dst_index=0)
    assert root == before                                   # the given tree is untouched
    assert out.second.tabs == [3] and out.first.second.tabs == [4, 2] and out.first.second.active == 0
    assert out.first.first is root.first.first              # untouched groups are shared
    assert out is not root and out.first is not root.first  # every split is rebuilt
    assert LC.set_node(root, (), out) is out
    one_sided = SplitNode(axis="x", ratio=0.3, first=TabsNode(tabs=[]), second=root.second)
    assert LC.simplify(one_sided) is root.second
    clamped = TabsNode(tabs=[5, 6], active=7)
    LC.simplify(SplitNode(axis="x", ratio=0.5, first=clamped, second=TabsNode(tabs=[1])))
    assert clamped.active == 1                              # shared groups are clamped in place
    same_list = LC.set_active_tab(root.second, target_path=(), index=1)
    assert same_list.tabs is root.second.tabs and same_list.active == 1


@pytest.mark.parametrize("src, dst", [(["first"], ("first",)), (("first",), ["first"]), (("first",), ("first",))])
def test_paths_compare_by_steps(src, dst):
    root = SplitNode(axis="x", ratio=0.5, first=TabsNode(tabs=[1, 2, 3]), second=TabsNode(tabs=[9]))
    out = LC.move_tab(root, src_path=src, src_index=0, dst_path=dst, dst_index=3)
    assert out.first.tabs == [2, 3, 1] and out.first.active == 2  # a reorder, never a copy of the tab


def test_iter_paths_is_lazy_preorder():
    root = sample()
    it = LC.iter_paths(root)
    assert next(it) == ((), root)
    assert [p for p, _ in it] == [("first",), ("first", "first"), ("first", "second"), ("second",)]


BIG = 2 ** 70


@pytest.mark.parametrize("call, want", [
    # An entity id past 64 bits is moved as exactly that id...
    (lambda: LC.move_tab(SplitNode("x", 0.5, TabsNode([BIG, 1]), TabsNode([5])), src_path=("first",), src_index=0,
                         dst_path=("second",), dst_index=1),
     SplitNode("x", 0.5, TabsNode([1]), TabsNode([5, BIG], 1))),
    (lambda: LC.move_tab(TabsNode([-BIG, 2**63 - 1]), src_path=(), src_index=0, dst_path=(), dst_index=2),
     TabsNode([2**63 - 1, -BIG], 1)),
    (lambda: LC.split_drop_tab(TabsNode([BIG, 2**64]), src_path=(), src_index=1, target_path=(), axis="x",
                               ratio=0.5, side="first"),
     SplitNode("x", 0.5, TabsNode([2**64]), TabsNode([BIG]))),
    # ...and closing one takes out that id, never another one.
    (lambda: LC.close_tab(TabsNode([2**63 - 1, 5]), tile_entity=BIG), TabsNode([2**63 - 1, 5])),
    (lambda: LC.close_tab(TabsNode([2**63 - 1, BIG, BIG + 1]), tile_entity=BIG + 1), TabsNode([2**63 - 1, BIG])),
    (lambda: LC.close_tab(TabsNode([-2**63, -BIG]), tile_entity=-BIG), TabsNode([-2**63])),
])
def test_entity_ids_beyond_64_bits_stay_exact(call, want):
    assert call() == want


def deep_tree(side):
    """Child code: `root`, a chain of 100,000 splits down `side` (the other child of split i a group
    of the one tab -i) ending in the group [0, 5], the path `deep` to that group and `other`, the
    path of the top split's other child."""
    return f"""
    from quiltra.core.layout import SplitNode, TabsNode
    n, side = 100_000, {side!r}
    root = TabsNode([0, 5])
    for i in range(1, n + 1):
        root = SplitNode("x", 0.5, root, TabsNode([-i])) if side == "first" else SplitNode("x", 0.5, TabsNode([-i]), root)
    deep = (side,) * n
    other = ("second",) if side == "first" else ("first",)
    """


@pytest.mark.parametrize("side", ["first", "second"])
def test_tree_operations_take_a_tree_of_any_depth(tmp_path, side):
    done = run_child(deep_tree(side) + """
    from quiltra.ui.tiles_ui import LayoutController as LC
    print("=>", LC.get_node(LC.simplify(root), deep))
    print("=>", LC.get_node(LC.set_node(root, deep, TabsNode([7])), deep))
    print("=>", LC.get_node(LC.close_tab(root, tile_entity=5), deep))
    print("=>", LC.get_node(LC.set_active_tab(root, target_path=deep, index=5), deep))
    out = LC.move_tab(root, src_path=deep, src_index=0, dst_path=other, dst_index=1)
    print("=>", LC.get_node(out, other), LC.get_node(out, deep))
    print("=>", LC.get_node(LC.resize_split(root, target_path=deep[:-1], ratio=0.25), deep[:-1]).ratio)
    out = LC.split_drop_tab(root, src_path=other, src_index=0, target_path=deep, axis="y", ratio=0.5, side="first")
    print("=>", LC.get_node(out, deep[:-1]))  # the emptied group went, and the top split with it
    """, cwd=tmp_path, address_space=4 << 30, timeout=300)
    assert done.returncode == 0, done.stderr[-800:]
    assert [line[3:] for line in done.stdout.splitlines() if line.startswith("=> ")] == [
        "TabsNode(tabs=[0, 5], active=0)", "TabsNode(tabs=[7], active=0)", "TabsNode(tabs=[0], active=0)",
        "TabsNode(tabs=[0, 5], active=1)", "TabsNode(tabs=[-100000, 0], active=1) TabsNode(tabs=[5], active=0)",
        "0.25", "SplitNode(axis='y', ratio=0.5, first=TabsNode(tabs=[-100000], active=0), "
        "second=TabsNode(tabs=[0, 5], active=0))"]


@pytest.mark.parametrize("call, error, message", [
    (lambda r: LC.set_active_tab(r, target_path=("second",), index=True), TypeError,
     "Argument 'index' has incorrect type (expected int, got bool)"),
    (lambda r: LC.move_tab(r, src_path=(), src_index=0, dst_path=(), dst_index=1.0), TypeError,
     "Argument 'dst_index' has incorrect type (expected int, got float)"),
    (lambda r: LC.close_tab(r, tile_entity=None), TypeError,
     "Argument 'tile_entity' has incorrect type (expected int, got NoneType)"),
    (lambda r: LC.split_drop_tab(r, src_path=(), src_index=0, target_path=(), axis=1, ratio=0.5, side=""),
     TypeError, "Argument 'axis' has incorrect type (expected str, got int)"),
    (lambda r: LC.resize_split(r, target_path=()), TypeError, "resize_split() needs keyword-only argument ratio"),
    (lambda r: LC.resize_split(r, target_path=(), ratio="0.5"), TypeError, "must be real number, not str"),
    (lambda r: LC.set_active_tab(r, target_path=("second", "first"), index=0), KeyError,
     "'Path enters non-split node'"),
    (lambda r: LC.get_node(r, ["second", "x"]), KeyError, "'Path enters non-split node'"),
])
def test_operation_errors_leave_the_tree(call, error, message):
    root = sample()
    before = copy.deepcopy(root)
    with pytest.raises(error) as e:
        call(root)
    assert str(e.value) == message
    assert root == before


# ---- TilesUI state and entry points --------------------------------------------------------

def bare_ui():
    reg = TileRegistry()
    probe = Probe()
    reg.register("probe", build=probe.build, render=probe.render)
    return TilesUI(world=World(), registry=reg), probe


def test_before_any_blueprint():
    ui, _ = bare_ui()
    calls = []
    ui.set_actions(AppActions(request_redraw=lambda: calls.append(1), reset_layout=None, set_theme=None))
    assert ui.get_runtime_layout() is None and ui.get_tile_entity("a") is None
    assert ui.get_tabs_paths() == [] and ui.get_active_tab_location() is None
    ui.reset_layout()
    ui.set_active_tab((), index=0)
    ui.close_tile("a")
    assert calls == []
    assert ui.get_tile_state("a") is ui.get_tile_state("a") == {}
    ui.request_focus_pane(("first",))
    assert ui._focus_request == (("first",), -1)


def test_blueprint_environment_and_states():
    ui, _ = bare_ui()
    env = {"window": "w1"}
    ui.set_blueprint(Blueprint(tiles=[P("a")], layout=Tabs("a")), env=env)
    env["window"] = "changed"
    assert ui._env == {"window": "w1"}
    state = ui.get_tile_state("a")
    first = ui.get_tile_entity("a")
    ui.set_blueprint(Blueprint(tiles=[P("a")], layout=Tabs("a")))
    assert ui._env == {} and ui.get_tile_state("a") is state and ui.get_tile_entity("a") != first
    for bad, name in [(type("D", (dict,), {})(), "D"), ([], "list")]:
        with pytest.raises(TypeError) as e:
            ui.set_blueprint(Blueprint(tiles=[P("a")], layout=Tabs("a")), env=bad)
        assert str(e.value) == f"Argument 'env' has incorrect type (expected dict, got {name})"


def test_failed_build_leaves_the_previous_layout_and_environment(frames):
    h = three_panes(frames, env={"window": "old"})
    h.frame()
    ui = h.ui
    kept = (ui._layout, ui._initial_node, ui._env, ui.get_active_tab_location(), ui.get_active_tile_id())
    with pytest.raises(KeyError):
        ui.set_blueprint(Blueprint(tiles=[TileSpec(id="z", kind="nope")], layout=Tabs("z")), env={"window": "new"})
    assert (ui._layout, ui._initial_node, ui._env, ui.get_active_tab_location(), ui.get_active_tile_id()) == kept
    h.frame()
    assert h.probe.last("a").window == "old"


def test_two_layout_uis_on_one_world_each_keep_their_tiles(frames):
    world, reg = World(), TileRegistry()
    reg.register("text", build=build_text_tile, render=render_text_tile)
    left, right = TilesUI(world=world, registry=reg), TilesUI(world=world, registry=reg)
    left.set_blueprint(Blueprint(TextTile(id="l", content="left text"), layout=Tabs("l")))
    right.set_blueprint(Blueprint(TextTile(id="r", content="right text"), layout=Tabs("r")))
    old_right = right.get_tile_entity("r")
    right.set_blueprint(Blueprint(TextTile(id="r", content="right again"), layout=Tabs("r")))
    # a new blueprint frees what the layout it replaces held, nothing of the other UI's
    assert world.try_get(old_right, TextTileCmp) is None
    for ui, text in [(left, "left text"), (right, "right again")]:
        frames.frame(lambda: ui.render_content(w=400.0, h=300.0))
        assert text in frames.texts()


def test_entry_points_follow_the_tree(frames):
    h = three_panes(frames)
    ui = h.ui
    assert ui.get_tabs_paths() == [("first",), ("second", "first"), ("second", "second")]
    assert ui.get_active_tab_location() is None           # no frame drawn yet
    h.frame()
    assert ui.get_active_tab_location() == (("first",), 0, 2) and ui.get_active_tile_id() == "a"
    ui.set_active_tab(("first",), index=99)
    assert h.shape()[2] == ["a", "b*"] and ui.get_active_tile_id() == "b"
    ui.set_active_tab(("first",), index=-5)
    assert h.shape()[2] == ["a*", "b"]
    ui.set_active_tab(("second", "second"), index=0)        # another pane: the active pane stays
    assert ui.get_active_tabs_path() == ("first",)
    with pytest.raises(TypeError):
        ui.set_active_tab(("first",), index=False)
    with pytest.raises(KeyError):
        ui.set_active_tab(("first", "first"), index=0)
    redraws = h.redraws
    ui.close_tile("a")
    ui.close_tile("b")                                     # the pane empties and its split collapses
    assert h.shape() == ("y", 0.5, ["c*"], ["d*"])
    assert ui.get_active_tab_location() == (("first",), 0, 1) and ui.get_active_tile_id() == "c"
    ui.close_tile("b")                                     # a second close finds nothing but redraws
    ui.close_tile("nope")                                  # an unknown id does nothing
    assert h.redraws == redraws + 3
    ui.reset_layout()
    ui.reset_layout()
    assert h.shape() == ("x", 0.5, ["a*", "b"], ("y", 0.5, ["c*"], ["d*"]))
    assert ui._layout.node == ui._initial_node and ui._layout.node is not ui._initial_node


@pytest.mark.parametrize("tiles, layout, closes, kept", [
    (["a"], Tabs("a"), ["a"], "a"),
    (["a", "b"], Tabs("a", "b"), ["b", "a"], "a"),                  # b active first, then a
    (["a", "b"], LayoutH(Tabs("a"), Tabs("b")), ["a", "b"], "b"),  # the split collapses, then empties
    (["a", "b"], LayoutH(Tabs("a"), Tabs("b")), ["b", "a"], "a"),
])
def test_closing_the_last_tile_keeps_the_remembered_pane(frames, tiles, layout, closes, kept):
    h = Harness(frames, [P(t) for t in tiles], layout)
    h.frame()
    if h.ui.get_active_tabs_path() == () and len(tiles) == 2:
        h.ui.set_active_tab((), index=1)
    for t in closes:
        h.ui.close_tile(t)
    assert h.shape() == []
    assert h.ui.get_active_tab_location() == ((), 0, 1) and h.ui.get_active_tile_id() == kept
    h.frame()                                              # the per-frame repair keeps it too
    assert "(empty)" in frames.texts()
    assert h.ui.get_active_tab_location() == ((), 0, 1) and h.ui.get_active_tile_id() == kept
    h.ui.reset_layout()
    assert h.ui.get_active_tile_id() == "a"


def test_active_pane_repair(frames):
    h = three_panes(frames)
    ui = h.ui
    ui._set_active_pane(("first",), tile_id="x", tab_index=0, tab_count=9)
    ui._layout.node.first.active = 5
    ui._ensure_active_pane_valid()
    assert ui.get_active_tab_location() == (("first",), 1, 2) and ui.get_active_tile_id() == "b"
    ui._set_active_pane(("first", "first"), tile_id=None, tab_index=0, tab_count=0)   # walks through a group
    ui._ensure_active_pane_valid()
    assert ui.get_active_tabs_path() == ("first",)
    ui._set_active_pane(("second",), tile_id=None, tab_index=0, tab_count=0)          # names a split
    ui._ensure_active_pane_valid()
    assert ui.get_active_tabs_path() == ("first",)
    ui._sync_active_pane_from_entity(ui.get_tile_entity("d"))
    assert ui.get_active_tabs_path() == ("second", "second") and ui._focus_request == (("second", "second"), -1)
    ui._focus_request = None
    ui._sync_active_pane_from_entity(999)
    assert ui.get_active_tabs_path() == ("second", "second") and ui._focus_request is None
    with pytest.raises(TypeError) as e:
        ui._set_active_pane(("first",), tab_index=0, tab_count=1)
    assert str(e.value) == "_set_active_pane() needs keyword-only argument tile_id"
    with pytest.raises(TypeError):
        ui._sync_active_pane_from_entity(True)


@pytest.mark.parametrize("a, b, t, out", [
    ((0, 0, 0, 1), (1, 1, 1, 1), 0.55, (0.55, 0.55, 0.55, 1.0)),
    ([0, 0, 0, 1], [1, 1, 1, 1], -1, (0.0, 0.0, 0.0, 1.0)),
    ((0, 0, 0, 1), (1, 1, 1, 0), 2, (1.0, 1.0, 1.0, 0.0)),
    ((0, 0, 0, 1), (1, 1, 1, 0), math.nan, (1.0, 1.0, 1.0, 0.0)),
])
def test_mix_rgba(a, b, t, out):
    got = TilesUI._mix_rgba(a, b, t)
    assert got == pytest.approx(out) and all(type(x) is float for x in got)


@pytest.mark.parametrize("a, message", [
    ((0, 0, 0), "Expected a sequence of size 4, got size 3"),
    (5, "Expected a sequence of size 4, got int"),
])
def test_mix_rgba_errors(a, message):
    with pytest.raises(TypeError) as e:
        TilesUI._mix_rgba(a, (1, 1, 1, 1), 0.5)
    assert str(e.value) == message


# ---- frames ---------------------------------------------------------------------------------

def test_no_blueprint_frame(frames):
    ui, _ = bare_ui()
    ui._hovered_tile_id = "kept"
    frames.frame(lambda: ui.render_content(w=100, h=100))
    assert frames.texts() == ["No blueprint"] and ui._hovered_tile_id == "kept"


def test_layout_fills_the_window(frames):
    h = three_panes(frames)
    h.frame(2)
    ox, oy = h.origin
    half_w = h.w * 0.5 - 2.0                       # each child loses half the 4-pixel splitter
    half_h = h.h * 0.5 - 2.0
    rects = {r.path: r.rect for r in h.regions()}
    assert rects[("first",)] == Rect(ox, oy, half_w, h.h)
    assert rects[("second", "first")] == Rect(ox + half_w + 4.0, oy, half_w, half_h)
    assert rects[("second", "second")] == Rect(ox + half_w + 4.0, oy + half_h + 4.0, half_w, half_h)
    for r in h.regions():
        assert r.tabbar_rect == Rect(r.rect.x, r.rect.y, r.rect.w, 26.0)
    assert {"A", "B", "C", "D", "probe a", "probe c", "probe d"} <= set(frames.texts())
    assert "probe b" not in frames.texts()         # only the active tab of a group draws
    pad = imgui.GetStyle().WindowPadding
    ctx = h.probe.last("c")
    assert ctx.available == (half_w - 2 * pad.x, half_h - 26.0 - 2 * pad.y)
    assert ctx.state is h.ui.get_tile_state("c") and ctx.input_blocked is False
    assert ctx.actions is h.ui._actions and ctx.imgui is imgui


def test_splitter_drag_resizes_and_clamps(frames):
    h = three_panes(frames)
    h.frame()
    ox, oy = h.origin
    splitter = (ox + h.w * 0.5, oy + h.h * 0.5)
    frames.move(*splitter)
    h.frame()
    frames.press()
    h.frame(2)                                             # held, not moved: captured, not resized
    assert (h.ui._splitter_drag_active, h.ui._input_capture_active) == (True, True)
    assert h.root.ratio == 0.5 and h.probe.last("a").input_blocked is True
    frames.release()
    h.frame(2)
    assert (h.ui._splitter_drag_active, h.ui._input_capture_active) == (False, False)
    frames.drag(splitter, (ox + h.w * 0.25, splitter[1]), h.draw)
    assert h.shape()[:2] == ("x", pytest.approx(0.25, abs=1e-3))
    assert h.probe.last("d").input_blocked is False        # the release frame draws unblocked
    assert any(c.input_blocked for c in h.probe.seen)
    h.frame()
    splitter = (ox + h.w * 0.25, splitter[1])
    frames.drag(splitter, (frames.width + 50, splitter[1]), h.draw)
    assert h.root.ratio == 0.95
    assert (h.ui._splitter_drag_active, h.ui._input_capture_active) == (False, False)
    inner = h.region_of("c").rect
    frames.drag((inner.x + inner.w / 2, inner.y + inner.h + 2), (inner.x + 10, -40), h.draw)
    assert h.root.second.ratio == 0.05 and h.root.second.axis == "y"


def test_tab_clicks_and_clicks_in_panes(frames):
    h = three_panes(frames)
    h.frame()
    frames.click(*h.tab_xy("b"), h.draw)
    h.frame()
    assert h.shape()[2] == ["a", "b*"] and h.ui.get_active_tile_id() == "b"
    assert "probe b" in frames.texts()
    frames.click(*h.pane_point("d", 0.5, 0.6), h.draw)    # a click in a pane moves the pane only
    h.frame()
    assert h.ui.get_active_tabs_path() == ("second", "second") and h.ui.get_active_tile_id() == "d"
    assert h.shape()[2] == ["a", "b*"]
    frames.click(*h.tab_xy("a"), h.draw, button=1)        # tab buttons answer the primary button only
    h.frame()
    assert h.shape()[2] == ["a", "b*"]


@pytest.mark.parametrize("tile, target, want, active", [
    # onto the other group's tab bar, right of its only tab: inserted after it
    ("a", lambda h: (h.tab_xy("c")[0] + 40, h.tab_xy("c")[1]), ("x", 0.5, ["b*"], ("y", 0.5, ["c", "a*"], ["d*"])), "a"),
    # onto the middle of a pane: appended there
    ("b", lambda h: h.pane_point("d", 0.5, 0.5), ("x", 0.5, ["a*"], ("y", 0.5, ["c*"], ["d", "b*"])), "b"),
    # onto a border band: that pane splits and the tab gets a group of its own on that side
    ("a", lambda h: h.pane_point("c", 0.1, 0.5),
     ("x", 0.5, ["b*"], ("y", 0.5, ("x", 0.5, ["a*"], ["c*"]), ["d*"])), "a"),
    ("c", lambda h: h.pane_point("d", 0.5, 0.95), ("x", 0.5, ["a*", "b"], ("y", 0.5, ["d*"], ["c*"])), "c"),
    ("d", lambda h: h.pane_point("a", 0.5, 0.15), ("x", 0.5, ("y", 0.5, ["d*"], ["a*", "b"]), ["c*"]), "d"),
    # onto its own slot: an activation only
    ("b", lambda h: h.tab_xy("b"), ("x", 0.5, ["a", "b*"], ("y", 0.5, ["c*"], ["d*"])), "b"),
    # the only tab of a pane onto its own border: the pane stays as it was
    ("d", lambda h: h.pane_point("d", 0.9, 0.5), ("x", 0.5, ["a*", "b"], ("y", 0.5, ["c*"], ["d*"])), "d"),
])
def test_tab_drag_and_drop(frames, tile, target, want, active):
    h = three_panes(frames)
    h.frame()
    end = target(h)
    start = h.tab_xy(tile)
    before = h.redraws
    frames.drag(start, end, h.draw, steps=5)
    assert h.shape() == want
    assert h.ui.get_active_tile_id() == active
    assert h.ui._layout_ctl.drag is None and h.ui._layout_ctl.pending_active_tile_entity is None
    assert h.redraws > before           # the drop asks for the frame that shows it
    # The source pane, which held ImGui's focus for the drag, never takes the pane back.
    seen = []
    for _ in range(3):
        h.frame()
        seen.append(h.ui.get_active_tile_id())
    assert seen == [active] * 3 and h.ui._focus_request is None


def test_drag_shows_a_label_and_a_candidate(frames):
    h = three_panes(frames)
    h.frame()
    x, y = h.tab_xy("a")
    frames.move(x, y)
    h.frame()
    frames.press()
    h.frame()
    cx, cy = h.pane_point("d", 0.5, 0.5)
    frames.move(cx, cy)
    h.frame(2)
    n = len(h.probe.seen)
    h.frame()
    assert len(h.probe.seen) == n + 3 and all(c.input_blocked for c in h.probe.seen[n:])
    drag = h.ui._layout_ctl.drag
    assert drag.label == "A" and drag.src_path == ("first",) and drag.src_index == 0
    assert drag.drop == DropCandidate("insert", ("second", "second"), 1)
    assert frames.texts().count("A") == 2                  # the tab and the floating label
    frames.move(frames.width - 2, frames.height - 2)       # window padding: over no pane
    h.frame()
    assert drag.drop is None
    frames.release()
    h.frame()
    assert h.shape() == ("x", 0.5, ["a*", "b"], ("y", 0.5, ["c*"], ["d*"]))


def test_a_title_utf8_cannot_hold_is_drawn_and_dragged(frames):
    title = os.fsdecode(b"caf\xe9.txt")                   # what a dropped non-UTF-8 file name gives
    h = Harness(frames, [P("a", title), P("b"), P("c")], LayoutH(Tabs("a", "b"), Tabs("c")))
    h.frame()
    shown = "caf?.txt"                                      # U+FFFD, drawn as the test font's fallback
    assert shown in frames.texts() and {"probe a", "B", "C", "probe c"} <= set(frames.texts())
    x, y = h.tab_xy("a")
    frames.move(x, y)
    h.frame()
    frames.press()
    h.frame()
    frames.move(*h.pane_point("c", 0.5, 0.5))
    h.frame(2)
    assert h.ui._layout_ctl.drag.label == title and frames.texts().count(shown) == 2
    frames.release()
    h.frame()
    assert h.shape() == ("x", 0.5, ["b*"], ["c", "a*"])


@pytest.mark.parametrize("change", [
    lambda ui: ui.close_tile("c"),
    lambda ui: ui.set_active_tab(("first",), index=1),
    lambda ui: ui.set_blueprint(Blueprint(tiles=[P("a"), P("d")], layout=LayoutH(Tabs("d"), Tabs("a")))),
])
def test_a_drag_ends_when_the_layout_changes_under_it(frames, change):
    h = three_panes(frames)
    h.frame()
    frames.move(*h.tab_xy("a"))
    h.frame()
    frames.press()
    h.frame()
    frames.move(*h.pane_point("d", 0.5, 0.5))
    h.frame(2)
    assert h.ui._layout_ctl.drag is not None
    change(h.ui)
    before = h.shape()
    h.frame()
    frames.release()
    h.frame()
    assert h.shape() == before and h.ui._layout_ctl.drag is None


# A tab drag gives back what Dear ImGui kept for the panes and tiles of the arrangement left
# behind; what stays in place keeps its own: a tile in a hidden tab of a group that did not move,
# and one whose sibling left its group, are still scrolled where the user left them.
@pytest.mark.parametrize("hidden, dragged, onto", [(True, "c", "d"), (False, "d", "c"), (False, "n", "d")])
def test_what_stays_in_place_keeps_its_scroll_across_tab_drags(frames, hidden, dragged, onto):
    rows = "\n".join("row %d" % i for i in range(300))
    tiles = [TextTile("log", "Log", content=rows), P("n"), P("c"), P("d")]
    h = Harness(frames, tiles, LayoutH(Tabs("log", "n"), LayoutV(Tabs("c"), Tabs("d"))))
    h.frame()

    def first_row():
        shown = [int(t.split()[1]) for t in frames.texts() if t.startswith("row ")]
        return min(shown) if shown else None
    frames.move(*h.pane_point("log", 0.5, 0.6))
    frames.wheel(-30.0, h.draw)
    h.frame(2)
    scrolled = first_row()
    assert scrolled and scrolled > 20
    if hidden:
        frames.click(*h.tab_xy("n"), h.draw)
    frames.drag(h.tab_xy(dragged), h.pane_point(onto, 0.5, 0.5), h.draw, steps=4)
    h.frame(4)                                       # past the frames that give records back
    if hidden:
        frames.click(*h.tab_xy("log"), h.draw)
        h.frame()
    assert first_row() == scrolled


def test_hover_and_focus_reach_tiles_in_their_own_child_windows(frames):
    tiles = [TextTile("t", "Text", content="some words"), P("p")]
    h = Harness(frames, tiles, LayoutH(Tabs("p"), Tabs("t")))
    h.frame()
    x, y = h.pane_point("t", 0.5, 0.5)
    frames.move(x, y)
    h.frame(2)
    assert h.ui.get_hovered_tile_id() == "t"
    assert h.ui.get_active_tile_id() == "p"
    frames.click(x, y, h.draw)
    h.frame()
    assert h.ui.get_active_tile_id() == "t"


@pytest.mark.parametrize("w, h_", [(0, 300), (300, 0), (-5, -5), (math.nan, 300), (math.inf, 300), (1, 1), (3, 0.5)])
def test_degenerate_extents_draw_nothing_and_never_assert(frames, w, h_):
    h = three_panes(frames)

    def draw():
        before = frames.stacks()
        h.ui.render_content(w=w, h=h_)
        assert frames.stacks() == before

    frames.frames(2, draw)
    drawable = all(0 < v < math.inf for v in (w, h_))
    assert bool(h.regions()) == drawable
    assert h.ui.get_active_tile_id() == "a"


def test_titles_are_drawn_as_text(frames):
    title = "50%s ##id %n"
    h = Harness(frames, [P("a", title), P("b", "")], Tabs("a", "b"))
    h.frame()
    assert title in frames.texts() and "Tile %d" % h.ui.get_tile_entity("b") not in frames.texts()
    r = h.regions()[0]
    text_w = frames.frame(lambda: imgui.CalcTextSize(title).x)
    width = text_w * 1.5
    (x0, x1), (y0, y1) = r.tab_bounds
    assert x1 - x0 == pytest.approx(max(50.0, width)) and y1 - y0 == 50.0
    h.ui._layout.title_by_entity.pop(h.ui.get_tile_entity("b"))
    h.ui.TAB_LABEL_WIDTH_FACTOR = 4.0
    h.frame()
    assert "Tile %d" % h.ui.get_tile_entity("b") in frames.texts()
    (x0, x1), _ = h.regions()[0].tab_bounds
    assert x1 - x0 == pytest.approx(text_w * 4.0)


def test_focus_request_moves_the_active_pane(frames):
    h = three_panes(frames)
    h.frame()
    h.ui.request_focus_pane(("second", "second"))
    h.frame(3)
    assert h.ui._focus_request is None and h.ui.get_active_tabs_path() == ("second", "second")
    h.ui.request_focus_pane(("first",), index=7)            # no such tab: stays pending
    h.frame(2)
    assert h.ui._focus_request == (("first",), 7)


# What a failing tile may leave behind, pushed or begun through the binding before it raises.
LEFTOVERS = {
    "style colour": lambda im: im.PushStyleColor(int(im.Col.Text), im.Vec4(1, 0, 0, 1)),
    "style var": lambda im: im.PushStyleVar(int(im.StyleVar.Alpha), 0.5),
    "id": lambda im: im.PushID("left"),
    "child window": lambda im: im.BeginChild("left", im.Vec2(40, 40)),
    "child with a colour inside": lambda im: (im.BeginChild("left", im.Vec2(40, 40)),
                                              im.PushStyleColor(int(im.Col.Text), im.Vec4(1, 0, 0, 1))),
    "window": lambda im: im.Begin("left window"),
    "group": lambda im: im.BeginGroup(),
    "disabled": lambda im: im.BeginDisabled(True),
    "tree node": lambda im: im.TreeNode("left"),
    "table": lambda im: im.BeginTable("left", 2),
    "tab bar": lambda im: im.BeginTabBar("left"),
    "scope with a colour inside": lambda im: ix_child_left_open(im),
    "nothing": lambda im: None,
}


def ix_child_left_open(im):
    from quiltra import imgui_ctx as ix
    with ix.child(im, "left", size=(40, 40)):
        im.PushStyleColor(int(im.Col.Text), im.Vec4(1, 0, 0, 1))
        raise ValueError("tile failed")


@pytest.mark.parametrize("leave", LEFTOVERS.values(), ids=LEFTOVERS.keys())
def test_failing_tile_is_fenced_off_from_the_frame(frames, monkeypatch, leave):
    reported = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: reported.append(u.exc_value))
    h = three_panes(frames)
    fail = [True]

    def render(ctx):
        if ctx.tile_id == "c" and fail[0]:
            leave(ctx.imgui)
            raise ValueError("tile failed")
        ctx.imgui.TextUnformatted("probe " + str(ctx.tile_id))
    h.registry.register("probe", build=h.probe.build, render=render)
    seen = []

    def draw():
        before = frames.stacks()
        h.ui.render_content(w=h.w, h=h.h)
        seen.append(frames.stacks() == before)

    for _ in range(3):                       # the frames go on, each one ending cleanly
        frames.frame(draw)
        texts = frames.texts()
        assert {"probe a", "probe d", "render: ValueError: tile failed"} <= set(texts), texts
        assert len(h.regions()) == 3         # every group drew to its end, the failing one too
    assert seen == [True] * 3
    assert [str(e) for e in reported] == ["tile failed"]   # the same failure: reported once
    fail[0] = False
    frames.frame(draw)
    assert "probe c" in frames.texts() and "render: ValueError: tile failed" not in frames.texts()
    fail[0] = True
    frames.frames(2, draw)
    assert [str(e) for e in reported] == ["tile failed"] * 2   # back after a good frame: reported again


# What a failing tile may leave begun in ImPlot or imnodes, or made current there.
def _own_plot_context(im):
    im.implot.SetCurrentContext(im.implot.CreateContext())
    im.implot.BeginPlot("left")


def _own_nodes_context(im):
    im.imnodes.SetCurrentContext(im.imnodes.CreateContext())
    im.imnodes.BeginNodeEditor()


def _pin(im):
    im.imnodes.BeginNodeEditor()
    im.imnodes.BeginNode(7)
    im.imnodes.BeginNodeTitleBar()
    im.TextUnformatted("left")
    im.imnodes.EndNodeTitleBar()
    im.imnodes.BeginInputAttribute(71)


PLOT_NODES_LEFTOVERS = {
    "plot": lambda im: im.implot.BeginPlot("left"),
    "plot with a line": lambda im: (im.implot.BeginPlot("left"), im.implot.SetupAxes("x", "y"),
                                    im.implot.PlotLine("l", imgui.DoubleList([1.0, 2.0]))),
    "plot colour": lambda im: im.implot.PushStyleColor(int(im.implot.Col.Line), im.Vec4(1, 0, 0, 1)),
    "plot style var": lambda im: (im.implot.BeginPlot("left"),
                                  im.implot.PushStyleVar(int(im.implot.StyleVar.LineWeight), 3.0)),
    "own plot context": _own_plot_context,
    "node editor": lambda im: im.imnodes.BeginNodeEditor(),
    "node": lambda im: (im.imnodes.BeginNodeEditor(), im.imnodes.BeginNode(7)),
    "pin": _pin,
    "node colour": lambda im: (im.imnodes.BeginNodeEditor(), im.imnodes.PushColorStyle(0, 0xFF0000FF)),
    "own nodes context": _own_nodes_context,
}


@pytest.mark.parametrize("nodes_context", [True, False], ids=["app nodes context", "demo's own context"])
@pytest.mark.parametrize("leave", PLOT_NODES_LEFTOVERS.values(), ids=PLOT_NODES_LEFTOVERS.keys())
def test_a_tile_failing_inside_a_plot_or_node_editor_leaves_the_others_drawing(monkeypatch, leave, nodes_context):
    from imgui_frames import headless_frames
    from quiltra.widgets.nodes import NodeEditor
    from quiltra.widgets.plot import Plot, PlotLine
    monkeypatch.setattr("sys.unraisablehook", lambda u: None)
    widgets = {"a": Plot("signals", items=(PlotLine("l", ys=[1.0, 3.0, 2.0]),), size=(200.0, 80.0)),
               "d": NodeEditor("demo", size=(200.0, 80.0))}
    fail = [True]

    def render(ctx):
        if ctx.tile_id == "c" and fail[0]:
            leave(ctx.imgui)
            raise ValueError("tile failed")
        w = widgets.get(ctx.tile_id) or Plot("own", items=(PlotLine("l", ys=[1.0, 2.0]),), size=(200.0, 80.0))
        w.render(ctx)
        ctx.imgui.TextUnformatted("probe " + str(ctx.tile_id))

    with headless_frames(nodes=nodes_context) as frames:
        # Only this test's contexts: a demo of an earlier test may have left its own current.
        imgui.imnodes.SetCurrentContext(frames.nodes_context)
        monkeypatch.setattr(frames, "close", lambda close=frames.close: (close(), imgui.imnodes.SetCurrentContext(None)))
        h = three_panes(frames)
        h.registry.register("probe", build=h.probe.build, render=render)
        plot_ctx, nodes_ctx = imgui.implot.GetCurrentContext(), imgui.imnodes.GetCurrentContext()

        def draw():
            h.ui.render_content(w=h.w, h=h.h)
            return imgui.implot.GetCurrentContext(), imgui.imnodes.GetCurrentContext()

        for _ in range(3):
            current = frames.frame(draw)
            texts = frames.texts()
            assert {"probe a", "probe d"} <= set(texts), texts
            # Without a current imnodes context yet (the demo makes its own), c fails on that.
            failed = [t for t in texts if t.startswith("render: ")]
            assert failed == ["render: ValueError: tile failed"] or (
                len(failed) == 1 and failed[0].startswith("render: RuntimeError: No current imnodes")), texts
            assert current[0] == plot_ctx
            if nodes_context:
                assert current[1] == nodes_ctx
        fail[0] = False                      # the failing tile recovers and plots itself
        for _ in range(2):
            frames.frame(draw)
            texts = frames.texts()
            assert {"probe a", "probe c", "probe d"} <= set(texts), texts
            assert not [t for t in texts if t.startswith("render: ")], texts


class NoStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")


# What a tile may raise, and the line it shows for it.
FAILURES = {
    "str that raises": (lambda im: NoStr(), "render: NoStr"),
    "empty message": (lambda im: KeyError(), "render: KeyError"),
    "two lines": (lambda im: ValueError("first\nsecond"), "render: ValueError: first"),
    # U+FFFD in place of the surrogate; the test font draws it as its fallback glyph "?".
    "lone surrogate": (lambda im: OSError("no " + os.fsdecode(b"caf\xe9")), "render: OSError: no caf?"),
    "binding misuse": (lambda im: im.PopStyleColor(5), "render: RuntimeError: ImGui assertion failed"),
}


@pytest.mark.parametrize("make, line", FAILURES.values(), ids=FAILURES.keys())
def test_any_failure_shows_one_line_and_reaches_the_dispatcher(frames, make, line):
    reports = Reports()
    h = three_panes(frames, env={"dispatcher": reports})
    lines = []

    def render(ctx):
        if ctx.tile_id != "c":
            return ctx.imgui.TextUnformatted("probe " + str(ctx.tile_id))
        err = make(ctx.imgui)
        raise err
    h.registry.register("probe", build=h.probe.build, render=render)

    def draw():
        before = frames.stacks()
        h.ui.render_content(w=h.w, h=h.h)
        assert frames.stacks() == before
    for _ in range(2):
        frames.frame(draw)
        lines.append([t for t in frames.texts() if t.startswith("render:")])
    assert len(reports.errors) == 1 and "probe d" in frames.texts()
    assert all(len(ls) == 1 and ls[0].startswith(line) for ls in lines), lines


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_from_a_tile_passes_with_the_stacks_balanced(frames, exc):
    h = three_panes(frames)

    def render(ctx):
        ctx.imgui.BeginChild("left", ctx.imgui.Vec2(40, 40))
        ctx.imgui.PushStyleColor(int(ctx.imgui.Col.Text), ctx.imgui.Vec4(1, 0, 0, 1))
        raise exc()
    h.registry.register("probe", build=h.probe.build, render=render)
    seen = {}

    def draw():
        before = frames.stacks()
        with pytest.raises(exc):
            h.ui.render_content(w=h.w, h=h.h)
        seen["balanced"] = frames.stacks() == before

    frames.frame(draw)
    assert seen == {"balanced": True}


def test_a_tile_override_the_theme_does_not_fit_is_refused_before_anything_changes(frames):
    h = three_panes(frames)
    h.frame()
    layout, n = h.ui.get_runtime_layout(), h.world._next_entity
    bad = TileSpec(id="x", kind="probe", title="X", theme_override={"tab": {"contnet_bg": (1, 0, 0, 1)}})
    with pytest.raises(KeyError) as e:
        h.ui.set_blueprint(Blueprint(tiles=[P("a"), bad], layout=Tabs("a", "x")))
    assert e.value.args[0] == "Unknown theme keys at theme.tab: ['contnet_bg']"
    assert h.ui.get_runtime_layout() is layout and h.world._next_entity == n   # nothing built
    good = TileSpec(id="x", kind="probe", title="X", theme_override={"tab": {"content_bg": (1, 0, 0, 1)}})
    h.ui.set_blueprint(Blueprint(tiles=[P("a"), good], layout=Tabs("a", "x")))
    h.frame()
    assert "probe a" in frames.texts()


def test_render_opens_a_full_display_window(frames):
    h = three_panes(frames)
    frames.frame(h.ui.render, window=None)
    win = imgui.inspect.FindWindow("##quiltra_tiles_ui_root")
    assert win["pos"] == (0.0, 0.0) and win["size"] == (frames.width, frames.height)
    ox, oy = h.origin
    assert h.regions()[0].rect == Rect(ox, oy, frames.width * 0.5 - 2, frames.height)


def test_group_parts_drawn_on_their_own(frames):
    h = three_panes(frames)
    node = h.root.first
    out = {}

    def draw():
        bounds, ents = [], []
        h.ui._render_tabs_titlebar(node, path=("first",), w=300, h=26, tab_bounds=bounds, tab_entities=ents,
                                   active_tile_id="a")
        h.ui._render_tabs_content(active_e=node.tabs[0], active_tile_id="a", path=("first",), w=300, h=200,
                                  tab_index=0, tab_count=2)
        out["parts"] = (bounds, ents)
        with pytest.raises(TypeError) as e:
            h.ui._render_tabs_titlebar(node, path=(), w=1, h=1, tab_bounds=(), tab_entities=[], active_tile_id=None)
        out["error"] = str(e.value)

    frames.frame(draw)
    bounds, ents = out["parts"]
    assert ents == node.tabs and len(bounds) == 2 and bounds[0][1] <= bounds[1][0]
    assert out["error"] == "Argument 'tab_bounds' has incorrect type (expected list, got tuple)"
    assert {"A", "B", "probe a"} <= set(frames.texts())
    assert h.ui.get_active_tabs_path() == ("first",)      # the first title bar drawn claims the pane


def test_controller_drag_steps_on_their_own(frames):
    root = SplitNode(axis="x", ratio=0.5, first=TabsNode(tabs=[7, 8]), second=TabsNode(tabs=[9]))
    ctl = LC()
    theme = TilesUI(world=World(), registry=TileRegistry()).theme
    regions = [TabsRegion(("first",), Rect(0, 0, 200, 300), Rect(0, 0, 200, 26), [(0, 60), (60, 120)], [7, 8]),
               TabsRegion(("second",), Rect(204, 0, 200, 300), Rect(204, 0, 200, 26), [], [9])]
    seen = []

    def step():
        ctl.begin_frame()
        for r in regions:
            ctl.register_region(r)
        imgui.Button("tab")
        ctl.maybe_start_drag(imgui, tile_entity=8, label="", src_path=("first",), src_index=1)
        out = ctl.update(imgui, theme=theme, root=root)
        seen.append(out)
        return out

    frames.frame(step)
    x, y = frames.find_text("tab")
    frames.move(x, y)
    frames.frame(step)
    frames.press()
    frames.frame(step)
    frames.move(300, 150)                                        # the middle of the second pane
    frames.frame(step)
    frames.frame(step)
    drag = ctl.drag
    assert drag == DragState(8, "", ("first",), 1, DropCandidate("insert", ("second",), 1))
    assert "8" in frames.texts()                                 # an empty label shows the entity
    frames.frame(lambda: (imgui.Button("tab"),
                          ctl.maybe_start_drag(imgui, tile_entity=7, label="x", src_path=(), src_index=0)))
    assert ctl.drag is drag                                      # a drag in progress stays
    assert all(out is root for out in seen)
    frames.release()
    out = frames.frame(step)
    assert ctl.drag is None and ctl.pending_active_tile_entity == 8
    assert out.first.tabs == [7] and out.second.tabs == [9, 8] and out.second.active == 1
    assert [r.path for r in ctl._regions] == [("first",), ("second",)]
    assert ctl.update(imgui, theme=theme, root=root) is root    # no drag: the root at once, outside a frame
    saved = imgui.GetCurrentContext()
    imgui.SetCurrentContext(None)
    try:
        assert ctl.update(imgui, theme=theme, root=root) is root
    finally:
        imgui.SetCurrentContext(saved)


@pytest.mark.parametrize("held, dragged, moved", [(BIG, BIG, True), (BIG, BIG + 1, False), (2**63 - 1, BIG, False)])
def test_a_drop_moves_the_dragged_entity_only_while_it_is_still_there(frames, held, dragged, moved):
    root = SplitNode(axis="x", ratio=0.5, first=TabsNode(tabs=[held]), second=TabsNode(tabs=[9]))
    ctl = LC()
    theme = TilesUI(world=World(), registry=TileRegistry()).theme
    regions = [TabsRegion(("first",), Rect(0, 0, 200, 300), Rect(0, 0, 200, 26), [(0, 60)], [held]),
               TabsRegion(("second",), Rect(204, 0, 200, 300), Rect(204, 0, 200, 26), [], [9])]

    def step():
        ctl.begin_frame()
        for r in regions:
            ctl.register_region(r)
        imgui.Button("tab")
        ctl.maybe_start_drag(imgui, tile_entity=dragged, label="", src_path=("first",), src_index=0)
        return ctl.update(imgui, theme=theme, root=root)

    frames.frame(step)
    frames.move(*frames.find_text("tab"))
    frames.frame(step)
    frames.press()
    frames.frame(step)
    frames.move(300, 150)
    frames.frames(2, step)
    frames.release()
    out = frames.frame(step)
    assert out == (TabsNode([9, held], 1) if moved else root)


# ---- layouts nested deep -------------------------------------------------------------------

def chain(splits, kind="probe"):
    """A layout `splits` splits deep: each split holds one tab group and the rest of the chain."""
    node = Tabs("t0")
    for i in range(1, splits + 1):
        node = (LayoutH if i % 2 else LayoutV)(Tabs(f"t{i}"), node, ratios=[0.02, 0.98])
    return Blueprint(tiles=[TileSpec(id=f"t{i}", kind=kind) for i in range(splits + 1)], layout=node)


def test_the_deepest_layout_allowed_draws_every_pane_in_a_window_of_its_own(frames):
    h = Harness(frames, [P("a")], Tabs("a"))
    h.ui.set_blueprint(chain(128))
    h.frame(2)
    drawn = {c.tile_id for c in h.probe.seen[-129:]}
    assert drawn == {f"t{i}" for i in range(129)} and len(h.regions()) == 129
    # Every split's two regions and every group's title bar and content are windows apart: none
    # was merged into another by a name cut short.
    children = [name for name in imgui.inspect.Windows() if name.startswith(FRAME_WINDOW + "/")]
    assert len(set(children)) == len(children) == 2 * 128 + 2 * 129


@pytest.mark.parametrize("side", ["first", "second"])
def test_a_tree_of_any_depth_is_walked_and_one_too_deep_to_draw_raises(tmp_path, side):
    done = run_child(deep_tree(side) + """
    from imgui_frames import Frames
    from test_tiles_ui import Harness, P
    from quiltra.core.blueprint import Tabs
    from quiltra.ui.tiles_ui import LayoutController as LC
    fr = Frames()
    h = Harness(fr, [P("a")], Tabs("a"))
    e = h.ui.get_tile_entity("a")
    h.ui._layout.node = LC.set_node(root, deep, TabsNode([0, e]))
    h.ui._last_active_tabs_path = None
    h.ui._ensure_active_pane_valid()
    print("=>", len(h.ui.get_active_tabs_path()))
    h.ui._sync_active_pane_from_entity(e)
    print("=>", h.ui.get_active_tabs_path() == deep, h.ui.get_active_tile_id())
    h.ui.set_active_tab(deep, index=0)
    h.ui.close_tile("a")
    print("=>", LC.get_node(h.root, deep))

    def draw():
        before = fr.stacks()
        try:
            h.draw()
        except RecursionError as err:
            print("=>", str(err).startswith("maximum recursion depth exceeded"))
        print("=>", fr.stacks() == before)
    fr.frame(draw)
    h.ui._layout.node = TabsNode([e])
    h.frame(2)
    print("=>", h.probe.seen[-1].tile_id)
    """, cwd=tmp_path, address_space=4 << 30, timeout=300)
    assert done.returncode == 0, done.stderr[-800:]
    first_with_tabs = 100_000 if side == "first" else 1
    assert [line[3:] for line in done.stdout.splitlines() if line.startswith("=> ")] == [
        str(first_with_tabs), "True a", "TabsNode(tabs=[0], active=0)",
        "True", "True", "a"]


@pytest.mark.parametrize("splits", [129, 20_000])
def test_a_layout_too_deep_to_draw_is_refused_and_the_previous_one_stays(tmp_path, splits):
    done = run_child(f"""
        import sys
        from imgui_frames import Frames
        from test_tiles_ui import Harness, P, chain
        from quiltra.core.blueprint import Tabs
        fr = Frames()
        h = Harness(fr, [P("a")], Tabs("a"))
        try:
            h.ui.set_blueprint(chain({splits}))
        except ValueError as e:
            print("=>", e)
        h.frame(2)
        print("=>", h.ui.get_runtime_layout().tile_id_by_entity == {{h.ui.get_tile_entity("a"): "a"}},
              [c.tile_id for c in h.probe.seen][-1], len(h.probe.seen))
        """, cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-800:]
    assert [line[3:] for line in done.stdout.splitlines() if line.startswith("=> ")] == [
        "Layout nests splits more than 128 deep, the most that can be drawn", "True a 2"]
