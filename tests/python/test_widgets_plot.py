"""The plot widget: records, value helpers, smoothing, demo data, and charts drawn in real
headless ImPlot frames."""
import dataclasses
import math
import types
import typing

import numpy as np
import pytest

import imgui
from quiltra.widgets import plot as P
from quiltra.widgets.base import WidgetRenderContext

from widget_frames import WidgetTile as Tile
from imgui_frames import frames  # noqa: F401  (fixture)
from child import run_child


class LimitsProbe:
    """A y-values callable that records the plot's x/y range under which it was drawn."""

    def __init__(self, ys):
        self.ys = ys
        self.seen = []

    def __call__(self, ctx):
        ip = imgui.implot
        pos, size = ip.GetPlotPos(), ip.GetPlotSize()
        lo = ip.PixelsToPlot(pos.x, pos.y + size.y)
        hi = ip.PixelsToPlot(pos.x + size.x, pos.y)
        self.seen.append((lo.x, hi.x, lo.y, hi.y))
        return self.ys


# ---- records -------------------------------------------------------------------------------

@pytest.mark.parametrize("record, field, value", [
    (P.PlotLine("a"), "smooth_samples", 8),
    (P.PlotLine("a"), "smooth_mode", "catmull"),
    (P.PlotLine("a"), "smooth", False),
    (P.PlotBars("b"), "bar_size", 0.67),
    (P.PlotHistogram("h"), "bins", -2),
    (P.PlotShaded("s"), "yref", 0.0),
    (P.Plot("p"), "size", (0.0, 260.0)),
    (P.Plot("p"), "items", ()),
    (P.Plot("p"), "fit", True),
    (P.Plot("p"), "wheel_zoom", True),
])
def test_record_defaults(record, field, value):
    assert getattr(record, field) == value


def test_records_are_frozen_dataclasses_compared_by_fields():
    a, b = P.PlotLine("x", ys=(1, 2)), P.PlotLine("x", ys=(1, 2))
    assert a == b and hash(a) == hash(b)
    with pytest.raises(TypeError):
        hash(P.PlotLine("x", ys=[1, 2]))
    plot = P.Plot("Signals")
    with pytest.raises(dataclasses.FrozenInstanceError):
        plot.title = "other"
    assert plot.title == "Signals"
    assert [f.name for f in dataclasses.fields(P.PlotShaded)] == [
        "label", "ys", "xs", "ys2", "y_key", "x_key", "y2_key", "yref", "flags", "color"]
    with pytest.raises(TypeError):
        P.PlotLine()


def test_module_aliases_of_the_value_kinds():
    seq = typing.Sequence[float]
    assert P._SeqF == seq
    assert P._SeqFOrFn == typing.Union[seq, typing.Callable[[WidgetRenderContext], seq]]
    assert P._Color == typing.Union[typing.Tuple[float, float, float], typing.Tuple[float, float, float, float]]
    assert [n for n in vars(P) if n in ("_SeqF", "_SeqFOrFn", "_Color", "_np")] == ["_SeqF", "_SeqFOrFn", "_Color", "_np"]


def test_add_returns_a_new_plot_and_keeps_the_receiver():
    a, b, c = P.PlotLine("a"), P.PlotScatter("b"), object()
    base = P.Plot("p", items=[a])
    grown = base.add(b, c)
    assert grown.items == (a, b, c)
    assert base.items == [a]
    empty = P.Plot("p")
    same = empty.add()
    assert same == empty and same is not empty
    chained = empty.add(a).add(b)
    assert chained.items == (a, b) and empty.items == ()


# ---- value helpers -------------------------------------------------------------------------

def test_resolve_and_resolve_xy():
    seq = [1, 2]
    assert P._resolve(None, "ctx") is None
    assert P._resolve(seq, "ctx") is seq
    calls = []
    assert P._resolve(lambda c: calls.append(c) or [3], "ctx") == [3] and calls == ["ctx"]
    ctx = types.SimpleNamespace(state={"k": [9]})
    called = []
    xv, yv = P._resolve_xy(ctx, xs=lambda c: called.append(c), ys=[1], x_key="missing", y_key=None)
    assert xv is None and yv == [1] and called == []
    assert P._resolve_xy(ctx, xs=None, ys=None, x_key=None, y_key="k") == (None, [9])
    with pytest.raises(TypeError, match=r"Argument 'x_key' has incorrect type \(expected str, got int\)"):
        P._resolve_xy(ctx, xs=None, ys=None, x_key=1, y_key=None)
    with pytest.raises(TypeError):
        P._resolve_xy(ctx, None, None, None, None)


