"""The node editor's side panels in real headless frames: toolbar and tools menu, graph files,
the inspector with its parameter rows, and the palette."""
import json
import os
import re

import numpy as np
import pytest

import crossfiledialog
import imgui
from quiltra.node_editor import graph_io
from quiltra.node_editor.schema import NodeDefinition, NodeSchema, ParamSchema, PortSchema
from quiltra.node_editor.state import GraphState, Link, NodeInstance
from quiltra.node_editor.widget import NodeGraphEditor

from child import run_child, without_dac_override
from editor_frames import Actions, EditorTile, make_registry
from gl_window import x_window  # noqa: F401  (fixture)
from graph_builders import Graph
from hostile_paths import NODE_KINDS, hostile
from imgui_frames import frames  # noqa: F401  (fixture)


CHAR = 7.0


def where(fr, word, nth=0):
    """Centre of `word` inside the drawn runs (the default font is monospaced)."""
    hits = []
    for t, x, y, w, h in fr.drawn():
        start = 0
        while True:
            i = t.find(word, start)
            if i < 0:
                break
            end = i + len(word)
            if (i == 0 or t[i - 1] == " ") and (end == len(t) or t[end] == " "):
                # glyphs advance 7 pixels; the gaps between items share what is left
                spaces = t.count(" ")
                gap = (w - CHAR * (len(t) - spaces)) / spaces if spaces else CHAR
                def at(k):
                    sp = t[:k].count(" ")
                    return x + CHAR * (k - sp) + gap * sp
                hits.append(((at(i) + at(end)) / 2, y + h / 2))
            start = i + 1
    assert len(hits) > nth, f"{word!r} not drawn: {fr.texts()!r}"
    return hits[nth]


class Panels(EditorTile):
    def __init__(self, frames, **kw):
        kw.setdefault("show_toolbar", True)
        kw.setdefault("show_inspector", True)
        kw.setdefault("actions", Actions())
        super().__init__(frames, **kw)

    def press(self, word, nth=0):
        self.frame()
        x, y = where(self.fr, word, nth)
        self.click(x, y)
        self.frame()

    def tab(self, name):
        self.press(name)

    def select(self, node):
        self.frame()

        def pick():
            self.draw()
            with self.nodes_context() as imn:
                imn.ClearNodeSelection()
                imn.SelectNode(node.id)
        self.fr.frame(pick)
        self.frame(2)

    def load_from_toolbar(self, path):
        """Types `path` as the graph file and clicks Tools, then Load."""
        self.state[self.ed._nav_key(self.ctx(), "file_path")] = str(path)
        self.press("Tools")
        self.press("Load", 3)

    def close_popup(self):
        self.click(*self.canvas_point(500, 500))
        self.frame()

    def tools(self, item):
        self.press("Tools")
        self.press(item)


@pytest.fixture
def big(frames):
    frames.width, frames.height = 1200.0, 800.0
    frames.io.DisplaySize = imgui.Vec2(1200, 800)
    return frames


# ---- toolbar -----------------------------------------------------------------------------

def test_toolbar_wraps_when_the_row_is_full(big):
    ed = Panels(big, size=(300.0, 500.0))
    ed.frame(2)
    ys = {where(big, w)[1] for w in ("Home", "Tools")}
    assert len(ys) == 2                      # "Tools" did not fit after "Home": it starts a new row
    wide = Panels(big, size=(1100.0, 500.0), entity=6)
    big.frame(wide.draw)
    big.frame(wide.draw)
    assert where(big, "Home")[1] == where(big, "Tools")[1]


def test_undo_redo_and_paste_of_non_json_text(big):
    ed = Panels(big)
    ed.frame()
    ed.add("src", (20, 20))
    ed.commit()
    ed.press("Undo")
    assert ed.st.nodes == {}
    ed.press("Redo")
    assert len(ed.st.nodes) == 1
    imgui.SetClipboardText("this is { not json")
    ed.press("Paste")                        # the frame completes; the failure is the status
    assert ed.status().startswith("Paste") or "JSONDecodeError" in ed.status()
    assert len(ed.st.nodes) == 1


def test_export_import_clear_are_one_undo_step_each(big):
    ed = Panels(big)
    ed.frame()
    a = ed.add("src", (20, 20), k=2.5)
    ed.add("sink", (260, 20))
    ed.commit()
    ed.tools("Export JSON")
    text = imgui.GetClipboardText()
    payload = json.loads(text)
    assert list(payload) == ["schema_version", "graph_version", "graph"]
    ed.tools("Clear Graph")
    assert ed.st.nodes == {} and ed.status() == "Cleared."
    assert (ed.st.next_node_id, ed.st.next_attr_id, ed.st.next_link_id) == (1, 100, 1000)
    ed.press("Undo")                         # the cleared graph comes back
    assert sorted(ed.st.nodes) == sorted([a.id, a.id + 1])
    ed.add("note", (0, 0))                   # an uncommitted edit is not lost by an import either
    ed.tools("Import JSON")
    assert ed.status() == "Imported from clipboard."
    assert ed.st.nodes[a.id].params["k"] == 2.5 and len(ed.st.nodes) == 2
    ed.press("Undo")
    assert len(ed.st.nodes) == 3
    imgui.SetClipboardText("[1, 2]")
    ed.press("Redo")
    before = ed.st
    ed.tools("Import JSON")
    assert ed.status() == "ValueError: Graph file must be a JSON object/dict"
    assert ed.st is before


