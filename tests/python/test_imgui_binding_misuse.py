"""The `imgui` binding made to call out of scope (no context, frame, window, table, plot, node
editor, or nothing left to pop), with a value out of the range of a table it indexes, with a
printf format that does not fit the value it prints, or with a clipboard text the window system
cannot take: each is refused with an exception, and the process goes on."""
import json
import os
import re
import shutil
import types

import pytest

import imgui
from binding_calls import CALLS, FORMAT_CALLS, GLFW_CALLS, GLFW_STATES, NEEDS, STATES, calls_for, run_calls
from child import run_child
from imgui_frames import frames  # noqa: F401  (fixture)

needs_x = pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (scripts/test.sh starts Xvfb)")
needs_xclip = pytest.mark.skipif(not (os.environ.get("DISPLAY") and shutil.which("xclip")),
                                 reason="needs an X display and xclip (scripts/setup.sh installs it)")

# What a call made out of its scope may give: a result, or the binding's refusals.
REFUSALS = {"RuntimeError", "ValueError", "TypeError", "IndexError", "FileNotFoundError"}
TABLE_SCOPE = 'ImGui assertion failed: (table != __null) && "Call should only be done while in BeginTable() scope!"'
POP_PLOT_COLOR = ("ImGui assertion failed: (count <= gp.ColorModifiers.Size) && \"You can't pop more modifiers "
                  "than have been pushed!\"")
POP_PLOT_VAR = POP_PLOT_COLOR.replace("ColorModifiers", "StyleModifiers")


def test_the_table_of_calls_holds_everything_the_binding_exposes():
    named = {name.split("/")[0] for name in {**CALLS, **GLFW_CALLS}}
    exposed = set()
    for module, prefix in [(imgui, ""), (imgui.implot, "implot."), (imgui.imnodes, "imnodes."), (imgui.glfw, "glfw."),
                           (imgui.inspect, "inspect.")]:
        exposed |= {prefix + n for n, v in vars(module).items() if isinstance(v, types.BuiltinFunctionType)}
    for cls in (imgui.IO, imgui.Style, imgui.FontAtlas, imgui.Font, imgui.DrawList):
        exposed |= {f"{cls.__name__}.{n}" for n, v in vars(cls).items() if not n.startswith("_") and callable(v)}
    assert exposed - named == set()
    assert {prefix for prefix in NEEDS} >= {n.split(".")[0] + "." for n in exposed if n[0].isupper() and "." in n}


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """{(state, call): outcome} for every call in every state of STATES, from one child."""
    cases = {(s, name): (STATES[s], code) for s in STATES for name, code in calls_for(s).items()}
    return run_calls(tmp_path_factory.mktemp("calls"), cases)


@pytest.mark.parametrize("state", STATES)
def test_no_call_out_of_its_scope_ends_the_process(outcomes, state):
    bad = {call: out for (s, call), out in outcomes.items() if s == state and out[0] != "returned"
           and out[0] not in REFUSALS}
    assert bad == {}


@needs_x
@pytest.mark.parametrize("state", GLFW_STATES)
def test_no_call_with_a_window_that_is_gone_ends_the_process(tmp_path, state):
    got = run_calls(tmp_path, {name: (GLFW_STATES[state], code) for name, code in calls_for(state).items()})
    assert {call: out for call, out in got.items() if out[0] != "returned" and out[0] not in REFUSALS} == {}
    # asked the driver about the window's context first (SIGABRT in GLFW once it was terminated)
    assert got["glfw.SetWindowSize"] == ["RuntimeError", "the GLFW window has been destroyed"]


# Calls that ended the process (SIGSEGV), refused now as their neighbours are.
@pytest.mark.parametrize("state, call, same_as", [
    ("in a window", "TableNextRow", "TableSetupColumn"),             # no table begun
    ("in a window", "TableNextRow", "TableHeadersRow"),
    ("plot and node contexts only", "implot.PopStyleColor", None),   # ImPlot's error log needs Dear ImGui
    ("plot and node contexts only", "implot.PopStyleVar", None),
])
def test_the_calls_that_crashed_are_refused_as_their_neighbours_are(outcomes, state, call, same_as):
    expected = {"TableNextRow": ["RuntimeError", TABLE_SCOPE], "implot.PopStyleColor": ["RuntimeError", POP_PLOT_COLOR],
                "implot.PopStyleVar": ["RuntimeError", POP_PLOT_VAR]}[call]
    assert outcomes[(state, call)] == expected
    # the same refusal as a neighbour's, or as its own where a Dear ImGui context is current
    assert outcomes[(state, same_as)] == expected if same_as else outcomes[("in a window", call)] == expected


