"""Objects that application code makes without their constructor, copies or pickles never end
the interpreter: a native class refuses `__new__` in every form, its objects refuse every pickle
protocol with TypeError and keep the class they were made as, and an App refuses to be copied.
Each case runs in a fresh child."""
import json
import os
import pickle
import shutil

import pytest

from child import run_child
from native_classes import defined_classes, is_native, name_of

pytestmark = pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (scripts/test.sh starts Xvfb)")


def json_child(code, tmp_path, *args):
    """Runs `code` in a fresh child in `tmp_path` (its HOME too); its last output line is JSON."""
    done = run_child(code, cwd=tmp_path, args=args, env={"HOME": str(tmp_path)},
                     timeout=300)   # a guard against a hang, not a timing
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])


# ---- made without a constructor ---------------------------------------------------------------

UNINITIALISED = r"""
import faulthandler, json, sys
from native_classes import defined_classes, made_without_init, name_of, use_every_member

root = sys.argv[1]
made, refused = {}, {}
for cls in defined_classes():
    if not (cls.__module__ == root or cls.__module__.startswith(root + ".")):
        continue
    n = name_of(cls)
    faulthandler.dump_traceback_later(30, exit=True)   # a hang shows where it hangs
    for way, obj, err in made_without_init(cls):
        if err is not None:
            refused.setdefault(n, []).append([way, type(err).__name__])
            continue
        if n not in made:   # every way makes the same blank object of a Python class
            print(n, way, file=sys.stderr, flush=True)
            use_every_member(obj, lambda what: print("   ", what, file=sys.stderr, flush=True))
        made.setdefault(n, []).append(way)
        del obj
faulthandler.cancel_dump_traceback_later()
print(json.dumps({"made": made, "refused": refused}))
"""


@pytest.mark.parametrize("root", ["quiltra", "imgui", "vorlume", "crossfiledialog"])
def test_objects_made_without_their_constructor_only_raise(tmp_path, root):
    """Every way to an object whose constructor never ran, for every class the modules define:
    a native class refuses each with TypeError; an object that can be made (a Python class's)
    raises nothing but Python exceptions from its members, operators, copies and pickles."""
    seen = json_child(UNINITIALISED, tmp_path, root)
    natives = {name_of(c) for c in defined_classes() if is_native(c) and name_of(c).split(".")[0] == root}
    assert not natives & set(seen["made"]), "native objects made without their constructor"
    for n in natives:
        assert {kind for _, kind in seen["refused"][n]} == {"TypeError"}, n


def test_every_native_class_is_found():
    """The introspection finds the classes no module exports and those nested in a class."""
    names = {name_of(c) for c in defined_classes() if is_native(c)}
    assert {"imgui.glfw.Window", "quiltra.core.dispatcher.CoalescingDispatcher", "quiltra.ui.tiles_ui._PathIter",
            "vorlume.items.FrameBufferObject.FBO.Type", "vorlume.Scene", "quiltra._BundleImporter"} <= names


# ---- pickles, copies and the iterators native objects hand out ------------------------------

