import pytest

import imgui
from quiltra.ui.texture import TextureRef, texture_from_gl_id
from gl_window import gl_window  # noqa: F401


def test_handles_are_made_once_per_texture_and_state_and_follow_the_size(gl_window):
    state = {}
    tex = texture_from_gl_id(7, 640, 480, state=state)
    assert isinstance(tex, imgui.Texture) and (tex.texID, tex.width, tex.height) == (7, 640, 480)
    assert state["__textures__"] == {7: TextureRef(tex, 7, 640, 480)}
    assert texture_from_gl_id(7, 640, 480, state=state) is tex
    assert texture_from_gl_id(tex_id=7, w=320, h=240, state=state) is tex
    assert (tex.width, tex.height) == (320, 240)
    assert (state["__textures__"][7].w, state["__textures__"][7].h) == (320, 240)
    other = {}
    assert texture_from_gl_id(7, 320, 240, state=other) is not tex
    tex.texID = 99  # whoever changed it, the next call points it back
    texture_from_gl_id(7, 320, 240, state=state)
    assert tex.texID == 7


# A tile whose texture is deleted (a released tile, a scene framebuffer made anew) would leave its
# handle behind for good: handles of textures that no longer exist go when a new one is made.
def test_handles_of_deleted_textures_leave_the_cache(gl_window):
    from OpenGL import GL
    a, b, c = (int(t) for t in GL.glGenTextures(3))
    for t in (a, b, c):
        GL.glBindTexture(GL.GL_TEXTURE_2D, t)
    GL.glBindTexture(GL.GL_TEXTURE_2D, 0)
    state = {}
    texture_from_gl_id(a, 4, 4, state=state)
    kept = texture_from_gl_id(b, 4, 4, state=state)
    GL.glDeleteTextures(1, [a])
    texture_from_gl_id(c, 4, 4, state=state)
    assert set(state["__textures__"]) == {b, c}
    assert texture_from_gl_id(b, 4, 4, state=state) is kept
    GL.glDeleteTextures(2, [b, c])


class D(dict):
    pass


@pytest.mark.parametrize("args, kwargs, text", [
    ((7.0, 1, 1), {"state": {}}, "Argument 'tex_id' has incorrect type (expected int, got float)"),
    ((7, True, 1), {"state": {}}, "Argument 'w' has incorrect type (expected int, got bool)"),
    ((7, 1, None), {"state": {}}, "Argument 'h' has incorrect type (expected int, got NoneType)"),
    ((7, 1, 1), {"state": D()}, "Argument 'state' has incorrect type (expected dict, got D)"),
    ((7, 1), {"state": {}}, "texture_from_gl_id() takes exactly 3 positional arguments (2 given)"),
    ((7, 1, 1), {}, "texture_from_gl_id() needs keyword-only argument state"),
])
def test_argument_errors_cache_nothing(args, kwargs, text):
    with pytest.raises(TypeError) as info:
        texture_from_gl_id(*args, **kwargs)
    assert str(info.value) == text
    assert "__textures__" not in kwargs.get("state", {})


def test_a_cache_slot_that_is_not_a_dict_is_refused_and_kept():
    state = {"__textures__": [1]}
    with pytest.raises(TypeError, match="must be a dict, not list"):
        texture_from_gl_id(1, 1, 1, state=state)
    assert state == {"__textures__": [1]}
    with pytest.raises(AttributeError):
        texture_from_gl_id(1, 1, 1, state={"__textures__": None})


def test_without_a_gl_context_nothing_is_cached():
    state = {}
    with pytest.raises(RuntimeError):
        texture_from_gl_id(1, 1, 1, state=state)
    assert state == {"__textures__": {}}
