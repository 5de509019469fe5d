"""The basic widgets drawn in real headless Dear ImGui frames."""
import dataclasses
import math
import os
import sys
import struct

import pytest

import crossfiledialog
from quiltra.core.callbacks import ui
from quiltra.core.dispatcher import CoalescingDispatcher
from quiltra.widgets import basic as b
from quiltra.widgets.base import WidgetRenderContext, render_widget

from imgui_frames import frames  # noqa: F401  (fixture)


class Tile:
    """A widget tile's view for tests: one state dict and a fixed list of widgets."""

    def __init__(self, frames, *widgets, state=None, dispatcher=None, entity=7):
        self.fr = frames
        self.widgets = list(widgets)
        self.state = {} if state is None else state
        self.dispatcher = dispatcher
        self.entity = entity

    def draw(self):
        im = self.fr.imgui
        ctx = WidgetRenderContext(imgui=im, theme=None, tile_id="t", entity=self.entity,
                                  available=(self.fr.width, self.fr.height), state=self.state,
                                  actions=None, dispatcher=self.dispatcher)
        rects = []
        for w in self.widgets:
            render_widget(w, ctx)
            lo, hi = im.GetItemRectMin(), im.GetItemRectMax()
            rects.append((lo.x, lo.y, hi.x, hi.y))
        return rects

    def frame(self):
        return self.fr.frame(self.draw)

    def click(self, x, y):
        return self.fr.click(x, y, self.draw)

    def click_text(self, text):
        return self.fr.click_text(text, self.draw)


def centre(rect):
    x0, y0, x1, y1 = rect
    return (x0 + x1) / 2, (y0 + y1) / 2


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


# ---- display widgets -----------------------------------------------------------------------

@pytest.mark.parametrize("widget, state, shown", [
    (b.Text(), {}, ""),
    (b.Text(42), {}, "42"),
    (b.Text(key="count"), {}, ""),
    (b.Text(key="count", fallback="n/a"), {}, "n/a"),
    (b.Text(key="count", format="Count: {value}"), {"count": 3}, "Count: 3"),
    (b.Text(key="count", format="{key}={value}"), {"count": 3}, "count=3"),
    (b.Text(key="count"), {"count": 3}, "3"),
    (b.Text(key="v", format="{value:.2f}"), {"v": None}, "None"),
    (b.Text(key="v", format="{}"), {"v": 2.5}, "2.5"),
    (b.Text(key="v", format="{0}"), {"v": 2.5}, "2.5"),
    (b.Text(key="v", format="{x}"), {"v": 2.5}, "2.5"),
    (b.Text(key="v", format="{value:d}"), {"v": 2.5}, "2.5"),
    (b.Text(key="v", format=""), {"v": 2.5}, ""),
    (b.Text(key="v", fallback=1.5, format="{value:.2f}"), {}, "1.50"),
    (b.Text("a", format="x{value}"), {}, "a"),
    (b.TextDisabled(key="k"), {"k": "grey"}, "grey"),
    (b.TextColored("red", [1, 0, 0, 1]), {}, "red"),
])
def test_text_resolution(frames, widget, state, shown):
    tile = Tile(frames, widget, state=dict(state))
    tile.frame()
    drawn = frames.texts()
    assert drawn == ([shown] if shown else [])
    assert tile.state == state  # display widgets never write


# An embedded NUL does not end a drawn text: each form draws what Text draws for it.
@pytest.mark.parametrize("widget, state, text", [
    (b.TextDisabled(key="k"), {"k": "x\x00y"}, "x\x00y"),
    (b.TextColored("x\x00y"), {}, "x\x00y"),
    (b.Combo("x\x00y", "m", []), {}, "x\x00y: (no options)"),
    (b.FilePicker("File", "f"), {"f__file_dialog_error": "x\x00y"}, "x\x00y"),
])
def test_nul_does_not_end_drawn_text(frames, widget, state, text):
    Tile(frames, b.Text(text)).frame()
    [whole] = frames.texts()
    Tile(frames, widget, state=state).frame()
    assert whole in frames.texts()


