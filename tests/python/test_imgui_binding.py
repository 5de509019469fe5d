"""The `imgui` binding driven through real headless Dear ImGui frames."""
import json
import os
import subprocess
import sys

import pytest

import imgui
from binding_calls import FORMAT_CALLS
from imgui_frames import frames  # noqa: F401  (fixture)
from child import run_child


def test_submodules_are_attributes_and_importable():
    import imgui.glfw
    import imgui.implot
    import imgui.imnodes
    for name in ("glfw", "implot", "imnodes"):
        assert sys.modules[f"imgui.{name}"] is getattr(imgui, name)
    # the GLFW shim of the toolkit owns the top-level name
    assert sys.modules.get("glfw") is not imgui.glfw


@pytest.mark.parametrize("table", [imgui.Col, imgui.StyleVar, imgui.implot.Col, imgui.imnodes.Col])
def test_index_tables_hold_plain_ints(table):
    members = {k: v for k, v in vars(table).items() if not k.startswith("_")}
    assert members and all(type(v) is int for v in members.values())


def test_flag_members_convert_to_int_and_combine():
    combined = imgui.WindowFlags.NoMove | imgui.WindowFlags.NoResize
    assert int(combined) == int(imgui.WindowFlags.NoMove) + int(imgui.WindowFlags.NoResize)
    assert type(int(imgui.TableFlags.RowBg)) is int
    assert int(imgui.ImKey.Mod_Ctrl) & int(imgui.ImKey.Mod_Mask_)


@pytest.mark.parametrize("args, kwargs, made", [
    ((), {}, (0.0, 0.0, 0.0, 0.0)),
    ((0.25, 0.5, 0.75, 1), {}, (0.25, 0.5, 0.75, 1.0)),
    ((0.25, 0.5), {"z": 0.75, "w": 1.0}, (0.25, 0.5, 0.75, 1.0)),
    ((1.0,), {}, None),
    ((1.0, 0.0), {}, None),
    ((1.0, 0.0, 0.0), {}, None),          # an RGB colour: no silent alpha 0.0
    ((1.0, 0.0, 0.0), {"x": 1.0}, None),
    ((1.0, 0.0, 0.0, 1.0, 0.5), {}, None),
    ((), {"w": 1.0}, None),
])
def test_vec4_takes_four_components_or_none(args, kwargs, made):
    if made is None:
        with pytest.raises(TypeError):
            imgui.Vec4(*args, **kwargs)
    else:
        v = imgui.Vec4(*args, **kwargs)
        assert (v.x, v.y, v.z, v.w) == made and all(type(c) is float for c in v)


def test_button_is_true_only_in_the_frame_of_the_release(frames):
    assert frames.click_text("OK", lambda: imgui.Button("OK")) is True
    assert frames.history == [False, False, True]
    assert frames.frame(lambda: imgui.Button("OK")) is False


@pytest.mark.parametrize("name", ["Checkbox", "CheckBox"])
def test_checkbox_toggles_its_bool_ref(frames, name):
    ref = imgui.BoolRef(False)
    draw = lambda: getattr(imgui, name)("flag", ref)
    assert frames.click_text("flag", draw) is True
    assert ref.val is True


def test_untouched_float_widget_keeps_the_exact_double(frames):
    ref = imgui.FloatRef(0.1)
    assert frames.frame(lambda: imgui.SliderFloat("s", ref, 0.0, 1.0)) is False
    assert ref.val == 0.1


def test_typed_text_reaches_the_str_ref(frames):
    ref = imgui.StrRef("abc", 256)
    draw = lambda: imgui.InputText("##name", ref)
    frames.frame(draw)
    frames.click(100, 10, draw)  # the input spans the window's first line
    frames.key(imgui.ImKey.End, draw)
    assert frames.type_text("xé", draw) is True
    assert str(ref) == "abcxé"