def test_save_then_open_a_graph_file_from_the_toolbar(big, tmp_path):
    ed = Panels(big)
    ed.frame()
    a = ed.add("src", (20, 20), k=7.25)
    ed.commit()
    path = tmp_path / "g.json"
    crossfiledialog._reset()
    crossfiledialog._queue_answer(str(path) + "  ")   # blanks around a path are no part of it
    ed.press("Tools")
    ed.press("Browse")
    ed.press("Save", 1)
    assert ed.status() == f"Saved: {path}"
    assert json.loads(path.read_text())["graph"]["nodes"][0]["params"]["k"] == 7.25
    ed.st.nodes[a.id].params["k"] = 1.0
    ed.press("Load", 3)
    assert ed.status() == f"Loaded: {path}"
    assert ed.st.nodes[a.id].params["k"] == 7.25
    ed.close_popup()
    ed.press("Undo")                        # the graph the file replaced is one step back
    assert ed.st.nodes[a.id].params["k"] == 1.0
    path.write_text("{ broken")
    ed.press("Tools")
    ed.press("Load", 3)
    assert ed.status().startswith("JSONDecodeError")
    assert ed.st.nodes[a.id].params["k"] == 1.0


def test_toolbar_save_removes_what_killed_saves_left(big, tmp_path):
    path = tmp_path / "g.json"
    (tmp_path / ".g.json.4242.0badf00d.tmp").write_text("{half")       # a save killed part-way
    (tmp_path / ".g.json.4242.0badf00d.tmp.keep").write_text("mine")   # not ours
    ed = Panels(big)
    ed.frame()
    ed.add("src", (20, 20), k=7.25)
    ed.commit()
    ed.state[ed.ed._nav_key(ed.ctx(), "file_path")] = str(path)
    ed.press("Tools")
    ed.press("Save", 1)
    assert ed.status() == f"Saved: {path}"
    assert sorted(p.name for p in tmp_path.iterdir()) == [".g.json.4242.0badf00d.tmp.keep", "g.json"]


@pytest.mark.parametrize("kind", NODE_KINDS)
@pytest.mark.parametrize("button, nth", [("Save", 1), ("Load", 3)])
def test_toolbar_files_refuse_what_is_not_a_regular_file(big, tmp_path, button, nth, kind):
    path, node = hostile(tmp_path, kind)
    ed = Panels(big)
    ed.frame()
    a = ed.add("src", (20, 20), k=3.0)
    ed.commit()
    ed.state[ed.ed._nav_key(ed.ctx(), "file_path")] = str(path)
    ed.press("Tools")
    ed.press(button, nth)                    # returns at once: nothing waits on a FIFO
    error = "IsADirectoryError: [Errno 21] Is a directory" if kind.endswith("directory") else \
        "OSError: [Errno 22] Not a regular file"
    assert ed.status() == f"{error}: '{path}'"
    assert list(ed.st.nodes) == [a.id] and ed.st.nodes[a.id].params["k"] == 3.0
    node.assert_intact()


TOOLBAR_SAVE = r"""
import json, sys
from imgui_frames import headless_frames
from test_node_editor_panels import Panels
with headless_frames(1200, 800) as fr:
    ed = Panels(fr)
    ed.frame()
    ed.add("src", (20, 20), k=3.0)
    ed.commit()
    ed.state[ed.ed._nav_key(ed.ctx(), "file_path")] = sys.argv[1]
    ed.press("Tools")
    ed.press("Save", 1)
    print(json.dumps([ed.status(), [n.params["k"] for n in ed.st.nodes.values()]]))
"""


def test_toolbar_save_keeps_a_read_only_file_and_says_why(tmp_path):
    # The new graph was renamed over a file of mode 0444, which the process could not have
    # opened for writing.
    path = tmp_path / "g.json"
    old = b'{"graph": {}}'
    path.write_bytes(old)
    path.chmod(0o444)
    done = run_child(TOOLBAR_SAVE, cwd=tmp_path, args=[path], prefix=without_dac_override())
    assert done.returncode == 0, done.stderr[-1500:]
    status, ks = json.loads(done.stdout.splitlines()[-1])
    assert status == f"PermissionError: [Errno 13] Permission denied: '{path}'" and ks == [3.0]
    assert path.read_bytes() == old and path.stat().st_mode & 0o777 == 0o444
    assert os.listdir(tmp_path) == ["g.json"]


def test_toolbar_loads_a_graph_of_20000_nodes(big, tmp_path):
    # The OpenGL renderer takes draw lists past 65,536 vertices (vertex offsets); so may these frames.
    big.io.BackendFlags = int(big.io.BackendFlags) | int(imgui.BackendFlags.RendererHasVtxOffset)
    g = Graph(make_registry())
    prev = g.node("src")
    for i in range(19999):
        n = g.node("txt")
        g.link(prev, "value" if i == 0 else "t", n, "s")
        prev = n
    path = tmp_path / "big.json"
    graph_io.save_graph_to_file(path, g.st)
    ed = Panels(big)
    ed.load_from_toolbar(path)               # and the frame after it draws the loaded graph
    assert ed.status() == f"Loaded: {path}"
    assert len(ed.st.nodes) == 20000 and len(ed.st.links) == 19999


def test_text_utf8_cannot_hold_loads_draws_and_saves_again_from_the_toolbar(big, tmp_path):
    # The file holds lone surrogates as escapes (valid JSON, as Python's json writes them).
    path = tmp_path / "in.json"
    path.write_text('{"graph": {"nodes": [{"id": 1, "type": "src", "label": "caf\\ud800", "pos": [20, 20], '
                    '"out_attr": {"value": 100}, "params": {"k": 1.0, "v": [1.0, 2.0], "note": "\\udc01"}}]}}',
                    encoding="utf-8")
    ed = Panels(big)
    ed.load_from_toolbar(path)
    assert ed.status() == f"Loaded: {path}"
    ed.close_popup()
    assert "caf?" in big.texts()                      # U+FFFD, drawn by the font's fallback
    ed.st.nodes[1].params["k"] = 2.0                  # the edit made since
    ed.commit()
    out = tmp_path / "out.json"
    ed.state[ed.ed._nav_key(ed.ctx(), "file_path")] = str(out)
    ed.press("Tools")
    ed.press("Save", 1)
    assert ed.status() == f"Saved: {out}"
    assert b'"label": "caf\\ud800"' in out.read_bytes() and graph_io.load_graph_from_file(out) == ed.st
    saved = ed.st.to_dict()
    ed.close_popup()
    ed.tools("Export JSON")
    assert ed.status() == "Exported to clipboard."
    assert '"note": "\\udc01"' in imgui.GetClipboardText()
    ed.tools("Clear Graph")
    ed.tools("Import JSON")
    assert ed.status() == "Imported from clipboard." and ed.st.to_dict() == saved
    assert ed.st.nodes[1].label == "caf\ud800" and ed.st.nodes[1].params["note"] == "\udc01"


