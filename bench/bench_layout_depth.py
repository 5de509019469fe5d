"""Frame CPU time of the split-and-tabs layout against its depth, headless.

Two shapes of the same node counts: a chain (each split holds one tab group and the rest of the
chain, as LayoutH/LayoutV of many children make) and a balanced tree. The chain goes up to the
deepest layout set_blueprint accepts. Tiles draw nothing, so the figures are the layout's own
cost; "per node" should stay flat as the count grows (the chain's ids carry its path, so its
per-node cost grows slowly with depth, up to the bound).

Run with the build's python/ folder on sys.path (QUILTRA_PYDIR).
"""
import os
import sys

if os.environ.get("QUILTRA_PYDIR"):
    sys.path.insert(0, os.environ["QUILTRA_PYDIR"])

import benchlib  # noqa: E402
import imgui  # noqa: E402
from quiltra.core.blueprint import Blueprint, LayoutH, LayoutV, Tabs, TileSpec  # noqa: E402
from quiltra.core.world import World  # noqa: E402
from quiltra.tiles.registry import TileRegistry  # noqa: E402
from quiltra.ui.tiles_ui import TilesUI  # noqa: E402

DEPTHS = (16, 32, 64, 128)
FRAMES = 60
W, H = 1600.0, 1000.0


def chain(splits):
    node = Tabs("t0")
    for i in range(1, splits + 1):
        node = (LayoutH if i % 2 else LayoutV)(Tabs(f"t{i}"), node, ratios=[0.02, 0.98])
    return node


def balanced(splits):
    groups = [Tabs(f"t{i}") for i in range(splits + 1)]

    def tree(nodes, depth):
        if len(nodes) == 1:
            return nodes[0]
        mid = len(nodes) // 2
        return (LayoutH if depth % 2 == 0 else LayoutV)(tree(nodes[:mid], depth + 1), tree(nodes[mid:], depth + 1))

    return tree(groups, 0)


def frame_ms(layout, splits):
    reg = TileRegistry()
    reg.register("bench", build=lambda ctx: ctx.world.create(), render=lambda ctx: None)
    ui = TilesUI(world=World(), registry=reg)
    ui.set_blueprint(Blueprint(tiles=[TileSpec(id=f"t{i}", kind="bench") for i in range(splits + 1)], layout=layout))
    return benchlib.median_cpu_ms(lambda: ui.render_content(w=W - 16, h=H - 16), FRAMES, W, H)


def main():
    imgui.CreateContext()
    benchlib.headless_io(W, H)
    print(f"{'splits':>7} {'chain ms':>9} {'us/node':>8} {'balanced ms':>12} {'us/node':>8}")
    for d in DEPTHS:
        nodes = 2 * d + 1
        c = frame_ms(chain(d), d)
        b = frame_ms(balanced(d), d)
        print(f"{d:>7} {c:>9.2f} {1000 * c / nodes:>8.2f} {b:>12.2f} {1000 * b / nodes:>8.2f}")


if __name__ == "__main__":
    main()