# A scrolling table that BeginTable did not begin, its rows added all the same: scrolled out of
# view, or under a bar too short for it. Refused; the frames go on, and once the table is in
# view its rows are drawn.
UNBEGUN_TABLE = r"""
import json, sys
import imgui
from imgui_frames import headless_frames

T = imgui.TableFlags
where = {"scrolled out of view": lambda: imgui.Dummy(imgui.Vec2(10, 1000)),
         "under a bar too short for it": lambda: [imgui.Text("60 fps") for _ in range(3)],
         "in view": lambda: None}
out = []
with headless_frames(400, 300) as fr:
    for place in sys.argv[1:]:
        def draw():
            imgui.BeginChild("bar", imgui.Vec2(0, 20), 0, int(imgui.WindowFlags.NoScrollbar))
            where[place]()
            began = imgui.BeginTable("t", 2, int(T.ScrollY), imgui.Vec2(0, 40))
            try:
                imgui.TableNextRow()               # the result of BeginTable not checked
                imgui.TableNextColumn()
                imgui.Text("cell")
                refused = None
            except RuntimeError as e:
                refused = str(e)
            if began:
                imgui.EndTable()
            imgui.EndChild()
            return [began, refused]
        out.append(fr.frames(2, draw)[-1] + ["cell" in fr.texts()])
print(json.dumps(out))
"""


def test_rows_of_a_table_that_was_not_begun_are_refused(tmp_path):
    places = ("scrolled out of view", "under a bar too short for it", "in view")
    done = run_child(UNBEGUN_TABLE, cwd=tmp_path, args=places)
    assert done.returncode == 0, done.stderr[-1500:]
    # [BeginTable's result, what TableNextRow raised, whether the cell was drawn]
    assert json.loads(done.stdout.splitlines()[-1]) == [[False, TABLE_SCOPE, False], [False, TABLE_SCOPE, False],
                                                        [True, None, True]]


# Values Dear ImGui, ImPlot or the GLFW back end index a table with, unchecked in release builds:
# refused out of range with ValueError, every valid one (special values included) kept.
IN_WINDOW = "contexts(); frame(); imgui.Begin('w')"
IN_PLOT = IN_WINDOW + "; implot.BeginPlot('p', V2(200, 150))"
COLS = max(vars(imgui.Col)[n] for n in vars(imgui.Col) if not n.startswith("_")) + 1
RANGES = {
    "cursor -7": (IN_WINDOW, "imgui.SetMouseCursor(-7)", "mouse cursor -7 is out of range (-1 to 8)"),
    "cursor past the last": (IN_WINDOW, "imgui.SetMouseCursor(9)", "mouse cursor 9 is out of range (-1 to 8)"),
    "colour index": (IN_WINDOW, f"imgui.GetColorU32({COLS})", f"colour index {COLS} is out of range (0 to {COLS - 1})"),
    "colour index -1": ("contexts()", "imgui.GetColorU32(-1)", f"colour index -1 is out of range (0 to {COLS - 1})"),
    "arrow direction": (IN_WINDOW, "imgui.ArrowButton('a', 7)", "direction 7 is out of range (0 to 3)"),
    "arrow direction None": (IN_WINDOW, "imgui.ArrowButton('a', imgui.Dir.None_)",
                             "direction -1 is out of range (0 to 3)"),
    "plot axis": (IN_PLOT, "implot.SetupAxisLimits(6, 0.0, 1.0)", "plot axis 6 is out of range (0 to 5)"),
    "plot axis -1": (IN_PLOT, "implot.SetupAxisLimits(-1, 0.0, 1.0)", "plot axis -1 is out of range (0 to 5)"),
    "every cursor": (IN_WINDOW, "[imgui.SetMouseCursor(c) for c in imgui.MouseCursor]", None),
    "first and last colour": (IN_WINDOW, f"imgui.GetColorU32(0), imgui.GetColorU32({COLS - 1}, 0.5)", None),
    "every arrow": (IN_WINDOW, "[imgui.ArrowButton(f'a{d}', d) for d in list(imgui.Dir)[1:]]", None),
    "axes of the plot": (IN_PLOT, "implot.SetupAxisLimits(implot.Axis.X1, 0.0, 1.0); "
                                  "implot.SetupAxisLimits(implot.Axis.Y1, 0.0, 1.0)", None),
    # indexes Dear ImGui checks itself (ImSpan's assertion): refused, not read past the table
    "table column past the last": (IN_WINDOW + "; imgui.BeginTable('t', 2); imgui.TableNextRow()",
                                   "imgui.TableSetColumnIndex(2)", "RuntimeError"),
}