# Text UTF-8 cannot hold (a lone surrogate, as os.fsdecode gives) is drawn with U+FFFD, which
# the test font shows as its fallback "?".
SURROGATE = os.fsdecode(b"caf\xe9")


@pytest.mark.parametrize("widget, state", [
    (b.Text(SURROGATE), {}),
    (b.Text(key="k"), {"k": SURROGATE}),
    (b.TextDisabled(key="k"), {"k": SURROGATE}),
    (b.Button(SURROGATE), {}),
    (b.Checkbox(SURROGATE, "c"), {}),
])
def test_text_utf8_cannot_hold_is_drawn(frames, widget, state):
    tile = Tile(frames, widget, b.Text("after"), state=dict(state))
    tile.frame()
    assert any("caf?" in t for t in frames.texts()) and "after" in frames.texts()
    assert tile.state == state


@pytest.mark.parametrize("widget,error,text", [
    (b.TextColored("x", (1, 0, 0)), ValueError, "TextColored: color must be 4 floats (r, g, b, a), got (1, 0, 0)"),
    (b.TextColored("x", [1, 0, 0, 1, 1], key="k"), ValueError,
     "TextColored (key 'k'): color must be 4 floats (r, g, b, a), got [1, 0, 0, 1, 1]"),
    (b.TextColored("x", 0.5), TypeError, "TextColored: color must be 4 floats (r, g, b, a), got 0.5"),
    (b.TextColored("x", (1, "red", 0, 1)), ValueError,
     "TextColored: color must be 4 floats (r, g, b, a), got (1, 'red', 0, 1)"),
    (b.TextColored("x", (1, None, 0, 1)), TypeError,
     "TextColored: color must be 4 floats (r, g, b, a), got (1, None, 0, 1)"),
])
def test_text_colored_needs_four_components(frames, widget, error, text):
    tile = Tile(frames, widget)
    with pytest.raises(error) as info:
        tile.frame()
    assert str(info.value) == text
    assert isinstance(info.value.__cause__, error)  # the unpacking or float() error stays attached
    assert frames.texts() == []


def test_spacer_reserves_its_size(frames):
    rects = Tile(frames, b.Spacer(), b.Spacer(width=20)).frame()
    sizes = [(x1 - x0, y1 - y0) for x0, y0, x1, y1 in rects]
    assert sizes == [(0.0, 10.0), (20.0, 10.0)]


def test_progress_bar(frames):
    bar = b.ProgressBar("Load", "progress", 2)
    assert bar.state_default_item() == ("progress", 2.0)
    for value in [0.25, "0.25", 1.7, -3, float("nan")]:
        tile = Tile(frames, bar, state={"progress": value})
        tile.frame()
        assert frames.texts() == ["Load"]
    with pytest.raises(TypeError):
        Tile(frames, bar, state={"progress": None}).frame()


# ---- value widgets -------------------------------------------------------------------------

def test_absent_key_shows_the_default_and_writes_nothing(frames):
    widgets = [b.Checkbox("c", "c", True), b.SliderFloat("s", "s", 0.5), b.SliderInt("i", "i", 3),
               b.DragFloat("d", "d"), b.DragInt("e", "e"), b.InputFloat("f", "f"), b.InputInt("g", "g"),
               b.InputText("t", "t", "hi"), b.Combo("o", "o", ["a", "b"], 1), b.ColorEdit3("r", "r"),
               b.ColorEdit4("q", "q"), b.FilePicker("p", "p"), b.DirectoryPicker("y", "y")]
    tile = Tile(frames, *widgets)
    for _ in range(3):
        tile.frame()
    assert tile.state == {}


@pytest.mark.parametrize("widget, pair", [
    (b.Checkbox("c", "c", "x"), ("c", True)),
    (b.SliderFloat("s", "s", "0.5"), ("s", 0.5)),
    (b.SliderInt("i", "i", 3.9), ("i", 3)),
    (b.InputText("t", "t", 5), ("t", "5")),
    (b.Combo("o", "o", ["a"], 9), ("o", 9)),
    (b.ColorEdit3("r", "r", (1, 0, 0)), ("r", (1.0, 0.0, 0.0))),
    (b.FilePicker("p", "p", 3), ("p", "3")),
])
def test_state_default_items_convert_the_default(widget, pair):
    key, value = widget.state_default_item()
    assert (key, value) == pair and type(value) is type(pair[1])


