import os

import pytest

from quiltra.tiles.text_tile import TextTileCmp, build_text_tile, render_text_tile
from tiles_helpers import Reports, build_tile, render_ctx
from imgui_frames import frames  # noqa: F401
from child import run_child


@pytest.mark.parametrize("props, content, read_only", [
    ({"content": "c", "text": "t"}, "c", True),
    ({"text": "t"}, "t", True),
    ({}, "", True),
    ({"content": None}, "None", True),
    ({"content": 5, "read_only": 0}, "5", False),
    ({"read_only": ""}, "", False),
    ({"read_only": []}, "", False),
    ({"read_only": "yes"}, "", True),
])
def test_build_reads_props(props, content, read_only):
    world, e = build_tile(build_text_tile, props)
    cmp = world.try_get(e, TextTileCmp)
    assert (cmp.content, cmp.read_only, cmp.on_change) == (content, read_only, None)


def test_no_component_draws_nothing(frames):
    world, _ = build_tile(build_text_tile)
    frames.frame(lambda: render_text_tile(render_ctx(world, 99, frames.imgui)))
    assert frames.texts() == []


def test_read_only_text_is_never_a_format_string(frames):
    world, e = build_tile(build_text_tile, {"content": "100% %s %n %d done"})
    frames.frame(lambda: render_text_tile(render_ctx(world, e, frames.imgui)))
    assert "100% %s %n %d done" in frames.texts()


def editor(frames, props, **ctx_kw):
    world, e = build_tile(build_text_tile, dict(props, read_only=False))
    cmp = world.try_get(e, TextTileCmp)
    ctx = render_ctx(world, e, frames.imgui, **ctx_kw)
    draw = lambda: render_text_tile(ctx)
    frames.frame(draw)
    frames.click(150, 100, draw)  # focus the editor that fills the tile
    return cmp, ctx, draw


def test_typing_updates_content_and_calls_back_with_the_signature_it_has(frames):
    one, two = [], []
    cmp, ctx, draw = editor(frames, {"content": "ab", "on_change": one.append})
    frames.type_text("x", draw)
    assert cmp.content.endswith("x") and len(cmp.content) == 3
    assert one == [cmp.content]
    cmp.on_change = lambda c, text: two.append((c, text))
    frames.type_text("y", draw)
    assert two == [(ctx, cmp.content)] and len(one) == 1


HAN, GUK, EO = "\u1112\u1161\u11ab", "\u1100\u116e\u11a8", "\u110b\u1165"   # 한국어 in jamo
ENGLAND = "\U0001f3f4\U000e0067\U000e0062\U000e0065\U000e006e\U000e0067\U000e007f"


@pytest.mark.parametrize("start, typed, select_all, new, more, want", [
    ("hello", "x", False, "new text", "Y", "new teYxt"),  # the caret stays where it was
    ("hello", "x", False, "ab", "Z", "abZ"),              # ... or at the end of a shorter text
    # ... counted in characters, not in the bytes of their UTF-8
    ("a", "é", False, "éé", "x", "ééx"),
    ("", "😀 smile", False, "😀😀 big", "k", "😀😀 bigk"),
    ("", "ab", False, "日本語", "k", "日本k語"),
    # ... where a character is a letter with its marks, a flag, an emoji with its modifier or
    # joined to the next one, a CR LF
    ("", "ab", False, "e\u0301e\u0301zz", "k", "e\u0301e\u0301kzz"),
    ("", "ab", False, "🇯🇵🇫🇷🇩🇪", "k", "🇯🇵🇫🇷k🇩🇪"),
    ("", "a", False, "👍🏽👍", "k", "👍🏽k👍"),
    ("", "a", False, "👩\u200d👧x", "k", "👩\u200d👧kx"),
    ("", "a", False, "\r\nz", "k", "\r\nkz"),
    # ... in Unicode's characters (extended grapheme clusters): Hangul written as jamo (as some
    # systems write file names), a tag flag (England), Thai SARA AM, the Arabic number sign with
    # the digit after it
    ("", "a", False, HAN + GUK + EO, "k", HAN + "k" + GUK + EO),
    ("", "ab", False, HAN + GUK + EO, "k", HAN + GUK + "k" + EO),
    ("", "a", False, ENGLAND + ENGLAND + "x", "k", ENGLAND + "k" + ENGLAND + "x"),
    ("", "a", False, "\u0e01\u0e33\u0e02", "k", "\u0e01\u0e33k\u0e02"),
    ("", "a", False, "\u0600123", "k", "\u06001k23"),
    ("", "ab", False, "x\u0600\u0661\u0662", "k", "x\u0600\u0661k\u0662"),
    ("hello", "", True, "new text", "Z", "Zext"),         # the selection is kept as far as it goes
    ("ab", "", True, "日本語", "Z", "Z語"),                # ... by character too
    ("abc", "", True, "e\u0301e\u0301e\u0301x", "Z", "Zx"),
    ("abc", "", True, HAN + ENGLAND + "\u0e01\u0e33x", "Z", "Zx"),
])
def test_new_content_while_the_user_edits_wins(frames, start, typed, select_all, new, more, want):
    # The active editor used to write its own text back over the application's in the next
    # frame, and report it through on_change as if the user had typed it.
    calls = []
    cmp, ctx, draw = editor(frames, {"content": start, "on_change": calls.append})
    frames.type_text(typed, draw)
    if select_all:
        K = frames.imgui.Key
        frames.key(K.A, draw, mods=(K.Mod_Ctrl,))
    seen = list(calls)
    cmp.content = new
    frames.frames(3, draw)
    assert cmp.content == new and calls == seen
    frames.type_text(more, draw)
    assert cmp.content == want and calls == seen + [want]


