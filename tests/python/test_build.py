import dataclasses
import warnings

import pytest

from quiltra.build import RuntimeLayout, build_runtime
from quiltra.core.blueprint import Blueprint, LayoutH, LayoutV, SplitSpec, Tabs, TabsSpec, TileSpec
from quiltra.core.layout import SplitNode, TabsNode
from quiltra.core.world import World
from quiltra.tiles.registry import TileRegistry


class Cmp:
    def __init__(self, spec, env):
        self.spec, self.env = spec, env


def registry(seen=None):
    reg = TileRegistry()

    def build(ctx):
        e = ctx.world.create()
        ctx.world.add(e, Cmp(ctx.spec, ctx.env))
        if seen is not None:
            seen.append(ctx)
        return e

    def fail(ctx):
        ctx.world.create()
        raise RuntimeError("bad tile")

    reg.register("k", build=build, render=None)
    reg.register("bad", build=fail, render=None)
    return reg


def tile(id, kind="k", **kw):
    return TileSpec(id=id, kind=kind, **kw)


def run(tiles, layout, env=None, world=None, reg=None):
    world = world or World()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        rt = build_runtime(world=world, registry=reg or registry(), blueprint=Blueprint(*tiles, layout=layout),
                           env=env)
    return rt, world, [str(w.message) for w in caught]


def test_builds_one_entity_per_tile_and_converts_the_layout():
    layout = LayoutH(Tabs("a", "b", active=1), LayoutV(Tabs("c"), Tabs("a")), ratios=[3, 1])
    rt, world, warns = run([tile("a", title="A"), tile("b"), tile("c", theme_override={"accent": (1, 0, 0, 1)})],
                           layout)
    assert warns == []
    assert isinstance(rt, RuntimeLayout)
    assert RuntimeLayout.__doc__ == "Runtime layout = layout tree + tile metadata resolved from Blueprint."
    assert [f.name for f in dataclasses.fields(RuntimeLayout)] == [
        "node", "tile_kind_by_entity", "title_by_entity", "entity_by_tile_id", "tile_id_by_entity",
        "theme_override_by_entity"]
    assert rt.entity_by_tile_id == {"a": 1, "b": 2, "c": 3}
    assert rt.tile_id_by_entity == {1: "a", 2: "b", 3: "c"}
    assert rt.tile_kind_by_entity == {1: "k", 2: "k", 3: "k"}
    assert rt.title_by_entity == {1: "A", 2: "b", 3: "c"}
    assert rt.theme_override_by_entity == {3: {"accent": (1, 0, 0, 1)}}
    assert rt.node == SplitNode(axis="x", ratio=0.75, first=TabsNode(tabs=[1, 2], active=1),
                                second=SplitNode(axis="y", ratio=0.5, first=TabsNode(tabs=[3]),
                                                 second=TabsNode(tabs=[1])))
    assert type(rt.node.ratio) is float
    assert world.try_get(3, Cmp).spec.id == "c"


def test_env_is_copied_once_and_shared_by_the_tiles_of_one_build():
    seen = []
    env = {"window": "w"}
    build_runtime(world=World(), registry=registry(seen), blueprint=Blueprint(tile("a"), tile("b"), layout=Tabs("a")),
                  env=env)
    first, second = seen
    assert first.env is second.env and first.env is not env and first.env == {"window": "w"}
    seen.clear()
    build_runtime(world=World(), registry=registry(seen), blueprint=Blueprint(tile("a"), layout=Tabs("a")))
    assert seen[0].env == {}


def test_copied_override_and_empty_override():
    ov = {"accent": (0, 0, 0, 1)}
    rt, _, _ = run([tile("a", theme_override=ov), tile("b", theme_override={})], Tabs("a", "b"))
    assert rt.theme_override_by_entity == {1: ov, 2: {}}
    assert rt.theme_override_by_entity[1] is not ov


@pytest.mark.parametrize("active", [3, -1, 0])
def test_active_index_is_kept_unclamped(active):
    rt, _, _ = run([tile("a"), tile("b")], TabsSpec(kind="tabs", tabs=["a", "b"], active=active))
    assert rt.node.active == active


