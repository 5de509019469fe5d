"""The App in a real GLFW window (Xvfb + Mesa): start, both loop modes, drops, settings round
trip, fonts and icon, failures inside frames, shutdown in every order, and a screenshot."""
import dataclasses
import json
import os
import shutil
import threading
import time

import pytest

import imgui
import imgui.glfw as glfw
from quiltra.app import App, AppConfig
from quiltra.core.blueprint import Blueprint, SplitSpec, TabsSpec, TextTile
from quiltra.core.callbacks import ui
from quiltra.theme import theme_dark

from hostile_paths import NODE_KINDS, hostile
from child import run_child, without_dac_override
from frame_count import CountingBar

pytestmark = pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (scripts/test.sh starts Xvfb)")


def json_child(script, *args, prefix=()):
    """Runs `script` with `args` in a fresh child (under the command `prefix`); its last output
    line is JSON."""
    done = run_child(script, cwd=os.path.dirname(os.path.abspath(str(args[0]))), args=args, prefix=prefix,
                     timeout=300)   # a guard against a hang, not a timing
    assert done.returncode == 0, done.stderr[-1500:]
    return json.loads(done.stdout.splitlines()[-1])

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


# The loop's pacing as it decides it, on a clock that only the frames and the loop's own sleeps
# move on: each frame costs what its status bar says, and each sleep is noted, not slept. So the
# pacing is checked whatever else the machine does meanwhile.
PACING_CHILD = r"""
import json, sys, time
now, log = [1000.0], []

def sleep(seconds):
    log.append(["sleep", seconds])
    now[0] += seconds
time.perf_counter, time.sleep = (lambda: now[0]), sleep   # before the App's module takes them up
import imgui.glfw as glfw
from quiltra.app import App, AppConfig
from quiltra.core.callbacks import ui

class Costly:
    def __init__(self, costs):
        self.costs, self.n = costs, 0

    def height(self, imgui, ctx):
        return 20.0

    def render_bar(self, imgui, ctx, *, w, h):
        cost = self.costs[self.n % len(self.costs)]
        self.n += 1
        log.append(["frame", cost])
        now[0] += cost

out = []
for costs in json.loads(sys.argv[2]):
    log.clear()
    app = App(config=AppConfig(settings_path=sys.argv[1], width=480, height=360, vsync=False, target_fps=40.0))
    app.status_provider = Costly(costs)
    app.create_window()
    app.scheduler.once(0.5, ui(lambda: glfw.SetWindowShouldClose(app._window, True)))
    app.run()
    out.append(list(log))
print(json.dumps(out))
"""

# Seconds each frame takes: quicker than the period, slower, and the two in turn (the time a slow
# frame lost is not made up).
FRAME_COSTS = [[0.005], [0.04], [0.04, 0.005]]


def test_continuous_mode_paces_frames_and_on_demand_idles(make_app, tmp_path):
    done = run_child(PACING_CHILD, cwd=tmp_path, args=(tmp_path / "pacing.json", json.dumps(FRAME_COSTS)))
    assert done.returncode == 0, done.stderr[-1500:]
    period = 1 / 40.0
    for costs, log in zip(FRAME_COSTS, json.loads(done.stdout.splitlines()[-1]), strict=True):
        frames = [cost for kind, cost in log if kind == "frame"]
        assert len(frames) >= 10 and set(frames) == set(costs), log
        paced = []
        for cost in frames:          # the rest of the period slept after a quick frame, nothing after a slow one
            paced.append(["frame", cost])
            if cost < period:
                paced.append(["sleep", pytest.approx(period - cost)])
        assert log == paced

    bar = CountingBar()
    app2 = make_app(render_mode="on_demand")
    app2.status_provider = bar
    app2.create_window()
    ticks = []

    def tick():
        ticks.append(1)
        if len(ticks) == 5:          # the run ends on the fifth: a timer fires while the loop idles
            glfw.SetWindowShouldClose(app2._window, True)
    app2.scheduler.every(0.1, ui(tick))
    close_after(app2, 60.0)          # a guard against a hang only
    app2.run()
    assert len(ticks) == 5, "timers still fire while idle"
    assert bar.frames < 40, f"idle on-demand draws only requested frames ({bar.frames})"


# run() gives up the GIL while it waits for events: a thread of the application's own that runs
# Python code ends the wait (an hour long here) by quitting from its thread. Were the GIL held, the
# thread could not run until the wait was over, and the child would hang.
GIL_WAIT_CHILD = r"""
import sys, threading
from frame_count import CountingBar
from quiltra.app import App, AppConfig

app = App(config=AppConfig(settings_path=sys.argv[1], width=320, height=240, vsync=False,
                           render_mode="on_demand", idle_wait_s=3600.0))
bar = app.status_provider = CountingBar()
app.create_window()

def quit_once_idle():
    while not bar.frames or app._redraw_requested:   # Python code, until the loop has gone to wait
        pass
    app.shutdown()
threading.Thread(target=quit_once_idle, daemon=True).start()
app.run()
print("returned")
"""


def test_run_gives_up_the_gil_while_it_waits_for_events(tmp_path):
    done = run_child(GIL_WAIT_CHILD, cwd=tmp_path, args=(tmp_path / "settings.json",))
    assert done.returncode == 0, done.stderr[-1500:]
    assert done.stdout.splitlines()[-1] == "returned"


@pytest.mark.parametrize("wait", [-1.0, float("nan")])
def test_a_negative_or_nan_idle_wait_does_not_spin(make_app, wait):
    app = make_app(render_mode="on_demand", idle_wait_s=wait)
    app.create_window()
    app.update()
    close_after(app, 0.6)
    c0, t0 = time.process_time(), time.perf_counter()
    app.run()
    assert (time.process_time() - c0) / (time.perf_counter() - t0) < 0.3


