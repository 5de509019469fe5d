"""The printf format of the binding's numeric widgets keeps the value the user slides, drags or
types, in real Dear ImGui frames: Dear ImGui prints the value into 63 characters (shown, and read
back by sliders and drags to round the value), edits it in 31 after a Ctrl+click, and scans an
int's typed text with the format. A format whose text cannot fit or be scanned back is refused
with ValueError naming its cause, before Dear ImGui sees it."""
import json
import os
import re
import shutil
import struct

import pytest

import imgui
from child import run_child
from imgui_frames import headless_frames

K = imgui.ImKey
WIDTH = 1600.0   # wide enough to show 60 characters whole, each of DragFloat2's two values too


@pytest.fixture
def frames():
    with headless_frames(WIDTH + 100, 300) as fr:
        yield fr


def f32(x: float) -> float:
    return struct.unpack("f", struct.pack("f", x))[0]


def shown_number(text: str, fmt: str) -> float:
    """The number in the text a widget drew with `fmt`, read in the base of its conversion."""
    conv = re.search(r"%[-+ #0]*\d*(?:\.\d*)?([diuxXofFeEgGaA])", fmt.replace("%%", "")).group(1)
    if conv in "aA":
        return float.fromhex(re.search(r"[-+]?0[xX][0-9a-fA-F.]+[pP][-+]?\d+", text).group(0))
    if conv in "xXo":
        return int(re.search(r"[0-9a-fA-FxX]+", text).group(0), 16 if conv in "xX" else 8)
    return float(re.search(r"[-+]?\d+\.?\d*(?:[eE][-+]?\d+)?", text).group(0))


# call -> (the value box, the call drawing it with `fmt` at WIDTH)
CALLS = {
    "SliderFloat": (lambda: imgui.FloatRef(0.0), lambda r, f: imgui.SliderFloat("##v", r, 0.0, 1.0, format=f)),
    "SliderInt": (lambda: imgui.IntRef(0), lambda r, f: imgui.SliderInt("##v", r, 0, 100, format=f)),
    "DragFloat": (lambda: imgui.FloatRef(0.25), lambda r, f: imgui.DragFloat("##v", r, 0.001, 0.0, 1.0, format=f)),
    "DragFloat2": (lambda: imgui.FloatList([0.25, 0.25]),
                   lambda r, f: imgui.DragFloat2("##v", r, 0.001, 0.0, 1.0, format=f)),
    "DragInt": (lambda: imgui.IntRef(10), lambda r, f: imgui.DragInt("##v", r, 0.2, 0, 100, format=f)),
    "InputFloat": (lambda: imgui.FloatRef(0.25), lambda r, f: imgui.InputFloat("##v", r, format=f)),
    "InputDouble": (lambda: imgui.FloatRef(0.25), lambda r, f: imgui.InputDouble("##v", r, format=f)),
}
INT_CALLS = {"SliderInt", "DragInt"}

# Formats that keep the value: widths up to the buffer (the first three were cut to no number at
# 70 or 99), zero padding that fits a Ctrl+click's field, exponent and hex forms whose exponent
# fits, text around the value.
FLOAT_FORMATS = ["%.3f", "%60.2f", "%-60.2f", "%030.4f", "%+.3e", "%.24e", "% .4g", "%#.3g", "%.20g", "%a",
                 "%.4A", "%.2f ms", "x = %.3f", "%%%.2f"]
INT_FORMATS = ["%d", "%03d", "%+d", "%60d", "%i", "%03i", "%x", "%#X", "%o", "%#o", "%u", "%.3d", "%030d",
               "%d%%", "n = %d"]


def value(ref):
    return ref.tolist()[0] if isinstance(ref, imgui.FloatList) else ref.val


def widget(call, fmt):
    """(the value box, draw) where draw() draws the call at WIDTH and returns its rectangle."""
    make, draw_call = CALLS[call]
    ref = make()

    def draw():
        imgui.SetNextItemWidth(WIDTH)
        draw_call(ref, fmt)
        lo, hi = imgui.GetItemRectMin(), imgui.GetItemRectMax()
        return lo.x, lo.y, hi.x, hi.y
    return ref, draw


def value_shown(frames, ref, fmt):
    texts = [t for t in frames.texts() if t.strip()]
    return shown_number(texts[0], fmt)


# An input edits the text it shows and Dear ImGui reads the number from its start: text before
# the value is refused there (see REFUSED).
TEXT_BEFORE = {"x = %.3f", "%%%.2f"}


def cases(calls):
    return [(c, f) for c in calls for f in (INT_FORMATS if c in INT_CALLS else FLOAT_FORMATS)
            if not (c.startswith("Input") and f in TEXT_BEFORE)]


