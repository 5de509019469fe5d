import dataclasses
import sys
import types

import pytest

from quiltra.core.callbacks import ui
from quiltra.core.dispatcher import CoalescingDispatcher
from quiltra.core.keymap import KeyBinding, KeyChord, KeyMap

imgui = pytest.importorskip("imgui")
import imgui.inspect  # noqa: E402
K = imgui.ImKey
CTRL, SHIFT, ALT = int(K.Mod_Ctrl), int(K.Mod_Shift), int(K.Mod_Alt)
MODS = int(K.Mod_Mask_)


class StrSub(str):
    pass


class Frames:
    """A headless ImGui context driven by real key events, one process() per frame."""

    def __init__(self):
        self.ctx = imgui.CreateContext()
        self.io = imgui.GetIO()
        self.io.IniFilename = None
        self.io.DisplaySize = imgui.Vec2(640, 480)
        self.held = set()
        self.text_field = imgui.StrRef("")
        self.typing = False
        self.binding = imgui  # the module process() is given
        self.frame()

    def set_keys(self, *keys):
        """Holds exactly `keys` (keys and Mod_* members) from the next frame on."""
        want = set(keys)
        for k in self.held - want:
            self.io.AddKeyEvent(k, False)
        for k in sorted(want - self.held, key=lambda k: int(k) & MODS == 0):  # modifiers first, as typed
            self.io.AddKeyEvent(k, True)
        self.held = want

    def frame(self, km=None, **ids):
        imgui.NewFrame()
        if self.typing:
            imgui.Begin("typing")
            imgui.SetKeyboardFocusHere()
            imgui.InputText("##field", self.text_field)
            imgui.End()
        try:
            if km is not None:
                km.process(self.binding, **ids)
        finally:
            imgui.EndFrame()

    def press(self, km, *keys, **ids):
        """One frame in which `keys` go down (after a frame with none held)."""
        self.set_keys()
        self.frame()
        self.set_keys(*keys)
        self.frame(km, **ids)

    def close(self):
        imgui.DestroyContext(self.ctx)


@pytest.fixture
def frames():
    f = Frames()
    yield f
    f.close()


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
    return seen


def recorder(log, name):
    return lambda: log.append(name)


def test_held_key_fires_once_per_press(frames):
    log = []
    km = KeyMap()
    km.bind(KeyChord(K.F6), recorder(log, "f6"))
    frames.set_keys(K.F6)
    for _ in range(40):  # well past ImGui's key-repeat delay
        frames.frame(km)
    assert log == ["f6"]
    frames.press(km, K.F6)
    assert log == ["f6", "f6"]


# Key events as the GLFW back end queues them between two frames ("|" starts the next frame's
# share): C/S are Ctrl/Shift (the modifier and its left key), + down, - up. A fast chord lets go
# of Ctrl before K (keyboard macros, remote desktops, xdotool); it fires once, with the modifiers
# held when its key went down, and a modifier that comes after the key does not count.
EVENTS = {"C": (K.Mod_Ctrl, K.LeftCtrl), "S": (K.Mod_Shift, K.LeftShift), "K": (K.K,)}


def queue(frames, km, script):
    for share in script.split("|"):
        for ev in share.split():
            for k in EVENTS[ev[0]]:
                frames.io.AddKeyEvent(int(k), ev[1] == "+")
        frames.frame(km)
    for _ in range(6):             # what the queue held back reaches later frames
        frames.frame(km)


@pytest.mark.parametrize("script, ctrl_k, plain_k", [
    ("C+ K+ K- C-", 1, 0),
    ("C+ K+ C- K-", 1, 0),
    ("C+ | K+ C- K-", 1, 0),                   # Ctrl down a frame earlier, then the rest at once
    ("C+ | K+ C- K- C+ K+ C- K-", 2, 0),       # two fast chords in one queue
    ("C+ K+ C- K- C+ K+ C- K- C+ K+ C- K-", 3, 0),
    ("K+ C+ K- C-", 0, 1),                     # Ctrl after K: plain K
    ("S+ | K+ S- K-", 0, 0),
    ("K+ K- | C+ K+ C- K-", 1, 1),
])
def test_a_chord_typed_faster_than_frames_fires_once_with_the_modifiers_held_at_its_press(frames, script,
                                                                                            ctrl_k, plain_k):
    log = []
    km = KeyMap()
    km.bind(KeyChord(K.K, CTRL), recorder(log, "ctrl+k"))
    km.bind(KeyChord(K.K, 0, exact_mods=True), recorder(log, "k"))
    queue(frames, km, script)
    assert (log.count("ctrl+k"), log.count("k")) == (ctrl_k, plain_k), log