def id_file(path, node_id=7, attr=700, link_id=1000):
    path.write_text(json.dumps({"graph": {
        "nodes": [{"id": node_id, "type": "src", "label": "far", "pos": [20, 20], "out_attr": {"value": attr}},
                  {"id": 8, "type": "sink", "label": "near", "pos": [300, 20], "in_attr": {"x": -2**31}}],
        "links": [{"id": link_id, "start_attr": attr, "end_attr": -2**31}]}}), encoding="utf-8")
    return path


@pytest.mark.parametrize("ids, message", [
    (dict(node_id=2**40), "Node id 1099511627776 is out of range for the canvas"),
    (dict(node_id=2**63), "Node id 9223372036854775808 is out of range for the canvas"),
    (dict(node_id=10**30), f"Node id {10**30} is out of range for the canvas"),
    (dict(attr=2**63), "Node 7: attribute id 9223372036854775808 of output 'value' is out of range for the canvas"),
    (dict(attr=10**30), f"Node 7: attribute id {10**30} of output 'value' is out of range for the canvas"),
    (dict(link_id=2**63), "Link id 9223372036854775808 is out of range for the canvas"),
])
@pytest.mark.parametrize("how", ["Load", "Import JSON"])
def test_a_load_refuses_ids_the_canvas_cannot_draw_and_changes_nothing(big, tmp_path, how, ids, message):
    ed = Panels(big)
    ed.frame()
    a = ed.add("src", (20, 20), k=3.0)
    ed.commit()
    ed.st.nodes[a.id].params["k"] = 4.0               # an edit not committed yet
    path = id_file(tmp_path / "g.json", **ids)
    key = ed.ed._nav_key(ed.ctx(), "file_path")
    ed.state[key] = str(path)
    before, depth, st = ed.st.to_dict(), ed.undo_depth(), ed.st
    if how == "Load":
        ed.press("Tools")
        ed.press("Load", 3)
    else:
        imgui.SetClipboardText(path.read_text())
        ed.tools("Import JSON")
    assert ed.status() == f"ValueError: {message} (ids run from -2147483648 to 2147483647)"
    assert ed.st is st and ed.st.to_dict() == before and ed.undo_depth() == depth
    assert ed.state[key] == str(path)
    ed.close_popup()
    ed.frame(2)                                       # the frames go on drawing the graph
    assert ed.rects.keys() == {a.id}


@pytest.mark.parametrize("wrap", [lambda g: g, lambda g: {"graph": g, "graph_version": 1, "schema_version": 1}],
                         ids=["graph dictionary", "graph file object"])
def test_a_graph_stored_by_code_with_ids_the_canvas_cannot_draw_is_said_and_not_taken(big, wrap):
    ed = Panels(big)
    ed.state[ed.ed._graph_key(ed.ctx())] = wrap({"nodes": [{"id": 2**63, "type": "src"}]})
    ed.frame(2)
    assert ed.status() == ("Stored graph could not be loaded: ValueError: Node id 9223372036854775808 is out of "
                           "range for the canvas (ids run from -2147483648 to 2147483647)")
    assert ed.st.nodes == {}


def state_with(edit):
    st = GraphState()
    st.nodes[1] = NodeInstance(1, "src", "near", (20.0, 20.0), {}, {"value": 100})
    st.nodes[2] = NodeInstance(2, "sink", "sink", (320.0, 20.0), {"x": 101}, {})
    st.links[1000] = Link(1000, 100, 101)
    edit(st)
    return st


def far_node(big_id):
    return lambda st: st.nodes.__setitem__(big_id, NodeInstance(big_id, "src", "far", (20.0, 220.0), {}, {"value": 102}))


def far_port(big_id):
    return lambda st: st.nodes.__setitem__(7, NodeInstance(7, "src", "far", (20.0, 220.0), {}, {"value": big_id}))


def far_link(big_id):
    return lambda st: st.links.__setitem__(big_id, Link(big_id, 100, 101))


def far_end(big_id):
    return lambda st: st.links.__setitem__(1001, Link(1001, 100, big_id))


@pytest.mark.parametrize("edit, drawn, message", [
    (far_node(2**40), {1, 2}, "Node id 1099511627776"),
    (far_node(2**70), {1, 2}, f"Node id {2**70}"),
    (far_port(2**70), {1, 2, 7}, f"Node 7: attribute id {2**70} of output 'value'"),
    (far_link(2**70), {1, 2}, f"Link id {2**70}"),
    (far_end(-2**63), {1, 2}, "Link 1001: end_attr -9223372036854775808"),
])
def test_a_graph_state_stored_by_code_is_drawn_without_what_the_canvas_cannot_draw(big, edit, drawn, message):
    st = state_with(edit)
    before = st.to_dict()
    ed = Panels(big)
    ed.state[ed.ed._graph_key(ed.ctx())] = st
    ed.frame(3)
    assert ed.status() == f"{message} is out of range for the canvas (ids run from -2147483648 to 2147483647)"
    assert ed.st is st and st.to_dict() == before     # kept whole, saved whole
    assert ed.rects.keys() == drawn
    texts = big.texts()
    assert "near" in texts and "sink" in texts and ("far" in texts) == (7 in drawn)
    ed.state[ed.ed._status_key(ed.ctx())] = "Other news."
    ed.frame(2)
    assert ed.status() == "Other news."                # said once, not in every frame
    ed.press("Tools")
    ed.press("Clear Graph")
    ed.state[ed.ed._graph_key(ed.ctx())] = state_with(edit)
    ed.frame(2)
    assert ed.status().startswith(message)             # said again for the next graph that has one


