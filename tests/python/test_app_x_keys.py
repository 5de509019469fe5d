"""The App's keyboard under Xvfb, driven by real X key events (xdotool): chords sent faster than
frames (a keyboard macro lets go of Ctrl before the key) fire once each, in both loop modes, and
plain keys and typed text still arrive."""
import os
import shutil
import subprocess
import threading
import time

import pytest

import imgui
import imgui.glfw as glfw
from quiltra.app import App, AppConfig
from quiltra.core.blueprint import Blueprint, Tabs, TextTile
from quiltra.core.callbacks import ui
from quiltra.core.keymap import KeyChord
from quiltra.tiles.text_tile import TextTileCmp

pytestmark = [
    pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (scripts/test.sh starts Xvfb)"),
    pytest.mark.skipif(not shutil.which("xdotool"), reason="needs xdotool (scripts/setup.sh installs it)"),
]

K = imgui.ImKey
PRESSES = 30
W, H = 400, 300


def xdotool(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True, capture_output=True, timeout=60)


@pytest.fixture
def pointer_kept():
    """The pointer goes back where it was: other tests aim at windows from where it is."""
    out = subprocess.run(["xdotool", "getmouselocation", "--shell"], capture_output=True, text=True, timeout=30)
    loc = dict(line.split("=", 1) for line in out.stdout.split() if "=" in line)
    yield
    xdotool("mousemove", loc["X"], loc["Y"])


@pytest.fixture
def run_app(tmp_path, pointer_kept):
    """run_app(mode, setup, send, done): an App over one editable text tile, set up by setup(app),
    runs with run(); once it draws, send(x, y) sends X input from another thread (x, y: the
    middle of the window on the screen), and the App is shut down once done() or after 20 s."""
    def run(mode, setup, send, done):
        app = App(config=AppConfig(settings_path=str(tmp_path / "settings.json"), width=W, height=H,
                                   vsync=False, render_mode=mode))
        app.set_blueprint(Blueprint(TextTile(id="t", title="Notes", content="", read_only=False),
                                    layout=Tabs("t")))
        setup(app)
        ready, middle, failed = threading.Event(), [], []

        def first_frame():         # a new window takes the X focus when shown
            x, y = glfw.GetWindowPos(app._window)
            middle.extend((x + W // 2, y + H // 2))
            ready.set()
        app.scheduler.once(0.0, ui(first_frame))

        def drive():
            try:
                assert ready.wait(60)
                time.sleep(0.3)    # the focus reaches the X server
                send(*middle)
                end = time.monotonic() + 20
                while not done() and time.monotonic() < end:
                    time.sleep(0.05)
            except BaseException as e:  # noqa: BLE001 - raised in the test
                failed.append(e)
            finally:
                app.shutdown()     # from another thread: asks, and run() shuts down
        th = threading.Thread(target=drive)
        th.start()
        app.run()
        th.join(60)
        assert not failed, failed
        return app
    return run


@pytest.mark.parametrize("mode", ["continuous", "on_demand"])
@pytest.mark.parametrize("keys, chord", [
    ("ctrl+k", KeyChord(K.K, int(K.Mod_Ctrl))),
    ("ctrl+shift+k", KeyChord(K.K, int(K.Mod_Ctrl) | int(K.Mod_Shift), exact_mods=True)),
    ("p", KeyChord(K.P, 0, exact_mods=True)),
])
def test_every_fast_chord_fires_its_binding_once(run_app, mode, keys, chord):
    fired = []

    def send(x, y):
        xdotool("mousemove", x, y)
        xdotool("key", *[keys] * PRESSES)   # xdotool's own 12 ms between presses

    run_app(mode, lambda app: app.keymap.bind(chord, ui(lambda: fired.append(1))), send,
            lambda: len(fired) >= PRESSES)
    assert len(fired) == PRESSES   # none lost, none twice (the App has shut down)


@pytest.mark.parametrize("mode", ["continuous", "on_demand"])
def test_fast_typing_reaches_the_text_editor(run_app, mode):
    text = "Hello, World! ABC xyz 123"
    seen = [None]

    def setup(app):
        def probe():               # on the UI thread, where the tile's component lives
            seen[0] = app.world.try_get(app.ui.get_tile_entity("t"), TextTileCmp).content
        app.scheduler.every(0.05, ui(probe))

    def send(x, y):
        xdotool("mousemove", x, y, "click", 1)   # into the editor
        time.sleep(0.2)
        xdotool("type", "--delay", 3, text)

    run_app(mode, setup, send, lambda: seen[0] == text)
    assert seen[0] == text