IDLE_WAIT_ZERO = r"""
import json, sys
import imgui.glfw as glfw
from frame_count import CountingBar
from quiltra.app import App, AppConfig
from quiltra.core.callbacks import ui

class Counting:                      # the App's own scheduler, with its ticks counted
    def __init__(self, inner):
        self.inner, self.ticks = inner, 0

    def tick(self):
        self.ticks += 1
        self.inner.tick()

app = App(config=AppConfig(settings_path=sys.argv[1], width=320, height=240, vsync=False,
                           render_mode="on_demand", idle_wait_s=0.0))
bar = app.status_provider = CountingBar()
app.create_window()
app.update()
bar.frames = 0
app.scheduler.once(1.0, ui(lambda: glfw.SetWindowShouldClose(app._window, True)))
counting = app.scheduler = Counting(app.scheduler)
app.run()
print(json.dumps({"ticks": counting.ticks, "frames": bar.frames}))
"""


def test_an_idle_wait_of_zero_ticks_without_pause(tmp_path):
    # A 0.05 s wait in its place gives about 20 ticks in the second.
    got = json_child(IDLE_WAIT_ZERO, tmp_path / "settings.json")
    assert got["ticks"] > 100, got
    assert got["frames"] < 10, f"no wait counts as an event: frames come only from requests ({got})"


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


def test_input_left_queued_by_a_frame_asks_for_the_next_one(make_app):
    # A quick tap arrives as press and release in one poll; Dear ImGui delivers the release a
    # frame later, and on_demand mode must draw that frame without waiting for more input.
    app = make_app(render_mode="on_demand")
    app.create_window()
    app.update()
    assert app._redraw_requested is False
    io = imgui.GetIO()
    io.AddKeyEvent(imgui.ImKey.T, True)
    io.AddKeyEvent(imgui.ImKey.T, False)
    app.update()                           # delivers the press only
    assert app._redraw_requested is True
    app.update()                           # the release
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


class FixedBar:
    def __init__(self, height):
        self.h = height

    def height(self, imgui, ctx):
        return self.h

    def render_bar(self, imgui, ctx, *, w, h):
        imgui.TextUnformatted("bar")


def content_frame(app, status_height):
    """One frame of the App with a status bar of this height: (the height the layout is given,
    the content child's own height, the item spacing of the frame's style)."""
    seen = []
    draw = app.ui.render_content

    def measure(*, w, h, path):   # runs inside the content child
        seen.append((h, imgui.GetWindowSize().y, imgui.GetStyle().ItemSpacing.y))
        return draw(w=w, h=h, path=path)
    app.status_provider = FixedBar(status_height)
    app.ui.render_content = measure
    try:
        assert app.update()
    finally:
        del app.ui.render_content
    return seen[-1]


INF, NAN = float("inf"), float("nan")


@pytest.mark.parametrize("status, content", [
    (lambda avail: 0.0, lambda avail, gap: avail),
    (lambda avail: 22.0, lambda avail, gap: avail - 22.0 - gap),    # the bar sits one item spacing lower
    (lambda avail: -30.0, lambda avail, gap: avail + 30.0),         # no bar: the content takes 30 px more
    (lambda avail: -0.25, lambda avail, gap: avail + 0.25),
    (lambda avail: NAN, lambda avail, gap: 1.0),
    (lambda avail: avail - 1.0, lambda avail, gap: 1.0),
    (lambda avail: avail * 3, lambda avail, gap: 1.0),
    (lambda avail: INF, lambda avail, gap: 1.0),
], ids=["0", "22", "-30", "-0.25", "nan", "available less 1", "3 x available", "inf"])
def test_the_content_child_takes_the_height_the_status_bar_leaves(make_app, status, content):
    app = make_app()
    app.set_blueprint(blueprint())
    avail, _, gap = content_frame(app, 0.0)        # no bar: the whole height below the menu bar
    assert 200.0 < avail < H
    given, child, gap = content_frame(app, status(avail))
    assert given == pytest.approx(content(avail, gap), abs=1e-4)
    # the child is as tall as the layout is told (Dear ImGui cuts a window's size to whole
    # pixels and keeps a child at least 4 px tall)
    assert given - 1.0 < child <= max(given, 4.0)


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


HOSTILE_ASSET = r"""
import json, sys, warnings
from quiltra.app import App, AppConfig
which, path = sys.argv[1], sys.argv[2]
app = App(config=AppConfig(settings_path="settings.json", width=320, height=240, vsync=False, **{which: path}))
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter("always")
    app.create_window()
    frames = [app.update(), app.update()]
    app.shutdown()
print(json.dumps({"frames": frames, "warnings": [str(w.message) for w in seen]}))
"""

ASSET_WARNING = {"font_path": "quiltra: font file {} could not be loaded",
                 "icon_font_path": "quiltra: icon font file {} could not be loaded",
                 "icon_path": "quiltra: window icon {} could not be set"}


@pytest.mark.parametrize("kind", ["fifo", "char_device", "directory", "sparse"])
@pytest.mark.parametrize("which", ASSET_WARNING)
def test_a_font_or_icon_path_that_is_no_usable_file_warns_and_the_window_opens(tmp_path, which, kind):
    # A FIFO used to hang create_window; a device or a 4 GB sparse file was read until memory ran out.
    if kind == "sparse":
        path = tmp_path / "huge.bin"
        with open(path, "wb") as f:
            f.truncate(4 << 30)
        node = None
    else:
        path, node = hostile(tmp_path, kind)
    done = run_child(HOSTILE_ASSET, cwd=tmp_path, args=(which, path), timeout=60,
                     address_space=(3 << 30) if kind == "sparse" else None)
    assert done.returncode == 0, done.stderr[-1500:]
    got = json.loads(done.stdout.splitlines()[-1])
    assert got["frames"] == [True, True]
    mine = [w for w in got["warnings"] if w.startswith(ASSET_WARNING[which].format(path))]
    assert len(mine) == 1, got["warnings"]
    if which == "font_path":
        assert mine[0].endswith("using the built-in font")
    if node:
        node.assert_intact()


