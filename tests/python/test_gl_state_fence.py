"""Application code that draws with OpenGL itself (through PyOpenGL) in a real App under Xvfb,
each case in a fresh interpreter: what it leaves set in the App's context (a framebuffer, a
colour mask, a draw buffer, sRGB writes, a scissor box, pixel-store parameters, a pixel buffer)
is put back before anything else draws or uploads, and reported once against it; code that puts
its state back draws as before and is not reported."""
import json
import os

import pytest

from child import run_child

pytestmark = pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (scripts/test.sh starts Xvfb)")

# A tile "w" for the code under test, beside an image tile (its picture uploaded anew in every
# frame), a 3-D scene, a text tile and the status bar, each in a colour of its own.
GL_CHILD = r'''
import json, sys
import numpy as np
import imgui, imgui.glfw as glfw
import imgui.inspect
from OpenGL import GL
import vorlume
from vorlume.items import Box
from quiltra.app import App, AppConfig
from quiltra.core.blueprint import Blueprint, ImageTile, SceneTile, SplitSpec, TabsSpec, TextTile, TileSpec
from quiltra.ui.texture import texture_from_gl_id

W, H = 480, 360
case, where, FRAMES = sys.argv[2], sys.argv[3], int(sys.argv[4])
reported = []
sys.unraisablehook = lambda u: reported.append([str(u.exc_value), str(u.object)])
PICTURE = np.full((8, 8, 3), (30, 200, 90), np.uint8)
COLOURS = {"picture": (30, 200, 90), "scene": (51, 102, 153), "status": (204, 26, 26), "control": (255, 0, 255)}

class BoxScene(vorlume.Scene):
    def __init__(self, parent, visible=True, title=""):
        super().__init__(parent=parent, visible=visible, title=title)
        self.bg_color = (0.2, 0.4, 0.6, 1.0)
        self.add(Box(color=(1.0, 0.5, 0.0), size=0.5))

made = {}

def framebuffer():                          # a 16 x 16 colour texture as its target, made once
    if "fbo" not in made:
        tex = int(GL.glGenTextures(1))
        GL.glBindTexture(GL.GL_TEXTURE_2D, tex)
        GL.glTexImage2D(GL.GL_TEXTURE_2D, 0, GL.GL_RGBA8, 16, 16, 0, GL.GL_RGBA, GL.GL_UNSIGNED_BYTE, None)
        GL.glTexParameteri(GL.GL_TEXTURE_2D, GL.GL_TEXTURE_MIN_FILTER, GL.GL_NEAREST)
        GL.glBindTexture(GL.GL_TEXTURE_2D, 0)
        fbo = int(GL.glGenFramebuffers(1))
        GL.glBindFramebuffer(GL.GL_FRAMEBUFFER, fbo)
        GL.glFramebufferTexture2D(GL.GL_FRAMEBUFFER, GL.GL_COLOR_ATTACHMENT0, GL.GL_TEXTURE_2D, tex, 0)
        GL.glBindFramebuffer(GL.GL_FRAMEBUFFER, 0)
        made.update(fbo=fbo, tex=tex)
    return made["fbo"]

def unpack_buffer():
    if "pbo" not in made:
        made["pbo"] = int(GL.glGenBuffers(1))
        GL.glBindBuffer(GL.GL_PIXEL_UNPACK_BUFFER, made["pbo"])
        GL.glBufferData(GL.GL_PIXEL_UNPACK_BUFFER, 64, None, GL.GL_STREAM_DRAW)
    return made["pbo"]

def leave():
    if case == "UNPACK_SKIP_ROWS": GL.glPixelStorei(GL.GL_UNPACK_SKIP_ROWS, 100000)
    elif case == "UNPACK_ROW_LENGTH": GL.glPixelStorei(GL.GL_UNPACK_ROW_LENGTH, 100000)
    elif case == "framebuffer": GL.glBindFramebuffer(GL.GL_FRAMEBUFFER, framebuffer())
    elif case == "colour mask": GL.glColorMask(False, False, False, False)
    elif case == "draw buffer": GL.glDrawBuffer(GL.GL_NONE)
    elif case == "sRGB": GL.glEnable(GL.GL_FRAMEBUFFER_SRGB)
    elif case == "scissor": GL.glEnable(GL.GL_SCISSOR_TEST); GL.glScissor(0, 0, 1, 1)
    elif case == "pixel unpack buffer": GL.glBindBuffer(GL.GL_PIXEL_UNPACK_BUFFER, unpack_buffer())
    elif case == "rasterizer discard": GL.glEnable(GL.GL_RASTERIZER_DISCARD)
    elif case == "blending": GL.glEnable(GL.GL_BLEND); GL.glBlendFunc(GL.GL_ZERO, GL.GL_ONE)
    elif case == "framebuffer, then raises":
        GL.glBindFramebuffer(GL.GL_FRAMEBUFFER, framebuffer())
        raise ValueError("drawing failed")
    elif case == "several":
        GL.glColorMask(False, False, False, False)
        GL.glPixelStorei(GL.GL_UNPACK_SKIP_ROWS, 100000)
        GL.glBindFramebuffer(GL.GL_FRAMEBUFFER, framebuffer())

errors = []

def puts_it_back(im, state):
    """Draws into its own framebuffer with the state it needs and puts back what it found; calls
    the App's uploads and read-back on the way."""
    errors.append(int(GL.glGetError()))     # nothing the App did is left for it to find
    fbo = framebuffer()
    draw, read = GL.glGetIntegerv(GL.GL_DRAW_FRAMEBUFFER_BINDING), GL.glGetIntegerv(GL.GL_READ_FRAMEBUFFER_BINDING)
    viewport = [int(v) for v in GL.glGetIntegerv(GL.GL_VIEWPORT)]
    alignment = GL.glGetIntegerv(GL.GL_UNPACK_ALIGNMENT)
    GL.glBindFramebuffer(GL.GL_FRAMEBUFFER, fbo)
    GL.glViewport(0, 0, 16, 16)
    GL.glClearColor(1.0, 0.0, 1.0, 1.0)
    GL.glClear(GL.GL_COLOR_BUFFER_BIT)
    GL.glPixelStorei(GL.GL_UNPACK_ALIGNMENT, 1)
    GL.glBindTexture(GL.GL_TEXTURE_2D, made["tex"])
    GL.glBindTexture(GL.GL_TEXTURE_2D, 0)
    GL.glPixelStorei(GL.GL_UNPACK_ALIGNMENT, int(alignment))
    GL.glBindFramebuffer(GL.GL_DRAW_FRAMEBUFFER, int(draw))
    GL.glBindFramebuffer(GL.GL_READ_FRAMEBUFFER, int(read))
    GL.glViewport(*viewport)
    App.set_image("img", PICTURE)           # the App's own calls, from inside its code
    im.UnloadTexture(im.LoadTexture(bytes(4 * 4 * 3), 4, 4, 3))
    glfw.ReadPixels(0, 0, 4, 4)
    tex = texture_from_gl_id(made["tex"], 16, 16, state=state)
    if where != "task":                     # a task runs between frames
        im.Image(tex, im.Vec2(60, 60))
    errors.append(int(GL.glGetError()))

def act(im, state):
    if case == "puts it back":
        puts_it_back(im, state)
    else:
        leave()

class Widget:
    def render(self, ctx):
        ctx.imgui.TextUnformatted("drawn")
        if where == "widget":
            act(ctx.imgui, ctx.state)

def task():
    act(imgui, {})

app = App(config=AppConfig(settings_path=sys.argv[1], width=W, height=H, vsync=False))
if where == "own kind":                     # a tile kind of the application's own
    app.registry.register("own", build=lambda ctx: ctx.world.create(), render=lambda ctx: act(ctx.imgui, ctx.state))
    tile = TileSpec(id="w", kind="own", title="W")
else:
    tile = TileSpec(id="w", kind="widget", title="W", props={"widgets": [Widget()]})
app.set_blueprint(Blueprint(
    tile, ImageTile("img", title="Img"), SceneTile("scene", title="3D", scene=BoxScene),
    TextTile(id="notes", title="Notes", content="hello"),
    layout=SplitSpec(kind="split", axis="x", ratio=0.4, first=TabsSpec(kind="tabs", tabs=["w"]),
                     second=SplitSpec(kind="split", axis="y", ratio=0.4, first=TabsSpec(kind="tabs", tabs=["img"]),
                                      second=SplitSpec(kind="split", axis="y", ratio=0.6,
                                                       first=TabsSpec(kind="tabs", tabs=["scene"]),
                                                       second=TabsSpec(kind="tabs", tabs=["notes"])))),
    theme={"status": {"status_bg": (0.8, 0.1, 0.1, 1.0)}}))

def shown(px, rgb):
    return int((np.abs(px - np.array(rgb)) <= 3).all(axis=1).sum())

frames = []
for n in range(FRAMES):
    if n == 10:
        before = [imgui.inspect.Records(), imgui.inspect.Allocations()]
    App.set_image("img", PICTURE)            # uploaded by the image tile in this frame
    if where == "task":
        app._dispatcher.submit_ui("gl", task)
    ok = app.update()
    texts = [t for t, *_ in imgui.inspect.DrawnText()]
    px = np.frombuffer(glfw.ReadPixels(0, 0, W, H), np.uint8).reshape(-1, 4)[:, :3].astype(int)
    frames.append({"ok": ok, "hello": "hello" in texts, "drawn": texts.count("drawn"),
                   "line": [t for t in texts if t.startswith("render:") or t.startswith("image:")],
                   **{k: shown(px, c) for k, c in COLOURS.items()}})
after = [imgui.inspect.Records(), imgui.inspect.Allocations()]
app.shutdown()
with open(sys.argv[1]) as f:
    saved = json.load(f)["window_size"]
print(json.dumps({"frames": frames, "reported": reported, "flat": before == after, "errors": sorted(set(errors)),
                  "saved": saved}))
'''

