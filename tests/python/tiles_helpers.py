"""Building one tile of a built-in kind and drawing it in real frames, for the tile tests."""
from quiltra.core.blueprint import TileSpec
from quiltra.core.world import World
from quiltra.theme import Theme
from quiltra.tiles.registry import TileBuildContext, TileRenderContext


def build_tile(build_fn, props=None, *, kind="k", title="", env=None, world=None):
    world = world or World()
    spec = TileSpec(id="t", kind=kind, title=title, props=props or {})
    e = build_fn(TileBuildContext(world=world, spec=spec, env=env or {}))
    return world, e


def render_ctx(world, entity, imgui, *, size=(300.0, 200.0), state=None, tile_id="t", **kw):
    return TileRenderContext(world=world, entity=entity, tile_id=tile_id, imgui=imgui, window=kw.pop("window", None),
                             available=size, state={} if state is None else state, theme=kw.pop("theme", Theme()),
                             **kw)


class Reports:
    """A dispatcher stand-in for the render context: only its on_error hook is used by tiles."""

    def __init__(self):
        self.errors = []

    def on_error(self, exc):
        self.errors.append(exc)