@pytest.mark.parametrize("call, fmt", cases(["SliderFloat", "SliderInt"]))
def test_a_click_at_three_quarters_of_a_slider_keeps_the_value_slid(frames, call, fmt):
    ref, draw = widget(call, fmt)
    x0, y0, x1, y1 = frames.frame(draw)
    frames.click(x0 + 0.75 * (x1 - x0), (y0 + y1) / 2, draw)
    frames.frame(draw)
    v, top = value(ref), (100 if call in INT_CALLS else 1.0)
    assert abs(v - 0.75 * top) <= 0.03 * top, v
    # what it shows is the value (a float slider rounds it to the format)
    shown = value_shown(frames, ref, fmt)
    assert (v == shown) if call in INT_CALLS else (v == f32(shown)), (v, frames.texts())


@pytest.mark.parametrize("call, fmt", cases(["DragFloat", "DragFloat2", "DragInt"]))
def test_a_drag_keeps_the_value_dragged(frames, call, fmt):
    ref, draw = widget(call, fmt)
    x0, y0, x1, y1 = frames.frame(draw)
    x = x0 + (0.25 if call == "DragFloat2" else 0.5) * (x1 - x0)   # DragFloat2: its first value
    start = value(ref)
    frames.drag((x, (y0 + y1) / 2), (x + 100, (y0 + y1) / 2), draw)
    frames.frame(draw)
    v = value(ref)
    want = start + 100 * (0.2 if call in INT_CALLS else 0.001)
    assert abs(v - want) <= (1 if call in INT_CALLS else 0.002), (v, want)
    shown = value_shown(frames, ref, fmt)
    assert (v == shown) if call in INT_CALLS else (v == f32(shown)), (v, frames.texts())


# What is typed for an int of each conversion: forty-two in its base, with a leading zero (which
# scanf's %i would read as octal).
TYPED_INT = {"x": "02a", "X": "02A", "o": "052"}


@pytest.mark.parametrize("call, fmt", cases(CALLS))
def test_a_typed_value_is_kept(frames, call, fmt):
    ref, draw = widget(call, fmt)
    x0, y0, x1, y1 = frames.frame(draw)
    at = (x0 + (0.25 if call == "DragFloat2" else 0.5) * (x1 - x0), (y0 + y1) / 2)
    if call.startswith("Input"):
        frames.click(*at, draw)                    # selects its whole text
    else:                                          # a Ctrl+click opens the value's text field
        for k in (K.Mod_Ctrl, K.LeftCtrl):
            frames.io.AddKeyEvent(int(k), True)
        frames.click(*at, draw)
        for k in (K.Mod_Ctrl, K.LeftCtrl):
            frames.io.AddKeyEvent(int(k), False)
        frames.frame(draw)
    if call in INT_CALLS:
        conv = re.search(r"([diuxXo])", fmt.replace("%%", "").split("%", 1)[1]).group(1)
        typed, want = TYPED_INT.get(conv, "042"), 42
    else:
        typed, want = "0.625", 0.625
    frames.type_text(typed, draw)
    frames.key(K.Enter, draw)
    frames.frame(draw)
    assert value(ref) == want, frames.texts()


@pytest.mark.parametrize("call, fmt", [(c, f) for c in ("InputFloat", "InputDouble")
                                       for f in ("%.3f", "%-8.2f", "%+.3e", "%.4g", "%.2f ms")])
def test_an_edit_of_an_inputs_shown_text_is_kept(frames, call, fmt):
    """A digit typed in front of the number the input shows makes the number the text says."""
    ref, draw = widget(call, fmt)
    x0, y0, x1, y1 = frames.frame(draw)
    shown = [t for t in frames.texts() if t.strip()][0]
    digit = re.search(r"\d", shown).start()
    frames.click((x0 + x1) / 2, (y0 + y1) / 2, draw)     # selects its whole text
    frames.key(K.Home, draw)
    for _ in range(digit):
        frames.key(K.RightArrow, draw)
    frames.type_text("1", draw)
    frames.key(K.Enter, draw)
    frames.frame(draw)
    edited = shown[:digit] + "1" + shown[digit:]
    want = float(re.search(r"[-+]?\d+(\.\d*)?([eE][-+]?\d+)?", edited).group(0))
    assert value(ref) == (want if call == "InputDouble" else f32(want)), (edited, value(ref))


def test_an_i_conversion_prints_as_it_did(frames):
    ref, draw = widget("SliderInt", "%03i")
    ref.val = 7
    frames.frame(draw)
    assert [t for t in frames.texts() if t.strip()] == ["007"]