@pytest.mark.parametrize("keys, edits", [
    (["^Z"], []),                        # nothing to undo in the new text
    (["^Z", "^Z", "^Y"], []),
    (["Escape"], []),                    # nor an earlier text to go back to
    (["!", "^Z"], ["APP!", "APP"]),      # the new text's own steps undo and redo as before
    (["!", "^Z", "^Y"], ["APP!", "APP", "APP!"]),
    (["!", "Escape"], ["APP!", "APP"]),
])
def test_new_content_while_the_user_edits_starts_a_new_history(frames, keys, edits):
    # Ctrl+Z used to bring back the user's text from before the application's, and Escape the
    # text the edit began with, each reported through on_change as an edit.
    calls = []
    cmp, ctx, draw = editor(frames, {"content": "", "on_change": calls.append})
    frames.type_text("first", draw)
    frames.type_text(" text", draw)
    cmp.content = "APP"
    frames.frames(2, draw)
    K = frames.imgui.Key
    for key in keys:
        if key.startswith("^"):
            frames.key(getattr(K, key[1:]), draw, mods=(K.Mod_Ctrl,))
        elif key == "Escape":
            frames.key(K.Escape, draw)
        else:
            frames.type_text(key, draw)
    frames.frames(2, draw)
    assert calls == ["first", "first text"] + edits
    assert cmp.content == (edits[-1] if edits else "APP")


def test_a_large_paste_is_kept_whole(frames):
    cmp, _, draw = editor(frames, {"content": ""})
    big = "é" * 6000 + "漢" * 3000  # far beyond the initial 4096-byte buffer
    frames.type_text(big, draw)
    assert cmp.content == big


def test_text_with_nul_is_shown_whole_and_never_written_back(frames):
    calls = []
    cmp, _, draw = editor(frames, {"content": "before\x00after", "on_change": calls.append})
    frames.frames(3, draw)
    frames.type_text("z", draw)
    assert cmp.content == "before\x00after" and calls == []


@pytest.mark.parametrize("read_only", [True, False])
def test_text_utf8_cannot_hold_is_drawn_and_kept_until_edited(frames, read_only):
    name = os.fsdecode(b"caf\xe9.txt")                     # a lone surrogate, as os.fsdecode gives
    calls = []
    world, e = build_tile(build_text_tile, {"content": name, "read_only": read_only, "on_change": calls.append})
    cmp = world.try_get(e, TextTileCmp)
    draw = lambda: render_text_tile(render_ctx(world, e, frames.imgui))
    frames.frames(3, draw)
    assert "caf?.txt" in frames.texts()                     # U+FFFD, drawn as the test font's fallback
    assert cmp.content is name and calls == []
    if read_only:
        return
    frames.click(150, 100, draw)
    frames.type_text("x", draw)
    assert "\ufffd" in cmp.content and cmp.content.endswith("x") and calls == [cmp.content]


def test_non_string_content_is_stored_as_text_once(frames):
    calls = []
    world, e = build_tile(build_text_tile, {"read_only": False, "on_change": calls.append})
    cmp = world.try_get(e, TextTileCmp)
    cmp.content = 42
    draw = lambda: render_text_tile(render_ctx(world, e, frames.imgui))
    frames.frames(2, draw)
    assert cmp.content == "42" and calls == ["42"]


def test_a_failing_callback_runs_once_is_reported_once_and_drawing_goes_on(frames):
    calls = []

    def bad(text):
        calls.append(text)
        raise TypeError("inside the callback")

    reports = Reports()
    cmp, ctx, draw = editor(frames, {"content": "", "on_change": bad}, dispatcher=reports)
    frames.type_text("a", draw)
    frames.type_text("b", draw)
    assert calls == ["a", "ab"]                 # never retried with (ctx, text)
    assert cmp.content == "ab"
    assert [str(e) for e in reports.errors] == ["inside the callback"]  # same failure: reported once
    assert "on_change: TypeError: inside the callback" in frames.texts()
    cmp.on_change = calls.append
    frames.type_text("c", draw)
    frames.frame(draw)
    assert "on_change: TypeError: inside the callback" not in frames.texts()


