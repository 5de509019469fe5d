"""quiltra.imgui_ctx scopes in real headless frames."""
import contextlib
import dataclasses
import types
import weakref

import pytest

import imgui
import quiltra.imgui_ctx as ix
from imgui_frames import frames  # noqa: F401  (fixture)
from quiltra.theme import apply_imgui_theme, theme_dark

MENU_WINDOW = int(imgui.WindowFlags.MenuBar)

SCOPES = {
    "id": lambda: ix.id(imgui, "x"),
    "child": lambda: ix.child(imgui, "c", size=(100, 50)),
    "child_bg": lambda: ix.child(imgui, "c", size=(100, 50), bg_color=(0.1, 0.2, 0.3, 1.0)),
    "id_child": lambda: ix.id_child(imgui, 7, "c", size=[100, 50], bg_color=[0.1, 0.2, 0.3, 1.0]),
    "window": lambda: ix.window(imgui, "w", p_open=True),
    "menu_bar": lambda: ix.menu_bar(imgui),
    "menu": lambda: ix.menu(imgui, "File"),
    "style_color": lambda: ix.style_color(imgui, imgui.Col.Text, imgui.Vec4(1, 0, 0, 1)),
    "style_var": lambda: ix.style_var(imgui, imgui.StyleVar.FrameRounding, 5.0),
    "styles": lambda: ix.styles(imgui, colors=[(imgui.Col.Text, imgui.Vec4(1, 0, 0, 1)),
                                               (imgui.Col.Button, imgui.Vec4(0, 1, 0, 1))],
                                vars=((imgui.StyleVar.FrameRounding, 2.0),
                                      (imgui.StyleVar.ItemSpacing, imgui.Vec2(1, 1)),
                                      (imgui.StyleVar.Alpha, 0.5))),
    "table": lambda: ix.table(imgui, "t", 2),
}


@pytest.mark.parametrize("name", sorted(SCOPES))
def test_a_failing_body_leaves_the_stacks_balanced(frames, name):
    boom = ValueError("boom")
    with frames.open(window=None):
        imgui.Begin("host", None, MENU_WINDOW)
        if name == "menu":
            imgui.BeginMenuBar()
        before = frames.stacks()
        with pytest.raises(ValueError) as info:
            with SCOPES[name]():
                raise boom
        assert info.value is boom  # propagated unchanged
        assert frames.stacks() == before
        if name == "menu":
            imgui.EndMenuBar()
        imgui.End()


@pytest.mark.parametrize("name", ["child", "child_bg", "id_child", "window"])
def test_a_body_failing_with_pushes_left_inside_a_window_keeps_its_own_error(frames, name):
    boom = ValueError("boom")
    with frames.open(window=None):
        imgui.Begin("host", None, 0)
        before = frames.stacks()
        with pytest.raises(ValueError) as info:
            with SCOPES[name]():
                imgui.PushStyleColor(int(imgui.Col.Text), imgui.Vec4(1, 0, 0, 1))
                imgui.PushStyleVar(int(imgui.StyleVar.Alpha), 0.5)
                imgui.PushID("left")
                raise boom
        assert info.value is boom  # not an assertion about the leftovers
        assert frames.stacks() == before
        imgui.End()


@pytest.mark.parametrize("name", sorted(SCOPES))
def test_a_normal_body_leaves_the_stacks_balanced(frames, name):
    with frames.open(window=None):
        imgui.Begin("host", None, MENU_WINDOW)
        before = frames.stacks()
        with SCOPES[name]():
            imgui.Text("inside")
        assert frames.stacks() == before
        imgui.End()


def test_entry_values(frames):
    with frames.open():  # the frame window has no menu bar
        with ix.menu_bar(imgui) as opened:
            assert opened is False
        with ix.table(imgui, "t", 2) as opened:
            assert opened is True
        with ix.id(imgui, 3) as v:
            assert v is None
        with ix.window(imgui, "w") as opened:
            assert opened is True


def test_child_background_colour_is_in_force_inside_only(frames):
    with frames.open():
        outside = imgui.GetStyleColorVec4(imgui.Col.ChildBg)
        with ix.child(imgui, "c", size=(300, 200), bg_color=(0.1, 0.2, 0.3, 1.0)):
            inside = imgui.GetStyleColorVec4(imgui.Col.ChildBg)
        assert imgui.GetStyleColorVec4(imgui.Col.ChildBg) == outside
    assert tuple(inside) == pytest.approx((0.1, 0.2, 0.3, 1.0))
    assert tuple(outside) != pytest.approx((0.1, 0.2, 0.3, 1.0))


@pytest.mark.parametrize("bg", [(0.1, 0.2, 0.3), "red", [1, 2]])
def test_a_colour_the_binding_refuses_gives_no_colour_and_no_error(frames, bg):
    with frames.open():
        before = frames.stacks()
        with ix.child(imgui, "c", size=(10, 10), bg_color=bg):
            assert frames.stacks()["colors"] == before["colors"]
        assert frames.stacks() == before


def failing_begin_child(*args):
    raise RuntimeError("BeginChild failed")


@pytest.mark.parametrize("scope", [
    lambda b: ix.child(b, "c", size=(10, 10), bg_color=(1.0, 0.0, 0.0, 1.0)),
    lambda b: ix.id_child(b, "k", "c", size=(10, 10), bg_color=(1.0, 0.0, 0.0, 1.0)),
])
def test_colour_and_id_pushed_before_a_failing_begin_child_are_popped(frames, scope):
    # the real binding, but with a BeginChild that fails
    binding = types.SimpleNamespace(**{k: getattr(imgui, k) for k in dir(imgui) if not k.startswith("__")})
    binding.BeginChild = failing_begin_child
    with frames.open():
        before = frames.stacks()
        with pytest.raises(RuntimeError, match="BeginChild failed"):
            with scope(binding):
                pytest.fail("the body must not run")
        assert frames.stacks() == before