# ---- refused ----------------------------------------------------------------------------------
SHOWN = "Dear ImGui prints the value into 63 characters"
FIELD = "a Ctrl+click edits the value in a field of 31 characters"
FLOATS = ["SliderFloat", "DragFloat", "DragFloat2", "InputFloat", "InputDouble"]
SINGLES = FLOATS[:-1]           # of a float: an exponent of two digits
SLIDERS_AND_DRAGS = ["SliderFloat", "DragFloat", "DragFloat2"]
LABEL = "The speed at which the conveyor moves its load, in mm/s: "   # 57 characters
REFUSED = [  # (calls, format, what is wrong)
    # the width, alone or after the text before the value
    (FLOATS, "%70.2f", f"'%70.2f' has a width of 70: {SHOWN}"),
    (FLOATS, "%99.2f", f"'%99.2f' has a width of 99: {SHOWN}"),
    (FLOATS, "%70.2e", f"'%70.2e' has a width of 70: {SHOWN}"),
    (FLOATS, "%-64.2f", f"'%-64.2f' has a width of 64: {SHOWN}"),
    (FLOATS, "Speed: %60.2f", f"'%60.2f' has a width of 60, after 7 characters of text: {SHOWN}"),
    (INT_CALLS, "%64d", f"'%64d' has a width of 64: {SHOWN}"),
    (SLIDERS_AND_DRAGS, "%040.2f", f"'%040.2f' has a width of 40 padded with zeros: {FIELD}"),
    (INT_CALLS, "%032d", f"'%032d' has a width of 32 padded with zeros: {FIELD}"),
    # the precision of a form whose exponent or last digits come at the end
    (SINGLES, "%.70e", f"'%.70e' has a precision of 70: its text takes up to 77 characters: {SHOWN}"),
    (["InputDouble"], "%.70e", f"'%.70e' has a precision of 70: its text takes up to 78 characters: {SHOWN}"),
    (SLIDERS_AND_DRAGS, "%.25e", f"'%.25e' has a precision of 25: its text takes up to 32 characters: {FIELD}"),
    (["InputFloat"], "%.60g", f"'%.60g' has a precision of 60: its text takes up to 66 characters: {SHOWN}"),
    (["InputDouble"], "Value: %.50a", f"'%.50a' has a precision of 50: its text takes up to 61 characters, after 7 "
                                f"characters of text: {SHOWN}"),
    (INT_CALLS, "%.70d", f"'%.70d' has a precision of 70: its text takes up to 71 characters: {SHOWN}"),
    # the text before the value
    (INT_CALLS, LABEL + "%d", f"'%d' comes after 57 characters of text, and its text takes up to 11 more: {SHOWN}"),
    # text before the value of an input, which edits the text it shows
    (["InputFloat", "InputDouble"], "x = %.3f", "'x = ' comes before the value: the input edits the text it shows, "
                                                "and Dear ImGui reads a number from its start, so an edit would be "
                                                "ignored"),
    (["InputFloat", "InputDouble"], "%%%.2f", "'%%' comes before the value: the input edits the text it shows, "
                                              "and Dear ImGui reads a number from its start, so an edit would be "
                                              "ignored"),
    # flags scanf cannot read an int's typed text back with
    (INT_CALLS, "% d", "'% d' has the flag ' ': Dear ImGui reads a typed value back with the format, and scanf "
                       "takes no such flag"),
    (INT_CALLS, "%-5d", "'%-5d' has the flag '-': Dear ImGui reads a typed value back with the format, and scanf "
                        "takes no such flag"),
    (INT_CALLS, "% -3d", "'% -3d' has the flag '-': Dear ImGui reads a typed value back with the format, and scanf "
                         "takes no such flag"),
    # length modifiers, named
    (FLOATS, "%.3lf", "'%.3lf' has the length modifier 'l': write it without one, '%.3f'"),
    (FLOATS, "%Lg", "'%Lg' has the length modifier 'L': write it without one, '%g'"),
    (INT_CALLS, "%ld", "'%ld' has the length modifier 'l': write it without one, '%d'"),
    (INT_CALLS, "%lld", "'%lld' has the length modifier 'll': write it without one, '%d'"),
    (INT_CALLS, "%hd", "'%hd' has the length modifier 'h': write it without one, '%d'"),
    (INT_CALLS, "%08I64x", "'%08I64x' has the length modifier 'I64': write it without one, '%08x'"),
]


