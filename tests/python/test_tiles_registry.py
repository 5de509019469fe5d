import dataclasses

import pytest

from quiltra.core.blueprint import TileSpec
from quiltra.core.world import World
from quiltra.tiles.registry import TileBuildContext, TileRegistry, TileRenderContext

ARG_TYPE = "Argument '{}' has incorrect type (expected {}, got {})"


def spec(kind, id="t"):
    return TileSpec(id=id, kind=kind)


def make_reg(**kinds):
    reg = TileRegistry()
    for kind, (b, r) in kinds.items():
        reg.register(kind, build=b, render=r)
    return reg


def test_registration_replaces_both_functions_and_results_are_entities():
    calls = []
    reg = make_reg(text=(lambda c: 1, lambda c: calls.append("old")))
    reg.register(kind="text", build=lambda c: 7, render=lambda c: calls.append(c))
    ctx = TileBuildContext(world=World(), spec=spec("text"))
    assert reg.build(ctx) == 7
    assert reg.render("text", "rctx") is None and calls == ["rctx"]
    assert reg._build.keys() == reg._render.keys() == {"text"}


@pytest.mark.parametrize("kind", ["Text", "text ", "", "other"])
def test_kinds_match_exactly(kind):
    reg = make_reg(text=(lambda c: 1, lambda c: None))
    with pytest.raises(KeyError) as info:
        reg.build(TileBuildContext(world=World(), spec=spec(kind)))
    assert info.value.args == ("Unknown tile kind: " + kind,)
    with pytest.raises(KeyError, match="Unknown tile kind: "):
        reg.render(kind, None)


def test_none_as_one_function_unregisters_only_that_side():
    seen = []
    reg = make_reg(a=(None, seen.append), b=(lambda c: 3, None))
    with pytest.raises(KeyError, match="Unknown tile kind: a"):
        reg.build(TileBuildContext(world=World(), spec=spec("a")))
    reg.render("a", "x")
    assert seen == ["x"]
    assert reg.build(TileBuildContext(world=World(), spec=spec("b"))) == 3
    with pytest.raises(KeyError, match="Unknown tile kind: b"):
        reg.render("b", None)


class Kind(str):
    pass


@pytest.mark.parametrize("kind", [None, 3, Kind("text")])
def test_kind_must_be_exactly_str_for_register_and_render(kind):
    reg = make_reg(text=(lambda c: 1, lambda c: None))
    msg = ARG_TYPE.format("kind", "str", type(kind).__name__)
    with pytest.raises(TypeError) as info:
        reg.render(kind, None)
    assert str(info.value) == msg
    with pytest.raises(TypeError) as info:
        reg.register(kind, build=None, render=None)
    assert str(info.value) == msg
    assert list(reg._build) == ["text"]


@pytest.mark.parametrize("call", [
    lambda r: r.register("k", lambda c: 1, lambda c: None),
    lambda r: r.register("k", build=lambda c: 1),
    lambda r: r.register("k", render=lambda c: None),
])
def test_register_needs_both_functions_by_keyword(call):
    reg = TileRegistry()
    with pytest.raises(TypeError):
        call(reg)
    assert reg._build == {} and reg._render == {}


@pytest.mark.parametrize("result, expected", [(5, 5), (True, 1), ("12", 12), (" 7\n", 7)])
def test_integer_results_and_texts_of_integers_are_entities(result, expected):
    reg = make_reg(k=(lambda c: result, None))
    out = reg.build(TileBuildContext(world=World(), spec=spec("k")))
    assert out == expected and type(out) is int


@pytest.mark.parametrize("result", [7.9, None])
def test_non_integer_results_are_refused_not_truncated(result):
    reg = make_reg(k=(lambda c: result, None))
    with pytest.raises(TypeError, match="must return an int entity"):
        reg.build(TileBuildContext(world=World(), spec=spec("k")))


@pytest.mark.parametrize("result", ["twelve", "7.5", ""])
def test_a_text_that_is_no_integer_raises_the_conversion_error(result):
    reg = make_reg(k=(lambda c: result, None))
    with pytest.raises(ValueError, match="invalid literal for int"):
        reg.build(TileBuildContext(world=World(), spec=spec("k")))


def test_errors_of_the_kind_functions_pass_through():
    def boom(ctx):
        raise ZeroDivisionError("inside")
    reg = make_reg(k=(boom, boom))
    with pytest.raises(ZeroDivisionError, match="inside"):
        reg.build(TileBuildContext(world=World(), spec=spec("k")))
    with pytest.raises(ZeroDivisionError, match="inside"):
        reg.render("k", None)


def test_context_records():
    a = TileBuildContext(world=None, spec=None)
    b = TileBuildContext(None, None)
    a.env["x"] = 1
    assert b.env == {} and a.env is not b.env
    assert [f.name for f in dataclasses.fields(TileBuildContext)] == ["world", "spec", "env"]
    r = TileRenderContext(world=None, entity=1, tile_id="t", imgui=None, window=None, available=(1.0, 1.0),
                          state={}, theme=None)
    assert (r.actions, r.dispatcher, r.input_blocked) == (None, None, False)
    r.input_blocked = True  # mutable
    assert [f.name for f in dataclasses.fields(TileRenderContext)] == [
        "world", "entity", "tile_id", "imgui", "window", "available", "state", "theme", "actions", "dispatcher",
        "input_blocked"]
    assert TileRegistry.__bases__ == (object,)
    with pytest.raises(TypeError):
        TileRegistry(1)
