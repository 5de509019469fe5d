import numpy as np
import pytest
from OpenGL import GL

from quiltra.integrations.image_texture import _normalize_image, ensure_image_texture, upload_image
from gl_window import gl_window  # noqa: F401


def read_texture(tex, fmt, w, h, c):
    GL.glBindTexture(GL.GL_TEXTURE_2D, tex)
    GL.glPixelStorei(GL.GL_PACK_ALIGNMENT, 1)
    data = GL.glGetTexImage(GL.GL_TEXTURE_2D, 0, fmt, GL.GL_UNSIGNED_BYTE)
    GL.glBindTexture(GL.GL_TEXTURE_2D, 0)
    return np.frombuffer(data, np.uint8).reshape(h, w, c)


def swizzle(tex):
    GL.glBindTexture(GL.GL_TEXTURE_2D, tex)
    out = [GL.glGetTexParameteriv(GL.GL_TEXTURE_2D, p) for p in (
        GL.GL_TEXTURE_SWIZZLE_R, GL.GL_TEXTURE_SWIZZLE_G, GL.GL_TEXTURE_SWIZZLE_B, GL.GL_TEXTURE_SWIZZLE_A)]
    GL.glBindTexture(GL.GL_TEXTURE_2D, 0)
    return [int(np.asarray(v).ravel()[0]) for v in out]


def test_normalize_gives_width_before_height():
    a = np.zeros((480, 640, 3), np.uint8)
    img, w, h, c = _normalize_image(a)
    assert img is a and (w, h, c) == (640, 480, 3)
    assert _normalize_image(np.zeros((2, 3), np.uint8))[1:] == (3, 2, 1)


@pytest.mark.parametrize("img, exc, text", [
    (None, TypeError, "image must be a numpy-like array with .shape"),
    ([[1, 2]], TypeError, "image must be a numpy-like array with .shape"),
    (5, TypeError, "image must be a numpy-like array with .shape"),
    (np.uint8(3), TypeError, "image must be a numpy-like array with .shape"),
    (np.zeros((2, 2, 2), np.uint8), ValueError, "unsupported channel count: 2"),
    (np.zeros((2, 2, 3, 1), np.uint8), ValueError, "unsupported image shape: (2, 2, 3, 1)"),
    (np.zeros(4, np.uint8), ValueError, "unsupported image shape: (4,)"),
])
def test_shapes_that_are_refused(img, exc, text):
    with pytest.raises(exc) as info:
        _normalize_image(img)
    assert str(info.value) == text
    with pytest.raises(exc):
        upload_image(1, img)


class Short(bytearray):
    """Bytes whose .shape claims more pixels than they hold."""
    shape = (64, 64, 4)


@pytest.mark.parametrize("img, exc, text", [
    (np.zeros((4, 4, 3), np.float32), TypeError, "uint8"),
    (np.zeros((4, 4), np.uint16), TypeError, "uint8"),
    (np.zeros((4, 8, 3), np.uint8)[:, ::2], ValueError, "C-contiguous"),
    (np.zeros((8, 4, 4), np.uint8).transpose(1, 0, 2), ValueError, "C-contiguous"),
    (np.broadcast_to(np.zeros((1, 1, 4), np.uint8), (64, 64, 4)), ValueError, "C-contiguous"),
    (Short(16), ValueError, "fewer than its shape needs"),
    (type("NoBuffer", (), {"shape": (2, 2, 3)})(), TypeError, "buffer protocol"),
])
def test_pixels_that_cannot_be_read_safely_are_refused_before_any_gl_call(img, exc, text):
    # No GL context is current here: a refusal proves nothing reached OpenGL.
    with pytest.raises(exc, match=text):
        upload_image(1, img)


@pytest.mark.parametrize("tid", [True, None, 7.0, np.int64(7)])
def test_texture_id_must_be_exactly_int(tid):
    with pytest.raises(TypeError) as info:
        upload_image(tid, np.zeros((1, 1), np.uint8))
    assert str(info.value).startswith("Argument 'texture_id' has incorrect type (expected int, got ")


