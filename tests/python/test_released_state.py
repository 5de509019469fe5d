"""What a tile's widgets keep is given back: rebuilding a layout with the same tile ids, and a
widget title that changes every frame, leave the tile's state dictionary at a steady size, the
imnodes contexts destroyed and the process's memory nearly flat. Each case runs in a fresh
child over real headless frames and reads its own resident size."""
import json

import pytest

from child import run_child
from imgui_frames import frames  # noqa: F401  (fixture)

DRIVER = r"""
import gc, json, os, sys
import imgui, imgui.imnodes, imgui.inspect
from imgui_frames import Frames
from quiltra.core.blueprint import Blueprint, Tabs, TextTile, WidgetTile
from quiltra.core.world import World
from quiltra.tiles.registry import TileRegistry
from quiltra.tiles.text_tile import build_text_tile, render_text_tile
from quiltra.tiles.widget_tile import WidgetTileCmp, build_widget_tile, render_widget_tile
from quiltra.ui.tiles_ui import TilesUI
from quiltra.widgets.plot import Plot, PlotLine
from quiltra.widgets.nodes import NodeEditor
from quiltra.node_editor.widget import NodeGraphEditor

mode, n, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

fr = Frames(800, 600)
handle_type = type(fr.nodes_context)
reg = TileRegistry()
reg.register("text", build=build_text_tile, render=render_text_tile)
reg.register("widget", build=build_widget_tile, render=render_widget_tile)
ui = TilesUI(world=World(), registry=reg)

shared = NodeGraphEditor(title="G")  # one editor object put in every new blueprint

def widget(i):
    if kind == "same NodeGraphEditor":
        return shared
    if kind == "retitled NodeGraphEditor":
        shared.title = "G %d" % i if mode == "title" else "G"
        return shared
    title = {"Plot": "P", "Plot###": "P %d###p" % i, "NodeEditor": "N", "NodeGraphEditor": "G"}[kind]
    if mode == "title" and kind != "Plot###":
        title = "%s %d" % (title, i)
    if kind.startswith("Plot"):
        return Plot(title, items=[PlotLine("line", ys=[1.0, 3.0, 2.0])])
    if kind == "NodeEditor":
        return NodeEditor(title=title)
    return NodeGraphEditor(title=title)

def tile(i):
    tab = "Tab %d" % i  # the tab title changes with every rebuild too
    if kind == "text":
        return TextTile(id="a", title=tab, content="some text " * 20)
    return WidgetTile(id="a", title=tab, widgets=[widget(i)])

handles = []
def step(i):
    if mode == "rebuild" or i == 0:
        ui.set_blueprint(Blueprint(tile(i), layout=Tabs("a")))
    else:
        cmp = ui.world.try_get(ui.get_tile_entity("a"), WidgetTileCmp)
        cmp.widgets[0] = widget(i)
    fr.frame(lambda: ui.render_content(w=780, h=580))
    # Only the cases that count contexts keep their handles: thousands of small handles held
    # among contexts made and freed every frame fragment the heap by a few MB.
    if mode == "rebuild" or kind == "NodeEditor":
        handles.extend(v for v in ui.get_tile_state("a").values() if isinstance(v, handle_type))

def live(hs):
    prev, alive = imgui.imnodes.GetCurrentContext(), 0
    for h in {id(h): h for h in hs}.values():
        try:
            imgui.imnodes.SetCurrentContext(h)
            alive += 1
        except ValueError:
            pass
    imgui.imnodes.SetCurrentContext(prev)
    return alive

warm = 256  # past the point where instances no longer drawn start to go
for i in range(warm):
    step(i)
gc.collect()
size0, rss0, records0 = len(ui.get_tile_state("a")), rss(), imgui.inspect.Records()
for i in range(warm, warm + n):
    step(i)
gc.collect()
print(json.dumps({"size0": size0, "size1": len(ui.get_tile_state("a")), "grew": rss() - rss0,
                  "live": live(handles), "seen": len({id(h) for h in handles}),
                  "records0": records0, "records1": imgui.inspect.Records()}))
"""

MB = 1 << 20


