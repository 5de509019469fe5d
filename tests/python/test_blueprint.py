import dataclasses

import pytest

from quiltra.core import blueprint as bp
from quiltra.core.blueprint import (
    Blueprint,
    ImageTile,
    LayoutH,
    LayoutV,
    SceneTile,
    SplitSpec,
    Tabs,
    TabsSpec,
    TextTile,
    TileSpec,
    WidgetTile,
)

ARG_TYPE = "Argument '{}' has incorrect type (expected {}, got {})"
LAYOUT = TabsSpec("tabs", ["a"])


def tabs(*ids):
    return TabsSpec(kind="tabs", tabs=list(ids), active=0)


# ---------------------------------------------------------------- records


@pytest.mark.parametrize(
    "cls, args, expected",
    [
        (TileSpec, ("a", "text"), dict(title="", props={}, size_hint=None, theme_override=None)),
        (TabsSpec, ("tabs", ["a"]), dict(active=0)),
        (WidgetTile, ("w",), dict(title="", widgets=[], state_defaults=None, theme_override=None)),
        (TextTile, ("t",), dict(title="", content="", read_only=True, on_change=None, theme_override=None)),
        (SceneTile, ("s",), dict(title="", scene=None, theme_override=None)),
        (
            ImageTile,
            ("i",),
            dict(title="", on_click=None, on_double_click=None, on_press=None, on_release=None, on_drag=None,
                 flip_y=False, theme_override=None),
        ),
    ],
)
def test_record_defaults(cls, args, expected):
    rec = cls(*args)
    assert {k: getattr(rec, k) for k in expected} == expected


@pytest.mark.parametrize(
    "cls, names",
    [
        (TileSpec, ["id", "kind", "title", "props", "size_hint", "theme_override"]),
        (TabsSpec, ["kind", "tabs", "active"]),
        (SplitSpec, ["kind", "axis", "ratio", "first", "second"]),
        (WidgetTile, ["id", "title", "widgets", "state_defaults", "theme_override"]),
        (TextTile, ["id", "title", "content", "read_only", "on_change", "theme_override"]),
        (SceneTile, ["id", "title", "scene", "theme_override"]),
        (ImageTile, ["id", "title", "on_click", "on_double_click", "on_press", "on_release", "on_drag", "flip_y",
                     "theme_override"]),
    ],
)
def test_records_are_frozen_slotted_dataclasses(cls, names):
    assert [f.name for f in dataclasses.fields(cls)] == names
    assert "__slots__" in cls.__dict__
    first = names[0]
    rec = cls(*(["x"] * (len(names) if cls is SplitSpec else 2)))
    with pytest.raises(dataclasses.FrozenInstanceError):
        setattr(rec, first, "y")
    with pytest.raises((AttributeError, TypeError)):
        rec.extra = 1
    assert not hasattr(rec, "__dict__")


def test_declared_field_types():
    types = {f.name: f.type for f in dataclasses.fields(TileSpec)}
    assert types == {
        "id": "str", "kind": "str", "title": "str", "props": "Dict[str, Any]",
        "size_hint": "Optional[Tuple[int, int]]", "theme_override": "Optional[Dict[str, Any]]",
    }
    assert [f.type for f in dataclasses.fields(SplitSpec)][-2:] == ["'LayoutNodeSpec'"] * 2
    assert dataclasses.fields(TabsSpec)[0].type == "Literal['tabs']"


def test_default_factories_give_each_record_its_own_container():
    a, b = TileSpec("a", "k"), TileSpec("b", "k")
    assert a.props is not b.props
    assert WidgetTile("x").widgets is not WidgetTile("y").widgets


def test_hash_fails_on_containers_but_works_on_plain_values():
    with pytest.raises(TypeError):
        hash(TileSpec("a", "text"))
    with pytest.raises(TypeError):
        hash(Tabs("a"))
    assert hash(TabsSpec("tabs", ("a",))) == hash(TabsSpec("tabs", ("a",)))
    assert hash(SceneTile("s")) == hash(SceneTile("s"))


def test_unions():
    assert set(bp.LayoutNodeSpec.__args__) == {TabsSpec, SplitSpec}
    assert set(bp.TileLike.__args__) == {TileSpec, WidgetTile, TextTile, SceneTile, ImageTile}


