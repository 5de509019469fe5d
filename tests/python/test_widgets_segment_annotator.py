"""The segment annotator: label algebra, data and labelling API, colours, view geometry, the
widget in real headless ImGui/ImPlot frames driven by mouse and wheel input, and its lines
drawn in a window beside Plot's."""
import math
import os
import re
import subprocess
import sys
import types

import numpy as np
import pytest

import imgui
from quiltra.widgets.custom import segment_annotator as S
from quiltra.widgets.custom.segment_annotator import Segment as Seg
from quiltra.widgets import plot as P
from quiltra.widgets.base import WidgetRenderContext

from annotator_axes import Axes as PlotAxes
from child import run_child
from widget_frames import WidgetTile
from imgui_frames import frames  # noqa: F401  (fixture)
from plot_pixels import pixels, plot_window, unmatched


def segs(*triples):
    return [Seg(a, b, l) for a, b, l in triples]


# ---- label algebra -------------------------------------------------------------------------

@pytest.mark.parametrize("args, expected", [((5, 0, 10), 5), ((-3, 0, 10), 0), ((12, 0, 10), 10),
                                            ((5, 10, 3), 10), ((12, 10, 3), 3)])
def test_clamp_int(args, expected):
    assert S._clamp_int(*args) == expected


@pytest.mark.parametrize("bad", [True, 1.0, None])
def test_clamp_int_takes_exact_ints(bad):
    with pytest.raises(TypeError, match="Argument 'lo' has incorrect type"):
        S._clamp_int(1, bad, 3)


@pytest.mark.parametrize("h, s, v, rgb", [
    (0.0, 1, 1, (1.0, 0.0, 0.0)), (1.0, 1, 1, (1.0, 0.0, 0.0)), (0.5, 1, 1, (0.0, 1.0, 1.0)),
    (-0.25, 1, 1, (0.5, 0.0, 1.0)), (0.75, 1, 1, (0.5, 0.0, 1.0)), (-1e-20, 1, 1, (1.0, 0.0, 0.0)),
])
def test_hsv_to_rgb(h, s, v, rgb):
    assert S._hsv_to_rgb(h, s, v) == rgb


def test_hsv_to_rgb_edges():
    assert S._hsv_to_rgb(0.0, 0.8, 0.95) == pytest.approx((0.95, 0.19, 0.19))
    assert S._hsv_to_rgb(0.0, 1.5, 1.0)[2] < 0
    for bad in (math.nan, math.inf):
        with pytest.raises(ValueError):
            S._hsv_to_rgb(bad, 1, 1)
    with pytest.raises(TypeError):
        S._hsv_to_rgb("0.5", 1, 1)


def test_merge_adjacent_keeps_objects_and_first_label():
    one = Seg(0, 3, "A")
    out = S._merge_adjacent([one])
    assert out == [one] and out[0] is one
    assert S._merge_adjacent(segs((0, 3, "A"), (3, 5, "A"), (5, 9, "A"))) == segs((0, 9, "A"))
    apart = segs((0, 3, "A"), (4, 6, "A"))
    assert S._merge_adjacent(apart) == apart
    merged = S._merge_adjacent(segs((0, 3, 1), (3, 6, 1.0)))
    assert merged == [Seg(0, 6, 1)] and type(merged[0].label) is int
    assert S._merge_adjacent([]) == []
    with pytest.raises(TypeError, match="Argument 'segs' has incorrect type"):
        S._merge_adjacent(tuple(apart))


@pytest.mark.parametrize("before, a, b, label, n, after", [
    ([(0, 10, "A")], 3, 6, "B", 10, [(0, 3, "A"), (3, 6, "B"), (6, 10, "A")]),
    ([(0, 3, "A"), (3, 6, "B"), (6, 10, "A")], 3, 6, "A", 10, [(0, 10, "A")]),
    ([(0, 3, "A"), (3, 6, "B"), (6, 10, "A")], -5, 100, "C", 10, [(0, 10, "C")]),
    ([(0, 10, "A")], 2, 4, "A", 10, [(0, 10, "A")]),
    ([], 2, 4, "B", 10, [(2, 4, "B")]),
    ([(0, 0, "A"), (0, 5, "B")], 0, 2, "C", 5, [(0, 0, "A"), (0, 2, "C"), (2, 5, "B")]),
    ([(0, 10, "A")], 0, 5, "B", 0, []),
    ([(0, 10, "A")], 0, 5, "B", -1, []),
])
def test_apply_label(before, a, b, label, n, after):
    src = segs(*before)
    out = S._apply_label(src, start=a, end=b, label=label, n=n)
    assert out == segs(*after) and out is not src
    assert src == segs(*before)


@pytest.mark.parametrize("a, b", [(5, 5), (6, 3), (10, 20), (-9, 0)])
def test_apply_label_empty_range_returns_the_same_list(a, b):
    src = segs((0, 10, "A"))
    assert S._apply_label(src, start=a, end=b, label="B", n=10) is src


def test_apply_label_argument_rules():
    with pytest.raises(TypeError, match="Argument 'start' has incorrect type"):
        S._apply_label([], start=1.0, end=2, label=1, n=3)
    with pytest.raises(TypeError):
        S._apply_label([], 1, 2, 1, 3)


@pytest.mark.parametrize("idx, expected", [(0, 0), (3, 1), (9, 2), (10, None), (-1, None)])
def test_find_segment_idx(idx, expected):
    assert S._find_segment_idx(segs((0, 3, "A"), (3, 6, "B"), (6, 10, "A")), idx) == expected
    assert S._find_segment_idx([], 0) is None


def test_segment_record():
    s = Seg(1, 2, ["x"])
    assert s == Seg(1, 2, ["x"]) and repr(s) == "Segment(start=1, end=2, label=['x'])"
    with pytest.raises(TypeError):
        hash(s)
    with pytest.raises(AttributeError):
        s.start = 5


