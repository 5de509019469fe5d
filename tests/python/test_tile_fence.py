"""What application code leaves behind in a tile, and what a host or a second App leaves
current between frames, in a real App under Xvfb, each case in a fresh interpreter: Dear ImGui
state left open on a normal return, another context left current, another window's OpenGL
context, a warning hook that shuts the App down while its window is made, and the App after
its shutdown."""
import json
import os
import threading

import pytest

import imgui
from quiltra.app import App, AppConfig
from quiltra.core.blueprint import Blueprint, TabsSpec, TextTile

from child import run_child

pytestmark = pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (scripts/test.sh starts Xvfb)")


def json_child(tmp_path, script, *args):
    done = run_child(script, cwd=tmp_path, args=(tmp_path / "settings.json", *args), timeout=300)  # a hang guard
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout.splitlines()[-1])


# The App's first lines in every child: a tile "w" beside a text tile, reports collected, and
# the status bar in a colour of its own so that a presented frame can be told by a pixel.
APP_HEAD = r'''
import json, sys
import imgui, imgui.glfw as glfw
from quiltra.app import App, AppConfig
from quiltra.core.blueprint import Blueprint, SplitSpec, TabsSpec, TextTile, TileSpec

W, H = 320, 240
reported = []
sys.unraisablehook = lambda u: reported.append([str(u.exc_value), str(u.object)])

def make_app():
    return App(config=AppConfig(settings_path=sys.argv[1], width=W, height=H, vsync=False))

def blueprint(tile):
    return Blueprint(tile, TextTile(id="notes", title="Notes", content="hello"),
                     layout=SplitSpec(kind="split", axis="x", ratio=0.5, first=TabsSpec(kind="tabs", tabs=["w"]),
                                      second=TabsSpec(kind="tabs", tabs=["notes"])),
                     theme={"status": {"status_bg": (0.8, 0.1, 0.1, 1.0)}})

def status_red():
    px = glfw.ReadPixels(0, 0, W, H)
    i = (8 * W + (W - 20)) * 4
    return all(abs(a - b) <= 3 for a, b in zip(px[i:i + 3], (204, 26, 26)))

def frame(app):
    ok = app.update()
    texts = [t for t, *_ in imgui.inspect.DrawnText()]
    return {"ok": ok, "hello": "hello" in texts, "drawn": texts.count("drawn"), "after": "after" in texts,
            "red": status_red(), "plot": "the plot" in texts,
            "line": [t for t in texts if t.startswith("render:")],
            "imgui's own": "MESSAGE FROM DEAR IMGUI" in texts}

def finish(app, out):
    app.shutdown()
    out.update(reported=reported, active=App._active is None, context=imgui.GetCurrentContext() is None)
    print(json.dumps(out))
'''

LEFTOVER_CHILD = APP_HEAD + r'''
leave, host, when = sys.argv[2:5]
state = {"n": 0}

def leave_behind(im):
    if leave == "PushStyleVar": im.PushStyleVar(int(im.StyleVar.Alpha), 0.5)
    elif leave == "PushStyleColor": im.PushStyleColor(int(im.Col.Text), im.Vec4(1, 0, 0, 1))
    elif leave == "PushID": im.PushID("left")
    elif leave == "BeginGroup": im.BeginGroup()
    elif leave == "BeginTabBar": im.BeginTabBar("left")
    elif leave == "BeginTable": im.BeginTable("left", 2)
    elif leave == "BeginDisabled": im.BeginDisabled()
    elif leave == "BeginChild": im.BeginChild("left", im.Vec2(20, 20))
    elif leave == "Begin": im.Begin("left window")
    elif leave == "EndChild": im.EndChild()
    elif leave == "several": (im.PushID("a"), im.PushStyleVar(int(im.StyleVar.Alpha), 0.5), im.PushID("b"))

def draw(im):
    state["n"] += 1
    if state["n"] == 8:                     # three frames into run(): the window closes
        glfw.SetWindowShouldClose(app._window, True)
    im.TextUnformatted("drawn")
    if when == "every frame" or state["n"] == 2:
        leave_behind(im)

class Widget:
    def render(self, ctx):
        draw(ctx.imgui)

class After:                                # drawn after the one that left something open
    def render(self, ctx):
        ctx.imgui.TextUnformatted("after")

app = make_app()
if host == "widget":
    tile = TileSpec(id="w", kind="widget", title="W", props={"widgets": [Widget(), After()]})
elif host == "render_fn":
    tile = TileSpec(id="w", kind="widget", title="W", props={"render_fn": lambda imgui: draw(imgui)})
else:                                       # a tile kind of the application's own
    app.registry.register("own", build=lambda ctx: ctx.world.create(), render=lambda ctx: draw(ctx.imgui))
    tile = TileSpec(id="w", kind="own", title="W")
app.set_blueprint(blueprint(tile))
out = {"frames": [frame(app) for _ in range(5)]}
app.run()                                   # the App's own loop goes on too, to the window's close
out["run"] = [state["n"], app._window is None]
finish(app, out)
'''

# what is left -> how the report names it
LEFTOVERS = {
    "PushStyleVar": "Missing PopStyleVar()",
    "PushStyleColor": "Missing PopStyleColor()",
    "PushID": "Missing PopID()",
    "BeginGroup": "Missing EndGroup()",
    "BeginTabBar": "Missing EndTabBar()",
    "BeginTable": "Missing EndTable()",
    "BeginDisabled": "Missing EndDisabled()",
    "BeginChild": "Missing EndChild()",
    "Begin": "Missing End()",
    "EndChild": "Calling EndChild() too many times!",
    "several": "Missing PopID() x2, Missing PopStyleVar()",
}


@pytest.mark.parametrize("when", ["once", "every frame"])
@pytest.mark.parametrize("host", ["widget", "render_fn", "own kind"])
@pytest.mark.parametrize("leave", LEFTOVERS)
def test_a_tile_that_returns_with_state_left_open(tmp_path, leave, host, when):
    out = json_child(tmp_path, LEFTOVER_CHILD, leave, host, when)
    text = "left Dear ImGui state unbalanced: " + LEFTOVERS[leave]
    if leave == "EndChild" and host == "own kind":  # the region it draws in is the App's: refused at the call
        text = 'ImGui assertion failed: (0) && "Calling EndChild() too many times!"'
    bad = [n for n, f in enumerate(out["frames"]) if f["line"]]
    for n, f in enumerate(out["frames"]):
        # every frame is presented whole: the other pane, the status bar, the tile's own text
        assert f["ok"] and f["hello"] and f["red"], (n, f)
        assert f["drawn"] == 1, (n, f)
        # the widget after it draws too (inside what was left open, where that is a region)
        if leave not in ("BeginTable", "BeginChild", "Begin", "EndChild"):
            assert f["after"] == (host == "widget"), (n, f)
    # the tile's failure line (cut by the tile's width) in the frames that left something
    assert bad == ([1] if when == "once" else [0, 1, 2, 3, 4])
    assert all(f["line"][0].startswith("render: RuntimeError") for f in out["frames"] if f["line"]), out["frames"]
    assert out["run"] == [8, True]
    # reported once, folded, with the tile's name, over the host's frames and run()'s
    assert out["reported"] == [[text, "quiltra tile 'w'"]]
    assert out["active"] and out["context"]


CONTEXT_CHILD = APP_HEAD + r'''
case = sys.argv[2]
made = {}

class Widget:
    def render(self, ctx):
        im = ctx.imgui
        im.TextUnformatted("drawn")
        if case == "no context":
            im.SetCurrentContext(None)
        elif case == "a new context":
            im.SetCurrentContext(made["other"])
        elif case == "an offscreen frame that failed":
            im.SetCurrentContext(made["other"])
            if not made.get("begun"):
                made["begun"] = True
                im.NewFrame()
            raise RuntimeError("offscreen render failed")      # never back to the App's
        elif case == "another window current":
            glfw.MakeContextCurrent(made["window"])

app = make_app()
app.set_blueprint(blueprint(TileSpec(id="w", kind="widget", title="W", props={"widgets": [Widget()]})))
own = imgui.GetCurrentContext()
made["other"] = imgui.CreateContext()
imgui.SetCurrentContext(made["other"])
imgui.GetIO().DisplaySize = imgui.Vec2(64, 64)
imgui.GetIO().Fonts.Build()
imgui.SetCurrentContext(own)
glfw.WindowHint(glfw.VISIBLE, False)
made["window"] = glfw.CreateWindow(64, 64, "other", None, None)
out = {"frames": [frame(app) for _ in range(4)], "gl": glfw.GetCurrentContext() is app._window}
finish(app, out)
'''

