"""Long plot series drawn by the plot's pixel columns: the same pixels as the full series,
axes fitted to the whole series, memory that follows the plot and not the data, and data
errors that name the series."""
import math
from fractions import Fraction

import numpy as np
import pytest

import imgui
from quiltra.widgets import plot as P
from quiltra.widgets.base import WidgetRenderContext

from child import run_child
from plot_pixels import ink, pixels, plot_window, unmatched
from imgui_frames import frames  # noqa: F401  (fixture)
from widget_frames import WidgetTile as Tile

N = 200_000
W, H = 480, 360
CHUNK = 1000  # a series this short is drawn point by point


def walk(n, seed=1):
    return np.cumsum(np.random.default_rng(seed).standard_normal(n))


def with_gaps(ys):
    ys = ys.copy()
    ys[50_000:50_040] = np.nan
    ys[120_000] = np.nan
    return ys


def chunks(make, n):
    """The same series as short items that overlap by one point: drawn in full."""
    return [make(i, min(n, i + CHUNK + 1)) for i in range(0, n - 1, CHUNK)]


# (name, the series as one item, the same series as short items, x range shown or None)
def cases():
    ys, ys2 = walk(N), walk(N, 2) + 40.0
    xs = np.cumsum(np.random.default_rng(3).uniform(0.0, 2.0, N))
    xw = walk(N, 4) * 30.0  # unsorted x: a wandering line
    gaps = with_gaps(ys)
    red = (255, 0, 0)
    line = lambda i, j: P.PlotLine(f"c{i}", ys=ys[i:j], xs=np.arange(i, j, dtype=float), color=red)
    return [
        ("line_index", [P.PlotLine("a", ys=ys, color=red)], chunks(line, N), None),
        ("line_index_zoomed", [P.PlotLine("a", ys=ys, color=red)], chunks(line, N), (60_000.0, 95_000.0)),
        ("line_sorted_x", [P.PlotLine("a", xs=xs, ys=ys, color=red)],
         chunks(lambda i, j: P.PlotLine(f"c{i}", xs=xs[i:j], ys=ys[i:j], color=red), N), None),
        ("line_unsorted_x", [P.PlotLine("a", xs=xw, ys=ys, color=red)],
         chunks(lambda i, j: P.PlotLine(f"c{i}", xs=xw[i:j], ys=ys[i:j], color=red), N), None),
        ("line_nan_gaps", [P.PlotLine("a", ys=gaps, color=red)],
         chunks(lambda i, j: P.PlotLine(f"c{i}", xs=np.arange(i, j, dtype=float), ys=gaps[i:j], color=red), N),
         (40_000.0, 130_000.0)),
        ("stairs", [P.PlotStairs("a", xs=xs, ys=ys, color=red)],
         chunks(lambda i, j: P.PlotStairs(f"c{i}", xs=xs[i:j], ys=ys[i:j], color=red), N), (1000.0, 9000.0)),
        ("shaded_ref", [P.PlotShaded("a", ys=ys, yref=-20.0, color=red)],
         chunks(lambda i, j: P.PlotShaded(f"c{i}", xs=np.arange(i, j, dtype=float), ys=ys[i:j], yref=-20.0,
                                          color=red), N), None),
        ("shaded_two", [P.PlotShaded("a", xs=xs, ys=ys, ys2=ys2, color=red)],
         chunks(lambda i, j: P.PlotShaded(f"c{i}", xs=xs[i:j], ys=ys[i:j], ys2=ys2[i:j], color=red), N), None),
        ("scatter", [P.PlotScatter("a", xs=xw[:50_000], ys=ys[:50_000], color=red)],
         chunks(lambda i, j: P.PlotScatter(f"c{i}", xs=xw[i:j - 1], ys=ys[i:j - 1], color=red), 50_001), None),
    ]