@pytest.mark.parametrize("exact, fired", [(False, ["next", "prev"]), (True, ["prev"])])
def test_subset_and_exact_modifiers(frames, exact, fired):
    log = []
    km = KeyMap()
    km.bind(KeyChord(K.Tab, CTRL, exact_mods=exact), recorder(log, "next"))
    km.bind(KeyChord(K.Tab, CTRL | SHIFT), recorder(log, "prev"))
    frames.press(km, K.Mod_Ctrl, K.Mod_Shift, K.Tab)
    assert log == fired


@pytest.mark.parametrize(
    "held, exact, fires",
    [((), False, True), ((K.Mod_Alt,), False, True), ((), True, True), ((K.Mod_Alt,), True, False)],
)
def test_chord_without_modifiers(frames, held, exact, fires):
    log = []
    km = KeyMap()
    km.bind(KeyChord(K.W, 0, exact), recorder(log, "w"))
    frames.press(km, *held, K.W)
    assert log == (["w"] if fires else [])


@pytest.mark.parametrize(
    "mods, held, fires",
    [(0, (), False), (SHIFT, (K.Mod_Shift,), False), (CTRL, (K.Mod_Ctrl,), True),
     (CTRL | SHIFT, (K.Mod_Ctrl, K.Mod_Shift), True)],
    ids=["bare", "shift-only", "ctrl", "ctrl-shift"],
)
def test_typing_in_a_text_field(frames, mods, held, fires):
    log = []
    km = KeyMap()
    km.bind(KeyChord(K.A, mods), recorder(log, "a"))
    frames.typing = True
    frames.frame()
    frames.press(km, *held, K.A)
    assert frames.io.WantTextInput
    assert log == (["a"] if fires else [])


def test_modifier_bits_outside_the_mask_match_nothing_but_name_the_key(frames):
    d = CoalescingDispatcher()
    km = KeyMap(dispatcher=d)
    km.bind(KeyChord(K.Tab, CTRL | 1), print)
    frames.press(km, K.Mod_Ctrl, K.Tab)
    assert list(d._pending_bg) == [f"key:{int(K.Tab)}:{CTRL | 1}:global"]


def test_lane_and_coalescing_key_follow_the_action(frames):
    d = CoalescingDispatcher()
    km = KeyMap(dispatcher=d)
    km.bind(KeyChord(K.W, CTRL), ui(print, key="k"))
    km.bind(KeyChord(K.W, CTRL), ui(print, key=""), scope="active_tile")
    km.bind(KeyChord(K.W, CTRL), print, scope="hovered_tile")
    frames.press(km, K.Mod_Ctrl, K.W, active_tile_id="a", hovered_tile_id="h")
    w = int(K.W)
    assert list(d._pending_ui) == ["k", f"key:{w}:{CTRL}:active_tile"]
    assert list(d._pending_bg) == [f"key:{w}:{CTRL}:hovered_tile"]
    assert all(task.__name__ == "run" for task in d._pending_ui.values())


def test_same_chord_twice(frames):
    log = []
    d = CoalescingDispatcher()
    with_d, without = KeyMap(dispatcher=d), KeyMap()
    for km in (with_d, without):
        km.bind(KeyChord(K.F6), ui(recorder(log, "first")))
        km.bind(KeyChord(K.F6), ui(recorder(log, "second")))
    frames.press(without, K.F6)
    assert log == ["first", "second"]
    log.clear()
    frames.press(with_d, K.F6)
    d.drain_ui()
    assert log == ["second"]


def test_each_task_runs_its_own_binding(frames):
    log = []
    d = CoalescingDispatcher()
    km = KeyMap(dispatcher=d)
    km.bind(KeyChord(K.W, CTRL), ui(recorder(log, "w")))
    km.bind(KeyChord(K.Tab, CTRL), ui(recorder(log, "tab")))
    frames.press(km, K.Mod_Ctrl, K.W, K.Tab)
    d.drain_ui()
    assert log == ["w", "tab"]