CONTEXT_CASES = {
    "no context": "left another Dear ImGui context current",
    "a new context": "left another Dear ImGui context current",
    "an offscreen frame that failed": "offscreen render failed",
    "another window current": "left another OpenGL context current",
}


@pytest.mark.parametrize("case", CONTEXT_CASES)
def test_a_tile_that_leaves_another_context_current(tmp_path, case):
    out = json_child(tmp_path, CONTEXT_CHILD, case)
    for n, f in enumerate(out["frames"]):
        assert f["ok"] and f["hello"] and f["red"] and f["drawn"] == 1, (n, f)
        assert f["line"][0].startswith("render: RuntimeError"), (n, f)
    assert out["reported"] == [[CONTEXT_CASES[case], "quiltra tile 'w'"]]
    assert out["gl"] and out["active"] and out["context"]


TWO_CONTEXTS_CHILD = APP_HEAD + r'''
case = sys.argv[2]
app = make_app()
app.set_blueprint(blueprint(TextTile(id="w", title="W", content="drawn")))
out = {"first": [frame(app)]}
if case == "a host window current between frames":
    glfw.WindowHint(glfw.VISIBLE, False)
    host = glfw.CreateWindow(64, 64, "host", None, None)
    for _ in range(3):
        glfw.MakeContextCurrent(host)
        imgui.SetCurrentContext(None)
        out["first"].append(frame(app))
else:                                       # a second App: its back ends are refused
    second = make_app()
    try:
        second.set_blueprint(blueprint(TextTile(id="w", title="W", content="second")))
        out["refused"] = None
    except RuntimeError as e:
        out["refused"] = str(e)
    glfw.HideWindow(second._window)          # not over the first: its pixels are read back
    for _ in range(3):
        out["first"].append(frame(app))
        try:
            out["second"] = second.update()
        except RuntimeError as e:
            out["second"] = "RuntimeError"
    second.shutdown()
    out["first"] += [frame(app) for _ in range(2)]   # the first App keeps its own back ends
    out["first_active"] = App._active is app or App._active is None
finish(app, out)
'''


@pytest.mark.parametrize("case", ["a host window current between frames", "a second App"])
def test_each_app_draws_and_shuts_down_in_its_own_contexts(tmp_path, case):
    out = json_child(tmp_path, TWO_CONTEXTS_CHILD, case)
    for n, f in enumerate(out["first"]):
        assert f["ok"] and f["hello"] and f["drawn"] == 1 and f["red"], (n, f)
    if case == "a second App":
        assert "already started" in out["refused"]
    assert out["active"] and out["context"]


WARNING_HOOK_CHILD = APP_HEAD + r'''
import warnings
action = sys.argv[2]
app = make_app()
app.config.font_path = sys.argv[1] + ".missing.ttf"
seen = []

def hook(message, category, filename, lineno, file=None, line=None):
    seen.append([str(message), app._window is not None])
    if action == "shutdown":
        app.shutdown()
    else:
        imgui.DestroyContext()
warnings.showwarning = hook
try:
    app.set_blueprint(blueprint(TextTile(id="w", title="W", content="drawn")))
    out = {"set_blueprint": None}
except RuntimeError as e:
    out = {"set_blueprint": str(e)}
out["window"] = app._window is not None
results = []
for _ in range(2):
    try:
        results.append(app.update())
    except RuntimeError as e:
        results.append(str(e))
out.update(updates=results, seen=seen)
finish(app, out)
'''


@pytest.mark.parametrize("action", ["shutdown", "DestroyContext"])
def test_a_warning_hook_that_ends_the_app_while_its_window_is_made(tmp_path, action):
    out = json_child(tmp_path, WARNING_HOOK_CHILD, action)
    # the hook sees the font's warning once the window is made, not under the font's loading
    assert out["seen"] and all(w and "font" in m for m, w in out["seen"]), out["seen"]
    assert out["set_blueprint"] is None
    if action == "shutdown":                 # carried out once the window was made
        assert out["window"] is False and out["updates"] == [False, False]
    else:                                    # the App draws with it: refused, as the hook's failure
        assert out["window"] is True and out["updates"] == [True, True]
        assert out["reported"] == [[DRAWN_WITH.format("imgui"), "quiltra App warnings hook"]], out["reported"]
    assert out["active"] and out["context"]


def test_after_shutdown_neither_update_nor_run_opens_a_window(tmp_path):
    app = App(config=AppConfig(settings_path=str(tmp_path / "settings.json"), width=200, height=150, vsync=False))
    app.set_blueprint(Blueprint(TextTile(id="a", title="A"), layout=TabsSpec(kind="tabs", tabs=["a"])))
    assert app.update()
    started, go = threading.Event(), threading.Event()
    calls = []

    def late_quit():                         # a shutdown asked for by the worker while it is joined
        started.set()
        go.wait(5.0)
        app.shutdown()
        calls.append(app._quit_requested)
    app._dispatcher.submit_bg("late", late_quit)
    assert started.wait(5.0)
    go.set()
    app.shutdown()
    for _ in range(3):
        assert app.update() is False
        assert app._window is None and imgui.GetCurrentContext() is None
    assert app.run() is None
    assert app._window is None and imgui.GetCurrentContext() is None
    assert app._quit_requested is False and calls in ([], [False])


OWN_END_CHILD = APP_HEAD + r'''
which = sys.argv[2]

class Widget:
    def render(self, ctx):
        im = ctx.imgui
        im.TextUnformatted("drawn")
        if which == "EndChild":
            im.BeginChild("own", im.Vec2(50, 50))
        else:
            im.Begin("own window")
        im.PushID("x")
        im.PushStyleVar(int(im.StyleVar.Alpha), 0.5)
        im.EndChild() if which == "EndChild" else im.End()     # raises: what it pushed is still open

app = make_app()
app.set_blueprint(blueprint(TileSpec(id="w", kind="widget", title="W", props={"widgets": [Widget()]})))
out = {"frames": [frame(app) for _ in range(4)]}
finish(app, out)
'''


@pytest.mark.parametrize("which", ["EndChild", "End"])
def test_a_window_ended_with_state_open_inside_is_ended_whole(tmp_path, which):
    # Dear ImGui's assertion used to leave the window half ended: every later frame failed or
    # the recovery never ended.
    out = json_child(tmp_path, OWN_END_CHILD, which)
    for n, f in enumerate(out["frames"]):
        assert f["ok"] and f["hello"] and f["red"] and f["drawn"] == 1 and f["line"], (n, f)
    assert out["reported"] == [['ImGui assertion failed: (0) && "Missing PopID()"', "quiltra tile 'w'"]]
    assert out["active"] and out["context"]


# ---- the App misused by application code: another App, other threads, calls from a frame ----------

MISUSE_CHILD = APP_HEAD + r'''
import os, time
import imgui.inspect
from quiltra.widgets.plot import Plot, PlotLine
case = sys.argv[2]
app = make_app()
st = {"n": 0, "entities": [], "second": []}

def misuse(im):                              # what the tile "w" does in every frame it draws
    if case == "set_blueprint from a widget":
        app.set_blueprint(screen())
    elif case == "implot.DestroyContext from a widget":
        im.implot.DestroyContext()
    elif case == "imnodes.DestroyContext from a widget":
        im.imnodes.DestroyContext()
    elif case == "run from a widget":
        app.run()

class Widget:
    def render(self, ctx):
        st["n"] += 1
        if st["n"] == st.get("close_at"):
            glfw.SetWindowShouldClose(app._window, True)
        ctx.imgui.TextUnformatted("drawn")
        misuse(ctx.imgui)

class Nodes:                                 # draws in whatever imnodes context is current
    def render(self, ctx):
        ctx.imgui.imnodes.BeginNodeEditor()
        ctx.imgui.imnodes.EndNodeEditor()

def screen():
    side = [Plot("P", items=[PlotLine("l", ys=[1.0, 2.0, 0.5])])] + ([Nodes()] if "imnodes" in case else [])
    return Blueprint(TileSpec(id="w", kind="widget", title="W", props={"widgets": [Widget()]}),
                     TileSpec(id="p", kind="widget", title="P", props={"widgets": side}),
                     TextTile(id="notes", title="Notes", content="hello"),
                     layout=SplitSpec(kind="split", axis="x", ratio=0.5, first=TabsSpec(kind="tabs", tabs=["w"]),
                                      second=SplitSpec(kind="split", axis="y", ratio=0.5,
                                                       first=TabsSpec(kind="tabs", tabs=["p"]),
                                                       second=TabsSpec(kind="tabs", tabs=["notes"]))),
                     theme={"status": {"status_bg": (0.8, 0.1, 0.1, 1.0)}})

def hammer(call):                            # a plain timer: runs on the worker, beside the frames
    def task():
        for _ in range(50):
            call()
            time.sleep(0)
    app.scheduler.every(0.0, task)

app.set_blueprint(screen())
if "imnodes" in case:
    imgui.imnodes.CreateContext()            # the host's own, current for its frames
if case == "a second App whose back ends were refused":
    second = make_app()
    try:
        second.set_blueprint(screen())
    except RuntimeError as e:
        st["refused"] = str(e)
    glfw.HideWindow(second._window)          # not over the first: its pixels are read back
elif case == "imgui.SetCurrentContext from the worker":
    hammer(lambda: imgui.SetCurrentContext(None))
elif case == "App.set_blueprint from the worker":
    hammer(lambda: app.set_blueprint(screen()))
elif case == "App.set_text_tile from the worker":
    hammer(lambda: App.set_text_tile("notes", "changed"))

frames = []
for i in range(300):
    if i == 50:
        before = [imgui.inspect.Records(), imgui.inspect.Allocations()]
    if case == "a second App whose back ends were refused":
        try:
            st["second"].append(second.update())
        except RuntimeError as e:
            st["second"].append(str(e))
    frames.append(frame(app))
    st["entities"].append(App.get_tile_entity("w"))
after = [imgui.inspect.Records(), imgui.inspect.Allocations()]
if case == "a second App whose back ends were refused":
    second.shutdown()
st["close_at"] = st["n"] + 20
app.run()                                    # and under the App's own loop, to the window's close
out = {"frames": frames, "before": before, "after": after, "run": st["n"] - st["close_at"],
       "settings": os.path.exists(sys.argv[1]), "refused": st.get("refused"), "second": sorted(set(map(str, st["second"]))),
       "rebuilt": len(set(st["entities"]))}
finish(app, out)
'''