def picture(win, items, xr, key):
    allx = np.concatenate([np.asarray(it.xs if it.xs is not None else np.arange(len(it.ys)), float) for it in items])
    ally = np.concatenate([np.asarray(it.ys, float) for it in items]
                          + [np.asarray(it.ys2, float) for it in items if getattr(it, "ys2", None) is not None])
    xr = xr or (float(np.nanmin(allx)), float(np.nanmax(allx)))
    yr = (float(np.nanmin(ally)), float(np.nanmax(ally)))
    plot = P.Plot(f"p{key}", items=tuple(items), size=(W, H), fit=False, x_limits=xr, y_limits=yr,
                  plot_flags=int(imgui.implot.PlotFlags.NoLegend | imgui.implot.PlotFlags.NoTitle))
    ctx = WidgetRenderContext(imgui=imgui, theme=None, tile_id="t", entity=1, available=(W, H), state={},
                              actions=None, dispatcher=None)
    return pixels(win, lambda: plot.render(ctx))


@pytest.fixture
def win():
    with plot_window(W, H) as w:
        yield w


@pytest.mark.parametrize("name, one, parts, xr", cases(), ids=[c[0] for c in cases()])
def test_a_long_series_draws_the_pixels_of_the_full_series(win, name, one, parts, xr):
    decimated = picture(win, one, xr, name + "_one")
    full = picture(win, parts, xr, name + "_parts")
    assert ink(full).sum() > 1000  # the series covers a good part of the plot
    # Antialiased edges may differ by a shade; no pixel of the series is off by more than one.
    assert (unmatched(decimated, full), unmatched(full, decimated)) == (0, 0)


SPIKE = 1e4


@pytest.mark.parametrize("item", [
    P.PlotLine("line", ys=np.where(np.arange(N) == 123_457, SPIKE, np.sin(np.arange(N) / 1e3))),
    P.PlotLine("line_x", xs=np.arange(N) * -0.5, ys=np.where(np.arange(N) == 7, SPIKE, np.sin(np.arange(N) / 1e3))),
    P.PlotStairs("stairs", ys=np.where(np.arange(N) == 99_999, SPIKE, 1.0)),
    P.PlotShaded("shaded", ys=np.zeros(N), ys2=np.where(np.arange(N) == 5, SPIKE, 1.0), xs=np.arange(N, dtype=float)),
    P.PlotScatter("scatter", xs=np.arange(N, dtype=float), ys=np.where(np.arange(N) == 77_777, SPIKE, 0.0)),
], ids=lambda it: it.label)
def test_the_axes_fit_to_the_whole_series(frames, item):
    seen = []

    def probe(ctx):
        ip = imgui.implot
        pos, size = ip.GetPlotPos(), ip.GetPlotSize()
        lo, hi = ip.PixelsToPlot(pos.x, pos.y + size.y), ip.PixelsToPlot(pos.x + size.x, pos.y)
        seen.append((lo.x, hi.x, lo.y, hi.y))
        return [0.0]
    tile = Tile(frames, P.Plot("fit", items=(item, P.PlotLine("probe", ys=probe)), size=(400.0, 300.0)))
    frames.frames(3, tile.draw)
    x_lo, x_hi, y_lo, y_hi = seen[-1]
    xs = np.arange(N) if item.xs is None else np.asarray(item.xs)
    assert y_hi >= SPIKE and y_lo <= 1.0
    assert x_lo <= xs.min() and x_hi >= xs.max()
    assert x_hi - x_lo < (xs.max() - xs.min()) * 1.2


BIG_CHILD = """
    import numpy as np
    import imgui
    from imgui_frames import Frames
    from widget_frames import WidgetTile
    from quiltra.widgets import plot as P
    n = 10_000_000
    ys = np.sin(np.arange(n, dtype=np.float64) / 1e5)
    ys[7_654_321] = 50.0
    xs = np.arange(n, dtype=np.float64) * 0.5
    fr = Frames()
    tile = WidgetTile(fr, P.Plot("big", items=({item},), size=(600.0, 400.0)))
    fr.frames(5, tile.draw)
    print("=>", "drawn")
    tile.widgets = [P.Plot("small", items=(P.PlotLine("a", ys=[1.0, 2.0]),))]
    fr.frames(2, tile.draw)
    print("=>", "next frames")
"""


