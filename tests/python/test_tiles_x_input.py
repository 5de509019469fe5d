"""The layout UI in the App's real window under Xvfb, driven by X input (xdotool): a splitter
dragged across the segment annotator, the annotator's left button pressed, dragged and clicked on
its legend, plot and the gap between them, a tab dropped onto another pane, typing into a text
tile whose text the application replaces, and the "Browse" buttons of the pickers and of the node
editor with and without a dialog program."""
import math
import os
import shutil
import subprocess

import pytest

import imgui
import imgui.glfw as glfw
from quiltra.app import App, AppConfig
from quiltra.core.blueprint import Blueprint, LayoutH, LayoutV, Tabs, TextTile, WidgetTile
from quiltra.node_editor.widget import NodeGraphEditor
from quiltra.widgets.basic import DirectoryPicker, FilePicker
from quiltra.widgets.custom.segment_annotator import SegmentAnnotator

from annotator_axes import Axes

pytestmark = [
    pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (scripts/test.sh starts Xvfb)"),
    pytest.mark.skipif(not shutil.which("xdotool"), reason="needs xdotool (scripts/setup.sh installs it)"),
]

MAX_FRAMES = 200  # frames to wait for the X server to deliver one input step
XDOTOOL = shutil.which("xdotool") or "xdotool"   # by its path: a test may leave PATH without it


class Desk:
    """The App's window and the X pointer over it; every step waits, frame by frame, until the
    App has seen the input, then draws one frame more."""

    def __init__(self, app):
        self.app = app
        self.origin = glfw.GetWindowPos(app._window)
        self.frames(3)
        # The pointer may still be where an earlier test left it, and a move to where it is
        # already sends nothing (and --sync waits for good): start from a corner that no step
        # aims at, by way of the pixel beside it.
        w, h = glfw.GetWindowSize(app._window)
        self._xdotool("mouseup", 1)   # a button an earlier test left held would swallow the next press
        self._xdotool("mousemove", self.origin[0] + w - 2, self.origin[1] + h - 2)
        self.move(w - 1, h - 1)

    def frames(self, n=1):
        for _ in range(n):
            assert self.app.update()

    def _until(self, seen, settle=True):
        for _ in range(MAX_FRAMES):
            self.frames()
            if seen():
                if settle:
                    self.frames()
                return
        raise AssertionError("the App never saw the X input")

    def _xdotool(self, *args):
        subprocess.run([XDOTOOL, *map(str, args)], check=True, timeout=10)

    def move(self, x, y):
        x, y = int(round(x)), int(round(y))
        self._xdotool("mousemove", "--sync", self.origin[0] + x, self.origin[1] + y)
        io = imgui.GetIO()
        self._until(lambda: (io.MousePos.x, io.MousePos.y) == (x, y))

    def press(self):
        self._xdotool("mousedown", 1)
        self._until(lambda: imgui.IsMouseDown(0))

    def release(self, settle=True):
        """settle=False returns right after the frame that saw the release."""
        self._xdotool("mouseup", 1)
        self._until(lambda: not imgui.IsMouseDown(0), settle)

    def type(self, text, seen):
        """Types `text` (xdotool's key names when it starts with "key:"), then waits for `seen()`."""
        if text.startswith("key:"):
            self._xdotool("key", "--delay", 20, *text[4:].split())
        else:
            self._xdotool("type", "--delay", 20, text)
        self._until(seen)

    def region(self, path):
        return next(r for r in self.app.ui._layout_ctl._regions if r.path == path)


@pytest.fixture
def make_desk(tmp_path):
    made = []

    def make(bp):
        app = App(config=AppConfig(settings_path=str(tmp_path / "settings.json"), width=800, height=600,
                                   vsync=False))
        made.append(app)
        app.set_blueprint(bp)
        return Desk(app)
    yield make
    for app in made:
        app.shutdown()


def annotator_desk(make_desk):
    """A text pane above the annotator, whose view shows samples 100 to 140 (wide ones)."""
    ann = SegmentAnnotator()
    ann.set_data([(math.sin(i / 30.0),) for i in range(1000)])
    ann._view_xmin, ann._view_xmax = 100.0, 140.0
    desk = make_desk(Blueprint(TextTile(id="top", title="Top", content="top"),
                               WidgetTile(id="ann", title="Annotator", widgets=[ann]),
                               layout=LayoutV(Tabs("top"), Tabs("ann"), ratios=[0.3, 0.7])))
    return ann, desk


def drawn():
    return imgui.inspect.DrawnText()


def text_at(text):
    return next((x + w / 2, y + h / 2) for t, x, y, w, h in drawn() if t == text)


def legend_x():
    return next(x for t, x, *_ in drawn() if t.startswith("cursor:"))