# ---------------------------------------------------------------- to_spec


def cb():
    pass


def cb2():
    pass


@pytest.mark.parametrize(
    "shorthand, kind, title, props",
    [
        (TextTile("log"), "text", "log", {"content": "", "read_only": True}),
        (TextTile("log", "Log", "hi", 0, cb), "text", "Log", {"content": "hi", "read_only": False, "on_change": cb}),
        (TextTile("t", content=None), "text", "t", {"content": "None", "read_only": True}),
        (SceneTile("s"), "scene", "s", {}),
        (SceneTile("s", scene=cb), "scene", "s", {"scene": cb}),
        (ImageTile("i"), "image", "i", {"flip_y": False}),
        (ImageTile("i", flip_y="yes", on_drag=cb2, on_click=cb), "image", "i",
         {"flip_y": True, "on_click": cb, "on_drag": cb2}),
        (WidgetTile("w", widgets=[cb]), "widget", "w", {"widgets": [cb]}),
        (WidgetTile("w", state_defaults={}), "widget", "w", {"widgets": [], "state_defaults": {}}),
        (WidgetTile("w", state_defaults=[("k", 1)]), "widget", "w", {"widgets": [], "state_defaults": {"k": 1}}),
        (TextTile(7), "text", "7", {"content": "", "read_only": True}),
        (TextTile(type("S", (str,), {})("s"), content=type("C", (str,), {})("c")), "text", "s",
         {"content": "c", "read_only": True}),
    ],
)
def test_to_spec(shorthand, kind, title, props):
    spec = shorthand.to_spec()
    assert type(spec) is TileSpec
    assert type(spec.id) is type(spec.title) is str
    assert (spec.id, spec.kind, spec.title, spec.size_hint) == (str(shorthand.id), kind, title, None)
    assert spec.props == props
    assert list(spec.props) == list(props)  # key order is part of the contract
    if "content" in props:
        assert type(spec.props["content"]) is str


def test_image_callbacks_keep_their_order():
    spec = ImageTile("i", on_drag=cb, on_release=cb, on_press=cb, on_double_click=cb, on_click=cb).to_spec()
    assert list(spec.props) == ["flip_y", "on_click", "on_double_click", "on_press", "on_release", "on_drag"]


def test_to_spec_copies_lists_but_passes_theme_override_by_reference():
    widgets, defaults, theme = [1], {"a": 1}, {"bg": "x"}
    tile = WidgetTile("w", widgets=widgets, state_defaults=defaults, theme_override=theme)
    spec = tile.to_spec()
    widgets.append(2)
    defaults["b"] = 2
    assert spec.props == {"widgets": [1], "state_defaults": {"a": 1}}
    assert spec.theme_override is theme
    assert spec.props["widgets"][0] is tile.widgets[0]


def test_widget_tile_add_replaces_widgets():
    a, b, c = object(), object(), object()
    tile = WidgetTile(7, "T", [a, b], {"k": 1})
    added = tile.add(c)
    assert added == WidgetTile(7, "T", [c], {"k": 1})
    assert added.id == 7  # not converted
    assert tile.widgets == [a, b]
    assert tile.add().widgets == []
    with pytest.raises(TypeError):
        tile.add(widget=c)


def test_widget_tile_add_returns_base_type_for_derived_receivers():
    Derived = type("Derived", (WidgetTile,), {"__slots__": ()})
    assert type(Derived("w").add(1)) is WidgetTile


# ---------------------------------------------------------------- Blueprint


class OwnShorthand:
    def __init__(self, result):
        self.result = result

    def to_spec(self):
        return self.result


def test_blueprint_collects_tiles_in_order():
    spec = TileSpec("a", "text")
    own = OwnShorthand("anything")
    b = Blueprint(spec, TextTile("b"), own, layout=LAYOUT, theme={})
    assert b.tiles[0] is spec
    assert b.tiles[1] == TextTile("b").to_spec()
    assert b.tiles[2] == "anything"  # an application's to_spec result is not checked
    assert b.layout is LAYOUT and b.theme == {}
    b.tiles = []  # plain attributes
    assert b.tiles == []