# Key and text events queued faster than frames, in the order a keyboard macro sends them (each
# share queued at once, then frames run): a shifted letter and a plain one, Ctrl going down, then
# A, Ctrl let go before A, and new text. The field sees each in order: the capital, the
# select-all that Ctrl+A is, the new text.
def test_fast_typing_and_a_fast_shortcut_reach_a_text_field_in_order(frames):
    K = imgui.ImKey
    ref = imgui.StrRef("abc", 256)
    draw = lambda: imgui.InputText("##name", ref)
    frames.frame(draw)
    frames.click(100, 10, draw)
    frames.key(K.End, draw)
    io = frames.io
    script = [[(K.Mod_Shift, True), (K.LeftShift, True), (K.D, True), "D", (K.Mod_Shift, False),
               (K.LeftShift, False), (K.D, False), (K.E, True), "e", (K.E, False)],
              [(K.Mod_Ctrl, True), (K.LeftCtrl, True)],
              [(K.A, True), (K.Mod_Ctrl, False), (K.LeftCtrl, False), (K.A, False), (K.Z, True), "Z",
               (K.Z, False)]]
    seen = []
    for share in script:
        for ev in share:
            if isinstance(ev, str):
                io.AddInputCharactersUTF8(ev)
            else:
                io.AddKeyEvent(int(ev[0]), ev[1])
        for _ in range(6):
            frames.frame(draw)
            seen.append(str(ref))
    assert "abcDe" in seen and seen[-1] == "Z", seen


@pytest.mark.parametrize("text, capacity", [
    ("é" * 300, 256),        # 600 bytes over a 256-byte capacity
    ("before\x00after", 16),  # an embedded NUL
])
def test_str_ref_text_is_never_cut_without_an_edit(frames, text, capacity):
    ref = imgui.StrRef(text, capacity)
    frames.frames(2, lambda: imgui.InputText("##t", ref))
    assert str(ref) == text


def test_user_text_is_never_a_format_string(frames):
    frames.frames(2, lambda: (imgui.Text("100% %s %d"), imgui.TextDisabled("%n%n"),
                              imgui.TextColored(imgui.Vec4(1, 0, 0, 1), "%x"), imgui.TextWrapped("%p"),
                              imgui.LabelText("%s label", "%s%s"), imgui.BulletText("%ls"), imgui.SetTooltip("%*d tip")))
    assert frames.texts() == ["100% %s %d", "%n%n", "%x", "%p", "%s%s", "%s label", "%ls", "%*d tip"]


# The formats of numeric widgets that fit their value draw it as printf does (Python's % agrees
# with C's here); a text without a conversion is drawn as it is.
ORDINARY_FORMATS = {"integer": ["%d", "%03d", "%d%%", "%+i", "%#x", "%X", "%o", "%u items", "fixed"],
                    "floating": ["%.3f", "%e", "%.1f ms", "%g", "%%%.2f", "%+.2E", "%F", "fixed"]}


# (an input refuses text before the value: test_value_formats.py)
@pytest.mark.parametrize("call, fmt", [(c, f) for c, (kind, _, _) in FORMAT_CALLS.items() for f in ORDINARY_FORMATS[kind]
                                       if not (c.startswith("Input") and f.startswith("%%"))])
def test_an_ordinary_format_draws_the_value_as_printf_does(frames, call, fmt):
    _, ref_code, code = FORMAT_CALLS[call]
    ref = eval(ref_code, {"imgui": imgui})
    value = lambda: ref.tolist() if isinstance(ref, imgui.FloatList) else [ref.val]
    before = value()
    assert frames.frame(lambda: eval(code, {"imgui": imgui, "ref": ref, "fmt": fmt})) is False
    want = [fmt % v if "%" in fmt else fmt for v in before]
    assert frames.texts() == want + ["v"] and value() == before


def test_key_press_is_seen_in_the_press_frame(frames):
    draw = lambda: imgui.IsKeyPressed(imgui.ImKey.W, False)
    assert frames.key(imgui.ImKey.W, draw, mods=[imgui.ImKey.Mod_Ctrl]) is True
    assert frames.history == [True, False]


@pytest.mark.parametrize("call", [
    lambda: imgui.Button("x"),
    lambda: imgui.Text("x"),
    lambda: imgui.PopID(),
    lambda: imgui.End(),
])
def test_misuse_raises_instead_of_crashing(call):
    ctx = imgui.CreateContext()
    try:
        with pytest.raises(RuntimeError):
            call()  # outside any frame
    finally:
        imgui.DestroyContext(ctx)


@pytest.mark.parametrize("call", [lambda: imgui.PopID(), lambda: imgui.PopStyleColor(1), lambda: imgui.EndChild()])
def test_unbalanced_pop_inside_a_frame_raises(frames, call):
    with pytest.raises(RuntimeError):
        frames.frame(call)


