"""Chrome context, provider protocols and the default menu and status bars, in real frames."""
import dataclasses

import pytest

import imgui
from imgui_frames import frames  # noqa: F401  (fixture)
from quiltra.chrome.context import ChromeContext
from quiltra.chrome.defaults import DefaultMenuBar, DefaultStatusBar
from quiltra.chrome.providers import MenuProvider, StatusBarProvider, TitleBarProvider
from quiltra.theme import merge_theme, theme_dark, theme_light



def make_ctx(**kw):
    calls = kw.pop("calls", [])
    base = dict(fps=60.0, active_tile_id=None, theme=theme_dark(), redraw_requested=False,
                reset_layout=lambda: calls.append("reset"), set_theme=lambda t: calls.append(t))
    base.update(kw)
    return ChromeContext(**base)


def test_context_record():
    ctx = make_ctx(active_tile_id="a")
    assert [f.name for f in dataclasses.fields(ctx)] == ["fps", "active_tile_id", "theme", "redraw_requested",
                                                          "reset_layout", "set_theme"]
    assert [f.type for f in dataclasses.fields(ctx)] == ["float", "Optional[str]", "Theme", "bool",
                                                          "Callable[[], None]", "Callable[[Theme], None]"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        ctx.fps = 1.0
    with pytest.raises(TypeError):
        ChromeContext(1.0, None, theme_dark(), False, print)
    assert ctx == ChromeContext(*[getattr(ctx, f.name) for f in dataclasses.fields(ctx)])


def test_protocols():
    for proto in (MenuProvider, StatusBarProvider, TitleBarProvider):
        with pytest.raises(TypeError):
            isinstance(object(), proto)

    class OnlyBar(StatusBarProvider):
        def render_bar(self, imgui, ctx, *, w, h):
            pass
    assert OnlyBar().height(imgui, make_ctx()) is None
    with pytest.raises(TypeError):
        StatusBarProvider.render_bar(OnlyBar(), imgui, make_ctx(), 1.0, 2.0)
    assert MenuProvider in DefaultMenuBar.__mro__ and StatusBarProvider in DefaultStatusBar.__mro__


@pytest.mark.parametrize("height_px, theme, expected", [
    (0.0, theme_dark(), 30.0),
    (0.0, theme_light(), 30.0),
    (24, theme_dark(), 24.0),
    (-5.0, theme_dark(), 30.0),
    (float("nan"), theme_dark(), 30.0),
    (0.0, object(), 28.0),
    (0.0, None, 28.0),
    (0.0, merge_theme(theme_dark(), {"status": {"height": 41.5}}), 41.5),
])
def test_status_height(height_px, theme, expected):
    assert DefaultStatusBar(height_px).height(imgui, make_ctx(theme=theme)) == expected


def draw_bar(frames, ctx, w=400.0, h=30.0, bar=None):
    bar = bar or DefaultStatusBar()
    out = {}

    def draw():
        before = frames.stacks()
        bar.render_bar(imgui, ctx, w=w, h=h)
        out["balanced"] = frames.stacks() == before
    frames.frame(draw)
    return frames.texts(), out


@pytest.mark.parametrize("fields, expected", [
    # read back from the drawn glyphs: runs of blanks show as one
    (dict(fps=60.0), ["FPS: 60.0 | Active: - | Redraw: N"]),
    (dict(fps=0.0, active_tile_id="", redraw_requested=True), ["FPS: 0.0 | Active: - | Redraw: Y"]),
    (dict(fps=1234.56, active_tile_id="view"), ["FPS: 1234.6 | Active: view | Redraw: N"]),
    (dict(fps=144.26, active_tile_id=7), ["FPS: 144.3 | Active: 7 | Redraw: N"]),
    # application text is drawn as text, never as a format string
    (dict(fps=5.0, active_tile_id="%s%n%x"), ["FPS: 5.0 | Active: %s%n%x | Redraw: N"]),
])
def test_status_bar_line(frames, fields, expected):
    texts, out = draw_bar(frames, make_ctx(**fields))
    assert texts == expected
    assert out["balanced"]


def test_status_bar_child_and_errors(frames):
    with pytest.raises(TypeError):
        DefaultStatusBar().render_bar(imgui, make_ctx(), w="wide", h=3.0)
    # an fps that cannot be formatted fails before anything is drawn, stacks stay balanced
    with pytest.raises(TypeError):
        frames.frame(lambda: DefaultStatusBar().render_bar(imgui, make_ctx(fps=None), w=100.0, h=20.0))
    with pytest.raises(AttributeError):
        frames.frame(lambda: DefaultStatusBar().render_bar(imgui, make_ctx(theme=object()), w=100.0, h=20.0))

    seen = {}

    def draw():
        DefaultStatusBar().render_bar(imgui, make_ctx(), w=321.0, h=27.0)
        seen["rect"] = imgui.GetItemRectSize()
    frames.frame(draw)
    assert (seen["rect"].x, seen["rect"].y) == (321.0, 27.0)


def menu_frame(frames, bar, ctx):
    flags = int(imgui.WindowFlags.MenuBar | imgui.WindowFlags.NoDecoration)

    def draw():
        imgui.SetNextWindowPos(imgui.Vec2(0, 0))
        imgui.SetNextWindowSize(imgui.Vec2(frames.width, frames.height))
        imgui.Begin("root", None, flags)
        if imgui.BeginMenuBar():
            bar.render(imgui, ctx)
            imgui.EndMenuBar()
        imgui.End()
    return draw


def click_prefix(frames, prefix, draw):
    """Clicks the word `prefix` in the drawn runs (menu labels on one line read back as one
    run; icon glyphs need the App's fonts, so items are found by their first word)."""
    frames.frame(draw, window=None)
    for t, x, y, w, h in frames.drawn():
        i = t.find(prefix)
        if i >= 0:
            mid = (i + len(prefix) / 2) / len(t)
            return frames.click(x + w * mid, y + h / 2, draw, window=None)
    raise AssertionError(f"{prefix!r} not drawn: {frames.texts()!r}")


def choose(frames, draw, menu, item):
    click_prefix(frames, menu, draw)
    return click_prefix(frames, item, draw)


def test_menu_items(frames):
    calls = []
    bar = DefaultMenuBar()
    draw = menu_frame(frames, bar, make_ctx(calls=calls))
    frames.frame(draw, window=None)
    assert " ".join(frames.texts()) == "View Layout Theme"
    assert bar.show_status_bar is True

    choose(frames, draw, "View", "Status Bar")
    assert bar.show_status_bar is False
    choose(frames, draw, "View", "Status Bar")
    assert bar.show_status_bar is True

    choose(frames, draw, "Layout", "Reset Layout")
    assert calls == ["reset"]
    choose(frames, draw, "Theme", "Light")
    choose(frames, draw, "Theme", "Dark")
    assert calls[1:] == [theme_light(), theme_dark()]


def test_menu_failure_leaves_stacks_balanced(frames):
    def boom(theme):
        raise KeyError("no")
    bar = DefaultMenuBar(show_status_bar=0)
    draw = menu_frame(frames, bar, make_ctx(set_theme=boom))
    with pytest.raises(KeyError):
        choose(frames, draw, "Theme", "Dark")
    # the frame helper fails a frame that left anything pushed; the next frame draws normally
    frames.frame(draw, window=None)
    assert " ".join(frames.texts()) == "View Layout Theme"
    choose(frames, draw, "View", "Status Bar")
    assert bar.show_status_bar is True
