"""Widget modules in a fresh process: each works imported alone, and every widget (and the
default menu and status bars) drawn outside a frame, or with no Dear ImGui context at all,
raises RuntimeError as the binding does instead of taking the interpreter down."""
import pytest

from child import run_child

# A widget tile built and drawn for real, holding only the widget `w` of the case; `act(fr, draw)`
# then drives it. `basic` says whether the case may import quiltra.widgets.basic itself.
ALONE = r"""
import sys
import imgui
from imgui_frames import headless_frames
from tiles_helpers import build_tile, render_ctx
from quiltra.tiles.widget_tile import build_widget_tile, render_widget_tile

got = []
state = {}
def act(fr, draw):
    for _ in range(3):
        fr.frame(draw)
    fr.click(fr.width / 2, fr.height / 2, draw)
    fr.drag((fr.width / 3, fr.height / 2), (fr.width / 2, fr.height / 2 + 20), draw)
%(case)s
world, e = build_tile(build_widget_tile, {"widgets": [w]}, kind="widget")
assert %(basic)s or "quiltra.widgets.basic" not in sys.modules, "the case must not import quiltra.widgets.basic"
with headless_frames() as fr:
    draw = lambda: render_widget_tile(render_ctx(world, e, imgui, size=(fr.width, fr.height), state=state))
    act(fr, draw)
print(got)
"""

# Clicks the select box of row 0, then the remove button of row 1, of a list editor.
LIST_EDITOR = r"""
from quiltra.widgets.list_editor import ListEditor
w = ListEditor(on_select=lambda v: got.append(("select", v)), on_remove=lambda v: got.append(("remove", v)))
state["items"] = ["a", "b"]
def act(fr, draw):
    fr.frame(draw)
    fr.frame(draw)  # a new table settles its column widths in its first frame
    height = fr.frame(lambda: (draw(), imgui.GetFrameHeight())[1])
    rows = sorted((y + h / 2, x + w / 2) for t, x, y, w, h in fr.drawn() if t == "-")
    spacing = imgui.GetStyle().ItemSpacing.x
    (y0, x0), (y1, x1) = rows
    fr.click(x0 - 13 - spacing - height / 2, y0, draw)
    fr.click(x1, y1, draw)
"""

MODULES = {
    "list editor": (LIST_EDITOR, "[('select', 'a'), ('remove', 'b')]"),
    "list editor, every widget module imported before it in reverse order": (
        "import quiltra.node_editor.widget, quiltra.widgets.custom.segment_annotator, quiltra.widgets.nodes\n"
        "import quiltra.widgets.plot, quiltra.widgets.basic\n" + LIST_EDITOR,
        "[('select', 'a'), ('remove', 'b')]"),
    "basic": ("from quiltra.widgets.basic import Checkbox\n"
              "w = Checkbox('Enable', 'e', on_change=lambda v: got.append(v))\n"
              "act = lambda fr, draw: fr.click_text('Enable', draw)\n", "[True]"),
    "plot": ("from quiltra.widgets.plot import Plot, PlotLine\n"
             "w = Plot('p', items=[PlotLine('s', ys=[1.0, 0.0, 1.0], xs=[0.0, 1.0, 2.0])])\n", "[]"),
    "nodes": ("from quiltra.widgets.nodes import NodeEditor\nw = NodeEditor()\n", "[]"),
    "segment annotator": ("from quiltra.widgets.custom.segment_annotator import SegmentAnnotator\n"
                          "w = SegmentAnnotator()\nw.set_data([(0.0, 1.0), (1.0, 0.0), (0.5, 0.5)])\n", "[]"),
    "node graph editor": ("from quiltra.node_editor.widget import NodeGraphEditor\nw = NodeGraphEditor()\n", "[]"),
}


