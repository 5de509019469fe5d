"""Widget protocol, render context, state defaults and change delivery."""
import dataclasses
import threading

import pytest

import quiltra.widgets as widgets_pkg
from quiltra.core.callbacks import Callback, ui, bg
from quiltra.core.dispatcher import CoalescingDispatcher
from quiltra.widgets import base, basic
from quiltra.widgets.base import WidgetRenderContext, render_widget

from imgui_frames import frames  # noqa: F401  (fixture)


def make_ctx(state=None, *, dispatcher=None, entity=7, imgui=None):
    return WidgetRenderContext(imgui=imgui, theme=None, tile_id="t", entity=entity, available=(800.0, 600.0),
                               state={} if state is None else state, actions=None, dispatcher=dispatcher)


class KeyLog:
    """A dispatcher that only notes which lane and key each task was handed to."""

    def __init__(self):
        self.tasks = []

    def submit_ui(self, key, fn):
        self.tasks.append(("ui", key, fn))

    def submit_bg(self, key, fn):
        self.tasks.append(("bg", key, fn))


# ---- render context and protocol -----------------------------------------------------------

def test_context_is_a_frozen_record_with_an_optional_dispatcher():
    ctx = make_ctx()
    assert dataclasses.is_dataclass(ctx)
    assert [f.name for f in dataclasses.fields(ctx)] == [
        "imgui", "theme", "tile_id", "entity", "available", "state", "actions", "dispatcher"]
    assert WidgetRenderContext(None, None, None, 1, (0.0, 0.0), {}, None).dispatcher is None
    with pytest.raises(dataclasses.FrozenInstanceError):
        ctx.entity = 3
    with pytest.raises(TypeError):
        WidgetRenderContext(imgui=None, theme=None, tile_id=None, entity=1, available=(0, 0), state={})


def test_package_offers_context_and_render_widget():
    assert widgets_pkg.WidgetRenderContext is WidgetRenderContext
    assert widgets_pkg.render_widget is render_widget


def test_render_widget_refuses_what_cannot_draw():
    with pytest.raises(TypeError, match=r"^Object is not renderable as a widget: NoneType$"):
        render_widget(None, make_ctx())
    with pytest.raises(TypeError, match="int$"):
        render_widget(5, make_ctx())


def test_render_widget_prefers_render_and_falls_back_to_calling_the_object():
    calls = []

    class Both:
        def render(self, ctx):
            calls.append("render")

        def __call__(self, ctx):
            calls.append("call")

    class NotCallableRender:
        render = 3

        def __call__(self, ctx):
            calls.append(("call", ctx))

    ctx = make_ctx()
    render_widget(Both(), ctx)
    render_widget(NotCallableRender(), ctx)
    render_widget(lambda c: calls.append(("fn", c)), ctx)
    assert calls == ["render", ("call", ctx), ("fn", ctx)]


def test_our_widgets_are_drawn_as_their_class_says_now(frames, monkeypatch):
    """Subclasses, patched classes and replaced fields take effect, in lists and containers."""
    class Shouting(basic.Text):
        def render(self, ctx):
            frames.imgui.TextUnformatted(self.text.upper())

    class Labelled(basic.Button):
        label = property(lambda self: "from property", lambda self, value: None)

    ctx = make_ctx(imgui=frames.imgui)
    row = basic.SameLine((basic.Text("in row"),))
    items = [basic.Text("plain"), Shouting("quiet"), Labelled("ignored"), row]
    frames.frame(lambda: base._render_widget_list(items, ctx))
    assert frames.texts() == ["plain", "QUIET", "from property", "in row"]

    monkeypatch.setattr(basic.Text, "render", lambda self, c: frames.imgui.TextUnformatted("patched " + self.text))
    frames.frame(lambda: base._render_widget_list(items, ctx))
    assert frames.texts() == ["patched plain", "QUIET", "from property", "patched in row"]
    monkeypatch.undo()

    monkeypatch.setattr(basic.Text, "text", property(lambda self: "class field"), raising=False)
    frames.frame(lambda: [render_widget(w, ctx) for w in items[:1]])
    assert frames.texts() == ["class field"]


def test_render_widget_lets_drawing_errors_through():
    def boom(ctx):
        raise KeyError("x")

    with pytest.raises(KeyError):
        render_widget(boom, make_ctx())


# ---- state defaults ------------------------------------------------------------------------

class Declares:
    def __init__(self, key, default):
        self.pair = (key, default)

    def state_default_item(self):
        return self.pair

    def render(self, ctx):
        pass


@pytest.mark.parametrize("widgets, explicit, expected", [
    ([Declares(5, 1)], None, None),                                      # top level: not a str
    ([basic.SameLine([Declares(5, 1)])], None, {"5": 1}),                # container: str(key)
    ([Declares("", 1), basic.SameLine([Declares("", 2)])], None, None),  # empty keys seed nothing
    ([Declares("a", 1), basic.SameLine([Declares("a", 2)])], None, {"a": 1}),
    ([Declares("a", 1)], {"a": 9}, {"a": 9}),                            # explicit map wins
    ([basic.Text("x")], None, None),                                     # nothing declared
    ([], {}, {}),
])
def test_seed_map_collection(widgets, explicit, expected):
    assert base._collect_state_defaults(widgets, explicit) == expected


def test_seed_map_leaves_the_given_map_alone():
    explicit = {"a": 9}
    seed = base._collect_state_defaults([Declares("b", 1)], explicit)
    assert seed == {"a": 9, "b": 1} and explicit == {"a": 9}