def assets_dir():
    import quiltra
    if hasattr(quiltra, "ASSETS_DIR"):
        return quiltra.ASSETS_DIR
    import kitroot
    return kitroot.ASSETS_DIR


DEFAULT_ASSET = {"font_path": lambda: os.path.join(fonts_dir(), "WenQuanWeiMiHei.ttf"),
                 "icon_font_path": lambda: os.path.join(fonts_dir(), "materialdesignicons-webfont.ttf"),
                 "icon_path": lambda: os.path.join(assets_dir(), "logo.png")}


BLUEPRINT_ASSET = r"""
import json, sys, warnings
from quiltra.app import App, AppConfig
from quiltra.core.blueprint import Blueprint, TabsSpec, TextTile
which, path = sys.argv[1], sys.argv[2]
app = App(config=AppConfig(settings_path="settings.json", width=320, height=240, vsync=False, **{which: path}))
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter("always")
    app.set_blueprint(Blueprint(TextTile(id="notes", content="hello"), layout=TabsSpec(kind="tabs", tabs=["notes"])))
    frames = [app.update(), app.update()]
    app.shutdown()
print(json.dumps({"frames": frames, "warnings": [str(w.message) for w in seen]}))
"""

MISSING_ASSET = {"font_path": "quiltra: base font file not found: {}; using the built-in font",
                 "icon_font_path": "quiltra: icon font file not found: {}",
                 "icon_path": "quiltra: window icon {} could not be set: [Errno 2] No such file or directory: {!r}"}


@pytest.mark.parametrize("present", [True, False], ids=["valid file", "missing file"])
@pytest.mark.parametrize("which", ASSET_WARNING)
def test_a_font_or_icon_path_that_is_not_utf8_is_opened_by_its_bytes(tmp_path, which, present):
    # set_blueprint raised "Unable to cast ... to C++ type" for such a path and the App did not start.
    path = os.path.join(tmp_path, os.fsdecode(b"asset-\xff\xfe.bin"))     # what os.fsdecode gives for it
    if present:
        shutil.copyfile(DEFAULT_ASSET[which](), os.fsencode(path))
    done = run_child(BLUEPRINT_ASSET, cwd=tmp_path, args=(which, path), timeout=60)
    assert done.returncode == 0, done.stderr[-1500:]
    got = json.loads(done.stdout.splitlines()[-1])
    assert got["frames"] == [True, True] and (tmp_path / "settings.json").exists()
    assert got["warnings"] == ([] if present else [MISSING_ASSET[which].format(path, path)])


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


# ---- quitting from inside the App: each in a fresh interpreter with a real window ----------

QUIT_CHILD = r"""
import json, sys, threading, time
import imgui, imgui.glfw as glfw
from quiltra.app import App, AppConfig
from quiltra.core.blueprint import Blueprint, TabsSpec, TextTile
from quiltra.core.callbacks import bg, ui
from quiltra.core.keymap import KeyChord

settings, where, driver, mode = sys.argv[1:5]
K = imgui.ImKey
app = App(config=AppConfig(settings_path=settings, width=320, height=240, vsync=False, render_mode=mode))
app.set_blueprint(Blueprint(TextTile(id="notes", title="Notes", content="hello"),
                            layout=TabsSpec(kind="tabs", tabs=["notes"])))
seen = []

def quit_app():
    app.shutdown()
    # the thread it ran on, and whether the window outlived the call
    seen.append([threading.current_thread().name, app._window is not None])

def on_frame(n, act):                       # act in the third frame
    return lambda *a, **k: (act() if n[0] == 3 else None, n.__setitem__(0, n[0] + 1))

def in_a_thread():
    t = threading.Thread(target=quit_app, name="quitter")
    t.start()
    t.join()

class Menu:
    def __init__(self, act): self.render = on_frame([1], act)

class Status:
    def __init__(self, act): self.render_bar = on_frame([1], act)
    def height(self, imgui, ctx): return 20.0

if where == "key action":
    app.keymap.bind(KeyChord(key=K.Q, mods=int(K.Mod_Ctrl)), ui(quit_app))
    def press():
        io = imgui.GetIO()
        for k in (K.Mod_Ctrl, K.LeftCtrl, K.Q):
            io.AddKeyEvent(int(k), True)
    app.scheduler.once(0.1, ui(press))
elif where == "menu provider":
    app.menu_provider = Menu(quit_app)
elif where == "status provider":
    app.status_provider = Status(quit_app)
elif where == "ui task":
    app.scheduler.once(0.1, ui(lambda: app._dispatcher.submit_ui("quit", quit_app)))
elif where == "timer":
    app.scheduler.once(0.1, ui(quit_app))
elif where == "drop handler":
    app.set_drop_handler(lambda event: quit_app())
    real_poll, polls = glfw.PollEvents, [0]
    def poll():                             # a drop arriving in the third event poll of a frame
        real_poll()
        polls[0] += 1
        if polls[0] == 3:
            glfw._DeliverDrop(app._window, [b"/tmp/dropped.txt"])
    glfw.PollEvents = poll
elif where == "background callback":
    app.scheduler.once(0.1, bg(quit_app))
elif where == "other thread, inside a frame":
    app.status_provider = Status(in_a_thread)
elif where == "other thread, any time":
    threading.Thread(target=lambda: (time.sleep(0.3), quit_app()), name="quitter").start()

frames = 0
if driver == "run":
    app.run()
else:                                       # a host's own loop
    while app.update():
        frames += 1
print(json.dumps({"seen": seen, "window": app._window is None, "active": App._active is None,
                  "context": imgui.GetCurrentContext() is None}))
"""