# what the code leaves set -> how the report names it
LEFT = {
    "UNPACK_SKIP_ROWS": "left GL_UNPACK_SKIP_ROWS changed",        # the image upload read past its array: SIGSEGV
    "UNPACK_ROW_LENGTH": "left GL_UNPACK_ROW_LENGTH changed",
    "framebuffer": "left a framebuffer bound",                     # the window stayed black
    "colour mask": "left GL_COLOR_WRITEMASK changed",
    "draw buffer": "left GL_DRAW_BUFFER changed",
    "sRGB": "left GL_FRAMEBUFFER_SRGB changed",
    "scissor": "left GL_SCISSOR_TEST, GL_SCISSOR_BOX changed",
    "pixel unpack buffer": "left a pixel unpack buffer bound",     # the picture's upload failed
    "rasterizer discard": "left GL_RASTERIZER_DISCARD changed",
    "blending": "left GL_BLEND, GL_BLEND_SRC_RGB, GL_BLEND_DST_RGB, GL_BLEND_SRC_ALPHA and 1 more changed",
    "several": "left a framebuffer bound; left GL_COLOR_WRITEMASK, GL_UNPACK_SKIP_ROWS changed",
    "framebuffer, then raises": "drawing failed",                  # put back quietly: the error is the report
}
CULPRITS = {"widget": "quiltra tile 'w'", "own kind": "quiltra tile 'w'", "task": "<function task at"}
CASES = [(case, "widget") for case in LEFT] + [(case, where) for case in ("framebuffer", "UNPACK_SKIP_ROWS")
                                                for where in ("own kind", "task")]