THREAD = ("called from a thread other than the App's UI thread: while an App runs, Dear ImGui, its tiles and its "
          "calls by tile id belong to the UI thread (hand the work to it with a ui() callback, or with submit_ui "
          "of the App's dispatcher: ctx.dispatcher in a callback, app._dispatcher on a thread of your own)")
NESTED_RUN = "run() called while the App is already running (from its own frame or loop)"
# the contexts the App (and the host's imnodes context, current for its frames) draws with
DRAWN_WITH = ("{}.DestroyContext() refused: the App or a node editor is drawing with this context (it goes on "
              "drawing with it once this code returns)")

# case -> what is reported (message, culprit), whether tile "w" shows a failure line in its frames
MISUSES = {
    "a second App whose back ends were refused": ([], False),
    "imgui.SetCurrentContext from the worker": ([THREAD], False),
    "App.set_blueprint from the worker": ([THREAD], False),
    "App.set_text_tile from the worker": ([THREAD], False),
    "set_blueprint from a widget": ([], False),
    "implot.DestroyContext from a widget": ([[DRAWN_WITH.format("implot"), "quiltra tile 'w'"]], True),
    "imnodes.DestroyContext from a widget": ([[DRAWN_WITH.format("imnodes"), "quiltra tile 'w'"]], True),
    "run from a widget": ([[NESTED_RUN, "quiltra tile 'w'"]], True),
}


@pytest.mark.parametrize("case", MISUSES)
def test_an_app_misused_by_application_code_draws_on(tmp_path, case):
    # Each used to take the process down (SIGSEGV), leak the records of every rebuild, fail
    # every plot for the App's life, or shut the App down; a context destroyed from a widget
    # was stood in for, and is now refused.
    out = json_child(tmp_path, MISUSE_CHILD, case)
    reports, failing = MISUSES[case]
    for n, f in enumerate(out["frames"]):
        assert f["ok"] and f["hello"] and f["red"] and f["drawn"] == 1, (n, f)
        assert [line.startswith("render: RuntimeError") for line in f["line"]] == ([True] if failing else []), (n, f)
    assert out["before"] == out["after"]               # Dear ImGui's and ImPlot's records, its allocator's blocks
    # the plot tile drew its plot (a rebuild's old plot goes once the frame is over)
    assert out["after"][0]["plots"] == (0 if case == "set_blueprint from a widget" else 1)
    # reported once, naming the culprit: the tile, or the worker's task
    if case.endswith("from the worker"):
        assert [m for m, _ in out["reported"]] == reports and "task" in out["reported"][0][1], out["reported"]
    else:
        assert out["reported"] == reports
    assert out["run"] == 0 and out["settings"] and out["active"] and out["context"]
    if case.startswith("a second App"):
        assert "already started" in out["refused"]
        assert out["second"] == ["the App's window was not fully made (its Dear ImGui back ends did not start): "
                                 "it cannot draw; shut this App down"]
    # a rebuild asked for while a frame is drawn is taken once the frame is over, every time
    assert out["rebuilt"] == (300 if case == "set_blueprint from a widget" else 1)