def test_stored_values_keep_their_type_until_a_change(frames):
    state = {"s": 3, "c": "false", "t": None, "col": [1, 0, 0]}
    tile = Tile(frames, b.SliderFloat("s", "s", max_value=10.0), b.Checkbox("c", "c"),
                b.InputText("t", "t"), b.ColorEdit3("col", "col"), state=state)
    tile.frame()
    tile.frame()
    assert state == {"s": 3, "c": "false", "t": None, "col": [1, 0, 0]}
    assert "None" in frames.texts()


def test_stored_nan_is_not_delivered_every_frame(frames):
    got = []
    nan = float("nan")
    tile = Tile(frames, b.SliderFloat("s", "s", on_change=got.append), b.InputFloat("f", "f", on_change=got.append),
                b.ColorEdit3("c", "c", on_change=got.append), state={"s": nan, "f": nan, "c": (nan, 0.0, 0.0)})
    for _ in range(3):
        tile.frame()
    assert got == []


def test_checkbox_click_stores_then_delivers(frames):
    seen = []
    tile = Tile(frames, state={"c": "false"})  # any non-empty text is ticked
    tile.widgets = [b.Checkbox("Enable", "c", on_change=lambda v: seen.append((v, tile.state["c"])))]
    rects = tile.frame()
    x0, y0, _, y1 = rects[0]
    tile.click(x0 + 5, (y0 + y1) / 2)
    assert tile.state["c"] is False and seen == [(False, False)]
    tile.click(x0 + 5, (y0 + y1) / 2)
    assert tile.state["c"] is True


@pytest.mark.parametrize("widget, kind", [
    (b.SliderFloat("Gain", "v", 0.0, 0.0, 1.0), float),
    (b.SliderInt("Count", "v", 0, 0, 100), int),
])
def test_slider_click_sets_value_of_its_type(frames, widget, kind):
    got = []
    widget = dataclasses.replace(widget, on_change=got.append)
    tile = Tile(frames, widget)
    x0, y0, x1, y1 = tile.frame()[0]
    im = frames.imgui
    label_w = frames.frame(lambda: im.CalcTextSize(widget.label).x + im.GetStyle().ItemInnerSpacing.x)
    tile.click(x0 + (x1 - label_w - x0) * 0.5, (y0 + y1) / 2)
    value = tile.state["v"]
    assert type(value) is kind and got[-1] == value
    span = 1.0 if kind is float else 100
    assert 0.4 * span <= value <= 0.6 * span


@pytest.mark.parametrize("widget, typed, stored", [
    (b.InputText("Name", "v", "ab"), "cd", "abcd"),
    (b.InputFloat("Ratio", "v"), "2.5", 2.5),
    (b.InputInt("Count", "v"), "42", 42),
])
def test_typing_into_inputs(frames, widget, typed, stored):
    got = []
    widget = dataclasses.replace(widget, on_change=got.append)
    tile = Tile(frames, widget)
    x0, y0, x1, y1 = tile.frame()[0]
    tile.click(x0 + 20, (y0 + y1) / 2)
    if isinstance(stored, str):
        frames.key(frames.imgui.ImKey.End, tile.draw)
    frames.type_text(typed, tile.draw)
    tile.frame()
    assert tile.state["v"] == stored and type(tile.state["v"]) is type(stored)
    assert got[-1] == stored


def test_long_non_ascii_text_is_neither_cut_nor_rewritten(frames):
    text = "路径" * 200  # 400 characters, 1200 bytes in UTF-8
    got = []
    tile = Tile(frames, b.InputText("Note", "t", on_change=got.append), state={"t": text})
    for _ in range(3):
        tile.frame()
    assert tile.state["t"] == text and got == []
    x0, y0, x1, y1 = tile.frame()[0]
    tile.click(x0 + 20, (y0 + y1) / 2)
    frames.key(frames.imgui.ImKey.End, tile.draw)
    frames.type_text("x", tile.draw)
    assert tile.state["t"] == text + "x" and got == [text + "x"]