def drive(tmp_path, kind, mode, n):
    done = run_child(DRIVER, cwd=tmp_path, args=(mode, n, kind), address_space=4 << 30, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


# Before, each rebuild kept 6 to 40 KB and each title 4 to 16 KB. What remains is Dear ImGui's
# own record of each child window it ever drew (its buffers are given back).
@pytest.mark.parametrize("kind, bound", [("text", 4 * MB), ("Plot", 5 * MB), ("NodeEditor", 9 * MB),
                                         ("NodeGraphEditor", 11 * MB), ("same NodeGraphEditor", 11 * MB)])
def test_rebuilding_with_the_same_tile_ids_keeps_the_state_and_memory_flat(tmp_path, kind, bound):
    r = drive(tmp_path, kind, "rebuild", 1000)
    assert r["size1"] == r["size0"]
    assert r["grew"] < bound, r
    # Only the context of the layout that is drawn lives.
    assert r["live"] == (0 if kind in ("text", "Plot") else 1)


# A new widget every frame: the entries of the one before go once the tile is drawn without it.
# The same widget retitled every frame: those of a title go once it has drawn under others for
# a while. Either way Dear ImGui keeps no more windows, tables or tab bars than at the start
# (the graph editor's child windows were once named by title: 5.5 KB and 4 windows a frame).
@pytest.mark.parametrize("kind, bound", [("Plot", 3 * MB), ("Plot###", 3 * MB), ("NodeEditor", 5 * MB),
                                         ("NodeGraphEditor", 2 * MB), ("retitled NodeGraphEditor", 2 * MB)])
def test_a_title_that_changes_every_frame_costs_nothing_over_time(tmp_path, kind, bound):
    r = drive(tmp_path, kind, "title", 2000)
    assert r["size1"] == r["size0"]
    assert r["grew"] < bound, r
    assert r["records1"] == r["records0"], r
    if kind == "NodeEditor":
        assert r["seen"] > 2000 and r["live"] <= 2, r  # one per title made, the last ones live


def test_a_widget_not_drawn_for_a_while_keeps_its_state_and_a_retitled_one_lets_the_old_go(frames):
    from quiltra.node_editor.widget import NodeGraphEditor
    from quiltra.widgets.plot import Plot, PlotLine
    from widget_frames import WidgetTile

    hidden, kept = NodeGraphEditor(title="Hidden"), NodeGraphEditor(title="Shown")
    plot = Plot("p", items=[PlotLine("l", ys=[1.0, 2.0])], size=(200.0, 100.0))
    tile = WidgetTile(frames, plot, hidden, kept, entity=5)
    tile.frame()
    before = set(tile.state)
    assert any(":Hidden:" in k for k in before) and "__plot_fit_once__:5:p" in before
    tile.widgets = [kept]  # the first editor and the plot are not drawn (a closed header)
    for _ in range(300):
        tile.frame()
    assert set(tile.state) == before

    kept.title = "Renamed"  # the same editor under a new title starts over; the old entries go in time
    for _ in range(100):
        tile.frame()
    assert any(":Shown:" in k for k in tile.state) and any(":Renamed:" in k for k in tile.state)
    for _ in range(30):
        tile.frame()
    assert not any(":Shown:" in k for k in tile.state) and set(tile.state) >= {k for k in before if ":Hidden:" in k}


def _roots():
    import imgui.inspect
    return {n for n in imgui.inspect.Windows() if n.rsplit("/", 1)[-1].startswith("##node_graph_root_")}


@pytest.mark.parametrize("first, second, apart", [(("G", "graph"), ("G", "other"), True),
                                                   (("G", "graph"), ("H", "graph"), True),
                                                   (("G", "graph"), ("G", "graph"), False)])
def test_editors_of_one_tile_keep_their_own_windows_while_a_title_changes(frames, first, second, apart):
    from quiltra.node_editor.widget import NodeGraphEditor
    from widget_frames import WidgetTile

    moving = NodeGraphEditor(title=first[0], state_key=first[1], size=(300.0, 200.0))
    still = NodeGraphEditor(title=second[0], state_key=second[1], size=(300.0, 200.0))
    tile = WidgetTile(frames, moving, still)
    tile.frame()
    tile.frame()
    assert len(_roots()) == (2 if apart else 1)
    tile.widgets = [still]
    tile.frame()
    tile.frame()
    (kept,) = _roots()
    tile.widgets = [moving, still]
    for i in range(300):  # past the point where the titles left behind give their windows back
        moving.title = "%s %d" % (first[0], i)
        tile.frame()
        roots = _roots()  # the windows drawn in the frame before
        assert len(roots) == (1 if i == 0 else 2) and kept in roots, (i, roots)


REBUILD_DRIVER = r"""
import gc, json, os, sys
import numpy as np
import imgui, imgui.implot, imgui.imnodes, imgui.inspect
from gl_window import GLWindow
from quiltra.core.blueprint import Blueprint, ImageTile, SceneTile, Tabs, TextTile, WidgetTile
from quiltra.core.world import World
from quiltra.tiles.image_tile import ImageTileCmp, build_image_tile, render_image_tile
from quiltra.tiles.registry import TileRegistry
from quiltra.tiles.scene_tile import build_scene_tile, render_scene_tile
from quiltra.tiles.text_tile import build_text_tile, render_text_tile
from quiltra.tiles.widget_tile import build_widget_tile, render_widget_tile
from quiltra.ui.tiles_ui import TilesUI
from quiltra.widgets.basic import Button
from quiltra.widgets.custom.segment_annotator import SegmentAnnotator
from quiltra.widgets.nodes import NodeEditor
from quiltra.widgets.plot import Plot, PlotLine
from quiltra.node_editor.widget import NodeGraphEditor
import vorlume

kind, n = sys.argv[1], int(sys.argv[2])

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

win = GLWindow(800, 600)
imgui.implot.CreateContext()
imgui.imnodes.CreateContext()
reg = TileRegistry()
for k, b, r in (("text", build_text_tile, render_text_tile), ("widget", build_widget_tile, render_widget_tile),
                ("image", build_image_tile, render_image_tile), ("scene", build_scene_tile, render_scene_tile)):
    reg.register(k, build=b, render=r)
ui = TilesUI(world=World(), registry=reg)
series = np.sin(np.linspace(0.0, 6.0, 300))[:, None] * [1.0, 0.5]

def widget():
    if kind == "widget":
        return Button("Go")
    if kind == "Plot":
        return Plot("P", items=[PlotLine("line", ys=[1.0, 3.0, 2.0])])
    if kind == "NodeEditor":
        return NodeEditor(title="N")
    if kind == "NodeGraphEditor":
        return NodeGraphEditor(title="G")
    ann = SegmentAnnotator()
    ann.set_data(series)
    return ann

def tile():
    if kind == "text":
        return TextTile(id="a", content="some text " * 20, read_only=False)
    if kind == "scene":
        return SceneTile("a", scene=vorlume.Scene)
    if kind == "image":
        return ImageTile("a")
    return WidgetTile(id="a", widgets=[widget()])

def step():
    ui.set_blueprint(Blueprint(tile(), layout=Tabs("a")), env={"window": win.window})
    if kind == "image":  # the application sets the picture again after each rebuild
        cmp = ui.world.try_get(ui.get_tile_entity("a"), ImageTileCmp)
        cmp.pending_image = np.full((8, 8, 3), 200, np.uint8)
    win.frame(lambda: ui.render_content(w=780, h=580))

def handles():
    return len(ui.get_tile_state("a").get("__textures__", {}))

for _ in range(64):
    step()
gc.collect()
records0, blocks0, rss0, handles0 = imgui.inspect.Records(), imgui.inspect.Allocations(), rss(), handles()
for _ in range(n):
    step()
gc.collect()
records1, blocks1, grew = imgui.inspect.Records(), imgui.inspect.Allocations(), rss() - rss0
for _ in range(3):  # the last layout goes on drawing
    win.frame(lambda: ui.render_content(w=780, h=580))
shown = [w for w in imgui.inspect.Windows() if "##tabs_content" in w]
print(json.dumps({"records0": records0, "records1": records1, "grew": grew, "blocks": blocks1 - blocks0,
                  "handles0": handles0, "handles1": handles(), "shown": len(shown),
                  "pixel": list(win.rgb(390, 300))}))
"""


# Before, each rebuild kept the window records of the tile's child windows (one per text or
# widget tile, four for the imnodes demo, five and a tab bar for the graph editor, one and two
# tables for the annotator) with 1.3 to 17 KB, and the scene and image tiles one texture handle.
@pytest.mark.parametrize("kind, bound", [("text", 2 * MB), ("widget", 2 * MB), ("Plot", 2 * MB),
                                         ("NodeEditor", 2 * MB), ("NodeGraphEditor", 3 * MB),
                                         ("SegmentAnnotator", 3 * MB), ("scene", 8 * MB), ("image", 2 * MB)])
def test_rebuilds_keep_dear_imgui_and_implot_records_memory_and_texture_handles_flat(tmp_path, kind, bound):
    done = run_child(REBUILD_DRIVER, cwd=tmp_path, args=(kind, 2000), address_space=4 << 30, timeout=600)
    assert done.returncode == 0, done.stderr
    r = json.loads(done.stdout.strip().splitlines()[-1])
    assert r["records1"] == r["records0"], r
    assert abs(r["blocks"]) <= 16, r  # what Dear ImGui, ImPlot and imnodes allocated and kept
    assert r["handles1"] == r["handles0"] <= 1, r
    assert r["grew"] < bound, r
    assert r["shown"] >= 1  # the layout still draws
    if kind == "image":
        assert r["pixel"] == [200, 200, 200], r  # the picture set after the last rebuild shows


IN_USE_DRIVER = r"""
import json, sys
import imgui, imgui.inspect
from imgui_frames import Frames
from quiltra.core.blueprint import Blueprint, LayoutH, Tabs, TextTile, WidgetTile
from quiltra.core.world import World
from quiltra.tiles.registry import TileRegistry
from quiltra.tiles.text_tile import TextTileCmp, build_text_tile, render_text_tile
from quiltra.tiles.widget_tile import build_widget_tile, render_widget_tile
from quiltra.ui.tiles_ui import TilesUI
from quiltra.widgets.basic import Combo

how = sys.argv[1]
fr = Frames(800, 600)
reg = TileRegistry()
reg.register("text", build=build_text_tile, render=render_text_tile)
reg.register("widget", build=build_widget_tile, render=render_widget_tile)
ui = TilesUI(world=World(), registry=reg)

def rebuild():
    ui.set_blueprint(Blueprint(TextTile(id="t", content="abc", read_only=False),
                               WidgetTile(id="w", widgets=[Combo("Pick", "pick", ["one", "two"])]),
                               layout=LayoutH(Tabs("t"), Tabs("w"))))

draw = lambda: ui.render_content(w=780, h=580)
rebuild()
fr.frames(3, draw)
base = imgui.inspect.Records()
text_at = (150.0, 300.0)
if how == "editing":          # the editor holds the active id and the focus
    fr.click(*text_at, draw)
elif how == "combo open":     # a popup opened from the released tile is open
    fr.click_text("one", draw)
    fr.frame(draw)
    assert "two" in fr.texts()
elif how == "held":           # the mouse is down on the tile
    fr.move(*text_at); fr.frame(draw); fr.press(); fr.frame(draw)
elif how == "wheel":          # the tile is being scrolled
    fr.move(*text_at); fr.wheel(-3.0, draw)
rebuild()
fr.frames(4, draw)
fr.release()
fr.frames(2, draw)
# The new tiles work: the editor takes text, the combo opens and picks.
fr.click(*text_at, draw)
fr.type_text("Z", draw)
content = ui.world.try_get(ui.get_tile_entity("t"), TextTileCmp).content
fr.click_text("one", draw)
fr.click_text("two", draw)
fr.frames(4, draw)
print(json.dumps({"content": content, "pick": ui.get_tile_state("w").get("pick"),
                  "base": base, "after": imgui.inspect.Records()}))
"""


# A rebuild while the user is working in the tile: what Dear ImGui points at (the active id, the
# focused window, an open popup, the window under the wheel or the mouse) never outlives the
# window it names, and the tiles of the new layout take input at once.
@pytest.mark.parametrize("how", ["idle", "editing", "combo open", "held", "wheel"])
def test_a_rebuild_while_a_tile_is_in_use_leaves_nothing_dangling(tmp_path, how):
    done = run_child(IN_USE_DRIVER, cwd=tmp_path, args=(how,), address_space=4 << 30)
    assert done.returncode == 0, done.stderr
    r = json.loads(done.stdout.strip().splitlines()[-1])
    assert "Z" in r["content"] and r["pick"] == 1, r
    for k in ("windows", "tables", "tab_bars"):
        assert r["after"][k] <= r["base"][k] + 1, r  # the combo's popup window may stay made


APP_DRIVER = r"""
import json, sys
import imgui.inspect
from quiltra.app import App, AppConfig
from quiltra.core.blueprint import Blueprint, LayoutH, Tabs, TextTile, WidgetTile
from quiltra.node_editor.widget import NodeGraphEditor
from quiltra.widgets.plot import Plot, PlotLine

app = App(config=AppConfig(settings_path=sys.argv[1], width=640, height=480, vsync=False))

def blueprint():
    return Blueprint(TextTile(id="log", content="line\n" * 50),
                     WidgetTile(id="view", widgets=[Plot("P", items=[PlotLine("l", ys=[1.0, 2.0])]),
                                                     NodeGraphEditor(title="G")]),
                     layout=LayoutH(Tabs("log"), Tabs("view")))

def step():
    app.set_blueprint(blueprint())
    app.update()

for _ in range(32):
    step()
before = imgui.inspect.Records()
for _ in range(int(sys.argv[2])):
    step()
print(json.dumps({"before": before, "after": imgui.inspect.Records()}))
app.shutdown()
"""


def test_an_app_that_sets_its_blueprint_on_every_change_keeps_its_records(tmp_path):
    done = run_child(APP_DRIVER, cwd=tmp_path, args=(tmp_path / "settings.json", 1000), address_space=4 << 30,
                     timeout=600)
    assert done.returncode == 0, done.stderr
    r = json.loads(done.stdout.strip().splitlines()[-1])
    assert r["after"] == r["before"], r


SHARED_DRIVER = r"""
import json
import imgui, imgui.inspect
from imgui_frames import Frames
from quiltra.core.blueprint import Blueprint, Tabs, TileSpec
from quiltra.core.world import World
from quiltra.tiles.registry import TileRegistry
from quiltra.ui.tiles_ui import TilesUI

fr = Frames(800, 600)
reg = TileRegistry()

def build(ctx):
    return ctx.world.create()

def render(ctx):
    # Named without the entity: every rebuild's tile draws into the very same windows.
    imgui.BeginChild("##log", imgui.Vec2(300, 200), 0, 0)
    for i in range(200):
        imgui.TextUnformatted("row %d" % i)
    imgui.EndChild()
    imgui.Begin("Tool")
    imgui.TextUnformatted("tool")
    imgui.End()

reg.register("custom", build=build, render=render)
ui = TilesUI(world=World(), registry=reg)
rebuild = lambda: ui.set_blueprint(Blueprint(TileSpec(id="c", kind="custom"), layout=Tabs("c")))
draw = lambda: ui.render_content(w=780, h=580)
rebuild()
fr.frames(3, draw)
fr.move(150.0, 120.0)
fr.wheel(-20.0, draw)
fr.frames(3, draw)
log = [w for w in imgui.inspect.Windows() if "##log" in w][0]
scroll = imgui.inspect.FindWindow(log)
before = imgui.inspect.Records()
for _ in range(50):
    rebuild()
    fr.frame(draw)
print(json.dumps({"first": scroll["name"], "rows": [t for t in fr.texts() if t.startswith("row")][:1],
                  "before": before, "after": imgui.inspect.Records(),
                  "tool": imgui.inspect.FindWindow("Tool") is not None}))
"""


# Windows a tile draws under names of its own (not under its entity) are the next tile's too:
# a rebuild leaves them, and what they show (the scroll position) stays.
def test_windows_the_next_tile_draws_again_stay_with_what_they_show(tmp_path):
    done = run_child(SHARED_DRIVER, cwd=tmp_path, address_space=4 << 30)
    assert done.returncode == 0, done.stderr
    r = json.loads(done.stdout.strip().splitlines()[-1])
    assert r["after"] == r["before"] and r["tool"], r
    assert r["rows"] and r["rows"] != ["row 0"], r  # still scrolled down


DRAG_DRIVER = r"""
import json, random, sys
import imgui, imgui.implot, imgui.inspect
from imgui_frames import Frames
from quiltra.core.blueprint import Blueprint, LayoutH, LayoutV, Tabs, TextTile, TileSpec, WidgetTile
from quiltra.core.world import World
from quiltra.node_editor.widget import NodeGraphEditor
from quiltra.tiles.registry import TileRegistry
from quiltra.tiles.text_tile import build_text_tile, render_text_tile
from quiltra.tiles.widget_tile import build_widget_tile, render_widget_tile
from quiltra.ui.tiles_ui import TilesUI
from quiltra.widgets.custom.segment_annotator import SegmentAnnotator
from quiltra.widgets.plot import Plot, PlotLine

drags = int(sys.argv[1])
fr = Frames(900, 700)
reg = TileRegistry()
reg.register("text", build=build_text_tile, render=render_text_tile)
reg.register("widget", build=build_widget_tile, render=render_widget_tile)

def build(ctx):
    return ctx.world.create()

def render(ctx):
    # Named without the entity: the tiles of one group draw into the same child, table and plot.
    imgui.BeginChild("##log", imgui.Vec2(0, 60), 0, 0)
    for i in range(20):
        imgui.TextUnformatted("row %d" % i)
    imgui.EndChild()
    if imgui.BeginTable("cells", 2, 0):
        imgui.TableNextRow()
        imgui.TableNextColumn()
        imgui.TextUnformatted(ctx.tile_id)
        imgui.EndTable()
    if imgui.implot.BeginPlot("levels", imgui.Vec2(-1, 80)):
        imgui.implot.EndPlot()

reg.register("app", build=build, render=render)
ui = TilesUI(world=World(), registry=reg)
ann = SegmentAnnotator()
ann.set_data([(float(i % 7),) for i in range(200)])
ui.set_blueprint(Blueprint(
    TextTile(id="a", content="line\n" * 40), WidgetTile(id="p", widgets=[Plot("P", items=[PlotLine("l", ys=[1.0, 2.0])])]),
    WidgetTile(id="s", widgets=[ann]), TextTile(id="b", content="b"), WidgetTile(id="g", widgets=[NodeGraphEditor(title="G")]),
    TileSpec(id="x", kind="app"), TileSpec(id="y", kind="app"),
    layout=LayoutH(Tabs("a", "p", "x"), LayoutV(Tabs("s", "b"), Tabs("g", "y")))))
draw = lambda: ui.render_content(w=880, h=680)
regions = lambda: ui._layout_ctl._regions

def tab_xy(e):
    r = next(r for r in regions() if e in r.tab_entities)
    x0, x1 = r.tab_bounds[r.tab_entities.index(e)]
    return (x0 + x1) / 2, r.tabbar_rect.y + r.tabbar_rect.h / 2

def every_tab_once():  # every tile drawn in its place, then the first tabs shown again
    fr.frames(2, draw)
    for r in list(regions()):
        for i in list(range(len(r.tab_entities))) + [0]:
            ui.set_active_tab(r.path, index=i)
            fr.frames(2, draw)
    fr.frames(4, draw)

every_tab_once()
start = imgui.inspect.Records(), imgui.inspect.Allocations()
rnd = random.Random(7)
most, shapes = 0, set()
for i in range(drags):  # a tab onto a random pane's middle or border band
    e = rnd.choice([e for r in regions() for e in r.tab_entities])
    r = rnd.choice(regions())
    fx, fy = rnd.choice([(0.5, 0.5), (0.08, 0.5), (0.92, 0.5), (0.5, 0.2), (0.5, 0.95)])
    fr.drag(tab_xy(e), (r.rect.x + r.rect.w * fx, r.rect.y + r.rect.h * fy), draw, steps=3)
    fr.frames(2, draw)
    shapes.add(repr(ui.get_runtime_layout().node))
    most = max(most, imgui.inspect.Records()["windows"] - len(imgui.inspect.Windows()))
ui.reset_layout()  # the arrangement of the start again
every_tab_once()
print(json.dumps({"start": start[0], "end": imgui.inspect.Records(), "blocks": imgui.inspect.Allocations() - start[1],
                  "shapes": len(shapes), "most_unshown": most}))
"""


# Before, every arrangement a tab drag made left the records of its panes and of the tiles drawn
# in them for good (a window, a table and a plot per tile and pane, each time): 10 minutes of use
# went from 35 to 120 windows. Records follow what is on screen: back at the first arrangement
# they are what they were, and along the way no more are kept than the tiles in hidden tabs need
# (a tile that stays in its group keeps its records while another tab is shown).
def test_tab_drags_give_back_the_records_of_arrangements_no_longer_shown(tmp_path):
    done = run_child(DRAG_DRIVER, cwd=tmp_path, args=(300,), address_space=4 << 30, timeout=900)
    assert done.returncode == 0, done.stderr
    r = json.loads(done.stdout.strip().splitlines()[-1])
    assert r["shapes"] > 50, r                       # many arrangements were made
    for k in r["start"]:                             # a table left in a pane that stays may stay made
        assert r["start"][k] <= r["end"][k] <= r["start"][k] + 1, r
    assert abs(r["blocks"]) <= 32, r                 # the buffers those records grew once
    assert r["most_unshown"] <= 16, r