# ---- data and labelling API ----------------------------------------------------------------

def test_new_annotator_state():
    a = S.SegmentAnnotator()
    assert (a._n, a._m, a._segments, a._cursor_idx, a._active_range) == (0, 0, [], 0, None)
    assert (a._view_xmin, a._view_xmax, a._view_ymin, a._view_ymax) == (0.0, 1.0, -1.0, 1.0)
    assert a._cache_dirty is True and a._y_auto_fixed is True
    b = S.SegmentAnnotator()
    assert a == b and a._ys is not b._ys and a._label_color is not b._label_color
    assert "_n" not in repr(a) and "legend_width=140.0" in repr(a)
    with pytest.raises(TypeError):
        hash(a)


@pytest.mark.parametrize("data, n, m, segments, view", [
    ([], 0, 0, [], (0.0, 1.0, -1.25, 1.25)),
    ([(0, 1), (2, 3), (4, 5)], 3, 2, [(0, 3, -1)], (0.0, 3.0, -0.625, 5.625)),
    ([(), (), ()], 3, 0, [(0, 3, -1)], (0.0, 3.0, -1.25, 1.25)),
    ([(7, 7), (7, 7)], 2, 2, [(0, 2, -1)], (0.0, 2.0, 7 - 6.25e-10, 7 + 6.25e-10)),
    ([(math.nan,), (math.nan,)], 2, 1, [(0, 2, -1)], (0.0, 2.0, -1.25, 1.25)),
    ([(1, math.nan), ("3", 2)], 2, 2, [(0, 2, -1)], (0.0, 2.0, 2 - 1.25, 2 + 1.25)),
])
def test_set_data(data, n, m, segments, view):
    a = S.SegmentAnnotator()
    a.set_data(data)
    assert (a._n, a._m) == (n, m)
    assert a.get_segments() == segments
    assert (a._view_xmin, a._view_xmax, a._view_ymin, a._view_ymax) == pytest.approx(view, abs=1e-12)
    assert a._series_names == [str(j) for j in range(m)]
    assert all(type(v) is float for row in a._data_rows for v in row)


def test_set_data_from_numpy_equals_lists():
    arr = np.arange(12, dtype=np.float64).reshape(4, 3)[:, ::-1] * 0.5
    a, b = S.SegmentAnnotator(), S.SegmentAnnotator()
    a.set_data(arr, series_names=["x", "y", 3])
    b.set_data(arr.tolist(), series_names=["x", "y", 3])
    assert a == b and a._series_names == ["x", "y", "3"]
    a.set_data(np.zeros((0, 3)))
    assert (a._n, a._m, a._series_names) == (0, 0, [])


@pytest.mark.parametrize("data, names, message", [
    ([(1, 2), (3,)], None, r"data_2d must be rectangular \(all rows same length\)"),
    ([(1, 2)], ["one"], "series_names length mismatch: expected 2, got 1"),
    ([], ["x"], "series_names length mismatch: expected 0, got 1"),
])
def test_set_data_errors_keep_the_old_data(data, names, message):
    a = S.SegmentAnnotator()
    a.set_data([(1.0,), (2.0,), (3.0,)])
    a.set_label_for_range(1, 2, "k")
    kept = a.get_segments()
    with pytest.raises(ValueError, match=message):
        a.set_data(data, series_names=names)
    assert a.get_segments() == kept and a._n == 3
    with pytest.raises(ValueError):
        a.set_data([(1,), ("x",)])
    assert a._n == 3


TOO_MANY_SERIES = r"""
import itertools, re
import numpy as np
from quiltra.widgets.custom.segment_annotator import SegmentAnnotator

def refused(data):
    a = SegmentAnnotator()
    a.set_data([(1.0,), (2.0,)])
    try:
        a.set_data(data)
    except ValueError as e:
        assert (a._n, a._m) == (2, 1), "the former data stays"
        return str(e)
    raise AssertionError("accepted")

channels_by_samples = [
    np.zeros((3, 10**7)),                                       # read in place
    (itertools.repeat(0.5, 10**7) for _ in range(3)),           # read row by row
    [[0.0] * 4097] * 2,
]
for data in channels_by_samples:
    print(refused(data))
a = SegmentAnnotator()
a.set_data(np.zeros((2, 4096)))
a.set_data([[0.0] * 4096] * 2)
print("ok", a._n, a._m)
"""


def test_more_series_than_can_be_drawn_are_refused_naming_the_shape(tmp_path):
    # A channels x samples array reads as 10**7 series: refused before anything is copied.
    done = run_child(TOO_MANY_SERIES, cwd=tmp_path, address_space=2 << 30)
    assert done.returncode == 0, done.stderr[-1500:]
    *errors, last = done.stdout.splitlines()
    assert last == "ok 2 4096"
    tail = ": rows are samples and columns are series, and at most 4096 series can be shown"
    assert errors == ["data_2d has shape (3, 10000000)" + tail] * 2 + ["data_2d has shape (2, 4097)" + tail]