def test_context_handles_do_not_own_and_destroy_is_safe_without_context():
    assert imgui.GetCurrentContext() is None
    imgui.DestroyContext()  # no current context: nothing happens
    ctx = imgui.CreateContext()
    assert imgui.GetCurrentContext() == ctx
    del ctx  # dropping the handle leaves the context alive
    assert imgui.GetCurrentContext() is not None
    imgui.DestroyContext()
    assert imgui.GetCurrentContext() is None


# What is done after DestroyContext with what the context handed out, and the exception it
# gives ("-": none). A fresh context is used afterwards: that is where freed memory that was
# written or freed again shows.
STALE_USES = {
    "destroy-again": ("imgui.DestroyContext(c)", "-"),
    "make-current": ("imgui.SetCurrentContext(c)", "ValueError"),
    "io": ("io.DeltaTime = 1.0", "RuntimeError"),
    "style": ("style.Alpha", "RuntimeError"),
    "font-atlas": ("fonts.AddFontDefault()", "RuntimeError"),
    "font": ("font.IsLoaded()", "RuntimeError"),
}

STALE_SCRIPT = """
import imgui
c = imgui.CreateContext()
io, style = imgui.GetIO(), imgui.GetStyle()
fonts = io.Fonts
font = fonts.AddFontDefault()
imgui.DestroyContext(c)
try:
    {use}
    print("-")
except Exception as e:
    print(type(e).__name__)
imgui.CreateContext()
imgui.GetIO().Fonts.AddFontDefault()
print(imgui.GetIO().Fonts.Build())
"""


@pytest.mark.parametrize("use, error", STALE_USES.values(), ids=STALE_USES.keys())
def test_what_a_destroyed_context_handed_out_refuses_use(use, error):
    # in a child interpreter: the fault takes the whole process down
    env = dict(os.environ, PYTHONPATH=os.path.dirname(imgui.__file__))
    done = subprocess.run([sys.executable, "-c", STALE_SCRIPT.format(use=use)], env=env, capture_output=True,
                          text=True)
    assert (done.returncode, done.stdout.split()) == (0, [error, "True"]), done.stderr[-600:]


# Draw lists belong to one frame of one context: after the frame ends they are reset, and the
# context frees them with itself.
DRAW_LIST_SCRIPT = """
import imgui, imgui.implot
c = imgui.CreateContext()
imgui.implot.CreateContext()
io = imgui.GetIO()
io.DisplaySize = imgui.Vec2(300, 300)
io.IniFilename = None
io.Fonts.Build()
line = (imgui.Vec2(0, 0), imgui.Vec2(1, 1), 0xffffffff)
imgui.NewFrame()
imgui.Begin("w")
if imgui.implot.BeginPlot("p", imgui.Vec2(200, 200)):
    dl = {get}
    dl.AddLine(*line)  # while its frame lasts
    imgui.implot.EndPlot()
imgui.End()
{end}
try:
    dl.AddLine(*line)
    dl.AddText(imgui.Vec2(5, 5), 0xffffffff, "late")
    print("-")
except Exception as e:
    print(type(e).__name__)
if imgui.GetCurrentContext() is not None:
    imgui.EndFrame()
    imgui.DestroyContext()
imgui.CreateContext()
imgui.GetIO().Fonts.AddFontDefault()
print(imgui.GetIO().Fonts.Build())
"""

DRAW_LISTS = {
    "window": "imgui.GetWindowDrawList()",
    "foreground": "imgui.GetForegroundDrawList()",
    "background": "imgui.GetBackgroundDrawList()",
    "plot": "imgui.implot.GetPlotDrawList()",
}
FRAME_ENDINGS = {
    "frame-ended": "imgui.EndFrame()",
    "next-frame": "imgui.Render(); imgui.NewFrame()",
    "context-destroyed": "imgui.EndFrame(); imgui.DestroyContext(c)",
}


@pytest.mark.parametrize("end", FRAME_ENDINGS.values(), ids=FRAME_ENDINGS.keys())
@pytest.mark.parametrize("get", DRAW_LISTS.values(), ids=DRAW_LISTS.keys())
def test_a_draw_list_refuses_use_after_its_frame(get, end):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(imgui.__file__))
    done = subprocess.run([sys.executable, "-X", "dev", "-c", DRAW_LIST_SCRIPT.format(get=get, end=end)], env=env,
                          capture_output=True, text=True)
    assert (done.returncode, done.stdout.split()) == (0, ["RuntimeError", "True"]), done.stderr[-600:]