@pytest.mark.parametrize("value, expected", [
    (types.SimpleNamespace(x=3, y=4), (3.0, 4.0)),
    ((5, 6), (5.0, 6.0)),
    (types.SimpleNamespace(x=1), None),
])
def test_vec2_xy(value, expected):
    if expected is None:
        with pytest.raises(TypeError):
            P._vec2_xy(value)
    else:
        assert P._vec2_xy(value) == expected


def test_to_double_list_with_and_without_numpy(monkeypatch):
    arr = P._to_double_list(imgui, [1, 2.5])
    assert isinstance(arr, np.ndarray) and arr.dtype == np.float64 and arr.tolist() == [1.0, 2.5]
    monkeypatch.setattr(P, "_np", None)
    dl = P._to_double_list(imgui, [1, 2.5])
    assert isinstance(dl, imgui.DoubleList) and dl.tolist() == [1.0, 2.5]
    assert P._to_double_list(imgui, []).tolist() == []


@pytest.mark.parametrize("color, expected", [
    ((1, 0, 0), (1.0, 0.0, 0.0, 1.0)),
    ((255, 128, 0), (1.0, 0.5019607843137255, 0.0, 1.0)),
    ((255, 0, 0, 255), (1.0, 0.0, 0.0, 1.0)),
    ((1, 1, 1), (1.0, 1.0, 1.0, 1.0)),
    ((0.5, 0.5, 0.5, 2.0), (0.5 / 255.0, 0.5 / 255.0, 0.5 / 255.0, 2.0 / 255.0)),
])
def test_as_rgba(color, expected):
    assert P._as_rgba(color) == expected


@pytest.mark.parametrize("color, error, message", [
    ((1, 2), ValueError, "need more than 2 values to unpack"),
    ((1,), ValueError, "need more than 1 value to unpack"),
    ((1, 2, 3, 4, 5), ValueError, r"too many values to unpack \(expected 3\)"),
    (5, TypeError, None),
])
def test_as_rgba_errors(color, error, message):
    with pytest.raises(error, match=message):
        P._as_rgba(color)


def test_push_and_pop_plot_colors_balance_the_stack(frames):
    ip = imgui.implot
    line, fill = int(ip.Col.Line), int(ip.Col.Fill)

    def body():
        assert P._push_plot_colors(imgui, ip, [line, fill], None) == 0
        assert P._push_plot_colors(imgui, ip, [line, fill], (1, 0, 0)) == 2
        P._pop_plot_colors(ip, 2)
        P._pop_plot_colors(ip, 0)
        # A push that fails part way leaves nothing pushed behind it.
        with pytest.raises(IndexError):
            P._push_plot_colors(imgui, ip, [line, 10_000], (1, 0, 0))
        with pytest.raises(RuntimeError):
            ip.PopStyleColor(1)
        with pytest.raises(TypeError, match=r"Argument 'pushed' has incorrect type \(expected int, got bool\)"):
            P._pop_plot_colors(ip, True)
    frames.frame(body)


# ---- smoothing and demo data ---------------------------------------------------------------

@pytest.mark.parametrize("fn, xs, ys, s, ex, ey", [
    (P._linear_smooth, [0, 2], [0, 4], 4, [0.0, 0.5, 1.0, 1.5, 2.0], [0.0, 1.0, 2.0, 3.0, 4.0]),
    (P._linear_smooth, [0, 1, 2], [5, 6], 2, [0.0, 0.5, 1.0], [5.0, 5.5, 6.0]),
    (P._catmull_rom_spline, [0, 1, 2, 3], [0, 1, 0, 1], 2, [0.0, 1.0, 1.5, 2.0, 3.0], [0.0, 1.0, 0.5, 0.0, 1.0]),
    (P._catmull_rom_spline, [0, 1, 2], [0, 2, 0], 2, [0.0, 0.5, 1.0, 1.5, 2.0], [0.0, 1.0, 2.0, 1.0, 0.0]),
])
def test_smoothing_reference_values(fn, xs, ys, s, ex, ey):
    assert fn(xs, ys, s) == (ex, ey)