QUIT_FROM = {                               # where -> the thread shutdown() is called on
    "key action": "MainThread",
    "menu provider": "MainThread",
    "status provider": "MainThread",
    "ui task": "MainThread",
    "timer": "MainThread",
    "drop handler": "MainThread",
    "background callback": "quiltra-bg",
    "other thread, inside a frame": "quitter",
    "other thread, any time": "quitter",
}


@pytest.mark.parametrize("driver", ["run", "update"])
@pytest.mark.parametrize("where", QUIT_FROM)
def test_quitting_from_inside_the_app(tmp_path, where, driver):
    # Each of these used to end the process with SIGSEGV, raise from run() or hang in it.
    settings = tmp_path / "settings.json"
    done = run_child(QUIT_CHILD, cwd=tmp_path, args=(settings, where, driver, "continuous"), timeout=60)
    assert done.returncode == 0, done.stderr[-1500:]
    out = json.loads(done.stdout.splitlines()[-1])
    # asked for, not done, where it was called: the window outlived the call
    assert out["seen"] == [[QUIT_FROM[where], True]]
    assert out["window"] and out["active"] and out["context"], out   # then shut down on the UI thread
    saved = json.loads(settings.read_text())
    assert saved["window_size"] == [320, 240] and saved["theme_name"] == "dark"


def test_quitting_from_another_thread_while_the_loop_idles(tmp_path):
    settings = tmp_path / "settings.json"
    done = run_child(QUIT_CHILD, cwd=tmp_path, args=(settings, "other thread, any time", "run", "on_demand"))
    assert done.returncode == 0, done.stderr[-1500:]
    out = json.loads(done.stdout.splitlines()[-1])
    assert out["seen"] == [["quitter", True]] and out["window"] and out["active"]
    assert json.loads(settings.read_text())["window_size"] == [320, 240]


# A quit while the worker is still inside a background task: the shutdown waits 1.0 s for it, then
# returns, and the process would end with that task and the ones queued behind it.
UNDONE_WORK_CHILD = r"""
import json, sys, threading
from quiltra.app import App, AppConfig
from quiltra.core.blueprint import Blueprint, TabsSpec, TextTile

settings, case = sys.argv[1:3]
app = App(config=AppConfig(settings_path=settings, width=320, height=240, vsync=False))
app.set_blueprint(Blueprint(TextTile(id="notes", title="Notes", content="hello"),
                            layout=TabsSpec(kind="tabs", tabs=["notes"])))
started, release, ran = threading.Event(), threading.Event(), []

def export():
    started.set()
    if case != "all done":
        release.wait(60)                    # still running when the shutdown stops waiting
    ran.append("export")

def quit_meanwhile():                       # a thread of the application's own
    started.wait(60)
    if case == "all done":
        while "export" not in ran:
            release.wait(0.01)
    else:
        app._dispatcher.submit_bg("later", lambda: ran.append("later"))
        app._dispatcher.submit_bg("", lambda: ran.append(""))
    app.shutdown()

if case == "a plain timer":                 # no key of its own: the scheduler names it
    app.scheduler.once(0.0, export)
else:
    app._dispatcher.submit_bg("export", export)
threading.Thread(target=quit_meanwhile).start()
app.run()
print(json.dumps({"ran": list(ran)}))
release.set()
"""

UNDONE = "quiltra: shutdown left background work undone: {} still running after 1.0 s; 2 queued task(s) not yet run: 'later', ''"


@pytest.mark.parametrize("case, line", [
    ("under its key", UNDONE.format("'export'")),
    ("a plain timer", UNDONE.format("'timer:1'")),
    ("all done", None),
])
def test_a_shutdown_names_the_background_work_it_leaves_undone(tmp_path, case, line):
    done = run_child(UNDONE_WORK_CHILD, cwd=tmp_path, args=(tmp_path / "settings.json", case), timeout=120)
    assert done.returncode == 0, done.stderr[-1500:]
    ran = json.loads(done.stdout.splitlines()[-1])["ran"]
    told = [ln for ln in done.stderr.splitlines() if "background" in ln]
    if line is None:
        assert ran == ["export"] and told == [], done.stderr
    else:
        assert ran == [] and told == [line], done.stderr   # said once, and not as a warning too


def test_shutdown_between_frames_runs_at_once(make_app, settings_file):
    app = make_app()
    app.set_blueprint(blueprint())
    assert app.update()
    app.shutdown()                   # on the UI thread, outside a frame
    assert app._window is None and App._active is None
    assert json.loads(settings_file.read_text())["window_size"] == [W, H]


