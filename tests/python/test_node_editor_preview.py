"""Value previews in real Dear ImGui frames; textures in a hidden GLFW window (Xvfb + Mesa)."""
import fractions
import gc
import json
import math
import os
import types

import numpy as np
import pytest

import imgui
import imgui.glfw as glfw
from imgui_frames import frames, headless_frames  # noqa: F401  (fixture)
from child import run_child
from quiltra.node_editor import preview as p
from quiltra.node_editor.widget import NodeGraphEditor
from quiltra.widgets.base import WidgetRenderContext


def inline(fr, value, cache=None, key="k", **kw):
    cache = {} if cache is None else cache
    fr.frame(lambda: p.render_value_inline(fr.imgui, value=value, tex_cache=cache, cache_key=key, **kw))
    return fr.texts()


def panel(fr, value, cache=None, key="k", **kw):
    cache = {} if cache is None else cache
    fr.frame(lambda: p.render_value_panel(fr.imgui, value=value, tex_cache=cache, cache_key=key, **kw))
    return fr.texts()


class Odd:
    """No JSON form; its text holds a NUL and a format directive."""

    def __str__(self):
        return "odd\x00%s%n"


# ---- classification ----------------------------------------------------------------------

@pytest.mark.parametrize("v, expected", [(3, True), (2.5, True), (np.float64(1.0), True), (True, False),
                                         ("3", False), (None, False), ([1], False), (np.int64(3), False)])
def test_is_number(v, expected):
    assert p._is_number(v) is expected