@pytest.mark.parametrize("fn", [P._linear_smooth, P._catmull_rom_spline])
@pytest.mark.parametrize("xs, ys, s", [([0, 1, 2], [3, 4], 1), ([0, 1], [3, 4], 0), ([0, 1], [3, 4], -2), ([7], [8, 9], 8)])
def test_smoothing_copy_through_keeps_elements(fn, xs, ys, s):
    ox, oy = fn(xs, ys, s)
    assert (ox, oy) == (xs, ys) and ox is not xs and type(ox[0]) is int


def test_smoothing_needs_an_exact_int():
    with pytest.raises(TypeError, match=r"Argument 'samples_per_seg' has incorrect type \(expected int, got bool\)"):
        P._linear_smooth([0, 1], [0, 1], True)
    with pytest.raises(TypeError):
        P._catmull_rom_spline([0, 1], [0, 1], 2.0)
    xs, ys = P._catmull_rom_spline(list(range(5)), [3, -1, 4, 1, 5], 4)
    assert len(xs) == 11 and (xs[0], ys[0]) == (0.0, 3.0) and xs[-2:] == [3.0, 4.0] and ys[-2:] == [1.0, 5.0]


def test_sine_wave():
    assert P.sine_wave(n=5) == ([0.0, 0.25, 0.5, 0.75, 1.0],
                                [0.0, 1.0, 1.2246467991473532e-16, -1.0, -2.4492935982947064e-16])
    for n in (1, 0, -3):
        assert P.sine_wave(n=n, phase=0.5, cycles=2) == ([0.0, 1.0], [math.sin(0.5), math.sin(2.0 * math.pi * 2 + 0.5)])
    assert set(P.sine_wave(n=4, phase=1.0, cycles=0.0)[1]) == {math.sin(1.0)}
    for bad in (5.0, True):
        with pytest.raises(TypeError, match="Argument 'n' has incorrect type"):
            P.sine_wave(n=bad)
    with pytest.raises(TypeError):
        P.sine_wave(5)
    with pytest.raises(TypeError):
        P.sine_wave(n=3, phase="x")


# ---- rendering -----------------------------------------------------------------------------

def test_without_implot_only_a_disabled_line(frames):
    binding = types.SimpleNamespace()  # a binding module that offers no ImPlot
    tile = Tile(frames, P.Plot("p", items=(P.PlotLine("a", ys=[1, 2]),)), binding=binding)
    tile.frame()
    assert frames.texts() == ["ImPlot not available in this imgui binding."]
    assert tile.state == {}


def test_every_series_kind_draws_from_every_data_form(frames):
    xs = np.linspace(0.0, 1.0, 50)
    ys = np.sin(xs * 6.0)
    forms = [ys, list(ys), tuple(ys), imgui.DoubleList(list(ys)), ys[::2]]
    items = []
    for i, f in enumerate(forms):
        items += [P.PlotLine(f"line{i}", ys=f), P.PlotLine(f"smooth{i}", ys=f, smooth=True, smooth_mode="LINEAR"),
                  P.PlotScatter(f"sc{i}", xs=xs, ys=f, color=(255, 0, 0)), P.PlotBars(f"bar{i}", ys=f),
                  P.PlotBars(f"barx{i}", xs=xs, ys=f), P.PlotHistogram(f"hist{i}", values=f, bins=-4),
                  P.PlotShaded(f"sh{i}", ys=f), P.PlotShaded(f"shx{i}", xs=xs, ys=f, ys2=f),
                  P.PlotStairs(f"st{i}", ys=f), P.PlotStairs(f"stx{i}", xs=xs, ys=f)]
    items.append("not a series")
    tile = Tile(frames, P.Plot("all", items=tuple(items), size=(600.0, 400.0)))
    before = None

    def draw():
        nonlocal before
        before = frames.stacks()
        tile.draw()
        assert frames.stacks() == before
    frames.frames(3, draw)
    assert "line0" in frames.texts()  # legend entries are drawn
    assert tile.state == {"__plot_fit_once__:3:all": True}