# Every kind of application code in the frame (a widget, a list editor's item, a UI task or
# timer, the menu and status providers) misusing Dear ImGui every frame, each case in a fresh
# interpreter under a hang guard: each frame is drawn whole, nothing piles up from frame to
# frame, the culprit is reported once, and the App shuts down with its settings written.
ANYWHERE_CHILD = APP_HEAD + r'''
import dataclasses
import os
import imgui.inspect
from quiltra.core.callbacks import ui
from quiltra.core.keymap import KeyChord, KeyMap
from quiltra.core.scheduler import Scheduler
from quiltra.widgets.list_editor import ListEditor
from quiltra.widgets.plot import Plot, PlotLine
from quiltra.node_editor.schema import NodeDefinition, NodeRegistry, NodeSchema, PortSchema
from quiltra.node_editor.state import Link
from quiltra.node_editor.widget import NodeGraphEditor
from quiltra.widgets.basic import ColorEdit3, SameLine
from vorlume import Scene

where, case, FRAMES = sys.argv[2], sys.argv[3], int(sys.argv[4])
stacks = []
alphas = set()                              # the style's alpha where the tile starts drawing
NAN = float("nan")
EDITOR = where in ("editor runs", "node body", "node inspector")
if EDITOR:                                  # room for the editor's canvas and its Run tab
    W, H = 1100, 640

opened = []

def open_combo(im):
    if not opened:                          # as a click on the combo would, once
        opened.append(1)
        im.PushID("c")
        im.OpenPopup("##ComboPopup")
        im.PopID()
    return im.BeginCombo("c", "x")

def misuse(im):
    if case == "PopClipRect": im.GetWindowDrawList().PopClipRect()
    elif case == "PushClipRect": im.GetWindowDrawList().PushClipRect(im.Vec2(0, 0), im.Vec2(50, 50))
    elif case == "PushItemWidth": im.PushItemWidth(40.0)
    elif case == "PopItemWidth": im.PopItemWidth()
    elif case == "PushTextWrapPos": im.PushTextWrapPos(40.0)
    elif case == "PushStyleVar": im.PushStyleVar(int(im.StyleVar.Alpha), 0.3)
    elif case == "PushStyleColor": im.PushStyleColor(int(im.Col.Text), im.Vec4(1, 0, 1, 1))
    elif case == "PopStyleVar": im.PopStyleVar()
    elif case == "PopStyleColor": im.PopStyleColor()
    elif case == "BeginCombo": open_combo(im)
    elif case == "BeginCombo, raises": open_combo(im); raise ValueError("after the combo")
    elif case == "BeginPopup": im.OpenPopup("p"); im.BeginPopup("p")
    elif case == "BeginPopupModal": im.OpenPopup("m"); im.BeginPopupModal("m", None, 0)
    elif case == "BeginTooltip": im.BeginTooltip()
    elif case == "BeginMenu": im.OpenPopup("File"); im.BeginMenu("File")
    elif case == "Begin": im.Begin("left window")
    elif case == "BeginChild": im.BeginChild("left", im.Vec2(10, 10))
    elif case == "EndChild twice": im.EndChild(); im.EndChild()
    elif case == "End for EndChild": im.End()
    elif case == "EndFrame": im.EndFrame()
    elif case == "EndTabBar": im.EndTabBar()
    elif case == "NewFrame": im.NewFrame()
    elif case == "raises": raise ValueError("provider failed")
    elif case == "SetCurrentContext(None)": im.SetCurrentContext(None)
    elif case == "a context of its own": im.SetCurrentContext(own_context)
    elif case == "EndGroup": im.EndGroup()
    elif case == "PopID": im.PopID()
    elif case == "TreePop": im.TreePop()
    elif case == "PopClipRect x3": [im.GetWindowDrawList().PopClipRect() for _ in range(3)]
    elif case == "EndMenuBar": im.EndMenuBar()
    elif case == "EndMainMenuBar": im.EndMainMenuBar()
    elif case == "PopStyleVar(12)": im.PopStyleVar(12)
    elif case == "PopStyleColor(30)": im.PopStyleColor(30)
    elif case == "SetNextWindowSize": im.SetNextWindowSize(im.Vec2(0, 0))
    elif case == "SetNextWindowPos NaN": im.SetNextWindowPos(im.Vec2(NAN, NAN))
    elif case == "Alpha NaN": im.GetStyle().Alpha = NAN
    elif case == "WindowMinSize 0": im.GetStyle().WindowMinSize = im.Vec2(0, 0)
    elif case == "FontGlobalScale NaN": im.GetIO().FontGlobalScale = NAN
    elif case == "BeginPlot": im.implot.BeginPlot("left plot")
    elif case == "ImPlot PushStyleVar": im.implot.PushStyleVar(0, 3.0)   # the line weight
    elif case == "ImPlot PopStyleColor": im.implot.PopStyleColor(1)
    elif case == "ImPlot PopStyleVar": im.implot.PopStyleVar(1)
    elif case == "ImPlot EndPlot": im.implot.EndPlot()
    elif case == "SetNextAxesToFit": im.implot.SetNextAxesToFit()
    elif case == "update": app.update()
    elif case == "PopPlotClipRect": im.implot.PopPlotClipRect()
    elif case == "Shutdown": im.Shutdown()
    elif case == "Terminate": im.glfw.Terminate()
    elif case == "DestroyWindow": im.glfw.DestroyWindow(app._window)
    elif case == "UnloadTexture": unload_every_texture(im)
    elif case.startswith("FontAtlas."): getattr(im.GetIO().Fonts, case.split(".")[1])()
    elif case == "BeginTooltip, BeginChild": im.BeginTooltip(); im.BeginChild("left", im.Vec2(10, 10))
    elif case == "OpenPopup, BeginPopupContextWindow": im.OpenPopup("ctx"); im.BeginPopupContextWindow("ctx")
    elif case == "BeginTabBar": im.BeginTabBar("left")
    elif case == "TreeNode x100":
        for i in range(100):
            im.SetNextItemOpen(True)
            im.TreeNode(f"t{i}")
    elif case == "ItemSpacing NaN": im.GetStyle().ItemSpacing = im.Vec2(NAN, NAN)
    elif case == "BeginTable": im.BeginTable("left", 2)
    elif case == "a second App":             # made and shown from inside the running one
        second = App(config=AppConfig(settings_path=sys.argv[1] + ".second", width=120, height=90, vsync=False))
        second.set_blueprint(Blueprint(TextTile(id="x", title="X"), layout=TabsSpec(kind="tabs", tabs=["x"])))
        second.update()
    elif case == "the error in a popup":    # a typo inside the popup: e.message
        im.OpenPopup("error")
        if im.BeginPopupModal("error", None, 0):
            im.TextUnformatted(hooked[-1].message)
            im.EndPopup()
    elif case == "GL framebuffer": bind_own_framebuffer()
    elif case == "CellPadding -100, a table":
        im.GetStyle().CellPadding = im.Vec2(-100, -100)
        if im.BeginTable("own", 2):
            im.TableNextColumn()
            im.TextUnformatted("cell")
            im.EndTable()
    elif case == "CellPadding -100, BeginTable":     # left open: ended after the padding is put back
        im.GetStyle().CellPadding = im.Vec2(-100, -100)
        im.BeginTable("own", 2)
    elif case == "raises, __str__ pushes": raise TextPushes(ITS_TEXT)
    elif case == "raises, __repr__ pushes": raise ReprPushes(ITS_TEXT)
    elif case == "raises, __del__ pushes": raise DelPushes(FREED_TEXT)
    elif case == "raises, its frame's helper pops":
        helper = PopsWhenFreed()            # kept by the traceback's frame until the error is freed
        raise ValueError(HELPED_TEXT)
    elif case == "PopColorStyle": im.imnodes.PopColorStyle()
    elif case == "PopColorStyle x5": [im.imnodes.PopColorStyle() for _ in range(5)]
    elif case == "EndNode": im.imnodes.EndNode()
    elif case == "BeginInputAttribute": im.imnodes.BeginInputAttribute(9999)
    elif case == "BeginNode":               # an editor of its own in a child, its node left open
        im.BeginChild("own", im.Vec2(120, 40))
        im.imnodes.BeginNodeEditor()
        im.imnodes.BeginNode(77)
    elif case == "imnodes.DestroyContext": im.imnodes.DestroyContext(None)
    elif case == "balanced":                 # the control: all it pushes, it pops
        im.PushStyleVar(int(im.StyleVar.Alpha), 0.3)
        im.PushStyleColor(int(im.Col.Text), im.Vec4(1, 0, 1, 1))
        im.PopStyleColor()
        im.PopStyleVar()

def bind_own_framebuffer():                 # drawing of its own with OpenGL, left bound
    from OpenGL import GL
    if not made_gl:
        tex = int(GL.glGenTextures(1))
        GL.glBindTexture(GL.GL_TEXTURE_2D, tex)
        GL.glTexImage2D(GL.GL_TEXTURE_2D, 0, GL.GL_RGBA8, 16, 16, 0, GL.GL_RGBA, GL.GL_UNSIGNED_BYTE, None)
        GL.glBindTexture(GL.GL_TEXTURE_2D, 0)
        fbo = int(GL.glGenFramebuffers(1))
        GL.glBindFramebuffer(GL.GL_FRAMEBUFFER, fbo)
        GL.glFramebufferTexture2D(GL.GL_FRAMEBUFFER, GL.GL_COLOR_ATTACHMENT0, GL.GL_TEXTURE_2D, tex, 0)
        GL.glBindFramebuffer(GL.GL_FRAMEBUFFER, 0)
        made_gl.append(fbo)
    GL.glBindFramebuffer(GL.GL_FRAMEBUFFER, made_gl[0])

made_gl = []

ITS_TEXT = "its text, in a style of its own"

class TextPushes(ValueError):               # an error whose text changes Dear ImGui's state
    def __str__(self):
        imgui.PushStyleVar(int(imgui.StyleVar.Alpha), 0.3)
        return ITS_TEXT

class ReprPushes(ValueError):
    def __repr__(self):
        imgui.PushStyleVar(int(imgui.StyleVar.Alpha), 0.3)
        return f"ReprPushes({ITS_TEXT!r})"

FREED_TEXT, HELPED_TEXT = "freed, it pushes", "its helper pops once freed"

class DelPushes(ValueError):                # an error that changes Dear ImGui's state when freed
    def __del__(self):
        imgui.PushStyleVar(int(imgui.StyleVar.Alpha), 0.3)

class PopsWhenFreed:                        # an RAII helper: pushes when made, pops when freed
    def __init__(self):
        imgui.PushStyleVar(int(imgui.StyleVar.Alpha), 0.3)

    def __del__(self):
        imgui.PopStyleVar()

def unload_every_texture(im):               # the font texture's name is not handed out: try them all
    for name in range(1, 64):
        t = im.Texture()
        t.texID = name
        im.UnloadTexture(t)

hooked = []

def hook(e):                                # the dispatcher's error hook of the application
    hooked.append(e)
    misuse(imgui)

class Widget:
    def render(self, ctx):
        stacks.append(imgui.inspect.StackSizes())
        alphas.add(imgui.GetStyle().Alpha)
        ctx.imgui.TextUnformatted("drawn")
        if where == "widget":
            misuse(ctx.imgui)
        elif where == "error hook":          # a new failure every frame, each handed to the hook
            raise ValueError(f"frame {len(stacks)}")
        elif where == "own timer":           # the application's own timers and keys, without a
            own_timers.tick()                # dispatcher: each called at once, in a fence of its own
        elif where == "own key binding":
            own_keys.process(ctx.imgui)
        elif where == "tile build":          # taken once the frame is over: its builds run then
            app.set_blueprint(screen(hostile=True))
        elif where == "callback at once":    # no dispatcher: the colour editor calls back at once,
            ctx.state["colour"] = (0.1, 0.2, 0.3)   # inside the row around it (read back changed)
            inline = dataclasses.replace(ctx, dispatcher=None)
            SameLine(widgets=[ColorEdit3("c", key="colour", on_change=lambda v: misuse(imgui))]).render(inline)

class HostileScene(Scene):                   # the scene library's code, drawn in the scene tile
    @property
    def bg_color(self):
        misuse(imgui)
        return (0.2, 0.2, 0.3, 1.0)

def provider(ctx):                          # a plot's data, asked for inside its plot
    misuse(imgui)
    return [1.0, 2.0, 0.5]

def on_size(window, w, h):
    misuse(imgui)

# The node editor's hosts: the culprit's node feeding two plain ones.
def compute(node, inputs):
    if node.type == "culprit":
        misuse(imgui)
    return {"out": 1.0}

def hostile_body(ctx, node):
    misuse(ctx.imgui)

def hostile_inspector(ctx, node):
    misuse(ctx.imgui)
    return False

registry = NodeRegistry()
registry.register(NodeDefinition(NodeSchema("culprit", "Culprit", outputs=(PortSchema("out"),)), compute=compute,
                                 render_body=hostile_body if where == "node body" else None,
                                 render_inspector=hostile_inspector if where == "node inspector" else None))
registry.register(NodeDefinition(NodeSchema("plain", "Plain", inputs=(PortSchema("x"),), outputs=(PortSchema("out"),)),
                                 compute=compute))
editor = NodeGraphEditor(registry=registry)
graph = {}

class EditorSetup:                          # the graph, built in the editor's first frame
    def render(self, ctx):
        if graph:
            return
        st = editor._get_state(ctx)
        nodes = [editor._alloc_node(st, registry.get(t)) for t in ("culprit", "plain", "plain")]
        for a, b in zip(nodes, nodes[1:]):
            st.links[st.next_link_id] = Link(st.next_link_id, a.out_attr["out"], b.in_attr["x"])
            st.next_link_id += 1
        editor._commit(ctx, st)
        # every run kind reaches the culprit: it comes first in the plan, and all else needs it
        ctx.state[editor._breakpoints_key(ctx)] = [nodes[2].id]
        ctx.state[editor._op_key(ctx, "stop_on_error")] = False
        editor._set_selected_node_ids(ctx, [nodes[0].id])
        graph.update(ctx=ctx, culprit=nodes[0].id)

def culprit_error():                        # what the last run says of the culprit's node
    info = graph["ctx"].state.get(editor._last_run_info_key(graph["ctx"]), {}).get(graph["culprit"])
    return info.error if info else None

class Clicks:                               # presses the Run tab's buttons, one per few frames
    def __init__(self, labels):
        self.todo, self.steps, self.runs, self.frames = list(labels), [], [], 0

    def where(self, label):
        for t, x, y, w, h in imgui.inspect.DrawnText():
            if t.strip() == label:
                return x + w / 2, y + h / 2
            if t.endswith(" " + label):      # a tab's label after the ones cut short
                return x + w - 3.5 * len(label), y + h / 2
        raise AssertionError(f"{label!r} not drawn")

    def before_frame(self):
        io = imgui.GetIO()
        self.frames += 1
        if self.steps:
            self.steps.pop(0)()
        elif self.todo and self.frames > 3:      # the tab bar is laid out in the editor's second frame
            label = self.todo.pop(0)
            x, y = self.where(label)
            io.AddMousePosEvent(x, y)
            self.steps = [lambda: io.AddMouseButtonEvent(0, True), lambda: io.AddMouseButtonEvent(0, False),
                          lambda: None] + ([lambda: self.runs.append(culprit_error())] if label != "Run" else [])

class Item:                                 # a list editor's item whose text draws
    def __str__(self):
        misuse(imgui)
        return "item"

def style(im):                             # the style in effect: the theme's, in the bars
    st = im.GetStyle()
    return repr([getattr(st, a) for a in dir(st) if a[0].isupper() and a != "SetColor"])

styles = {"menu": [], "status": []}

class Menu:
    def render(self, im, ctx):
        styles["menu"].append(style(im))
        im.TextUnformatted("menu")
        if where == "menu provider":
            misuse(im)

class Status:
    def height(self, im, ctx):
        if where == "status height":
            misuse(im)
        return 24.0

    def render_bar(self, im, ctx, *, w, h):
        styles["status"].append(style(im))
        im.PushStyleColor(int(im.Col.ChildBg), im.Vec4(0.8, 0.1, 0.1, 1.0))
        im.BeginChild("status", im.Vec2(w, h))
        im.EndChild()
        im.PopStyleColor()
        if where == "status bar":
            misuse(im)

def task():
    misuse(imgui)

def failing_task():
    raise LookupError("task failed")

own_timers, own_keys = Scheduler(), KeyMap()
own_timers.every(0.0, task)
own_keys.bind(KeyChord(key=int(imgui.ImKey.F5)), task)

own_context = None

app = make_app()
if case == "a context of its own":
    own_context = imgui.CreateContext(); imgui.SetCurrentContext(app._imgui_context)
app.menu_provider, app.status_provider = Menu(), Status()
widgets = [Widget()] + ([ListEditor(key="items")] if where == "list item" else [])
widgets += [EditorSetup(), editor] if EDITOR else []
tile = TileSpec(id="w", kind="widget", title="W", props={"widgets": widgets, "state_defaults": {"items": [Item()]}})
ys = provider if where == "plot data" else [1.0, 2.0, 0.5]
plots = TileSpec(id="p", kind="widget", title="Plots",     # another tile's plot, drawn after the culprit
                 props={"widgets": [Plot("the plot", items=[PlotLine("l", ys=ys, color=(0.1, 0.9, 0.2, 1.0))])]})
def hostile_build(ctx):                      # a tile kind of the application's own
    misuse(imgui)
    return ctx.world.create()
app.registry.register("hostile", build=hostile_build, render=lambda ctx: None)

def screen(hostile=False):
    notes = TabsSpec(kind="tabs", tabs=["notes"])
    extra = [TileSpec(id="h", kind="hostile", title="H")] if hostile else []
    if where == "scene":
        extra = [TileSpec(id="s", kind="scene", title="S", props={"scene": HostileScene})]
        notes = SplitSpec(kind="split", axis="x", ratio=0.5, first=notes, second=TabsSpec(kind="tabs", tabs=["s"]))
    return Blueprint(tile, plots, TextTile(id="notes", title="Notes", content="hello"), *extra,
                     layout=SplitSpec(kind="split", axis="x", ratio=0.7 if EDITOR else 0.5,
                                      first=TabsSpec(kind="tabs", tabs=["w"]),
                                      second=SplitSpec(kind="split", axis="y", ratio=0.5,
                                                       first=TabsSpec(kind="tabs", tabs=["p"]), second=notes)),
                     theme={"status": {"status_bg": (0.8, 0.1, 0.1, 1.0)}})
app.set_blueprint(screen())
if where.startswith("error hook"):
    app._dispatcher.on_error = hook
handed = []                                 # what an error hook that only takes note is handed
if where == "task, to a hook":
    app._dispatcher.on_error = lambda e: handed.append(str(e))
if where == "drop handler":
    app.set_drop_handler(lambda event: misuse(imgui))
if where == "window size callback":
    glfw.SetWindowSizeCallback(app._window, on_size)
polls = [0]
real_poll = glfw.PollEvents

def poll():                                 # what the window system delivers in every frame's poll
    polls[0] += 1
    if where == "window size callback":      # one pixel wider, then back
        glfw.SetWindowSize(app._window, W + polls[0] % 2, H)
    real_poll()
    if where == "drop handler":
        glfw._DeliverDrop(app._window, [b"/tmp/dropped.txt"])
glfw.PollEvents = poll
RUNS = ["Run", "Run Graph", "Continue", "Step (from top)", "Step", "Run Selected"]   # the tab, then each run
clicks = Clicks(RUNS if where == "editor runs" else [])
if where == "timer":
    app.scheduler.every(0.0, ui(task))
if where == "key binding":
    app.keymap.bind(KeyChord(key=int(imgui.ImKey.F5)), ui(task))
out = {"frames": [], "records": [], "blocks": []}
for n in range(FRAMES):
    clicks.before_frame()
    if where in ("task", "task, to a hook"):
        app._dispatcher.submit_ui("misuse", task)
    if where == "error hook, between frames":   # fails in the first drain, before the frame
        app._dispatcher.submit_ui("failing", failing_task)
    if where in ("key binding", "own key binding"):   # a tap: pressed in one frame, released in the next
        imgui.GetIO().AddKeyEvent(imgui.ImKey.F5, True)
        imgui.GetIO().AddKeyEvent(imgui.ImKey.F5, False)
    out["frames"].append(frame(app))
    if not (clicks.todo or clicks.steps or "settled" in out):
        out["settled"] = n + 2               # the frames after the editor's last run
    out["records"].append(imgui.inspect.Records()["windows"])
    out["blocks"].append(imgui.inspect.Allocations())
out["stacks"] = [stacks[5], stacks[-1]]
out["alphas"] = sorted(alphas)
out["popups"] = [w for w in imgui.inspect.Windows() if w.startswith(("##Combo_", "##Popup_", "##Menu_"))]
try:                                        # nothing is left pushed in ImPlot either
    imgui.implot.PopStyleVar()
    out["implot"] = "left pushed"
except RuntimeError:
    out["implot"] = "empty"
out["styles"] = [m == s for m, s in zip(styles["menu"], styles["status"])]
# what the editor shows of the culprit: its node's error after each run, the hooks' error lines
out["runs"] = clicks.runs
out["handed"] = handed
texts = [t for t, *_ in imgui.inspect.DrawnText()]
out["titles"] = texts.count("Plain")        # the editor's two plain nodes, drawn in its last frame
out["shown"] = sorted({t for t, *_ in imgui.inspect.DrawnText()
                       if t.startswith(("render_body error", "render_inspector error", "left ", "RuntimeError",
                                        "Calling ", "imnodes.", "ImGui assertion", "its text", "Missing"))})
app.scheduler.once(0.2, ui(lambda: glfw.SetWindowShouldClose(app._window, True)))
app.run()                                   # the App's own loop too, to its shutdown
out["run"] = app._window is None
out["size"] = [W, H]
finish(app, out)
out = json.loads(open(sys.argv[1]).read())
print(json.dumps({"saved": out["window_size"]}))
'''

