"""Small stand-ins for the tile kinds and the layout UI, used by the App tests only while the
package lacks its own (they are installed into sys.modules only when the real modules do not
import). They draw with the real `imgui` binding."""
from __future__ import annotations

import dataclasses
import sys
import types

import imgui


def _real_modules_present() -> bool:
    try:
        import quiltra.ui.tiles_ui  # noqa: F401
        import quiltra.tiles.registry  # noqa: F401
        for k in ("text", "widget", "image", "scene"):
            __import__(f"quiltra.tiles.{k}_tile")
    except ImportError:
        return False
    return True


@dataclasses.dataclass
class TextTileCmp:
    content: str = ""
    read_only: bool = True


@dataclasses.dataclass
class ImageTileCmp:
    pending_image: object = None


@dataclasses.dataclass
class SceneTileCmp:
    scene: object = None


@dataclasses.dataclass
class WidgetTileCmp:
    widgets: list = dataclasses.field(default_factory=list)


def _builder(cmp_type, make):
    def build(ctx):
        e = ctx.world.create()
        ctx.world.add(e, make(ctx.spec))
        return e
    return build


def _render_text(ctx):
    v = ctx.world.try_get(ctx.entity, TextTileCmp)
    imgui.TextUnformatted(v.content if v else "")


def _render_nothing(ctx):
    imgui.TextUnformatted(ctx.tile_id)


class TileRegistry:
    def __init__(self):
        self._build, self._render = {}, {}

    def register(self, kind, *, build, render):
        self._build[kind], self._render[kind] = build, render


class TilesUI:
    def __init__(self, *, world, registry, theme=None):
        from quiltra.theme import Theme
        self.world, self.registry = world, registry
        self.theme = theme or Theme()
        self._layout = None
        self._groups = []          # [(path, [entity...], active)]
        self._initial = None
        self._states = {}
        self._actions = None
        self._ids = {}
        self._active_path = None
        self._hovered = None

    def set_actions(self, actions):
        self._actions = actions

    def set_blueprint(self, bp, *, env=None):
        self._ids, self._groups = {}, []
        for spec in bp.tiles:
            spec = spec.to_spec() if hasattr(spec, "to_spec") else spec
            ctx = types.SimpleNamespace(world=self.world, spec=spec, env=env)
            self._ids[spec.id] = self.registry._build[spec.kind](ctx)
        self._kinds = {self._ids[s.id]: (s.to_spec() if hasattr(s, "to_spec") else s).kind for s in bp.tiles}

        def walk(node, path):
            if node.kind == "tabs":
                self._groups.append([path, [self._ids[t] for t in node.tabs], 0])
            else:
                walk(node.first, path + ("first",))
                walk(node.second, path + ("second",))
        walk(bp.layout, ())
        self._initial = [[p, list(t), a] for p, t, a in self._groups]
        self._layout = True
        self._active_path = None

    def _tile_id(self, e):
        return next(k for k, v in self._ids.items() if v == e)

    def _group(self, path):
        return next(g for g in self._groups if g[0] == path)

    def get_active_tile_id(self):
        if self._active_path is None:
            return None
        g = self._group(self._active_path)
        return self._tile_id(g[1][g[2]]) if g[1] else None

    def get_hovered_tile_id(self):
        return self._hovered

    def get_active_tabs_path(self):
        return self._active_path

    def get_active_tab_location(self):
        if self._active_path is None:
            return None
        g = self._group(self._active_path)
        return (g[0], g[2], len(g[1]))

    def get_tabs_paths(self):
        return [g[0] for g in self._groups]

    def get_tile_entity(self, tile_id):
        return self._ids.get(tile_id)

    def get_tile_state(self, tile_id):
        return self._states.setdefault(tile_id, {})

    def request_focus_pane(self, path, *, index=-1):
        self._active_path = path

    def set_active_tab(self, path, *, index):
        g = self._group(path)
        g[2] = max(0, min(index, len(g[1]) - 1))

    def close_tile(self, tile_id):
        e = self._ids.get(tile_id)
        for g in self._groups:
            if e in g[1]:
                g[1].remove(e)
                g[2] = 0

    def reset_layout(self):
        if self._initial is not None:
            self._groups = [[p, list(t), a] for p, t, a in self._initial]

    def render_content(self, *, w, h, path=()):
        self._hovered = None
        if self._layout is None:
            imgui.TextDisabled("No blueprint")
            return
        for g in self._groups:
            if self._active_path is None:
                self._active_path = g[0]
            for i, e in enumerate(g[1]):
                imgui.TextUnformatted(("*" if i == g[2] else "") + self._tile_id(e))
                imgui.SameLine()
            imgui.NewLine()
            if g[1]:
                e = g[1][g[2]]
                ctx = types.SimpleNamespace(world=self.world, entity=e, tile_id=self._tile_id(e), imgui=imgui)
                self.registry._render[self._kinds[e]](ctx)


def install_if_missing() -> bool:
    """True when the stand-ins were installed."""
    if _real_modules_present():
        return False
    mods = {
        "quiltra.tiles.registry": dict(TileRegistry=TileRegistry),
        "quiltra.ui.tiles_ui": dict(TilesUI=TilesUI),
        "quiltra.tiles.text_tile": dict(TextTileCmp=TextTileCmp, build_text_tile=_builder(
            TextTileCmp, lambda s: TextTileCmp(s.props.get("content", ""), s.props.get("read_only", True))),
            render_text_tile=_render_text),
        "quiltra.tiles.widget_tile": dict(WidgetTileCmp=WidgetTileCmp, build_widget_tile=_builder(
            WidgetTileCmp, lambda s: WidgetTileCmp(list(s.props.get("widgets", [])))), render_widget_tile=_render_nothing),
        "quiltra.tiles.image_tile": dict(ImageTileCmp=ImageTileCmp, build_image_tile=_builder(
            ImageTileCmp, lambda s: ImageTileCmp(s.props.get("image"))), render_image_tile=_render_nothing),
        "quiltra.tiles.scene_tile": dict(SceneTileCmp=SceneTileCmp, build_scene_tile=_builder(
            SceneTileCmp, lambda s: SceneTileCmp(s.props.get("scene"))), render_scene_tile=_render_nothing),
    }
    for name, attrs in mods.items():
        if name in sys.modules:
            continue
        mod = types.ModuleType(name)
        mod.__dict__.update(attrs)
        sys.modules[name] = mod
    return True