# One instance of each native class, made as applications get them (a window and headless
# frames where a class needs them); then every protocol and both copies tried on each, and
# `__new__` on the type of each iterator one hands out.
NATIVE_OBJECTS = r"""
import copy, json, pickle, sys, types
import imgui, imgui.glfw as glfw, imgui.implot as implot
import quiltra.integrations.vorlume as shim
import vorlume
from vorlume.items import Box
from vorlume.items.FrameBufferObject import FBO
from imgui_frames import headless_frames
from native_classes import defined_classes, is_native, name_of
from quiltra import imgui_ctx, theme
from quiltra.core.dispatcher import CoalescingDispatcher
from quiltra.core.keymap import KeyChord, KeyMap
from quiltra.core.layout import TabsNode
from quiltra.core.scheduler import Scheduler
from quiltra.core.world import World
from quiltra.node_editor.runtime import _FencedComputes
from quiltra.node_editor.schema import NodeRegistry
from quiltra.tiles.registry import TileRegistry
from quiltra.ui.tiles_ui import LayoutController, TilesUI
from quiltra.widgets.basic import _WidgetTask

objs = []
d = CoalescingDispatcher()
km = KeyMap(dispatcher=d)
km.bind(KeyChord(imgui.Key.F6), lambda: None)
objs += [imgui.Vec2(1, 2), imgui.Vec4(1, 2, 3, 4), imgui.BoolRef(True), imgui.IntRef(3), imgui.FloatRef(0.5),
         imgui.StrRef("s"), imgui.DoubleList([1.0]), imgui.FloatList([1.0]), imgui.IntList([1]),
         imgui.WCharList([0x20, 0x7E, 0]), imgui.Texture(), imgui.ImFontConfig(), implot.Range(), implot.Point(),
         glfw.Image(1, 1, b"\0\0\0\xff"), d, km, Scheduler(dispatcher=d), _WidgetTask(), _FencedComputes(),
         LayoutController(), TilesUI(world=World(), registry=TileRegistry()), NodeRegistry().items(),
         LayoutController.iter_paths(TabsNode([1])), vorlume.Camera(), vorlume.DirectionalLight(), Box()]
objs.append(next(f for f in sys.meta_path if type(f).__name__ == "_BundleImporter"))
with headless_frames() as fr:
    objs += [fr.context, imgui.GetIO(), imgui.GetStyle(), imgui.GetIO().Fonts, imgui.GetIO().Fonts.Fonts[0]]
    objs.append(imgui_ctx.id(imgui, "x"))
    objs.append(theme.apply_imgui_theme(imgui, theme.theme_dark()))
    fr.io.AddKeyEvent(int(imgui.Key.F6), True)
    fr.frame(lambda: (objs.append(imgui.GetWindowDrawList()), km.process(imgui)))
    objs += list(d._pending_bg.values())          # the key map's task, left there: the worker never started
assert glfw.Init()
glfw.WindowHint(glfw.VISIBLE, False)
win = glfw.CreateWindow(64, 64, "natives", None, None)
glfw.MakeContextCurrent(win)
scene = vorlume.Scene(parent=types.SimpleNamespace(_window=win), visible=False, title="s")
scene.light_group.add(vorlume.DirectionalLight())
scene.item_group.add(Box())
fbo = FBO(8, 8)
objs += [win, scene, scene.light_group, scene.item_group, fbo, fbo.rgb_texture, FBO.Type.RGB,
         shim.inject_input(window=win, cursor_pos=(0, 0), mouse_buttons={}, keys={})]

pickles, iterators, classes = {}, {}, {}
natives = [c for c in defined_classes() if is_native(c)]

class Plain:
    pass

for o in objs:
    own = type(o)
    changed = []
    for to in natives + [Plain, object]:
        if to is own:
            continue
        try:
            o.__class__ = to
            changed.append(name_of(to))
        except TypeError as e:
            if type(o) is not own:
                changed.append(name_of(to))
            if to is imgui.FloatRef and own is imgui.IntRef:
                classes["message"] = str(e)
    classes[name_of(own)] = changed
    outcome = []
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        try:
            back = pickle.loads(pickle.dumps(o, protocol))
            outcome.append("same" if back == o else "other")
        except TypeError as e:
            outcome.append(str(e))
    for how in (copy.copy, copy.deepcopy):
        try:
            outcome.append("same" if how(o) == o else "other")
        except TypeError as e:
            outcome.append(str(e))
    pickles[name_of(type(o))] = outcome
    try:
        it = type(iter(o))
    except TypeError:
        continue
    try:
        it.__new__(it)
        iterators[name_of(type(o))] = "made"
    except TypeError:
        iterators[name_of(type(o))] = "refused"
fbo.release()
glfw.DestroyWindow(win)
glfw.Terminate()
d.stop()
print(json.dumps({"pickles": pickles, "iterators": iterators, "classes": classes}))
"""


@pytest.fixture(scope="module")
def native_objects(tmp_path_factory):
    return json_child(NATIVE_OBJECTS, tmp_path_factory.mktemp("natives"))