def test_editor_fills_the_tile_and_leaves_stacks_balanced(frames):
    world, e = build_tile(build_text_tile, {"read_only": False})
    seen = {}

    def draw():
        before = frames.stacks()
        render_text_tile(render_ctx(world, e, frames.imgui, size=(300.0, 200.0)))
        seen["size"] = tuple(frames.imgui.GetItemRectSize())
        seen["balanced"] = frames.stacks() == before
    frames.frames(2, draw)
    assert seen == {"size": (300.0, 200.0), "balanced": True}


WORDS = "the quick brown fox jumps over the lazy dog, again and again; "
WRAPPED_TEXTS = {
    "paragraphs": (WORDS * 12 + "\n\n" + WORDS * 5 + "\n") * 30,
    "leading and trailing blanks": ("   indented line " + WORDS * 3 + "    \n\tafter a tab\n") * 40,
    "a word longer than the row": ("x" * 700 + " tail\n") * 20,
    "one glyph wider than the row": "WWW\n" * 50,
    "multibyte": ("é漢字 " * 120 + "\n") * 20,
    "crlf": (WORDS * 4 + "\r\n") * 40,
    "empty": "",
    "only newlines": "\n" * 300,
    "no final newline": "one\ntwo\nthree",
}


@pytest.mark.parametrize("size", [(300.0, 200.0), (12.0, 200.0)], ids=["tile", "narrow"])
@pytest.mark.parametrize("text", WRAPPED_TEXTS.values(), ids=WRAPPED_TEXTS.keys())
def test_read_only_text_shows_what_wrapped_text_shows_at_every_scroll(frames, text, size):
    imgui = frames.imgui
    world, e = build_tile(build_text_tile, {"content": text})
    tile = lambda: render_text_tile(render_ctx(world, e, imgui, size=size))

    def wrapped(scroll=None):
        # Dear ImGui's own wrapped text, in the very window the tile draws in.
        imgui.PushID(e)
        imgui.BeginChild("##text_scroll", imgui.Vec2(*size), 0, 0)
        if scroll is not None:
            imgui.SetScrollY(scroll)
        imgui.PushTextWrapPos(0.0)
        imgui.TextUnformatted(text)
        imgui.PopTextWrapPos()
        imgui.EndChild()
        imgui.PopID()

    for scroll in (0.0, 333.0, 1e9):
        frames.frames(2, lambda: wrapped(scroll))
        expected = frames.drawn()
        frames.frame(tile)
        assert frames.drawn() == expected


READ_ONLY_CHILD = """
    from imgui_frames import Frames
    from tiles_helpers import build_tile, render_ctx
    from quiltra.tiles.text_tile import build_text_tile, render_text_tile
    fr = Frames()
    text = {text}
    world, e = build_tile(build_text_tile, {{"content": text}})
    draw = lambda: render_text_tile(render_ctx(world, e, fr.imgui, size=(600.0, 400.0)))
    fr.frames(3, draw)
    texts = fr.texts()
    print("=>", (texts or [""])[0][:20], len(texts) < 40)
"""


@pytest.mark.parametrize("text, first", [
    ('"".join(f"log line {i:08d} " + "x" * 60 + chr(10) for i in range(700_000))', "log line 00000000 xx"),
    ('"word " * 10_000_000', "word word word word "),
    ('chr(10) * 50_000_000 + "end"', ""),
])
def test_a_read_only_text_of_50_mb_draws_in_little_memory(tmp_path, text, first):
    # A frame reserved about 100 bytes of vertices for every character of the text: 5 GB here.
    done = run_child(READ_ONLY_CHILD.format(text=text), cwd=tmp_path, address_space=3 << 30, timeout=300)
    assert done.returncode == 0, done.stderr[-800:]
    assert [line[3:] for line in done.stdout.splitlines() if line.startswith("=> ")] == [f"{first} True"]


def test_read_only_rows_follow_a_changed_text_of_the_same_length(frames):
    world, e = build_tile(build_text_tile, {"content": "xx\nyy"})
    cmp = world.try_get(e, TextTileCmp)
    draw = lambda: render_text_tile(render_ctx(world, e, frames.imgui))
    frames.frame(draw)
    assert frames.texts() == ["xx", "yy"]
    cmp.content = "x\nyyy"
    frames.frame(draw)
    assert frames.texts() == ["x", "yyy"]


