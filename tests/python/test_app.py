"""The App without a window: construction, settings and theme handling, tile accessors, tab and
pane commands, and the chrome pass and default key bindings in real headless frames."""
import json
import threading

import pytest

import imgui
import quiltra.imgui_ctx as ix
from imgui_frames import headless_frames
from quiltra.app import App, AppConfig
from quiltra.core.blueprint import Blueprint, SplitSpec, TabsSpec, TextTile
from quiltra.storage.settings import AppSettings
from quiltra.theme import merge_theme, theme_dark, theme_light

K = imgui.ImKey


def workers():
    return [t for t in threading.enumerate() if t.name == "quiltra-bg" and t.is_alive()]


@pytest.fixture
def settings_file(tmp_path):
    return tmp_path / "cfg" / "settings.json"


@pytest.fixture
def make_app(settings_file):
    made = []

    def make(**kw):
        kw.setdefault("settings_path", str(settings_file))
        a = App(config=AppConfig(**kw))
        made.append(a)
        return a
    yield make
    for a in made:
        a.shutdown()


def three_tabs_and_one():
    tiles = [TextTile(id=i, title=i.upper(), content=f"text {i}") for i in ("a", "b", "c", "d")]
    return Blueprint(*tiles, layout=SplitSpec(kind="split", axis="x", ratio=0.5,
                                              first=TabsSpec(kind="tabs", tabs=["a", "b", "c"]),
                                              second=TabsSpec(kind="tabs", tabs=["d"])))


def test_construction(make_app, settings_file):
    before = len(workers())
    app = make_app()
    assert App.active() is app and type(app).__doc__ == "`quiltra` runtime facade."
    assert (app.config.width, app.config.height, app.config.title, app.config.render_mode) == (1280, 720, "quiltra",
                                                                                                "continuous")
    assert app._window is None and app._redraw_requested is True and app._fps_ema == 0.0
    assert list(app.registry._build) == ["text", "widget", "image", "scene"]
    chords = [(b.chord.key, b.chord.mods, b.chord.exact_mods, b.scope) for b in app.keymap._bindings]
    ctrl, shift = int(K.Mod_Ctrl), int(K.Mod_Shift)
    assert chords == [(K.Tab, ctrl, True, "global"), (K.Tab, ctrl | shift, False, "global"),
                      (K.W, ctrl, False, "global"), (K.F6, ctrl, False, "global")]
    assert app.ui.theme == theme_dark() and app._theme_name == "dark"
    assert len(workers()) == before + 1
    assert not settings_file.exists(), "nothing is written before shutdown"
    second = make_app()
    assert App.active() is second and len(workers()) == before + 2
    with pytest.raises(TypeError):
        App(AppConfig())
    app.shutdown()
    assert App.active() is second
    second.shutdown()
    with pytest.raises(RuntimeError, match=r"^No active App instance\. Create App\(\) first\.$"):
        App.active()
    assert len(workers()) == before


def test_a_failed_construction_stops_its_worker(make_app):
    keep = make_app()
    before = len(workers())

    class Broken(App):
        def _register_default_keybindings(self):
            raise ValueError("no keys today")
    with pytest.raises(ValueError, match="no keys today"):
        Broken(config=AppConfig(settings_path=keep.config.settings_path))
    assert len(workers()) == before
    assert App.active() is keep


@pytest.mark.parametrize("content, theme", [
    ('{"theme_name": "light"}', "light"),
    ('{"theme_name": "Light"}', "dark"),
    ('{"theme_name": null}', "dark"),
    ("{not json", "dark"),
    ('{"window_pos": [null, 1], "theme_name": "light"}', "light"),   # a bad value loses only itself
])
def test_stored_theme_applies_at_construction(make_app, settings_file, content, theme):
    settings_file.parent.mkdir(parents=True)
    settings_file.write_text(content)
    app = make_app()
    assert app._theme_name == theme
    assert app.ui.theme == (theme_light() if theme == "light" else theme_dark())