def test_draw_lists_draw_in_their_frame(frames):
    def draw():
        imgui.GetWindowDrawList().AddText(imgui.Vec2(20, 20), 0xffffffff, "window list")
        imgui.GetForegroundDrawList().AddText(imgui.Vec2(20, 60), 0xffffffff, "on top")
    frames.frame(draw)
    assert {"window list", "on top"} <= set(frames.texts())


# The same for what ImPlot and imnodes hand out. A fresh set of contexts draws afterwards.
PLOT_NODES_STALE = {
    "implot-destroy-again": ("p = implot.CreateContext(); implot.DestroyContext(p); implot.DestroyContext(p)", "-"),
    "implot-make-current": ("p = implot.CreateContext(); implot.DestroyContext(p); implot.SetCurrentContext(p)",
                            "ValueError"),
    "imnodes-destroy-again": ("n = imnodes.CreateContext(); imnodes.DestroyContext(n); imnodes.DestroyContext(n)",
                              "-"),
    "imnodes-make-current": ("n = imnodes.CreateContext(); imnodes.DestroyContext(n); imnodes.SetCurrentContext(n)",
                             "ValueError"),
    "editor-free-again": ("n = imnodes.CreateContext(); e = imnodes.EditorContextCreate(); "
                          "imnodes.EditorContextFree(e); imnodes.EditorContextFree(e); imnodes.DestroyContext(n)", "-"),
    "editor-set-freed": ("n = imnodes.CreateContext(); e = imnodes.EditorContextCreate(); "
                         "imnodes.EditorContextFree(e); imnodes.EditorContextSet(e)", "ValueError"),
    # the context goes back to its own editor, which the frames below then draw in
    "editor-freed-while-set": ("n = imnodes.CreateContext(); e = imnodes.EditorContextCreate(); "
                               "imnodes.EditorContextSet(e); imnodes.EditorContextFree(e)", "-"),
}

PLOT_NODES_SCRIPT = """
import imgui
from imgui import implot, imnodes
imgui.CreateContext()
try:
    {use}
    print("-")
except Exception as e:
    print(type(e).__name__)
implot.CreateContext()
if imnodes.GetCurrentContext() is None:
    imnodes.CreateContext()
io = imgui.GetIO()
io.DisplaySize = imgui.Vec2(400, 400)
io.IniFilename = None
io.Fonts.Build()
for _ in range(2):
    imgui.NewFrame()
    imgui.Begin("w")
    if implot.BeginPlot("p", imgui.Vec2(200, 150)):
        implot.PlotLine("l", [1.0, 2.0, 3.0])
        implot.EndPlot()
    imnodes.BeginNodeEditor()
    imnodes.BeginNode(1)
    imgui.Text("node")
    imnodes.EndNode()
    imnodes.EndNodeEditor()
    imgui.End()
    imgui.Render()
print(True)
"""


@pytest.mark.parametrize("use, error", PLOT_NODES_STALE.values(), ids=PLOT_NODES_STALE.keys())
def test_what_a_destroyed_plot_or_node_context_handed_out_refuses_use(use, error):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(imgui.__file__))
    done = subprocess.run([sys.executable, "-X", "dev", "-c", PLOT_NODES_SCRIPT.format(use=use)], env=env,
                          capture_output=True, text=True)
    assert (done.returncode, done.stdout.split()) == (0, [error, "True"]), done.stderr[-600:]


# DestroyContext while a frame of that context is being drawn: whoever draws it goes on with
# freed memory (SIGSEGV). Refused; the frame then ends and the context goes as usual.
DESTROY_MID_FRAME = """
import imgui
c = imgui.CreateContext()
io = imgui.GetIO()
io.DisplaySize = imgui.Vec2(300, 300)
io.IniFilename = None
io.Fonts.Build()
imgui.NewFrame()
imgui.Begin("w")
{call}
try:
    imgui.DestroyContext({which})
    print("-")
except RuntimeError as e:
    print("refused" if "draws a frame" in str(e) else e)
imgui.SetCurrentContext(c)
imgui.Text("still drawing")
imgui.End()
imgui.Render()
imgui.DestroyContext(c)
print(imgui.GetCurrentContext() is None)
"""

