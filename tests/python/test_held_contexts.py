"""The contexts the toolkit draws with from frame to frame cannot be destroyed under it: a node
widget's imnodes context (the graph editor's and the imnodes demo's), and the Dear ImGui and
ImPlot contexts a running App made. From anywhere (a key action, a timer, the host's code between
frames, or no App at all) `DestroyContext` raises RuntimeError, and the widget and the App draw
on with the context they had."""
import json
import os
import shutil

import pytest

import imgui
from child import run_child
from editor_frames import EditorTile
from imgui_frames import frames  # noqa: F401  (fixture)
from quiltra.widgets import nodes as Nd
from widget_frames import WidgetTile

imn = imgui.imnodes
DRAWN_WITH = ("{}.DestroyContext() refused: the App or a node editor is drawing with this context (it goes on "
              "drawing with it once this code returns)")


class Demo:
    """The imnodes demo widget in a tile: its context and what it draws."""
    key = "__imnodes_ctx__:3:Node Editor"

    def __init__(self, fr):
        tile = WidgetTile(fr, Nd.NodeEditor(size=(600.0, 400.0)))
        self.draw, self.state = tile.draw, tile.state

    def context(self):
        return self.state[self.key]

    def drawn(self, fr):
        return {"Input", "Output"} <= set(fr.texts())


class Editor:
    """The graph editor in a tile, with one node."""
    def __init__(self, fr):
        ed = EditorTile(fr)
        ed.add("src", (30, 40))
        self.draw, self.state, self.key = ed.draw, ed.state, ed.ed._imnodes_key(ed.ctx())

    def context(self):
        return self.state[self.key]

    def drawn(self, fr):
        return "Source" in fr.texts()


WIDGETS = {"imnodes demo": Demo, "graph editor": Editor}
HOW = {"by its handle": lambda ctx: imn.DestroyContext(ctx),
       "as the current one": lambda ctx: (imn.SetCurrentContext(ctx), imn.DestroyContext())}


@pytest.mark.parametrize("how", HOW)
@pytest.mark.parametrize("widget", WIDGETS)
def test_a_node_widgets_context_cannot_be_destroyed_between_its_frames(frames, widget, how):
    w = WIDGETS[widget](frames)
    frames.frames(2, w.draw)
    held = w.context()
    prev = imn.GetCurrentContext()
    with pytest.raises(RuntimeError) as e:
        HOW[how](held)
    imn.SetCurrentContext(prev)
    assert str(e.value) == DRAWN_WITH.format("imnodes")
    frames.frames(2, w.draw)
    assert w.context() is held and w.drawn(frames)
    imn.SetCurrentContext(held)      # alive: it can still be made current
    imn.SetCurrentContext(prev)


@pytest.mark.parametrize("widget", WIDGETS)
def test_the_hold_follows_the_context_the_widget_draws_in(frames, widget):
    """A context put in the widget's place by the application is held once the widget draws in
    it; the one it replaced is nobody's any more, and can be destroyed."""
    w = WIDGETS[widget](frames)
    frames.frame(w.draw)
    first, mine = w.context(), imn.CreateContext()
    w.state[w.key] = mine
    frames.frames(2, w.draw)
    assert w.context() is mine and w.drawn(frames)
    with pytest.raises(RuntimeError):
        imn.DestroyContext(mine)
    imn.DestroyContext(first)
    with pytest.raises(ValueError, match="context was destroyed"):
        imn.SetCurrentContext(first)


def test_a_context_no_widget_draws_in_is_destroyed_as_before(frames):
    ctx = imn.CreateContext()
    imn.DestroyContext(ctx)
    with pytest.raises(ValueError, match="context was destroyed"):
        imn.SetCurrentContext(ctx)