def test_labels_and_ranges():
    a = S.SegmentAnnotator()
    a.set_data([(float(i),) for i in range(20)])
    for start, end, label in [(2, 4, 10), (5, 6, 2), (7, 8, "walk"), (9, 10, None), (11, 12, 3)]:
        a.set_label_for_range(start, end, label)
    assert a.get_labels() == [None, -1, 10, 2, 3, "walk"]
    for bad in (2.0, True):
        with pytest.raises(TypeError, match="Argument 'start' has incorrect type"):
            a.set_label_for_range(bad, 5, "x")
    with pytest.raises(TypeError, match="Argument 'end' has incorrect type"):
        a.set_label_for_range(1, np.int64(5), "x")
    before = a._segments
    a.set_label_for_range(6, 2, "x")
    a.set_label_for_range(20, 30, "x")
    assert a._segments is before
    a.set_active_label("none active")
    assert a._segments is before
    a._active_range = (5, 6)
    a.set_active_label(99)
    assert a.active_segment() == Seg(5, 6, 99)
    a._active_range = (4, 5)
    a.set_active_label(99)  # merges with its right neighbour
    assert a.active_segment() is None and a.active_range() == (4, 5)
    assert (4, 6, 99) in a.get_segments()
    a._active_range = (0, 4)
    assert a.active_segment() is None
    a.set_label_for_range(-10, 30, "all")
    assert a.get_segments() == [(0, 20, "all")]
    assert a.current_cursor() == 0


# ---- series cache and colours --------------------------------------------------------------

def test_series_colours():
    a = S.SegmentAnnotator()
    hues = [0.1, 0.71803398875, 0.3360679775, 0.95410196625, 0.572135955, 0.19016994375]
    for i, h in enumerate(hues):
        c = a._series_color(imgui, i)
        assert (c.x, c.y, c.z, c.w) == pytest.approx(S._hsv_to_rgb(h, 0.65, 0.95) + (1.0,), abs=1e-6)
    c0 = a._series_color(imgui, 0)
    assert (c0.x, c0.y, c0.z) == pytest.approx((0.95, 0.703, 0.3325), abs=1e-6)
    with pytest.raises(TypeError, match="Argument 'idx' has incorrect type"):
        a._series_color(imgui, True)


def hashed_hue(label):
    """The hue a label hashes to: what it gets on an annotator where no hue is taken yet."""
    a = S.SegmentAnnotator()
    a._color_for_label(imgui, label)
    (hue,) = a._used_hues
    return hue


def test_label_colours_and_tints():
    a = S.SegmentAnnotator()
    d = a._color_for_label(imgui, -1.0)  # equal to the default label
    assert (d.x, d.y, d.z, d.w) == pytest.approx((0.55, 0.55, 0.55, 0.18))
    assert a._label_color == {} and a._used_hues == set()
    c = a._color_for_label(imgui, "walk")
    assert a._color_for_label(imgui, "walk") is c and c.w == 1.0
    hue = hashed_hue("walk")
    assert a._used_hues == {hue}
    t = a._bg_tint_for_label(imgui, "walk")
    assert (t.x, t.y, t.z, t.w) == pytest.approx((c.x, c.y, c.z, 0.24))
    # A label whose hashed hue is taken steps on by 137 degrees.
    other = next(s for s in (f"l{i}" for i in range(10000)) if hashed_hue(s) == hue)
    a._color_for_label(imgui, other)
    assert a._used_hues == {hue, (hue + 137) % 360}
    a._used_hues.update(range(360))
    z = a._color_for_label(imgui, 12345)
    expect = S._hsv_to_rgb(hashed_hue(12345) / 360.0, 0.8, 0.95)
    assert (z.x, z.y, z.z) == pytest.approx(expect, abs=1e-6) and len(a._used_hues) == 360
    a.default_bg = (1, 2, 3)
    with pytest.raises(ValueError, match="need more than 3 values to unpack"):
        a._bg_tint_for_label(imgui, -1)


_COLOURS = """
import sys
sys.path[:0] = sys.argv[1:]
import imgui
from quiltra.widgets.custom.segment_annotator import SegmentAnnotator
a = SegmentAnnotator()
for label in ["walk", "run", "\\udcff", 12345, 1.5, ("a", 1)]:
    c = a._color_for_label(imgui, label)
    print(repr(label), c.x, c.y, c.z)
"""


def test_label_colours_are_the_same_in_every_process():
    import quiltra
    pydir = os.path.dirname(quiltra.__file__)
    runs = [subprocess.run([sys.executable, "-X", "dev", "-c", _COLOURS, pydir], capture_output=True, text=True,
                           env=dict(os.environ, PYTHONHASHSEED=seed), check=True).stdout
            for seed in ("1", "2", "random")]
    assert runs[0] == runs[1] == runs[2] and len(runs[0].splitlines()) == 6
    # pinned: another hash would recolour every user's labels
    assert hashed_hue("walk") == 20 and hashed_hue("run") == 295


def test_cache_builds_once_and_a_failed_build_is_retried():
    a = S.SegmentAnnotator()
    a.set_data([(1.0, 2.0), (3.0, 4.0)])
    a._ensure_cache(imgui)
    x, ys = a._x, a._ys
    assert x.tolist() == [0.0, 1.0] and [y.tolist() for y in ys] == [[1.0, 3.0], [2.0, 4.0]]
    a._ensure_cache(imgui)
    assert a._x is x and a._ys is ys and a._cache_dirty is False
    a._data_rows = [[5.0, 6.0], [7.0, object()]]
    a._n, a._cache_dirty = 2, True
    with pytest.raises(TypeError):
        a._ensure_cache(imgui)
    assert a._x is x and a._ys is ys and a._cache_dirty is True  # never new x against old y
    a._data_rows[1][1] = 8.0
    a._ensure_cache(imgui)
    assert [y.tolist() for y in a._ys] == [[5.0, 7.0], [6.0, 8.0]]


# ---- view window ---------------------------------------------------------------------------

@pytest.mark.parametrize("n, before, after", [
    (0, (5, 9), (0.0, 1.0)), (100, (10, 10), (10.0, 12.0)), (100, (90, 130), (60.0, 100.0)),
    (100, (-5, 20), (0.0, 25.0)), (100, (0, 500), (0.0, 100.0)),
])
def test_clamp_view_x(n, before, after):
    a = S.SegmentAnnotator()
    a._n, (a._view_xmin, a._view_xmax) = n, before
    a._clamp_view_x()
    assert (a._view_xmin, a._view_xmax) == after