@pytest.mark.parametrize("item", [
    P.PlotLine("short_x", xs=[0, 1, 2, 3, 4], ys=[1, 2, 3]),
    P.PlotLine("smooth_short_y", xs=[0, 1, 2, 3, 4], ys=[1], smooth=True),
    P.PlotLine("smooth_far_below_two", ys=[1, 2, 3], smooth=True, smooth_samples=-2**70),  # counts as 2
    P.PlotScatter("short_y", xs=[0, 1, 2], ys=[1]),
    P.PlotShaded("three", xs=[0, 1, 2, 3], ys=[1, 2, 3], ys2=[0]),
    P.PlotStairs("x_longer", xs=list(range(100)), ys=[1.0]),
    P.PlotHistogram("no_finite", values=[math.nan, math.inf, -math.inf]),
    P.PlotHistogram("all_equal", values=[2.0] * 10, bins=-4),
    P.PlotHistogram("with_inf", values=[1.0, 2.0, math.inf, math.nan]),
    P.PlotHistogram("odd_rule", values=[1.0, 2.0, 3.0], bins=-9),
    P.PlotHistogram("zero_bins", values=[1.0, 2.0], bins=0),
    P.PlotLine("empty", ys=[]),
])
def test_unsafe_inputs_draw_without_failing(frames, item):
    tile = Tile(frames, P.Plot("p", items=(item,)))
    frames.frames(2, tile.draw)


@pytest.mark.parametrize("values, bins, tallest", [
    ([0.0, 0.001, 1.0], 1000, 1.0),              # more bins than values
    ([0.0, 0.0008, 0.0016, 1.0], 2000, 1.0),     # more bins than the plot has pixel columns
    ([0.0, 0.001, 1.0], 10, 2.0),
])
def test_histogram_bins_are_used_as_given(frames, values, bins, tallest):
    # The y axis fits the bars: its top is the tallest bin count.
    probe = LimitsProbe([0.0, 0.0])
    tile = Tile(frames, P.Plot("hist", items=(P.PlotHistogram("h", values=values, bins=bins),
                                              P.PlotLine("probe", xs=[0.0, 1.0], ys=probe)), size=(600.0, 300.0)))
    frames.frames(3, tile.draw)
    _, _, y0, y1 = probe.seen[-1]
    assert (y0, y1) == pytest.approx((0.0, tallest), abs=0.02)


@pytest.mark.parametrize("size", [(math.nan, 200.0), (300.0, math.inf), (-1.0, -1.0), (300.0, -5.0)])
def test_odd_sizes_draw(frames, size):
    tile = Tile(frames, P.Plot("p", items=(P.PlotLine("a", ys=[1, 2]),), size=size))
    frames.frames(2, tile.draw)


def test_legend_labels_are_text_not_formats(frames):
    tile = Tile(frames, P.Plot("p", items=(P.PlotLine("100%s %d%n", ys=[1, 2]),)))
    frames.frames(2, tile.draw)
    assert "100%s %d%n" in " ".join(frames.texts())


def test_fit_once_waits_for_data(frames):
    probe = LimitsProbe([10.0, 20.0, 30.0])
    state = {}
    plot = P.Plot("late", items=(P.PlotLine("a", xs=[100.0, 101.0, 102.0], ys=probe, y_key="ys"),))
    tile = Tile(frames, plot, state=state)
    frames.frames(2, tile.draw)
    assert "__plot_fit_once__:3:late" not in state  # nothing drawn: the fit is not spent
    state["ys"] = [10.0, 20.0, 30.0]
    plot2 = P.Plot("late", items=(P.PlotLine("a", xs=[100.0, 101.0, 102.0], ys=probe),))
    tile.widgets = [plot2]
    frames.frames(3, tile.draw)
    assert state["__plot_fit_once__:3:late"] is True
    x0, x1, y0, y1 = probe.seen[-1]
    assert (x0, x1, y0, y1) == pytest.approx((100.0, 102.0, 10.0, 30.0), abs=0.5)


