"""The layout UI in the App's real window under Xvfb, driven by X input (xdotool): a tab dropped
onto another pane, and typing into a text tile whose text the application replaces. (The
annotator's gestures among the layout's: test_annotator_x_input.py.)"""
import pytest

from quiltra.app import App
from quiltra.core.blueprint import Blueprint, LayoutH, Tabs, TextTile

from x_desk import make_desk, needs_x  # noqa: F401  (fixture)

pytestmark = needs_x


def test_a_dropped_tab_keeps_its_target_pane_active(make_desk):
    desk = make_desk(Blueprint(TextTile(id="a", title="Alpha", content="a"), TextTile(id="b", title="Beta", content="b"),
                               TextTile(id="c", title="Gamma", content="c"),
                               layout=LayoutH(Tabs("a", "b"), Tabs("c"))))
    src, dst = desk.region(("first",)), desk.region(("second",))
    x0, x1 = src.tab_bounds[1]
    desk.move((x0 + x1) / 2, src.tabbar_rect.y + src.tabbar_rect.h / 2)   # the Beta tab
    desk.press()
    desk.move((x0 + x1) / 2 + 20, src.tabbar_rect.y + 40)                 # past the drag threshold
    assert desk.app.ui._layout_ctl.drag is not None
    desk.move(dst.rect.x + dst.rect.w / 2, dst.rect.y + dst.rect.h / 2)   # the middle of Gamma's pane
    desk.release(settle=False)
    assert desk.app._redraw_requested        # the drop asks for the frame that shows it
    seen = []
    for _ in range(4):
        seen.append(desk.app.ui.get_active_tile_id())
        desk.frames()
    assert seen == ["b"] * 4
    ids = desk.app.ui.get_runtime_layout().tile_id_by_entity
    assert [ids[e] for e in desk.app.ui.get_runtime_layout().node.second.tabs] == ["c", "b"]


def text_desk(make_desk, content, calls):
    desk = make_desk(Blueprint(TextTile(id="t", title="Text", content=content, read_only=False, on_change=calls.append),
                               layout=Tabs("t")))
    r = desk.region(()).rect
    desk.move(r.x + r.w / 2, r.y + r.h / 2)      # below the text: the caret goes to its end
    desk.press()
    desk.release()
    return desk, desk.app.text_tile("t")


@pytest.mark.parametrize("start, new, want", [
    ("😀 smile", "😀😀 big", "😀😀 bigk"),
    ("ab", "e\u0301e\u0301zz", "e\u0301e\u0301kzz"),
    ("ab", "日本語", "日本k語"),
    ("ab", "\u1112\u1161\u11ab\u1100\u116e\u11a8\u110b\u1165",       # 한국어 written as jamo
     "\u1112\u1161\u11ab\u1100\u116e\u11a8k\u110b\u1165"),
])
def test_typing_after_the_app_replaced_the_text_lands_where_the_caret_was(make_desk, start, new, want):
    calls = []
    desk, cmp = text_desk(make_desk, start, calls)
    desk.type("x", lambda: cmp.content == start + "x")
    desk.type("key:BackSpace", lambda: cmp.content == start)
    App.set_text_tile("t", new)
    desk.frames(3)
    desk.type("k", lambda: cmp.content != new)
    assert cmp.content == want and calls == [start + "x", start, want]


def test_ctrl_z_after_the_app_replaced_the_text_keeps_the_apps_text(make_desk):
    calls = []
    desk, cmp = text_desk(make_desk, "", calls)
    desk.type("first text", lambda: cmp.content == "first text")
    App.set_text_tile("t", "APP")
    desk.frames(3)
    seen = len(calls)
    desk.type("key:ctrl+z ctrl+z exclam", lambda: cmp.content != "APP")
    assert cmp.content == "APP!" and calls[seen:] == ["APP!"]
    desk.type("key:ctrl+z", lambda: cmp.content != "APP!")
    assert cmp.content == "APP" and calls[seen:] == ["APP!", "APP"]