DESTROYED_MID_FRAME = {
    "the current context": ("", ""),
    "by its handle": ("", "c"),
    "while another is current": ("other = imgui.CreateContext()", "c"),
}


@pytest.mark.parametrize("call, which", DESTROYED_MID_FRAME.values(), ids=DESTROYED_MID_FRAME.keys())
def test_destroying_a_context_inside_its_frame_is_refused(tmp_path, call, which):
    done = run_child(DESTROY_MID_FRAME.format(call=call, which=which), cwd=tmp_path)
    assert (done.returncode, done.stdout.split()) == (0, ["refused", "True"]), done.stderr[-600:]


def test_a_stale_handle_never_reaches_a_newer_context():
    old = imgui.CreateContext()
    imgui.DestroyContext(old)
    new = imgui.CreateContext()  # often at the address just freed
    try:
        assert new != old
        imgui.DestroyContext(old)
        assert imgui.GetCurrentContext() == new
        with pytest.raises(ValueError, match="context was destroyed"):
            imgui.SetCurrentContext(old)
        assert imgui.GetCurrentContext() == new
    finally:
        imgui.DestroyContext(new)


@pytest.mark.parametrize("mod", [imgui.implot, imgui.imnodes])
def test_plot_and_node_contexts(mod):
    assert mod.GetCurrentContext() is None
    mod.DestroyContext()
    ctx = mod.CreateContext()
    assert mod.GetCurrentContext() == ctx
    mod.DestroyContext()
    assert mod.GetCurrentContext() is None


def test_plot_line_draws_in_a_frame(frames):
    def draw():
        if imgui.implot.BeginPlot("##p", imgui.Vec2(300, 200)):
            imgui.implot.PlotLine("line", imgui.DoubleList([1.0, 3.0, 2.0]))
            imgui.implot.PlotLine("xy", [0.0, 1.0, 2.0], [1.0, 2.0])  # the shorter length is used
            imgui.implot.EndPlot()
    frames.frames(2, draw)
    assert "line" in frames.texts()


def test_node_editor_links_report_created(frames):
    def draw():
        imgui.imnodes.BeginNodeEditor()
        imgui.imnodes.BeginNode(1)
        imgui.imnodes.BeginOutputAttribute(100)
        imgui.Text("out")
        imgui.imnodes.EndOutputAttribute()
        imgui.imnodes.EndNode()
        imgui.imnodes.EndNodeEditor()
        a, b = imgui.IntRef(0), imgui.IntRef(0)
        return imgui.imnodes.IsLinkCreated(a, b)
    assert frames.frames(2, draw) == [False, False]
    assert "out" in frames.texts()


DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


@pytest.mark.skipif(not __import__("os").path.exists(DEJAVU), reason="needs fonts-dejavu-core")
def test_font_glyph_ranges_outlive_the_callers_list():
    ctx = imgui.CreateContext()
    try:
        io = imgui.GetIO()
        io.DisplaySize = imgui.Vec2(400, 300)
        io.IniFilename = None
        ranges = imgui.WCharList([0x20, 0xFF, 0])
        cfg = imgui.ImFontConfig()
        cfg.PixelSnapH = True
        font = io.Fonts.AddFontFromFileTTF(DEJAVU, 18.0, cfg, ranges)
        del ranges  # the atlas is built later, from its own copy
        assert io.Fonts.Build() and font.IsLoaded()
        imgui.NewFrame()
        imgui.Text("café")
        imgui.Render()
        assert "café" in [t for t, *_ in imgui.inspect.DrawnText()]  # with the implicit window's title
    finally:
        imgui.DestroyContext(ctx)


def test_missing_font_file_is_an_os_error(frames):
    with pytest.raises(FileNotFoundError):
        frames.io.Fonts.AddFontFromFileTTF("/nonexistent/font.ttf", 13.0)


HOSTILE_READ = """
import errno, sys
import imgui
import imgui.glfw as glfw
imgui.CreateContext()
read = {"font": lambda p: imgui.GetIO().Fonts.AddFontFromFileTTF(p, 13.0), "image": glfw.Image}[sys.argv[1]]
try:
    read(sys.argv[2])
    print("read")
except OSError as e:
    print(errno.errorcode[e.errno], e.filename == sys.argv[2])
"""