def test_locked_axes_are_still_fitted_and_then_stay(frames):
    probe = LimitsProbe([5.0, 6.0])
    tile = Tile(frames, P.Plot("locked", items=(P.PlotLine("a", xs=[50.0, 60.0], ys=probe),), wheel_zoom=False,
                               size=(400.0, 300.0)))
    frames.frames(3, tile.draw)
    fitted = probe.seen[-1]
    assert fitted[:2] == pytest.approx((50.0, 60.0), abs=0.5)
    frames.drag((200, 150), (350, 250), tile.draw)
    frames.wheel(3.0, tile.draw)
    frames.frame(tile.draw)
    assert probe.seen[-1] == pytest.approx(fitted)


def test_fit_always_and_limits(frames):
    probe = LimitsProbe([1.0, 2.0])
    state = {}
    tile = Tile(frames, P.Plot("lim", items=(P.PlotLine("a", xs=[0.0, 1.0], ys=probe),), fit=False,
                               x_limits=(-10.0, 10.0), y_limits=(-1.0, 3.0)), state=state)
    frames.frames(2, tile.draw)
    assert probe.seen[-1] == pytest.approx((-10.0, 10.0, -1.0, 3.0), abs=1e-6)
    tile.widgets = [P.Plot("lim", items=(P.PlotLine("a", xs=[0.0, 1.0], ys=probe),), fit_always=True)]
    frames.frames(2, tile.draw)
    assert state == {}


def test_manual_ticks_use_the_shorter_list(frames):
    tile = Tile(frames, P.Plot("t", items=(P.PlotLine("a", xs=[0, 1, 2], ys=[0, 1, 2]),), x_ticks_manual=True,
                               x_ticks=["alpha", 7], x_tick_positions=[0.0, 1.0, 2.0], size=(500.0, 300.0)))
    frames.frames(2, tile.draw)
    texts = frames.texts()
    assert "alpha" in texts and "7" in texts


def test_redraw_only_while_the_user_interacts_with_the_plot(frames):
    tile = Tile(frames, P.Plot("r", items=(P.PlotLine("a", ys=[1, 2, 3]),), size=(400.0, 300.0)))
    frames.move(200, 150)
    frames.frames(2, tile.draw)
    assert tile.redraws == 0
    frames.press(2)
    frames.frame(tile.draw)
    assert tile.redraws == 1
    frames.release(2)
    frames.frame(tile.draw)
    tile.redraws = 0
    frames.move(700, 550)  # outside the plot
    frames.wheel(1.0, tile.draw)
    assert tile.redraws == 0
    quiet = Tile(frames, P.Plot("r", items=()), with_actions=False)
    frames.move(200, 150)
    frames.press(0)
    frames.frame(quiet.draw)
    frames.release(0)
    frames.frame(quiet.draw)


def test_a_failing_series_ends_the_plot_and_stops_later_series(frames):
    drawn = []

    def boom(ctx):
        raise KeyError("no data")

    later = P.PlotLine("later", ys=lambda c: drawn.append(1) or [1, 2])
    tile = Tile(frames, P.Plot("f", items=(P.PlotLine("first", ys=[1, 2], color=(1, 0, 0)),
                                           P.PlotLine("boom", ys=boom, color=(0, 1, 0)), later)))

    def draw():
        before = frames.stacks()
        with pytest.raises(KeyError):
            tile.draw()
        assert frames.stacks() == before
    frames.frames(2, draw)
    assert drawn == []
    assert tile.state == {"__plot_fit_once__:3:f": True}
    tile.widgets = [P.Plot("f", items=(later,))]
    frames.frame(tile.draw)  # ImPlot's plot and colour stacks were left balanced
    assert drawn == [1]


def test_the_module_loads_without_numpy():
    import os
    import subprocess
    import sys
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    code = ("import sys; sys.modules['numpy'] = None\n"
            "from quiltra.widgets import plot\n"
            "assert plot._np is None\n"
            "print(plot.PlotLine('a'))")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("smooth", [False, True])
def test_a_list_changed_in_place_is_drawn_anew(frames, smooth):
    ys = [1.0, 2.0, 3.0, 4.0]
    probe = LimitsProbe(ys)
    tile = Tile(frames, P.Plot("live", items=(P.PlotLine("a", ys=probe, smooth=smooth),), fit_always=True))
    frames.frames(3, tile.draw)
    assert probe.seen[-1][3] == pytest.approx(4.0, abs=0.01)
    ys[2] = 100.0
    frames.frames(2, tile.draw)
    assert probe.seen[-1][3] == pytest.approx(100.0, abs=1.0)
    ys.append(250.0)
    frames.frames(2, tile.draw)
    assert probe.seen[-1][3] == pytest.approx(250.0, abs=2.5)