@pytest.mark.parametrize(
    "make",
    [
        lambda: Blueprint(tiles=(t for t in [TextTile("a"), TextTile("b")]), layout=LAYOUT),
        lambda: Blueprint(tiles=[TextTile("a"), TextTile("b")], layout=LAYOUT),
        lambda: Blueprint(TextTile("a"), TextTile("b"), layout=LAYOUT),
    ],
)
def test_blueprint_tile_sources(make):
    assert [t.id for t in make().tiles] == ["a", "b"]


def test_blueprint_with_only_layout():
    b = Blueprint(layout=LAYOUT)
    assert b.tiles == [] and b.theme is None


class DictSub(dict):
    pass


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((), {}, TypeError, "Blueprint(...): missing required keyword argument: 'layout'"),
        ((), {"layout": None}, TypeError, "Blueprint(...): missing required keyword argument: 'layout'"),
        # missing layout is reported before mixing tile sources
        ((TextTile("a"),), {"tiles": []}, TypeError, "Blueprint(...): missing required keyword argument: 'layout'"),
        ((TextTile("a"),), {"tiles": [], "layout": LAYOUT}, ValueError,
         "Cannot specify both positional tiles and tiles= parameter"),
        ((), {"layout": LAYOUT, "theme": DictSub()}, TypeError, ARG_TYPE.format("theme", "dict", "DictSub")),
        # theme is checked first of all
        ((), {"theme": []}, TypeError, ARG_TYPE.format("theme", "dict", "list")),
        (("a",), {"layout": LAYOUT}, TypeError, "Unsupported tile type: str"),
        ((OwnShorthand(1), 3), {"layout": LAYOUT}, TypeError, "Unsupported tile type: int"),
    ],
)
def test_blueprint_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        Blueprint(*args, **kwargs)
    assert str(info.value) == message


def test_blueprint_propagates_errors_of_to_spec_and_of_reading_it():
    class Raises:
        def to_spec(self):
            raise KeyError("mine")

    class BadAttr:
        @property
        def to_spec(self):
            raise RuntimeError("read")

    with pytest.raises(KeyError):
        Blueprint(Raises(), layout=LAYOUT)
    with pytest.raises(RuntimeError):
        Blueprint(BadAttr(), layout=LAYOUT)
    with pytest.raises(TypeError, match="Unsupported tile type: NotCallable"):
        bp._coerce_tile_spec(type("NotCallable", (), {"to_spec": 5})())


def test_tile_map_last_duplicate_wins_first_position_kept():
    a1, b, a2 = TileSpec("a", "text"), TileSpec("b", "text"), TileSpec("a", "image")
    m = Blueprint(a1, b, a2, layout=LAYOUT).tile_map()
    assert list(m) == ["a", "b"]
    assert m["a"] is a2 and m["b"] is b


# ---------------------------------------------------------------- layout builders


def ratios_of(node):
    out = []
    while isinstance(node, SplitSpec):
        out.append(node.ratio)
        node = node.second
    return out


@pytest.mark.parametrize(
    "n, ratios, expected",
    [
        (2, None, [0.5]),
        (3, None, [1 / 3, 0.5]),
        (4, None, [0.25, 1 / 3, 0.5]),
        (2, [3, 1], [0.75]),
        (3, [1, 2, 3], [1 / 6, 0.4]),
        (3, [2, 1, 1], [0.5, 0.5]),
        (2, [3, -1], [1.5]),
        (2, ["3", "1"], [0.75]),
    ],
)
def test_split_chain_ratios(n, ratios, expected):
    ids = [f"t{i}" for i in range(n)]
    node = LayoutH(*ids, ratios=ratios)
    assert ratios_of(node) == pytest.approx(expected)
    # a right-leaning chain: split k holds child k first
    for i in range(n - 1):
        assert node.kind == "split" and node.axis == "x" and type(node.ratio) is float
        assert node.first == tabs(ids[i])
        node = node.second
    assert node == tabs(ids[-1])


@pytest.mark.parametrize("ratios", [[0, 0], [2, 1, -1]])
def test_zero_sum_ratios_raise_zero_division(ratios):
    with pytest.raises(ZeroDivisionError):
        LayoutV(*["a", "b", "c"][: len(ratios)], ratios=ratios)


def test_three_ids_example():
    assert LayoutH("a", "b", "c") == SplitSpec(
        "split", "x", 1 / 3, tabs("a"), SplitSpec("split", "x", 0.5, tabs("b"), tabs("c")))


