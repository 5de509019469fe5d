"""Frame CPU time of the split-and-tabs layout alone, headless, at 4, 16 and 64 tiles.

The layout is a balanced tree of splits (alternating axes) over tab groups of two tiles each;
every tile is a kind whose render function does nothing, so the figures are the layout's own
cost: the walk, splitters, title bars, tab buttons, content regions, the render contexts and the
registry calls. The peer draws the same tree with the same Dear ImGui calls written in Python
over the `imgui` binding, in the same process and the same frames. "frame" is a whole frame
(NewFrame .. Render) with the layout; "empty frame" is the same frame with nothing in the window.
The C++ floor (bench/layout_floor.cpp) draws the same items from a plain C++ tree, without host
objects or tile calls; it is run when the build folder (QUILTRA_BUILD_DIR) holds it.

Run with the build's python/ folder on sys.path (QUILTRA_PYDIR).
"""
import os
import statistics
import subprocess
import sys
import time

if os.environ.get("QUILTRA_PYDIR"):
    sys.path.insert(0, os.environ["QUILTRA_PYDIR"])

import benchlib  # noqa: E402
import imgui  # noqa: E402
from quiltra.core.blueprint import Blueprint, LayoutH, LayoutV, Tabs, TileSpec  # noqa: E402
from quiltra.core.layout import SplitNode  # noqa: E402
from quiltra.core.world import World  # noqa: E402
from quiltra.theme import Theme  # noqa: E402
from quiltra.tiles.registry import TileRegistry, TileRenderContext  # noqa: E402
from quiltra.ui.tiles_ui import TilesUI  # noqa: E402

SIZES = (4, 16, 64)
FRAMES, RUNS = 200, 7
W, H = 1600.0, 1000.0


def nothing(ctx):
    pass


def build(ctx):
    return ctx.world.create()


def blueprint(n_tiles):
    ids = [f"t{i}" for i in range(n_tiles)]
    groups = [Tabs(ids[i], ids[i + 1]) for i in range(0, n_tiles, 2)]

    def tree(nodes, depth):
        if len(nodes) == 1:
            return nodes[0]
        mid = len(nodes) // 2
        join = LayoutH if depth % 2 == 0 else LayoutV
        return join(tree(nodes[:mid], depth + 1), tree(nodes[mid:], depth + 1))

    return Blueprint(tiles=[TileSpec(id=i, kind="bench", title=f"Tile {i}") for i in ids], layout=tree(groups, 0))