def test_every_pickle_protocol_and_copy_of_a_native_object_raises_type_error(native_objects):
    seen = native_objects["pickles"]
    assert set(seen) == {name_of(c) for c in defined_classes() if is_native(c)}
    protocols = pickle.HIGHEST_PROTOCOL + 1
    for n, outcome in seen.items():
        if n == "vorlume.items.FrameBufferObject.FBO.Type":
            # An enum value pickles and copies by its value, at every protocol now.
            assert outcome == ["same"] * (protocols + 2)
        else:
            assert outcome == [f"cannot pickle '{n}' object"] * (protocols + 2), n


def test_the_iterators_native_objects_hand_out_refuse_new(native_objects):
    seen = native_objects["iterators"]
    assert {"vorlume.LightGroup", "vorlume.ItemGroup", "imgui.Vec2"} <= set(seen)
    assert set(seen.values()) == {"refused"}, seen


def test_a_native_object_keeps_its_class(native_objects):
    """`obj.__class__ = Other` from an object of each native class, to every other native class (they
    share pybind11's layout: an IntRef made a FloatRef read its int as a double), to a Python class
    and to object: TypeError, and the object stays what it was."""
    seen = dict(native_objects["classes"])
    assert seen.pop("message") == ("__class__ assignment: a 'imgui.IntRef' object cannot become 'imgui.FloatRef': "
                                   "a native object keeps the class it was made as")
    assert set(seen) == {name_of(c) for c in defined_classes() if is_native(c)}
    assert {n: changed for n, changed in seen.items() if changed} == {}


# Objects that are not of a native class, made one: a Python object of a few layouts, and an object
# of a Python subclass of a native class (its own value is the base's). Every native class is
# tried; the subclass's object is used after.
TO_NATIVE = r"""
import json, re
import imgui
from native_classes import defined_classes, is_native, name_of

class Plain:
    pass

class Slotted:
    __slots__ = ("a", "b", "c", "d", "e")

class Count(imgui.IntRef):
    pass

def objects():
    return [Plain(), Slotted(), Count(5)]

changed, texts = [], set()
for to in [c for c in defined_classes() if is_native(c)]:
    for o in objects():
        own = type(o)
        try:
            o.__class__ = to
            changed.append([own.__name__, name_of(to)])
        except TypeError as e:
            if type(o) is not own:
                changed.append([own.__name__, name_of(to)])
            if own is Count:
                texts.add(re.sub(r"become '[^']+'", "become 'T'", str(e)))
count = Count(5)
print(json.dumps({"changed": changed, "texts": sorted(texts), "value": count.val}))
"""


def test_no_object_becomes_one_of_a_native_class(tmp_path):
    out = json_child(TO_NATIVE, tmp_path)
    assert out["changed"] == []
    assert out["texts"] == ["__class__ assignment: a 'Count' object cannot become 'T': a native object keeps the class "
                            "it was made as"]
    assert out["value"] == 5


def test_python_subclasses_over_the_same_native_class_trade_classes_as_before(tmp_path):
    """Neither class is native and both hold an IntRef: CPython's own rules, the value kept. Over
    another native class, or with a layout of its own, it is refused."""
    code = r"""
import json
import imgui

class Count(imgui.IntRef):
    pass

class Tally(imgui.IntRef):
    def twice(self):
        return 2 * self.val

class Slotted(imgui.IntRef):
    __slots__ = ("extra",)

class Ratio(imgui.FloatRef):
    pass

c = Count(21)
c.__class__ = Tally
out = [type(c).__name__, c.twice()]
for to in (Slotted, Ratio):
    try:
        c.__class__ = to
        out.append(type(c).__name__)
    except TypeError as e:
        out.append(str(e))
print(json.dumps(out))
"""
    assert json_child(code, tmp_path) == [
        "Tally", 42, "__class__ assignment: 'Slotted' object layout differs from 'Tally'",
        "__class__ assignment: a 'Tally' object cannot become 'Ratio': a native object keeps the class it was made as"]