@pytest.mark.parametrize("kind, error", [("fifo", "EINVAL"), ("char_device", "EINVAL"), ("directory", "EISDIR"),
                                         ("sparse", "EFBIG")])
@pytest.mark.parametrize("reader", ["font", "image"])
def test_font_and_image_files_are_read_only_when_regular_and_bounded(tmp_path, reader, kind, error):
    from hostile_paths import hostile
    if kind == "sparse":
        path = tmp_path / "huge.bin"
        with open(path, "wb") as f:
            f.truncate(4 << 30)
    else:
        path, _ = hostile(tmp_path, kind)
    done = run_child(HOSTILE_READ, cwd=tmp_path, args=(reader, path), timeout=60, address_space=2 << 30)
    assert (done.returncode, done.stdout.split()) == (0, [error, "True"]), done.stderr[-600:]


# A font lives in its atlas: Clear() frees it while the context lives on.
CLEARED_USES = {
    "is-loaded": ("font.IsLoaded()", "RuntimeError"),
    "font-size": ("font.FontSize", "RuntimeError"),
    "from-the-list": ("listed.IsLoaded()", "RuntimeError"),
    "a-font-added-after": ("fonts.AddFontDefault().IsLoaded()", "-"),
}

CLEARED_SCRIPT = """
import imgui
imgui.CreateContext()
fonts = imgui.GetIO().Fonts
font = fonts.AddFontDefault()
fonts.Build()
listed = fonts.Fonts[0]
fonts.Clear()
fonts.AddFontDefault()  # may take the freed font's place
try:
    {use}
    print("-")
except Exception as e:
    print(type(e).__name__)
print(fonts.Build())
"""


@pytest.mark.parametrize("use, error", CLEARED_USES.values(), ids=CLEARED_USES.keys())
def test_a_font_cleared_from_its_atlas_refuses_use(tmp_path, use, error):
    done = run_child(CLEARED_SCRIPT.format(use=use), cwd=tmp_path)
    assert (done.returncode, done.stdout.split()) == (0, [error, "True"]), done.stderr[-600:]


@pytest.mark.skipif(not os.path.exists(DEJAVU), reason="needs fonts-dejavu-core")
@pytest.mark.parametrize("cut", [0.02, 0.3, 0.7])
def test_a_truncated_font_file_is_refused_before_the_atlas_builds(tmp_path, cut):
    path = tmp_path / "cut.ttf"
    data = open(DEJAVU, "rb").read()
    path.write_bytes(data[:int(len(data) * cut)])
    done = run_child(f"""
        import imgui
        imgui.CreateContext()
        fonts = imgui.GetIO().Fonts
        try:
            fonts.AddFontFromFileTTF({str(path)!r}, 18.0)
            print("added")
        except ValueError as e:
            print("ValueError", "Could not load font file" in str(e), {str(path)!r} in str(e))
        fonts.AddFontDefault()
        print(fonts.Build())
        """, cwd=tmp_path)
    assert (done.returncode, done.stdout.split()) == (0, ["ValueError", "True", "True", "True"]), done.stderr[-600:]