def test_zoom_methods():
    a = S.SegmentAnnotator()
    a._n, a._view_xmin, a._view_xmax = 1000, 0.0, 100.0
    a._zoom_view_x(mouse_x=50, wheel=1)
    assert (a._view_xmin, a._view_xmax) == (7.5, 92.5)
    a._view_ymin, a._view_ymax = -1.0, 1.0
    a._zoom_view_y(mouse_y=0.0, wheel=-1)
    assert (a._view_ymin, a._view_ymax) == (-1.1764705882352942, 1.1764705882352942)
    with pytest.raises(TypeError, match="needs keyword-only argument wheel"):
        a._zoom_view_x(mouse_x=1.0)
    with pytest.raises(TypeError):
        a._zoom_view_y(1.0, 2.0)
    with pytest.raises(TypeError):
        a._zoom_view_x(mouse_x="1", wheel=1)


# ---- the widget in real frames -------------------------------------------------------------

class Tile(WidgetTile):
    def __init__(self, fr, ann, *, with_actions=True, binding=None):
        super().__init__(fr, ann, entity=1, with_actions=with_actions, binding=binding)
        self.ann = ann

    def draw(self):
        before = self.fr.stacks()
        super().draw()
        assert self.fr.stacks() == before


def Axes(frames):
    """Pixel <-> plot mapping of the annotator's plot in the last frame."""
    return PlotAxes(frames.drawn())


@pytest.fixture
def ann():
    a = S.SegmentAnnotator()
    a.set_data([(math.sin(i / 3.0), float(i % 5)) for i in range(20)])
    a.set_label_for_range(5, 12, "walk")
    return a


def test_no_data_and_no_implot(frames):
    tile = Tile(frames, S.SegmentAnnotator())
    frames.frames(2, tile.draw)
    assert "No data. Call SegmentAnnotator.set_data(...) first." in " ".join(frames.texts())
    assert "(no labels)" in frames.texts() and tile.state == {}
    bare = Tile(frames, S.SegmentAnnotator(), binding=types.SimpleNamespace())
    bare.ann._active_range = (1, 2)
    frames.click(300, 300, bare.draw)
    assert frames.texts() == ["ImPlot not available in this imgui binding."] and bare.ann._active_range == (1, 2)


def test_left_click_places_the_cursor_on_the_rounded_sample(frames, ann):
    tile = Tile(frames, ann)
    frames.frames(2, tile.draw)
    ax = Axes(frames)
    for x, sample in [(2.3, 2), (3.7, 4), (7.2, 7), (0.2, 0), (19.8, 19)]:
        frames.click(ax.px(x), ax.y, tile.draw)
        assert ann.current_cursor() == sample
        assert tile.state["segment_annotator__cursor_idx"] == sample


@pytest.mark.parametrize("start", [
    lambda ax: (20.0, ax.y),                    # on the legend column
    lambda ax: (ax.px(3), ax.y),                # on the plot
])
def test_a_press_on_the_annotator_held_over_the_plot_moves_the_cursor(frames, ann, start):
    tile = Tile(frames, ann)
    frames.frames(2, tile.draw)
    ax = Axes(frames)
    frames.move(*start(ax))
    frames.frame(tile.draw)
    frames.press()
    frames.frame(tile.draw)
    frames.move(ax.px(15.4), ax.y)
    frames.frame(tile.draw)
    assert ann.current_cursor() == 15 and tile.state["segment_annotator__cursor_idx"] == 15
    frames.move(ax.px(8.6), ax.y)
    frames.frame(tile.draw)
    assert ann.current_cursor() == 9
    frames.move(ax.px(12), ax.row + 40.0)       # off the plot: the cursor stays where it was
    frames.frame(tile.draw)
    frames.release()
    frames.frame(tile.draw)
    assert ann.current_cursor() == 9


def nothing():
    pass


def slider_beside(fr):
    """A window of its own at the top right, over the plot's corner, with a slider; drawn after
    the annotator. Returns what to draw before and after it, and where to press."""
    value = fr.imgui.FloatRef(0.5)

    def draw():
        fr.imgui.SetNextWindowPos(fr.imgui.Vec2(560, 40))
        fr.imgui.SetNextWindowSize(fr.imgui.Vec2(220, 60))
        fr.imgui.Begin("beside", None, int(fr.imgui.WindowFlags.NoDecoration))
        fr.imgui.SliderFloat("##gain", value, 0.0, 1.0)
        fr.imgui.End()
    return nothing, draw, lambda ax: fr.find_text("0.500")


def grip_under(fr):
    """An item drawn before the annotator over its plot, as a splitter's grip can lie."""
    def draw():
        at = fr.imgui.GetCursorScreenPos()
        fr.imgui.SetCursorScreenPos(fr.imgui.Vec2(300, 300))
        fr.imgui.InvisibleButton("grip", fr.imgui.Vec2(60, 60), 0)
        fr.imgui.SetCursorScreenPos(at)
    return draw, nothing, lambda ax: (330, 330)


def below_the_widget(fr):
    return nothing, nothing, lambda ax: (ax.px(3), ax.row + 40.0)   # off the window: another pane


@pytest.mark.parametrize("other", [slider_beside, grip_under, below_the_widget])
def test_a_press_another_item_or_window_took_moves_nothing_held_over_the_plot(frames, ann, other):
    before, after, start = other(frames)
    tile = Tile(frames, ann)

    def draw():
        before()
        tile.draw()
        after()
    frames.frames(2, draw)
    ax = Axes(frames)
    ann._active_range = (5, 12)
    frames.move(*start(ax))
    frames.frame(draw)
    frames.press()
    frames.frame(draw)
    for x in (15.4, 8.6, 3.0):
        frames.move(ax.px(x), ax.y)
        frames.frame(draw)
    frames.release()
    frames.frames(2, draw)
    assert (ann.current_cursor(), ann.active_range()) == (0, (5, 12))