# A field holds the text up to a NUL; the tail past it is no edit, so nothing is written or sent.
@pytest.mark.parametrize("widget, stored", [
    (b.InputText("Name", "k"), "a\x00b"),
    (b.FilePicker("File", "k"), "/tmp/a\x00b"),
    (b.DirectoryPicker("Dir", "k"), "/tmp/d\x00e"),
])
def test_unedited_text_with_nul_is_left_alone(frames, widget, stored):
    got = []
    tile = Tile(frames, dataclasses.replace(widget, on_change=got.append), state={"k": stored})
    for _ in range(3):
        tile.frame()
    assert tile.state == {"k": stored} and got == []


def test_typing_into_text_with_nul_stores_what_the_field_holds(frames):
    got = []
    tile = Tile(frames, b.InputText("Name", "k", on_change=got.append), state={"k": "a\x00b"})
    x0, y0, x1, y1 = tile.frame()[0]
    tile.click(x0 + 20, (y0 + y1) / 2)
    tile.frame()
    assert tile.state == {"k": "a\x00b"} and got == []  # focusing the field is no edit
    frames.key(frames.imgui.ImKey.End, tile.draw)
    frames.type_text("x", tile.draw)
    assert tile.state == {"k": "ax"} and got == ["ax"]


def test_combo_no_options(frames):
    tile = Tile(frames, b.Combo("Mode", "m", []))
    tile.frame()
    assert frames.texts() == ["Mode: (no options)"] and tile.state == {}


@pytest.mark.parametrize("stored, preview", [(7, "c"), (-4, "a"), (1.9, "b")])
def test_combo_clamps_for_drawing_only(frames, stored, preview):
    tile = Tile(frames, b.Combo("Mode", "m", ["a", "b", "c"]), state={"m": stored})
    tile.frame()
    assert frames.texts()[0] == preview and tile.state == {"m": stored}


def test_combo_click_stores_the_index_even_when_unchanged(frames):
    got = []
    tile = Tile(frames, b.Combo("Mode", "m", ["a", "b", "c"], on_change=got.append), state={"m": 1})
    x0, y0, x1, y1 = tile.frame()[0]
    for row in (2, 2):
        tile.click(x0 + 10, (y0 + y1) / 2)              # open the list
        tile.click(x0 + 10, y1 + 14 + 16 * row)        # pick an option
    assert tile.state["m"] == 2 and got == [2, 2]


def test_button_size_and_click_key(frames):
    log = []

    class KeyLog:
        def submit_ui(self, key, fn):
            log.append(("ui", key))

        def submit_bg(self, key, fn):
            log.append(("bg", key))

    button = b.Button("Go", ui(print, key="own"), 120)
    tile = Tile(frames, button, dispatcher=KeyLog(), entity=7)
    rect = tile.frame()[0]
    assert rect[2] - rect[0] == 120.0
    tile.click(*centre(rect))
    assert log == [("ui", f"btn:7:{id(button)}:click")]


def test_button_clicks_coalesce_on_the_ui_lane(frames):
    d = CoalescingDispatcher()
    clicks = []
    tile = Tile(frames, b.Button("Go", ui(lambda ctx: clicks.append(ctx.entity))), dispatcher=d, entity=4)
    rect = tile.frame()[0]
    tile.click(*centre(rect))
    tile.click(*centre(rect))
    d.drain_ui()
    assert clicks == [4]


def test_failing_inline_callback_keeps_the_stored_value(frames):
    def boom(v):
        raise RuntimeError("callback failed")

    tile = Tile(frames, state={})
    tile.widgets = [b.Checkbox("Enable", "c", on_change=boom)]
    x0, y0, _, y1 = tile.frame()[0]
    with pytest.raises(RuntimeError, match="callback failed"):
        tile.click(x0 + 5, (y0 + y1) / 2)
    assert tile.state["c"] is True