def test_new_refused_says_the_class_makes_its_objects(tmp_path):
    code = r"""
import copyreg, json
import imgui
from native_classes import refusals
from quiltra.core.dispatcher import CoalescingDispatcher

class Count(imgui.IntRef):
    pass

print(json.dumps(refusals([lambda: imgui.IntRef.__new__(imgui.IntRef),
                           lambda: CoalescingDispatcher.__new__(CoalescingDispatcher),
                           lambda: imgui.IntRef.__new__(Count), lambda: Count.__new__(Count),
                           lambda: copyreg.__newobj__(imgui.Vec2)])))
"""
    made = "objects are made by calling the class"
    assert json_child(code, tmp_path) == [
        f"imgui.IntRef.__new__() refused: imgui.IntRef {made}, imgui.IntRef(...)",
        "quiltra.core.dispatcher.CoalescingDispatcher.__new__() refused: quiltra.core.dispatcher.CoalescingDispatcher "
        f"{made}, quiltra.core.dispatcher.CoalescingDispatcher(...)",
        f"imgui.IntRef.__new__() refused: Count {made}, Count(...)",
        f"Count.__new__() refused: Count {made}, Count(...)",
        f"imgui.Vec2.__new__() refused: imgui.Vec2 {made}, imgui.Vec2(...)"]


def test_a_class_made_on_the_native_classes_base_is_refused(tmp_path):
    """The base every native class shares is no class to make objects of: neither it nor a
    Python class made straight on it is made (pybind11 would throw through the interpreter)."""
    code = r"""
import json
from native_classes import native_base, refusals
from quiltra.core.dispatcher import CoalescingDispatcher

root = native_base()
assert root is CoalescingDispatcher.__mro__[-2]

class Mine(root):
    pass

class Yours(Mine):
    def __init__(self):
        pass

print(json.dumps(refusals([root, Mine, Yours, lambda: Mine.__new__(Mine)])))
"""
    refused = "instances: no native class is among its bases"
    assert json_child(code, tmp_path) == [f"cannot create 'pybind11_object' {refused}",
                                          f"cannot create 'Mine' {refused}", f"cannot create 'Yours' {refused}",
                                          f"cannot create 'Mine' {refused}"]


def test_python_subclasses_of_native_classes_are_made_as_before(tmp_path):
    """A subclass's own __init__ reaches the native one; only a made-up __new__ is refused."""
    code = r"""
import json, pickle, types
import imgui, imgui.glfw as glfw
import quiltra.integrations.vorlume  # noqa: F401
import vorlume

class Point(imgui.Vec2):
    def __init__(self, x, y):
        super().__init__(x, y)
        self.tag = "p"   # no __dict__ on Vec2: a subclass has one

class Plain(imgui.IntRef):
    pass

class Stage(vorlume.Scene):
    pass

assert glfw.Init()
glfw.WindowHint(glfw.VISIBLE, False)
win = glfw.CreateWindow(64, 64, "subclasses", None, None)
p, q, s = Point(1, 2), Plain(5), Stage(parent=types.SimpleNamespace(_window=win), visible=False, title="t")
out = [p.x, p.y, p.tag, q.val, s.title, type(s).__name__]
for obj in (p, q, s):
    for protocol in (0, pickle.HIGHEST_PROTOCOL):
        try:
            pickle.dumps(obj, protocol)
        except TypeError as e:
            out.append(str(e))
glfw.DestroyWindow(win)
glfw.Terminate()
print(json.dumps(out))
"""
    assert json_child(code, tmp_path) == [1.0, 2.0, "p", 5, "t", "Stage", *["cannot pickle 'Point' object"] * 2,
                                          *["cannot pickle 'Plain' object"] * 2, *["cannot pickle 'Stage' object"] * 2]


# ---- the App -------------------------------------------------------------------------------

APP = r"""
import copy, json, pickle, sys
import imgui, imgui.glfw as glfw
from quiltra.app import App, AppConfig
from quiltra.core.blueprint import Blueprint, TabsSpec, TextTile
from native_classes import use_every_member

W, H = 320, 240
app = App(config=AppConfig(settings_path=sys.argv[1], width=W, height=H, vsync=False))
app.set_blueprint(Blueprint(TextTile(id="notes", title="Notes", content="hello"), layout=TabsSpec(kind="tabs", tabs=["notes"])))
for _ in range(3):
    app.update()
def centre():   # of the text tile: its background, away from the FPS figure of the status bar
    i = (H // 2 * W + W // 2) * 4
    return list(glfw.ReadPixels(0, 0, W, H)[i:i + 4])
before = centre()
out = {}
for what, how in [("copy", copy.copy), ("deepcopy", copy.deepcopy)] + [
        (f"pickle {p}", lambda a, p=p: pickle.dumps(a, p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]:
    try:
        how(app)
        out[what] = "made"
    except TypeError as e:
        out[what] = str(e)
# A blank App (never constructed) between the live App's frames: Python errors only.
blank = App.__new__(App)
use_every_member(blank)
del blank
out["active"] = App.active() is app
out["frames"] = [app.update() for _ in range(3)]
out["same pixels"] = centre() == before
out["texts"] = [t for t, *_ in imgui.inspect.DrawnText() if t == "hello"]
app.shutdown()
print(json.dumps(out))
"""


