import copy
import dataclasses
import math
import typing

import pytest

from quiltra.core import layout
from quiltra.core.layout import Rect, SplitNode, TabsNode


def test_public_names_and_aliases():
    assert layout.__all__ == ["Rect", "TabsNode", "SplitNode", "LayoutNode", "PathStep", "NodePath"]
    assert set(typing.get_args(layout.LayoutNode)) == {TabsNode, SplitNode}
    assert typing.get_args(layout.PathStep) == ("first", "second")
    assert typing.get_args(layout.NodePath) == (layout.PathStep, ...)


@pytest.mark.parametrize(
    "cls, args",
    [(Rect, (0, 0, 1, 1)), (TabsNode, ([1, 2],)), (SplitNode, ("x", 0.5, TabsNode([1]), TabsNode([2])))],
)
def test_records_are_mutable_unhashable_dataclasses(cls, args):
    node = cls(*args)
    assert dataclasses.is_dataclass(node) and hasattr(node, "__dict__")
    assert node == cls(*copy.deepcopy(args))
    with pytest.raises(TypeError):
        {node}
    field = dataclasses.fields(cls)[1].name
    setattr(node, field, "anything")  # no checks on assignment
    assert getattr(node, field) == "anything"
    assert dataclasses.replace(node, **{field: 3}) != node
    assert repr(node).startswith(cls.__name__ + "(")


def test_nodes_of_different_types_never_compare_equal():
    assert TabsNode([1]) != SplitNode("x", 0.5, TabsNode([1]), TabsNode([1]))
    assert TabsNode([1, 2]) == TabsNode(tabs=[1, 2], active=0)
    assert TabsNode([1], 1) != TabsNode([1], 0)


@pytest.mark.parametrize(
    "point, inside",
    [
        ((0, 0), True), ((10, 10), True), ((10, 0), True), ((5, 10), True), ((5, 5), True),
        ((10.5, 5), False), ((5, -0.5), False), ((-1, 5), False), ((5, 11), False),
        (("5", 5), None), ((None, 5), None),
    ],
)
def test_contains_closed_rectangle(point, inside):
    r = Rect(0, 0, 10, 10)
    if inside is None:
        with pytest.raises(TypeError):
            r.contains(*point)
    else:
        assert r.contains(*point) is inside
        assert r.contains(px=point[0], py=point[1]) is inside


def test_zero_width_and_negative_rectangles():
    line = Rect(3, 0, 0, 10)
    assert line.contains(3, 4) and line.contains(3, 10)
    assert not line.contains(3.0001, 4)
    assert not Rect(0, 0, -5, 5).contains(0, 0)


def test_contains_reads_fields_each_call():
    r = Rect(0, 0, 1, 1)
    assert not r.contains(5, 0.5)
    r.w = 10
    assert r.contains(5, 0.5)


@pytest.mark.parametrize(
    "rect, method, ratio, first, second",
    [
        (Rect(10, 20, 100, 50), "split_x", 0.25, Rect(10, 20, 25.0, 50), Rect(35.0, 20, 75.0, 50)),
        (Rect(10, 20, 100, 50), "split_x", 1.5, Rect(10, 20, 100.0, 50), Rect(110.0, 20, 0.0, 50)),
        (Rect(10, 20, 100, 50), "split_x", -2, Rect(10, 20, 0.0, 50), Rect(10.0, 20, 100.0, 50)),
        (Rect(10, 20, 100, 50), "split_x", math.nan, Rect(10, 20, 100.0, 50), Rect(110.0, 20, 0.0, 50)),
        (Rect(10, 20, 100, 50), "split_x", math.inf, Rect(10, 20, 100.0, 50), Rect(110.0, 20, 0.0, 50)),
        (Rect(10, 20, 100, 50), "split_x", -math.inf, Rect(10, 20, 0.0, 50), Rect(10.0, 20, 100.0, 50)),
        (Rect(0, 0, 40, 30), "split_y", 0.5, Rect(0, 0, 40, 15.0), Rect(0, 15.0, 40, 15.0)),
        (Rect(0, 0, 40, 30), "split_y", 2, Rect(0, 0, 40, 30.0), Rect(0, 30.0, 40, 0.0)),
    ],
)
def test_split(rect, method, ratio, first, second):
    before = copy.copy(rect)
    assert getattr(rect, method)(ratio) == (first, second)
    assert rect == before


def test_split_parts_tile_the_rectangle_exactly():
    r = Rect(0.1, 0, 0.7, 1)
    left, right = r.split_x(1 / 3)
    assert right.x == r.x + left.w and left.w + right.w == r.w


def test_split_returns_plain_rect_for_derived_types_and_refuses_non_numbers():
    Derived = type("Derived", (Rect,), {})
    parts = Derived(0, 0, 4, 4).split_y(0.5)
    assert [type(p) for p in parts] == [Rect, Rect]
    with pytest.raises(TypeError):
        Rect(0, 0, 1, 1).split_x("0.5")


@pytest.mark.parametrize(
    "tabs, active, expected",
    [([], 3, 0), ([], "junk", 0), ([5, 6, 7], 9, 2), ([5, 6, 7], -4, 0), ([5, 6, 7], 1, 1), ([5, 6, 7], 1.9, 1),
     ([5], 10**30, 0), ((5, 6), 1, 1)],
)
def test_clamp_active(tabs, active, expected):
    node = TabsNode(tabs, active)
    assert node.clamp_active() is None
    assert node.active == expected and type(node.active) is int


def test_clamp_active_conversion_failure_leaves_active():
    node = TabsNode([1, 2], object())
    before = node.active
    with pytest.raises(TypeError):
        node.clamp_active()
    assert node.active is before
