"""The segment annotator in the App's real window under Xvfb, driven by X input (xdotool), among a
"Label" combo above it, a menu, a slider in the pane beside it and the splitter between them.
What lands on those stays theirs: a combo entry or a menu item clicked over the plot, a slider or
the splitter dragged across it. What lands on the annotator is its own: a click on its legend, the
gap or the plot clears the range, one on the plot places the cursor, and a press on the legend or
the plot held over the plot moves the cursor. One App serves every case; each case starts from the
same data, view and range."""
import math

import pytest

import imgui
from quiltra import imgui_ctx
from quiltra.core.blueprint import Blueprint, LayoutH, Tabs, WidgetTile
from quiltra.core.callbacks import ui
from quiltra.widgets.basic import Combo, SliderFloat
from quiltra.widgets.custom.segment_annotator import SegmentAnnotator

from annotator_axes import Axes
from x_desk import Desk, drawn, needs_x, new_app, text_at

pytestmark = needs_x

LABELS = ["walk", "run", "jump", "sit", "stand", "fall"]
MENU_ITEMS = ["Open", "Save", "Export", "Close", "Mark the selection as reviewed by me"]  # the last reaches the plot
RANGE = (110, 130)
DATA = [(math.sin(i / 30.0),) for i in range(1000)]


class ToolsMenu:
    def __init__(self):
        self.chosen = []

    def render(self, imgui, ctx):
        with imgui_ctx.menu(imgui, "Tools") as opened:
            if opened:
                for item in MENU_ITEMS:
                    if imgui.MenuItem(item):
                        self.chosen.append(item)


class Scene:
    """The annotator (showing samples 100 to 140) under a "Label" combo that labels its range,
    the pane beside it with a slider, and the "Tools" menu over both."""

    def __init__(self, tmp_path):
        self.ann = SegmentAnnotator()
        self.menu = ToolsMenu()
        label = Combo(label="Label", key="label", options=LABELS,
                      on_change=ui(lambda i: self.ann.set_active_label(LABELS[i])))
        self.app = new_app(tmp_path, width=1100)   # tick labels of the plot wide apart: one drawn run each
        self.app.menu_provider = self.menu
        self.app.set_blueprint(Blueprint(
            WidgetTile(id="ann", title="Annotator", widgets=[label, self.ann]),
            WidgetTile(id="side", title="Side", widgets=[SliderFloat(label="Gain", key="gain", default=0.5)]),
            layout=LayoutH(Tabs("ann"), Tabs("side"), ratios=[0.7, 0.3])))
        self.desk = Desk(self.app)

    def side(self):
        return self.desk.region(("second",)).rect

    def fresh(self):
        """Clicks the side pane's empty foot (closing any popup left open), puts the split, the
        combo, the slider and the menu's record back and gives the annotator its data, view and
        range again; returns where its samples are."""
        side = self.side()
        self.desk.click(side.x + side.w / 2, side.y + side.h - 30)
        self.menu.chosen.clear()
        self.app.ui.reset_layout()
        self.app.get_state("ann")["label"] = 0
        self.app.get_state("side")["gain"] = 0.5
        self.ann.set_data(DATA)
        self.ann._view_xmin, self.ann._view_xmax = 100.0, 140.0
        self.ann._active_range = RANGE
        self.desk.frames(2)
        return Axes(drawn())

    def untouched(self):
        return self.ann.active_range() == RANGE and self.ann.current_cursor() == 0

    def assert_on_plot(self, ax, x, y):
        """The point is on the plot: clicked with nothing over it, it clears the range and
        places the cursor there."""
        self.desk.click(x, y)
        assert (self.ann.active_range(), self.ann.current_cursor()) == (None, ax.sample(x))


@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    s = Scene(tmp_path_factory.mktemp("annotator_x"))
    yield s
    s.app.shutdown()


def texts():
    return [t for t, *_ in drawn()]


def legend_x():
    return next(x for t, x, *_ in drawn() if t.startswith("cursor:"))