FRAMES = 40


def run(tmp_path, case, where):
    done = run_child(GL_CHILD, cwd=tmp_path, args=(tmp_path / "settings.json", case, where, FRAMES), timeout=300)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    return json.loads(done.stdout.splitlines()[-1])


def assert_drawn_whole(out):
    for n, f in enumerate(out["frames"]):
        # every frame presented, with the App's colours: the picture, the scene, the status bar
        assert f["ok"] and f["hello"] and f["picture"] > 400 and f["scene"] > 2000 and f["status"] > 2000, (n, f)
        assert not any(line.startswith("image:") for line in f["line"]), (n, f)
    assert out["flat"]                      # Dear ImGui's records and its allocator's blocks
    assert out["saved"] == [480, 360]       # the settings written at shutdown


@pytest.mark.parametrize("case, where", CASES)
def test_gl_state_left_by_application_code_is_put_back_and_reported_once(tmp_path, case, where):
    out = run(tmp_path, case, where)
    assert_drawn_whole(out)
    (text, culprit), = out["reported"]
    assert text == LEFT[case] and culprit.startswith(CULPRITS[where]), out["reported"]
    if where != "task":                     # the tile shows its failure line, in every frame
        kind = "ValueError" if case.endswith("raises") else "RuntimeError"
        assert all(f["line"] and f["line"][0].startswith("render: " + kind) for f in out["frames"]), out["frames"]


@pytest.mark.parametrize("where", ["widget", "own kind", "task"])
def test_code_that_puts_its_gl_state_back_draws_as_before(tmp_path, where):
    out = run(tmp_path, "puts it back", where)
    assert_drawn_whole(out)
    assert out["reported"] == [] and out["errors"] == [0]
    assert all(f["line"] == [] for f in out["frames"])
    if where != "task":                     # its framebuffer's colour, shown as an image
        assert all(f["control"] > 2000 for f in out["frames"][1:]), out["frames"]