# where -> the culprit the report names
CULPRITS = {"widget": "quiltra tile 'w'", "list item": "quiltra tile 'w'", "task": "<function task at",
            "timer": "<function task at", "key binding": "<key binding task run of <function task at",
            "menu provider": "quiltra menu provider Menu.render",
            "status height": "quiltra status provider Status.height",
            "status bar": "quiltra status provider Status.render_bar",
            "error hook": "<function hook at", "error hook, between frames": "<function hook at",
            "drop handler": "quiltra App drop handler", "window size callback": "<function on_size at",
            "scene": "<__main__.HostileScene object at", "callback at once": "quiltra tile 'w'",
            "plot data": "quiltra tile 'p'", "tile build": "quiltra App set_blueprint",
            "own timer": "<function task at", "own key binding": "<function task at"}
# where the node editor shows what its culprit did (its node's run error, the hook's error line)
# instead of a report
SHOWN = {"editor runs", "node body", "node inspector"}
U = "left Dear ImGui state unbalanced: "
ITS_TEXT = "its text, in a style of its own"   # what the child's errors whose text pushes say
FREED_TEXT, HELPED_TEXT = "freed, it pushes", "its helper pops once freed"   # and those that act once freed
NESTED_UPDATE = "update() called while the App is already running (from its own frame)"
OWNED = " belongs to a running App (it is released at the App's shutdown)"
# (where, what it does) -> what the report says
ANYWHERE = {
    ("widget", "PopClipRect"): U + "Calling PopClipRect() too many times!",        # hung in Dear ImGui's recovery
    ("list item", "PopClipRect"): U + "Calling PopClipRect() too many times!",
    ("list item", "PushStyleVar"): U + "Missing PopStyleVar()",
    ("widget", "BeginCombo"): U + "Missing EndCombo()",                             # a new window every frame
    ("widget", "BeginCombo, raises"): "after the combo",
    ("status height", "BeginCombo"): U + "Missing EndCombo()",
    ("status bar", "BeginCombo"): U + "Missing EndCombo()",
    ("task", "PushStyleVar"): U + "Missing PopStyleVar()",                          # stacks grew every frame
    ("timer", "PushStyleColor"): U + "Missing PopStyleColor()",
    ("widget", "EndChild twice"): 'ImGui assertion failed: (0) && "Calling EndChild() too many times!"',
    ("widget", "End for EndChild"): '"Must call EndChild() and not End()!"',
    ("widget", "EndFrame"): '"Missing EndChild()"',
    ("widget", "EndTabBar"): '"Mismatched BeginTabBar()/EndTabBar()!"',
    ("widget", "PopStyleVar"): U + "Calling PopStyleVar() too many times!",        # took off one of the theme's
    ("widget", "PopStyleColor"): U + "Calling PopStyleColor() too many times!",
    ("menu provider", "PushStyleVar"): U + "Missing PopStyleVar()",
    ("menu provider", "BeginMenu"): U + "Missing EndMenu()",
    ("menu provider", "Begin"): U + "Missing End()",
    ("menu provider", "BeginChild"): U + "Missing EndChild()",
    ("menu provider", "raises"): "provider failed",
    ("task", "NewFrame"): U + "Missing EndFrame()",
    ("timer", "NewFrame"): U + "Missing EndFrame()",
    ("timer", "SetCurrentContext(None)"): "left another Dear ImGui context current",   # no frame after it
    ("task", "a context of its own"): "left another Dear ImGui context current",
    ("widget", "PushClipRect"): U + "Missing PopClipRect()",
    ("widget", "PushItemWidth"): U + "Missing PopItemWidth()",
    ("widget", "PushTextWrapPos"): U + "Missing PopTextWrapPos()",
    ("widget", "BeginPopup"): U + "Missing EndPopup()",
    ("widget", "BeginPopupModal"): U + "Missing EndPopup()",
    ("widget", "BeginTooltip"): U + "Missing EndTooltip()",
    # ended or popped beyond what it began: the toolkit's group, id, tree, clip rectangles, menu bar
    ("menu provider", "EndGroup"): U + "Calling EndGroup() too many times!",       # no tile, no status bar
    ("menu provider", "PopID"): U + "Calling PopID() too many times!",
    ("menu provider", "TreePop"): U + "Calling TreePop() too many times!",
    ("menu provider", "PopClipRect x3"): U + "Calling PopClipRect() too many times! x3",
    ("menu provider", "EndMenuBar"): U + "Calling EndMenuBar() too many times!",
    ("menu provider", "EndMainMenuBar"): '"Calling EndMainMenuBar() too many times!"',   # ends the root: refused
    ("widget", "PopID"): '"Calling PopID() too many times!"',                    # its region's own: refused
    ("status bar", "TreePop"): "ImGui assertion failed: window->IDStack.Size > 1",   # refused once it unindented
    ("widget", "PopStyleVar(12)"): U + "Calling PopStyleVar() too many times! x12",   # the theme's, all of them
    ("widget", "PopStyleColor(30)"): U + "Calling PopStyleColor() too many times! x30",
    ("menu provider", "PopStyleColor(30)"): U + "Calling PopStyleColor() too many times! x30",
    # pending data for the next window or item: the next tile vanished
    ("widget", "SetNextWindowSize"): "left SetNextWindowSize() pending",
    ("menu provider", "SetNextWindowSize"): "left SetNextWindowSize() pending",
    ("menu provider", "SetNextWindowPos NaN"): "left SetNextWindowPos() pending",
    ("widget", "SetNextAxesToFit"): "left ImPlot::SetNextAxesToFit() pending",
    # style and io values a frame checks: every later update() raised "Invalid style setting"
    ("widget", "Alpha NaN"): "left GetStyle().Alpha changed",
    ("status bar", "Alpha NaN"): "left GetStyle().Alpha changed",
    ("key binding", "Alpha NaN"): "left GetStyle().Alpha changed",
    ("task", "WindowMinSize 0"): "left GetStyle().WindowMinSize changed",
    ("menu provider", "WindowMinSize 0"): "left GetStyle().WindowMinSize changed",
    ("timer", "FontGlobalScale NaN"): "left GetIO().FontGlobalScale changed",
    ("widget", "FontGlobalScale NaN"): "left GetIO().FontGlobalScale changed",
    # ImPlot from the UI lanes: the other tile's plot never drew again; styles piled up
    ("key binding", "BeginPlot"): U + "Missing ImPlot::EndPlot()",
    ("key binding", "PushStyleVar"): U + "Missing PopStyleVar()",
    ("timer", "ImPlot PushStyleVar"): U + "Missing ImPlot::PopStyleVar()",
    # what cannot be put back is refused: each used to end the process or blank the App for good
    ("widget", "update"): NESTED_UPDATE,                                            # died in PopID
    ("menu provider", "update"): NESTED_UPDATE,
    ("status bar", "update"): NESTED_UPDATE,                                        # every frame blank
    ("task", "update"): NESTED_UPDATE,
    ("status bar", "PopPlotClipRect"): "PopPlotClipRect() needs to be called between BeginPlot() and EndPlot()!",
    ("widget", "Shutdown"): "imgui.Shutdown() refused: the Dear ImGui back end" + OWNED,    # nothing presented
    ("task", "Shutdown"): "imgui.Shutdown() refused: the Dear ImGui back end" + OWNED,
    ("widget", "Terminate"): "glfw.Terminate() refused: GLFW" + OWNED,                     # settings never written
    ("timer", "DestroyWindow"): "glfw.DestroyWindow() refused: this window" + OWNED,
    ("task", "UnloadTexture"): "imgui.UnloadTexture() refused: the font texture" + OWNED,  # no text drawn again
    ("widget", "FontAtlas.AddFontDefault"): "FontAtlas.AddFontDefault() refused: the font atlas" + OWNED,  # grew
    ("task", "FontAtlas.AddFontDefault"): "FontAtlas.AddFontDefault() refused: the font atlas" + OWNED,
    ("task", "FontAtlas.Clear"): "FontAtlas.Clear() refused: the font atlas" + OWNED,       # "Font Atlas not built!"
    ("timer", "FontAtlas.Build"): "FontAtlas.Build() refused: the font atlas" + OWNED,
    # code the toolkit calls from inside its own drawing or between frames, each in its own fence
    # (None: the control, which leaves nothing and draws as before). A node's compute in each of
    # the Run tab's runs: the next table row died (SIGSEGV) or the frame's end hung.
    ("editor runs", "BeginTooltip, BeginChild"): U + "Missing EndChild(), Missing EndTooltip()",
    ("editor runs", "OpenPopup, BeginPopupContextWindow"): U + "Missing EndPopup()",
    ("editor runs", "BeginTabBar"): U + "Missing EndTabBar()",
    ("editor runs", "TreeNode x100"): U + "Missing TreePop() x100",
    ("editor runs", "ItemSpacing NaN"): "left GetStyle().ItemSpacing changed",
    ("editor runs", "a second App"): "App() called while another App is running (from code it runs)",
    ("editor runs", "balanced"): None,
    ("editor runs", "GL framebuffer"): "left a framebuffer bound",   # the window stayed black
    ("node body", "GL framebuffer"): "left a framebuffer bound",
    ("widget", "a second App"): "App() called while another App is running (from code it runs)",
    ("task", "a second App"): "App() called while another App is running (from code it runs)",
    ("node body", "BeginTable"): U + "Missing EndTable()",
    ("node inspector", "BeginTooltip, BeginChild"): U + "Missing EndChild(), Missing EndTooltip()",
    ("node inspector", "balanced"): None,
    # the error hook: every other frame drew no tile and no status bar, blaming the App's frame
    ("error hook", "the error in a popup"): "'ValueError' object has no attribute 'message'",
    ("error hook", "BeginTable"): U + "Missing EndTable()",
    ("error hook", "balanced"): None,
    ("error hook, between frames", "PushStyleVar"): U + "Missing PopStyleVar()",
    ("error hook, between frames", "NewFrame"): U + "Missing EndFrame()",
    # between frames, in the event poll: what the handler pushed or set stayed for every frame
    ("drop handler", "PushStyleVar"): U + "Missing PopStyleVar()",
    ("drop handler", "Alpha NaN"): "left GetStyle().Alpha changed",
    ("drop handler", "FontGlobalScale NaN"): "left GetIO().FontGlobalScale changed",
    ("drop handler", "balanced"): None,
    ("drop handler", "GL framebuffer"): "left a framebuffer bound",
    # a style value the code's own table cannot take: its assertion left the draw list without a
    # command, and the fence's EndTable of its table died (SIGSEGV); left open, the table is
    # ended with the toolkit's padding
    ("editor runs", "CellPadding -100, a table"): "ImGui assertion failed: draw_cmd.ClipRect.x <= draw_cmd.ClipRect.z",
    ("widget", "CellPadding -100, a table"): "ImGui assertion failed: draw_cmd.ClipRect.x <= draw_cmd.ClipRect.z",
    ("editor runs", "CellPadding -100, BeginTable"): U + "Missing EndTable(); left GetStyle().CellPadding changed",
    # an error whose text (the report's, the fold's, the tile's or hook's line) pushed a style
    # variable: the text tile blank from then on, stacks growing unreported, update() raising
    ("widget", "raises, __str__ pushes"): ITS_TEXT,
    ("error hook", "raises, __str__ pushes"): ITS_TEXT,
    ("error hook", "raises, __repr__ pushes"): ITS_TEXT,
    ("timer", "raises, __str__ pushes"): ITS_TEXT,
    ("timer", "raises, __repr__ pushes"): ITS_TEXT,
    ("window size callback", "raises, __str__ pushes"): ITS_TEXT,
    ("window size callback", "raises, __repr__ pushes"): ITS_TEXT,
    ("task", "raises, __str__ pushes"): ITS_TEXT,
    ("task", "raises, __repr__ pushes"): ITS_TEXT,
    ("key binding", "raises, __str__ pushes"): ITS_TEXT,
    ("key binding", "raises, __repr__ pushes"): ITS_TEXT,
    ("node body", "raises, __str__ pushes"): ITS_TEXT,
    ("node inspector", "raises, __str__ pushes"): ITS_TEXT,
    # imnodes from a node type's hooks: the editor failed every frame, or for good; an extra end
    # was named as a missing one
    ("node body", "PopColorStyle"): "Calling ImNodes::PopColorStyle() too many times!",
    ("node body", "PopColorStyle x5"): "Calling ImNodes::PopColorStyle() too many times!",
    ("node inspector", "PopColorStyle"): "Calling ImNodes::PopColorStyle() too many times!",
    ("node inspector", "PopColorStyle x5"): "Calling ImNodes::PopColorStyle() too many times!",
    ("node body", "EndNode"): "Calling ImNodes::EndNode() too many times!",
    ("node inspector", "EndNode"): "Calling ImNodes::EndNode() too many times!",
    ("node body", "BeginInputAttribute"): U + "Missing ImNodes::EndInputAttribute()",
    ("node inspector", "BeginNode"): U + "Missing ImNodes::EndNode(), Missing ImNodes::EndNodeEditor()",
    ("node body", "imnodes.DestroyContext"): "imnodes.DestroyContext() refused: the App or a node editor is drawing",
    ("node inspector", "imnodes.DestroyContext"): "imnodes.DestroyContext() refused: the App or a node editor",
    # a callback set on the App's window: its ValueError ended run() at the next resize
    ("window size callback", "raises"): "provider failed",
    ("window size callback", "PushStyleColor"): U + "Missing PopStyleColor()",
    ("scene", "BeginChild"): U + "Missing EndChild()",
    ("scene", "Alpha NaN"): "left GetStyle().Alpha changed",
    ("callback at once", "PushItemWidth"): U + "Missing PopItemWidth()",
    ("callback at once", "PopItemWidth"): U + "Calling PopItemWidth() too many times!",
    ("plot data", "BeginPlot"): "Mismatched BeginPlot()/EndPlot()!",
    ("plot data", "ImPlot PushStyleVar"): U + "Missing ImPlot::PopStyleVar()",
    # ImPlot pops and ends of what the plot around the data pushed or began: the toolkit's own pop
    # then failed with ImPlot's assertion (its series colour gone), or an extra end was named as a
    # missing one
    ("plot data", "ImPlot PopStyleColor"): "Calling ImPlot::PopStyleColor() too many times!",
    ("plot data", "ImPlot PopStyleVar"): "Calling ImPlot::PopStyleVar() too many times!",
    ("plot data", "ImPlot EndPlot"): "Calling ImPlot::EndPlot() too many times!",
    ("plot data", "PopPlotClipRect"): "Calling ImPlot::PopPlotClipRect() too many times!",
    # the application's own scheduler, without a dispatcher, ticked from a widget
    ("own timer", "PushStyleVar"): U + "Missing PopStyleVar()",
    # a kind's build, run after the frame for a blueprint asked for inside it: what it pushed
    # or set stayed for every later frame
    ("tile build", "PushStyleVar"): U + "Missing PopStyleVar()",
    ("tile build", "WindowMinSize 0"): "left GetStyle().WindowMinSize changed",
}
# cases whose culprit opens its popup or menu again in every frame (the others open it once)
REOPENED = {"BeginPopup", "BeginMenu"}