# What each failing step of shutdown does to the rest, in a fresh interpreter each: a failure
# that stops the teardown leaves contexts and GLFW behind.
SHUTDOWN_STEP_CHILD = r"""
import json, sys
import imgui, imgui.glfw as glfw
from quiltra.app import App, AppConfig

settings, case = sys.argv[1:3]
app = App(config=AppConfig(settings_path=settings, width=320, height=240, vsync=False))
app.create_window()
assert app.update()
win = app._window
nodes = imgui.imnodes.CreateContext()       # current at shutdown, as a node widget leaves it

def fails(*a):
    raise RuntimeError("refused")

def stop_fails():
    real_stop()
    raise RuntimeError("refused")

if case == "position of one value":
    glfw.GetWindowPos = lambda w: (10,)
elif case == "size of three values":
    glfw.GetWindowSize = lambda w: (320, 240, 1)
elif case == "position of floats":
    glfw.GetWindowPos = lambda w: (10.7, 20.2)
elif case == "drop callback removal fails":
    glfw.SetDropCallback = fails
elif case == "dispatcher stop fails":
    real_stop = app._dispatcher.stop
    app._dispatcher.stop = stop_fails
elif case == "back end shutdown fails":
    imgui.Shutdown = fails
elif case == "ImPlot context fails":
    imgui.implot.DestroyContext = fails
elif case == "ImGui context fails":
    imgui.DestroyContext = fails
elif case == "GLFW terminate fails":
    glfw.Terminate = fails
try:
    app.shutdown()
    raised = None
except Exception as e:
    raised = str(e)
try:
    imgui.imnodes.SetCurrentContext(nodes)
    nodes_alive = True
except ValueError:
    nodes_alive = False
try:
    glfw.GetWindowAttrib(win, glfw.VISIBLE)
    window_alive = True
except RuntimeError:
    window_alive = False
try:
    saved = json.load(open(settings))["window_pos"]
except FileNotFoundError:
    saved = None
print(json.dumps({"raised": raised, "saved": saved, "window": window_alive, "nodes": nodes_alive,
                  "imgui": imgui.GetCurrentContext() is not None, "active": App._active is app,
                  "worker": app._dispatcher._thread is not None}))
"""

# case -> what shutdown raised, the position saved, and what is left alive afterwards
SHUTDOWN_STEPS = {
    "all steps succeed": (None, [0, 0], {}),
    "position of one value": (None, None, {}),
    "size of three values": (None, None, {}),
    "position of floats": (None, [10, 20], {}),
    "drop callback removal fails": (None, [0, 0], {}),
    "dispatcher stop fails": (None, [0, 0], {}),
    "back end shutdown fails": ("refused", [0, 0], {"nodes": True, "imgui": True, "active": True}),
    "ImPlot context fails": (None, [0, 0], {}),
    "ImGui context fails": ("refused", [0, 0], {"imgui": True, "active": True}),
    "GLFW terminate fails": (None, [0, 0], {}),
}


@pytest.mark.parametrize("case", SHUTDOWN_STEPS)
def test_a_failing_shutdown_step(tmp_path, case):
    raised, saved, alive = SHUTDOWN_STEPS[case]
    got = json_child(SHUTDOWN_STEP_CHILD, tmp_path / "settings.json", case)
    expect = {"raised": raised, "saved": saved, "window": False, "nodes": False, "imgui": False,
              "active": False, "worker": False, **alive}
    assert got == expect


DESTROY_IN_APP = r"""
import json, sys
import imgui
from quiltra.app import App, AppConfig
from quiltra.core.blueprint import Blueprint, SplitSpec, TabsSpec, TextTile, TileSpec
from quiltra.core.callbacks import ui
from quiltra.core.keymap import KeyChord

settings, where, what = sys.argv[1:4]
reported = []
sys.unraisablehook = lambda u: reported.append(str(u.exc_value))
K = imgui.ImKey

def act():
    if what == "DestroyContext":
        imgui.DestroyContext()
    else:
        app.update()

class Destroyer:
    tried = False

    def render(self, ctx):
        if where == "tile render" and not Destroyer.tried:
            Destroyer.tried = True
            act()
        ctx.imgui.TextUnformatted("widget drawn")

app = App(config=AppConfig(settings_path=settings, width=320, height=240, vsync=False))
app._dispatcher.on_error = lambda e: reported.append(str(e))
app.keymap.bind(KeyChord(key=K.D), ui(act))
app.set_blueprint(Blueprint(TileSpec(id="w", kind="widget", title="W", props={"widgets": [Destroyer()]}),
                            TextTile(id="notes", title="Notes", content="hello"),
                            layout=SplitSpec(kind="split", axis="x", ratio=0.5, first=TabsSpec(kind="tabs", tabs=["w"]),
                                             second=TabsSpec(kind="tabs", tabs=["notes"]))))
frames = [app.update()]
if where == "key action":
    imgui.GetIO().AddKeyEvent(int(K.D), True)
frames += [app.update() for _ in range(3)]
texts = [t for t, *_ in imgui.inspect.DrawnText()]
app.shutdown()
print(json.dumps({"frames": frames, "texts": texts, "reported": reported}))
"""


# what -> the words of its refusal (a nested update used to return, and the outer frame die in PopID)
ENDING_THE_FRAME = {"DestroyContext": "draws a frame",
                    "update": "update() called while the App is already running (from its own frame)"}


@pytest.mark.parametrize("what", ENDING_THE_FRAME)
@pytest.mark.parametrize("where", ["tile render", "key action"])
def test_ending_the_frame_from_inside_the_app_is_refused(tmp_path, where, what):
    settings = tmp_path / "settings.json"
    got = json_child(DESTROY_IN_APP, settings, where, what)
    assert got["frames"] == [True] * 4 and {"hello", "widget drawn"} <= set(got["texts"])
    assert any(ENDING_THE_FRAME[what] in r for r in got["reported"]), got["reported"]
    assert json.loads(settings.read_text())["window_size"] == [320, 240]


def test_a_window_title_with_a_lone_surrogate_opens_the_window(make_app):
    app = make_app(title=os.fsdecode(b"report-\xff.txt"))       # a file name that is not UTF-8
    app.set_blueprint(blueprint())
    assert app._window and app.update()