@pytest.mark.parametrize("scope", ["active_tile", "hovered_tile"])
@pytest.mark.parametrize("tile, fires", [(None, False), ("", False), ("t1", True)])
def test_tile_scopes(frames, scope, tile, fires):
    log = []
    km = KeyMap()
    km.bind(KeyChord(K.F6), recorder(log, scope), scope=scope)
    km.bind(KeyChord(K.F6), recorder(log, "anywhere"), scope="elsewhere")
    other = "hovered_tile_id" if scope == "active_tile" else "active_tile_id"
    frames.press(km, K.F6, **{scope + "_id": tile, other: "x"})
    assert log == ([scope] if fires else []) + ["anywhere"]


def test_failing_action_without_dispatcher_is_reported_and_the_rest_run(frames, unraisable):
    log = []

    def boom():
        raise ValueError("boom")

    km = KeyMap()
    km.bind(KeyChord(K.F6), boom)
    km.bind(KeyChord(K.F6), recorder(log, "after"))
    frames.press(km, K.F6)
    assert log == ["after"]
    assert [str(e) for e in unraisable] == ["boom"]


@pytest.mark.parametrize("leave, report", [
    (lambda: imgui.PushStyleVar(int(imgui.StyleVar.Alpha), 0.5), "left Dear ImGui state unbalanced: Missing PopStyleVar()"),
    (lambda: setattr(imgui.GetStyle(), "Alpha", float("nan")), "left GetStyle().Alpha changed"),
    (lambda: imgui.SetNextWindowSize(imgui.Vec2(0, 0)), "left SetNextWindowSize() pending"),
])
def test_an_action_run_at_once_is_fenced(frames, unraisable, leave, report):
    # Without a dispatcher the action runs inside process(), fenced as on the UI lane: what it
    # leaves behind is put back before the next binding runs, and reported against it.
    seen = []
    km = KeyMap()
    km.bind(KeyChord(K.F6), leave)
    km.bind(KeyChord(K.F6), lambda: seen.append((imgui.GetStyle().Alpha, imgui.inspect.StackSizes()["vars"])))
    frames.press(km, K.F6)
    frames.press(km, K.F6)
    assert seen == [(1.0, 0)] * 2
    assert unraisable and {str(e) for e in unraisable} == {report}


def test_failing_action_on_a_lane_reaches_the_dispatcher_hook(frames):
    errors, log = [], []
    d = CoalescingDispatcher()
    d.on_error = errors.append

    def boom():
        raise ValueError("boom")

    km = KeyMap(dispatcher=d)
    km.bind(KeyChord(K.F6), ui(boom, key="x"))
    km.bind(KeyChord(K.F6), ui(recorder(log, "after"), key="y"))
    frames.press(km, K.F6)
    d.drain_ui()
    assert [str(e) for e in errors] == ["boom"] and log == ["after"]


def test_interrupt_from_an_action_passes_through(frames):
    def stop():
        raise KeyboardInterrupt

    km = KeyMap()
    km.bind(KeyChord(K.F6), stop)
    with pytest.raises(KeyboardInterrupt):
        frames.press(km, K.F6)


def test_binding_added_by_an_action_is_visited_in_the_same_call(frames):
    log = []
    km = KeyMap()
    km.bind(KeyChord(K.F6), lambda: km.bind(KeyChord(K.F6), recorder(log, "late")))
    frames.press(km, K.F6)
    assert log == ["late"]


def test_a_failing_chord_stops_the_call(frames):
    log = []
    km = KeyMap()
    km.bind(KeyChord(K.F6), recorder(log, "before"))
    km.bind(KeyChord(99999), recorder(log, "bad"))  # not a key ImGui knows
    km.bind(KeyChord(K.F6), recorder(log, "after"))
    with pytest.raises(RuntimeError):
        frames.press(km, K.F6)
    assert log == ["before"]
    km2 = KeyMap()
    km2.bind(KeyChord(K.F6, mods="ctrl"), print)
    with pytest.raises(ValueError):
        frames.press(km2, K.F6)


# ---- another binding module: process() reads keys through the module it is given

IO_NAMES = ("KeyMods", "KeyCtrl", "KeyShift", "KeyAlt", "KeySuper", "WantTextInput")
KEY_NAMES = ("Mod_Ctrl", "Mod_Shift", "Mod_Alt", "Mod_Super", "Mod_Mask_")