@pytest.mark.parametrize("call, fmt, why", [(c, f, w) for calls, f, w in REFUSED for c in calls])
def test_a_format_that_would_lose_the_value_is_refused_naming_why(frames, call, fmt, why):
    ref, draw = widget(call, fmt)
    before = value(ref)
    with pytest.raises(ValueError) as e:
        frames.frame(draw)
    assert str(e.value) == f"{call}: format {fmt!r}: {why}"
    assert value(ref) == before


@pytest.mark.parametrize("call, fmt", [("InputFloat", "%.25e"), ("InputDouble", "%040.2f"), ("InputFloat", "%.57g"),
                                       ("InputDouble", "%.50a")])
def test_an_input_takes_what_only_a_ctrl_click_field_could_not(frames, call, fmt):
    """An input has no Ctrl+click field: a long exponent form or zero padding fits its 63."""
    ref, draw = widget(call, fmt)
    frames.frame(draw)
    assert value(ref) == 0.25
    assert shown_number([t for t in frames.texts() if t.strip()][0], fmt) == 0.25


# ---- in an App, with X input ----------------------------------------------------------------
# A float slider with a format as wide as Dear ImGui's buffer takes (at 70 a click set 0.0), an
# int slider with a zero-padded %i (typed "042" was read as octal), and a third slider whose
# format is refused: a real click at 3/4 of the float slider, and a Ctrl+click with typed text on
# each, from xdotool.
APP_CHILD = r"""
import json, pathlib, sys
import imgui
from x_desk import Desk, new_app, widgets_over_notes

K = imgui.ImKey
x, n, y = imgui.FloatRef(0.0), imgui.IntRef(0), imgui.FloatRef(0.5)
where = {}

class Sliders:
    def render(self, ctx):
        im = ctx.imgui
        for name, draw in (("x", lambda: im.SliderFloat("##x", x, 0.0, 1.0, format="%60.2f")),
                           ("n", lambda: im.SliderInt("##n", n, 0, 100, format="%03i")),
                           ("y", lambda: im.SliderFloat("##y", y, 0.0, 1.0, format="%70.2f"))):
            im.SetNextItemWidth(600)
            draw()
            lo, hi = im.GetItemRectMin(), im.GetItemRectMax()
            where[name] = (lo.x, hi.x, (lo.y + hi.y) / 2)

app = new_app(pathlib.Path(sys.argv[1]), width=800, height=400)
app.set_blueprint(widgets_over_notes([Sliders()]))
desk = Desk(app)

def wait(seen):
    for _ in range(300):
        desk.frames()
        if seen():
            return True
    return False

def ctrl_click(name):
    lo, hi, mid = where[name]
    desk._xdotool("keydown", "ctrl")
    desk.until(lambda: imgui.IsKeyDown(K.LeftCtrl))
    desk.click((lo + hi) / 2, mid)
    desk._xdotool("keyup", "ctrl")
    desk.until(lambda: not imgui.IsKeyDown(K.LeftCtrl))

def typed(text, seen):
    desk._xdotool("type", "--delay", 20, text)
    desk._xdotool("key", "Return")
    return wait(seen)

out = {}
lo, hi, mid = where["x"]
desk.click(lo + 0.75 * (hi - lo), mid)
out["slid"] = x.val
desk.frames(2)
out["shown"] = [t.strip() for t, *_ in imgui.inspect.DrawnText() if t.strip().startswith("0.")]
ctrl_click("x")
out["typed x"] = [typed("0.625", lambda: x.val == 0.625), x.val]
ctrl_click("n")
out["typed n"] = [typed("042", lambda: n.val == 42), n.val]
texts = [t for t, *_ in imgui.inspect.DrawnText()]
out["error"] = [t for t in texts if t.startswith("render:")]
out["hello"] = "hello" in texts
app.shutdown()
print(json.dumps(out))
"""


@pytest.mark.skipif(not (os.environ.get("DISPLAY") and shutil.which("xdotool")),
                    reason="needs an X display and xdotool (scripts/test.sh starts Xvfb)")
def test_in_an_app_a_slider_keeps_what_the_user_slid_and_typed(tmp_path):
    done = run_child(APP_CHILD, cwd=tmp_path, args=(tmp_path,), timeout=180)
    assert done.returncode == 0, done.stderr[-2000:]
    out = json.loads(done.stdout.splitlines()[-1])
    assert abs(out["slid"] - 0.75) <= 0.03 and out["shown"] == [f"{out['slid']:.2f}"], out
    assert out["typed x"] == [True, 0.625] and out["typed n"] == [True, 42]
    line = f"render: ValueError: SliderFloat: format '%70.2f': '%70.2f' has a width of 70: {SHOWN}"
    (shown,) = out["error"]                       # as far as the tile's width shows it
    assert line.startswith(shown) and "has a width of 70" in shown
    assert out["hello"]