def test_the_palette_at_the_top_of_the_canvas_ids_says_so_and_changes_nothing(big):
    ed = Panels(big)
    ed.frame()
    ed.tab("Palette")
    ed.st.next_node_id = 2**31
    ed.commit()
    ed.state[ed.ed._palette_key(ed.ctx(), "search")] = "source"
    ed.press("Math")
    before, depth = ed.st.to_dict(), ed.undo_depth()
    ed.press("Add")
    assert ed.status() == ("Add failed: next_node_id 2147483648 is out of range for the canvas "
                           "(ids run from -2147483648 to 2147483647).")
    assert ed.st.to_dict() == before and ed.undo_depth() == depth
    assert ed.ed._palette_key(ed.ctx(), "spawn_n") not in ed.state and ed.ed._recent_types(ed.ctx()) == []
    ed.frame(2)


def test_the_largest_ids_the_canvas_takes_load_and_draw(big, tmp_path):
    top = 2**31 - 1
    path = id_file(tmp_path / "g.json", node_id=top, attr=top, link_id=top)
    ed = Panels(big)
    ed.load_from_toolbar(path)
    assert ed.status() == f"Loaded: {path}"
    ed.close_popup()
    ed.frame(2)
    assert ed.rects.keys() == {top, 8}                # both nodes on the canvas
    assert {"far", "near", "value", "x"} <= set(big.texts())
    assert list(ed.st.links) == [top]                # drawn between them: a pin not drawn would assert


# ---- link ids of a loaded graph ------------------------------------------------------------
# A file without counters (the loader then starts at 1 / 100 / 1000) or with counters below its
# ids: every link the editor makes takes an id no link of the graph holds, and Save keeps them all.

LINKED = {"nodes": [{"id": 1, "type": "src", "label": "a", "pos": [20, 20], "out_attr": {"value": 100}},
                    {"id": 2, "type": "sink", "label": "b", "pos": [320, 20], "in_attr": {"x": 101}},
                    {"id": 3, "type": "src", "label": "c", "pos": [20, 220], "out_attr": {"value": 102}},
                    {"id": 4, "type": "multi", "label": "m", "pos": [320, 220], "in_attr": {"xs": 103}}],
          "links": [{"id": 1000, "start_attr": 100, "end_attr": 101}, {"id": 1001, "start_attr": 102, "end_attr": 103},
                    {"id": 1003, "start_attr": 100, "end_attr": 103}]}
PAIR = json.dumps({"kind": "quiltra.node_editor.clipboard.v1",
                   "nodes": [{"id": 1, "type": "src", "pos": [0, 400]}, {"id": 2, "type": "sink", "pos": [300, 400]}],
                   "links": [{"from": {"node": 1, "port": "value"}, "to": {"node": 2, "port": "x"}}]})


def drag_a_link(ed, n):
    ed.drag(ed.output_pin(n[3], "value"), ed.input_pin(n[4], "xs"), steps=6)


def paste_a_linked_pair(ed, n):
    imgui.SetClipboardText(PAIR)
    ed.fr.move(*ed.canvas_point(400, 500))
    ed.frame()
    ed.key(imgui.ImKey.V, (imgui.ImKey.Mod_Ctrl,))


def drop_a_link_and_add_a_node(ed, n):
    ed.drag(ed.output_pin(n[3], "value"), ed.canvas_point(300, 450), steps=6)
    ed.frame()
    ed.fr.click_text("Math", ed.draw)
    ed.fr.click_text("Multi", ed.draw)


def insert_a_reroute(ed, n):
    (x0, y0), (x1, y1) = ed.output_pin(n[1], "value"), ed.input_pin(n[2], "x")
    ed.click((x0 + x1) / 2, (y0 + y1) / 2, button=1)
    ed.frame()
    ed.fr.click_text("Insert Reroute", ed.draw)


@pytest.mark.parametrize("counters", [None, {"next_node_id": 5, "next_attr_id": 104, "next_link_id": 1001}],
                         ids=["no counters", "counters below the ids"])
@pytest.mark.parametrize("make, made, gone", [
    (drag_a_link, 1, ()), (paste_a_linked_pair, 1, ()), (drop_a_link_and_add_a_node, 1, ()),
    (insert_a_reroute, 2, (1000,)),                   # the reroute's two links take the place of one
])
def test_links_made_in_a_loaded_graph_keep_every_link_it_had(big, tmp_path, counters, make, made, gone):
    path = tmp_path / "g.json"
    path.write_text(json.dumps({"graph": dict(LINKED, **({"counters": counters} if counters else {}))}))
    ed = Panels(big)
    ed.load_from_toolbar(path)
    assert ed.status() == f"Loaded: {path}"
    ed.close_popup()
    ed.frame(2)
    before = {l.id: (l.start_attr, l.end_attr) for l in ed.st.links.values()}
    make(ed, ed.st.nodes)
    st = ed.st
    new = [i for i in st.links if i not in before]
    assert len(new) == made and st.next_link_id == max(new) + 1
    assert {i: (l.start_attr, l.end_attr) for i, l in st.links.items() if i in before} == {
        i: ends for i, ends in before.items() if i not in gone}
    assert all(st.links[i].id == i for i in st.links)
    out = tmp_path / "out.json"
    ed.state[ed.ed._nav_key(ed.ctx(), "file_path")] = str(out)
    ed.state[ed.ed._status_key(ed.ctx())] = ""         # a long status shares the toolbar's row
    ed.press("Tools")
    ed.press("Save", 1)
    assert ed.status() == f"Saved: {out}"
    assert graph_io.load_graph_from_file(out).links == st.links