# ---- colour editors ------------------------------------------------------------------------

@pytest.mark.parametrize("widget, entry", [
    (b.ColorEdit3("c", "c"), None),
    (b.ColorEdit3("c", "c"), (0.5,)),
    (b.ColorEdit4("c", "c"), (0.1, 0.2, 0.3)),
    (b.ColorEdit3("c", "c"), [1, 0, 0]),
    (b.ColorEdit3("c", "c"), (1.0, 0.5, 0.25, 0.125)),
])
def test_colour_entries_that_are_left_alone(frames, widget, entry):
    tile = Tile(frames, widget, state={"c": entry})
    tile.frame()
    tile.frame()
    assert tile.state == {"c": entry}


def test_colour_read_back_at_editor_precision_is_stored_once(frames):
    got = []
    tile = Tile(frames, b.ColorEdit4("c", "c", on_change=got.append), state={"c": (0.1, 0.2, 0.3, 1.0)})
    for _ in range(3):
        tile.frame()
    expected = (f32(0.1), f32(0.2), f32(0.3), 1.0)
    assert tile.state["c"] == expected and got == [expected]
    assert all(type(x) is float for x in tile.state["c"])


def test_colour_short_default(frames):
    edit = b.ColorEdit3("c", "c", (1.0, 1.0))
    assert edit.state_default_item() == ("c", (1.0, 1.0))
    with pytest.raises(IndexError):
        Tile(frames, edit).frame()


# ---- containers ----------------------------------------------------------------------------

class Counter:
    def __init__(self, label=None):
        self.calls = 0
        if label is not None:
            self.label = label

    def render(self, ctx):
        self.calls += 1
        ctx.imgui.Dummy(ctx.imgui.Vec2(1.0, 1.0))


@pytest.mark.parametrize("row, n, expected", [
    (b.SameLine(widths=120), 3, [120.0] * 3),
    (b.SameLine(widths=[100, 0, -5]), 4, [100, 0, -5, 0.0]),
    (b.SameLine(widths=[100, 0, -5], min_width=50), 4, [100.0, 50.0, 50.0, 50.0]),
    (b.SameLine(widths=[100, 0, -5], max_width=80), 4, [80.0, 0.0, 0.0, 0.0]),
    (b.SameLine(widths=[10, 20, 30, 40]), 2, [10, 20]),
    (b.SameLine(widths=[1, float("nan")], min_width=70, max_width=60), 2, [70.0, 70.0]),
])
def test_width_budgets(row, n, expected):
    assert row._calculate_widths(None, n) == expected


def test_width_budget_count_must_be_an_int():
    with pytest.raises(TypeError, match="'n'"):
        b.SameLine(widths=1)._calculate_widths(None, True)
    with pytest.raises(TypeError, match="'n'"):
        b.SameLine()._auto_equal_widths(None, 2.0)


def test_equal_shares_fill_the_line(frames):
    # 400 px free: three children get (400 - 2 * 5) / 3 = 130 px each, labels included.
    frames.width = 416.0
    button = b.Button("OK")
    slider = b.SliderFloat("Gain##g", "g")
    plain = Counter()
    row = b.SameLine([slider, button, plain])
    tile = Tile(frames, row)
    got = []
    tile.widgets = [lambda ctx: got.append(row._auto_equal_widths(ctx, 3)), row]
    tile.frame()
    assert got == [[130.0, 130.0, 130.0]]
    assert button.width == 130.0
    tile.widgets = [b.SameLine([slider]), b.SameLine([slider, button])]
    rects = tile.frame()
    assert rects[0][2] - rects[0][0] == 400.0  # one child: no gap, label inside the budget


def test_failing_child_still_pops_its_width(frames):
    def boom(ctx):
        raise ValueError("child failed")

    row = b.SameLine([boom], widths=50)
    widths = []

    def draw():
        try:
            render_widget(row, ctx)
        except ValueError:
            pass
        widths.append(frames.imgui.CalcItemWidth())

    ctx = WidgetRenderContext(imgui=frames.imgui, theme=None, tile_id="t", entity=1, available=(800.0, 600.0),
                              state={}, actions=None)
    frames.frame(draw)
    assert widths[0] != 50.0