def test_a_text_field_being_edited_elsewhere_gives_way_to_a_click_on_the_plot(frames, ann):
    tile = Tile(frames, ann)
    text = frames.imgui.StrRef("notes", 64)

    def draw():
        tile.draw()                              # drawn first: the field is still active then
        frames.imgui.SetNextWindowPos(frames.imgui.Vec2(560, 40))
        frames.imgui.SetNextWindowSize(frames.imgui.Vec2(220, 60))
        frames.imgui.Begin("notes", None, int(frames.imgui.WindowFlags.NoDecoration))
        frames.imgui.InputText("##notes", text, 0)
        frames.imgui.End()
    frames.frames(2, draw)
    ax = Axes(frames)
    frames.click(*frames.find_text("notes"), draw)
    frames.type_text("!", draw)
    assert "!" in str(text)                   # the field has the keyboard
    ann._active_range = (5, 12)
    frames.click(ax.px(7), ax.y, draw)
    assert (ann.current_cursor(), ann.active_range()) == (7, None)


def test_a_press_made_while_the_plot_was_not_drawn_does_not_move_the_cursor_once_it_is(frames, ann):
    tile = Tile(frames, ann)
    frames.frames(2, tile.draw)
    ax = Axes(frames)
    frames.move(ax.px(4), ax.y)
    frames.frame(tile.draw)
    frames.press()
    frames.frame(tile.draw)                     # a press on the plot: the cursor goes to 4
    assert ann.current_cursor() == 4
    frames.release()
    frames.frame()                              # released while the plot was not drawn
    frames.press()
    frames.frame()                              # pressed again, still not drawn (another tab's)
    frames.move(ax.px(12), ax.y)
    frames.frames(2, tile.draw)                 # drawn again with that press held
    frames.release()
    frames.frame(tile.draw)
    assert ann.current_cursor() == 4


def test_the_left_button_does_nothing_while_the_middle_button_is_held(frames, ann):
    tile = Tile(frames, ann)
    frames.frames(2, tile.draw)
    ax = Axes(frames)
    frames.move(ax.px(6), ax.y)
    frames.frame(tile.draw)
    frames.press(2)
    frames.frame(tile.draw)
    frames.press(0)
    frames.frame(tile.draw)
    frames.move(ax.px(6), ax.y + 5)
    frames.frame(tile.draw)
    frames.release(0)
    frames.release(2)
    frames.frame(tile.draw)
    assert ann.current_cursor() == 0


def test_right_click_selects_the_segment_and_right_drag_a_range(frames, ann):
    tile = Tile(frames, ann)
    frames.frames(2, tile.draw)
    ax = Axes(frames)
    frames.move(ax.px(7), ax.y)
    frames.frame(tile.draw)
    frames.press(1)
    frames.frame(tile.draw)
    assert ann.active_range() == (7, 8) and ann.current_cursor() == 7
    frames.release(1)
    frames.frame(tile.draw)
    assert ann.active_range() == (5, 12) and ann.active_segment() == Seg(5, 12, "walk")
    assert tile.state["segment_annotator__active_range"] is ann._active_range
    frames.drag((ax.px(10), ax.y), (ax.px(5), ax.y), tile.draw, button=1)
    assert ann.active_range() == (5, 11) and ann.current_cursor() == 5
    ann.set_active_label("run")
    frames.frame(tile.draw)
    assert (5, 11, "run") in tile.state["segment_annotator__segments"]
    copies = tile.state["segment_annotator__segments"]
    frames.frame(tile.draw)
    assert tile.state["segment_annotator__segments"] == copies
    assert tile.state["segment_annotator__segments"] is not copies


def legend_x(fr):
    """The left edge of the legend column's content."""
    return next(x for t, x, *_ in fr.drawn() if t.startswith("cursor:"))


CLICK_PLACES = {
    "the legend's text": lambda fr, ax: fr.find_text("Labels:"),
    "the legend's empty area": lambda fr, ax: (legend_x(fr) + 30.0, ax.row),
    "the gap between the columns": lambda fr, ax: (legend_x(fr) + 140.0 + imgui.GetStyle().CellPadding.x, ax.y),
    "the plot": lambda fr, ax: (ax.px(3), ax.y),
}


@pytest.mark.parametrize("place, with_actions", [(p, True) for p in CLICK_PLACES] + [("the legend's text", False)])
def test_a_left_click_anywhere_in_the_widget_clears_the_range_in_its_own_frame(frames, ann, place, with_actions):
    tile = Tile(frames, ann, with_actions=with_actions)
    frames.frames(2, tile.draw)
    ax = Axes(frames)
    ann._active_range = (5, 12)
    frames.move(*CLICK_PLACES[place](frames, ax))
    frames.frame(tile.draw)
    assert ann.active_range() == (5, 12) and "active: (5, 12)" in frames.texts()
    tile.redraws = 0
    frames.press()
    frames.frame(tile.draw)
    assert ann.active_range() is None and "active: (-, -)" in frames.texts()   # the read-out of the click's frame
    assert tile.state["segment_annotator__active_range"] is None
    assert tile.redraws >= (1 if with_actions else 0)
    frames.release()
    frames.frame(tile.draw)
    assert ann.active_range() is None
    assert ann.current_cursor() == (3 if place == "the plot" else 0)   # the cursor only where the plot was hit