def test_packs_menu_loads_a_pack_and_a_module(big):
    ed = Panels(big)
    ed.tools("Load basic")
    assert ed.status() == "Loaded pack: basic"
    assert "basic.number" in {d.schema.type for d in ed.reg.items()}
    ed.state[ed.ed._nav_key(ed.ctx(), "pack_module")] = "  quiltra.node_editor.packs.basic "
    ed.press("Tools")
    ed.press("Load", 1)                      # the module row's button
    assert ed.status() == "Loaded pack module: quiltra.node_editor.packs.basic"
    assert ed.state[ed.ed._nav_key(ed.ctx(), "pack_module")] == "  quiltra.node_editor.packs.basic "


# ---- inspector ---------------------------------------------------------------------------

def test_inspector_on_an_unknown_node_and_a_long_label(big):
    ed = Panels(big)
    n = ed.add("src", (20, 20))
    n.type = "gone.type"
    n.label = "x" * 300 + "é"
    ed.select(n)
    texts = big.texts()
    assert "Unknown node type" in texts and "gone.type" in texts
    # a label edit longer than any fixed buffer keeps every character, and commits when it ends
    depth = ed.undo_depth()
    x, y = where(big, "Label")
    ed.click(x, y + 18)
    big.io.AddKeyEvent(int(imgui.ImKey.End), True)
    ed.frame()
    big.io.AddKeyEvent(int(imgui.ImKey.End), False)
    big.type_text("Z", ed.draw)
    ed.frame()
    assert ed.st.nodes[n.id].label == "x" * 300 + "éZ"
    ed.frame()
    assert ed.undo_depth() == depth
    ed.key(imgui.ImKey.Enter)
    ed.frame()
    assert ed.undo_depth() == depth + 1


def test_validation_rows_select_their_node(big):
    ed = Panels(big)
    a = ed.add("sink", (20, 20))
    ed.frame()
    ed.tab("Validation")
    ed.press("Refresh")
    rows = ed.state[ed.ed._validation_key(ed.ctx())]
    assert rows and rows[0]["node_id"] == a.id
    ed.press("Focus", 1)
    assert ed.selection() == [a.id]


@pytest.mark.parametrize("far", [2**40, 2**64 + 1, 2**70])
def test_validation_of_a_graph_code_stored_with_ids_no_canvas_draws(big, far):
    st = GraphState()
    st.nodes[1] = NodeInstance(1, "src", "near", (20.0, 20.0), {}, {"value": 100})
    st.nodes[far] = NodeInstance(far, "sink", "far", (20.0, 220.0), {"x": far}, {})
    st.nodes[3] = NodeInstance(3, "txt", "text", (320.0, 20.0), {"s": 101}, {})
    st.links[far] = Link(far, 100, 101)
    ed = Panels(big)
    ed.state[ed.ed._graph_key(ed.ctx())] = st
    ed.frame(2)
    ed.tab("Validation")
    ed.press("Refresh")
    rows = ed.state[ed.ed._validation_key(ed.ctx())]
    assert [(r["code"], r["node_id"], r["link_id"]) for r in rows] == [("missing_input", far, None),
                                                                       ("dtype_mismatch", 3, far)]
    ed.click(*where(big, "Sink.x"))                 # the far node's row
    ed.frame()
    assert ed.selection() == ([far] if far < 2**63 else [])
    ed.press("Focus", 2 if far < 2**63 else 1)      # the text node's row (after the toolbar's)
    assert ed.selection() == [3]


@pytest.mark.parametrize("link_id, shown", [(1001, "(link 1001)"), (True, "(link 1)"), (2 ** 70, f"(link {2 ** 70})")])
def test_validation_rows_name_their_link_in_decimal(big, link_id, shown):
    ed = Panels(big)
    ed.frame()
    ed.tab("Validation")
    ed.state[ed.ed._validation_key(ed.ctx())] = [{"code": "c", "message": "m", "link_id": link_id}]
    ed.frame()
    assert any(t.endswith("[c] m " + shown) for t in big.texts()), big.texts()


def test_bad_parameter_values_and_failing_predicates_are_shown(big):
    def boom(params):
        raise KeyError("mode")

    def leaves_a_style(params):           # returns, with a style variable left pushed
        big.imgui.PushStyleVar(int(big.imgui.StyleVar.Alpha), 0.2)
        return True

    reg = make_registry([NodeDefinition(NodeSchema("p", "P", params=(
        ParamSchema("gain", "float", 1.0), ParamSchema("hidden", "str", "h", visible_if=boom),
        ParamSchema("pushed", "str", "p", visible_if=leaves_a_style))))])
    ed = Panels(big, registry=reg)
    n = ed.add("p", (20, 20))
    n.params["gain"] = "loud"
    ed.select(n)
    texts = big.texts()
    assert "0.000" in texts and n.params["gain"] == "loud"    # the float row's fallback, the value kept
    assert "visible_if error: KeyError: 'mode'" in texts and "hidden" in texts
    # put back before the row is drawn, and shown as the predicate's failure
    assert any(t.startswith("visible_if error: RuntimeError: left Dear ImGui state") for t in texts), texts
    assert "pushed" in texts and big.imgui.GetStyle().Alpha == 1.0
    ed.press("R")                            # the reset still works
    assert n.params["gain"] == 1.0