def test_a_bindings_without_col_draws_the_child_without_colour(frames):
    binding = types.SimpleNamespace(**{k: getattr(imgui, k) for k in dir(imgui) if not k.startswith("__")})
    del binding.Col
    with frames.open():
        before = frames.stacks()
        with ix.child(binding, "c", size=(10, 10), bg_color=(1.0, 0.0, 0.0, 1.0)):
            assert frames.stacks()["colors"] == before["colors"]
        assert frames.stacks() == before


def test_styles_item_that_does_not_unpack_pops_what_was_pushed(frames):
    with frames.open():
        before = frames.stacks()
        with pytest.raises(ValueError, match="too many values to unpack"):
            with ix.styles(imgui, colors=[(imgui.Col.Text, imgui.Vec4(1, 1, 1, 1)), (1, 2, 3)]):
                pytest.fail("the body must not run")
        assert frames.stacks() == before
        with pytest.raises(TypeError):
            with ix.styles(imgui, colors=[(imgui.Col.Text, imgui.Vec4(1, 1, 1, 1))], vars=5):
                pass
        assert frames.stacks() == before


def test_window_close_button_writes_the_callers_bool_ref(frames):
    p_open = imgui.BoolRef(True)
    style = {}

    def draw():
        imgui.SetNextWindowPos(imgui.Vec2(100, 100))
        imgui.SetNextWindowSize(imgui.Vec2(200, 150))
        with ix.window(imgui, "Closable", p_open=p_open):
            style["frame_pad"] = imgui.GetStyle().FramePadding
            style["font"] = imgui.GetFontSize()
    frames.frame(draw, window=None)
    pad, font = style["frame_pad"], style["font"]
    x = 100 + 200 - pad.x - font / 2
    y = 100 + pad.y + font / 2
    frames.click(x, y, draw, window=None)
    assert p_open.val is False


@pytest.mark.parametrize("call, arg", [
    (lambda: ix.child(imgui, "c", size=(1, 2), child_flags=True), "child_flags"),
    (lambda: ix.child(imgui, "c", size=(1, 2), window_flags=imgui.WindowFlags.NoMove), "window_flags"),
    (lambda: ix.window(imgui, "w", flags=imgui.WindowFlags.NoMove), "flags"),
    (lambda: ix.window(imgui, b"w"), "name"),
    (lambda: ix.menu(imgui, None), "label"),
    (lambda: ix.table(imgui, "t", 2.0), "column_count"),
    (lambda: ix.style_var(imgui, True, 1.0), "idx"),
])
def test_exact_type_checks_name_the_argument(call, arg):
    with pytest.raises(TypeError, match=rf"Argument '{arg}' has incorrect type \(expected (int|str), got "):
        call()  # refused at the call: no frame or context is needed


@pytest.mark.parametrize("call, error", [
    (lambda: ix.child(imgui, "c", size=(1, 2, 3)), TypeError),
    (lambda: ix.child(imgui, "c", size=5), TypeError),
    (lambda: ix.child(imgui, "c"), TypeError),                  # size is required
    (lambda: ix.child(imgui, "c", (1, 2)), TypeError),          # and keyword-only
    (lambda: ix.child(imgui, "c", size=("a", 1)), ValueError),  # float("a")
    (lambda: ix.child(imgui, 5, size=(1, 2, 3)), TypeError),    # size is checked before name
])
def test_size_conversion_errors(call, error):
    with pytest.raises(error):
        call()


def test_size_items_go_through_float_conversion(frames):
    with frames.open():
        with ix.child(imgui, "c", size=("30", 20)):
            assert imgui.GetWindowSize() == imgui.Vec2(30.0, 20.0)


def test_a_scope_object_is_entered_once(frames):
    with frames.open():
        scope = ix.id(imgui, "a")
        with scope:
            pass
        with pytest.raises(ValueError):
            with scope:
                pass


def raise_value_error():
    raise ValueError("body")


def window_over(ref):
    return ix.window(imgui, "w", p_open=ref)


def theme_over(theme):
    return apply_imgui_theme(imgui, theme)


# The caller's object, the scope made over it, the body, whether a frame is open, and what the
# with-statement raises. The exit fails when the body already made the matching pop.
USED_SCOPES = {
    "window-left": (lambda: imgui.BoolRef(True), window_over, lambda: None, True, None),
    "window-body-raised": (lambda: imgui.BoolRef(True), window_over, raise_value_error, True, ValueError),
    "window-exit-raised": (lambda: imgui.BoolRef(True), window_over, lambda: imgui.End(), True, RuntimeError),
    "window-entry-failed": (lambda: imgui.BoolRef(True), window_over, lambda: None, False, RuntimeError),
    "theme-left": (theme_dark, theme_over, lambda: None, True, None),
    "theme-exit-raised": (theme_dark, theme_over, lambda: imgui.PopStyleColor(1), True, RuntimeError),
    "theme-entry-failed": (lambda: dataclasses.replace(theme_dark(), accent=(1.0, 0.0, 0.0)), theme_over,
                           lambda: None, True, ValueError),
}


@pytest.mark.parametrize("make, scope_over, body, in_frame, error", USED_SCOPES.values(), ids=USED_SCOPES.keys())
def test_a_used_scope_keeps_nothing_of_its_caller(frames, make, scope_over, body, in_frame, error):
    obj = make()
    gone = weakref.ref(obj)
    scope = scope_over(obj)
    del obj
    with pytest.raises(error) if error else contextlib.nullcontext():
        with frames.open(window=None) if in_frame else contextlib.nullcontext():
            with scope:
                body()
    assert gone() is None  # while the scope object still lives