def test_a_left_click_ends_a_right_drag_under_way(frames, ann):
    tile = Tile(frames, ann)
    frames.frames(2, tile.draw)
    ax = Axes(frames)
    frames.move(ax.px(2), ax.y)
    frames.frame(tile.draw)
    frames.press(1)
    frames.frame(tile.draw)
    frames.move(ax.px(4), ax.y)
    frames.frame(tile.draw)
    assert ann.active_range() == (2, 5) and ann._rdrag_active is True
    frames.press(0)
    frames.frame(tile.draw)
    assert ann.active_range() is None and ann._rdrag_active is False
    frames.move(ax.px(7), ax.y)                # the right button still held: no range follows it
    frames.frame(tile.draw)
    frames.release(1)
    frames.release(0)
    frames.frames(2, tile.draw)
    assert ann.active_range() is None and ann.current_cursor() == 7


def test_a_left_click_outside_the_widget_keeps_the_range(frames, ann):
    tile = Tile(frames, ann)

    def draw():
        frames.imgui.TextUnformatted("above the annotator")
        tile.draw()
    frames.frames(2, draw)
    ann._active_range = (5, 12)
    frames.click(*frames.find_text("above the annotator"), draw)
    assert ann.active_range() == (5, 12) and tile.state["segment_annotator__active_range"] == (5, 12)


def test_wheel_zoom_about_the_mouse(frames, ann):
    tile = Tile(frames, ann)
    frames.frames(2, tile.draw)
    ax = Axes(frames)
    frames.move(ax.px(10), ax.y)
    frames.frame(tile.draw)
    frames.wheel(1.0, tile.draw)  # no Ctrl: nothing zooms
    frames.frame(tile.draw)
    assert (ann._view_xmin, ann._view_xmax) == (0.0, 20.0)
    ctrl, shift = imgui.Key.Mod_Ctrl, imgui.Key.Mod_Shift
    frames.io.AddKeyEvent(int(ctrl), True)
    frames.wheel(1.0, tile.draw)
    assert ann._view_xmin == pytest.approx(10 - 10 * 0.85, abs=0.2)
    assert ann._view_xmax == pytest.approx(10 + 10 * 0.85, abs=0.2)
    assert ann._y_auto_fixed is True
    y_before = (ann._view_ymin, ann._view_ymax)
    frames.io.AddKeyEvent(int(shift), True)
    frames.wheel(1.0, tile.draw)
    frames.io.AddKeyEvent(int(shift), False)
    frames.io.AddKeyEvent(int(ctrl), False)
    frames.frame(tile.draw)
    assert ann._y_auto_fixed is False
    assert ann._view_ymax - ann._view_ymin == pytest.approx((y_before[1] - y_before[0]) * 0.85)


def test_middle_drag_pans_in_stable_steps(frames):
    a = S.SegmentAnnotator()
    a.set_data([(float(i % 9),) for i in range(200)])
    a._view_xmin, a._view_xmax = 50.0, 100.0
    tile = Tile(frames, a)
    frames.frames(2, tile.draw)
    ax = Axes(frames)
    start = (ax.px(80), ax.y)
    frames.move(*start)
    frames.frame(tile.draw)
    frames.press(2)
    frames.frame(tile.draw)
    views = []
    for step in range(1, 6):
        frames.move(start[0] - step * 2 * ax.px_per_x, start[1])  # two samples left per frame
        frames.frame(tile.draw)
        frames.frame(tile.draw)
        views.append(a._view_xmin)
    held = []
    for _ in range(4):  # the mouse stays: the view must stay too
        frames.frame(tile.draw)
        held.append(a._view_xmin)
    frames.release(2)
    frames.frame(tile.draw)
    assert views == pytest.approx([52.0, 54.0, 56.0, 58.0, 60.0], abs=0.05)
    assert held == pytest.approx([views[-1]] * 4, abs=1e-9)
    assert a._pan_active is False and a._view_xmax - a._view_xmin == pytest.approx(50.0)


def test_a_missed_release_does_not_leave_a_gesture_stuck(frames):
    a = S.SegmentAnnotator()
    a.set_data([(float(i % 9),) for i in range(200)])
    a._view_xmin, a._view_xmax = 50.0, 100.0
    tile = Tile(frames, a)
    frames.frames(2, tile.draw)
    ax = Axes(frames)
    frames.move(ax.px(80), ax.y)
    frames.frame(tile.draw)
    frames.press(2)
    frames.press(1)
    frames.frame(tile.draw)
    assert a._pan_active and a._rdrag_active
    frames.release(2)
    frames.release(1)
    frames.frame()  # the annotator is not drawn in the release frame
    frames.move(5, 5)  # outside the plot
    frames.press(2)
    frames.press(1)
    frames.frame(tile.draw)
    view, selected = (a._view_xmin, a._view_xmax), a._active_range
    frames.move(300, 40)
    frames.frames(2, tile.draw)
    assert (a._view_xmin, a._view_xmax) == view and a._active_range == selected
    assert not a._pan_active and not a._rdrag_active


def test_non_finite_views_and_an_absent_mouse_are_survived(frames, ann):
    tile = Tile(frames, ann)
    ann._view_xmin = math.nan
    ann._view_ymax = math.inf
    frames.frame(tile.draw)
    assert (ann._view_xmin, ann._view_xmax) == (0.0, 20.0)
    assert math.isfinite(ann._view_ymin) and math.isfinite(ann._view_ymax)
    frames.move(-3.4e38, -3.4e38)  # what back ends send when the mouse has left the window
    for b in (0, 1, 2):
        frames.press(b)
    frames.frames(2, tile.draw)
    for b in (0, 1, 2):
        frames.release(b)
    frames.frame(tile.draw)