def test_unknown_ids_are_left_out_with_a_warning_naming_them():
    rt, _, warns = run([tile("a")], LayoutH(Tabs("a", "nope", "gone"), Tabs("nope")))
    assert rt.node.first.tabs == [1] and rt.node.second.tabs == []
    assert warns == ["Layout names tile ids that no tile of the blueprint has: 'nope', 'gone'"]


def test_duplicate_ids_place_the_later_tile_and_warn():
    rt, world, warns = run([tile("a", title="first"), tile("a", title="second")], LayoutH(Tabs("a"), Tabs("a")))
    assert rt.entity_by_tile_id == {"a": 2}
    assert rt.title_by_entity == {1: "first", 2: "second"}
    assert rt.node.first.tabs == [2] and rt.node.second.tabs == [2]
    assert warns == ["Blueprint has duplicate tile ids; only the last tile of each is placed: 'a'"]


def test_blueprint_without_tiles_still_converts_its_layout():
    rt, _, warns = run([], LayoutH(Tabs("x"), Tabs("y")))
    assert rt.node.first == rt.node.second == TabsNode(tabs=[], active=0)


@pytest.mark.parametrize("root", [TileSpec(id="a", kind="k"), "a"])
def test_a_root_that_is_no_layout_node_raises_type_error_carrying_it(root):
    world = World()
    with pytest.raises(TypeError) as info:
        build_runtime(world=world, registry=registry(), blueprint=_Bp([tile("a")], root))
    assert info.value.args == (root,)
    # the tiles were built first, and released again with the failed build
    assert world._next_entity == 2 and world.try_get(1, Cmp) is None


class _Bp:
    def __init__(self, tiles, layout):
        self.tiles, self.layout = tiles, layout


def test_argument_rules():
    bp = Blueprint(tile("a"), layout=Tabs("a"))
    with pytest.raises(TypeError, match="keyword-only argument world"):
        build_runtime(registry=registry(), blueprint=bp)
    with pytest.raises(TypeError, match="keyword-only argument registry"):
        build_runtime(world=World(), blueprint=bp)
    with pytest.raises(TypeError, match="positional"):
        build_runtime(World(), registry=registry(), blueprint=bp)

    class D(dict):
        pass

    for env in ({"a": 1}.items(), D(), []):
        with pytest.raises(TypeError) as info:
            build_runtime(world=World(), registry=registry(), blueprint=bp, env=env)
        assert str(info.value) == f"Argument 'env' has incorrect type (expected dict, got {type(env).__name__})"


def test_builds_into_one_world_stay_side_by_side_and_a_failed_build_releases_its_own():
    world = World()
    reg = registry()
    bp = Blueprint(tile("a"), tile("b"), layout=Tabs("a", "b"))
    first = build_runtime(world=world, registry=reg, blueprint=bp)
    assert [world.try_get(e, Cmp) is not None for e in (1, 2)] == [True, True]
    with pytest.raises(RuntimeError, match="bad tile"):
        build_runtime(world=world, registry=reg, blueprint=Blueprint(tile("c"), tile("d", kind="bad"),
                                                                     layout=Tabs("c")))
    assert world.try_get(3, Cmp) is None                        # the failed build's tile is gone
    assert world.try_get(1, Cmp) is not None                     # the layout in use is intact
    second = build_runtime(world=world, registry=reg, blueprint=bp)
    assert second.entity_by_tile_id == {"a": 5, "b": 6} and first.entity_by_tile_id == {"a": 1, "b": 2}
    # an earlier build's tiles stay: another layout may still be drawing them
    assert all(world.try_get(e, Cmp) is not None for e in (1, 2, 5, 6))


def test_str_subclass_kinds_are_recorded_as_plain_str():
    class Kind(str):
        pass

    rt, _, _ = run([tile("a", kind=Kind("k"))], Tabs("a"))
    assert type(rt.tile_kind_by_entity[1]) is str


def test_split_fields_are_converted_in_order():
    split = SplitSpec(kind="split", axis="y", ratio="0.25", first=Tabs("a"), second=Tabs("a"))
    rt, _, _ = run([tile("a")], split)
    assert rt.node.ratio == 0.25 and rt.node.axis == "y"
    bad = SplitSpec(kind="split", axis="y", ratio="half", first=Tabs("a"), second=Tabs("a"))
    with pytest.raises(ValueError):
        run([tile("a")], bad)