def test_nested_builders_and_shared_nodes():
    shared = Tabs("x", "y")
    tree = LayoutH("a", LayoutV(shared, shared))
    assert tree.axis == "x" and tree.second.axis == "y"
    assert tree.second.first is shared and tree.second.second is shared


@pytest.mark.parametrize("ratios", [None, [], [1, 2, 3]])
def test_single_child_makes_no_split_and_ignores_ratios(ratios):
    assert LayoutH("a", ratios=ratios) == tabs("a")
    assert LayoutV(["a", "b"], ratios=ratios) == tabs("a", "b")


@pytest.mark.parametrize(
    "child, expected",
    [
        ("a", tabs("a")),
        (("a", "b"), tabs("a", "b")),
        (["a"], tabs("a")),
        (type("S", (str,), {})("s"), tabs("s")),
    ],
)
def test_normalize_child_accepted(child, expected):
    assert bp._normalize_child(child) == expected


def test_normalize_child_keeps_nodes_and_builds_new_lists():
    node = Tabs("a")
    assert bp._normalize_child(node) is node
    ids = ["a"]
    assert bp._normalize_child(ids).tabs is not ids


@pytest.mark.parametrize("child", [[], [1], ["a", 2], b"ab", range(2)])
def test_normalize_child_bad_sequences(child):
    with pytest.raises(ValueError) as info:
        bp._normalize_child(child)
    assert str(info.value) == "List children must be a non-empty list[str] of tile ids"


@pytest.mark.parametrize(
    "child, name",
    [({"a": 1}, "dict"), ({"a"}, "set"), (None, "NoneType"), (5, "int"), ((x for x in "a"), "generator")],
)
def test_normalize_child_bad_types(child, name):
    with pytest.raises(TypeError) as info:
        LayoutH("a", child)
    assert str(info.value) == f"Invalid layout child type: {name}"


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: LayoutH(), ValueError, "Layout requires at least one child"),
        (lambda: LayoutV(), ValueError, "Layout requires at least one child"),
        (lambda: LayoutH("a", "b", ratios=[1]), ValueError, "ratios length must match children length"),
        # a refused child is reported before the ratios length
        (lambda: LayoutH("a", 5, ratios=[1]), TypeError, "Invalid layout child type: int"),
        (lambda: LayoutH("a", "b", ratios=(1, 1)), TypeError, ARG_TYPE.format("ratios", "list", "tuple")),
        (lambda: LayoutH(ratios=(1,)), TypeError, ARG_TYPE.format("ratios", "list", "tuple")),
        (lambda: Tabs("a", active=True), TypeError, ARG_TYPE.format("active", "int", "bool")),
        (lambda: bp._create_layout("x", ["a"], None), TypeError, ARG_TYPE.format("children", "tuple", "list")),
        (lambda: bp._create_layout("x", ("a",), (1,)), TypeError, ARG_TYPE.format("ratios", "list", "tuple")),
        (lambda: bp._build_splits("x", [tabs("a")], None), TypeError, ARG_TYPE.format("ratios", "list", "NoneType")),
        (lambda: bp._build_splits("x", (tabs("a"),), []), TypeError, ARG_TYPE.format("layouts", "list", "tuple")),
    ],
)
def test_builder_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


def test_ratio_that_is_not_a_number_raises_float_conversion_error():
    with pytest.raises(ValueError):
        LayoutH("a", "b", ratios=["x", 1])


def test_tabs_builder():
    assert Tabs() == TabsSpec("tabs", [], 0)
    assert Tabs("a", "b", active=5) == TabsSpec("tabs", ["a", "b"], 5)
    assert Tabs("a", 0) == TabsSpec("tabs", ["a", 0], 0)  # ids are not checked; active is keyword-only
    with pytest.raises(TypeError):
        Tabs(active=0, extra=1)


def test_build_splits_directly():
    a, b, c = tabs("a"), tabs("b"), tabs("c")
    assert bp._build_splits("y", [a], [9]) is a
    assert ratios_of(bp._build_splits("y", [a, b, c], [])) == pytest.approx([1 / 3, 0.5])
    assert bp._build_splits(axis="y", layouts=[a, b], ratios=[1, 3]).ratio == 0.25
    with pytest.raises(ZeroDivisionError):
        bp._build_splits("y", [], [])
