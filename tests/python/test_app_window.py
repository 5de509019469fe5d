"""The App in a real GLFW window (Xvfb + Mesa): start, both loop modes, drops, settings round
trip, fonts and icon, failures inside frames, shutdown in every order, and a screenshot."""
import json
import os
import threading
import time

import pytest

import imgui
import imgui.glfw as glfw
from quiltra.app import App, AppConfig
from quiltra.core.blueprint import Blueprint, SplitSpec, TabsSpec, TextTile
from quiltra.core.callbacks import ui
from quiltra.theme import theme_dark

from child import run_child

pytestmark = pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (scripts/test.sh starts Xvfb)")

W, H = 480, 360


@pytest.fixture
def settings_file(tmp_path):
    return tmp_path / "settings.json"


@pytest.fixture
def make_app(settings_file):
    made = []

    def make(**kw):
        kw.setdefault("settings_path", str(settings_file))
        kw.setdefault("width", W)
        kw.setdefault("height", H)
        kw.setdefault("vsync", False)
        a = App(config=AppConfig(**kw))
        made.append(a)
        return a
    yield make
    for a in made:
        a.shutdown()


def blueprint():
    return Blueprint(TextTile(id="notes", title="Notes", content="hello"),
                     TextTile(id="log", title="Log", content="world"),
                     layout=SplitSpec(kind="split", axis="x", ratio=0.5,
                                      first=TabsSpec(kind="tabs", tabs=["notes"]),
                                      second=TabsSpec(kind="tabs", tabs=["log"])))


def close_after(app, seconds):
    app.scheduler.once(seconds, ui(lambda: glfw.SetWindowShouldClose(app._window, True)))


class Unraisable:
    def __init__(self, monkeypatch):
        self.seen = []
        monkeypatch.setattr("sys.unraisablehook", lambda u: self.seen.append(u))


def test_start_frames_and_clean_shutdown(make_app, settings_file):
    app = make_app()                 # asks for OpenGL 4.6; the software renderer gets 3.3 core
    app.set_blueprint(blueprint())
    win = app._window
    assert win and glfw.GetWindowSize(win) == (W, H)
    assert glfw.GetCurrentContext() is win
    assert imgui.implot.GetCurrentContext() is not None
    assert app.update() and app.update()
    app.set_blueprint(blueprint())   # a second blueprint keeps the window
    assert app._window is win
    app.shutdown()
    assert app._window is None and app._drop_callback is None
    with pytest.raises(RuntimeError):
        glfw.GetWindowSize(win)
    with pytest.raises(RuntimeError, match="No active App instance"):
        App.active()
    assert imgui.GetCurrentContext() is None
    data = json.loads(settings_file.read_text())
    assert data["window_size"] == [W, H] and data["theme_name"] == "dark"
    app.shutdown()                   # twice is harmless