# ---- counts and contexts that used to take the process down (each in a fresh child) -------

HUGE_COUNTS = [2**40, 2**60, 2**61, 2**62, 2**63 - 1, 2**63, 2**100]


@pytest.mark.parametrize("fn", ["_linear_smooth", "_catmull_rom_spline"])
def test_sample_counts_whose_output_cannot_be_held_raise_memory_error(tmp_path, fn):
    done = run_child(f"""
        from quiltra.widgets import plot as P
        for s in {HUGE_COUNTS}:
            try:
                P.{fn}([0.0, 1.0, 2.0, 3.0, 4.0], [0.0, 1.0, 0.0, 1.0, 0.0], s)
                print("returned")
            except MemoryError:
                print("MemoryError")
        print(P.{fn}([0, 2], [0, 4], 4))
        """, cwd=tmp_path, address_space=2 << 30)
    assert done.returncode == 0, done.stderr[-800:]
    assert done.stdout.splitlines() == ["MemoryError"] * len(HUGE_COUNTS) + [
        "([0.0, 0.5, 1.0, 1.5, 2.0], [0.0, 1.0, 2.0, 3.0, 4.0])"]


FRAME_CHILD = """
    from imgui_frames import Frames
    from widget_frames import WidgetTile
    from quiltra.widgets import plot as P
    fr = Frames(plots={plots})
    tile = WidgetTile(fr, {plot})
    try:
        fr.frame(tile.draw)
        print("=>", "drawn")
    except Exception as e:
        print("=>", type(e).__name__, e)
    tile.widgets = []
    fr.frame(tile.draw)
    print("=>", "next frame")
"""


@pytest.mark.parametrize("plot, plots, outcome", [
    # A smoothed line is resampled at most a few points per pixel column, whatever was asked for.
    ('P.Plot("p", items=(P.PlotLine("a", ys=[1.0, 2.0, 3.0, 4.0], smooth=True, smooth_samples=2**62),))', True,
     "drawn"),
    ('P.Plot("p", items=(P.PlotLine("a", ys=[1.0, 2.0, 3.0], smooth=True, smooth_samples=2**62, smooth_mode="linear"),))',
     True, "drawn"),
    ('P.Plot("p", items=(P.PlotHistogram("h", values=[1.0, 2.0, 3.0], bins=10**9),))', True, "drawn"),
    ('P.Plot("p", items=(P.PlotHistogram("h", values=[1.0, 2.0, 3.0], bins=2**31 - 1, bar_scale=0.5),))', True, "drawn"),
    ('P.Plot("p", items=(P.PlotLine("a", ys=[1.0, 2.0]),), fit=True)', False,
     "RuntimeError No current ImPlot context: call implot.CreateContext() first"),
    ('P.Plot("p", items=(P.PlotLine("a", ys=[1.0, 2.0]),), fit_always=True)', False,
     "RuntimeError No current ImPlot context: call implot.CreateContext() first"),
    ('P.Plot("p", items=(P.PlotLine("a", ys=[1.0, 2.0]),), fit=False)', False,
     "RuntimeError No current ImPlot context: call implot.CreateContext() first"),
])
def test_plots_that_could_crash_fail_cleanly_or_draw(tmp_path, plot, plots, outcome):
    # A histogram bin count has a bound far above ordinary use: a billion bins of three values
    # drew in 15 GB before.
    done = run_child(FRAME_CHILD.format(plot=plot, plots=plots), cwd=tmp_path, address_space=2 << 30)
    assert done.returncode == 0, done.stderr[-800:]
    assert [line[3:] for line in done.stdout.splitlines() if line.startswith("=> ")] == [outcome, "next frame"]