@pytest.mark.parametrize("item", [
    'P.PlotLine("a", ys=ys)',
    'P.PlotLine("a", xs=xs, ys=ys)',
    'P.PlotLine("a", ys=ys, flags=int(imgui.implot.LineFlags.Shaded))',
    'P.PlotStairs("a", xs=xs, ys=ys)',
    'P.PlotShaded("a", xs=xs, ys=ys, ys2=-ys)',
    'P.PlotShaded("a", ys=ys)',
    'P.PlotScatter("a", xs=np.random.default_rng(1).random(n), ys=ys)',
    'P.PlotLine("a", xs=xs[:100], ys=ys[:100], smooth=True, smooth_samples=100_000)',
    'P.PlotLine("a", ys=ys[:100], smooth=True, smooth_samples=100_000, smooth_mode="linear")',
])
def test_ten_million_points_draw_within_1_gib(tmp_path, item):
    # A 10 M-point series took over 100 bytes a point in the draw list (1.1 GB here, more in a
    # window) and died under a 1 GiB limit; a 100-point line smoothed at 100000 samples a
    # segment did the same. Drawn by columns, the data's own 80 MB arrays are most of it.
    done = run_child(BIG_CHILD.format(item=item), cwd=tmp_path, address_space=1 << 30, timeout=600)
    assert done.returncode == 0, done.stderr[-800:]
    assert [line[3:] for line in done.stdout.splitlines() if line.startswith("=> ")] == ["drawn", "next frames"]


@pytest.mark.parametrize("item, state, error, message", [
    (P.PlotLine("sig", y_key="data"), {"data": [1.0, "x"]}, ValueError,
     "PlotLine 'sig': y_key 'data' does not hold numbers: could not convert string to float: 'x'"),
    (P.PlotScatter("dots", x_key="t", ys=[1.0, 2.0]), {"t": ["0", "one"]}, ValueError,
     "PlotScatter 'dots': x_key 't' does not hold numbers: could not convert string to float: 'one'"),
    (P.PlotShaded("band", xs=[0.0, 1.0], ys=[0.0, 1.0], y2_key="hi"), {"hi": [2.0, None]}, TypeError,
     "PlotShaded 'band': y2_key 'hi' does not hold numbers: float() argument must be a string or a real number,"
     " not 'NoneType'"),
    (P.PlotHistogram("h", key="v"), {"v": 5}, TypeError,
     "PlotHistogram 'h': key 'v' does not hold numbers: expected a sequence of numbers, got int"),
    (P.PlotBars("b", ys=["1", "2", "?"]), {}, ValueError,
     "PlotBars 'b': ys does not hold numbers: could not convert string to float: '?'"),
    (P.PlotStairs("s", xs=[0.0, 1.0], ys=[0.0, 1.0], x_key="x"), {"x": "ab"}, ValueError,
     "PlotStairs 's': x_key 'x' does not hold numbers: could not convert string to float: 'a'"),
    (P.PlotScatter("sensor 7", xs=[0.0, 1.0], ys=[1.0, 10**400]), {}, OverflowError,
     "PlotScatter 'sensor 7': ys holds a number too large for a float: int too large to convert to float"),
    (P.PlotLine("sig", y_key="data"), {"data": [0.5, Fraction(10**400, 3)]}, OverflowError,
     "PlotLine 'sig': y_key 'data' holds a number too large for a float: integer division result too large for a"
     " float"),
    (P.PlotLine("sig", ys=[1.0, 2.0], smooth=True, smooth_samples=2**63), {}, OverflowError,
     "PlotLine 'sig': smooth_samples is too large: int too big to convert"),
])
def test_values_that_are_not_numbers_name_the_series_and_the_key(frames, item, state, error, message):
    tile = Tile(frames, P.Plot("p", items=(item,)), state=dict(state))

    def draw():
        with pytest.raises(error) as info:
            tile.draw()
        assert str(info.value) == message
        assert isinstance(info.value.__cause__, error)
    frames.frames(2, draw)