def test_row_skips_what_cannot_draw_and_honours_overrides(frames):
    class Row(b.SameLine):
        def _auto_equal_widths(self, ctx, n):
            return [33.0] * n

    c = Counter()
    row = Row([object(), c])
    tile = Tile(frames, row)
    rects = tile.frame()
    assert c.calls == 1
    assert type(row.add(c)) is b.SameLine


def test_add_replaces_children():
    a, c, d = Counter(), Counter(), Counter()
    row = b.SameLine([a], spacing=8.0)
    new = row.add(c, d)
    assert new.widgets == [c, d] and new.spacing == 8.0 and row.widgets == [a]
    head = b.CollapsingHeader("H", [a], default_open=False)
    assert head.add(c).children == [c] and head.add(c).default_open is False


def test_container_state_defaults_depth_first():
    head = b.CollapsingHeader("H", [b.SameLine([b.SliderFloat("a", "a", 1), b.SliderInt("b", "b", 2)]),
                                    b.Checkbox("c", "c")])
    assert head.state_default_items() == [("a", 1.0), ("b", 2), ("c", False)]
    assert b.SameLine().state_default_items() == []


@pytest.mark.parametrize("header, drawn", [
    (dict(), True),
    (dict(default_open=False), False),
    (dict(default_open=False, collapsable=False), True),
])
def test_collapsing_header_opening(frames, header, drawn):
    child = Counter()
    tile = Tile(frames, b.CollapsingHeader("H", [child], **header))
    tile.frame()
    assert (child.calls == 1) is drawn


def test_collapsing_header_indents_children(frames):
    xs = []

    def probe(ctx):
        xs.append(ctx.imgui.GetCursorScreenPos().x)

    tile = Tile(frames, b.CollapsingHeader("A", [probe], indent_size=20), b.CollapsingHeader("B", [probe], indent_size=0))
    tile.frame()
    assert xs[0] - xs[1] == 20.0


def test_collapsing_header_click_closes(frames):
    child = Counter()
    tile = Tile(frames, b.CollapsingHeader("Section", [child]))
    tile.click_text("Section")
    calls = child.calls
    tile.frame()
    assert child.calls == calls


# ---- pickers -------------------------------------------------------------------------------

@pytest.fixture
def dialog():
    crossfiledialog._reset()
    yield crossfiledialog
    crossfiledialog._reset()


MISSING = "Missing dependency: crossfiledialog. Please install it."


@pytest.mark.parametrize("answer, stored", [
    ("/data/a.txt", "/data/a.txt"),
    (["/data/b.txt", "/data/c.txt"], "/data/b.txt"),  # a list answer gives its first path
    (None, "keep"),
    ("", "keep"),
    ([], "keep"),
])
def test_file_pick_results(frames, dialog, answer, stored):
    got = []
    tile = Tile(frames, b.FilePicker("File", "f", on_change=got.append), state={"f": "keep"})
    dialog._queue_answer(answer)
    tile.click_text("Browse")
    assert tile.state["f"] == stored
    assert got == ([] if stored == "keep" else [stored])


def test_missing_dialog_package_shows_a_message_until_a_pick(frames, dialog, monkeypatch):
    tile = Tile(frames, b.DirectoryPicker("Folder", "d"))
    monkeypatch.setitem(sys.modules, "crossfiledialog", None)
    tile.click_text("Browse")
    assert tile.state == {"d__file_dialog_error": MISSING}
    assert MISSING in frames.texts()
    monkeypatch.undo()
    dialog._queue_answer("/srv")
    tile.click_text("Browse")
    assert tile.state == {"d": "/srv"}
    assert MISSING not in frames.texts()
    assert dialog._calls == [("choose_folder", {"title": "Select folder", "start_dir": None})]