def test_legend_draws_labels_as_text(frames):
    a = S.SegmentAnnotator()
    a.set_data([(1.0,)] * 10)
    a.set_label_for_range(2, 4, "50%d %s")
    a.set_label_for_range(5, 6, 1)
    a.set_label_for_range(6, 7, "1")
    a._active_range = (10, 25)
    a._cursor_idx = 3
    tile = Tile(frames, a)
    frames.frames(2, tile.draw)
    texts = frames.texts()
    assert texts[:3] == ["cursor: 3", "active: (10, 25)", "Labels:"]
    assert "50%d %s" in " ".join(texts) and texts.count("1") >= 2
    assert set(a._label_color) == {"50%d %s", 1, "1"}


COLOUR_OPTIONS = ["highlight_fill", "highlight_border", "cursor_color"]


def vec4_error(items):
    """What the binding's Vec4 raises when it is given these items."""
    try:
        imgui.Vec4(*tuple(items))
    except Exception as e:
        return e
    raise AssertionError(f"Vec4 takes {items!r}")


@pytest.mark.parametrize("option", COLOUR_OPTIONS)
@pytest.mark.parametrize("value", [("a", 0, 0, 1), ("0.5", 0, 0, 1), (1, 0, 0, 1, 0.5), (1.0, 0.0, 0.0), (None, 0, 0, 1),
                                   7], ids=repr)
def test_a_colour_option_that_vec4_refuses_raises_what_vec4_raises(frames, ann, option, value):
    want = vec4_error(value)
    setattr(ann, option, value)
    ann._active_range = (5, 12)
    tile = Tile(frames, ann)

    def draw():
        before = frames.stacks()
        with pytest.raises(type(want)) as got:
            tile.draw()
        assert str(got.value) == str(want)
        assert frames.stacks() == before
    frames.frames(2, draw)
    assert tile.state == {}   # a failed frame makes no state copies


def colour_picture(win, **options):
    """The annotator's window after a few frames, with a range and the cursor on sample 10."""
    ann = S.SegmentAnnotator(**options)
    ann.set_data([(math.sin(i / 3.0),) for i in range(20)])
    ann._active_range, ann._cursor_idx = (5, 12), 10
    ctx = WidgetRenderContext(imgui=imgui, theme=None, tile_id="t", entity=1, available=(win.width, win.height),
                              state={}, actions=None, dispatcher=None)
    return pixels(win, lambda: ann.render(ctx))


@pytest.mark.parametrize("option", COLOUR_OPTIONS)
def test_a_colour_option_is_drawn_with_what_vec4_makes_of_its_items(option):
    red = (1.0, 0.0, 0.0, 1.0)
    with plot_window(480, 300) as win:
        shown = colour_picture(win, **{option: red})
        assert not np.array_equal(shown, colour_picture(win, **{option: (0.0, 0.0, 0.0, 0.0)}))
        for value, same in [((1, 0, 0, 1), red),
                            ([1.0, 0.0, 0.0, 1.0], red),
                            (np.array(red, dtype=np.float32), red)]:
            assert np.array_equal(colour_picture(win, **{option: value}), colour_picture(win, **{option: same})), value


def test_a_failing_panel_leaves_the_stacks_balanced(frames, ann):
    class Failing(S.SegmentAnnotator):
        def _render_plot(self, ctx):
            raise LookupError("panel")

    f = Failing()
    f.set_data([(1.0,), (2.0,)])
    tile = Tile(frames, f)

    def draw():
        before = frames.stacks()
        with pytest.raises(LookupError):
            tile.draw()
        assert frames.stacks() == before
    frames.frames(2, draw)


def test_many_samples_are_drawn_decimated(frames):
    n = 200_000
    data = np.zeros((n, 2))
    data[123_457, 0] = 50.0  # a one-sample spike
    data[:, 1] = np.sin(np.arange(n) / 1000.0)
    a = S.SegmentAnnotator()
    a.set_data(data)
    for k in range(0, n, 2000):
        a.set_label_for_range(k, k + 1000, k % 3)
    tile = Tile(frames, a)
    frames.frames(3, tile.draw)
    assert len(tile.state["segment_annotator__segments"]) == 200
    assert a._view_ymax > 50.0


def stepped_with_gaps(n=1_000_000):
    """Levels 0 and 1 taking turns: a gap of 1 to 5 NaN samples at most turns (at every
    offset within a pixel column), so a line that bridges a gap draws a step where there is
    none; spread out, and packed into [600000, 610000) for the close views."""
    turns = sorted([10_000 + k * 19_997 for k in range(49)] + [600_000 + k * 251 for k in range(40)])
    ys = np.zeros(n)
    for k, (a, b) in enumerate(zip(turns, turns[1:] + [n])):
        ys[a:b] = (k + 1) % 2
        if k % 4 != 3:
            ys[a:a + 1 + k % 5] = np.nan
    return ys


GAP_W, GAP_H = 900, 420
PLOT_BG = (0.0, 0.0, 0.5, 1.0)


def gapped_picture(win, widget):
    """The data area of the one plot `widget` draws: the plot's background in a colour of its
    own finds it, and grid lines are hidden."""
    ip = imgui.implot
    ctx = WidgetRenderContext(imgui=imgui, theme=None, tile_id="t", entity=1, available=(GAP_W, GAP_H), state={},
                              actions=None, dispatcher=None)

    def draw():
        ip.PushStyleColor(int(ip.Col.PlotBg), imgui.Vec4(*PLOT_BG))
        ip.PushStyleColor(int(ip.Col.AxisGrid), imgui.Vec4(0.0, 0.0, 0.0, 0.0))
        try:
            widget.render(ctx)
        finally:
            ip.PopStyleColor(2)
    img = pixels(win, draw)
    rows, cols = np.where((np.abs(img - np.array(PLOT_BG[:3]) * 255).max(axis=2) <= 2))
    return img[rows.min():rows.max() + 1, cols.min():cols.max() + 1]


@pytest.mark.parametrize("view", [(0.0, 1e6), (400_000.0, 560_000.0), (598_000.0, 612_000.0),
                                  (600_000.0, 603_500.0), (600_000.0, 601_500.0)])