def test_a_splitter_dragged_across_the_annotator_moves_the_split_and_the_cursor_it_passes(make_desk):
    ann, desk = annotator_desk(make_desk)
    top, low = desk.region(("first",)).rect, desk.region(("second",)).rect
    x = low.x + low.w * 0.6                      # over the plot column, right of the legend
    passed = Axes(drawn()).sample(x)
    desk.move(x, (top.y + top.h + low.y) / 2)    # on the splitter between the two panes
    desk.press()
    desk.move(x, low.y + 150)                    # a jump: drawn over the plot before the split follows
    desk.move(x, low.y + 200)
    desk.release()
    assert desk.app.ui.get_runtime_layout().node.ratio > 0.5   # the splitter moved
    # and the left button, held over the plot in the jump's frame, moved the cursor there
    assert abs(ann.current_cursor() - passed) <= 1

    # A drag that begins on the plot still moves its cursor.
    low = desk.region(("second",)).rect
    plot_y = low.y + low.h / 2
    desk.move(x, plot_y)
    desk.press()
    desk.move(x + 60, plot_y)
    moved = ann.current_cursor()
    desk.release()
    assert moved > 0 and ann.current_cursor() == moved


def test_a_press_on_the_legend_dragged_onto_the_plot_moves_the_cursor(make_desk):
    ann, desk = annotator_desk(make_desk)
    ax = Axes(drawn())
    desk.move(*text_at("Labels:"))
    desk.press()
    desk.move(ax.px(104), ax.y)
    assert ann.current_cursor() == 104
    desk.move(ax.px(120), ax.y)
    assert ann.current_cursor() == 120
    desk.release()
    assert ann.current_cursor() == 120 and "cursor: 120" in [t for t, *_ in drawn()]


ANNOTATOR_CLICKS = {   # where -> the range after the click
    "the legend's text": (lambda desk, ax: text_at("Labels:"), None),
    "the legend's empty area": (lambda desk, ax: (legend_x() + 30.0, ax.row), None),
    "the gap between the columns": (lambda desk, ax: (legend_x() + 140.0 + imgui.GetStyle().CellPadding.x, ax.y),
                                    None),
    "the plot": (lambda desk, ax: (ax.px(125), ax.y), None),
    "the pane above": (lambda desk, ax: (ax.px(125), desk.region(("first",)).rect.y + 60.0), (110, 130)),
}


@pytest.mark.parametrize("place", ANNOTATOR_CLICKS)
def test_a_left_click_inside_the_annotator_clears_its_range(make_desk, place):
    ann, desk = annotator_desk(make_desk)
    where, after = ANNOTATOR_CLICKS[place]
    ann._active_range = (110, 130)
    desk.frames(2)
    desk.move(*where(desk, Axes(drawn())))
    desk.press()
    desk.release()
    assert ann.active_range() == after
    assert ann.current_cursor() == (125 if place == "the plot" else 0)


def test_a_dropped_tab_keeps_its_target_pane_active(make_desk):
    desk = make_desk(Blueprint(TextTile(id="a", title="Alpha", content="a"), TextTile(id="b", title="Beta", content="b"),
                               TextTile(id="c", title="Gamma", content="c"),
                               layout=LayoutH(Tabs("a", "b"), Tabs("c"))))
    src, dst = desk.region(("first",)), desk.region(("second",))
    x0, x1 = src.tab_bounds[1]
    desk.move((x0 + x1) / 2, src.tabbar_rect.y + src.tabbar_rect.h / 2)   # the Beta tab
    desk.press()
    desk.move((x0 + x1) / 2 + 20, src.tabbar_rect.y + 40)                 # past the drag threshold
    assert desk.app.ui._layout_ctl.drag is not None
    desk.move(dst.rect.x + dst.rect.w / 2, dst.rect.y + dst.rect.h / 2)   # the middle of Gamma's pane
    desk.release(settle=False)
    assert desk.app._redraw_requested        # the drop asks for the frame that shows it
    seen = []
    for _ in range(4):
        seen.append(desk.app.ui.get_active_tile_id())
        desk.frames()
    assert seen == ["b"] * 4
    ids = desk.app.ui.get_runtime_layout().tile_id_by_entity
    assert [ids[e] for e in desk.app.ui.get_runtime_layout().node.second.tabs] == ["c", "b"]


def text_desk(make_desk, content, calls):
    desk = make_desk(Blueprint(TextTile(id="t", title="Text", content=content, read_only=False, on_change=calls.append),
                               layout=Tabs("t")))
    r = desk.region(()).rect
    desk.move(r.x + r.w / 2, r.y + r.h / 2)      # below the text: the caret goes to its end
    desk.press()
    desk.release()
    return desk, desk.app.text_tile("t")


@pytest.mark.parametrize("start, new, want", [
    ("😀 smile", "😀😀 big", "😀😀 bigk"),
    ("ab", "e\u0301e\u0301zz", "e\u0301e\u0301kzz"),
    ("ab", "日本語", "日本k語"),
])
def test_typing_after_the_app_replaced_the_text_lands_where_the_caret_was(make_desk, start, new, want):
    calls = []
    desk, cmp = text_desk(make_desk, start, calls)
    desk.type("x", lambda: cmp.content == start + "x")
    desk.type("key:BackSpace", lambda: cmp.content == start)
    App.set_text_tile("t", new)
    desk.frames(3)
    desk.type("k", lambda: cmp.content != new)
    assert cmp.content == want and calls == [start + "x", start, want]


