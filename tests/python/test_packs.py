"""The node-pack loader and its basic pack: registered through the editor, run, and previewed."""
import numpy as np
import pytest

import quiltra.node_editor.packs.loader as loader
from imgui_frames import frames  # noqa: F401  (fixture)
from quiltra.node_editor.preview import render_value_inline
from quiltra.node_editor.runtime import run_graph
from quiltra.node_editor.schema import NodeRegistry
from quiltra.node_editor.state import Link
from quiltra.node_editor.widget import NodeGraphEditor
from quiltra.widgets.base import WidgetRenderContext

BASIC = {"basic.number", "basic.add", "basic.multiply", "basic.wave", "basic.gradient", "basic.json"}


def test_discover_and_load_in_either_argument_order():
    (pack,) = loader.discover_builtin_packs()
    assert pack.id == "basic"
    a, b, c = NodeRegistry(), NodeRegistry(), NodeRegistry()
    pack.register(a)
    loader.load_pack("quiltra.node_editor.packs.basic", b)
    loader.load_pack(c, " quiltra.node_editor.packs.basic ".strip())
    assert set(a.types()) == set(b.types()) == set(c.types()) == BASIC
    with pytest.raises(ValueError, match="empty"):
        loader.load_pack(a, "")
    with pytest.raises(ValueError, match="register"):
        loader.load_pack(a, "json")
    with pytest.raises(ImportError):
        loader.load_pack(a, "no_such_pack_module")


def test_pack_nodes_made_by_the_editor_run_and_preview(frames):
    e = NodeGraphEditor()
    reg = e._get_registry()
    loader.load_pack(reg, "quiltra.node_editor.packs.basic")
    ctx = WidgetRenderContext(imgui=frames.imgui, theme=None, tile_id="t", entity=1, available=(800.0, 600.0),
                              state={}, actions=None)
    st = e._get_state(ctx)
    num = e._alloc_node(st, reg.get("basic.number"))
    num.params["value"] = 3.0
    add = e._alloc_node(st, reg.get("basic.add"))
    mul = e._alloc_node(st, reg.get("basic.multiply"))
    wave = e._alloc_node(st, reg.get("basic.wave"))
    img = e._alloc_node(st, reg.get("basic.gradient"))
    doc = e._alloc_node(st, reg.get("basic.json"))
    link = lambda lid, a, ap, b, bp: st.links.__setitem__(lid, Link(lid, a.out_attr[ap], b.in_attr[bp]))
    link(1000, num, "value", add, "a")
    link(1001, num, "value", add, "b")
    link(1002, add, "sum", mul, "a")
    link(1003, num, "value", wave, "scale")
    out = run_graph(reg, st)
    assert out[add.id] == {"sum": 6.0} and out[mul.id] == {"product": 6.0}
    assert isinstance(out[wave.id]["array"], np.ndarray) and out[wave.id]["array"].shape == (256,)
    assert out[img.id]["image"].shape == (48, 64, 3) and out[img.id]["image"].dtype == np.uint8
    assert out[doc.id]["data"] == {"name": "value", "items": [1, 2, 3]}

    shown = {}
    cache = e._preview_tex_cache(ctx)
    for nid, key, expected in ((mul.id, "product", "6"), (wave.id, "array", "series[256]"),
                               (doc.id, "data", '{"name": "value", "items": [1, 2, 3]}')):
        frames.frame(lambda: render_value_inline(frames.imgui, value=out[nid][key], tex_cache=cache,
                                                 cache_key=f"{nid}:{key}"))
        shown[key] = frames.texts()
        assert shown[key] == [expected]
