import types

import numpy as np
import pytest
from OpenGL import GL

import quiltra.integrations.vorlume  # noqa: F401  (the scene library's "glfw")
import vorlume
from vorlume.items import Box
from vorlume.items.FrameBufferObject import FBO
from quiltra.integrations.vorlume_scene_view import ensure_scene_fbo, render_scene_to_fbo
from gl_window import close_to, gl_window  # noqa: F401


def view(scene=None):
    return types.SimpleNamespace(scene=scene, fbo=None, texture_id=None, size=(0, 0))


def texture_pixels(tex, w, h):
    GL.glBindTexture(GL.GL_TEXTURE_2D, tex)
    GL.glPixelStorei(GL.GL_PACK_ALIGNMENT, 1)
    data = GL.glGetTexImage(GL.GL_TEXTURE_2D, 0, GL.GL_RGB, GL.GL_UNSIGNED_BYTE)
    GL.glBindTexture(GL.GL_TEXTURE_2D, 0)
    return np.frombuffer(data, np.uint8).reshape(h, w, 3)


def scene_on(win, **kw):
    s = vorlume.Scene(parent=types.SimpleNamespace(_window=win), visible=False, title="s")
    s.add(Box(color=(1.0, 0.5, 0.0), size=1.2))
    for k, v in kw.items():
        setattr(s, k, v)
    return s


def test_the_framebuffer_is_made_once_and_follows_the_size(gl_window):
    v = view()
    ensure_scene_fbo(v, 640, 480)
    fbo = v.fbo
    assert isinstance(fbo, FBO) and (fbo.width, fbo.height) == (640, 480)
    assert type(v.texture_id) is int and v.texture_id == fbo.rgb_texture.id and v.size == (640, 480)
    ensure_scene_fbo(v, 640, 480)
    assert v.fbo is fbo
    v.size = [800, 600]
    ensure_scene_fbo(v, 800, 600)          # a list that equals the size: no resize
    assert (fbo.width, fbo.height) == (640, 480)
    v.size = (640, 480)
    ensure_scene_fbo(v, 800, 600)
    assert (fbo.width, fbo.height) == (800, 600) and v.size == (800, 600) and v.fbo is fbo
    for w, h in ((0, 10), (10, -1)):
        ensure_scene_fbo(v, w, h)
        assert v.size == (800, 600)


@pytest.mark.parametrize("w, h, name", [(640.0, 1, "width"), (True, 1, "width"), (1, None, "height")])
def test_sizes_must_be_exactly_int(w, h, name):
    v = view()
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        ensure_scene_fbo(v, w, h)
    assert v.fbo is None


def test_a_scene_is_drawn_into_the_framebuffer_with_its_clear_colour_and_object(gl_window):
    s = scene_on(gl_window.window, bg_color=(0.2, 0.4, 0.6, 1.0))
    v = view(s)
    ensure_scene_fbo(v, 64, 48)
    render_scene_to_fbo(v)
    px = texture_pixels(v.texture_id, 64, 48)
    assert close_to(px[1, 1], (51, 102, 153)) and close_to(px[46, 62], (51, 102, 153))
    centre = px[24, 32]
    assert not close_to(centre, (51, 102, 153)) and centre[0] > centre[2]  # the orange box
    assert s._embedded_size == (64, 48) and s.deferred_flushes == 1
    assert abs(s._camera.aspect - 64 / 48) < 1e-6
    assert s.light_group.renders == 1 and s.item_group.renders == 1
    assert [light.shadow_passes for light in s.light_group] == [1]
    assert GL.glGetIntegerv(GL.GL_FRAMEBUFFER_BINDING) == 0          # the scope put the window's back
    assert list(GL.glGetIntegerv(GL.GL_VIEWPORT)) == [0, 0, gl_window.width, gl_window.height]
    assert GL.glIsEnabled(GL.GL_DEPTH_TEST) and GL.glGetBooleanv(GL.GL_DEPTH_WRITEMASK)  # left on