def test_seeding_keeps_existing_entries():
    state = {"a": "mine"}
    base._seed_state_defaults(state, {"a": 1, "b": 2, "": 3, 4: 5})
    assert state == {"a": "mine", "b": 2}


# ---- change delivery -----------------------------------------------------------------------

def test_no_callback_touches_nothing():
    basic._call_on_change(None, object(), 1)   # a ctx without fields is never read
    basic._call_maybe(None, object())


def test_plain_callable_goes_to_background_lane_under_the_change_key():
    log = KeyLog()
    src = object()
    basic._call_on_change(print, make_ctx(dispatcher=log, entity=7), 1, source=src)
    basic._call_on_change(print, make_ctx(dispatcher=log, entity=7.9), 1)
    (lane, key, _), (_, key2, _) = log.tasks
    assert (lane, key) == ("bg", f"widget:7:{id(src)}:change")
    assert key2 == f"widget:7:{id(print)}:change"  # no source: the function names the key


@pytest.mark.parametrize("cb, lane, key", [
    (ui(print, key="k"), "ui", "k"),
    (Callback(print, "bg", 7), "bg", "7"),
    (Callback(print, "odd", None), "bg", None),  # any other lane text goes to the background
])
def test_callback_policy_and_own_key(cb, lane, key):
    log = KeyLog()
    src = object()
    basic._call_on_change(cb, make_ctx(dispatcher=log), 1, source=src)
    assert log.tasks[0][:2] == (lane, key or f"widget:7:{id(src)}:change")


def test_background_task_runs_on_the_worker_with_the_value():
    d = CoalescingDispatcher()
    d.start()
    try:
        seen = threading.Event()
        got = []
        basic._call_on_change(lambda v: (got.append((v, threading.current_thread().name)), seen.set()),
                              make_ctx(dispatcher=d), 42)
        assert seen.wait(10.0)
        assert got == [(42, "quiltra-bg")]
    finally:
        d.stop()


def test_without_dispatcher_the_callback_runs_at_once_and_errors_propagate():
    got = []
    basic._call_on_change(got.append, make_ctx(), 3)
    assert got == [3]
    with pytest.raises(ZeroDivisionError):
        basic._call_on_change(lambda v: 1 / 0, make_ctx(), 3)


def test_argument_form_is_chosen_by_signature():
    ctx = make_ctx()
    got = []
    basic._call_on_change(lambda c, v: got.append((c, v)), ctx, 5)
    basic._call_on_change(lambda v, extra=None: got.append(v), ctx, 6)
    assert got == [(ctx, 5), 6]
    with pytest.raises(TypeError):
        basic._call_on_change(lambda: None, ctx, 1)


def test_type_error_inside_a_callback_is_not_retried():
    runs = []

    def on_change(value):
        runs.append(value)
        raise TypeError("inside the callback")

    with pytest.raises(TypeError, match="inside the callback"):
        basic._call_on_change(on_change, make_ctx(), 1)
    assert runs == [1]

    clicks = []

    def on_click(ctx):
        clicks.append(ctx)
        raise TypeError("inside the click")

    with pytest.raises(TypeError, match="inside the click"):
        basic._call_maybe(on_click, make_ctx())
    assert len(clicks) == 1


def test_shared_callback_key_coalesces_two_widgets_on_the_ui_lane():
    d = CoalescingDispatcher()
    got = []
    cb = ui(got.append, key="k")
    ctx = make_ctx(dispatcher=d)
    basic._call_on_change(cb, ctx, "first", source=object())
    basic._call_on_change(cb, ctx, "second", source=object())
    assert got == []
    d.drain_ui()
    assert got == ["second"]


def test_call_maybe_keys_and_arguments():
    log = KeyLog()
    ctx = make_ctx(dispatcher=log)
    basic._call_maybe(ui(print, key="own"), ctx, key="click")   # explicit key beats the callback's
    basic._call_maybe(ui(print, key="own"), ctx)
    assert [(lane, key) for lane, key, _ in log.tasks] == [("ui", "click"), ("ui", "own")]
    got = []
    basic._call_maybe(lambda *a: got.append(a))                 # no context: runs now, no arguments
    basic._call_maybe(lambda: got.append("none"), ctx)          # takes nothing: called without args
    assert got == [(), "none"]
    with pytest.raises(TypeError, match=r"Argument 'key' has incorrect type \(expected str, got int\)"):
        basic._call_maybe(print, ctx, key=3)


# ---- value boxes ---------------------------------------------------------------------------

def test_value_boxes(frames):
    imgui = frames.imgui
    assert basic._mk_bool_ref(imgui, "x").val is True
    assert basic._mk_int_ref(imgui, 4).val == 4
    f = basic._mk_float_ref(imgui, 3)
    assert isinstance(f.val, float) and f.val == 3.0
    assert str(basic._mk_str_ref(imgui, "héllo", max_size=64)) == "héllo"
    assert basic._ref_val(f, "ignored") == 3.0
    for maker, bad in [(basic._mk_int_ref, True), (basic._mk_int_ref, 2.0), (basic._mk_float_ref, "1.5")]:
        with pytest.raises(TypeError):
            maker(imgui, bad)
    with pytest.raises(TypeError, match="'max_size'"):
        basic._mk_str_ref(imgui, "a", max_size=1.0)
    with pytest.raises(AttributeError):
        basic._mk_bool_ref(object(), True)