def test_a_combo_entry_clicked_over_the_plot_labels_the_range(scene):
    ax = scene.fresh()
    desk = scene.desk
    desk.click(*text_at(LABELS[0]))
    desk.until(lambda: LABELS[-1] in texts())
    x, y = ax.px(104), text_at("stand")[1]
    label_left = next(x0 for t, x0, *_ in drawn() if t == "Label")
    assert x < label_left - 10 and y < ax.y     # on the entry's row, inside the open list
    desk.click(x, y)
    desk.until(lambda: scene.app.get_state("ann").get("label") == 4)
    assert (110, 130, "stand") in scene.ann.get_segments()
    assert scene.ann.active_range() == RANGE and scene.ann.current_cursor() == 0
    scene.assert_on_plot(ax, x, y)


def test_a_menu_item_clicked_over_the_plot_keeps_the_range(scene):
    ax = scene.fresh()
    desk = scene.desk
    desk.click(*text_at("Tools"))
    desk.until(lambda: MENU_ITEMS[-1] in texts())
    _, x0, y0, w, h = next(d for d in drawn() if d[0] == MENU_ITEMS[-1])
    x, y = x0 + w - 8, y0 + h / 2
    assert x > ax.px(101)
    desk.click(x, y)
    desk.until(lambda: scene.menu.chosen)
    assert scene.menu.chosen == [MENU_ITEMS[-1]] and scene.untouched()
    scene.assert_on_plot(ax, x, y)


def test_a_slider_dragged_across_the_plot_leaves_the_cursor(scene):
    ax = scene.fresh()
    desk = scene.desk
    desk.move(*text_at("0.500"))                 # the slider's grab, in the pane beside
    desk.press()
    desk.move(ax.px(125), ax.y)
    desk.move(ax.px(105), ax.y)
    desk.release()
    assert scene.app.get_state("side")["gain"] == 0.0   # the slider had the drag
    assert scene.untouched()


def test_the_splitter_dragged_across_the_plot_leaves_the_cursor(scene):
    ax = scene.fresh()
    desk = scene.desk
    layout = scene.app.ui.get_runtime_layout
    before = layout().node.ratio
    first = desk.region(("first",)).rect
    desk.move((first.x + first.w + scene.side().x) / 2, ax.y)   # on the splitter
    desk.press()
    desk.move(ax.px(125), ax.y)                  # a jump: drawn over the plot before the split follows
    desk.move(ax.px(115), ax.y)
    desk.release()
    assert layout().node.ratio < before - 0.1    # the splitter moved
    assert scene.untouched()


CLICKS = {   # where -> the range and the cursor after the click
    "the legend's text": (lambda scene, ax: text_at("Labels:"), None, 0),
    "the legend's empty area": (lambda scene, ax: (legend_x() + 30.0, ax.row), None, 0),
    "the gap between the columns": (lambda scene, ax: (legend_x() + 140.0 + imgui.GetStyle().CellPadding.x, ax.y),
                                    None, 0),
    "the plot": (lambda scene, ax: (ax.px(125), ax.y), None, 125),
    "the pane beside": (lambda scene, ax: (scene.side().x + scene.side().w / 2, ax.y), RANGE, 0),
}


@pytest.mark.parametrize("place", CLICKS)
def test_a_left_click_on_the_annotator_clears_its_range(scene, place):
    ax = scene.fresh()
    where, after, cursor = CLICKS[place]
    scene.desk.click(*where(scene, ax))
    assert (scene.ann.active_range(), scene.ann.current_cursor()) == (after, cursor)


PRESSES = {
    "the legend's text": lambda ax: text_at("Labels:"),
    "the legend's empty area": lambda ax: (legend_x() + 30.0, ax.row),
    "the plot": lambda ax: (ax.px(132), ax.y),
}


@pytest.mark.parametrize("place", PRESSES)
def test_a_press_on_the_annotator_held_over_the_plot_moves_the_cursor(scene, place):
    ax = scene.fresh()
    desk = scene.desk
    desk.move(*PRESSES[place](ax))
    desk.press()
    assert scene.ann.active_range() is None
    desk.move(ax.px(104), ax.y)
    assert scene.ann.current_cursor() == 104
    desk.move(ax.px(120), ax.y)
    assert scene.ann.current_cursor() == 120
    desk.release()
    assert scene.ann.current_cursor() == 120 and "cursor: 120" in texts()