@pytest.mark.parametrize("case", MODULES, ids=list(MODULES))
def test_each_widget_module_works_alone_in_a_widget_tile(tmp_path, case):
    code, expected = MODULES[case]
    done = run_child(ALONE % {"case": code, "basic": "quiltra.widgets.basic" in code}, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == expected


# Contexts made and one frame drawn, when the case is "between frames"; what a call raised, or
# what it gave back.
BETWEEN_FRAMES = r"""
import imgui, imgui.implot, imgui.imnodes
if MODE == "between frames":
    imgui.CreateContext()
    imgui.implot.CreateContext()
    imgui.imnodes.CreateContext()
    io = imgui.GetIO()
    io.DisplaySize = imgui.Vec2(400, 300)
    io.Fonts.AddFontDefault()
    io.Fonts.Build()
    imgui.NewFrame()
    imgui.Render()

def outcome(call):
    try:
        got = call()
    except Exception as e:
        return f"{type(e).__name__}: {e}"
    return "drawn" if got is None else repr(got)
"""

# Every widget family, drawn through render_widget and through its own render, with no context
# or between frames: each line is what the call raised.
OUTSIDE = r"""
import imgui
import imgui.implot, imgui.imnodes
from quiltra.widgets.base import WidgetRenderContext, render_widget
from quiltra.widgets import basic as b
from quiltra.widgets.list_editor import ListEditor
from quiltra.widgets.plot import Plot, PlotLine
from quiltra.widgets.nodes import NodeEditor
from quiltra.widgets.custom.segment_annotator import SegmentAnnotator
from quiltra.node_editor.widget import NodeGraphEditor
from quiltra.tiles.widget_tile import build_widget_tile, render_widget_tile
from tiles_helpers import build_tile, render_ctx

annotator = SegmentAnnotator()
annotator.set_data([(0.0,), (1.0,)])
WIDGETS = [
    b.Text("t"), b.TextDisabled("t"), b.TextColored("t"), b.Separator(), b.Spacer(), b.ProgressBar("p", "p"),
    b.Button("OK", on_click=print), b.Checkbox("c", "c"), b.SliderFloat("s", "s"), b.SliderInt("i", "i"),
    b.DragFloat("d", "d"), b.DragInt("n", "n"), b.InputFloat("f", "f"), b.InputInt("j", "j"),
    b.InputText("x", "x"), b.Combo("m", "m", ["a", "b"]), b.ColorEdit3("c3", "c3"), b.ColorEdit4("c4", "c4"),
    b.SameLine([b.Text("a"), b.Button("b")]), b.CollapsingHeader("h", children=[b.Text("a")]),
    b.FilePicker("f", "fp"), b.DirectoryPicker("d", "dp"), ListEditor(),
    Plot("p", items=[PlotLine("s", ys=[0.0, 1.0])]), NodeEditor(), annotator, NodeGraphEditor(),
]
""" + BETWEEN_FRAMES + r"""
state = {}
ctx = WidgetRenderContext(imgui=imgui, theme=None, tile_id="t", entity=1, available=(400.0, 300.0), state=state,
                          actions=None)

for w in WIDGETS:
    print(type(w).__name__, outcome(lambda: render_widget(w, ctx)), "|", outcome(lambda: w.render(ctx)))
row = b.SameLine([b.Text("a")])
print("_auto_equal_widths", row._auto_equal_widths(ctx, 2))
print("_refine_width", outcome(lambda: row._refine_width(ctx, b.Checkbox("label", "k"), 100.0)))
world, e = build_tile(build_widget_tile, {"widgets": [b.Text("t")]}, kind="widget")
print("widget tile", outcome(lambda: render_widget_tile(render_ctx(world, e, imgui, state=state))))
print("state", state)
"""

NO_CONTEXT = "RuntimeError: No current Dear ImGui context: call CreateContext() first"
NO_FRAME = "RuntimeError: Not inside a frame: call NewFrame() first"
FAMILIES = ["Text", "TextDisabled", "TextColored", "Separator", "Spacer", "ProgressBar", "Button", "Checkbox",
            "SliderFloat", "SliderInt", "DragFloat", "DragInt", "InputFloat", "InputInt", "InputText", "Combo",
            "ColorEdit3", "ColorEdit4", "SameLine", "CollapsingHeader", "FilePicker", "DirectoryPicker",
            "ListEditor", "Plot", "NodeEditor", "SegmentAnnotator", "NodeGraphEditor"]


@pytest.mark.parametrize("mode,error", [("no context", NO_CONTEXT), ("between frames", NO_FRAME)])
def test_widgets_outside_a_frame_raise_as_the_binding_does(tmp_path, mode, error):
    done = run_child(f"MODE = {mode!r}\n" + OUTSIDE, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [f"{name} {error} | {error}" for name in FAMILIES] + [
        "_auto_equal_widths [0.0, 0.0]",  # never fails for its caller: no width to share
        f"_refine_width {error}",
        f"widget tile {error}",
        "state {}",  # nothing was seeded, created or written
    ]


# The default menu and status bars and the annotator's mouse helpers draw or ask Dear ImGui
# natively (they used to take the interpreter down with no context).
BARS_AND_MOUSE = BETWEEN_FRAMES + r"""
from quiltra.chrome.context import ChromeContext
from quiltra.chrome.defaults import DefaultMenuBar, DefaultStatusBar
from quiltra.theme import theme_dark
from quiltra.widgets.custom.segment_annotator import SegmentAnnotator

chrome = ChromeContext(60.0, "a", theme_dark(), False, lambda: None, lambda theme: None)
ann = SegmentAnnotator()
at, size = imgui.Vec2(0, 0), imgui.Vec2(10, 10)
print(outcome(lambda: DefaultMenuBar().render(imgui, chrome)))
print(outcome(lambda: DefaultMenuBar()._render_inner(imgui, chrome)))
print(outcome(lambda: DefaultStatusBar().render_bar(imgui, chrome, w=100.0, h=28.0)))
print(outcome(lambda: ann._mouse_in_rect(imgui, at, size)))
print(outcome(lambda: ann._mouse_in_plot(imgui, at, size)))
print(outcome(lambda: ann._mouse_plot_pos(imgui, imgui.implot)))
"""


@pytest.mark.parametrize("mode,error", [("no context", NO_CONTEXT), ("between frames", NO_FRAME)])
def test_default_bars_and_annotator_mouse_helpers_outside_a_frame_raise_as_the_binding_does(tmp_path, mode, error):
    done = run_child(f"MODE = {mode!r}\n" + BARS_AND_MOUSE, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    # GetMousePos needs only a context: between frames the mouse is nowhere, so in no rectangle
    mouse = NO_CONTEXT if mode == "no context" else "False"
    assert done.stdout.splitlines() == [error, error, error, mouse, mouse, error]
