"""ListEditor drawn in real headless Dear ImGui frames."""
import dataclasses
import threading

import pytest

from quiltra.core.actions import AppActions
from quiltra.widgets.base import WidgetRenderContext, render_widget
from quiltra.widgets.basic import Text
from quiltra.widgets.list_editor import ListEditor

from imgui_frames import frames  # noqa: F401  (fixture)


class Row:
    """An item that notes where its row is drawn: the cursor in column 0 when its text is taken,
    and the last item then (the previous row's remove button)."""

    def __init__(self, name, seen):
        self.name, self.seen = name, seen

    def __str__(self):
        im = self.seen["imgui"]
        if im.GetCurrentContext() is not None and self.seen.get("in_frame"):
            c, lo, hi = im.GetCursorScreenPos(), im.GetItemRectMin(), im.GetItemRectMax()
            self.seen[self.name] = (c.y, (lo.x, lo.y, hi.x, hi.y))
        return self.name


class Editor:
    def __init__(self, frames, editor, items=None, state=None):
        self.fr = frames
        self.editor = editor
        self.state = {} if state is None else state
        self.redraws = 0
        self.actions = AppActions(request_redraw=self._redraw, reset_layout=lambda: None, set_theme=lambda n: None)
        self.seen = {"imgui": frames.imgui}
        if items is not None:
            self.state[editor.key] = [Row(n, self.seen) for n in items]

    def _redraw(self):
        self.redraws += 1

    def draw(self):
        ctx = WidgetRenderContext(imgui=self.fr.imgui, theme=None, tile_id="t", entity=2, available=(800.0, 600.0),
                                  state=self.state, actions=self.actions)
        self.seen["in_frame"] = True
        try:
            render_widget(self.editor, ctx)
        finally:
            self.seen["in_frame"] = False

    def frame(self):
        return self.fr.frame(self.draw)

    def _row(self, i):
        """(checkbox centre, remove button centre) of row i, from what the rows noted."""
        items = self.state[self.editor.key]
        self.frame()  # a new table settles its column widths in its first frame
        self.frame()
        y = self.seen[items[i].name][0]
        probe = items[1] if len(items) > 1 else None
        bx0, by0, bx1, by1 = self.seen[probe.name][1]
        h = by1 - by0
        spacing = self.fr.imgui.GetStyle().ItemSpacing.x
        return (bx0 - spacing - h / 2, y + h / 2), ((bx0 + bx1) / 2, y + h / 2)

    def tick(self, i):
        self.fr.click(*self._row(i)[0], self.draw)

    def remove(self, i):
        self.fr.click(*self._row(i)[1], self.draw)


def test_push_merges_at_the_next_render(frames):
    for dedupe, expected in [(True, ["b", "a"]), (False, ["b", "a", "a", "b"])]:
        ed = Editor(frames, ListEditor(dedupe=dedupe), state={"items": ["b"]})
        ed.editor.push(["a", "a", "b"])
        assert ed.state["items"] == ["b"] and ed.redraws == 0
        ed.frame()
        assert ed.state["items"] == expected and ed.redraws == 1
        ed.frame()
        assert ed.redraws == 1


def test_dedupe_compares_text_forms_and_keeps_the_objects(frames):
    ed = Editor(frames, ListEditor(), state={"items": ["1"]})
    ed.editor.push([1])
    ed.frame()
    assert ed.state["items"] == ["1"] and ed.redraws == 1
    ed.editor.push([2])
    ed.frame()
    assert ed.state["items"] == ["1", 2] and type(ed.state["items"][1]) is int
    assert "2" in frames.texts()


def test_push_of_a_string_queues_its_characters():
    ed = ListEditor()
    ed.push("abc")
    assert ed._pending == ["a", "b", "c"]
    assert ed != ListEditor() and "_pending" not in repr(ed)
    with pytest.raises(TypeError):
        hash(ed)


def test_concurrent_pushes_are_each_taken_once(frames):
    ed = Editor(frames, ListEditor(dedupe=False))
    n_threads, per_thread = 4, 500
    start = threading.Barrier(n_threads + 1)

    def pusher(t):
        start.wait()
        for i in range(per_thread):
            ed.editor.push([(t, i)])

    threads = [threading.Thread(target=pusher, args=(t,)) for t in range(n_threads)]
    for th in threads:
        th.start()
    start.wait()
    while any(th.is_alive() for th in threads):
        ed.frame()
    for th in threads:
        th.join()
    ed.frame()
    items = ed.state["items"]
    assert len(items) == n_threads * per_thread and len(set(items)) == len(items)


def test_missing_entry_is_created(frames):
    ed = Editor(frames, ListEditor())
    ed.frame()
    assert ed.state == {"items": []}
    assert "Count: 0" in frames.texts()  # the run of drawn text starts at its first glyph


@pytest.mark.parametrize("foreign", [("a", "b"), None, "ab", {"a": 1}])
def test_a_value_that_is_not_a_list_is_replaced_by_an_empty_list(frames, foreign):
    ed = Editor(frames, ListEditor(), state={"items": foreign})
    ed.editor.push(["c"])
    ed.frame()
    ed.frame()
    assert ed.state == {"items": ["c"]} and ed.editor._pending == []
    assert frames.texts() == ["Clear", "Count: 1", "Item", "c", "-"]


def test_storing_none_resets_the_list_and_pushes_keep_being_taken(frames):
    ed = Editor(frames, ListEditor(), items=["a", "b"], state={"items__selected": 1})
    ed.frame()
    ed.state["items"] = None
    for i in range(200):
        ed.editor.push([f"n{i}"])
        ed.frame()
        assert ed.editor._pending == []
    assert ed.state["items"] == [f"n{i}" for i in range(200)]