@pytest.mark.parametrize("value", [np.float32(0.5), np.array([1.0, 2.0]), np.array([0.5, 0.5, 0.5, 1.0]),
                                   np.array([[1.0, 2.0, 3.0, 4.0]])])
def test_numpy_values_in_vec2_and_rgba_rows_show_the_fallback_until_reset(big, value):
    # The reset button's comparison with the default used to fail every frame: an array
    # compares element by element and has no truth value.
    reg = make_registry([NodeDefinition(NodeSchema("p", "P", params=(
        ParamSchema("v", "vec2", [1.0, 2.0]), ParamSchema("c", "rgba", (0.0, 0.0, 0.0, 1.0)))))])
    ed = Panels(big, registry=reg)
    n = ed.add("p", (20, 20))
    n.params.update(v=value, c=value)
    ed.select(n)
    texts = big.texts()
    assert texts.count("0.000") == 2 and "1.000" not in texts        # what isn't a pair shows (0, 0)
    assert "R:255 G:255 B:255 A:255" in texts                        # ... and isn't four numbers, white
    assert n.params["v"] is value and n.params["c"] is value        # kept until an edit
    ed.press("R")                                                    # both can be reset
    ed.press("R", 1)
    assert n.params == {"v": (1.0, 2.0), "c": (0.0, 0.0, 0.0, 1.0)}
    assert "1.000" in big.texts() and "R: 0 G: 0 B: 0 A:255" in big.texts()


class Unreadable(list):
    """A two-element list whose every reading fails: length, items, text, truth, comparison."""
    def _fail(self, *args):
        raise RuntimeError("unreadable")
    __len__ = __getitem__ = __str__ = __repr__ = __bool__ = __eq__ = __ne__ = _fail
    __hash__ = None


ODD_VALUES = {
    "bool array": np.array([True, False]),
    "empty array": np.array([]),
    "2-d array": np.array([[1.0, 2.0]]),
    "0-d array": np.array(0.5),
    "numpy float": np.float64(2.5),
    "numpy bool": np.bool_(True),
    "numpy text": np.str_("b"),
    "none": None,
    "object": object(),
    "unreadable": Unreadable([1.0, 2.0]),
}


def row_shows(kind, value):
    """What a row shows: its kind's reading of the value (the host's float, int or text form),
    or the kind's fallback when the row cannot use the value."""
    def read(conv, fallback):
        try:
            return conv(value)
        except Exception:
            return fallback
    if kind == "float":
        return [read(lambda v: f"{float(v):.3f}", "0.000")]
    if kind == "int":
        return [read(lambda v: str(int(v)), "0")]
    if kind == "enum":
        text = read(str, None)
        return [text if text in ("a", "b") else "a"]
    if kind in ("str", "path"):
        text = read(str, "")
        return [text] if text else []
    if kind == "vec2":          # no list or tuple of two numbers among the values
        return ["0.000", "0.000"]
    if kind == "rgba":
        return ["R:255 G:255 B:255 A:255"]
    return []                   # bool: a checkbox, no text


@pytest.mark.parametrize("value", ODD_VALUES.values(), ids=ODD_VALUES.keys())
@pytest.mark.parametrize("kind", ["float", "int", "bool", "str", "enum", "vec2", "rgba", "path"])
def test_every_row_shows_what_it_can_of_an_odd_stored_value(big, kind, value):
    default = {"float": 1.0, "int": 1, "bool": False, "enum": "b", "vec2": (1.0, 2.0), "rgba": (0.0, 0.0, 0.0, 1.0)}
    reg = make_registry([NodeDefinition(NodeSchema("p", "P", params=(
        ParamSchema("odd", kind, default.get(kind, "text"), options=("a", "b")),)))])
    ed = Panels(big, registry=reg)
    n = ed.add("p", (20, 20))
    n.params["odd"] = value
    ed.ed._set_selected_node_ids(ed.ctx(), [n.id])
    ed.frame(2)                                 # the frames go on
    texts = big.texts()

    def drawn(run):                             # items of one line are drawn as one text
        return sum(len(re.findall(rf"(?:^| ){re.escape(run)}(?= |$)", t)) for t in texts)
    assert drawn("odd") == 1, " | ".join(texts)
    for shown in row_shows(kind, value):
        assert drawn(shown) >= row_shows(kind, value).count(shown), (shown, " | ".join(texts))
    assert n.params["odd"] is value            # kept until the user edits or resets it


@pytest.mark.parametrize("value, after", [(np.array([True, False]), True), (np.array([]), True),
                                          (Unreadable([1, 2]), True), (np.bool_(True), False),
                                          (np.array(0.0), True), (None, True)])
def test_a_bool_row_toggles_from_what_it_shows(big, value, after):
    reg = make_registry([NodeDefinition(NodeSchema("p", "P", params=(ParamSchema("on", "bool", False),)))])
    ed = Panels(big, registry=reg)
    n = ed.add("p", (20, 20))
    n.params["on"] = value
    ed.select(n)
    ed.press("on")                              # its name toggles it
    assert n.params["on"] is after


def test_visibility_predicates_get_a_copy_of_the_params(big):
    seen = []

    def greedy(params):
        seen.append(params)
        params.pop("gain", None)           # a careless predicate: it must not reach the graph
        params["extra"] = 1
        return params.get("mode") == "on"

    reg = make_registry([NodeDefinition(NodeSchema("p", "P", params=(
        ParamSchema("mode", "str", "off"), ParamSchema("gain", "float", 1.0, visible_if=greedy))))])
    ed = Panels(big, registry=reg)
    n = ed.add("p", (20, 20))
    ed.commit()
    depth = ed.undo_depth()
    ed.select(n)
    assert seen and all(type(d) is dict and d is not n.params for d in seen)
    assert n.params == {"mode": "off", "gain": 1.0}
    assert "gain" not in big.texts()
    n.params["mode"] = "on"
    ed.frame(2)
    assert "gain" in " ".join(big.texts()) and n.params == {"mode": "on", "gain": 1.0}
    ed.commit()
    assert ed.undo_depth() == depth + 1     # only the mode change: the predicates changed nothing