def run_anywhere(tmp_path, where, case):
    """The child's outcome for `case` done by the code at `where`, with what holds whatever it
    did checked: every frame presented whole, nothing left open or piling up, the App's own
    loop and shutdown."""
    # A combo opened once comes back every other frame while it is left open: many frames show
    # whether its report restarts.
    frames = 300 if case.startswith("BeginCombo") else 60
    done = run_child(ANYWHERE_CHILD, cwd=tmp_path, args=(tmp_path / "settings.json", where, case, frames), timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    # Dear ImGui's own error lines never reach the console: the report is ours
    assert "[imgui-error]" not in done.stdout + done.stderr
    *_, line, saved = done.stdout.splitlines()
    out = json.loads(line)
    # an open popup, modal, combo or menu of the culprit may lie over the status bar's corner
    covered = case.startswith(("BeginPopup", "BeginTooltip")) or where == "status height"
    # a frame drawn right after a resize is not read back (its buffers were made anew): its
    # texts are
    covered = covered or where == "window size callback"
    for n, f in enumerate(out["frames"]):
        assert f["ok"] and f["hello"] and f["plot"] and f["drawn"] == 1 and not f["imgui's own"], (n, f)
        assert f["red"] or covered, (n, f)
    # what the culprit left open is closed, not drawn empty from then on; nothing left in ImPlot
    assert out["popups"] == [] or case in REOPENED, out["popups"]
    assert out["implot"] == "empty"
    # nothing piles up: Dear ImGui's windows and allocations, and the stacks the tile starts with
    start = max(10, out["settled"])
    assert len(set(out["records"][start:])) == 1 and len(set(out["blocks"][start:])) == 1, out
    assert out["stacks"][0] == out["stacks"][1] and out["alphas"] == [1.0], out
    assert all(out["styles"]) and len(out["styles"]) >= 60     # the status bar drawn in the theme the menu had
    if where in SHOWN:                       # the editor draws on: its nodes, in its last frame
        assert out["titles"] == 2, out
    assert out["run"] and out["active"] and out["context"]
    w, h = json.loads(saved)["saved"]
    assert (w - out["size"][0], h) in ({(0, out["size"][1]), (1, out["size"][1])} if where == "window size callback"
                                       else {(0, out["size"][1])})
    return out


@pytest.mark.parametrize("where, case", ANYWHERE)
def test_what_application_code_anywhere_leaves_behind_stays_with_it(tmp_path, where, case):
    out = run_anywhere(tmp_path, where, case)
    expected = ANYWHERE[where, case]
    if where == "editor runs":               # the culprit's node failed in each of the five runs
        assert len(out["runs"]) == 5 and out["reported"] == [], out
        assert all(expected in e if expected else e == "" for e in out["runs"]), out["runs"]
    elif where in SHOWN:                     # the hook's error line, and its text as far as it fits
        assert out["reported"] == [] and bool(out["shown"]) == bool(expected), out
        assert not expected or any(len(t) > 20 and (expected.startswith(t) or t.startswith(expected))
                                   for t in out["shown"]), out["shown"]
    elif expected is None:
        assert out["reported"] == [] and out["shown"] == [], out
    else:
        (text, culprit), = out["reported"]
        assert expected in text and culprit.startswith(CULPRITS[where]), out["reported"]


# What freeing a failure runs (an error whose __del__ pushes, an RAII helper kept by a frame of
# its traceback that pops) used to run after the culprit's fence: from a timer or a task the
# style stack grew by one a frame and Alpha 0.3 stayed on all that was drawn after, unreported;
# from a widget the next tile was never drawn and the App's frame was blamed. It is put back
# where the failure is let go of, and told of as the culprit's, after the failure itself:
# (where, case) -> what freeing it left.
PUSHED, POPPED = U + "Missing PopStyleVar()", U + "Calling PopStyleVar() too many times!"
FREED = {(where, "raises, __del__ pushes"): PUSHED
         for where in ["widget", "list item", "menu provider", "status bar", "task", "timer",
                       "key binding", "own timer", "own key binding", "error hook", "error hook, between frames",
                       "drop handler", "window size callback", "scene", "callback at once", "plot data",
                       "tile build", "node body", "node inspector", "editor runs"]}
# a helper's pop takes off one of the theme's: culprits drawn inside it
FREED["task, to a hook", "raises, __del__ pushes"] = PUSHED
FREED.update({(where, "raises, its frame's helper pops"): POPPED
              for where in ["widget", "list item", "menu provider", "status bar", "own timer", "error hook", "scene",
                            "callback at once", "plot data", "node body", "node inspector", "editor runs"]})


@pytest.mark.parametrize("where, case", FREED)
def test_what_a_failure_runs_when_freed_stays_with_its_culprit(tmp_path, where, case):
    out = run_anywhere(tmp_path, where, case)
    failure = FREED_TEXT if case == "raises, __del__ pushes" else HELPED_TEXT
    left = FREED[where, case]
    if where == "editor runs":               # the culprit's node's error, and what freeing it left
        assert len(out["runs"]) == 5 and out["reported"] == [], out
        assert all(failure in e and left in e for e in out["runs"]), out["runs"]
    elif where == "task, to a hook":         # each failure handed on, then what freeing it left
        assert out["reported"] == [] and len(out["handed"]) >= 2, out
        assert out["handed"] == [failure, left] * (len(out["handed"]) // 2), out["handed"]
    elif where in SHOWN:                     # below the hook's error line, as far as it fits
        assert out["reported"] == [] and any(t.startswith("render_") for t in out["shown"]), out
        assert any(len(t) > 20 and ("RuntimeError: " + left).startswith(t) for t in out["shown"]), out["shown"]
    else:                                    # each reported once, against the culprit
        texts = [text for text, _ in out["reported"]]
        # a key map without a dispatcher reports each press's failure: each with what it left
        pairs = len(texts) // 2 if where == "own key binding" else 1
        assert texts == [failure, left] * pairs and pairs, out["reported"]
        assert all(culprit.startswith(CULPRITS[where]) for _, culprit in out["reported"]), out["reported"]


# The App's own calls made from application code (a button's set_theme, set_text_tile,
# request_redraw) are the App's doing: the fence keeps what they change.
OWN_CALLS_CHILD = APP_HEAD + r'''
import dataclasses
import os
from quiltra.core.callbacks import ui
from quiltra.widgets.basic import ColorEdit3
from quiltra.theme import theme_light
where = sys.argv[2]
st = {"n": 0, "text": []}

def own_calls():
    app.set_theme(theme_light())
    App.set_text_tile("notes", "changed")
    app.request_redraw()

def at_third(im):
    st["n"] += 1
    if st["n"] == 3:
        own_calls()

class Widget:
    def render(self, ctx):
        ctx.imgui.TextUnformatted("drawn")
        if where == "widget":
            at_third(ctx.imgui)
        elif where == "error hook":          # a new failure every frame, each handed to the hook
            raise ValueError(f"failure {st['n']}")
        elif where == "callback at once":    # no dispatcher: the colour editor calls back at once
            ctx.state["colour"] = (0.1, 0.2, 0.3)
            inline = dataclasses.replace(ctx, dispatcher=None)
            ColorEdit3("c", key="colour", on_change=lambda v: at_third(imgui)).render(inline)

class Menu:
    def render(self, im, ctx):
        if where == "menu provider":
            at_third(im)

class Status:
    def height(self, im, ctx):
        return 24.0

    def render_bar(self, im, ctx, *, w, h):
        c = im.GetStyle().Colors[0]
        st["text"].append([c.x, c.y, c.z])
        im.PushStyleColor(int(im.Col.ChildBg), im.Vec4(0.8, 0.1, 0.1, 1.0))
        im.BeginChild("status", im.Vec2(w, h))
        im.EndChild()
        im.PopStyleColor()

app = make_app()
app.menu_provider, app.status_provider = Menu(), Status()
app.set_blueprint(blueprint(TileSpec(id="w", kind="widget", title="W", props={"widgets": [Widget()]})))
if where == "timer":
    app.scheduler.every(0.0, ui(lambda: at_third(imgui)))
if where == "error hook":
    app._dispatcher.on_error = lambda e: at_third(imgui)
if where == "drop handler":
    app.set_drop_handler(lambda event: at_third(imgui))
    real_poll = glfw.PollEvents
    glfw.PollEvents = lambda: (real_poll(), glfw._DeliverDrop(app._window, [b"/tmp/dropped.txt"]))
frames = []
for n in range(8):
    if where == "task":
        app._dispatcher.submit_ui("own", lambda: at_third(imgui))
    f = frame(app)
    f["changed"] = "changed" in [t for t, *_ in imgui.inspect.DrawnText()]
    frames.append(f)
out = {"frames": frames, "text": st["text"], "light": list(theme_light().fg[:3])}
finish(app, out)
out = json.loads(open(sys.argv[1]).read())
print(json.dumps({"theme": out["theme_name"]}))
'''


@pytest.mark.parametrize("where", ["widget", "menu provider", "task", "timer", "error hook", "drop handler",
                                   "callback at once"])
def test_the_apps_own_calls_from_application_code_stay(tmp_path, where):
    done = run_child(OWN_CALLS_CHILD, cwd=tmp_path, args=(tmp_path / "settings.json", where), timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    *_, line, saved = done.stdout.splitlines()
    out = json.loads(line)
    assert out["reported"] == []
    assert all(f["ok"] and f["red"] for f in out["frames"]), out["frames"]
    # from the frame after the calls on: drawn in the new theme, with the new text
    assert [f["changed"] for f in out["frames"]][4:] == [True] * 4
    assert all(abs(a - b) < 1e-3 for a, b in zip(out["text"][-1], out["light"])), out["text"]
    assert out["text"][0] != out["text"][-1]
    assert json.loads(saved)["theme"] == "light" and out["active"] and out["context"]