@pytest.mark.parametrize("v, expected", [
    ([1, 2], [1.0, 2.0]), ([5], None), ((), None), ([True, False], None), ([1, 2, True], None),
    ([1] * 16 + [True], [1.0] * 16 + [1.0]), ([1] * 20 + ["2.5"], [1.0] * 20 + [2.5]),
    ([[1, 2], [3, 4]], None), ("ab", None), ({"a": 1}, None), (7, None),
    (np.array([1, 2, 3]), [1.0, 2.0, 3.0]), (np.array([1.0]), None), (np.zeros((4, 2)), None),
    (np.array([True, False]), [1.0, 0.0]), (np.array(["a", "b"]), ValueError),
    ([1] * 20 + ["abc"], ValueError),
])
def test_try_series_1d(v, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            p._try_series_1d(v)
    else:
        assert p._try_series_1d(v) == expected


def test_series_limits_and_large_arrays():
    assert len(p._try_series_1d(list(range(5000)))) == 2048
    big = np.arange(10_000_000, dtype=np.float64)
    assert p._try_series_1d(big, max_points=8192) == [float(i) for i in range(8192)]
    assert p._try_series_1d(np.arange(10, dtype=np.int16)[::2]) == [0.0, 2.0, 4.0, 6.0, 8.0]
    for bad in (True, 2.0):
        with pytest.raises(TypeError):
            p._try_series_1d([1, 2], max_points=bad)


def test_try_image_spec():
    a = np.zeros((480, 640), np.uint8)
    s = p._try_image_spec(a)
    assert (s.w, s.h, s.c, s.dtype) == (640, 480, 1, "uint8") and s.fp == (640, 480, 1, "uint8", id(a))
    assert p._try_image_spec(np.zeros((480, 640, 3), np.uint8)).c == 3
    assert p._try_image_spec(np.zeros((480, 640, 2), np.uint8)) is None

    class Shaped:
        def __init__(self, shape):
            self.shape = shape
    assert p._try_image_spec(Shaped([480, 640, 4])).c == 4
    assert p._try_image_spec(Shaped((2, 2))).dtype == ""
    b = np.zeros((480, 640), np.uint8)
    assert p._try_image_spec(b).fp != s.fp
    a[0, 0] = 1
    assert p._try_image_spec(a).fp == s.fp
    with pytest.raises(Exception):
        s.w = 3


# ---- inline preview ----------------------------------------------------------------------

@pytest.mark.parametrize("value, shown", [
    ([1, 0.5, 0, 1], "(1.000, 0.500, 0.000, 1.000)"),
    ((1, 0.5, 0, 1), "(1.000, 0.500, 0.000, 1.000)"),
    ([2, 3, 4, 5], "(2.000, 3.000, 4.000, 5.000)"),
    ([1, 2], "(1.000, 2.000)"),
    ((3, -0.25), "(3.000, -0.250)"),
    ([1, 2, 3], "series[3]"),
    (list(range(5000)), "series[2048]"),
    (np.linspace(0, 1, 50), "series[50]"),
    ((True, False), "[true, false]"),
    (True, "true"), (7, "7"), (0.1, "0.1"), (1000000.0, "1e+06"), (1234567.0, "1.23457e+06"),
    (1e-05, "1e-05"), (float("nan"), "nan"),
    ("abc", '"abc"'), (None, "null"), ({"k": [1, 2.5, True, None]}, '{"k": [1, 2.5, true, null]}'),
    ({1, 2}, "{1, 2}"), ("%s%n%d", '"%s%n%d"'),
])
def test_inline_kinds(frames, value, shown):
    assert inline(frames, value) == [shown]


@pytest.mark.parametrize("value, error", [
    (10 ** 5000, "ValueError"),                 # no decimal text for it
    ([10 ** 400, 0, 0, 1], "OverflowError"),     # a colour that does not fit a float
    ([0] * 16 + ["x"], "ValueError"),            # a series element past the tested ones
    (np.array([1 + 2j, 3j]), "TypeError"),      # an array of numbers that have no float
], ids=["huge-int", "colour-overflow", "series-text", "complex-array"])
def test_values_that_cannot_be_shown_give_a_short_line(frames, value, error):
    assert inline(frames, value) == [f"preview error: {error}"]
    assert panel(frames, value) == [f"preview error: {error}"] or error in ("OverflowError",)


def test_text_is_never_a_format_string_and_never_cut_silently():
    with headless_frames(2800, 600) as frames:  # wide enough to read 240 characters back
        shown = "".join(inline(frames, Odd()))
        assert shown.startswith("odd") and "%s%n" in shown
        long = "é" * 300
        texts = inline(frames, long)
        assert texts == ['"' + "é" * 239 + "..."]
        # hovering the cut text shows the whole text in a tooltip
        x, y = frames.find_text(texts[0])
        frames.move(x, y)
        draw = lambda: p.render_value_inline(frames.imgui, value=long, tex_cache={}, cache_key="k")
        frames.frame(draw)
        frames.frame(draw)
        assert '"' + long + '"' in frames.texts()
        assert inline(frames, "x" * 238) == ['"' + "x" * 238 + '"']  # 240 characters: whole


def test_inline_argument_errors(frames):
    with frames.open():
        for kw in ({"tex_cache": None, "cache_key": "k"}, {"tex_cache": {}, "cache_key": 5},
                   {"tex_cache": {}, "cache_key": "k", "max_w": "wide"}):
            with pytest.raises(TypeError):
                p.render_value_inline(imgui, value=1, **kw)
        with pytest.raises(TypeError):
            p.render_value_inline(imgui, 1, tex_cache={}, cache_key="k")
        with pytest.raises(TypeError):
            p.cleanup_unused_textures(imgui, {}, key_prefix="7:", used_keys=frozenset())
        with pytest.raises(TypeError):
            p._render_series_tooltip(imgui, (1.0, 2.0), max_w=1.0, max_h=1.0)


def test_series_tooltip_and_json_text(frames):
    for vals, shown in (([], "series is empty"), ([1.0], "series is empty"),
                        ([1.0, math.inf], "series contains non-finite values"),
                        ([math.nan, 1.0], "series contains non-finite values")):
        frames.frame(lambda: p._render_series_tooltip(imgui, vals, max_w=50, max_h=30))
        assert frames.texts() == [shown]
    frames.frame(lambda: p._render_series_tooltip(imgui, [1.0, math.nan, 3.0], max_w=300, max_h=100))
    assert "3" in frames.texts()
    frames.frame(lambda: p._render_json_text(imgui, "a" * 10, max_inline=5))
    assert frames.texts() == ['"aaaa...']


# ---- panel preview -----------------------------------------------------------------------

def test_panel_kinds(frames):
    assert panel(frames, 3) == ["3"]
    assert panel(frames, None) == ["null"]
    assert panel(frames, "abc") == ['"abc"']
    assert panel(frames, [True, None]) == ["[", "true,", "null", "]"]
    assert panel(frames, {1, 2}) == ["{1, 2}"]
    ticks = panel(frames, [0.0, 10.0])
    assert ticks[0] == "0" and "1" in ticks and "12" in ticks and "-2" in ticks  # x 0..1, y -2.5..12.5
    assert "series contains non-finite values" in panel(frames, [1.0, -math.inf, 2.0])
    assert "series contains non-finite values" not in panel(frames, [1.0, math.nan, 2.0])
    assert "3.0" not in panel(frames, (0.1, 0.2, 0.3, 1.0))  # a plot, not a colour text


def test_panel_text_cut(frames):
    text = "y" * 5000
    shown = panel(frames, {"t": text}, max_w=100000.0)
    assert "".join(shown).endswith("...") and len("".join(shown)) < 4200
    exact = "z" * 4094  # 4096 with its quotes
    assert "".join(panel(frames, exact)) == '"' + exact + '"'


class Str(str):
    pass


class Int(int):
    pass


class Dict(dict):
    pass


def _cycle():
    v = ["x" * 300]
    v.append(v)
    return v


def _deep(n):
    v = "leaf"
    for _ in range(n):
        v = [v]
    return v


# What the text is cut from: json.dumps, or str() when the value has no JSON form anywhere
# (also past the cut), as the UTF-8 the preview draws.
def expected_text(v, indent, limit):
    try:
        t = json.dumps(v, ensure_ascii=False, **({"indent": 2} if indent else {}))
    except Exception:
        t = str(v)
    t = t.encode("utf-8", "backslashreplace").decode("utf-8")
    t = t[:limit] + "..." if len(t) > limit else t
    # The headless frames' font has Latin-1 only: what it lacks is drawn as "?", DEL as a blank.
    return "".join("?" if ord(c) > 0xFF else " " if c == "\x7f" else c for c in t)


JSON_CASES = {
    "scalars": [None, True, False, 0, -7, 2 ** 80, 1.5, -0.0, 1e16, 1e-5, 123456.789e300, math.nan, math.inf, -math.inf],
    "strings": ["plain", 'q"b\\s', "\n\r\t\b\f\x00\x1f\x7f", "é漢字🎉", "lone \ud800 surrogate", Str("sub")],
    "keys": {"s": 1, 2: 2, 2.5: 3, True: 4, False: 5, None: 6, Int(9): 7, "é\n": 8},
    "nested": {"a": [1, (2, 3), {"b": [[], {}, ()]}], "c": {"d": {"e": [None] * 3}}},
    "long list": [f"item {i} é" for i in range(2000)],
    "long string": "é" * 9000,
    "long floats": [i / 7 for i in range(3000)],
    "bool subclass": [Int(3), True],
    "set past the cut": ["x" * 50] * 200 + [{1, 2}],
    "bad key past the cut": [{"k": "v" * 40}] * 200 + [{(1, 2): 3}],
    "cycle": _cycle(),
    "dict subclass": [Dict(a=1), "x" * 5000],
    "deep": _deep(300),
    "no json": types.SimpleNamespace(a=1),
    "wide characters": "漢字🎉" * 2000,
}


@pytest.mark.parametrize("indent", [False, True], ids=["inline", "panel"])
@pytest.mark.parametrize("case", JSON_CASES)
def test_the_shown_text_is_the_cut_of_the_whole_encoding(case, indent):
    v = JSON_CASES[case]
    if indent and case == "long floats":
        pytest.skip("the panel plots a numeric list")
    with headless_frames(40000, 4000) as wide:
        if indent:
            shown = panel(wide, v, max_w=40000.0, max_h=4000.0)
            want = [line.strip() for line in expected_text(v, True, 4096).split("\n") if line.strip()]
        else:
            wide.frame(lambda: p._render_json_text(imgui, v))
            shown, want = wide.texts(), [expected_text(v, False, 240)]
    assert shown == want


@pytest.mark.parametrize("indent", [False, True], ids=["inline", "panel"])
def test_a_change_in_place_shows_at_once(indent):
    v = [f"string number {i}" for i in range(1000)]
    with headless_frames(40000, 4000) as wide:
        def shown():
            if indent:
                return "".join(panel(wide, v, max_w=40000.0, max_h=4000.0))
            wide.frame(lambda: p._render_json_text(imgui, v))
            return "".join(wide.texts())
        assert "string number 5" in shown() and "CHANGED" not in shown()
        v[5] = "CHANGED"
        assert "CHANGED" in shown()


def test_a_new_value_where_a_freed_one_was_shows_its_own_text():
    items = [f"string number {i}" for i in range(1000)]
    reused = 0
    with headless_frames(40000, 4000) as wide:
        def shown(v):
            return "".join(panel(wide, v, max_w=40000.0, max_h=4000.0))
        for attempt in range(50):
            old = list(items)
            assert "string number 5" in shown(old)
            where = id(old)
            del old
            new = list(items)                 # the same elements but one
            new[5] = f"new {attempt}"
            reused += id(new) == where
            text = shown(new)
            assert f"new {attempt}" in text and "string number 5," not in text
            del new
    assert reused, "no address was reused: the case was not tried"


def _first(v):
    v[0] = "CHANGED"


def _nested(v):
    v["items"].append("CHANGED")


def _entry(v):
    v["k0"] = "CHANGED"


@pytest.mark.parametrize("make, change", [
    (lambda: ["abcdefgh"] * 300, _first),
    (lambda: ["abcdefgh"] * 300, lambda v: v.append("CHANGED")),
    (lambda: ["abcdefgh"] * 300, lambda v: v.__setitem__(-1, "CHANGED")),
    (lambda: {"items": ["abcdefgh"] * 300}, _nested),
    (lambda: {f"k{i}": "abcdefgh" for i in range(200)}, _entry),
], ids=["first", "append", "last", "nested", "entry"])
def test_a_large_value_changed_in_place_shows_its_new_text(make, change):
    v = make()
    with headless_frames(40000, 100) as wide:                 # the whole text on one line
        def shown():
            wide.frame(lambda: p._render_json_text(imgui, v, max_inline=100000))
            return "".join(wide.texts())
        before = shown()
        assert len(before) > 2048 and "CHANGED" not in before    # large: its text is kept
        shown()
        change(v)
        assert "CHANGED" in shown()


def test_shown_text_keeps_no_value_alive(frames):
    import sys
    import weakref

    class Big:
        def __str__(self):
            return "w" * 5000
    big, obj = [f"item {i}" for i in range(1000)], Big()
    refs = sys.getrefcount(big)
    gone = weakref.ref(obj)
    for v in (big, obj):
        panel(frames, v)
        inline(frames, v)
    assert sys.getrefcount(big) == refs
    del obj, v
    gc.collect()
    assert gone() is None
    assert "w" * 10 in "".join(panel(frames, Big()))


# ---- textures (real OpenGL) --------------------------------------------------------------

needs_display = pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (scripts/test.sh starts Xvfb)")


@pytest.fixture(scope="module")
def gl_window():
    """One hidden GLFW window whose OpenGL context the texture tests upload into."""
    assert glfw.Init(), glfw.GetLastError()
    glfw.WindowHint(glfw.CONTEXT_VERSION_MAJOR, 3)
    glfw.WindowHint(glfw.CONTEXT_VERSION_MINOR, 3)
    glfw.WindowHint(glfw.OPENGL_PROFILE, glfw.OPENGL_CORE_PROFILE)
    glfw.WindowHint(glfw.VISIBLE, False)
    win = glfw.CreateWindow(64, 64, "textures")
    assert win is not None, glfw.GetLastError()
    yield win
    glfw.DestroyWindow(win)
    glfw.Terminate()


@pytest.fixture
def gl(gl_window):
    """Headless Dear ImGui frames with the window's OpenGL context current."""
    glfw.MakeContextCurrent(gl_window)
    try:
        with headless_frames() as fr:
            yield fr
    finally:
        glfw.MakeContextCurrent(None)


def image_size_after(fr, draw):
    out = {}

    def body():
        draw()
        out["size"] = (imgui.GetItemRectSize().x, imgui.GetItemRectSize().y)
    fr.frame(body)
    return out["size"]


@needs_display
def test_image_uploaded_once_per_value_and_replaced_whole(gl):
    cache = {}
    a = np.zeros((480, 640, 3), np.uint8)
    draw = lambda v, **kw: (lambda: p.render_value_inline(imgui, value=v, tex_cache=cache, cache_key="5:out", **kw))
    assert image_size_after(gl, draw(a)) == (280.0, 210.0)
    assert "640x480" in gl.texts()
    first = cache["5:out"]
    tex = first["tex"]
    assert (first["w"], first["h"], first["c"]) == (640, 480, 3) and tex.texID != 0
    a[:] = 255  # changed in place: the same picture, no upload
    image_size_after(gl, draw(a))
    assert cache["5:out"] is first
    b = np.zeros((480, 640, 3), np.uint8)
    image_size_after(gl, draw(b))
    assert cache["5:out"] is not first and tex.texID == 0 and cache["5:out"]["tex"].texID != 0
    small = np.zeros((10, 10), np.uint8)
    assert image_size_after(gl, draw(small)) == (220.0, 220.0)


@needs_display
def test_identity_reuse_never_shows_a_stale_image(gl):
    cache = {}
    previous = None
    for i in range(20):  # each new array may be given the address of the one before
        value = np.full((8, 8), i, np.uint8)
        gl.frame(lambda: p.render_value_inline(imgui, value=value, tex_cache=cache, cache_key="k"))
        assert cache["k"]["src"] is value
        if previous is not None:
            assert previous.texID == 0
        previous = cache["k"]["tex"]
        del value


@needs_display
def test_image_validation_and_failed_upload(gl):
    cache = {}

    class Fake:
        def __init__(self, shape, dtype="uint8", data=b""):
            self.shape, self.dtype, self._data = shape, dtype, data

        def tobytes(self):
            if isinstance(self._data, Exception):
                raise self._data
            return self._data

    inline(gl, np.zeros((4, 4, 3), np.float32), cache)
    assert gl.texts() == ["image preview error: TypeError"] and cache == {}
    inline(gl, Fake((2, 2, 3), data=b"12345"), cache)  # 5 bytes for 12 needed: refused before upload
    assert gl.texts() == ["image preview error: ValueError"] and cache == {}
    zero = Fake((0, 5), data=RuntimeError("must not be read"))
    inline(gl, zero, cache)
    assert gl.texts() != ["image preview error: RuntimeError"] and cache == {}
    ok = np.zeros((4, 4, 4), np.uint8)
    inline(gl, ok, cache)
    old = cache["k"]["tex"]
    inline(gl, Fake((4, 4, 4), data=RuntimeError("gone")), cache)
    assert gl.texts() == ["image preview error: RuntimeError"]
    assert old.texID == 0 and "k" not in cache  # nothing left names the freed texture
    inline(gl, ok, cache)
    assert cache["k"]["tex"].texID != 0


@needs_display
def test_image_shrinks_to_the_space_it_has(gl):
    a = np.zeros((3000, 4000, 4), np.uint8)
    cache = {}
    sizes = {}

    def draw():
        with_child = imgui.BeginChild("##narrow", imgui.Vec2(1, 200))
        p.render_value_inline(imgui, value=a, tex_cache=cache, cache_key="k")
        sizes["img"] = (imgui.GetItemRectSize().x, imgui.GetItemRectSize().y)
        imgui.EndChild()
        return with_child
    gl.frame(draw)
    gl.frame(draw)
    assert sizes["img"][0] <= 4.0 and sizes["img"][1] <= 4.0


@needs_display
@pytest.mark.parametrize("indent, kw, size", [
    (0.0, {}, (280.0, 210.0)),                       # scale 7: enlarged into the box
    (0.0, {"max_w": 0.0}, (40.0, 30.0)),             # a box of no size: the image at its own size
    (0.0, {"max_h": 0}, (40.0, 30.0)),
    (0.0, {"max_w": -5.0}, (40.0, 30.0)),
    (0.0, {"max_w": math.nan}, (40.0, 30.0)),
    (2000.0, {}, (40.0, 30.0)),                      # no width left in the window
])
def test_an_image_with_no_room_keeps_its_own_size(gl, indent, kw, size):
    a = np.zeros((30, 40, 3), np.uint8)
    cache = {}

    def draw():
        imgui.Indent(indent)                          # the next line starts past the window's edge
        p.render_value_inline(imgui, value=a, tex_cache=cache, cache_key="k", **kw)
        if indent:
            imgui.Unindent(indent)
    assert image_size_after(gl, draw) == size
    assert indent or "40x30" in gl.texts()             # (an indented line is clipped away)
    p.cleanup_unused_textures(imgui, cache, key_prefix="", used_keys=set())


@needs_display
@pytest.mark.parametrize("limit", [300, 300.0, np.float32(300), np.int64(300), fractions.Fraction(300)])
def test_panel_limits_take_any_number(gl, limit):
    cache = {}
    img = np.zeros((3000, 4000, 4), np.uint8)
    draw = lambda **kw: (lambda: p.render_value_panel(imgui, value=img, tex_cache=cache, cache_key="k", **kw))
    assert image_size_after(gl, draw(max_w=limit)) == (300.0, 225.0)
    assert image_size_after(gl, draw(max_h=limit)) == (400.0, 300.0)
    p.cleanup_unused_textures(imgui, cache, key_prefix="", used_keys=set())


@pytest.mark.parametrize("bad", ["300", b"300", bytearray(b"300"), None, [300], 300j])
@pytest.mark.parametrize("name", ["max_w", "max_h"])
def test_panel_limits_refuse_what_is_no_number(frames, name, bad):
    def draw():
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            p.render_value_panel(imgui, value=[0.0, 1.0, 4.0], tex_cache={}, cache_key="k", **{name: bad})
    frames.frame(draw)
    assert frames.texts() == []


@needs_display
def test_cleanup_functions(gl):
    textures = {}

    def tex(name):
        textures[name] = imgui.LoadTexture(b"\x00" * 4, 1, 1, 4)
        return {"tex": textures[name]}
    cache = {"7:out": tex("a"), "7:aux": tex("b"), "8:out": tex("c"), "hover:x": tex("d"), 7: tex("e"),
             "7:none": {"tex": None}, "7:num": 3}
    p.cleanup_unused_textures(imgui, cache, key_prefix="7:", used_keys={"7:out"})
    assert set(cache) == {"7:out", "8:out", "hover:x", 7}
    assert [n for n, t in textures.items() if t.texID == 0] == ["b"]

    e = NodeGraphEditor()
    ctx = WidgetRenderContext(imgui=imgui, theme=None, tile_id="t", entity=1, available=(1.0, 1.0), state={}, actions=None)
    e._cleanup_preview_textures(ctx)
    assert e._preview_textures_key(ctx) not in ctx.state
    own = e._preview_tex_cache(ctx)
    own.update({"12:out": tex("f"), "12:in": tex("g"), "120:out": tex("h"), "hover:out:12:x": tex("i"), 12: tex("j")})
    e._cleanup_preview_textures(ctx, key_prefix="12:")
    assert set(own) == {"120:out", "hover:out:12:x", 12}
    assert textures["f"].texID == textures["g"].texID == 0 and textures["h"].texID != 0
    e._cleanup_preview_textures(ctx)
    assert own == {} and all(textures[n].texID == 0 for n in "hij")
    # a cache replaced because it is no dict gives its textures back first
    ctx.state[e._preview_textures_key(ctx)] = types.MappingProxyType({"1:out": tex("k")})
    assert e._preview_tex_cache(ctx) == {} and textures["k"].texID == 0


@needs_display
def test_editor_releases_textures_it_no_longer_shows_and_when_it_goes(gl):
    e = NodeGraphEditor(show_toolbar=False, show_inspector=False)
    ctx = WidgetRenderContext(imgui=imgui, theme=None, tile_id="t", entity=1, available=(800.0, 600.0), state={}, actions=None)
    img = np.zeros((8, 8, 3), np.uint8)
    shown = ["1:out", "hover:out:1:x"]

    def frame():
        cache = e._preview_tex_cache(ctx)
        for k in shown:
            p.render_value_inline(imgui, value=img, tex_cache=cache, cache_key=k)
        e.render(ctx)
    gl.frame(frame)
    cache = e._preview_tex_cache(ctx)
    out = cache["1:out"]["tex"]
    assert "hover:out:1:x" not in cache  # no hover preview was marked as drawn
    shown = ["1:out"]
    gl.frame(frame)
    assert out.texID != 0 and cache["1:out"]["tex"] is out
    shown = []
    gl.frame(frame)
    assert out.texID != 0  # a frame's grace: drawing after the release in a frame is no churn
    gl.frame(frame)
    assert out.texID == 0 and cache == {}
    shown = ["1:out"]
    gl.frame(frame)
    last = cache["1:out"]["tex"]

    def drawn_after_render():
        e.render(ctx)
        p.render_value_inline(imgui, value=img, tex_cache=e._preview_tex_cache(ctx), cache_key="1:out")
    for _ in range(3):
        gl.frame(drawn_after_render)
        assert cache["1:out"]["tex"] is last and last.texID != 0
    e.state_key = "renamed"  # the old cache is left behind in the tile's state
    shown = []
    gl.frame(frame)
    gl.frame(frame)
    assert last.texID == 0 and cache == {}
    shown = ["1:out"]
    gl.frame(frame)
    last = e._preview_tex_cache(ctx)["1:out"]["tex"]
    del e
    gc.collect()
    assert last.texID == 0


@needs_display
def test_shown_pixels_follow_the_value_not_its_address(gl_window):
    """The preview drawn in a real window: a new array always shows its own pixels."""
    glfw.MakeContextCurrent(gl_window)
    size = 64
    glfw.SetWindowSize(gl_window, size * 4, size * 4)
    ctx = imgui.CreateContext()
    io = imgui.GetIO()
    io.IniFilename = None
    imgui.InitContextForGLFW(gl_window, "#version 330 core")
    cache = {}
    try:
        def show(value):
            for _ in range(2):
                glfw.PollEvents()
                imgui.NewFrame()
                imgui.SetNextWindowPos(imgui.Vec2(0, 0))
                imgui.SetNextWindowSize(imgui.Vec2(size * 4, size * 4))
                imgui.Begin("##px", None, int(imgui.WindowFlags.NoDecoration))
                p.render_value_inline(imgui, value=value, tex_cache=cache, cache_key="k", max_w=100.0, max_h=100.0)
                lo = imgui.GetItemRectMin()
                imgui.End()
                imgui.Render(gl_window, imgui.Vec4(0, 0, 0, 1))
                w, h = glfw.GetFramebufferSize(gl_window)
                x, y = int(lo.x) + 50, int(lo.y) + 50
                px = glfw.ReadPixels(x, h - 1 - y, 1, 1)
                glfw.SwapBuffers(gl_window)
            return tuple(px[:3])

        for colour in ((255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0)):
            img = np.zeros((4, 4, 3), np.uint8)
            img[:] = colour
            assert show(img) == colour
            del img  # the next array may take this one's address
        same = np.zeros((4, 4, 3), np.uint8)
        assert show(same) == (0, 0, 0)
        same[:] = 255  # changed in place: the picture is kept until another value arrives
        assert show(same) == (0, 0, 0)
    finally:
        p.cleanup_unused_textures(imgui, cache, key_prefix="", used_keys=set())
        imgui.Shutdown()
        imgui.DestroyContext(ctx)
        glfw.MakeContextCurrent(None)


@pytest.mark.parametrize("avail, kw, size", [
    (1000.0, {}, (820.0, 520.0)),
    (300.0, {}, (300.0, 520.0)),
    (50.0, {}, (120.0, 520.0)),
    (1000.0, {"max_w": 100.0, "max_h": 60.0}, (120.0, 120.0)),
])
def test_panel_plot_size(avail, kw, size):
    with headless_frames(1400, 900) as fr:
        out = {}

        def draw():
            imgui.BeginChild("##room", imgui.Vec2(avail, 800))  # no padding: all of it is available
            p.render_value_panel(imgui, value=[0.0, 1.0, 4.0], tex_cache={}, cache_key="k", **kw)
            r = imgui.GetItemRectSize()
            out["size"] = (r.x, r.y)
            imgui.EndChild()
        fr.frame(draw)
        fr.frame(draw)
        assert out["size"] == size


@pytest.mark.parametrize("max_w, max_h, size", [(50, 30, (120.0, 80.0)), (300, 100, (300.0, 100.0)),
                                                (math.nan, math.nan, (120.0, 80.0))])
def test_series_tooltip_plot_size(frames, max_w, max_h, size):
    out = {}

    def draw():
        p._render_series_tooltip(imgui, [2.0, 2.0, 2.0], max_w=max_w, max_h=max_h)
        r = imgui.GetItemRectSize()
        out["size"] = (r.x, r.y)
    frames.frame(draw)
    frames.frame(draw)
    assert out["size"] == size
    ticks = set(" ".join(frames.texts()).split())
    assert {"1.2", "2.8"} <= ticks and "3.2" not in ticks  # y spans 1..3 for a flat series at 2


@needs_display
def test_panel_shows_images_through_the_inline_path(gl):
    cache = {"k": "not an entry"}  # replaced on the first image, nothing to unload
    img = np.zeros((3000, 4000, 4), np.uint8)
    size = image_size_after(gl, lambda: p.render_value_panel(imgui, value=img, tex_cache=cache, cache_key="k"))
    assert size == pytest.approx((520.0 * 4000 / 3000, 520.0)) and cache["k"]["w"] == 4000
    assert "4000x3000" in gl.texts()
    p.cleanup_unused_textures(imgui, cache, key_prefix="", used_keys=set())


# ---- previews drawn outside a frame (each in a fresh child: this took the process down) ----

PREVIEW_CHILD = """
import imgui
import imgui.implot
import numpy as np
from quiltra.node_editor.preview import (_render_json_text, _render_series_tooltip, render_value_inline,
                                         render_value_panel)
{setup}
calls = [lambda v, fn=fn: fn(imgui, value=v, tex_cache={{}}, cache_key="k") for fn in (render_value_inline,
                                                                                       render_value_panel)]
calls += [lambda v: _render_json_text(imgui, v),                      # the helpers behind them
          lambda v: _render_series_tooltip(imgui, [1.0, 2.0, 3.0], max_w=120.0, max_h=80.0)]
for call in calls:
    for value in (3.5, [1.0, 2.0, 3.0], np.zeros((4, 4, 3), np.uint8), {{"a": [1, 2]}}, "text", None):
        try:
            call(value)
            print("=> drawn")
        except RuntimeError as e:
            print("=>", e)
"""

OUTSIDE_A_FRAME = {
    "no-context": ("", "No current Dear ImGui context: call CreateContext() first"),
    "before-the-first-frame": ("imgui.CreateContext(); imgui.implot.CreateContext(); imgui.GetIO().Fonts.Build()",
                               "Not inside a frame: call NewFrame() first"),
    "after-a-frame": ("imgui.CreateContext(); imgui.implot.CreateContext(); io = imgui.GetIO()\n"
                      "io.DisplaySize = imgui.Vec2(200, 200); io.Fonts.Build(); imgui.NewFrame(); imgui.Render()",
                      "Not inside a frame: call NewFrame() first"),
}


@pytest.mark.parametrize("setup, message", OUTSIDE_A_FRAME.values(), ids=OUTSIDE_A_FRAME.keys())
def test_previews_outside_a_frame_raise(tmp_path, setup, message):
    done = run_child(PREVIEW_CHILD.format(setup=setup), cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-800:]
    assert [line[3:] for line in done.stdout.splitlines() if line.startswith("=> ")] == [message] * 24