def test_nothing_gl_without_a_current_context():
    with pytest.raises(RuntimeError, match="no current OpenGL context"):
        ensure_image_texture(None)
    with pytest.raises(RuntimeError, match="no current OpenGL context"):
        upload_image(1, np.zeros((1, 1), np.uint8))


def test_ensure_creates_for_none_zero_and_false_and_reuses_a_given_name(gl_window):
    made = [ensure_image_texture(v) for v in (None, 0, False)]
    assert len(set(made)) == 3 and all(type(t) is int and t > 0 for t in made)
    assert ensure_image_texture(made[0]) == made[0]
    GL.glBindTexture(GL.GL_TEXTURE_2D, made[1])
    assert GL.glGetTexParameteriv(GL.GL_TEXTURE_2D, GL.GL_TEXTURE_MIN_FILTER) == GL.GL_LINEAR
    assert GL.glGetTexParameteriv(GL.GL_TEXTURE_2D, GL.GL_TEXTURE_WRAP_T) == GL.GL_CLAMP_TO_EDGE
    GL.glBindTexture(GL.GL_TEXTURE_2D, 0)


rng = np.random.default_rng(7)


@pytest.mark.parametrize("shape, fmt, c, sw", [
    ((3, 5), GL.GL_RED, 1, [GL.GL_RED, GL.GL_RED, GL.GL_RED, GL.GL_ONE]),
    ((3, 5, 1), GL.GL_RED, 1, [GL.GL_RED, GL.GL_RED, GL.GL_RED, GL.GL_ONE]),
    ((3, 5, 3), GL.GL_RGB, 3, [GL.GL_RED, GL.GL_GREEN, GL.GL_BLUE, GL.GL_ONE]),  # 15-byte rows
    ((4, 7, 4), GL.GL_RGBA, 4, [GL.GL_RED, GL.GL_GREEN, GL.GL_BLUE, GL.GL_ALPHA]),
])
def test_upload_lands_in_the_texture_row_by_row(gl_window, shape, fmt, c, sw):
    tex = ensure_image_texture(None)
    img = rng.integers(0, 256, shape, dtype=np.uint8)
    assert upload_image(tex, img) == (shape[1], shape[0])
    back = read_texture(tex, fmt, shape[1], shape[0], c)
    assert np.array_equal(back, img.reshape(shape[0], shape[1], c))
    assert swizzle(tex) == sw
    assert GL.glGetIntegerv(GL.GL_TEXTURE_BINDING_2D) == 0


def test_one_texture_takes_successive_images_of_any_size(gl_window):
    tex = ensure_image_texture(None)
    upload_image(tex, np.full((2, 2, 3), 9, np.uint8))
    grey = np.arange(12, dtype=np.uint8).reshape(3, 4)
    assert upload_image(tex, grey) == (4, 3)
    assert np.array_equal(read_texture(tex, GL.GL_RED, 4, 3, 1)[..., 0], grey)
    assert swizzle(tex)[1] == GL.GL_RED


def too_wide_upload():
    width = int(GL.glGetIntegerv(GL.GL_MAX_TEXTURE_SIZE)) * 2
    upload_image(ensure_image_texture(None), np.zeros((1, width), np.uint8))


@pytest.mark.parametrize("call, message", [
    (too_wide_upload, r"glTexImage2D of a \d+x1 image failed with OpenGL error 0x0501$"),   # GL_INVALID_VALUE
    # a name glGenTextures never gave cannot be bound in a core profile: GL_INVALID_OPERATION
    (lambda: ensure_image_texture(987654), "^setting up texture 987654 failed with OpenGL error 0x0502$"),
])
def test_what_the_driver_refuses_raises_with_its_error_code(gl_window, call, message):
    with pytest.raises(RuntimeError, match=message):
        call()
    assert GL.glGetError() == GL.GL_NO_ERROR