def test_defaults_and_no_camera(gl_window):
    class Bare:
        """A scene without bg_color whose camera is None."""
        def __init__(self, inner):
            self._camera = None
            self.light_group = inner.light_group
            self.item_group = inner.item_group

    inner = scene_on(gl_window.window)
    inner.light_group.clear()
    v = view(Bare(inner))
    ensure_scene_fbo(v, 8, 8)
    render_scene_to_fbo(v)
    assert close_to(texture_pixels(v.texture_id, 8, 8)[0, 0], (26, 26, 26))
    assert inner.light_group.renders == 1


@pytest.mark.parametrize("change", [dict(fbo=None), dict(scene=None), dict(size=(0, 0))])
def test_nothing_to_draw_writes_nothing(change):
    s = types.SimpleNamespace()
    v = view(s)
    v.fbo = object()
    v.size = (4, 4)
    for k, val in change.items():
        setattr(v, k, val)
    render_scene_to_fbo(v)  # no GL context needed: nothing is drawn
    assert not hasattr(s, "_embedded_size")


def test_a_size_of_three_raises_before_anything_is_written():
    s = types.SimpleNamespace()
    v = view(s)
    v.fbo, v.size = object(), (1, 2, 3)
    with pytest.raises(ValueError, match="too many values to unpack"):
        render_scene_to_fbo(v)
    assert not hasattr(s, "_embedded_size")


def test_a_failing_scene_leaves_the_framebuffer_scope_and_propagates(gl_window):
    class NoCamera:
        light_group = scene_on(gl_window.window).light_group
        item_group = None

    v = view(NoCamera())
    ensure_scene_fbo(v, 8, 8)
    with pytest.raises(AttributeError):
        render_scene_to_fbo(v)
    assert GL.glGetIntegerv(GL.GL_FRAMEBUFFER_BINDING) == 0
    v.scene = scene_on(gl_window.window)
    render_scene_to_fbo(v)  # the scope can be entered again


def test_objects_of_a_destroyed_window_leave_a_later_windows_objects_alone():
    import gc
    import imgui.glfw as glfw

    def window():
        glfw.DefaultWindowHints()
        glfw.WindowHint(glfw.CONTEXT_VERSION_MAJOR, 3)
        glfw.WindowHint(glfw.CONTEXT_VERSION_MINOR, 3)
        glfw.WindowHint(glfw.OPENGL_PROFILE, glfw.OPENGL_CORE_PROFILE)
        glfw.WindowHint(glfw.OPENGL_FORWARD_COMPAT, True)
        glfw.WindowHint(glfw.VISIBLE, False)
        w = glfw.CreateWindow(64, 48, "scene", None, None)
        assert w is not None, glfw.GetLastError()
        glfw.MakeContextCurrent(w)
        return w

    assert glfw.Init(), glfw.GetLastError()
    first = window()
    old = view(scene_on(first))
    ensure_scene_fbo(old, 64, 48)
    render_scene_to_fbo(old)
    glfw.DestroyWindow(first)          # the window and its context go; its objects stay unreleased
    second = window()                  # GLFW gives it the address the first one had
    try:
        new = view(scene_on(second, bg_color=(0.2, 0.4, 0.6, 1.0)))
        ensure_scene_fbo(new, 64, 48)
        render_scene_to_fbo(new)       # a fresh context's names: the numbers the first one's had
        del old
        gc.collect()                   # the first window's objects let go with the second one current
        assert GL.glGetError() == GL.GL_NO_ERROR
        assert GL.glIsTexture(new.texture_id)
        render_scene_to_fbo(new)
        px = texture_pixels(new.texture_id, 64, 48)
        assert close_to(px[1, 1], (51, 102, 153)) and px[24, 32][0] > px[24, 32][2]   # the box still drawn
    finally:
        glfw.DestroyWindow(second)
        glfw.Terminate()
