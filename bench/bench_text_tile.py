"""Frame CPU time of a read-only text tile against the text's size, headless.

A log-like text (short lines) and one long paragraph, of 1, 10 and 100 MB. "first frame" finds
the rows (once per text, width and font); "frame" is every frame after it and should not grow
with the text.

Run with the build's python/ folder on sys.path (QUILTRA_PYDIR).
"""
import os
import sys
import time

if os.environ.get("QUILTRA_PYDIR"):
    sys.path.insert(0, os.environ["QUILTRA_PYDIR"])

import benchlib  # noqa: E402
import imgui  # noqa: E402
from quiltra.core.blueprint import TileSpec  # noqa: E402
from quiltra.core.world import World  # noqa: E402
from quiltra.theme import Theme  # noqa: E402
from quiltra.tiles.registry import TileBuildContext, TileRenderContext  # noqa: E402
from quiltra.tiles.text_tile import build_text_tile, render_text_tile  # noqa: E402

W, H = 1280.0, 800.0
SIZES_MB = (1, 10, 100)


def texts(mb):
    line = "2026-01-01 12:00:00 INFO worker-3 handled request in 12 ms\n"
    yield "log", line * (mb * 1_000_000 // len(line))
    yield "paragraph", "lorem ipsum dolor sit amet " * (mb * 1_000_000 // 27)


def main():
    imgui.CreateContext()
    benchlib.headless_io(W, H)
    print(f"{'text':>10} {'MB':>4} {'first frame ms':>15} {'frame ms':>9}")
    for mb in SIZES_MB:
        for name, text in texts(mb):
            world = World()
            e = build_text_tile(TileBuildContext(world=world, spec=TileSpec(id="t", kind="text",
                                                                            props={"content": text}), env={}))
            ctx = TileRenderContext(world=world, entity=e, tile_id="t", imgui=imgui, window=None,
                                    available=(W - 16, H - 16), state={}, theme=Theme())
            draw = lambda: render_text_tile(ctx)  # noqa: E731
            t = time.perf_counter()
            benchlib.window_frame(draw, W, H)
            first = (time.perf_counter() - t) * 1000
            print(f"{name:>10} {mb:>4} {first:>15.1f} {benchlib.median_cpu_ms(draw, 30, W, H):>9.3f}")


if __name__ == "__main__":
    main()