def test_settings_path_is_resolved_once(make_app, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    app = make_app(settings_path="rel/dir/s.json")
    monkeypatch.chdir("/")
    app._save_settings()
    assert json.loads((tmp_path / "rel/dir/s.json").read_text())["theme_name"] == "dark"
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    app.config.settings_path = ""
    assert app._settings_path() == tmp_path / "home" / ".quiltra" / "settings.json"


def test_set_theme(make_app):
    app = make_app()
    app._settings = AppSettings((5, 6), (700, 500), "dark")
    tweaked = merge_theme(theme_dark(), {"accent": (1.0, 0.0, 0.0, 1.0)})
    for theme, name in [(theme_light(), "light"), (tweaked, None), (theme_dark(), "dark")]:
        app._redraw_requested = False
        app.set_theme(theme)
        assert app._theme_name == name and app._settings == AppSettings((5, 6), (700, 500), name)
        assert app.ui.theme == theme and app._redraw_requested


def test_bad_theme_override_is_refused_before_anything_changes(make_app):
    app = make_app()
    bp = Blueprint(TextTile(id="t"), layout=TabsSpec(kind="tabs", tabs=["t"]))
    bp.theme = {"not_a_token": 1}
    with pytest.raises(KeyError):
        app.set_blueprint(bp)
    assert app._blueprint is None and app._theme_override is None and app._window is None
    app._theme_override = {"tab": {"height": 40.0}}
    with pytest.raises(TypeError):
        app.set_theme(object())
    assert app._base_theme == theme_dark() and app._theme_name == "dark"


def test_a_layout_too_deep_to_draw_is_refused_before_anything_changes(make_app):
    node = TabsSpec(kind="tabs", tabs=["t"])
    for _ in range(129):
        node = SplitSpec(kind="split", axis="x", ratio=0.5, first=TabsSpec(kind="tabs", tabs=["t"]), second=node)
    app = make_app()
    with pytest.raises(ValueError, match="Layout nests splits more than 128 deep, the most that can be drawn"):
        app.set_blueprint(Blueprint(TextTile(id="t"), layout=node))
    assert app._blueprint is None and app._window is None


def test_tile_accessors(make_app):
    with pytest.raises(TypeError, match=r"Argument 'tile_id' has incorrect type \(expected str, got NoneType\)"):
        App.text_tile(None)
    with pytest.raises(RuntimeError, match="No active App instance"):
        App.text_tile("a")
    app = make_app()
    assert App.get_tile_entity("a") is None
    app.ui.set_blueprint(three_tabs_and_one(), env={})
    assert isinstance(App.get_tile_entity("a"), int)
    with pytest.raises(TypeError, match=r"Argument 'content' has incorrect type \(expected str, got int\)"):
        App.set_text_tile("a", 5)
    app._redraw_requested = False
    App.set_text_tile("a", "new", 0)
    v = App.text_tile("a")
    assert (v.content, v.read_only, app._redraw_requested) == ("new", False, True)
    app._redraw_requested = False
    App.set_image("a", object())          # a text tile takes no image
    App.set_text_tile("zz", "x")
    assert app._redraw_requested is False
    assert App.image_tile("a") is None and App.scene("a") is None
    assert App.get_state("nobody") is App.get_state("nobody") == {}


def test_tab_and_pane_commands(make_app, monkeypatch):
    app = make_app()
    app._redraw_requested = False
    app._cycle_active_tab(1)
    app._close_active_tab()
    app._focus_next_pane(1)
    assert app._redraw_requested is False, "no blueprint: nothing to do"
    for bad in (True, 1.0, "1"):
        with pytest.raises(TypeError, match="Argument 'delta' has incorrect type"):
            app._cycle_active_tab(bad)
        with pytest.raises(TypeError, match="Argument 'delta' has incorrect type"):
            app._focus_next_pane(bad)
    for loc, msg in [(((), 0), "need more than 2 values to unpack"), (((),), "need more than 1 value to unpack"),
                     (((), 0, 1, 2), r"too many values to unpack \(expected 3\)")]:
        monkeypatch.setattr(app.ui, "get_active_tab_location", lambda loc=loc: loc)
        with pytest.raises(ValueError, match=msg):
            app._cycle_active_tab(1)


def chrome(app):
    return lambda: app._render_with_chrome()


def test_chrome_pass_and_default_keys(make_app):
    app = make_app()
    app.ui.set_blueprint(three_tabs_and_one(), env={})
    with headless_frames(640, 480) as fr:
        draw = chrome(app)
        fr.frame(draw, window=None)
        fr.frame(draw, window=None)
        assert app.ui.get_active_tab_location()[1:] == (0, 3)
        assert any(t.startswith("FPS:") for t in fr.texts())
        fr.key(K.Tab, draw, mods=(K.Mod_Ctrl,), window=None)
        assert app.ui.get_active_tab_location()[1:] == (1, 3)
        fr.key(K.Tab, draw, mods=(K.Mod_Ctrl, K.Mod_Shift), window=None)   # previous only
        assert app.ui.get_active_tab_location()[1:] == (0, 3)
        fr.key(K.Tab, draw, mods=(K.Mod_Ctrl, K.Mod_Shift), window=None)
        assert app.ui.get_active_tab_location()[1:] == (2, 3)
        fr.key(K.Tab, draw, mods=(K.Mod_Ctrl, K.Mod_Shift, K.Mod_Alt), window=None)   # back too, not exact
        assert app.ui.get_active_tab_location()[1:] == (1, 3)
        fr.key(K.Tab, draw, mods=(K.Mod_Ctrl, K.Mod_Alt), window=None)                # Ctrl+Tab is exact
        assert app.ui.get_active_tab_location()[1:] == (1, 3)
        fr.key(K.Tab, draw, mods=(K.Mod_Ctrl,), window=None)
        assert app.ui.get_active_tab_location()[1:] == (2, 3)
        assert app.ui.get_active_tile_id() == "c"
        fr.key(K.W, draw, mods=(K.Mod_Ctrl, K.Mod_Shift), window=None)
        fr.frame(draw, window=None)
        assert app.ui.get_active_tab_location()[2] == 2 and app.ui.get_active_tile_id() != "c"
        assert App.text_tile("c").content == "text c", "a closed tab keeps its tile"
        path = app.ui.get_active_tabs_path()
        fr.key(K.F6, draw, mods=(K.Mod_Ctrl,), window=None)
        fr.frame(draw, window=None)
        assert app.ui.get_active_tabs_path() != path


def test_status_bar_follows_the_menu_flag_and_providers(make_app):
    app = make_app()
    with headless_frames(640, 480) as fr:
        draw = chrome(app)
        fr.frame(draw, window=None)
        texts = " ".join(fr.texts())
        assert "No blueprint" in texts and "FPS:" in texts and "View Layout Theme" in texts
        app.menu_provider.show_status_bar = False
        fr.frame(draw, window=None)
        assert "FPS:" not in " ".join(fr.texts())
        app.menu_provider = None
        seen = []

        class Bar:                                   # duck-typed: no protocol base
            def height(self, imgui, ctx):
                return 22

            def render_bar(self, imgui, ctx, *, w, h):
                seen.append((w, h, ctx.active_tile_id, type(ctx.fps)))
                imgui.Text("mine %s")
        app.status_provider = Bar()
        fr.frame(draw, window=None)
        assert "View" not in " ".join(fr.texts()) and "mine %s" in fr.texts()
        w, h, active, fps_type = seen[-1]
        assert (h, active, fps_type) == (22.0, None, float) and 600.0 < w <= 640.0


@pytest.mark.parametrize("height, drawn", [(float("nan"), True), (22.0, True), (0.0, False), (-3.0, False)])
def test_the_status_bar_is_drawn_unless_its_height_is_zero_or_less(make_app, height, drawn):
    # A height that is not a number is not 0.0 or less.
    app = make_app()
    app.menu_provider = None
    seen = []

    class Bar:
        def height(self, imgui, ctx):
            return height

        def render_bar(self, imgui, ctx, *, w, h):
            seen.append(h)
    app.status_provider = Bar()
    with headless_frames(640, 480) as fr:
        fr.frame(chrome(app), window=None)
    assert [repr(h) for h in seen] == ([repr(height)] if drawn else [])


def test_fps_estimate(make_app):
    import time
    app = make_app()
    # 0.1 s before the call, plus however long this thread waited for its CPU in between.
    t0 = time.perf_counter()
    app._last_t = t0 - 0.1
    fps = app._compute_fps()
    late = time.perf_counter() - t0
    assert 1.0 / (0.1 + late) <= fps <= 10.0
    app._fps_ema, app._last_t = 60.0, time.perf_counter() - 10.0
    assert app._compute_fps() == pytest.approx(54.01, abs=0.01)


@pytest.mark.parametrize("dpi, size, scale, px", [
    (1.0, 18.0, 1.0, 18.0), (1.5, 24.0, 1.5, 24.0), (0.0, 0.0, 1.0, 18.0), (-2.0, -3.0, 1.0, 18.0),
])
def test_scale_and_fonts_from_the_kit_root(make_app, dpi, size, scale, px):
    app = make_app(dpi_scale=dpi, font_size_px=size)
    with headless_frames() as fr:
        app._apply_imgui_scale_and_font()
        io = imgui.GetIO()
        fonts = io.Fonts.Fonts
        assert io.FontGlobalScale == scale
        assert len(fonts) == 1 and fonts[0].FontSize == px     # the icon font is merged into the base font
        fr.frame(lambda: imgui.TextUnformatted("漢字 \U000F0594"))
        assert fr.texts() == ["漢字 \U000F0594"], "CJK and icon glyphs come from the package's fonts"


def test_fonts_missing_fall_back_to_the_built_in_font(make_app, tmp_path):
    app = make_app(font_path=str(tmp_path), icon_font_path=str(tmp_path / "none.ttf"))
    with headless_frames():
        with pytest.warns(RuntimeWarning) as seen:
            app._apply_imgui_scale_and_font()
        assert len(seen) == 2 and len(imgui.GetIO().Fonts.Fonts) == 1


def test_from_another_thread_the_binding_and_the_apps_ui_calls_refuse_while_an_app_lives(make_app):
    app = make_app()
    made_here = ix.style_var(imgui, int(imgui.StyleVar.Alpha), 0.5)   # on the UI thread, entered on another
    calls = {
        "imgui.SetCurrentContext": lambda: imgui.SetCurrentContext(None),
        "imgui.CreateContext": lambda: imgui.CreateContext(),
        "imgui.GetIO": lambda: imgui.GetIO(),
        "implot.GetCurrentContext": lambda: imgui.implot.GetCurrentContext(),
        "imnodes.CreateContext": lambda: imgui.imnodes.CreateContext(),
        "App.get_state": lambda: App.get_state("a"),
        "App.set_text_tile": lambda: App.set_text_tile("a", "x"),
        "App.set_theme": lambda: app.set_theme(theme_light()),
        "App.set_blueprint": lambda: app.set_blueprint(three_tabs_and_one()),
        "imgui_ctx.id": lambda: ix.id(imgui, "x"),
        "imgui_ctx.styles": lambda: ix.styles(imgui, colors=[(int(imgui.Col.Text), imgui.Vec4(1, 0, 0, 1))]),
        "an imgui_ctx scope entered": lambda: made_here.__enter__(),
    }

    def on_a_thread(call):
        got = []

        def run():
            try:
                got.append(call())
            except RuntimeError as e:
                got.append(str(e))
        t = threading.Thread(target=run)
        t.start()
        t.join()
        return got[0]
    refused = {name: on_a_thread(call) for name, call in calls.items()}
    assert set(refused.values()) == {
        "called from a thread other than the App's UI thread: while an App runs, Dear ImGui, its tiles and its "
        "calls by tile id belong to the UI thread (hand the work to it with a ui() callback, or with submit_ui "
        "of the App's dispatcher: ctx.dispatcher in a callback, app._dispatcher on a thread of your own)"}, refused
    assert app._window is None and app._theme_name == "dark" and imgui.GetCurrentContext() is None
    # what stays safe from any thread, and the App's UI thread itself
    assert on_a_thread(app.request_redraw) is None
    assert on_a_thread(lambda: imgui.glfw.GetTime()) is not None and App.get_state("a") == {}
    app.shutdown()
    assert on_a_thread(lambda: imgui.implot.GetCurrentContext()) is None   # no App alive: any thread