def test_values_a_table_is_indexed_with_are_refused_out_of_range(tmp_path):
    got = run_calls(tmp_path, {k: (setup, code) for k, (setup, code, _) in RANGES.items()})
    want = {k: ["returned"] if why is None else [why] if why == "RuntimeError" else ["ValueError", why]
            for k, (_, _, why) in RANGES.items()}
    assert {k: v[:1] if want[k] == ["RuntimeError"] else v for k, v in got.items()} == want


# ---- callback bits of an input's flags --------------------------------------------------------
# Dear ImGui calls the input's callback for these (imgui.h 1.91.8); the binding passes none. With
# CallbackCharFilter a typed character called a null callback (SIGSEGV); the others asserted
# "callback != NULL". Every input drops them: a click, a typed 7, the history and completion keys
# and Return each reach the input, which keeps what was typed, as without the flag.
CALLBACK_BITS = {"CallbackCompletion": 1 << 18, "CallbackHistory": 1 << 19, "CallbackAlways": 1 << 20,
                 "CallbackCharFilter": 1 << 21, "CallbackResize": 1 << 22, "CallbackEdit": 1 << 23}
INPUTS = {  # call -> (the value box, the call with `flags`, what the box holds once 7 is typed)
    "InputFloat": ("imgui.FloatRef(0.5)", "imgui.InputFloat('##i', ref, flags=flags)", 7.0),
    "InputDouble": ("imgui.FloatRef(0.5)", "imgui.InputDouble('##i', ref, flags=flags)", 7.0),
    "InputInt": ("imgui.IntRef(5)", "imgui.InputInt('##i', ref, 0, 0, flags=flags)", 7),
    "InputText": ("imgui.StrRef('five', 64)", "imgui.InputText('##i', ref, flags)", "7"),
    "InputTextWithHint": ("imgui.StrRef('five', 64)", "imgui.InputTextWithHint('##i', 'hint', ref, flags)", "7"),
    "InputTextMultiline": ("imgui.StrRef('five', 64)",
                           "imgui.InputTextMultiline('##i', ref, imgui.Vec2(300, 60), flags)", "7"),
}
CALLBACK_CHILD = r"""
import json, sys
import imgui
from imgui_frames import headless_frames

K = imgui.ImKey
ref_code, call, bits = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
out = {}
for name, flags in bits.items():
    print(name, file=sys.stderr, flush=True)   # the one that ends the process, if one does
    ref = eval(ref_code)
    value = lambda: str(ref) if isinstance(ref, imgui.StrRef) else ref.val

    def draw():
        eval(call, {"imgui": imgui, "ref": ref, "flags": flags})
        lo, hi = imgui.GetItemRectMin(), imgui.GetItemRectMax()
        return (lo.x + 20, (lo.y + hi.y) / 2)

    with headless_frames() as fr:
        at = fr.frame(draw)
        fr.click(*at, draw)
        fr.key(K.A, draw, mods=[K.Mod_Ctrl, K.LeftCtrl])   # all of its text, for the 7 to replace
        fr.type_text("7", draw)
        typed = value()
        for key in (K.UpArrow, K.DownArrow, K.Tab):
            fr.key(key, draw)
        fr.frames(2, draw)
        out[name] = [typed, value()]
print(json.dumps(out))
"""


@pytest.mark.parametrize("call", INPUTS)
def test_the_callback_bits_of_an_inputs_flags_are_dropped(tmp_path, call):
    ref_code, code, typed = INPUTS[call]
    done = run_child(CALLBACK_CHILD, cwd=tmp_path, args=(ref_code, code, json.dumps(CALLBACK_BITS)))
    assert done.returncode == 0, done.stderr[-1500:]
    assert json.loads(done.stdout.splitlines()[-1]) == {bit: [typed, typed] for bit in CALLBACK_BITS}


