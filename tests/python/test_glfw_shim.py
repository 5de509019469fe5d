import subprocess
import sys

import pytest

import imgui.glfw as binding
import quiltra.integrations.vorlume as shim
from gl_window import gl_window  # noqa: F401


def test_importing_glfw_gives_the_shim_and_constants_come_from_the_binding():
    import glfw
    assert glfw is shim and sys.modules["glfw"] is shim
    assert (shim.TRUE, shim.FALSE) == (1, 0)
    assert shim.PRESS == binding.PRESS and shim.MOUSE_BUTTON_MIDDLE == binding.MOUSE_BUTTON_MIDDLE
    assert shim.GetKey is binding.GetKey  # a binding function without a lowercase wrapper
    with pytest.raises(AttributeError):
        shim.NO_SUCH_NAME
    assert shim._injected is None


def test_a_glfw_module_already_in_use_is_kept_with_a_warning():
    code = ("import sys, types, warnings\n"
            "sys.path.insert(0, sys.argv[1])\n"
            "real = types.ModuleType('glfw')\n"
            "sys.modules['glfw'] = real\n"
            "with warnings.catch_warnings(record=True) as w:\n"
            "    warnings.simplefilter('always')\n"
            "    import quiltra.integrations.vorlume as shim\n"
            "assert sys.modules['glfw'] is real\n"
            "assert 'already imported' in str(w[0].message)\n")
    import os
    import quiltra
    pydir = os.path.dirname(quiltra.__file__)
    subprocess.run([sys.executable, "-c", code, pydir], check=True)


def test_queries_inside_and_outside_injection_scopes(gl_window):
    win = gl_window.window
    left, middle, press, release = (binding.MOUSE_BUTTON_LEFT, binding.MOUSE_BUTTON_MIDDLE, binding.PRESS,
                                    binding.RELEASE)
    real = binding.GetCursorPos(win)
    assert shim.get_cursor_pos(win) == real
    assert shim.get_mouse_button(win, left) == binding.GetMouseButton(win, left)
    assert type(shim.get_key(win, binding.KEY_A)) is int
    buttons = {left: press}
    with shim.inject_input(window=win, cursor_pos=(3, 4), mouse_buttons=buttons, keys={}) as got:
        assert got is None
        buttons[left] = release  # the scope holds its own copy
        assert shim.get_cursor_pos(win) == (3.0, 4.0) and type(shim.get_cursor_pos(win)[0]) is float
        assert shim.get_mouse_button(win, left) == press
        assert shim.get_mouse_button(win, middle) == release
        assert shim.get_key(win, binding.KEY_LEFT_SHIFT) == release
        with pytest.raises(ZeroDivisionError):
            with shim.inject_input(window=win, cursor_pos=[7.5, 8], mouse_buttons={}, keys={binding.KEY_A: press}):
                assert shim.get_cursor_pos(win) == (7.5, 8.0) and shim.get_key(win, binding.KEY_A) == press
                assert shim.get_mouse_button(win, left) == release
                1 / 0
        assert shim.get_cursor_pos(win) == (3.0, 4.0)  # the outer scope is back
    assert shim._injected is None and shim.get_cursor_pos(win) == real


def test_the_injection_answers_only_for_the_very_window_object():
    class Eq:
        def __eq__(self, other):
            return True
        __hash__ = object.__hash__

    a, b = Eq(), Eq()
    with shim.inject_input(window=a, cursor_pos=(1, 2), mouse_buttons={}, keys={}):
        assert shim.get_cursor_pos(a) == (1.0, 2.0)
        with pytest.raises(TypeError):  # b goes to the binding, which wants a real window
            shim.get_cursor_pos(b)


class D(dict):
    pass


@pytest.mark.parametrize("kw", [
    dict(cursor_pos=(1, 2, 3)), dict(cursor_pos=5), dict(cursor_pos=("x", 1)),
    dict(mouse_buttons=None), dict(mouse_buttons=D()), dict(keys=D()),
])
def test_bad_injection_arguments_raise_at_the_call_and_change_nothing(kw):
    args = dict(window=object(), cursor_pos=(0, 0), mouse_buttons={}, keys={})
    args.update(kw)
    with pytest.raises((TypeError, ValueError)):
        shim.inject_input(**args)
    assert shim._injected is None
    with pytest.raises(TypeError):
        shim.inject_input(object(), (0, 0), {}, {})


@pytest.mark.parametrize("call, name", [
    (lambda: shim.get_mouse_button(None, True), "button"),
    (lambda: shim.get_key(None, 1.0), "key"),
    (lambda: shim.window_hint(True, 1), "hint"),
    (lambda: shim.create_window(1.0, 2, "t", None, None), "width"),
    (lambda: shim.create_window(1, 2, b"t", None, None), "title"),
    (lambda: shim.swap_interval(False), "interval"),
])
def test_exact_type_checks(call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call()


@pytest.fixture
def app_window(tmp_path):
    from quiltra.app import App, AppConfig
    app = App(config=AppConfig(settings_path=str(tmp_path / "settings.json"), width=200, height=150, vsync=False))
    try:
        app.create_window()
        yield app._window
    finally:
        app.shutdown()


def test_only_the_toolkit_window_is_spared(app_window):
    toolkit = app_window
    binding.DefaultWindowHints()
    binding.WindowHint(binding.VISIBLE, False)
    other = binding.CreateWindow(64, 64, "other", None, None)   # made by the application, not the shim
    seen = []
    binding.SetWindowSizeCallback(toolkit, lambda *a: seen.append("toolkit's own"))
    assert shim.set_window_size_callback(toolkit, lambda *a: seen.append("shim on toolkit")) is None
    cb = lambda win, w, h: seen.append(("other", win is other, w, h))
    assert shim.set_window_size_callback(other, cb) is None
    binding.SetWindowSize(toolkit, 220, 160)
    binding.SetWindowSize(other, 80, 70)
    for _ in range(100):                 # events come in order: the toolkit window's first
        binding.WaitEventsTimeout(0.05)
        if any(isinstance(s, tuple) for s in seen):
            break
    assert seen == ["toolkit's own", ("other", True, 80, 70)]

    shim.destroy_window(toolkit)
    shim.terminate()
    assert binding.GetWindowSize(toolkit) == (220, 160)   # window and GLFW still alive
    assert shim.init() is True and shim.window_should_close(toolkit) is False
    shim.set_window_should_close(toolkit, 0)
    assert binding.WindowShouldClose(toolkit) is False
    shim.destroy_window(other)
    with pytest.raises(RuntimeError, match="destroyed"):
        binding.GetWindowSize(other)

    shim.window_hint(binding.VISIBLE, 0)
    own = shim.create_window(32, 32, "own", None, None)
    assert own in shim._own_windows
    assert shim.set_cursor_pos_callback(own, cb) is None
    shim.destroy_window(own)
    assert own not in shim._own_windows
    with pytest.raises(RuntimeError, match="destroyed"):
        binding.GetWindowSize(own)
    assert isinstance(shim.get_time(), float)


def test_without_an_app_every_window_is_passed_through(gl_window):
    win = gl_window.window
    seen = []
    shim.set_window_size_callback(win, lambda w, *size: seen.append(size))
    binding.SetWindowSize(win, 200, 100)
    for _ in range(100):
        binding.WaitEventsTimeout(0.05)
        if seen:
            break
    assert seen == [(200, 100)]
    shim.destroy_window(win)
    with pytest.raises(RuntimeError, match="destroyed"):
        binding.GetWindowSize(win)