def test_a_frame_failing_after_its_chrome_pass_is_ended_and_shut_down(make_app, monkeypatch):
    Unraisable(monkeypatch)          # the chrome pass reports the token too
    app = make_app()
    app.set_blueprint(blueprint())
    app.ui.theme = dataclasses.replace(app.ui.theme, bg=(0.1, 0.2, 0.3, 1.0, 0.5))   # no clear colour
    close_after(app, 2.0)
    with pytest.raises(TypeError):
        app.run()                    # the frame's own error, not one of the shutdown
    assert app._window is None and imgui.GetCurrentContext() is None


# An interrupt or exit request ends run() (shut down, then raised again) from either lane: a ui()
# timer raises it in the frame, a plain timer on the worker, whose next drain raises it.
@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("lane", ["ui", "bg"])
@pytest.mark.parametrize("mode", ["continuous", "on_demand"])
def test_run_shuts_down_when_a_timer_raises_an_interrupt(make_app, settings_file, exc, lane, mode):
    app = make_app(render_mode=mode)
    app.set_blueprint(blueprint())

    def interrupt():
        raise exc(7)
    app.scheduler.once(0.1, ui(interrupt) if lane == "ui" else interrupt)
    close_after(app, 10.0)           # a guard: the window closing ends run() without the interrupt
    with pytest.raises(exc):
        app.run()
    assert app._window is None and app._dispatcher._thread is None
    assert json.loads(settings_file.read_text())["window_size"] == [W, H]


SIGNAL_CHILD = r"""
import json, os, signal, sys, threading, time
from frame_count import CountingBar
from quiltra.app import App, AppConfig
from quiltra.core.blueprint import Blueprint, TabsSpec, TextTile

settings, sig, when = sys.argv[1:4]
# SIGINT too: a child of a shell's background job starts with SIGINT ignored, and Python then
# installs no handler of its own.
signal.signal(getattr(signal, sig), signal.default_int_handler)
app = App(config=AppConfig(settings_path=settings, width=320, height=240, vsync=False, render_mode="on_demand"))
app.set_blueprint(Blueprint(TextTile(id="notes", title="Notes", content="hello"),
                            layout=TabsSpec(kind="tabs", tabs=["notes"])))
bar = app.status_provider = CountingBar()

def send():
    while not bar.frames or app._redraw_requested:   # until the loop has gone to wait
        time.sleep(0.01)
    time.sleep(0.3)                         # and waits: no Python code runs on it
    os.kill(os.getpid(), getattr(signal, sig))
    if when == "with a shutdown":
        app.shutdown()

threading.Thread(target=send, daemon=True).start()
# A guard: a shutdown from another thread runs no Python code on the loop before its own steps.
threading.Timer(30.0, app.shutdown).start()
try:
    app.run()
    print(json.dumps({"raised": None}))
except KeyboardInterrupt:
    print(json.dumps({"raised": "KeyboardInterrupt", "window": app._window is None}))
os._exit(0)                                 # the guard's timer need not be waited for
"""


# An idle on_demand loop runs no Python code, so a signal's handler used to wait for the next
# input (a shutdown meanwhile then raised it halfway and lost the settings).
@pytest.mark.parametrize("when", ["alone", "with a shutdown"])
@pytest.mark.parametrize("sig", ["SIGINT", "SIGTERM"])
def test_an_interrupt_ends_an_idle_loop_after_the_settings_are_written(tmp_path, sig, when):
    settings = tmp_path / "settings.json"
    done = run_child(SIGNAL_CHILD, cwd=tmp_path, args=(settings, sig, when), timeout=60)
    assert done.returncode == 0, done.stderr[-1500:]
    assert json.loads(done.stdout.splitlines()[-1]) == {"raised": "KeyboardInterrupt", "window": True}
    assert json.loads(settings.read_text())["window_size"] == [320, 240]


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
    # Away from the pointer first: a window moved under a pointer that was already inside it gets
    # no crossing event, and the back end would go on with the old position.
    glfw.SetWindowPos(app._window, int(wx + cx + 50), int(wy + cy + 50))
    app.update()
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


# A widget tile that fails with something left begun or pushed, beside a text tile, in an App
# run to its end in a fresh interpreter: unbalanced ImGui stacks could take the process down.
FAILING_TILE_APP = r'''
import json, sys
import imgui, imgui.glfw as glfw
from quiltra import imgui_ctx as ix
from quiltra.app import App, AppConfig
from quiltra.core.blueprint import Blueprint, SplitSpec, TabsSpec, TextTile, TileSpec

settings, leave = sys.argv[1], sys.argv[2]
W, H = 480, 360
state = {"fail": True, "frames": 0}
reported = []
sys.unraisablehook = lambda u: reported.append(str(u.exc_value))

def left_behind(im):
    if leave == "colour":
        im.PushStyleColor(int(im.Col.Text), im.Vec4(1, 0, 0, 1))
    elif leave == "child":
        im.BeginChild("left", im.Vec2(40, 40))
        im.PushStyleVar(int(im.StyleVar.Alpha), 0.5)
    elif leave == "window":
        im.Begin("left window")
        im.PushID("left")
    elif leave == "scope":
        with ix.child(im, "left", size=(40, 40)):
            im.PushStyleColor(int(im.Col.Text), im.Vec4(1, 0, 0, 1))
            raise ValueError("widget failed")

class Failing:
    def render(self, ctx):
        state["frames"] += 1
        if state["fail"]:
            left_behind(ctx.imgui)
            raise ValueError("widget failed")
        ctx.imgui.TextUnformatted("widget ok")

app = App(config=AppConfig(settings_path=settings, width=W, height=H, vsync=False))
bp = Blueprint(TileSpec(id="bad", kind="widget", title="Bad", props={"widgets": [Failing()]}),
               TextTile(id="notes", title="Notes", content="hello"),
               layout=SplitSpec(kind="split", axis="x", ratio=0.5, first=TabsSpec(kind="tabs", tabs=["bad"]),
                                second=TabsSpec(kind="tabs", tabs=["notes"])),
               theme={"status": {"status_bg": (0.8, 0.1, 0.1, 1.0)}})
app.set_blueprint(bp)
out = {"frames": []}
for fail in (True, True, True, False, True):
    state["fail"] = fail
    ok = app.update()
    px = glfw.ReadPixels(0, 0, W, H)
    i = ((H - 1 - (H - 8)) * W + (W - 20)) * 4
    out["frames"].append({"ok": ok, "texts": [t for t, *_ in imgui.inspect.DrawnText()],
                          "status_px": list(px[i:i + 3])})
out["reported"] = list(reported)

class Closer:                              # drawn before the failing widget: closes in the fifth frame
    drawn = 0

    def render(self, ctx):
        Closer.drawn += 1
        if Closer.drawn == 5:
            glfw.SetWindowShouldClose(app._window, True)
state.update(fail=True, frames=0)
bp.tiles[0].props["widgets"].insert(0, Closer())
app.set_blueprint(bp)
app.config.render_mode = "continuous"
app.run()                                  # ends when the window closes, not before
out["run_frames"] = state["frames"]
print(json.dumps(out))
'''