def other_binding(io_names=IO_NAMES, key_names=KEY_NAMES, io_values=None, key_values=None):
    """A binding module over the same Dear ImGui context whose IO object and key enumeration
    offer only the given names (values read from the real ones in the frame, or taken from
    io_values and key_values)."""
    mod = types.ModuleType("other_imgui")
    mod.GetIO = lambda: types.SimpleNamespace(**{**{n: getattr(imgui.GetIO(), n) for n in io_names}, **(io_values or {})})
    if key_names is not None:
        mod.ImKey = types.SimpleNamespace(**{**{n: int(getattr(K, n)) for n in key_names}, **(key_values or {})})
    mod.IsKeyPressed = lambda key, repeat: imgui.IsKeyPressed(imgui.ImKey(key), repeat)
    return mod


def five_bindings(log):
    """Chords on L: Ctrl, exactly Ctrl, Ctrl+Shift, none, and Ctrl with a bit outside the mask."""
    km = KeyMap()
    km.bind(KeyChord(int(K.L), CTRL), recorder(log, "ctrl"))
    km.bind(KeyChord(int(K.L), CTRL, exact_mods=True), recorder(log, "ctrl-exact"))
    km.bind(KeyChord(int(K.L), CTRL | SHIFT), recorder(log, "ctrl-shift"))
    km.bind(KeyChord(int(K.L)), recorder(log, "bare"))
    km.bind(KeyChord(int(K.L), CTRL | 1), recorder(log, "outside-mask"))
    return km


NO_KEYMODS = tuple(n for n in IO_NAMES if n != "KeyMods")
LOWER_CASE = ("key_ctrl", "key_shift", "key_alt", "key_super")


@pytest.mark.parametrize("io_names, key_names, held, fired", [
    (IO_NAMES, KEY_NAMES, (K.Mod_Ctrl, K.Mod_Shift), ["ctrl", "ctrl-shift", "bare", "outside-mask"]),
    # modifiers gathered from the single flags, under either spelling
    (NO_KEYMODS, KEY_NAMES, (K.Mod_Ctrl, K.Mod_Shift), ["ctrl", "ctrl-shift", "bare", "outside-mask"]),
    (LOWER_CASE, KEY_NAMES, (K.Mod_Ctrl,), ["ctrl", "ctrl-exact", "bare", "outside-mask"]),
    # no Mod_Mask_: the mask is the four modifier bits
    (IO_NAMES, KEY_NAMES[:4], (K.Mod_Ctrl,), ["ctrl", "ctrl-exact", "bare", "outside-mask"]),
    # no Mod_Ctrl: gathering the flags stops at Ctrl (no modifier counts as held), and the mask
    # lacks Ctrl, so a Ctrl chord requires nothing
    (NO_KEYMODS, ("Mod_Shift", "Mod_Alt", "Mod_Super"), (K.Mod_Ctrl, K.Mod_Shift),
     ["ctrl", "ctrl-exact", "bare", "outside-mask"]),
    # no Mod_Super: a held Super adds no bit, so Ctrl+Super passes as exactly Ctrl
    (NO_KEYMODS, ("Mod_Ctrl", "Mod_Shift", "Mod_Alt"), (K.Mod_Ctrl, K.Mod_Super),
     ["ctrl", "ctrl-exact", "bare", "outside-mask"]),
], ids=["all-names", "no-KeyMods", "lower-case-flags", "no-Mod_Mask_", "no-Mod_Ctrl", "no-Mod_Super"])
def test_another_binding_module_is_read_through_its_own_names(frames, io_names, key_names, held, fired):
    log = []
    km = five_bindings(log)
    frames.binding = other_binding(io_names, key_names)
    frames.press(km, *held, K.L)
    assert log == fired


@pytest.mark.parametrize("io_names, io_values, key_values, held, fired", [
    # with Mod_Mask_ there is no need for Mod_Shift: one that is no integer is never read
    (IO_NAMES, {}, {"Mod_Shift": "shift"}, (K.Mod_Ctrl,), ["ctrl", "ctrl-exact", "bare", "outside-mask"]),
    # gathering the single flags stops at Shift's member, keeping Ctrl
    (NO_KEYMODS, {}, {"Mod_Shift": "shift"}, (K.Mod_Ctrl, K.Mod_Shift),
     ["ctrl", "ctrl-exact", "bare", "outside-mask"]),
    # KeyMods is the host's integer of any size: only the bits within the mask count
    (NO_KEYMODS, {"KeyMods": (1 << 80) | CTRL}, {}, (), ["ctrl", "ctrl-exact", "bare", "outside-mask"]),
    (NO_KEYMODS, {"KeyMods": -(1 << 80) | CTRL | SHIFT}, {}, (), ["ctrl", "ctrl-shift", "bare", "outside-mask"]),
], ids=["Mod_Shift-not-read", "Mod_Shift-guarded", "KeyMods-beyond-long", "KeyMods-below-long"])
def test_another_binding_module_is_read_under_its_guards(frames, io_names, io_values, key_values, held, fired):
    log = []
    km = five_bindings(log)
    frames.binding = other_binding(io_names, io_values=io_values, key_values=key_values)
    frames.press(km, *held, K.L)
    assert log == fired