def test_an_app_is_neither_copied_nor_pickled_and_draws_on(tmp_path):
    out = json_child(APP, tmp_path, tmp_path / "settings.json")
    refusal = "an App cannot be copied or pickled: it owns its window, contexts and worker thread"
    for what in ["copy", "deepcopy"] + [f"pickle {p}" for p in range(pickle.HIGHEST_PROTOCOL + 1)]:
        assert out.pop(what) == refusal, what
    assert out == {"active": True, "frames": [True] * 3, "same pixels": True, "texts": ["hello"]}


# In an App: a key action (a key pressed with xdotool) turns the binding's and the toolkit's
# objects into other native classes; each is refused, and the App draws on with them as they were.
CLASS_APP_CHILD = r"""
import json, pathlib, sys
import imgui
from quiltra.core.callbacks import ui
from quiltra.core.keymap import KeyChord
from x_desk import Desk, new_app, widgets_over_notes

count = imgui.IntRef(7)
tried = []

class Counter:
    def render(self, ctx):
        ctx.imgui.TextUnformatted(f"count {count.val}")

def turn():
    for obj, to in ((count, imgui.FloatRef), (count, imgui.StrRef), (app._dispatcher, imgui.Vec2),
                    (app.scheduler, type(app._dispatcher)), (imgui.GetIO(), imgui.Vec4)):
        try:
            obj.__class__ = to
            tried.append("changed")
        except TypeError as e:
            tried.append(str(e))

app = new_app(pathlib.Path(sys.argv[1]), width=500, height=300)
app.keymap.bind(KeyChord(key=imgui.ImKey.C), ui(turn))
app.set_blueprint(widgets_over_notes([Counter()], ratio=0.5))
desk = Desk(app)
desk._xdotool("key", "c")
desk.until(lambda: tried)
desk.frames(3)
texts = [t for t, *_ in imgui.inspect.DrawnText()]
out = {"tried": tried, "drawn": ["count 7" in texts, "hello" in texts], "errors": [t for t in texts if t.startswith("render:")],
       "types": [type(count).__name__, type(app._dispatcher).__name__, type(app.scheduler).__name__]}
app.shutdown()
print(json.dumps(out))
"""


@pytest.mark.skipif(not shutil.which("xdotool"), reason="needs xdotool (scripts/setup.sh installs it)")
def test_in_an_app_a_key_action_cannot_change_a_native_objects_class(tmp_path):
    out = json_child(CLASS_APP_CHILD, tmp_path, tmp_path)
    keeps = "a native object keeps the class it was made as"
    assert out["tried"] == [
        f"__class__ assignment: a 'imgui.IntRef' object cannot become 'imgui.FloatRef': {keeps}",
        f"__class__ assignment: a 'imgui.IntRef' object cannot become 'imgui.StrRef': {keeps}",
        f"__class__ assignment: a 'quiltra.core.dispatcher.CoalescingDispatcher' object cannot become 'imgui.Vec2': {keeps}",
        "__class__ assignment: a 'quiltra.core.scheduler.Scheduler' object cannot become "
        f"'quiltra.core.dispatcher.CoalescingDispatcher': {keeps}",
        f"__class__ assignment: a 'imgui.IO' object cannot become 'imgui.Vec4': {keeps}"]
    assert out["drawn"] == [True, True] and out["errors"] == []
    assert out["types"] == ["IntRef", "CoalescingDispatcher", "Scheduler"]