# In an App: numeric inputs with CharFilter (a typed character ended the process) and Always
# ("callback != NULL" in the tile every frame), clicked and typed into with xdotool.
CALLBACK_APP_CHILD = r"""
import json, pathlib, sys
import imgui
from x_desk import Desk, new_app, widgets_over_notes

bits = json.loads(sys.argv[2])
boxes = {"InputInt": imgui.IntRef(5), "InputFloat": imgui.FloatRef(0.5), "InputDouble": imgui.FloatRef(0.5)}
where = {}

class Inputs:
    def render(self, ctx):
        im = ctx.imgui
        flags = bits["CallbackCharFilter"] | bits["CallbackAlways"]
        for name, ref in boxes.items():
            if name == "InputInt":
                im.InputInt("##" + name, ref, 0, 0, flags=flags)
            else:
                getattr(im, name)("##" + name, ref, flags=flags)
            lo, hi = im.GetItemRectMin(), im.GetItemRectMax()
            where[name] = (lo.x + 20, (lo.y + hi.y) / 2)

app = new_app(pathlib.Path(sys.argv[1]), width=600, height=300)
app.set_blueprint(widgets_over_notes([Inputs()]))
desk = Desk(app)
out = {}
for name, ref in boxes.items():
    desk.click(*where[name])                 # selects its whole text
    desk.type("42", lambda: ref.val == 42)
    out[name] = ref.val
texts = [t for t, *_ in imgui.inspect.DrawnText()]
out["errors"] = [t for t in texts if t.startswith("render:")]
out["hello"] = "hello" in texts
app.shutdown()
print(json.dumps(out))
"""


@pytest.mark.skipif(not shutil.which("xdotool"), reason="needs xdotool (scripts/setup.sh installs it)")
@needs_x
def test_in_an_app_numeric_inputs_with_callback_bits_take_typed_text(tmp_path):
    done = run_child(CALLBACK_APP_CHILD, cwd=tmp_path, args=(tmp_path, json.dumps(CALLBACK_BITS)), timeout=180)
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout.splitlines()[-1]) == {"InputInt": 42, "InputFloat": 42.0, "InputDouble": 42.0,
                                                        "errors": [], "hello": True}


# ---- printf formats ---------------------------------------------------------------------------
# A numeric widget's format is Dear ImGui's printf format for its value (and, for an integer, the
# scanf format of the text typed after a Ctrl+click). A conversion that does not fit the value
# read or wrote memory that is not the value (SIGSEGV, heap addresses drawn), a '*' or a long
# width padded for seconds a frame: refused before Dear ImGui sees it, nothing drawn, the value
# as it was.
NOT_INT = " is not a conversion of an integer value (d i u x X o)"
NOT_FLOAT = " is not a conversion of a floating-point value (f F e E g G a A)"
FROM_ARGUMENT = " takes its width or precision from an argument: write them as digits"
TOO_WIDE = " has a width or precision of more than two digits"
UNFINISHED = "'%' ends before its conversion (a percent sign is written '%%')"
BAD_FORMATS = {  # kind of value -> {format: what is wrong with it}
    "integer": {
        "%s": "'%s'" + NOT_INT, "%n": "'%n'" + NOT_INT, "%ls": "'%ls'" + NOT_INT, "%p %p %p %p": "'%p'" + NOT_INT,
        "%c": "'%c'" + NOT_INT, "%.0f": "'%.0f'" + NOT_INT, "%1$d": "'%1$d'" + NOT_INT,
        "%lld": "'%lld' has the length modifier 'll': write it without one, '%d'",
        "%d of %d": "'%d' is a second conversion after '%d': the widget prints one value",
        "%*d": "'%*d'" + FROM_ARGUMENT, "%.*d": "'%.*d'" + FROM_ARGUMENT,
        "%2147483647d": "'%2147483647d'" + TOO_WIDE, "%.100d": "'%.100d'" + TOO_WIDE,
        "%--5d": "'%--5d' repeats a flag", "50%": UNFINISHED,
    },
    "floating": {
        "%d%d%d%s": "'%d'" + NOT_FLOAT, "%s" * 50: "'%s'" + NOT_FLOAT, "%p %p %p %p": "'%p'" + NOT_FLOAT,
        "%n": "'%n'" + NOT_FLOAT, "%d": "'%d'" + NOT_FLOAT,
        "%lf": "'%lf' has the length modifier 'l': write it without one, '%f'",
        "%Lf": "'%Lf' has the length modifier 'L': write it without one, '%f'",
        "%.3f / %.3f": "'%.3f' is a second conversion after '%.3f': the widget prints one value",
        "%*d": "'%*d'" + FROM_ARGUMENT, "%*f": "'%*f'" + FROM_ARGUMENT, "%.*f": "'%.*f'" + FROM_ARGUMENT,
        "%.2147483647f": "'%.2147483647f'" + TOO_WIDE, "%100f": "'%100f'" + TOO_WIDE, "%.3f %": UNFINISHED,
    },
}