# ---- in an App, with X input ----------------------------------------------------------------
# The editor's imnodes context as its node's render_body hook saw it current (the one it destroyed
# from a timer or key action: the editor failed every later frame with "render: ValueError:
# context was destroyed"), and the Dear ImGui and ImPlot contexts the App made. A key pressed
# with xdotool runs the key action; the timer and the host's code between frames need no input.
APP_CHILD = r"""
import json, pathlib, sys
import imgui
from quiltra.core.blueprint import Blueprint, SplitSpec, TabsSpec, TextTile, TileSpec
from quiltra.core.callbacks import ui
from quiltra.core.keymap import KeyChord
from quiltra.node_editor.schema import NodeDefinition, NodeRegistry, NodeSchema, PortSchema
from quiltra.node_editor.widget import NodeGraphEditor
from quiltra.widgets.plot import Plot, PlotLine
from x_desk import Desk, new_app

where, what = sys.argv[2], sys.argv[3]
K = imgui.ImKey
seen, refused = [], []

def body(ctx, node):
    seen.append(ctx.imgui.imnodes.GetCurrentContext())
    ctx.imgui.Text("body drawn")

registry = NodeRegistry()
registry.register(NodeDefinition(NodeSchema("src", "Source", outputs=(PortSchema("out"),)), render_body=body))
editor = NodeGraphEditor(registry=registry, show_toolbar=False, show_inspector=False)

class Setup:                           # the graph's one node, placed in the editor's first frame
    done = False
    def render(self, ctx):
        if not Setup.done:
            Setup.done = True
            st = editor._get_state(ctx)
            editor._alloc_node(st, registry.get("src")).pos = (40.0, 40.0)
            editor._commit(ctx, st)

def destroy():
    target = {"imnodes": lambda: imgui.imnodes.DestroyContext(seen[-1]),
              "implot": lambda: imgui.implot.DestroyContext(),
              "imgui": lambda: imgui.DestroyContext(app._imgui_context)}[what]
    try:
        target()
        refused.append(None)
    except RuntimeError as e:
        refused.append(str(e))

app = new_app(pathlib.Path(sys.argv[1]), width=900, height=500)
reports = []
app._dispatcher.on_error = lambda e: reports.append(str(e))
app.keymap.bind(KeyChord(key=K.D), ui(destroy))
plot = Plot(title="P", items=(PlotLine(label="line", ys=[0.0, 1.0, 0.5]),))
app.set_blueprint(Blueprint(TileSpec(id="ed", kind="widget", title="Editor", props={"widgets": [Setup(), editor]}),
                            TileSpec(id="pl", kind="widget", title="Plot", props={"widgets": [plot]}),
                            layout=SplitSpec(kind="split", axis="x", ratio=0.6, first=TabsSpec(kind="tabs", tabs=["ed"]),
                                             second=TabsSpec(kind="tabs", tabs=["pl"]))))
desk = Desk(app)
if where == "key action":
    desk._xdotool("key", "d")
    desk.until(lambda: refused)
elif where == "timer":
    app.scheduler.once(0.0, ui(destroy))
    desk.until(lambda: refused)
else:                                   # the host's own code, between two of the App's frames
    destroy()
before = len(seen)
desk.frames(5)
texts = [t for t, *_ in imgui.inspect.DrawnText()]
out = {"refused": refused, "reports": reports, "body": len(seen) - before, "same": all(s == seen[0] for s in seen),
       "drawn": ["body drawn" in texts, "Source" in texts, "line" in texts],
       "errors": [t for t in texts if t.startswith("render:")]}
app.shutdown()
print(json.dumps(out))
"""

needs_x = pytest.mark.skipif(not (os.environ.get("DISPLAY") and shutil.which("xdotool")),
                             reason="needs an X display and xdotool (scripts/test.sh starts Xvfb)")


@needs_x
@pytest.mark.parametrize("what", ["imnodes", "implot", "imgui"])
@pytest.mark.parametrize("where", ["key action", "timer", "between frames"])
def test_an_app_and_its_editor_draw_on_with_the_contexts_they_hold(tmp_path, where, what):
    done = run_child(APP_CHILD, cwd=tmp_path, args=(tmp_path, where, what), timeout=180)
    assert done.returncode == 0, done.stderr[-2000:]
    out = json.loads(done.stdout.splitlines()[-1])
    if (where, what) == ("key action", "imgui"):      # key actions run inside the App's frame
        assert out["refused"] == ["DestroyContext() while that context draws a frame: end the frame first "
                                  "(Render or EndFrame)"]
    else:
        assert out["refused"] == [DRAWN_WITH.format(what)]
    assert out["reports"] == [] and out["errors"] == []
    assert out["body"] >= 5 and out["same"] and out["drawn"] == [True, True, True]