def test_nan_gaps_show_at_every_zoom_as_plot_shows_them(view):
    # Zoomed out to many samples a pixel column, the annotator drew a stroke across a gap that
    # lay inside one column (its min/max pyramid skips NaN); Plot breaks the line there.
    ys = stepped_with_gaps()
    ann = S.SegmentAnnotator(default_bg=(0.0, 0.0, 0.0, 0.0), cursor_color=(0.0, 0.0, 0.0, 0.0), line_width=1.0)
    ann.set_data(ys.reshape(-1, 1))
    ann._view_xmin, ann._view_xmax = view
    c = ann._series_color(imgui, 0)
    colour, bg = np.array([c.x, c.y, c.z]), np.array(PLOT_BG[:3])

    def ink(img, strength=110):  # how far a pixel has gone from the background to the series
        t = ((img / 255 - bg) @ (colour - bg)) / ((colour - bg) @ (colour - bg))
        return t * 255 > strength
    ip = imgui.implot
    no_menus = int(ip.AxisFlags.NoMenus)
    with plot_window(GAP_W, GAP_H) as win:
        mine = gapped_picture(win, ann)
        size = (GAP_W - 200.0, float(GAP_H))
        for _ in range(3):  # the Plot whose data area is the annotator's
            plot = P.Plot("##same", items=(P.PlotLine("0", ys=ys, color=tuple(colour)),), size=size, x_label="t",
                          y_label="", fit=False, x_limits=view, y_limits=(ann._view_ymin, ann._view_ymax),
                          x_flags=no_menus, y_flags=no_menus,
                          plot_flags=int(ip.PlotFlags.NoInputs | ip.PlotFlags.NoMenus | ip.PlotFlags.NoMouseText))
            theirs = gapped_picture(win, plot)
            if theirs.shape == mine.shape:
                break
            size = (size[0] + mine.shape[1] - theirs.shape[1], size[1] + mine.shape[0] - theirs.shape[0])
    assert theirs.shape == mine.shape
    assert ink(mine).sum() > 500
    assert (unmatched(mine, theirs, ink), unmatched(theirs, mine, ink)) == (0, 0)


def test_label_keys_and_a_popup_over_the_plot(frames, ann):
    """Application code labels the selection from key presses and from a popup's entry lying
    over the plot: a click on the entry is the popup's, and so is a click that closes it."""
    tile = Tile(frames, ann)
    popup = {"open": False}

    def draw():
        tile.draw()
        if frames.imgui.IsKeyPressed(frames.imgui.Key._1):
            ann.set_active_label("one")
        if frames.imgui.IsKeyPressed(frames.imgui.Key._0):
            ann.set_active_label(ann.default_label)
        if popup["open"]:
            frames.imgui.OpenPopup("menu")
            popup["open"] = False
        frames.imgui.SetNextWindowPos(frames.imgui.Vec2(400, 200))
        if frames.imgui.BeginPopup("menu"):
            if frames.imgui.Selectable("pick me"):
                ann.set_active_label("picked")
            frames.imgui.EndPopup()

    frames.frames(2, draw)
    ax = Axes(frames)
    frames.drag((ax.px(2), ax.y), (ax.px(4), ax.y), draw, button=1)
    assert ann.active_range() == (2, 5)
    frames.key(frames.imgui.Key._1, draw)
    assert ann.get_segments() == [(0, 2, -1), (2, 5, "one"), (5, 12, "walk"), (12, 20, -1)]
    popup["open"] = True
    frames.frames(2, draw)
    frames.click_text("pick me", draw)
    assert ann.active_range() == (2, 5) and ann.current_cursor() == 4
    assert ann.get_segments() == [(0, 2, -1), (2, 5, "picked"), (5, 12, "walk"), (12, 20, -1)]
    popup["open"] = True
    frames.frames(2, draw)
    frames.click(ax.px(9), ax.y, draw)         # beside the popup, on the plot: the popup closes
    assert "pick me" not in frames.texts()
    assert ann.active_range() == (2, 5) and ann.current_cursor() == 4
    frames.key(frames.imgui.Key._0, draw)      # back to the default label
    assert ann.get_segments() == [(0, 5, -1), (5, 12, "walk"), (12, 20, -1)]
    frames.click(ax.px(9), ax.y, draw)         # on the plot with nothing open: the range goes
    assert ann.active_range() is None and ann.current_cursor() == 9
    frames.key(frames.imgui.Key._1, draw)      # no selection: nothing to label
    assert ann.get_segments() == [(0, 5, -1), (5, 12, "walk"), (12, 20, -1)]


def test_any_sequence_of_labelling_keeps_the_segments_valid():
    import random
    rng = random.Random(7)
    a = S.SegmentAnnotator()
    n = 60
    a.set_data([(float(i),) for i in range(n)])
    labels = [1, 1.0, True, 2, "2", "walk", None, -1, -1.0]
    for _ in range(1500):
        op = rng.random()
        if op < 0.7:
            s, e = rng.randint(-20, n + 20), rng.randint(-20, n + 20)
            a.set_label_for_range(s, e, rng.choice(labels))
        elif op < 0.85:
            s = rng.randint(0, n - 1)
            a._active_range = (s, rng.randint(s + 1, n))
            a.set_active_label(rng.choice(labels))
        else:  # clear a range back to the default label
            s = rng.randint(0, n - 1)
            a.set_label_for_range(s, rng.randint(s, n), a.default_label)
        got = a.get_segments()
        assert got[0][0] == 0 and got[-1][1] == n
        for (s0, e0, l0), (s1, e1, l1) in zip(got, got[1:]):
            assert s0 < e0 and e0 == s1 and not (l0 == l1)
        assert got[-1][0] < got[-1][1]