@pytest.mark.parametrize("leave", ["nothing", "colour", "child", "window", "scope"])
def test_a_failing_tile_leaves_the_rest_of_the_app_running(tmp_path, leave):
    out = json_child(FAILING_TILE_APP, tmp_path / "s.json", leave)
    line = "render: ValueError: widget failed"
    for n, frame in enumerate(out["frames"]):
        texts = frame["texts"]
        assert frame["ok"] is True
        assert "hello" in texts and "Notes" in texts and "Bad" in texts, (n, texts)   # the other pane, both tabs
        assert any(t.startswith("FPS:") for t in texts) and any(t.endswith("Theme") for t in texts)  # status, menu
        assert near(tuple(frame["status_px"]), (204, 26, 26)), n                    # the status bar's own colour
        assert (line in texts) == (n != 3) and ("widget ok" in texts) == (n == 3), (n, texts)
    assert out["reported"] == ["widget failed", "widget failed"]    # once, and again after a good frame
    assert out["run_frames"] == 5


def test_a_tile_override_the_theme_does_not_fit_is_refused_before_anything_changes(make_app):
    app = make_app()
    bad = blueprint()
    bad.tiles[1] = dataclasses.replace(bad.tiles[1], theme_override={"tab": {"contnet_bg": (1.0, 0.0, 0.0, 1.0)}})
    with pytest.raises(KeyError) as e:
        app.set_blueprint(bad)
    assert e.value.args[0] == "Unknown theme keys at theme.tab: ['contnet_bg']"
    assert app._window is None and app._blueprint is None          # not even the window was made
    good = blueprint()
    app.set_blueprint(good)
    theme, layout = app.ui.theme, app.ui.get_runtime_layout()
    bad.theme = {"accent": (1.0, 0.0, 0.0, 1.0)}
    with pytest.raises(KeyError, match="contnet_bg"):
        app.set_blueprint(bad)
    assert app._blueprint is good and app._theme_override is None
    assert app.ui.theme is theme and app.ui.get_runtime_layout() is layout
    assert app.update() and {"hello", "world"} <= {t for t, *_ in imgui.inspect.DrawnText()}


class NoWords(Exception):
    def __str__(self):
        raise RuntimeError("no str")

    __repr__ = __str__


def test_a_frame_error_is_reported_once_per_run_and_again_after_good_frames(make_app, monkeypatch):
    hook = Unraisable(monkeypatch)
    app = make_app()
    app.set_blueprint(blueprint())
    fail = [None]

    class Bar:
        def height(self, imgui, ctx):
            return 20.0

        def render_bar(self, imgui, ctx, *, w, h):
            if fail[0] is not None:
                raise fail[0]
    app.status_provider = Bar()
    seen = []
    for error in (ValueError("bar"), ValueError("bar"), ValueError("bar"), None, ValueError("bar"),
                  NoWords(), NoWords(), None, None):
        fail[0] = error
        assert app.update() is True
        seen.append(len(hook.seen))
    assert seen == [1, 1, 1, 1, 2, 3, 3, 3, 3]
    assert [type(u.exc_value) for u in hook.seen] == [ValueError, ValueError, NoWords]


# ---- a settings file the App must survive, in a fresh process each ------------------------

START_AND_CLOSE = r"""
import json, sys, warnings
from quiltra.app import App, AppConfig
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter("always")
    app = App(config=AppConfig(settings_path=sys.argv[1], width=320, height=240, vsync=False))
    loaded = app._settings
    app.create_window()
    frames = [app.update(), app.update()]
    app.shutdown()
print(json.dumps({"loaded": [loaded.window_pos, loaded.window_size, loaded.theme_name], "frames": frames,
                  "warnings": [str(w.message) for w in seen]}))
"""


@pytest.mark.parametrize("kind", NODE_KINDS)
def test_a_settings_path_that_is_no_regular_file_starts_with_defaults(tmp_path, kind):
    path, node = hostile(tmp_path, kind)
    got = json_child(START_AND_CLOSE, path)
    assert got["loaded"] == [None, None, "dark"] and got["frames"] == [True, True]
    read, saved = [w for w in got["warnings"] if "settings" in w]
    assert read.startswith(f"quiltra: settings file {path} was not read") and "using defaults" in read
    assert saved.startswith(f"quiltra: settings could not be saved to {path}")
    node.assert_intact()