# ---- parameter rows ----------------------------------------------------------------------

def row(fr, ed, prm, node):
    out = {}

    def draw():
        out["r"] = ed._render_param(imgui, prm, node)
    return draw, out


class Node:
    def __init__(self, **params):
        self.id, self.params = 1, params


@pytest.mark.parametrize("prm, start, check", [
    # doubles: the drag moves by whole steps and rounds nothing else away
    (ParamSchema("f", "float", 0.0, step=0.5), 1.123456789012345,
     lambda v: v > 2 and float((v - 1.123456789012345) / 0.5).is_integer() and type(v) is float),
    (ParamSchema("f", "float", 0.0, min=-10.0), 0.0, lambda v: v > 0.0),      # a lone lower bound only
    (ParamSchema("f", "float", 0.0, max=5.0), 4.0, lambda v: v == 5.0),
    (ParamSchema("i", "int", 0, step=1), 2 ** 40, lambda v: v > 2 ** 40 and type(v) is int),
    (ParamSchema("i", "int", 0), 3, lambda v: v > 3 and type(v) is int),       # step 0.1 still moves
    (ParamSchema("v", "vec2", [0, 0], step=1.0), [0.25, 2.0], lambda v: v[0] > 1.25 and v[1] == 2.0
     and type(v) is tuple),
])
def test_drags_edit_the_value_and_keep_its_type(frames, prm, start, check):
    ed = NodeGraphEditor()
    node = Node(**{prm.name: start})
    draw, out = row(frames, ed, prm, node)
    frames.frame(draw)
    x, y = where(frames, "R")
    x += 60
    frames.drag((x, y), (x + 40, y), draw, steps=40)
    assert check(node.params[prm.name]), node.params[prm.name]
    assert out["r"] == (False, True)         # the release frame ends the edit: one commit


@pytest.mark.parametrize("prm, start, pick, expected", [
    (ParamSchema("e", "enum", "a", options=("a", "b")), "a", "b", "b"),
    (ParamSchema("e", "enum", 1, options=(1, 2)), 1, "2", "2"),              # a pick stores the text
    (ParamSchema("e", "enum", "x", options=("a##b", "c")), "c", "a# #b", "a##b"),
])
def test_enum_picks(frames, prm, start, pick, expected):
    ed = NodeGraphEditor()
    node = Node(e=start)
    draw, out = row(frames, ed, prm, node)
    frames.frame(draw)
    x, y = where(frames, "R")
    frames.click(x + 60, y, draw)
    frames.frame(draw)
    x, y = where(frames, pick)
    frames.click(x, y, draw)
    assert node.params["e"] == expected and type(node.params["e"]) is type(expected)


def test_bool_text_and_rgba_rows(frames):
    ed = NodeGraphEditor()
    node = Node(b=False, s="a" * 5000, c=None)
    rows = [ParamSchema("b", "bool", False), ParamSchema("s", "str", ""), ParamSchema("c", "rgba", (0, 0, 0, 1))]
    res = {}

    def draw():
        for p in rows:
            res[p.name] = ed._render_param(imgui, p, node)
    frames.frame(draw)
    bx, by = where(frames, "b")
    frames.click(bx - 20, by, draw)
    assert node.params["b"] is True and res["b"] == (True, True)
    sx, sy = where(frames, "s")
    frames.click(sx - 60, sy, draw)
    frames.io.AddKeyEvent(int(imgui.ImKey.End), True)
    frames.frame(draw)
    frames.io.AddKeyEvent(int(imgui.ImKey.End), False)
    frames.type_text("é", draw)
    frames.frame(draw)
    assert node.params["s"] == "a" * 5000 + "é"          # longer than any fixed buffer
    node.params["c"] = (0.5, 0.25, 0.0, 1.0)
    frames.frame(draw)
    assert res["c"] == (False, False) and node.params["c"] == (0.5, 0.25, 0.0, 1.0)
    cx, cy = where(frames, "R:128")
    frames.drag((cx, cy), (cx - 30, cy), draw, steps=10)
    c = node.params["c"]
    assert type(c) is tuple and len(c) == 4 and all(type(v) is float for v in c)
    assert c[0] < 0.5 and c[1:] == pytest.approx((0.25, 0.0, 1.0), abs=1 / 255) and res["c"] == (False, True)


@pytest.mark.parametrize("name", ["on", "a##b"])
def test_clicking_a_bool_name_toggles_it(x_window, name):
    ed = NodeGraphEditor()
    node = Node(**{name: False})
    prm = ParamSchema(name, "bool", False)
    results = []

    def draw():
        results.append(ed._render_param(imgui, prm, node))
    x_window.frame(draw)
    x_window.frame(draw)
    (x, y, w, h), = [(x, y, w, h) for t, x, y, w, h in x_window.drawn() if t == name]   # drawn as it is
    for expected in (True, False):
        results.clear()
        x_window.x_click(x + w / 2, y + h / 2, draw)
        assert node.params[name] is expected
        assert results.count((True, True)) == 1 and results.count((False, False)) == len(results) - 1


@pytest.mark.parametrize("prm, value, shown", [
    (ParamSchema("f", "float", 0.0), 1.5, ["1.500"]),
    (ParamSchema("f", "float", 0.0), 1.23456789, ["1.235"]),
    (ParamSchema("v", "vec2", (0.0, 0.0)), (0.25, -2.0), ["0.250", "-2.000"]),
])
def test_float_drags_show_three_decimals(frames, prm, value, shown):
    ed = NodeGraphEditor()
    node = Node(**{prm.name: value})
    draw, out = row(frames, ed, prm, node)
    frames.frame(draw)
    frames.frame(draw)
    texts = frames.texts()
    assert all(t in texts for t in shown), texts
    assert node.params[prm.name] == value     # showing rounds nothing


