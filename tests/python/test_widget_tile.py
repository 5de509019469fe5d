import pytest

from quiltra.tiles.widget_tile import WidgetTileCmp, build_widget_tile, render_widget_tile
from quiltra.widgets import WidgetRenderContext
from quiltra.widgets.basic import Checkbox, Text
from quiltra.core.world import World
from tiles_helpers import build_tile, render_ctx
from imgui_frames import frames  # noqa: F401


def cmp_of(props):
    world, e = build_tile(build_widget_tile, props)
    return world, e, world.try_get(e, WidgetTileCmp)


def test_build_copies_widgets_and_collects_defaults_spec_first():
    given = [Checkbox("a", key="k", default=False), Checkbox("b", key="k2", default=True)]
    spec_defaults = {"k": 1}
    _, _, cmp = cmp_of({"widgets": (w for w in given), "state_defaults": spec_defaults})
    assert cmp.widgets == given and type(cmp.widgets) is list
    assert cmp.state_defaults == {"k": 1, "k2": True}
    assert spec_defaults == {"k": 1}  # the application's map is left alone
    assert cmp.defaults_applied is False


class Pairs:
    def __init__(self, *pairs):
        self.pairs = pairs

    def state_default_items(self):
        return self.pairs

    def render(self, ctx):
        pass


@pytest.mark.parametrize("props, expected", [
    ({}, None),
    ({"state_defaults": [("a", 1)]}, None),
    ({"widgets": [Pairs(("", 1), (3, 2), (None, 3), ("x", 4), ("x", 5))]}, {"x": 4}),
    ({"widgets": [Pairs(("x", 2))], "state_defaults": {"x": 1}}, {"x": 1}),
])
def test_default_collection(props, expected):
    assert cmp_of(props)[2].state_defaults == expected


def ctx_fn(ctx):
    pass


def wctx_fn(wctx, extra=None):
    pass


def imgui_fn(imgui):
    pass


@pytest.mark.parametrize("fn, wants, kept", [
    (ctx_fn, True, True), (wctx_fn, True, True), (lambda context: None, True, True),
    (imgui_fn, False, True), (lambda: None, False, True), ("not callable", False, False),
])
def test_render_fn_and_who_receives_what(fn, wants, kept):
    cmp = cmp_of({"render_fn": fn})[2]
    assert cmp.wants_context is wants and (cmp.render_fn is fn) is kept


class Unreadable:
    """A callable whose signature inspect cannot give: ValueError or TypeError."""

    def __init__(self, error):
        self.error = error

    @property
    def __signature__(self):
        raise self.error("no signature found")    # inspect passes it on as it is

    def __call__(self, ctx):
        pass


@pytest.mark.parametrize("error", [ValueError, TypeError])
def test_a_render_fn_without_a_readable_signature_fails_the_build(error):
    world = World()
    with pytest.raises(error):
        build_tile(build_widget_tile, {"render_fn": Unreadable(error)}, world=world)
    assert world.create() == 2                   # entity 1 was created, and left without its component
    assert world.try_get(1, WidgetTileCmp) is None


def test_widgets_draw_with_one_context_and_defaults_seed_once(frames):
    world, e, cmp = cmp_of({"widgets": [Text("hello"), Checkbox("tick", key="c", default=True)],
                            "state_defaults": {"kept": 1}})
    state = {"kept": 5}
    seen = []
    cmp.widgets.append(seen.append)
    frames.frame(lambda: render_widget_tile(render_ctx(world, e, frames.imgui, state=state, size=(320.0, 240.0))))
    assert "hello" in frames.texts() and "tick" in frames.texts()
    assert state == {"kept": 5, "c": True} and cmp.defaults_applied
    (wctx,) = seen
    assert isinstance(wctx, WidgetRenderContext)
    assert (wctx.tile_id, wctx.entity, wctx.available, wctx.state) == ("t", e, (320.0, 240.0), state)
    del state["c"]
    frames.frame(lambda: render_widget_tile(render_ctx(world, e, frames.imgui, state=state)))
    assert "c" not in state


def test_render_fn_only_without_widgets_and_the_empty_hint(frames):
    got = []
    world, e, cmp = cmp_of({"render_fn": lambda imgui: got.append(imgui)})
    frames.frame(lambda: render_widget_tile(render_ctx(world, e, frames.imgui)))
    assert got == [frames.imgui]
    cmp.widgets = [Text("w")]
    frames.frame(lambda: render_widget_tile(render_ctx(world, e, frames.imgui)))
    assert len(got) == 1 and "w" in frames.texts()
    world, e, _ = cmp_of({"render_fn": "nope"})
    frames.frame(lambda: render_widget_tile(render_ctx(world, e, frames.imgui)))
    assert frames.texts() == ["WidgetTile (empty)", "Pass widgets=[...] to the tile spec."]


# What a failing widget may leave begun or pushed; the tile's own scopes unwind past it.
WIDGET_LEFTOVERS = {
    "nothing": lambda im: None,
    "colour and var": lambda im: (im.PushStyleColor(int(im.Col.Text), im.Vec4(1, 0, 0, 1)),
                                  im.PushStyleVar(int(im.StyleVar.Alpha), 0.5)),
    "id": lambda im: im.PushID("left"),
    "child with a colour inside": lambda im: (im.BeginChild("left", im.Vec2(40, 40)),
                                              im.PushStyleColor(int(im.Col.Text), im.Vec4(1, 0, 0, 1))),
    "window": lambda im: im.Begin("left window"),
}


@pytest.mark.parametrize("leave", WIDGET_LEFTOVERS.values(), ids=WIDGET_LEFTOVERS.keys())
def test_a_failing_widget_stops_the_list_and_leaves_stacks_balanced(frames, leave):
    def boom(ctx):
        leave(ctx.imgui)
        raise ValueError("widget failed")

    world, e, _ = cmp_of({"widgets": [Text("before"), boom, Text("after")]})
    out = {}

    def draw():
        before = frames.stacks()
        with pytest.raises(ValueError, match="widget failed"):
            render_widget_tile(render_ctx(world, e, frames.imgui))
        out["balanced"] = frames.stacks() == before
    frames.frame(draw)
    assert out == {"balanced": True}
    assert "before" in frames.texts() and "after" not in frames.texts()


def test_no_component_draws_nothing(frames):
    world, _, _ = cmp_of({})
    frames.frame(lambda: render_widget_tile(render_ctx(world, 77, frames.imgui)))
    assert frames.texts() == []