class PeerLayout:
    """The same frame of the layout, drawn from Python."""

    def __init__(self, layout, registry, world, theme):
        self.layout, self.registry, self.world, self.theme = layout, registry, world, theme
        self.state = {}
        self.flags = int(imgui.WindowFlags.NoScrollbar | imgui.WindowFlags.NoScrollWithMouse)

    def render(self, w, h):
        self.node(self.layout.node, w, h, ())

    def node(self, n, w, h, path):
        if isinstance(n, SplitNode):
            return self.split(n, w, h, path)
        return self.tabs(n, w, h, path)

    def split(self, n, w, h, path):
        sp = self.theme.splitter
        t = max(2.0, min(20.0, float(sp.thickness)))
        line = max(1.0, min(t, float(sp.line_thickness)))
        o = imgui.GetCursorScreenPos()
        imgui.PushStyleVar(imgui.StyleVar.ItemSpacing, imgui.Vec2(0.0, 0.0))
        r = max(0.05, min(0.95, float(n.ratio)))
        ax = n.axis == "x"
        ext = w if ax else h
        a, b = max(1.0, ext * r - t * 0.5), max(1.0, ext - ext * r - t * 0.5)
        text = str(path)
        imgui.BeginChild("##split_a_" + text, imgui.Vec2(a, h) if ax else imgui.Vec2(w, a), 0, self.flags)
        self.node(n.first, a if ax else w, h if ax else a, path + ("first",))
        imgui.EndChild()
        if ax:
            imgui.SameLine(0.0, 0.0)
        imgui.InvisibleButton("##splitter_" + text, imgui.Vec2(t, h) if ax else imgui.Vec2(w, t))
        dl = imgui.GetWindowDrawList()
        mn, mx = imgui.GetItemRectMin(), imgui.GetItemRectMax()
        c = sp.active_color if imgui.IsItemActive() else sp.hover_color if imgui.IsItemHovered() else sp.color
        col = imgui.ColorConvertFloat4ToU32(imgui.Vec4(*c))
        if ax:
            cx = (mn.x + mx.x) * 0.5
            dl.AddRectFilled(imgui.Vec2(cx - line * 0.5, mn.y), imgui.Vec2(cx + line * 0.5, mx.y), col, 0.0)
        else:
            cy = (mn.y + mx.y) * 0.5
            dl.AddRectFilled(imgui.Vec2(mn.x, cy - line * 0.5), imgui.Vec2(mx.x, cy + line * 0.5), col, 0.0)
        if imgui.IsItemHovered():
            pass
        if ax:
            imgui.SameLine(0.0, 0.0)
        imgui.BeginChild("##split_b_" + text, imgui.Vec2(b, h) if ax else imgui.Vec2(w, b), 0, self.flags)
        self.node(n.second, b if ax else w, h if ax else b, path + ("second",))
        imgui.EndChild()
        imgui.PopStyleVar(1)

    def tabs(self, n, w, h, path):
        n.clamp_active()
        if not n.tabs:
            imgui.TextDisabled("(empty)")
            return
        tab = self.theme.tab
        lay = self.layout
        title_h = max(1.0, min(h, tab.height))
        active_e = int(n.tabs[n.active])
        active_id = lay.tile_id_by_entity.get(active_e)
        imgui.PushID(str(path))
        imgui.PushStyleVar(imgui.StyleVar.ItemSpacing, imgui.Vec2(imgui.GetStyle().ItemSpacing.x, 0.0))
        imgui.PushStyleVar(imgui.StyleVar.WindowPadding, imgui.Vec2(0.0, 0.0))
        imgui.PushStyleColor(imgui.Col.ChildBg, imgui.Vec4(*tab.title_bg))
        imgui.BeginChild("##tabs_title", imgui.Vec2(w, title_h), 0, int(imgui.WindowFlags.NoScrollbar))
        imgui.IsWindowHovered()
        imgui.IsWindowFocused()
        bounds = []
        for i, e in enumerate(n.tabs):
            if i:
                imgui.SameLine()
            title = lay.title_by_entity.get(e) or f"Tile {e}"
            active = i == n.active
            bg = tab.active_bg if active else tab.inactive_bg
            fg = tab.active_text if active else tab.inactive_text
            imgui.PushStyleVar(imgui.StyleVar.FrameRounding, float(tab.rounding))
            imgui.PushStyleVar(imgui.StyleVar.FramePadding, imgui.Vec2(*tab.title_framepadding))
            imgui.PushStyleColor(imgui.Col.Button, imgui.Vec4(*bg))
            imgui.PushStyleColor(imgui.Col.ButtonHovered, imgui.Vec4(*tab.hover_bg))
            imgui.PushStyleColor(imgui.Col.ButtonActive, imgui.Vec4(*bg))
            imgui.PushStyleColor(imgui.Col.Text, imgui.Vec4(*fg))
            bw = max(50.0, imgui.CalcTextSize(title).x * 1.5)
            imgui.Button(f"{title}##tab_{e}", imgui.Vec2(bw, title_h))
            imgui.PopStyleVar(2)
            imgui.PopStyleColor(4)
            mn, mx = imgui.GetItemRectMin(), imgui.GetItemRectMax()
            bounds.append((mn.x, mx.x))
        imgui.EndChild()
        imgui.PopStyleColor(1)
        imgui.PopStyleVar(1)
        pad = imgui.GetStyle().WindowPadding
        ch = max(1.0, h - title_h)
        imgui.PushStyleColor(imgui.Col.ChildBg, imgui.Vec4(*tab.content_bg))
        imgui.BeginChild("##tabs_content", imgui.Vec2(w, ch), int(imgui.ChildFlags.AlwaysUseWindowPadding), self.flags)
        imgui.IsWindowHovered()
        imgui.IsWindowFocused()
        state = self.state.setdefault(active_id, {})
        ctx = TileRenderContext(world=self.world, entity=active_e, tile_id=active_id, imgui=imgui, window=None,
                                available=(max(1.0, w - 2 * pad.x), max(1.0, ch - 2 * pad.y)), state=state,
                                theme=self.theme, actions=None, dispatcher=None, input_blocked=False)
        self.registry.render(lay.tile_kind_by_entity.get(active_e, ""), ctx)
        imgui.EndChild()
        imgui.PopStyleColor(1)
        imgui.PopStyleVar(1)
        imgui.PopID()