# Calls that used to end the process (SIGSEGV in Mesa or ImPlot, SIGABRT in xcb, exit 1 from
# Xlib's error handler), each in a fresh interpreter: what each gives now, as [error type,
# message] or ["returned", what it returned].
CRASHERS_CHILD = r"""
import json, sys
import imgui, imgui.glfw as glfw

def window(w=320, h=240):
    assert glfw.Init()
    glfw.DefaultWindowHints()
    glfw.WindowHint(glfw.CONTEXT_VERSION_MAJOR, 3)
    glfw.WindowHint(glfw.CONTEXT_VERSION_MINOR, 3)
    glfw.WindowHint(glfw.OPENGL_PROFILE, glfw.OPENGL_CORE_PROFILE)
    glfw.WindowHint(glfw.VISIBLE, False)
    win = glfw.CreateWindow(w, h, "t", None, None)
    glfw.MakeContextCurrent(win)
    return win

def created(w, h):
    assert glfw.Init()
    return [glfw.CreateWindow(w, h, "t", None, None) is None, glfw.GetLastError()]

def outside_a_plot():
    imgui.CreateContext()
    imgui.implot.CreateContext()
    imgui.GetIO().DisplaySize = imgui.Vec2(200, 200)
    imgui.NewFrame()
    imgui.Begin("w")
    try:
        imgui.implot.PopPlotClipRect()
    finally:
        imgui.End()
        imgui.Render()

def read_after_shrinking():                 # the frame drawn, then the window shrunk, then read back
    win = window(320, 240)
    imgui.CreateContext()
    imgui.GetIO().Fonts.Build()
    imgui.GetIO().DisplaySize = imgui.Vec2(320, 240)
    imgui.NewFrame()
    imgui.Render(win, imgui.Vec4(1, 0, 0, 1))
    glfw.SetWindowSize(win, 64, 48)
    px = glfw.ReadPixels(0, 0, 320, 240)
    red = [i for i in range(0, len(px), 4) if px[i] == 255]
    rows = {i // 4 // 320 for i in red}, {i // 4 % 320 for i in red}
    return [len(px), len(red), max(rows[0]) < 48 and max(rows[1]) < 64, px.count(0) >= len(px) - 64 * 48 * 4]

CASES = {
    "SetWindowIcon [None]": lambda: glfw.SetWindowIcon(window(), [None]),
    "SetWindowIcon [Image, None]": lambda: glfw.SetWindowIcon(window(), [glfw.Image(2, 2, bytes(16)), None]),
    "SetWindowIcon [5]": lambda: glfw.SetWindowIcon(window(), [5]),
    "CreateWindow 32767x32767": lambda: created(32767, 32767),
    "CreateWindow 100000x100000": lambda: created(100000, 100000),
    "CreateWindow 40000x8": lambda: created(40000, 8),
    "CreateWindow 20000x100": lambda: created(20000, 100),
    "SetWindowSize 32767x32767": lambda: glfw.SetWindowSize(window(), 32767, 32767),
    "PopPlotClipRect outside a plot": outside_a_plot,
    "ReadPixels after shrinking": read_after_shrinking,
}
try:
    out = ["returned", CASES[sys.argv[1]]()]
except Exception as e:
    out = [type(e).__name__, str(e)]
print(json.dumps(out))
"""

TOO_LARGE = "is larger than the window system takes (at most 32767 a side)"
CRASHERS = {
    "SetWindowIcon [None]": ["TypeError", "SetWindowIcon() takes glfw.Image items, not NoneType"],
    "SetWindowIcon [Image, None]": ["TypeError", "SetWindowIcon() takes glfw.Image items, not NoneType"],
    "SetWindowIcon [5]": ["TypeError", "SetWindowIcon() takes glfw.Image items, not int"],
    "CreateWindow 32767x32767": ["returned", [True, "a window of 32767x32767 has more pixels than the window "
                                                    "system takes (under 536870912)"]],
    "CreateWindow 100000x100000": ["returned", [True, "a window of 100000x100000 " + TOO_LARGE]],
    "CreateWindow 40000x8": ["returned", [True, "a window of 40000x8 " + TOO_LARGE]],
    # drawn only in part, beyond Mesa's largest viewport
    "CreateWindow 20000x100": ["returned", [True, "a window of 20000x100 is larger than the OpenGL driver draws "
                                                  "(at most 16384x16384)"]],
    "SetWindowSize 32767x32767": ["ValueError", "a window of 32767x32767 has more pixels than the window system "
                                                "takes (under 536870912)"],
    "PopPlotClipRect outside a plot": ["RuntimeError", 'ImGui assertion failed: (gp.CurrentPlot != nullptr) && '
                                                       '"PopPlotClipRect() needs to be called between BeginPlot() '
                                                       'and EndPlot()!"'],
    # all of it read, the framebuffer's part red, the rest zeros
    "ReadPixels after shrinking": ["returned", [320 * 240 * 4, 64 * 48, True, True]],
}


@pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (scripts/test.sh starts Xvfb)")
@pytest.mark.parametrize("case", CRASHERS)
def test_calls_that_ended_the_process_raise_or_fail_cleanly(tmp_path, case):
    done = run_child(CRASHERS_CHILD, cwd=tmp_path, args=(case,), timeout=120)
    assert done.returncode == 0, done.stderr[-1500:]
    assert json.loads(done.stdout.splitlines()[-1]) == CRASHERS[case]


