"""A new blueprint on the layout UI releases the GPU resources and entities of the layout it
replaces, and only those: other builds into the same World keep theirs."""
import numpy as np
from OpenGL import GL

from quiltra.build import build_runtime
from quiltra.core.blueprint import Blueprint, ImageTile, SceneTile, Tabs, TextTile
from quiltra.core.world import World
from quiltra.tiles.image_tile import ImageTileCmp, build_image_tile, render_image_tile
from quiltra.tiles.registry import TileRegistry
from quiltra.tiles.scene_tile import SceneTileCmp, build_scene_tile, render_scene_tile
from quiltra.tiles.text_tile import TextTileCmp, build_text_tile, render_text_tile
from quiltra.tiles.widget_tile import build_widget_tile, render_widget_tile
from quiltra.ui.tiles_ui import TilesUI
import vorlume
from gl_window import gl_window  # noqa: F401
from tiles_helpers import render_ctx


def registry():
    reg = TileRegistry()
    reg.register("text", build=build_text_tile, render=render_text_tile)
    reg.register("widget", build=build_widget_tile, render=render_widget_tile)
    reg.register("image", build=build_image_tile, render=render_image_tile)
    reg.register("scene", build=build_scene_tile, render=render_scene_tile)
    return reg


def test_a_new_blueprint_frees_the_replaced_layouts_textures_framebuffers_and_entities(gl_window):
    world, reg = World(), registry()
    own_tex = int(GL.glGenTextures(1))
    bp = Blueprint(ImageTile("img"), ImageTile("app", title="given"), SceneTile("3d", scene=vorlume.Scene),
                   TextTile("txt", content="hi"), layout=Tabs("img", "app", "3d", "txt"))
    env = {"window": gl_window.window}
    ui = TilesUI(world=world, registry=reg)
    ui.set_blueprint(bp, env=env)
    rt = ui.get_runtime_layout()
    img_e, app_e, scene_e = (rt.entity_by_tile_id[k] for k in ("img", "app", "3d"))
    world.try_get(img_e, ImageTileCmp).pending_image = np.zeros((2, 2, 3), np.uint8)
    app = world.try_get(app_e, ImageTileCmp)
    app.texture_id, app.pending_image = own_tex, np.zeros((2, 2, 3), np.uint8)

    def draw():
        for e in (img_e, app_e, scene_e):
            reg.render(rt.tile_kind_by_entity[e], render_ctx(world, e, gl_window.imgui, window=gl_window.window))
    gl_window.frame(draw)
    tex = world.try_get(img_e, ImageTileCmp).texture_id
    fbo_tex = world.try_get(scene_e, SceneTileCmp).texture_id
    assert GL.glIsTexture(tex) and GL.glIsTexture(fbo_tex) and app.texture_id == own_tex

    # Another layout built into the same World takes nothing away from this one.
    other = build_runtime(world=world, registry=reg, blueprint=bp, env=env)
    assert GL.glIsTexture(tex) and GL.glIsTexture(fbo_tex)
    assert world.try_get(img_e, ImageTileCmp).texture_id == tex

    ui.set_blueprint(bp, env=env)
    rt2 = ui.get_runtime_layout()
    assert not GL.glIsTexture(tex) and not GL.glIsTexture(fbo_tex)   # the tiles' own resources are gone
    assert GL.glIsTexture(own_tex)                                    # the application's texture is not
    for e in rt.tile_id_by_entity:
        assert world.try_get(e, ImageTileCmp) is None and world.try_get(e, SceneTileCmp) is None
        assert world.try_get(e, TextTileCmp) is None
    for layout in (rt2, other):
        assert world.try_get(layout.entity_by_tile_id["txt"], TextTileCmp).content == "hi"
        assert world.try_get(layout.entity_by_tile_id["3d"], SceneTileCmp) is not None
