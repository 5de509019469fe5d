import types

import pytest

import imgui
import imgui.glfw as binding
import vorlume
from vorlume.items import Box
from quiltra.tiles.scene_tile import SceneTileCmp, _instantiate_scene, build_scene_tile, render_scene_tile
from gl_window import close_to, gl_window  # noqa: F401
from tiles_helpers import Reports, build_tile, render_ctx

BG = (0.2, 0.4, 0.6, 1.0)
BG8 = (51, 102, 153)


class BoxScene(vorlume.Scene):
    def __init__(self, parent, visible=True, title=""):
        super().__init__(parent=parent, visible=visible, title=title)
        self.bg_color = BG
        self.add(Box(color=(1.0, 0.5, 0.0), size=1.2))


class Actions:
    def __init__(self):
        self.redraws = 0

    def request_redraw(self):
        self.redraws += 1


def scene_tile(gl, scene=BoxScene, size=(200.0, 150.0), **kw):
    world, e = build_tile(build_scene_tile, {"scene": scene}, title="3d", env={"window": gl.window})
    cmp = world.try_get(e, SceneTileCmp)
    actions = Actions()
    ctx = render_ctx(world, e, gl.imgui, size=size, window=gl.window, actions=actions, **kw)
    return cmp, actions, (lambda: render_scene_tile(ctx))


def test_the_scene_shows_its_clear_colour_and_its_object_in_the_tile(gl_window):
    cmp, _, draw = scene_tile(gl_window, size=(200.9, 150.2))
    gl_window.frame(draw)
    gl_window.frame(draw)
    assert cmp.size == (200, 150) and cmp.scene._window is gl_window.window
    assert close_to(gl_window.rgb(5, 5), BG8) and close_to(gl_window.rgb(195, 145), BG8)
    centre = gl_window.rgb(100, 75)
    assert not close_to(centre, BG8) and centre[0] > centre[2]
    assert not close_to(gl_window.rgb(260, 75), BG8)  # beside the tile: not the scene


def test_a_drag_orbits_the_scene_through_the_injected_glfw_state(gl_window):
    cmp, actions, draw = scene_tile(gl_window)
    cam = cmp.scene.camera
    az, dist = cam.azimuth, cam.distance
    gl_window.move(100, 75)
    gl_window.frame(draw)
    gl_window.press(0)
    gl_window.frame(draw)
    assert (cmp.input_active, cmp.input_button) == (True, 0)
    for x in (110, 130, 150):
        gl_window.move(x, 75)
        gl_window.frame(draw)
    assert cam.azimuth != az          # the scene read the left button as pressed through "glfw"
    gl_window.release(0)
    gl_window.frame(draw)
    assert (cmp.input_active, cmp.input_button) == (False, None)
    gl_window.io.AddMouseWheelEvent(0.0, 1.0)
    gl_window.frame(draw)
    assert cam.distance < dist
    kinds = [k for k, _ in cmp.scene.events]
    assert kinds[0] == "press" and "move" in kinds and kinds[-1] == "wheel"
    press = cmp.scene.events[0][1]
    assert press == (gl_window.window, binding.MOUSE_BUTTON_LEFT, binding.PRESS, 0)
    assert cmp.scene.events[-1][1] == (gl_window.window, 0.0, 1.0)
    assert actions.redraws == len(kinds)
    import quiltra.integrations.vorlume as shim
    assert shim._injected is None


def test_right_button_and_blocked_input_pass_nothing(gl_window):
    cmp, _, draw = scene_tile(gl_window)
    gl_window.move(100, 75)
    gl_window.frame(draw)
    gl_window.press(1)
    gl_window.frame(draw)
    gl_window.release(1)
    gl_window.frame(draw)
    assert cmp.scene.events == [] and cmp.input_active is False
    cmp2, _, draw2 = scene_tile(gl_window, input_blocked=True)
    cmp2.input_active, cmp2.input_button = True, 0
    gl_window.press(0)
    gl_window.frame(draw2)
    assert cmp2.scene.events == [] and (cmp2.input_active, cmp2.input_button) == (True, 0)


def test_leaving_the_image_clears_the_capture_without_a_call(gl_window):
    cmp, _, draw = scene_tile(gl_window)
    gl_window.move(100, 75)
    gl_window.frame(draw)
    gl_window.press(0)
    gl_window.frame(draw)
    gl_window.move(300, 230)
    gl_window.frame(draw)
    assert (cmp.input_active, cmp.input_button) == (False, None)
    assert [k for k, _ in cmp.scene.events] == ["press"]


def test_without_a_scene_a_hint_is_shown_and_no_framebuffer_made(gl_window):
    world, e = build_tile(build_scene_tile, {})
    cmp = world.try_get(e, SceneTileCmp)
    gl_window.frame(lambda: render_scene_tile(render_ctx(world, e, imgui)))
    # (the window is narrower than the hint: only what fits is drawn)
    assert [t for t, *_ in imgui.inspect.DrawnText()][0].startswith("SceneTile: no scene (set TileSpec.props")
    assert cmp.fbo is None


class NoStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize("error, line", [
    (RuntimeError("scene broke"), "scene: RuntimeError: scene broke"),
    (NoStr(), "scene: NoStr"),                 # an error that cannot be put in words still shows
], ids=["message", "str that raises"])
def test_a_failing_scene_is_reported_once_and_the_tile_goes_on(gl_window, error, line):
    class Broken(BoxScene):
        fail = True

        def flush_deferred_deletes(self):
            if self.fail:
                raise error

    reports = Reports()
    cmp, _, draw = scene_tile(gl_window, scene=Broken, dispatcher=reports)
    for _ in range(3):
        gl_window.frame(draw)
    assert reports.errors == [error]
    assert line in [t for t, *_ in imgui.inspect.DrawnText()]
    cmp.scene.fail = False
    gl_window.frame(draw)
    assert close_to(gl_window.rgb(5, 5), BG8)


def test_build_needs_a_window_once_a_scene_is_named():
    from quiltra.core.world import World
    world = World()
    with pytest.raises(RuntimeError) as info:
        build_tile(build_scene_tile, {"scene": BoxScene}, world=world)
    assert str(info.value) == ("SceneTile requires build env['window'] (call App.set_blueprint after window "
                               "creation).")
    assert world.create() == 2


WIN = object()
PARENT = types.SimpleNamespace(_window=WIN)


class Ready:
    _window = WIN


class KwAll:
    def __init__(self, parent, visible, title):
        self.args = (parent, visible, title)
        self._window = parent._window


class KwShort:
    def __init__(self, parent, title):
        self.args = (parent, title)


class NoArgs:
    def __init__(self):
        self.args = ()


def test_instantiation_forms():
    ready = Ready()
    assert _instantiate_scene(ready, name="n", parent=PARENT) is ready
    assert _instantiate_scene(KwAll, name="n", parent=PARENT).args == (PARENT, False, "n")
    assert _instantiate_scene(KwShort, name="n", parent=PARENT).args == (PARENT, "n")
    assert _instantiate_scene(NoArgs, name="n", parent=PARENT).args == ()
    assert _instantiate_scene(lambda p: ("factory", p), name="n", parent=PARENT) == ("factory", PARENT)
    assert _instantiate_scene(lambda: "bare", name="n", parent=PARENT) == "bare"


def test_a_constructor_runs_once_and_its_own_type_error_is_not_retried():
    runs = []

    class Fails:
        def __init__(self, parent, visible, title):
            runs.append(1)
            raise TypeError("inside the constructor")

    with pytest.raises(TypeError, match="inside the constructor"):
        _instantiate_scene(Fails, name="n", parent=PARENT)
    assert runs == [1]


@pytest.mark.parametrize("spec, text", [
    (None, "SceneTile 'n' is missing `scene`."),
    (type("Other", (), {"_window": object()})(), "SceneTile 'n' created an vorlume Scene with a different GLFW "
     "window/context. Pass a Scene subclass or factory that uses the provided parent."),
])
def test_instantiation_errors(spec, text):
    with pytest.raises(ValueError) as info:
        _instantiate_scene(spec, name="n", parent=PARENT)
    assert str(info.value) == text


def test_name_must_be_str_and_a_plain_object_is_no_scene():
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        _instantiate_scene(Ready(), name=3, parent=PARENT)
    with pytest.raises(TypeError):
        _instantiate_scene(object(), name="n", parent=PARENT)


from imgui_frames import frames  # noqa: E402,F401


def test_headless_a_scene_that_cannot_draw_is_reported_once_and_frames_go_on(frames):
    """Without an OpenGL context the framebuffer cannot be made: one report, one line, no crash."""
    world, e = build_tile(build_scene_tile, {"scene": Ready()}, env={"window": WIN})
    reports = Reports()
    ctx = render_ctx(world, e, frames.imgui, dispatcher=reports)
    frames.frames(3, lambda: render_scene_tile(ctx))
    assert [str(x) for x in reports.errors] == ["vorlume: no current OpenGL context"]
    assert frames.texts() == ["scene: RuntimeError: vorlume: no current OpenGL context"]
    frames.frame(lambda: render_scene_tile(render_ctx(world, 999, frames.imgui)))
    assert frames.texts() == []


def test_a_failing_event_is_shown_over_the_picture_until_the_scene_handles_one(gl_window):
    class Touchy(BoxScene):
        def wheelEvent(self, window, dx, dy):
            raise KeyError("wheel")

    reports = Reports()
    cmp, _, draw = scene_tile(gl_window, scene=Touchy, dispatcher=reports)
    gl_window.move(100, 75)
    gl_window.frame(draw)
    for _ in range(2):
        gl_window.io.AddMouseWheelEvent(0.0, 1.0)
        gl_window.frame(draw)
    gl_window.frame(draw)
    assert [type(e) for e in reports.errors] == [KeyError]
    assert "wheelEvent: KeyError: 'wheel'" in [t for t, *_ in imgui.inspect.DrawnText()]
    gl_window.press(0)
    gl_window.frame(draw)
    gl_window.release(0)
    gl_window.frame(draw)
    assert close_to(gl_window.rgb(5, 5), BG8)