# Pixel-store state that application code drawing with OpenGL can leave set: the App's uploads
# and its read-back move exactly the caller's bytes all the same, and leave that state as found.
def unpack_buffer():
    pbo = int(GL.glGenBuffers(1))
    GL.glBindBuffer(GL.GL_PIXEL_UNPACK_BUFFER, pbo)
    GL.glBufferData(GL.GL_PIXEL_UNPACK_BUFFER, 64, None, GL.GL_STREAM_DRAW)
    return GL.GL_PIXEL_UNPACK_BUFFER_BINDING, pbo


def pack_buffer():
    pbo = int(GL.glGenBuffers(1))
    GL.glBindBuffer(GL.GL_PIXEL_PACK_BUFFER, pbo)
    GL.glBufferData(GL.GL_PIXEL_PACK_BUFFER, 64, None, GL.GL_STREAM_READ)
    return GL.GL_PIXEL_PACK_BUFFER_BINDING, pbo


def store(pname, value):
    def leave():
        GL.glPixelStorei(pname, value)
        return pname, value
    return leave


UNPACK_LEFT = {
    "UNPACK_SKIP_ROWS": store(GL.GL_UNPACK_SKIP_ROWS, 100000),
    "UNPACK_ROW_LENGTH": store(GL.GL_UNPACK_ROW_LENGTH, 100000),
    "UNPACK_SKIP_PIXELS": store(GL.GL_UNPACK_SKIP_PIXELS, 7),
    "UNPACK_ALIGNMENT": store(GL.GL_UNPACK_ALIGNMENT, 8),
    "a pixel unpack buffer": unpack_buffer,
}
PACK_LEFT = {
    "PACK_SKIP_ROWS": store(GL.GL_PACK_SKIP_ROWS, 100000),
    "PACK_ALIGNMENT": store(GL.GL_PACK_ALIGNMENT, 8),
    "a pixel pack buffer": pack_buffer,
}


def defaults():
    for pname in (GL.GL_UNPACK_SKIP_ROWS, GL.GL_UNPACK_ROW_LENGTH, GL.GL_UNPACK_SKIP_PIXELS, GL.GL_PACK_SKIP_ROWS):
        GL.glPixelStorei(pname, 0)
    GL.glPixelStorei(GL.GL_UNPACK_ALIGNMENT, 4)
    GL.glPixelStorei(GL.GL_PACK_ALIGNMENT, 4)
    GL.glBindBuffer(GL.GL_PIXEL_UNPACK_BUFFER, 0)
    GL.glBindBuffer(GL.GL_PIXEL_PACK_BUFFER, 0)


def via_upload_image(img):
    tex = ensure_image_texture(None)
    upload_image(tex, img)
    return tex


def via_load_texture(img):
    import imgui
    return imgui.LoadTexture(img.tobytes(), img.shape[1], img.shape[0], 3).texID


@pytest.mark.parametrize("upload", [via_upload_image, via_load_texture])
@pytest.mark.parametrize("left", UNPACK_LEFT)
def test_uploads_read_only_the_image_whatever_unpack_state_was_left(gl_window, upload, left):
    img = rng.integers(0, 256, (3, 5, 3), dtype=np.uint8)     # 15-byte rows
    pname, value = UNPACK_LEFT[left]()
    try:
        tex = upload(img)
        if upload is via_upload_image and pname == GL.GL_UNPACK_ALIGNMENT:
            value = 1                                           # upload_image leaves its own
        assert int(GL.glGetIntegerv(pname)) == value          # the caller's state, as it left it
    finally:
        defaults()
    assert np.array_equal(read_texture(tex, GL.GL_RGB, 5, 3, 3), img)


@pytest.mark.parametrize("left", PACK_LEFT)
def test_the_read_back_writes_only_its_rectangle_whatever_pack_state_was_left(gl_window, left):
    import imgui.glfw as glfw
    GL.glClearColor(0.2, 0.4, 0.6, 1.0)
    GL.glClear(GL.GL_COLOR_BUFFER_BIT)
    pname, value = PACK_LEFT[left]()
    try:
        px = glfw.ReadPixels(0, 0, 3, 2)
        assert int(GL.glGetIntegerv(pname)) == value
    finally:
        defaults()
    assert px == bytes([51, 102, 153, 255]) * 6