TOO_LONG_TEXT = "Shown read-only: too long to edit (over 10,000,000 characters)."
TOO_LONG_LINE = "Shown read-only: a line is too long to edit (over 10,000 characters)."


def after_notice(shown, notice):
    """The texts drawn after `notice` (wrapped over the first few), or None when it leads none."""
    for k in range(1, 4):
        if " ".join(shown[:k]) == notice:
            return shown[k:]
    return None


@pytest.mark.parametrize("text, notice", [
    ("x" * 10_000, None),
    ("x" * 10_001, TOO_LONG_LINE),
    ("short\n" + "漢" * 10_000 + "\nshort", None),          # the bound counts characters, not bytes
    ("short\n" + "漢" * 10_001 + "\nshort", TOO_LONG_LINE),
    ("e\u0301" * 4_999 + "\r\n" + "x" * 9_999 + "\r\n", None),     # a CR is a character of its line
    (("y" * 99 + "\n") * 100_000, None),                     # 10,000,000 characters
    (("y" * 99 + "\n") * 100_000 + "y", TOO_LONG_TEXT),
], ids=["line at the bound", "line over", "wide line at the bound", "wide line over", "crlf at the bound",
        "text at the bound", "text over"])
def test_a_text_too_long_for_the_editor_is_shown_read_only_with_a_notice(frames, text, notice):
    calls = []
    cmp, _, draw = editor(frames, {"content": text, "on_change": calls.append})
    shown = frames.texts()
    frames.type_text("z", draw)
    if notice is None:
        assert len(cmp.content) == len(text) + 1 and calls == [cmp.content]
        assert after_notice(shown, TOO_LONG_LINE) is None and after_notice(shown, TOO_LONG_TEXT) is None
    else:
        assert cmp.content is text and calls == []
        world, e = build_tile(build_text_tile, {"content": text})   # the same text in a read-only tile
        frames.frame(lambda: render_text_tile(render_ctx(world, e, frames.imgui)))
        rest, plain = after_notice(shown, notice), frames.texts()
        assert rest and rest == plain[:len(rest)] and len(plain) < 60


def test_a_text_grown_past_the_bound_turns_read_only_and_back(frames):
    cmp, _, draw = editor(frames, {"content": "x" * 10_000})
    frames.type_text("z", draw)
    frames.frame(draw)
    assert after_notice(frames.texts(), TOO_LONG_LINE) and len(cmp.content) == 10_001
    cmp.content = "x" * 10
    frames.wait(1.0, draw)              # the next click is no double click
    frames.click(150, 100, draw)
    frames.type_text("z", draw)
    assert len(cmp.content) == 11 and after_notice(frames.texts(), TOO_LONG_LINE) is None


LONG_LINE_CHILD = """
    from imgui_frames import Frames
    from tiles_helpers import build_tile, render_ctx
    from quiltra.tiles.text_tile import TextTileCmp, build_text_tile, render_text_tile
    fr = Frames()
    text = {text}
    world, e = build_tile(build_text_tile, {{"content": text, "read_only": {read_only}}})
    ctx = render_ctx(world, e, fr.imgui, size=(600.0, 400.0))
    draw = lambda: render_text_tile(ctx)
    fr.frames(2, draw)
    fr.click(150, 100, draw)
    fr.type_text("z", draw)
    fr.frames(2, draw)
    texts = fr.texts()
    cmp = world.try_get(e, TextTileCmp)
    print("=>", (texts or [""])[0][:16], len(cmp.content) - len(text), len(texts) < 60)
"""


@pytest.mark.parametrize("text, read_only, want", [
    ('"x" * 10_000_000', False, "Shown read-only: 0 True"),
    ('"x" * 50_000_000', False, "Shown read-only: 0 True"),
    ('"x" * 10_000_000', True, "xxxxxxxxxxxxxxxx 0 True"),
    ('"x" * 50_000_000', True, "xxxxxxxxxxxxxxxx 0 True"),
    ('(("y" * 99 + chr(10)) * 100_000)[1:]', False, "yyyyyyyyyyyyyyyy 1 True"),   # editable up to the bound
])
def test_a_long_text_draws_and_edits_within_2_gib(tmp_path, text, read_only, want):
    # An editable tile with one long line ended the process (SIGSEGV): Dear ImGui's editor
    # reserved about 100 bytes of address space per character of a line in view, every frame.
    done = run_child(LONG_LINE_CHILD.format(text=text, read_only=read_only), cwd=tmp_path, address_space=2 << 30,
                     timeout=300)
    assert done.returncode == 0, done.stderr[-800:]
    assert [line[3:] for line in done.stdout.splitlines() if line.startswith("=> ")] == [want]