# Each call with a bad format in a window of its own frame; what the frame holds before the call
# (the value, where the next item goes, the last item) is what it holds after.
FORMAT_CASE = """
ref = {ref}
fmt = {fmt!r}
def seen():
    p, lo, hi = imgui.GetCursorScreenPos(), imgui.GetItemRectMin(), imgui.GetItemRectMax()
    return [ref.tolist() if isinstance(ref, imgui.FloatList) else ref.val, p.x, p.y, lo.x, lo.y, hi.x, hi.y]
before = seen()
try:
    {call}
finally:
    assert seen() == before, ("Dear ImGui was called", before, seen())
"""


@pytest.fixture(scope="module")
def format_outcomes(tmp_path_factory):
    """{(call, format): outcome} for every call of FORMAT_CALLS with each bad format of its kind."""
    cases = {(call, fmt): (IN_WINDOW, FORMAT_CASE.format(ref=ref, fmt=fmt, call=code))
             for call, (kind, ref, code) in FORMAT_CALLS.items() for fmt in BAD_FORMATS[kind]}
    return run_calls(tmp_path_factory.mktemp("formats"), cases)


@pytest.mark.parametrize("call", FORMAT_CALLS)
def test_a_format_that_does_not_fit_the_value_is_refused_before_dear_imgui_sees_it(format_outcomes, call):
    kind = FORMAT_CALLS[call][0]
    got = {fmt: out for (c, fmt), out in format_outcomes.items() if c == call}
    assert got == {fmt: ["ValueError", f"{call}: format {fmt!r}: {why}"] for fmt, why in BAD_FORMATS[kind].items()}


def test_every_call_that_takes_a_format_is_checked():
    takes = set()
    for module, prefix in [(imgui, ""), (imgui.implot, "implot."), (imgui.imnodes, "imnodes."), (imgui.glfw, "glfw.")]:
        for name, fn in vars(module).items():
            if isinstance(fn, types.BuiltinFunctionType) and re.search(r"\w*(format|fmt)\w*\s*:", fn.__doc__ or ""):
                takes.add(prefix + name)
    assert takes == set(FORMAT_CALLS)


# A widget tile whose widget draws with a bad format: the tile's error line names the call and the
# format, the rest of the App draws on, and the same widget with a good format draws its value.
FORMAT_APP_CHILD = r"""
import json, sys
import imgui
from quiltra.app import App, AppConfig
from x_desk import widgets_over_notes

cases = json.loads(sys.argv[2])     # [ref code, call code, format] for each frame
state = {}

class Numbers:
    def render(self, ctx):
        ref_code, code, fmt = state["case"]
        eval(code, {"imgui": ctx.imgui, "ref": eval(ref_code, {"imgui": ctx.imgui}), "fmt": fmt})

class After:
    def render(self, ctx):
        ctx.imgui.TextUnformatted("after")

app = App(config=AppConfig(settings_path=sys.argv[1], width=1000, height=300, vsync=False))
app.set_blueprint(widgets_over_notes([Numbers(), After()], ratio=0.5))
out = []
for case in cases:
    state["case"] = case
    ok = app.update()
    texts = [t for t, *_ in imgui.inspect.DrawnText()]
    out.append([ok, "hello" in texts, "after" in texts, [t for t in texts if t.startswith("render:")], texts])
app.shutdown()
print(json.dumps(out))
"""