def test_reset_and_readonly(frames):
    ed = NodeGraphEditor()
    node = Node(k=3)
    prm = ParamSchema("k", "int", 3.0)
    draw, out = row(frames, ed, prm, node)
    frames.frame(draw)
    x, y = where(frames, "R")
    frames.click(x, y, draw)
    assert node.params["k"] == 3 and out["r"] == (False, False)   # 3 == 3.0: nothing to reset
    node.params["k"] = 9
    frames.click(x, y, draw)
    assert node.params["k"] == 3.0 and type(node.params["k"]) is float and out["r"] == (True, True)
    ro = ParamSchema("k", "int", 0, readonly=True)
    draw, out = row(frames, ed, ro, node)
    frames.click(x, y, draw)
    frames.drag((x + 60, y), (x + 100, y), draw)
    assert node.params["k"] == 3.0 and out["r"] == (False, False)


# ---- palette -----------------------------------------------------------------------------

def test_palette_search_add_recent_and_favourites(big):
    ed = Panels(big)
    ed.frame()
    ed.tab("Palette")
    ed.state[ed.ed._palette_key(ed.ctx(), "search")] = "  SOUR "
    ed.press("Math")                                     # headers start closed
    texts = " ".join(big.texts())
    assert "Source" in texts and "Sink" not in texts and "Recent" not in texts
    ed.press("Add")
    (n,) = ed.st.nodes.values()
    assert n.type == "src" and ed.selection() == [n.id]
    assert ed.ed._recent_types(ed.ctx()) == ["src"]
    assert ed.undo_depth() == 1
    ed.frame()
    assert "Recent" in " ".join(big.texts())
    ed.press("+")                                        # the Recent row's star
    assert ed.ed._favorite_types(ed.ctx()) == {"src"}
    assert "Favorites" in " ".join(big.texts())
    ed.press("Add", 1)                                   # Favorites row
    ed.press("Add", 2)                                   # All row
    ids = sorted(ed.st.nodes)
    pos = [ed.st.nodes[i].pos for i in ids]
    assert pos[1][0] - pos[0][0] == pytest.approx(24.0, abs=1.0)
    assert pos[2][1] - pos[0][1] == pytest.approx(48.0, abs=1.0)
    assert ed.state[ed.ed._palette_key(ed.ctx(), "spawn_n")] == 3
    ed.press("Unfav")
    assert ed.ed._favorite_types(ed.ctx()) == set()


@pytest.mark.parametrize("stored, offset", [(13, 24.0), (-3, 72.0), ("x", 0.0)])
def test_palette_offsets_wrap(big, stored, offset):
    ed = Panels(big)
    ed.frame()
    ed.tab("Palette")
    ed.state[ed.ed._palette_key(ed.ctx(), "spawn_n")] = stored
    ed.state[ed.ed._palette_key(ed.ctx(), "search")] = "source"
    ed.press("Math")
    out = {}
    big.frame(lambda: out.update(c=ed.ed._editor_center(ed.ctx())))
    cx, cy = out["c"]
    ed.press("Add")
    (n,) = ed.st.nodes.values()
    ed.frame()
    px, py = ed.node_rect(n)[:2]
    assert (px - cx, py - cy) == pytest.approx((offset, offset), abs=1.0)


# ---- style flag checkbox -----------------------------------------------------------------

@pytest.mark.parametrize("flags, flag, expected", [(5, 4, 1), (1, 4, 5), (2, 6, 0), (0, 6, 6)])
def test_style_flag_checkbox(frames, flags, flag, expected):
    ed = NodeGraphEditor()
    acts = Actions()
    tile = EditorTile(frames, editor=ed, actions=acts)
    out = {}

    def draw():
        out["r"] = ed._imnodes_style_flag_checkbox(tile.ctx(), imgui, label="Snap", flags=flags, flag=flag, tooltip="t")
    frames.frame(draw)
    assert out["r"] == flags and acts.redraws == 0
    x, y = where(frames, "Snap")
    frames.click(x - 20, y, draw)
    assert out["r"] == expected and acts.redraws == 1
    frames.frame(lambda: out.update(z=ed._imnodes_style_flag_checkbox(tile.ctx(), imgui, label="Z", flags=3,
                                                                      flag=0, tooltip="t")))
    assert out["z"] == 3 and "Z" not in frames.texts()


def test_inspector_hook_edit_is_committed_when_it_ends(big):
    def hook(ctx, node):
        if node.params.get("explode"):
            raise ValueError("bad")
        ref = ctx.imgui.FloatRef(float(node.params.get("x", 0.0)))
        changed = ctx.imgui.DragFloat("hk", ref, 1.0)
        if changed:
            node.params["x"] = ref.val
        return changed

    reg = make_registry([NodeDefinition(NodeSchema("h", "Hooked", params=(ParamSchema("x", "float", 0.0),)),
                                        render_inspector=hook)])
    ed = Panels(big, registry=reg)
    n = ed.add("h", (20, 20))
    ed.commit()
    ed.select(n)
    depth = ed.undo_depth()
    x, y = where(big, "hk")
    ed.drag((x - 80, y), (x - 40, y), steps=8)
    assert n.params["x"] > 0.0
    assert ed.undo_depth() == depth + 1      # one step for the whole drag, at the release
    n.params["explode"] = True
    ed.frame()
    texts = big.texts()
    assert "render_inspector error: ValueError" in texts and "bad" in texts
    assert "Duplicate Delete" in " ".join(texts)
