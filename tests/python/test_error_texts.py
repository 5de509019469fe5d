"""Errors name what is wrong: the field, widget or argument and the value it got, with the same
exception type and at the same place as before (the window, the build, the frame, the click)."""
import os
import threading

import pytest

from quiltra.app import App, AppConfig
from quiltra.core.blueprint import Blueprint, Tabs, WidgetTile
from quiltra.core.dispatcher import CoalescingDispatcher
from quiltra.widgets.base import WidgetRenderContext, render_widget
from quiltra.widgets.basic import (Button, Checkbox, CollapsingHeader, ColorEdit3, ColorEdit4, Combo, ProgressBar,
                                   SameLine, SliderFloat, SliderInt, Text, TextColored)
from quiltra.widgets.list_editor import ListEditor

from imgui_frames import frames  # noqa: F401  (fixture)

needs_display = pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display")


@pytest.fixture
def make_app(tmp_path):
    made = []

    def make(**kw):
        app = App(config=AppConfig(settings_path=str(tmp_path / "settings.json"), vsync=False, **kw))
        made.append(app)
        return app
    yield make
    for app in made:
        app.shutdown()


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    got = threading.Event()

    def hook(u):
        seen.append((u.exc_type, str(u.exc_value), repr(u.object)))
        got.set()
    monkeypatch.setattr("sys.unraisablehook", hook)
    return seen, got


@needs_display
@pytest.mark.parametrize("field,value,error,text", [
    ("width", "wide", ValueError, "AppConfig.width must be an int, got 'wide'"),
    ("height", "tall", ValueError, "AppConfig.height must be an int, got 'tall'"),
    ("width", None, TypeError, "AppConfig.width must be an int, got None"),
])
def test_a_window_size_that_is_no_int_names_the_field(make_app, field, value, error, text):
    app = make_app(**{field: value})        # nothing is checked at construction
    with pytest.raises(error) as info:
        app.create_window()
    assert str(info.value) == text
    assert isinstance(info.value.__cause__, error)   # the conversion's own error stays attached


@needs_display
@pytest.mark.parametrize("widget,error,text", [
    (SliderFloat(label="Gain", key="g", default="high"), ValueError,
     "SliderFloat 'Gain' (key 'g'): default must be a float, got 'high'"),
    (SliderInt(label="Steps", key="n", default=None), TypeError,
     "SliderInt 'Steps' (key 'n'): default must be an int, got None"),
    (Combo(label="Mode", key="m", options=["a"], default_index="first"), ValueError,
     "Combo 'Mode' (key 'm'): default_index must be an int, got 'first'"),
    (ProgressBar(label="Load", key="p", default="half"), ValueError,
     "ProgressBar 'Load' (key 'p'): default must be a float, got 'half'"),
    (ColorEdit4(label="Tint", key="c", default=("red", 0, 0, 1)), ValueError,
     "ColorEdit4 'Tint' (key 'c'): default must be a sequence of floats, got ('red', 0, 0, 1)"),
])
def test_a_default_that_does_not_convert_fails_the_build_naming_widget_and_default(make_app, widget, error, text):
    app = make_app(width=320, height=240)
    with pytest.raises(error) as info:
        app.set_blueprint(Blueprint(WidgetTile(id="w", widgets=[widget]), layout=Tabs("w")))
    assert str(info.value) == text


@needs_display
def test_a_short_colour_default_fails_the_frame_naming_widget_and_default(make_app, unraisable):
    seen, _ = unraisable
    app = make_app(width=320, height=240)
    app.set_blueprint(Blueprint(WidgetTile(id="w", widgets=[ColorEdit3(label="Tint", key="c", default=(0.2,))]),
                                layout=Tabs("w")))
    app.update()
    assert (IndexError, "ColorEdit3 'Tint' (key 'c'): default must be 3 floats (r, g, b), got (0.2,)",
            "\"quiltra tile 'w'\"") in seen


def _ctx(fr, state, dispatcher):
    return WidgetRenderContext(imgui=fr.imgui, theme=None, tile_id="t", entity=1, available=(fr.width, fr.height),
                               state=state, actions=None, dispatcher=dispatcher)


def _click(fr, widget, ctx, x, y):
    def draw():
        render_widget(widget, ctx)
    fr.click(x, y, draw)


def test_a_click_callback_that_fails_on_the_worker_is_reported_against_its_button(frames, unraisable):
    seen, got = unraisable
    d = CoalescingDispatcher()
    d.start()
    try:
        button = Button(label="Launch", on_click="x")
        ctx = _ctx(frames, {}, d)
        frames.frame(lambda: render_widget(button, ctx))
        x, y = frames.find_text("Launch")
        _click(frames, button, ctx, x, y)
        assert got.wait(10)
    finally:
        d.stop()
    assert seen == [(TypeError, "'str' object is not callable", "<on_click of Button 'Launch'>")]


def test_a_change_callback_that_fails_is_reported_against_its_widget(frames, unraisable):
    seen, got = unraisable
    d = CoalescingDispatcher()
    d.start()
    try:
        state = {}
        box = Checkbox(label="Enable", key="e", on_change=42)
        ctx = _ctx(frames, state, d)
        frames.frame(lambda: render_widget(box, ctx))
        _click(frames, box, ctx, *frames.find_text("Enable"))
        assert got.wait(10)
    finally:
        d.stop()
    assert state["e"] is True
    assert seen == [(TypeError, "'int' object is not callable", "<on_change of Checkbox 'Enable' (key 'e')>")]


class Panel:
    """An application widget class: its render is an instance method."""

    def render(self, ctx):
        ctx.imgui.Text("panel")


class Banner:
    """A class whose render needs no instance is drawn as it is."""

    @staticmethod
    def render(ctx):
        ctx.imgui.Text("banner")


def _class_text(name):
    return f"{name} is a class, not a widget: pass an instance, {name}(...)"


@needs_display
@pytest.mark.parametrize("widgets,name", [
    ([Button], "Button"),
    ([Text("before"), Text], "Text"),
    ([ListEditor], "ListEditor"),
    ([Panel], "Panel"),
    ([SameLine([Text("a"), Button])], "Button"),
    ([CollapsingHeader("More", children=[Text("x"), TextColored])], "TextColored"),
])
def test_a_widget_class_in_place_of_an_instance_fails_the_frame_in_one_line(make_app, unraisable, widgets, name):
    seen, _ = unraisable
    app = make_app(width=320, height=240)
    app.set_blueprint(Blueprint(WidgetTile(id="w", widgets=widgets), layout=Tabs("w")))
    app.update()
    assert seen == [(TypeError, _class_text(name), "\"quiltra tile 'w'\"")]


@needs_display
@pytest.mark.parametrize("widgets,name", [
    ([Checkbox], "Checkbox"),
    ([SameLine([Button("ok"), SliderFloat])], "SliderFloat"),
    ([CollapsingHeader("More", children=[SameLine([ColorEdit3])])], "ColorEdit3"),
])
def test_a_value_widget_class_fails_the_build_in_one_line(make_app, widgets, name):
    app = make_app(width=320, height=240)
    with pytest.raises(TypeError) as info:
        app.set_blueprint(Blueprint(WidgetTile(id="w", widgets=widgets), layout=Tabs("w")))
    assert str(info.value) == _class_text(name)


def test_a_class_with_a_static_render_is_still_drawn(frames):
    ctx = _ctx(frames, {}, None)
    frames.frame(lambda: (render_widget(Banner, ctx), SameLine([Banner]).render(ctx)))
    assert frames.texts().count("banner") == 2
