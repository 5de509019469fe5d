"""Drop-zone hit tests as Python callers see them: conversions, degenerate rectangles, errors."""
import math
import typing

import pytest

from quiltra.core.layout import Rect
from quiltra.ui import hit_test as ht

SQUARE = Rect(0, 0, 100, 100)


@pytest.mark.parametrize("px, py, edge, zone", [
    (10, 50, 0.25, "left"), (90, 50, 0.25, "right"), (50, 10, 0.25, "top"), (50, 90, 0.25, "bottom"),
    (50, 50, 0.25, "center"), (10, 10, 0.25, "left"), (90, 95, 0.25, "right"), (25, 50, 0.25, "center"),
    (-5, 50, 0.25, "left"), (50, 150, 0.25, "bottom"),
    (49, 80, 0.7, "left"), (50, 80, 0.7, "bottom"), (50, 50, 0.7, "center"),
    (0, 0, -1, "center"), (100, 100, -1, "center"),
    (49, 50, math.nan, "left"),                 # a NaN edge counts as 0.5
    (math.nan, 50, 0.25, "center"),
    (True, 50, 0.25, "left"),                   # any real number is taken as a float
])
def test_zones(px, py, edge, zone):
    assert ht.drop_zone_from_point(px, py, SQUARE, edge=edge) == zone


@pytest.mark.parametrize("rect", [Rect(0, 0, 0, 100), Rect(0, 0, 100, -1), Rect(5, 5, -3, -3)])
@pytest.mark.parametrize("px", [-10, 0, 50, 1e9])
def test_rectangles_without_area_are_centre(rect, px):
    assert ht.drop_zone_from_point(px, 1, rect) == "center"


def test_default_edge_and_alias():
    assert ht.drop_zone_from_point(20, 50, SQUARE) == "left"
    assert typing.get_args(ht.DropZone) == ("left", "right", "top", "bottom", "center")


@pytest.mark.parametrize("bounds, x, index", [
    ([], 5, 0), ([(0, 100), (100, 200)], 40, 0), ([(0, 100), (100, 200)], 50, 1),
    ([(0, 100), (100, 200)], 120, 1), ([(0, 100), (100, 200)], 150, 2), ([(0, 100), (100, 200)], 400, 2),
    ([[0, 10.5]], 5, 0), (((0, 10),), 6, 1),
])
def test_insertion_index(bounds, x, index):
    assert ht.tab_insertion_index(bounds, x) == index


@pytest.mark.parametrize("bounds, error", [
    ([(0, 100), (1, 2, 3)], ValueError),   # a malformed entry after a match still raises
    ([(0, 100), 7], TypeError),
    ([(0, 100), ("a", "b")], TypeError),
])
def test_insertion_index_reads_every_entry(bounds, error):
    with pytest.raises(error):
        ht.tab_insertion_index(bounds, 10)


def test_equal_width_bounds():
    assert ht.tab_bounds_from_equal_width(Rect(10, 0, 90, 4), tab_count=3) == [(10.0, 40.0), (40.0, 70.0), (70.0, 100.0)]
    for rect, count in [(Rect(10, 0, 90, 4), 0), (Rect(10, 0, 90, 4), -2), (Rect(0, 0, 0, 4), 3)]:
        assert ht.tab_bounds_from_equal_width(rect, tab_count=count) == []


@pytest.mark.parametrize("call, message", [
    (lambda: ht.tab_bounds_from_equal_width(SQUARE, tab_count=True),
     "Argument 'tab_count' has incorrect type (expected int, got bool)"),
    (lambda: ht.tab_bounds_from_equal_width(SQUARE),
     "tab_bounds_from_equal_width() needs keyword-only argument tab_count"),
    (lambda: ht.drop_zone_from_point("1", 2, SQUARE), "must be real number, not str"),
    (lambda: ht.drop_zone_from_point(1, 2, SQUARE, edge=None), "must be real number, not NoneType"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message
