import numpy as np
import pytest

import imgui
from quiltra.tiles.image_tile import ImageTileCmp, build_image_tile, render_image_tile
from quiltra.theme import Theme
from gl_window import close_to, gl_window  # noqa: F401
from tiles_helpers import Reports, build_tile, render_ctx

RED, GREEN, BLUE, WHITE = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)
QUAD = np.array([[RED + (255,), GREEN + (255,)], [BLUE + (255,), WHITE + (255,)]], np.uint8)


@pytest.mark.parametrize("props, flip, tid", [
    ({}, False, None), ({"flip_y": 1, "texture_id": 0}, True, None), ({"texture_id": "12"}, False, 12),
])
def test_build_reads_props(props, flip, tid):
    world, e = build_tile(build_image_tile, props)
    cmp = world.try_get(e, ImageTileCmp)
    assert (cmp.flip_y, cmp.texture_id, cmp.size, cmp.pending_image) == (flip, tid, (0, 0), None)
    assert ImageTileCmp().flip_y is True  # the record's own default


def tile(gl, props=None, size=(200.0, 200.0), **kw):
    world, e = build_tile(build_image_tile, props)
    cmp = world.try_get(e, ImageTileCmp)
    ctx = render_ctx(world, e, gl.imgui, size=size, **kw)
    return cmp, ctx, (lambda: render_image_tile(ctx))


@pytest.mark.parametrize("flip, top_left, bottom_right", [(False, RED, WHITE), (True, BLUE, GREEN)])
def test_a_known_image_shows_its_colours_where_the_tile_is(gl_window, flip, top_left, bottom_right):
    cmp, _, draw = tile(gl_window, {"flip_y": flip})
    cmp.pending_image = QUAD
    gl_window.frame(draw)
    assert cmp.pending_image is None and cmp.size == (2, 2)
    first = cmp.texture_id
    assert close_to(gl_window.rgb(50, 50), top_left) and close_to(gl_window.rgb(150, 150), bottom_right)
    assert not close_to(gl_window.rgb(260, 50), top_left)   # outside the tile
    cmp.pending_image = np.full((4, 4), 128, np.uint8)        # grey: one channel, sampled as grey
    gl_window.frame(draw)
    assert cmp.texture_id == first and cmp.size == (4, 4)
    assert close_to(gl_window.rgb(100, 100), (128, 128, 128))


def test_the_picture_is_fitted_and_centred_on_the_content_background(gl_window):
    cmp, _, draw = tile(gl_window, size=(300.0, 200.0))
    cmp.pending_image = np.full((1, 6, 3), 255, np.uint8)     # 6:1, drawn 300 x 50 at y 75
    gl_window.frame(draw)
    bg = tuple(round(c * 255) for c in Theme().tab.content_bg[:3])
    assert close_to(gl_window.rgb(150, 100), WHITE)
    assert close_to(gl_window.rgb(150, 40), bg) and close_to(gl_window.rgb(150, 160), bg)


def test_before_any_picture_the_area_is_painted_and_nothing_is_sent(gl_window):
    got = []
    cmp, _, draw = tile(gl_window, {"on_press": got.append, "texture_id": 5})
    gl_window.move(100, 100)
    gl_window.frame(draw)
    gl_window.press()
    gl_window.frame(draw)
    bg = tuple(round(c * 255) for c in Theme().tab.content_bg[:3])
    assert close_to(gl_window.rgb(100, 100), bg) and got == []


def events_tile(gl, **kw):
    got = []
    props = {k: (lambda ev, k=k: got.append(ev)) for k in
             ("on_press", "on_release", "on_click", "on_double_click", "on_drag")}
    cmp, ctx, draw = tile(gl, props, size=(300.0, 200.0), **kw)
    cmp.pending_image = np.zeros((100, 600, 3), np.uint8)     # drawn 300 x 50 at y 75
    gl.frame(draw)
    return got, cmp, ctx, draw


@pytest.mark.parametrize("button", [0, 1, 2])
def test_a_click_gives_press_then_release_and_click_in_picture_coordinates(gl_window, button):
    got, _, _, draw = events_tile(gl_window)
    gl_window.move(75, 100)
    gl_window.frame(draw)
    gl_window.press(button)
    gl_window.frame(draw)
    gl_window.release(button)
    gl_window.frame(draw)
    assert [(e.kind, e.button) for e in got] == [("press", button), ("release", button), ("click", button)]
    e = got[0]
    assert (e.tile, e.u, e.v, e.x, e.y) == ("t", 0.25, 0.5, 150.0, 50.0)


def test_a_drag_that_started_elsewhere_gives_no_click(gl_window):
    got, _, _, draw = events_tile(gl_window)
    gl_window.move(150, 20)      # above the picture
    gl_window.frame(draw)
    gl_window.press()
    gl_window.frame(draw)
    for y in (50, 90, 100):
        gl_window.move(150, y)
        gl_window.frame(draw)
    gl_window.release()
    gl_window.frame(draw)
    assert "click" not in [e.kind for e in got] and "release" in [e.kind for e in got]


def test_blocked_input_sends_nothing(gl_window):
    got, _, ctx, draw = events_tile(gl_window, input_blocked=True)
    gl_window.move(75, 100)
    gl_window.frame(draw)
    gl_window.press()
    gl_window.frame(draw)
    gl_window.release()
    gl_window.frame(draw)
    assert got == []


def drawn_line():
    return next((t for t, *_ in imgui.inspect.DrawnText() if t.startswith("image:")), "")


def test_a_bad_image_or_callback_is_reported_once_and_the_tile_goes_on(gl_window):
    reports = Reports()
    cmp, ctx, draw = tile(gl_window, {"on_press": lambda ev: 1 / 0}, dispatcher=reports)
    bad = np.zeros((2, 2, 2), np.uint8)
    cmp.pending_image = bad
    for _ in range(3):
        gl_window.frame(draw)
    assert [str(e) for e in reports.errors] == ["unsupported channel count: 2"]
    assert cmp.pending_image is bad and cmp.size == (0, 0)
    assert drawn_line().startswith("image: ValueError: unsupported channel count")  # clipped to the tile
    cmp.pending_image = QUAD
    gl_window.frame(draw)
    assert cmp.size == (2, 2) and close_to(gl_window.rgb(50, 50), RED)
    assert drawn_line() == ""
    gl_window.move(50, 50)
    gl_window.frame(draw)
    gl_window.press()
    gl_window.frame(draw)
    assert isinstance(reports.errors[-1], ZeroDivisionError)
    gl_window.release()
    gl_window.frame(draw)   # the frame after a failing callback draws as usual
    assert close_to(gl_window.rgb(150, 150), WHITE)


from imgui_frames import frames  # noqa: E402,F401


def test_headless_without_a_picture_the_area_is_kept_and_no_event_is_sent(frames):
    got = []
    world, e = build_tile(build_image_tile, {"on_press": got.append, "on_click": got.append})
    ctx = render_ctx(world, e, frames.imgui, size=(0.5, 0.5))
    out = {}

    def draw():
        before = frames.imgui.GetCursorPos()
        render_image_tile(ctx)
        after = frames.imgui.GetCursorPos()
        out["moved"] = (after.x - before.x, after.y - before.y)
    frames.click(5, 5, draw)
    assert got == [] and frames.texts() == []
    assert out["moved"][1] >= 1.0  # the area (raised to 1 x 1) was passed over
    frames.frame(lambda: render_image_tile(render_ctx(world, 999, frames.imgui)))  # no component: nothing