def test_header_and_clear_row_visibility(frames):
    ed = Editor(frames, ListEditor(show_header=True, header_text="", show_clear=False), items=["x"])
    ed.frame()
    ed.frame()
    assert frames.texts() == ["Item", "x", "-"]
    ed = Editor(frames, ListEditor(header_text="Files", clear_label="Wipe", table_col_label="Name"), items=["x"])
    ed.frame()
    ed.frame()
    assert frames.texts() == ["Files", "Wipe", "Count: 1", "Name", "x", "-"]


# An embedded NUL does not end a drawn text: the editor draws what Text draws for it.
@pytest.mark.parametrize("editor, state, text", [
    (ListEditor(header_text="x\x00y"), {}, "x\x00y"),
    (ListEditor(), {"items": ["x\x00y"]}, "x\x00y"),
])
def test_nul_does_not_end_drawn_text(frames, editor, state, text):
    Editor(frames, Text(text)).frame()
    [whole] = frames.texts()
    ed = Editor(frames, editor, state=state)
    ed.frame()
    ed.frame()  # a new table settles its column widths in its first frame
    assert whole in frames.texts()


def test_clear_empties_in_place_and_drops_the_selection(frames):
    ed = Editor(frames, ListEditor(), state={"items": [], "items__selected": 0})
    items = ed.state["items"]
    ed.fr.click_text("Clear", ed.draw)
    assert ed.state == {"items": []} and ed.state["items"] is items and ed.redraws == 1


def test_single_selection(frames):
    picked = []
    ed = Editor(frames, ListEditor(on_select=picked.append), items=["a", "b", "c"])
    ed.state["items__selected"] = 5          # out of range: ticks nothing, stays
    ed.frame()
    assert ed.state["items__selected"] == 5
    ed.remove(1)                             # shifts the out-of-range index too
    assert ed.state["items__selected"] == 4 and [str(i) for i in ed.state["items"]] == ["a", "c"]
    ed.tick(0)
    assert ed.state["items__selected"] == 0 and [str(p) for p in picked] == ["a"]
    ed.tick(0)                               # unticking removes the entry and reports nothing
    assert "items__selected" not in ed.state and len(picked) == 1


@pytest.mark.parametrize("selected, removed, after", [(2, 2, None), (2, 0, 1), (2, 3, 2), (True, 0, 0)])
def test_single_selection_follows_removals(frames, selected, removed, after):
    gone, picked = [], []
    ed = Editor(frames, ListEditor(on_remove=gone.append, on_select=picked.append), items=["a", "b", "c", "d"])
    ed.state["items__selected"] = selected
    ed.remove(removed)
    assert ed.state.get("items__selected") == after
    assert [str(g) for g in gone] == ["abcd"[removed]] and picked == []


@pytest.mark.parametrize("selected, removed, after", [([0, 2, 3], 2, [0, 2]), ([2], 2, None), ([5, "x", 1], 0, [0, 4])])
def test_multi_selection_follows_removals(frames, selected, removed, after):
    ed = Editor(frames, ListEditor(multi_select=True), items=["a", "b", "c", "d"])
    ed.state["items__selected"] = selected
    ed.remove(removed)
    assert ed.state.get("items__selected") == after


def test_multi_selection_clicks(frames):
    picked = []
    ed = Editor(frames, ListEditor(multi_select=True, on_select=picked.append), items=list("abcde"))
    ed.state["items__selected"] = 1          # a bare integer counts as one selected row
    ed.tick(3)
    assert ed.state["items__selected"] == [1, 3] and [[str(x) for x in p] for p in picked] == [["b", "d"]]
    ed.tick(1)
    assert ed.state["items__selected"] == [3] and [str(x) for x in picked[-1]] == ["d"]
    ed.tick(3)
    assert "items__selected" not in ed.state and len(picked) == 2


def test_multi_selection_payload_skips_out_of_range(frames):
    picked = []
    ed = Editor(frames, ListEditor(multi_select=True, on_select=picked.append), items=list("abc"))
    ed.state["items__selected"] = [1, "x", 7]
    ed.tick(0)
    assert ed.state["items__selected"] == [0, 1, 7]
    assert [str(x) for x in picked[0]] == ["a", "b"]


@pytest.mark.parametrize("key, selected_key, sel", [("items", "", "items__selected"), (3, None, "3__selected"),
                                                    ("items", "mine", "mine")])
def test_selection_key(frames, key, selected_key, sel):
    ed = Editor(frames, ListEditor(key=key, selected_key=selected_key), items=["a", "b"])
    ed.tick(1)
    assert ed.state[sel] == 1


def test_items_reach_callbacks_as_objects(frames):
    gone = []
    ed = Editor(frames, ListEditor(on_remove=gone.append), items=["a", "b"])
    first = ed.state["items"][0]
    ed.remove(0)
    assert gone == [first] and ed.redraws >= 1


def test_failing_row_leaves_imgui_stacks_balanced(frames):
    class Bad:
        def __str__(self):
            raise ValueError("no text")

    ed = Editor(frames, ListEditor(), state={"items": ["ok", Bad()]})
    out = []

    def draw():
        before = frames.stacks()
        with pytest.raises(ValueError, match="no text"):
            ed.draw()
        out.append((before, frames.stacks()))

    frames.frame(draw)
    before, after = out[0]
    assert after == before