def frame(draw):
    imgui.NewFrame()
    imgui.SetNextWindowPos(imgui.Vec2(0, 0))
    imgui.SetNextWindowSize(imgui.Vec2(W, H))
    imgui.Begin("##bench", None, int(imgui.WindowFlags.NoDecoration | imgui.WindowFlags.NoSavedSettings))
    t0 = time.perf_counter()
    draw()
    t = time.perf_counter() - t0
    imgui.End()
    imgui.Render()
    return t


def per_frame(draw):
    """Median over runs of (layout seconds per frame, whole-frame seconds per frame)."""
    layout, whole = [], []
    for _ in range(RUNS):
        for _ in range(10):
            frame(draw)
        t0 = time.perf_counter()
        inner = sum(frame(draw) for _ in range(FRAMES))
        whole.append((time.perf_counter() - t0) / FRAMES)
        layout.append(inner / FRAMES)
    return statistics.median(layout), statistics.median(whole)


def cpp_floor():
    exe = os.path.join(os.environ.get("QUILTRA_BUILD_DIR", ""), "bench_layout_floor")
    if not os.path.exists(exe):
        return {}
    out = subprocess.run([exe], check=True, capture_output=True, text=True).stdout
    return {int(n): float(us) for n, us in (line.split() for line in out.splitlines() if line.strip())}


def main():
    ctx = imgui.CreateContext()
    benchlib.headless_io(W, H, split_vertices=False)
    try:
        _, empty = per_frame(lambda: None)
        floors = cpp_floor()
        print(f"empty frame: {empty * 1e6:.1f} us; per frame, medians of {RUNS} runs of {FRAMES} frames")
        print(f"{'tiles':>5} | {'ours layout':>12} | {'peer layout':>12} | {'ratio':>5} | {'C++ floor':>10} | "
              f"{'ours frame':>11} | {'peer frame':>11}")
        for n in SIZES:
            world, registry = World(), TileRegistry()
            registry.register("bench", build=build, render=nothing)
            ui = TilesUI(world=world, registry=registry)
            ui.set_blueprint(blueprint(n))
            ours, ours_frame = per_frame(lambda: ui.render_content(w=W - 16, h=H - 16))
            peer_ui = PeerLayout(ui.get_runtime_layout(), registry, world, Theme())
            peer, peer_frame = per_frame(lambda: peer_ui.render(W - 16, H - 16))
            floor = f"{floors[n]:>7.1f} us" if n in floors else f"{'n/a':>10}"
            print(f"{n:>5} | {ours * 1e6:>9.1f} us | {peer * 1e6:>9.1f} us | {ours / peer:>5.2f} | {floor} | "
                  f"{ours_frame * 1e6:>8.1f} us | {peer_frame * 1e6:>8.1f} us")
    finally:
        imgui.DestroyContext(ctx)


if __name__ == "__main__":
    main()