def test_ctrl_z_after_the_app_replaced_the_text_keeps_the_apps_text(make_desk):
    calls = []
    desk, cmp = text_desk(make_desk, "", calls)
    desk.type("first text", lambda: cmp.content == "first text")
    App.set_text_tile("t", "APP")
    desk.frames(3)
    seen = len(calls)
    desk.type("key:ctrl+z ctrl+z exclam", lambda: cmp.content != "APP")
    assert cmp.content == "APP!" and calls[seen:] == ["APP!"]
    desk.type("key:ctrl+z", lambda: cmp.content != "APP!")
    assert cmp.content == "APP" and calls[seen:] == ["APP!", "APP"]


def spot(text, nth=0):
    """Where to click the nth drawn `text`: a run of its own, or the first or last item of a
    row's run (the items of one row are drawn as one run), a few pixels inside its outer end."""
    spots = []
    for t, x, y, w, h in drawn():
        if t == text:
            spots.append((x + w / 2, y + h / 2))
        elif t.startswith(text + " "):
            spots.append((x + 6, y + h / 2))
        elif t.endswith(" " + text):
            spots.append((x + w - 6, y + h / 2))
    return spots[nth]


def click(desk, at):
    desk.move(*(spot(at) if isinstance(at, str) else at))
    desk.press()
    desk.release()


def stand_in_zenity(folder):
    """A zenity that notes its arguments and answers as a user who picks a path would."""
    folder.mkdir()
    log = folder / "calls.txt"
    prog = folder / "zenity"
    prog.write_text(f"""#!/bin/sh
printf '%s\\n' "$*" >> '{log}'
case " $* " in
  *" --directory "*) echo /picked/folder ;;
  *" --save "*) echo /picked/saved.json ;;
  *"--title=Load graph"*) echo /picked/graph.json ;;
  *) echo /picked/opened.txt ;;
esac
""")
    prog.chmod(0o755)
    return log


def texts():
    return [t for t, *_ in drawn()]


def shown(text):
    return any(text in t for t in texts())


def test_browse_clicks_without_and_with_a_dialog_program(make_desk, tmp_path, monkeypatch):
    log = stand_in_zenity(tmp_path / "bin")
    (tmp_path / "empty").mkdir()
    desk = make_desk(Blueprint(WidgetTile(id="w", title="Files", widgets=[
        FilePicker("Input", "in"), DirectoryPicker("Output", "out"), NodeGraphEditor(show_inspector=False)]),
        layout=Tabs("w")))
    state = App.get_state("w")
    def toolbar():
        return next(r for r in drawn() if r[0].startswith("M Home "))
    # "Tools" ends the toolbar's run until a status line is drawn after it
    tools_dx = spot("Tools")[0] - toolbar()[1]

    def tools(item):
        if not shown("Export JSON"):                           # the menu is closed
            _, x, y, w, h = toolbar()
            click(desk, (x + tools_dx, y + h / 2))
        click(desk, item)
        desk.frames()                                          # a status shows from the next frame

    monkeypatch.setenv("PATH", str(tmp_path / "empty"))      # neither zenity nor kdialog
    missing = "No file dialog program found: install zenity or kdialog."
    click(desk, spot("Browse", 0))
    click(desk, spot("Browse", 1))
    assert state["in__file_dialog_error"] == state["out__file_dialog_error"] == missing
    assert texts().count(missing) == 2                         # the pickers' red lines
    assert state["in"] == state["out"] == ""
    for button in ("Browse Load", "Browse Save"):
        tools("Export JSON")                                   # another status first
        assert shown("Exported to clipboard.")
        tools(button)
        assert shown("DialogUnavailableError: " + missing), (button, texts())
        assert shown("graph.json")                             # the path field is as it was
    click(desk, spot("Input"))                                 # a click beside the menu closes it
    assert not shown("Export JSON")

    monkeypatch.setenv("PATH", str(tmp_path / "bin"))          # a dialog program that answers
    click(desk, spot("Browse", 0))
    click(desk, spot("Browse", 1))
    assert (state["in"], state["out"]) == ("/picked/opened.txt", "/picked/folder")
    assert missing not in texts() and "in__file_dialog_error" not in state and "out__file_dialog_error" not in state
    tools("Browse Load")
    assert shown("/picked/graph.json")                         # in the editor's path field
    tools("Browse Save")
    assert shown("/picked/saved.json")
    calls = log.read_text().splitlines()
    assert [c.split()[:2] for c in calls] == [["--file-selection", "--title=Select"],
                                              ["--file-selection", "--title=Select"],
                                              ["--file-selection", "--title=Load"],
                                              ["--file-selection", "--title=Save"]]
    assert "--directory" in calls[1] and "--save" in calls[3] and "--file-filter=Graph JSON | *.json" in calls[2]