def test_a_plot_clip_rect_popped_inside_its_plot_still_works(frames):
    def draw():
        if imgui.implot.BeginPlot("##p", imgui.Vec2(300, 200)):
            imgui.implot.PushPlotClipRect()
            imgui.implot.PopPlotClipRect()
            imgui.implot.PlotLine("line", [1.0, 3.0, 2.0])
            imgui.implot.EndPlot()
    frames.frames(2, draw)
    assert "line" in frames.texts()


# Changing a font atlas that a frame has locked is refused by Dear ImGui only once it has made
# what it adds, which then stays for good: refused before that, nothing piles up.
ATLAS_CHANGES = {
    "AddFontDefault": lambda fonts: fonts.AddFontDefault(),
    "AddFontFromFileTTF": lambda fonts: fonts.AddFontFromFileTTF(DEJAVU, 18.0, None, imgui.WCharList([0x20, 0xFF])),
    "Build": lambda fonts: fonts.Build(),
    "Clear": lambda fonts: fonts.Clear(),
}


@pytest.mark.parametrize("change", ATLAS_CHANGES.values(), ids=ATLAS_CHANGES.keys())
def test_a_locked_font_atlas_refuses_changes_without_allocating(frames, change):
    if change is ATLAS_CHANGES["AddFontFromFileTTF"] and not os.path.exists(DEJAVU):
        pytest.skip("needs fonts-dejavu-core")
    fonts = frames.io.Fonts
    errors, blocks = set(), []
    for _ in range(200):
        with frames.open():
            try:
                change(fonts)
            except RuntimeError as e:
                errors.add(str(e))
        blocks.append(imgui.inspect.Allocations())
    assert errors == {'ImGui assertion failed: !Locked && "Cannot modify a locked ImFontAtlas between NewFrame() '
                      'and EndFrame/Render()!"'}
    assert len(set(blocks[1:])) == 1, blocks[:3] + blocks[-3:]
    frames.frames(1, lambda: imgui.Text("still drawn"))
    assert "still drawn" in frames.texts()


GLSL_CHILD = r"""
import json, sys
import imgui, imgui.glfw as glfw
assert glfw.Init()
glfw.WindowHint(glfw.CONTEXT_VERSION_MAJOR, 3)
glfw.WindowHint(glfw.CONTEXT_VERSION_MINOR, 3)
glfw.WindowHint(glfw.OPENGL_PROFILE, glfw.OPENGL_CORE_PROFILE)
glfw.WindowHint(glfw.VISIBLE, False)
win = glfw.CreateWindow(200, 150, "t", None, None)
glfw.MakeContextCurrent(win)
imgui.CreateContext()
io = imgui.GetIO()
io.IniFilename = None
try:
    imgui.InitContextForGLFW(win, sys.argv[1])
    refused = None
except RuntimeError as e:
    refused = str(e)
imgui.InitContextForGLFW(win, "#version 330 core")     # nothing was left half started
io.DisplaySize = imgui.Vec2(200, 150)
imgui.NewFrame()
imgui.GetForegroundDrawList().AddRectFilled(imgui.Vec2(10, 10), imgui.Vec2(60, 60), imgui.GetColorU32(imgui.Vec4(1, 0, 0, 1)))
imgui.Render(win, imgui.Vec4(0, 0, 0, 1))
px = glfw.ReadPixels(30, 150 - 1 - 30, 1, 1)   # inside the rectangle (rows from the bottom)
imgui.Shutdown()
print(json.dumps([refused, list(px[:3])]))
"""


@pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (scripts/test.sh starts Xvfb)")
@pytest.mark.parametrize("line, why", [
    ("garbage", "error"),                                    # the compiler's own words
    ("#version 999 core", "error"),
    ("#version 330 core and then far too much", "longer than 29 characters"),
])
def test_a_glsl_version_line_the_driver_refuses_fails_the_start(tmp_path, line, why):
    # accepted before: every frame then drew nothing but the clear colour, with one stderr line
    done = run_child(GLSL_CHILD, cwd=tmp_path, args=(line,), timeout=120)
    assert done.returncode == 0, done.stderr[-1500:]
    refused, rgb = json.loads(done.stdout.splitlines()[-1])
    assert refused.startswith(f"ImGui OpenGL3 back end failed to start: the GLSL version line '{line}' is refused ("), refused
    assert why in refused, refused
    assert rgb == [255, 0, 0]