@pytest.mark.parametrize("wheel_zoom", [False, True])
@pytest.mark.parametrize("kw", [dict(fit_always=True), dict(fit=True)], ids=["fit_always", "fit_once"])
def test_the_wheel_zooms_a_fitting_frame_only_when_allowed(frames, kw, wheel_zoom):
    probe = LimitsProbe([5.0, 6.0])
    tile = Tile(frames, P.Plot("lock", items=(P.PlotLine("a", xs=[50.0, 60.0], ys=probe),), wheel_zoom=wheel_zoom,
                               size=(400.0, 300.0), **kw))
    frames.move(200, 150)
    frames.frames(3, tile.draw)
    fitted = probe.seen[-1]
    tile.state.pop("__plot_fit_once__:3:lock", None)  # the next frame fits again
    frames.wheel(3.0, tile.draw)
    if wheel_zoom:
        assert probe.seen[-1] != pytest.approx(fitted)
    else:
        assert probe.seen[-1] == pytest.approx(fitted)
        frames.frame(tile.draw)
        assert probe.seen[-1] == pytest.approx(fitted)


MUTATING_CHILD = """
    from imgui_frames import Frames
    from widget_frames import WidgetTile
    from quiltra.widgets import plot as P

    class Clears:
        # float() that empties and regrows the very list being converted.
        def __init__(self, v):
            self.v = v
        def __float__(self):
            data.clear()
            data.extend(float(i) for i in range(4096))
            return self.v

    data = [Clears(1.0), 2.0, Clears(3.0), Clears(4.0)]
    fr = Frames()
    tile = WidgetTile(fr, P.Plot("p", items=({series},)))
    try:
        fr.frame(tile.draw)
        print("=>", "drawn")
    except Exception as e:
        print("=>", type(e).__name__)
    tile.widgets = []
    fr.frame(tile.draw)
    print("=>", "next frame")
"""


@pytest.mark.parametrize("series", [
    'P.PlotLine("a", ys=data)',
    'P.PlotLine("a", xs=data, ys=[1.0, 2.0, 3.0, 4.0])',
    'P.PlotBars("a", ys=data)',
    'P.PlotBars("a", xs=data, ys=[1.0, 2.0, 3.0, 4.0])',
    'P.PlotStairs("a", ys=data)',
    'P.PlotStairs("a", xs=data, ys=[1.0, 2.0, 3.0, 4.0])',
    'P.PlotShaded("a", ys=data)',
    'P.PlotShaded("a", xs=data, ys=[1.0, 2.0, 3.0, 4.0])',
    'P.PlotShaded("a", xs=[1.0, 2.0, 3.0, 4.0], ys=[1.0, 2.0, 3.0, 4.0], ys2=data)',
    'P.PlotHistogram("a", values=data)',
    'P.PlotScatter("a", xs=data, ys=[1.0, 2.0, 3.0, 4.0])',
    'P.PlotScatter("a", xs=[1.0, 2.0, 3.0, 4.0], ys=data)',
])
def test_a_list_changed_by_its_own_elements_while_converted_is_read_as_it_was(tmp_path, series):
    # The conversion walked the list's item array while float() freed and moved it.
    done = run_child(MUTATING_CHILD.format(series=series), cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-800:]
    assert [line[3:] for line in done.stdout.splitlines() if line.startswith("=> ")] == ["drawn", "next frame"]


@pytest.mark.parametrize("series, limit", [
    ('P.PlotHistogram("h", values=[1.0, 2.0, 3.0], bins=10**9)', 2 << 30),
    ('P.PlotLine("a", ys=[1.0, 2.0])', 4 << 30),
])
@pytest.mark.parametrize("size", [(1e9, 260.0), (1e9, 1e9), (260.0, 1e9)])
def test_plots_larger_than_the_display_draw_at_most_the_display(tmp_path, series, limit, size):
    done = run_child(f"""
        from imgui_frames import Frames
        from widget_frames import WidgetTile
        from quiltra.widgets import plot as P
        import imgui
        fr = Frames()
        tile = WidgetTile(fr, P.Plot("p", items=({series},), size={size!r}))
        sizes = []
        def draw():
            tile.draw()
            r = imgui.GetItemRectSize()
            sizes.append((r.x, r.y))
        fr.frames(2, draw)
        print("=>", sizes[-1][0] <= fr.width, sizes[-1][1] <= fr.height)
        """, cwd=tmp_path, address_space=limit)
    assert done.returncode == 0, done.stderr[-800:]
    assert [line[3:] for line in done.stdout.splitlines() if line.startswith("=> ")] == ["True True"]