def test_continuous_mode_paces_frames_and_on_demand_idles(make_app):
    frames = []

    class Count:
        def height(self, imgui, ctx):
            return 20.0

        def render_bar(self, imgui, ctx, *, w, h):
            frames.append(time.perf_counter())
    app = make_app(target_fps=40.0)
    app.status_provider = Count()
    app.create_window()
    close_after(app, 0.5)
    app.run()
    gaps = sorted(b - a for a, b in zip(frames[2:], frames[3:]))
    assert 0.022 < gaps[len(gaps) // 2] < 0.03, gaps

    frames.clear()
    app2 = make_app(render_mode="on_demand", idle_wait_s=0.0)     # 0 must not spin a core
    app2.status_provider = Count()
    ticks = []
    app2.scheduler.every(0.1, ui(lambda: ticks.append(1)))
    close_after(app2, 1.0)
    counter = [0]
    stop = threading.Event()

    def spin():                      # Python work that needs the GIL while run() waits
        while not stop.is_set():
            counter[0] += 1
    th = threading.Thread(target=spin)
    th.start()
    app2.run()
    stop.set()
    th.join()
    assert counter[0] > 100000, "run() releases the GIL while it waits"
    assert len(ticks) >= 5, "timers still fire while idle"
    assert len(frames) < 40, f"idle on-demand draws only requested frames ({len(frames)})"


@pytest.mark.parametrize("wait", [0.0, -1.0, float("nan")])
def test_an_idle_wait_of_zero_or_less_does_not_spin(make_app, wait):
    app = make_app(render_mode="on_demand", idle_wait_s=wait)
    app.create_window()
    app.update()
    close_after(app, 0.6)
    c0, t0 = time.process_time(), time.perf_counter()
    app.run()
    assert (time.process_time() - c0) / (time.perf_counter() - t0) < 0.3


def test_redraw_requested_during_a_frame_is_kept(make_app):
    app = make_app(render_mode="on_demand")
    asked = []

    class Asks:
        def height(self, imgui, ctx):
            return 20.0

        def render_bar(self, imgui, ctx, *, w, h):
            if not asked:
                asked.append(1)
                app.request_redraw()
    app.status_provider = Asks()
    app.create_window()
    app.update()
    assert app._redraw_requested is True
    app.update()
    assert app._redraw_requested is False


def test_failing_frame_steps_are_reported_and_the_loop_goes_on(make_app, monkeypatch):
    hook = Unraisable(monkeypatch)
    app = make_app()
    app.set_blueprint(blueprint())
    fail = [True]

    class Flaky:
        def height(self, imgui, ctx):
            return 20.0

        def render_bar(self, imgui, ctx, *, w, h):
            imgui.PushStyleColor(int(imgui.Col.Text), imgui.Vec4(1, 0, 0, 1))   # left pushed by the failure
            if fail[0]:
                raise ZeroDivisionError("bar")
            imgui.PopStyleColor()
    app.status_provider = Flaky()
    app._dispatcher.submit_ui("k", lambda: 1 / 0)
    assert app.update() is True
    assert [type(u.exc_value) for u in hook.seen].count(ZeroDivisionError) >= 2
    fail[0] = False
    assert app.update() is True and app.update() is True


def test_dropped_files(make_app, monkeypatch):
    hook = Unraisable(monkeypatch)
    app = make_app()
    app.create_window()
    got = []
    app.set_drop_handler(got.append)
    raw = b"/tmp/caf\xe9-\xff.txt"             # not UTF-8
    app._redraw_requested = False
    glfw._DeliverDrop(app._window, [b"/tmp/a.txt", b"", raw])
    assert app._redraw_requested is True
    (ev,) = got
    assert ev.window is app._window and ev.paths == ["/tmp/a.txt", os.fsdecode(raw)]
    assert os.fsencode(ev.paths[1]) == raw
    got.clear()
    glfw._DeliverDrop(app._window, [b""])
    assert got == []

    def broken(ev):
        raise LookupError("handler")
    app.set_drop_handler(broken)
    glfw._DeliverDrop(app._window, [b"/x"])       # reported, not raised into the event poll
    assert any(isinstance(u.exc_value, LookupError) for u in hook.seen)
    app.set_drop_handler(None)
    app._redraw_requested = False
    glfw._DeliverDrop(app._window, [b"/x"])
    assert app._redraw_requested is True


def test_settings_round_trip(make_app, settings_file, monkeypatch):
    settings_file.write_text(json.dumps({"window_pos": [30, 40], "window_size": [400, 300], "theme_name": "light",
                                         "kept": {"by": "others"}}))
    (settings_file.parent / ".settings.json.123.tmp").write_text("{half")   # left by a crash
    app = make_app()
    app.create_window()
    assert glfw.GetWindowSize(app._window) == (400, 300)
    glfw.SetWindowSize(app._window, 420, 310)
    app.set_theme(theme_dark())
    app.shutdown()
    data = json.loads(settings_file.read_text())
    assert data["window_size"] == [420, 310] and data["theme_name"] == "dark" and data["kept"] == {"by": "others"}

    # a minimised window keeps the last normal geometry
    again = make_app()
    assert again._theme_name == "dark"
    again.create_window()
    glfw.SetWindowSize(again._window, 200, 150)
    real = glfw.GetWindowAttrib
    monkeypatch.setattr(glfw, "GetWindowAttrib",
                        lambda w, a: True if a == glfw.ICONIFIED else real(w, a))
    again.shutdown()
    assert json.loads(settings_file.read_text())["window_size"] == [420, 310]


def test_unwritable_settings_are_reported(make_app, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    app = make_app(settings_path=str(blocker / "settings.json"))
    app.create_window()
    with pytest.warns(RuntimeWarning, match=str(blocker / "settings.json")):
        app.shutdown()
    assert app._window is None


@pytest.mark.parametrize("which", ["font_path", "icon_font_path", "icon_path"])
@pytest.mark.parametrize("kind", ["missing", "broken"])
def test_bad_font_or_icon_files_only_warn(make_app, tmp_path, which, kind):
    path = tmp_path / "asset.bin"
    if kind == "broken":
        path.write_bytes(b"\x00\x01\x00\x00" + b"garbage" * 100)
    app = make_app(**{which: str(path)})
    with pytest.warns(RuntimeWarning, match="asset.bin"):
        app.set_blueprint(blueprint())
    assert app._window and app.update()


def fonts_dir():
    import quiltra
    if hasattr(quiltra, "FONTS_DIR"):
        return quiltra.FONTS_DIR
    import kitroot
    return kitroot.FONTS_DIR


def damaged(src, kind):
    data = open(src, "rb").read()
    if kind.startswith("cut-"):
        return data[:int(len(data) * float(kind[4:]))]
    import random
    junk = random.Random(7)
    return data[:256] + bytes(junk.randrange(256) for _ in range(64 * 1024))   # a font header, then noise


FONT_CHILD = """
    import warnings
    from quiltra.app import App, AppConfig
    app = App(config=AppConfig(settings_path="settings.json", width=320, height=240, vsync=False, **{cfg!r}))
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        app.create_window()
    assert app.update()
    app.shutdown()
    for w in seen:
        print("warning:", w.message)
    print("ok")
"""


@pytest.mark.parametrize("which, file", [("font_path", "WenQuanWeiMiHei.ttf"),
                                         ("icon_font_path", "materialdesignicons-webfont.ttf")])
@pytest.mark.parametrize("kind", ["cut-0.01", "cut-0.1", "cut-0.5", "junk"])
def test_a_damaged_font_file_warns_and_the_window_opens(tmp_path, which, file, kind):
    # Dear ImGui's font loader trusts the file's offsets; this used to end the process (139).
    path = tmp_path / "damaged.ttf"
    path.write_bytes(damaged(os.path.join(fonts_dir(), file), kind))
    done = run_child(FONT_CHILD.format(cfg={which: str(path)}), cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-800:]
    lines = done.stdout.splitlines()
    loaded = [l for l in lines if "could not be loaded" in l]
    assert len(loaded) == 1 and str(path) in loaded[0] and lines[-1] == "ok", lines
    if which == "font_path":
        assert "using the built-in font" in loaded[0]


def test_shutdown_in_every_order(make_app, monkeypatch):
    app = make_app()
    app.shutdown()                    # nothing started
    app.shutdown()

    partial = make_app()

    def no_backend(*a):
        raise RuntimeError("back end refused")
    monkeypatch.setattr(imgui, "InitContextForGLFW", no_backend)
    with pytest.raises(RuntimeError, match="back end refused"):
        partial.create_window()
    monkeypatch.undo()
    partial.shutdown()
    assert partial._window is None and partial._imgui_context is None

    failing = make_app()
    failing.create_window()
    win = failing._window

    def refuse(w):
        raise OSError("display gone")
    monkeypatch.setattr(glfw, "DestroyWindow", refuse)
    with pytest.raises(OSError, match="display gone"):
        failing.shutdown()
    monkeypatch.undo()
    assert failing._window is None and failing._dispatcher._thread is None
    assert imgui.GetCurrentContext() is None
    with pytest.raises(RuntimeError, match="No active App instance"):
        App.active()
    glfw.DestroyWindow(win)


def test_run_shuts_down_when_a_frame_raises_an_interrupt(make_app):
    app = make_app()

    def interrupt():
        raise KeyboardInterrupt
    app.scheduler.once(0.0, ui(interrupt))
    with pytest.raises(KeyboardInterrupt):
        app.run()
    assert app._window is None


def rgb(pixels, x, y):
    i = ((H - 1 - y) * W + x) * 4
    return tuple(pixels[i:i + 3])


def to8(c):
    return tuple(round(v * 255) for v in c[:3])


def near(a, b, tol=3):
    return all(abs(p - q) <= tol for p, q in zip(a, b))


def test_screenshot_pixels_and_icon_glyphs(make_app):
    app = make_app()
    bp = blueprint()
    bp.theme = {"status": {"status_bg": (0.8, 0.1, 0.1, 1.0)}, "tab": {"content_bg": (0.1, 0.6, 0.2, 1.0)}}
    app.set_blueprint(bp)
    t = app.ui.theme
    for _ in range(3):
        app.update()
    px = glfw.ReadPixels(0, 0, W, H)           # the frame just presented
    assert near(rgb(px, W // 2, 6), to8(t.menubar_bg)), "menu bar"
    assert near(rgb(px, W - 20, H - 8), (204, 26, 26)), "status bar"
    assert near(rgb(px, W // 4, H // 2), (26, 153, 51)), "tile content"
    texts = [r[0] for r in imgui.inspect.DrawnText()]
    assert "hello" in texts and "world" in texts and any(x.startswith("FPS:") for x in texts)
    # Open the Theme menu: its items show their Material Design Icons glyphs. The GLFW back end
    # reads the pointer itself, so the window is moved to put the label under the pointer.
    run = next(r for r in imgui.inspect.DrawnText() if r[0].endswith("Theme"))
    x, y, w, h = run[1:]
    cx, cy = glfw.GetCursorPos(app._window)
    wx, wy = glfw.GetWindowPos(app._window)
    glfw.SetWindowPos(app._window, int(wx + cx - (x + w - 12)), int(wy + cy - (y + h / 2)))
    io = imgui.GetIO()
    for down in (None, True, False, None, None):
        if down is not None:
            io.AddMouseButtonEvent(0, down)
        app.update()
    drawn = " ".join(s for s, *_ in imgui.inspect.DrawnText())
    assert "Dark \U000F0594" in drawn and "Light \U000F0599" in drawn, drawn


def test_ctrl_tab_reaches_the_app_not_imguis_window_switcher(make_app):
    app = make_app()
    app.set_blueprint(Blueprint(TextTile(id="a", title="A"), TextTile(id="b", title="B"),
                                layout=TabsSpec(kind="tabs", tabs=["a", "b"])))
    app.update()
    app.update()
    assert app.ui.get_active_tab_location()[1:] == (0, 2)
    io = imgui.GetIO()
    K = imgui.ImKey
    io.AddKeyEvent(int(K.Mod_Ctrl), True)
    io.AddKeyEvent(int(K.LeftCtrl), True)
    io.AddKeyEvent(int(K.Tab), True)
    seen = set()
    end = time.perf_counter() + 0.4           # longer than ImGui's switcher delay
    while time.perf_counter() < end:
        app.update()
        seen.update(imgui.inspect.Windows())
        time.sleep(0.02)
    for k in (K.Tab, K.LeftCtrl, K.Mod_Ctrl):
        io.AddKeyEvent(int(k), False)
    app.update()
    app.update()
    assert app.ui.get_active_tab_location()[1:] == (1, 2), "one press, one step"
    assert not any("NavWindowing" in name for name in seen), seen