@needs_x
def test_a_widget_tile_drawing_with_a_bad_format_shows_it_on_its_error_line_and_the_app_draws_on(tmp_path):
    bad = [("SliderInt", "%s"), ("DragInt", "%n"), ("SliderFloat", "%d%d%d%s"), ("DragFloat", "%*d"),
           ("DragFloat2", "%p %p %p %p"), ("InputFloat", "%*d"), ("InputDouble", "%*d")]
    good = [("SliderInt", "%03d", "011"), ("InputDouble", "%.1f ms", "0.8 ms")]
    cases = [FORMAT_CALLS[call][1:] + (fmt,) for call, fmt in bad] + [FORMAT_CALLS[c][1:] + (f,) for c, f, _ in good]
    done = run_child(FORMAT_APP_CHILD, cwd=tmp_path, args=(tmp_path / "settings.json", json.dumps(cases)), timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    frames = json.loads(done.stdout.splitlines()[-1])
    for (call, fmt), (ok, hello, after, line, _) in zip(bad, frames):
        why = BAD_FORMATS[FORMAT_CALLS[call][0]][fmt]
        assert (ok, hello, after, line) == (True, True, False, [f"render: ValueError: {call}: format {fmt!r}: {why}"])
    for (call, fmt, shown), (ok, hello, after, line, texts) in zip(good, frames[len(bad):]):
        assert (ok, hello, after, line) == (True, True, True, []) and shown in texts, texts


# The case that wrote typed text into the value: an int slider with "%s", Ctrl+clicked for its
# text field, a long text typed and Return. The call is refused before Dear ImGui, so nothing
# scans the text: the value stays, the error line shows, and the slider drawn with "%d" again
# shows the value it had. (The same Ctrl+click with "%d" first opens the slider's text field.)
CTRL_CLICK_CHILD = r"""
import json, pathlib, sys
import imgui
from x_desk import Desk, new_app, widgets_over_notes

K = imgui.ImKey
ref = imgui.IntRef(0)
state = {"fmt": "%d"}

class Slider:
    def render(self, ctx):
        im = ctx.imgui
        im.SliderInt("##n", ref, 0, 9, format=state["fmt"])
        lo, hi = im.GetItemRectMin(), im.GetItemRectMax()
        state.update(at=((lo.x + hi.x) / 2, (lo.y + hi.y) / 2), editing=im.IsItemActive())

app = new_app(pathlib.Path(sys.argv[1]).parent, width=800, height=320)
app.set_blueprint(widgets_over_notes([Slider()], ratio=0.5))
desk = Desk(app)
at = state["at"]

def ctrl_click():
    desk._xdotool("keydown", "ctrl")
    desk.until(lambda: imgui.IsKeyDown(K.LeftCtrl))
    desk.click(*at)
    desk._xdotool("keyup", "ctrl")
    desk.until(lambda: not imgui.IsKeyDown(K.LeftCtrl))

def seen():
    texts = [t for t, *_ in imgui.inspect.DrawnText()]
    return [ref.val, "hello" in texts, [t for t in texts if t.startswith("render:")]]

out = {}
ctrl_click()
out["opened"] = state["editing"]
desk._xdotool("key", "Escape")
desk.frames(3)
state["fmt"] = "%s"
desk.frames(2)
ctrl_click()
desk._xdotool("type", "--delay", 1, "x" * 40)      # more than the 31 its text field takes
desk._xdotool("key", "Return")
desk._xdotool("keydown", "shift")          # seen once every key before it was: a key a frame
frames = 0
while not imgui.IsKeyDown(K.LeftShift) and frames < 3000:
    desk.frames()
    frames += 1
desk._xdotool("keyup", "shift")
desk.until(lambda: not imgui.IsKeyDown(K.LeftShift))
out["refused"] = seen()
state["fmt"] = "%d"
desk.frames(2)
out["again"] = seen() + ["0" in [t for t, *_ in imgui.inspect.DrawnText()]]
app.shutdown()
print(json.dumps(out))
"""


@pytest.mark.skipif(not shutil.which("xdotool"), reason="needs xdotool (scripts/setup.sh installs it)")
@needs_x
def test_text_typed_into_a_slider_with_a_bad_format_never_reaches_scanf(tmp_path):
    done = run_child(CTRL_CLICK_CHILD, cwd=tmp_path, args=(tmp_path / "settings.json",), timeout=180)
    assert done.returncode == 0, done.stderr[-2000:]
    out = json.loads(done.stdout.splitlines()[-1])
    assert out["opened"] is True
    line = f"render: ValueError: SliderInt: format '%s': '%s'{NOT_INT}"
    assert out["refused"] == [0, True, [line]]
    assert out["again"] == [0, True, [], True]


# The GLFW back end sets the X cursor from the one asked for at the start of the next frame.
CURSOR_CHILD = r"""
import json
import imgui, imgui.glfw as glfw
from gl_window import GLWindow

win = GLWindow(160, 120)
refused = []
def drop(window, paths):
    imgui.SetMouseCursor(-7)
glfw.SetDropCallback(win.window, drop)
for c in list(imgui.MouseCursor) + [-7, 99]:
    try:
        win.frame(lambda: imgui.SetMouseCursor(int(c)))
    except ValueError as e:
        refused.append(str(e))
    win.frame()
    win.frame()
try:
    glfw._DeliverDrop(win.window, [b"/tmp/x"])
except ValueError as e:
    refused.append(str(e))
win.frame(lambda: imgui.SetMouseCursor(imgui.MouseCursor.Hand))
win.frame()
shown = imgui.GetMouseCursor()
win.close()
print(json.dumps([refused, shown]))
"""


@needs_x
def test_cursors_reach_the_glfw_back_end_only_when_it_has_them(tmp_path):
    done = run_child(CURSOR_CHILD, cwd=tmp_path, timeout=120)
    assert done.returncode == 0, done.stderr[-1500:]
    refused, shown = json.loads(done.stdout.splitlines()[-1])
    assert refused == ["mouse cursor -7 is out of range (-1 to 8)", "mouse cursor 99 is out of range (-1 to 8)",
                       "mouse cursor -7 is out of range (-1 to 8)"]
    assert shown == int(imgui.MouseCursor.Arrow)   # each frame starts from the arrow


# ---- the clipboard through GLFW ----------------------------------------------------------------
# GLFW hands the clipboard to a reader in one X request: a text larger than the X server takes
# ended the process (BadLength) once another program read it. Here the reader is xclip, run
# while the process owning the clipboard serves it.
CLIPBOARD_CHILD = r"""
import json, re, subprocess, threading
import imgui, imgui.glfw as glfw
from gl_window import GLWindow

K = imgui.ImKey
win = GLWindow(400, 120)
out = {}

def read_clipboard():                       # served by this process while xclip reads it
    with subprocess.Popen(["xclip", "-o", "-selection", "clipboard"], stdout=subprocess.PIPE) as p:
        got = []
        reader = threading.Thread(target=lambda: got.append(p.stdout.read()))
        reader.start()
        for _ in range(3000):
            if not reader.is_alive():
                break
            glfw.WaitEventsTimeout(0.01)
        reader.join(30)
        return [p.wait(30), len(got[0]), got[0][:20].decode()]

def refusal(call):
    try:
        call()
        return None
    except ValueError as e:
        return str(e)

imgui.SetClipboardText("before")
out["before"] = read_clipboard()
why = refusal(lambda: imgui.SetClipboardText("x" * 20_000_000))
most = int(re.fullmatch(r"clipboard text of 20000000 bytes is larger than the window system takes "
                        r"\(at most (\d+) bytes\)", why).group(1))
out["most"] = most
out["kept"] = read_clipboard()
at_the_limit = "é" * (most // 2) + "y" * (most % 2)     # in UTF-8 bytes
out["at the limit"] = [refusal(lambda: imgui.SetClipboardText(at_the_limit))] + read_clipboard()
out["past the limit"] = refusal(lambda: imgui.SetClipboardText("z" * (most + 1)))
imgui.SetClipboardText("before")

# Ctrl+C and Ctrl+X of a text field holding more than that
ref = imgui.StrRef("w" * (most + 1), 0)
field = lambda: imgui.InputText("##big", ref)

def chord(key):
    for k in (K.Mod_Ctrl, K.LeftCtrl, key):
        win.io.AddKeyEvent(int(k), True)
    why = refusal(lambda: win.frame(field))
    for k in (key, K.LeftCtrl, K.Mod_Ctrl):
        win.io.AddKeyEvent(int(k), False)
    win.frame(field)
    return why

win.frame(field)
win.move(100, 10); win.frame(field); win.press(); win.frame(field); win.release(); win.frame(field)
chord(K.A)
out[str(int(K.C))] = chord(K.C)
out[str(int(K.X))] = chord(K.X)
out["field"] = len(str(ref))
out["after"] = read_clipboard()
win.frame(lambda: imgui.Text("still drawn"))
out["drawn"] = "still drawn" in [t for t, *_ in win.drawn()]
win.close()
print(json.dumps(out))
"""


@needs_xclip
def test_a_clipboard_text_the_x_server_cannot_take_is_refused_and_the_clipboard_goes_on(tmp_path):
    done = run_child(CLIPBOARD_CHILD, cwd=tmp_path, timeout=300)
    assert done.returncode == 0, done.stderr[-1500:]
    out = json.loads(done.stdout.splitlines()[-1])
    most = out["most"]
    assert 65535 * 4 - 28 <= most < 20_000_000
    assert out["before"] == [0, 6, "before"] and out["kept"] == [0, 6, "before"]
    assert out["at the limit"] == [None, 0, most, "éééééééééé"]      # handed over whole
    big = f"clipboard text of {most + 1} bytes is larger than the window system takes (at most {most} bytes)"
    assert out["past the limit"] == big
    assert out[str(int(imgui.ImKey.C))] == big and out[str(int(imgui.ImKey.X))] == big
    assert out["field"] == most + 1                   # the cut that could not be copied cut nothing
    assert out["after"] == [0, 6, "before"] and out["drawn"]


def test_headless_the_clipboard_takes_any_text(frames):
    imgui.SetClipboardText("x" * 20_000_000)
    assert imgui.GetClipboardText() == "x" * 20_000_000


# An App whose code puts a text on the clipboard that the X server cannot take: the code gets the
# error and the App runs on, serving the clipboard it had to a reader.
APP_CHILD = r"""
import json, subprocess, sys
import imgui
from quiltra.app import App, AppConfig
from quiltra.core.blueprint import Blueprint, TabsSpec, TextTile

app = App(config=AppConfig(settings_path=sys.argv[1], width=320, height=240, vsync=False))
app.set_blueprint(Blueprint(TextTile(id="notes", title="Notes", content="hello"),
                            layout=TabsSpec(kind="tabs", tabs=["notes"])))
seen = {"frames": 0, "error": None, "reader": None, "frames after": 0}
state = {}

class Status:
    def height(self, imgui, ctx): return 20.0
    def render_bar(self, imgui, ctx, *, w, h):
        seen["frames"] += 1
        if seen["frames"] == 2:
            imgui.SetClipboardText("kept")
        elif seen["frames"] == 3:
            try:
                imgui.SetClipboardText("x" * 20_000_000)
            except ValueError as e:
                seen["error"] = str(e)
            state["reader"] = subprocess.Popen(["xclip", "-o", "-selection", "clipboard"], stdout=subprocess.PIPE)
        elif "reader" in state and seen["reader"] is None and state["reader"].poll() is not None:
            seen["reader"] = [state["reader"].returncode, state["reader"].communicate()[0].decode()]
        elif seen["reader"] is not None:
            seen["frames after"] += 1
            if seen["frames after"] == 5 or seen["frames"] > 3000:
                app.shutdown()
        if seen["frames"] > 3000:
            app.shutdown()
        imgui.Text("bar")

app.status_provider = Status()
app.run()
print(json.dumps(seen))
"""


@needs_xclip
def test_an_app_refuses_a_clipboard_text_the_x_server_cannot_take_and_runs_on(tmp_path):
    done = run_child(APP_CHILD, cwd=tmp_path, args=(tmp_path / "settings.json",), timeout=120)
    assert done.returncode == 0, done.stderr[-1500:]
    seen = json.loads(done.stdout.splitlines()[-1])
    assert seen["error"].startswith("clipboard text of 20000000 bytes is larger than the window system takes")
    assert seen["reader"] == [0, "kept"] and seen["frames after"] == 5, seen


# The node editor's Copy of a selection too large for the clipboard says so on its status line.
EDITOR_CHILD = r"""
import json
import imgui, imgui.glfw as glfw
from imgui_frames import headless_frames
from editor_frames import EditorTile

K = imgui.ImKey
CTRL = [K.Mod_Ctrl, K.LeftCtrl]
assert glfw.Init()
glfw.WindowHint(glfw.VISIBLE, False)
glfw.WindowHint(glfw.CONTEXT_VERSION_MAJOR, 3)
glfw.WindowHint(glfw.CONTEXT_VERSION_MINOR, 3)
glfw.WindowHint(glfw.OPENGL_PROFILE, glfw.OPENGL_CORE_PROFILE)
win = glfw.CreateWindow(800, 600, "editor", None, None)
glfw.MakeContextCurrent(win)
with headless_frames(800, 600) as fr:
    imgui.InitContextForGLFW(win, "#version 330 core")   # the clipboard now goes through GLFW
    ed = EditorTile(fr)
    a = ed.add("src", (30, 40), k=1.0)
    b = ed.add("sink", (330, 60))
    a.params["note"] = "n" * 20_000_000
    ed.commit()
    ed.frame(2)
    imgui.SetClipboardText("before")
    ed.fr.move(*ed.canvas_point(700, 560))
    ed.frame()
    ed.key(K.A, CTRL)
    out = []
    for key in (K.C, K.X):
        ed.key(key, CTRL)
        out.append([ed.status(), sorted(ed.st.nodes) == sorted([a.id, b.id])])
    out.append(imgui.GetClipboardText())
    imgui.Shutdown()
print(json.dumps(out))
"""


@needs_x
def test_the_node_editor_says_when_a_copy_is_too_large_for_the_clipboard(tmp_path):
    done = run_child(EDITOR_CHILD, cwd=tmp_path, timeout=180)
    assert done.returncode == 0, done.stderr[-1500:]
    (copy, kept), (cut, cut_kept), clipboard = json.loads(done.stdout.splitlines()[-1])
    assert copy.startswith("Copy failed: ValueError: clipboard text of ") and "is larger than the window system" in copy
    assert cut == copy and kept and cut_kept and clipboard == "before"