def test_a_shift_member_that_is_no_integer_leaves_the_text_field_shift_chords(frames):
    log = []
    km = KeyMap()
    km.bind(KeyChord(int(K.A)), recorder(log, "bare"))
    km.bind(KeyChord(int(K.A), SHIFT), recorder(log, "shift"))
    km.bind(KeyChord(int(K.A), CTRL), recorder(log, "ctrl"))
    frames.binding = other_binding(key_values={"Mod_Shift": "shift"})
    frames.typing = True
    frames.frame()
    frames.press(km, K.Mod_Shift, K.A)
    frames.press(km, K.Mod_Ctrl, K.A)
    assert log == ["shift", "ctrl"]


@pytest.mark.parametrize("key", [str(int(K.A)), float(int(K.A)), 1 << 40])
def test_our_binding_refuses_a_key_its_is_key_pressed_refuses(frames, key):
    log = []
    km = KeyMap()
    km.bind(KeyChord(key), recorder(log, "odd"))
    with pytest.raises(TypeError) as ours:
        imgui.IsKeyPressed(key, False)
    with pytest.raises(TypeError) as err:
        frames.press(km, K.A)
    assert str(err.value) == str(ours.value) and log == []


def test_another_binding_module_without_a_key_enumeration_fails(frames):
    km = KeyMap()
    km.bind(KeyChord(int(K.L)), print)
    frames.binding = other_binding(key_names=None)
    with pytest.raises(AttributeError):
        frames.press(km, K.L)


def test_another_binding_module_sees_the_text_field(frames):
    log = []
    km = KeyMap()
    km.bind(KeyChord(int(K.A)), recorder(log, "bare"))
    km.bind(KeyChord(int(K.A), CTRL), recorder(log, "ctrl"))
    frames.binding = other_binding()
    frames.typing = True
    frames.frame()
    frames.press(km, K.Mod_Ctrl, K.A)
    assert log == ["ctrl"]


# ---- checks made before any ImGui state is read


@pytest.mark.parametrize(
    "ids, message",
    [
        ({"active_tile_id": 1}, "Argument 'active_tile_id' has incorrect type (expected str, got int)"),
        ({"hovered_tile_id": StrSub("h")}, "Argument 'hovered_tile_id' has incorrect type (expected str, got StrSub)"),
        ({"active_tile_id": b"a", "hovered_tile_id": 2},
         "Argument 'active_tile_id' has incorrect type (expected str, got bytes)"),
    ],
)
def test_tile_ids_must_be_str_or_none(ids, message):
    with pytest.raises(TypeError) as err:
        KeyMap().process(imgui, **ids)
    assert str(err.value) == message


def test_process_needs_an_imgui_context():
    saved = imgui.GetCurrentContext()
    imgui.SetCurrentContext(None)
    try:
        with pytest.raises(RuntimeError):
            KeyMap().process(imgui)
    finally:
        imgui.SetCurrentContext(saved)
    with pytest.raises(TypeError):
        KeyMap().process(imgui, "tile")


def test_bind_appends_records_in_order():
    km = KeyMap(dispatcher=None)
    chord = KeyChord(K.Tab)
    assert (chord.mods, chord.exact_mods) == (0, False)
    km.bind(chord, print)
    km.bind(chord=chord, action=len, scope="active_tile")
    assert km._bindings == [KeyBinding(chord, print), KeyBinding(chord, len, "active_tile")]
    assert km._dispatcher is None
    with pytest.raises(dataclasses.FrozenInstanceError):
        chord.mods = 1
    with pytest.raises(TypeError):
        km.bind(chord, print, "global")
    assert hash(KeyChord(K.Tab, CTRL)) == hash(KeyChord(K.Tab, CTRL))
    assert KeyMap.__doc__.startswith("Immediate-mode keybinding helper.")
