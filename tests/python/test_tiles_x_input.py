"""The layout UI in the App's real window under Xvfb, driven by X input (xdotool): a tab dropped
onto another pane, typing into a text tile whose text the application replaces, and the "Browse"
buttons of the pickers and of the node editor with and without a dialog program. (The annotator's
gestures among the layout's: test_annotator_x_input.py.)"""
import pytest

from quiltra.app import App
from quiltra.core.blueprint import Blueprint, LayoutH, Tabs, TextTile, WidgetTile
from quiltra.node_editor.widget import NodeGraphEditor
from quiltra.widgets.basic import DirectoryPicker, FilePicker

from x_desk import drawn, make_desk, needs_x  # noqa: F401  (fixture)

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


def spot(text, nth=0):
    """Where to click the nth drawn `text`: a run of its own, or the first or last item of a
    row's run (the items of one row are drawn as one run), a few pixels inside its outer end."""
    spots = []
    for t, x, y, w, h in drawn():
        if t == text:
            spots.append((x + w / 2, y + h / 2))
        elif t.startswith(text + " "):
            spots.append((x + 6, y + h / 2))
        elif t.endswith(" " + text):
            spots.append((x + w - 6, y + h / 2))
    return spots[nth]


def click(desk, at):
    desk.move(*(spot(at) if isinstance(at, str) else at))
    desk.press()
    desk.release()


def stand_in_zenity(folder):
    """A zenity that notes its arguments and answers as a user who picks a path would."""
    folder.mkdir()
    log = folder / "calls.txt"
    prog = folder / "zenity"
    prog.write_text(f"""#!/bin/sh
printf '%s\\n' "$*" >> '{log}'
case " $* " in
  *" --directory "*) echo /picked/folder ;;
  *" --save "*) echo /picked/saved.json ;;
  *"--title=Load graph"*) echo /picked/graph.json ;;
  *) echo /picked/opened.txt ;;
esac
""")
    prog.chmod(0o755)
    return log


def texts():
    return [t for t, *_ in drawn()]


def shown(text):
    return any(text in t for t in texts())


def test_browse_clicks_without_and_with_a_dialog_program(make_desk, tmp_path, monkeypatch):
    log = stand_in_zenity(tmp_path / "bin")
    (tmp_path / "empty").mkdir()
    desk = make_desk(Blueprint(WidgetTile(id="w", title="Files", widgets=[
        FilePicker("Input", "in"), DirectoryPicker("Output", "out"), NodeGraphEditor(show_inspector=False)]),
        layout=Tabs("w")))
    state = App.get_state("w")
    def toolbar():
        return next(r for r in drawn() if r[0].startswith("M Home "))
    # "Tools" ends the toolbar's run until a status line is drawn after it
    tools_dx = spot("Tools")[0] - toolbar()[1]

    def tools(item):
        if not shown("Export JSON"):                           # the menu is closed
            _, x, y, w, h = toolbar()
            click(desk, (x + tools_dx, y + h / 2))
        click(desk, item)
        desk.frames()                                          # a status shows from the next frame

    monkeypatch.setenv("PATH", str(tmp_path / "empty"))      # neither zenity nor kdialog
    missing = "No file dialog program found: install zenity or kdialog."
    click(desk, spot("Browse", 0))
    click(desk, spot("Browse", 1))
    assert state["in__file_dialog_error"] == state["out__file_dialog_error"] == missing
    assert texts().count(missing) == 2                         # the pickers' red lines
    assert state["in"] == state["out"] == ""
    for button in ("Browse Load", "Browse Save"):
        tools("Export JSON")                                   # another status first
        assert shown("Exported to clipboard.")
        tools(button)
        assert shown("DialogUnavailableError: " + missing), (button, texts())
        assert shown("graph.json")                             # the path field is as it was
    click(desk, spot("Input"))                                 # a click beside the menu closes it
    assert not shown("Export JSON")

    monkeypatch.setenv("PATH", str(tmp_path / "bin"))          # a dialog program that answers
    click(desk, spot("Browse", 0))
    click(desk, spot("Browse", 1))
    assert (state["in"], state["out"]) == ("/picked/opened.txt", "/picked/folder")
    assert missing not in texts() and "in__file_dialog_error" not in state and "out__file_dialog_error" not in state
    tools("Browse Load")
    assert shown("/picked/graph.json")                         # in the editor's path field
    tools("Browse Save")
    assert shown("/picked/saved.json")
    calls = log.read_text().splitlines()
    assert [c.split()[:2] for c in calls] == [["--file-selection", "--title=Select"],
                                              ["--file-selection", "--title=Select"],
                                              ["--file-selection", "--title=Load"],
                                              ["--file-selection", "--title=Save"]]
    assert "--directory" in calls[1] and "--save" in calls[3] and "--file-filter=Graph JSON | *.json" in calls[2]