def test_a_read_only_settings_file_is_kept_and_shutdown_goes_on(tmp_path):
    # Shutdown's save renamed its text over a settings file of mode 0444, which the process
    # could not have opened for writing.
    path = tmp_path / "settings.json"
    old = b'{"theme_name": "light", "window_size": [400, 300]}'
    path.write_bytes(old)
    path.chmod(0o444)
    got = json_child(START_AND_CLOSE, path, prefix=without_dac_override())
    assert got["loaded"] == [None, [400, 300], "light"] and got["frames"] == [True, True]
    assert [w for w in got["warnings"] if "settings" in w] == [
        f"quiltra: settings could not be saved to {path}: [Errno 13] Permission denied: '{path}'"]
    assert path.read_bytes() == old and path.stat().st_mode & 0o777 == 0o444
    assert os.listdir(tmp_path) == ["settings.json"]


GEOMETRY = r"""
import json, sys
import imgui.glfw as glfw
from quiltra.app import App, AppConfig
from quiltra.storage.settings import AppSettings
path, record = sys.argv[1], json.loads(sys.argv[2])
app = App(config=AppConfig(settings_path=path, width=320, height=240, vsync=False))
if record is not None:
    app._settings = AppSettings(*(tuple(v) if isinstance(v, list) else v for v in record))
app.create_window()
got = {"area": glfw.GetMonitorWorkarea(glfw.GetMonitors()[0]), "pos": glfw.GetWindowPos(app._window),
       "size": glfw.GetWindowSize(app._window)}
got["frames"] = [app.update(), app.update()]
app.shutdown()
print(json.dumps(got))
"""

# stored (pos, size) -> expected (pos, size) for a work area (x, y, w, h); None: not checked
GEOMETRY_CASES = {
    "size of three values": ((30, 40), (800, 600, 1), lambda x, y, w, h: (None, (320, 240))),
    "size larger than the screen": (None, (40000, 40000), lambda x, y, w, h: (None, (w, h))),
    "size and position of 10**9": ((10**9, 10**9), (10**9, 10**9), lambda x, y, w, h: ((x, y), (w, h))),
    "position past the right edge": ((10**6, 50), (400, 300), lambda x, y, w, h: ((x + w - 400, 50), (400, 300))),
    "position of 10**30": ((10**30, 10**30), None, lambda x, y, w, h: ((x + w - 320, y + h - 240), (320, 240))),
    "geometry that fits is kept": ((30, 40), (400, 300), lambda x, y, w, h: ((30, 40), (400, 300))),
}


@pytest.mark.parametrize("case", GEOMETRY_CASES)
def test_stored_geometry_is_fitted_to_the_screen(tmp_path, case):
    pos, size, expect = GEOMETRY_CASES[case]
    path = tmp_path / "settings.json"
    in_file = all(v is None or len(v) == 2 for v in (pos, size))
    if in_file:                      # as a stale or hand-edited file holds it
        path.write_text(json.dumps({"window_pos": pos, "window_size": size, "theme_name": "dark"}))
    got = json_child(GEOMETRY, path, json.dumps(None if in_file else [pos, size, "dark"]))
    want_pos, want_size = expect(*got["area"])
    assert got["frames"] == [True, True]
    assert tuple(got["size"]) == want_size
    if want_pos is not None:
        assert tuple(got["pos"]) == want_pos
    saved = json.loads(path.read_text())   # what the next start restores fits as well
    assert saved["window_size"] == list(got["size"])


# A GLSL version line the driver refuses and a window larger than the window system takes: the
# App's start fails in words (the frames used to draw nothing but the clear colour for good, or
# the process ended in xcb), its shutdown goes as usual, and the next App in the process draws.
START_FAILURE_CHILD = r"""
import json, os, sys
import imgui
from quiltra.app import App, AppConfig
from quiltra.core.blueprint import Blueprint, TabsSpec, TextTile

settings, case = sys.argv[1:3]
given = {"glsl garbage": {"glsl_version": "garbage"}, "glsl 999": {"glsl_version": "#version 999 core"},
         "32767x32767": {"width": 32767, "height": 32767}}[case]
app = App(config=AppConfig(settings_path=settings, vsync=False, **{"width": 320, "height": 240, **given}))
out = {}
try:
    out["update"] = app.update()
except RuntimeError as e:
    out["update"] = str(e)
app.shutdown()
out["saved"] = json.load(open(settings))["window_size"] if os.path.exists(settings) else None
second = App(config=AppConfig(settings_path=settings + ".second", width=320, height=240, vsync=False))
second.set_blueprint(Blueprint(TextTile(id="n", title="N", content="hello"), layout=TabsSpec(kind="tabs", tabs=["n"])))
out["second"] = second.update() and "hello" in [t for t, *_ in imgui.inspect.DrawnText()]
second.shutdown()
print(json.dumps(out))
"""


@pytest.mark.parametrize("case, update, saved", [
    ("glsl garbage", "ImGui OpenGL3 back end failed to start: the GLSL version line 'garbage' is refused (", [320, 240]),
    ("glsl 999", "ImGui OpenGL3 back end failed to start: the GLSL version line '#version 999 core' is refused (",
     [320, 240]),
    ("32767x32767", "GLFW window create failed", None),
])
def test_a_start_the_driver_or_window_system_refuses_fails_in_words(tmp_path, case, update, saved):
    got = json_child(START_FAILURE_CHILD, tmp_path / "settings.json", case)
    assert got["update"].startswith(update), got
    assert got["saved"] == saved and got["second"] is True