@pytest.mark.parametrize("picker", [b.FilePicker, b.DirectoryPicker])
@pytest.mark.parametrize("display, message", [
    (":99", "No file dialog program found: install zenity or kdialog."),
    (None, "No display for a file dialog: DISPLAY and WAYLAND_DISPLAY are unset."),
])
def test_a_click_that_can_show_no_dialog_says_why(frames, dialog, monkeypatch, tmp_path, picker, display, message):
    monkeypatch.setenv("PATH", str(tmp_path))       # neither zenity nor kdialog
    monkeypatch.delenv("WAYLAND_DISPLAY", raising=False)
    if display:
        monkeypatch.setenv("DISPLAY", display)
    else:
        monkeypatch.delenv("DISPLAY", raising=False)
    got = []
    tile = Tile(frames, picker("Path", "p", on_change=got.append), state={"p": "keep"})
    tile.click_text("Browse")
    assert tile.state == {"p": "keep", "p__file_dialog_error": message}
    assert message in frames.texts() and got == []


def test_non_string_error_entry_draws_nothing(frames):
    tile = Tile(frames, b.FilePicker("File", "f"), state={"f__file_dialog_error": 5})
    tile.frame()
    assert frames.texts() == ["File", "Browse"]


def test_typed_path_is_stored_each_keystroke(frames):
    got = []
    tile = Tile(frames, b.FilePicker("File", "f", on_change=got.append))
    tile.frame()
    x, y = frames.find_text("File")
    tile.click(x, y + 20)
    frames.type_text("ab", tile.draw)
    tile.frame()
    assert tile.state["f"] == "ab" and got[-1] == "ab"


@pytest.mark.parametrize("window, field", [(416.0, 322.0), (166.0, 80.0), (100.0, 80.0)])
def test_picker_field_width(frames, window, field):
    frames.width = window
    tile = Tile(frames, b.FilePicker("File", "f"))
    x0 = tile.frame()[0][0]  # the last item is the Browse button
    spacing = frames.imgui.GetStyle().ItemSpacing.x
    assert x0 - spacing - 8.0 == field


@pytest.mark.parametrize("filetypes, expected", [
    (None, {"All files": "*.*"}),
    ([("Images", "*.png; *.jpg"), ("Text", "*.txt")], {"Images": ["*.png", "*.jpg"], "Text": "*.txt"}),
    ([("Odd", ";")], {"Odd": ";"}),
    ([("Sp", " a ;; b ")], {"Sp": ["a", "b"]}),
    ([("Raw", " *.c ")], {"Raw": " *.c "}),
    ([("A", "1"), ("B", "2"), ("A", "3")], {"A": "3", "B": "2"}),
    ((), {}),
])
def test_filter_map(dialog, filetypes, expected):
    dialog._queue_answer(None)
    assert b._pick_file(start_dir="/home", filetypes=filetypes) is None
    (name, kwargs), = dialog._calls
    assert name == "open_file" and kwargs == {"title": "Select file", "start_dir": "/home", "filter": expected}
    assert list(kwargs["filter"]) == list(expected)


def test_pick_argument_errors(frames, dialog, tmp_path):
    with pytest.raises(ValueError):
        b._pick_file(start_dir=None, filetypes=[("only one",)])
    with pytest.raises(TypeError, match="'start_dir'"):
        b._pick_dir(start_dir=tmp_path)
    tile = Tile(frames, b.FilePicker("File", "f", start_dir=tmp_path))
    with pytest.raises(TypeError):
        tile.click_text("Browse")
    assert tile.state == {} and dialog._calls == []


def test_failing_option_closes_the_combo_list(frames):
    class Bad:
        def __str__(self):
            raise ValueError("no text")

    options = ["a", "b"]
    tile = Tile(frames, b.Combo("Mode", "m", options))
    x0, y0, x1, y1 = tile.frame()[0]
    tile.click(x0 + 10, (y0 + y1) / 2)   # open the list
    options.append(Bad())
    out = []

    def draw():
        before = frames.stacks()
        with pytest.raises(ValueError, match="no text"):
            tile.draw()
        out.append((before, frames.stacks()))

    frames.frame(draw)
    assert out[0][1] == out[0][0]
