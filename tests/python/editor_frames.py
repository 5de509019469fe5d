"""A NodeGraphEditor drawn in real headless frames, for the canvas and editing tests.

    ed = EditorTile(frames, registry=make_registry())
    a = ed.add("src", pos=(40, 40)); b = ed.add("sink", pos=(300, 60))
    ed.frame()                       # one frame of render(ctx)
    ed.drag(ed.output_pin(a, "value"), ed.input_pin(b, "x"))

Screen positions come from the editor's own imnodes context (node rectangles) and from the
text the last frame drew (pin rows); input is injected through GetIO() by imgui_frames.
"""
from __future__ import annotations

import contextlib

import imgui
from quiltra.node_editor.schema import NodeDefinition, NodeRegistry, NodeSchema, ParamSchema, PortSchema
from quiltra.node_editor.state import Link
from quiltra.node_editor.widget import NodeGraphEditor
from quiltra.theme import theme_dark
from quiltra.widgets.base import WidgetRenderContext

imn = imgui.imnodes
K = imgui.ImKey


def make_registry(extra=()):
    reg = NodeRegistry()
    reg.register(NodeDefinition(NodeSchema("src", "Source", category="Math", outputs=(PortSchema("value", "float"),),
                                           params=(ParamSchema("k", "float", 1.0), ParamSchema("v", "vec2", [1.0, 2.0])))))
    reg.register(NodeDefinition(NodeSchema("sink", "Sink", category="Math", inputs=(PortSchema("x", "float"),))))
    reg.register(NodeDefinition(NodeSchema("txt", "Text", inputs=(PortSchema("s", "str"),),
                                           outputs=(PortSchema("t", "str"),))))
    reg.register(NodeDefinition(NodeSchema("multi", "Multi", category="Math",
                                           inputs=(PortSchema("xs", "float", multiple=True),))))
    for d in extra:
        reg.register(d)
    return reg


class Actions:
    def __init__(self):
        self.redraws = 0

    def request_redraw(self):
        self.redraws += 1


class EditorTile:
    def __init__(self, frames, *, registry=None, entity=5, state=None, editor=None, actions=None, origin=(0, 0),
                 size=(0.0, 0.0), theme=None, **kw):
        self.fr = frames
        kw.setdefault("show_toolbar", False)
        kw.setdefault("show_inspector", False)
        self.ed = editor if editor is not None else NodeGraphEditor(registry=registry or make_registry(), size=size, **kw)
        self.entity = entity
        self.state = {} if state is None else state
        self.actions = actions
        self.origin = origin
        self.theme = theme if theme is not None else theme_dark()
        self.rects, self.grid = {}, {}

    # ---- drawing ------------------------------------------------------------------------
    def ctx(self):
        return WidgetRenderContext(imgui=imgui, theme=self.theme, tile_id="t", entity=self.entity,
                                   available=(self.fr.width, self.fr.height), state=self.state,
                                   actions=self.actions, dispatcher=None)

    def draw(self):
        if self.origin != (0, 0):
            imgui.SetCursorScreenPos(imgui.Vec2(*self.origin))
        self.ed.render(self.ctx())
        self._record_geometry()

    def _record_geometry(self):
        # imnodes answers only inside a frame: remember where each node ended up.
        self.rects, self.grid = {}, {}
        key = self.ed._imnodes_key(self.ctx())
        if key not in self.state:
            return
        with self.nodes_context():
            for nid in list(self.st.nodes):
                if not -2**31 <= nid < 2**31:          # no id imnodes takes: never drawn
                    continue
                try:
                    p, d, g = imn.GetNodeScreenSpacePos(nid), imn.GetNodeDimensions(nid), imn.GetNodeGridSpacePos(nid)
                except RuntimeError:
                    continue
                self.rects[nid] = (p.x, p.y, d.x, d.y)
                self.grid[nid] = (g.x, g.y)

    def frame(self, n=1):
        for _ in range(n):
            self.fr.frame(self.draw)

    def click(self, x, y, **kw):
        return self.fr.click(x, y, self.draw, **kw)

    def drag(self, start, end, **kw):
        return self.fr.drag(start, end, self.draw, **kw)

    def key(self, key, mods=()):
        return self.fr.key(key, self.draw, mods=mods)

    # ---- model --------------------------------------------------------------------------
    @property
    def reg(self):
        return self.ed._get_registry()

    @property
    def st(self):
        return self.ed._get_state(self.ctx())

    def add(self, type_name, pos=(0.0, 0.0), **params):
        st = self.st
        n = self.ed._alloc_node(st, self.reg.get(type_name))
        n.pos = (float(pos[0]), float(pos[1]))
        n.params.update(params)
        return n

    def link(self, a, out_port, b, in_port):
        st = self.st
        lid = st.next_link_id
        st.next_link_id += 1
        st.links[lid] = Link(id=lid, start_attr=a.out_attr[out_port], end_attr=b.in_attr[in_port])
        return lid

    def commit(self):
        self.ed._commit(self.ctx(), self.st)

    def undo_depth(self):
        return len(self.ed._history(self.ctx(), self.st).undo)

    def status(self):
        return self.state.get(self.ed._status_key(self.ctx()), "")

    def selection(self):
        return self.ed._selected_node_ids(self.ctx())

    # ---- screen geometry ----------------------------------------------------------------
    @contextlib.contextmanager
    def nodes_context(self):
        prev = imn.GetCurrentContext()
        imn.SetCurrentContext(self.state[self.ed._imnodes_key(self.ctx())])
        try:
            yield imn
        finally:
            imn.SetCurrentContext(prev)

    def node_rect(self, node):
        return self.rects[node.id]

    def grid_pos(self, node):
        return self.grid[node.id]

    def _row_y(self, node, text):
        x, y, w, h = self.node_rect(node)
        for t, tx, ty, tw, th in self.fr.drawn():
            if t == text and x - 1 <= tx <= x + w and y <= ty <= y + h:
                return ty + th / 2
        raise AssertionError(f"{text!r} not drawn inside node {node.id}")

    def row_text(self, node, text):
        """Centre of a text drawn inside the node (a pin's label, for its tooltip)."""
        x, y, w, h = self.node_rect(node)
        for t, tx, ty, tw, th in self.fr.drawn():
            if t == text and x - 1 <= tx <= x + w and y <= ty <= y + h:
                return tx + tw / 2, ty + th / 2
        raise AssertionError(f"{text!r} not drawn inside node {node.id}")

    def input_pin(self, node, port):
        x, y, w, h = self.node_rect(node)
        return x + 1, self._row_y(node, port)

    def output_pin(self, node, port):
        x, y, w, h = self.node_rect(node)
        return x + w - 1, self._row_y(node, port)

    def title(self, node):
        x, y, w, h = self.node_rect(node)
        return x + w / 2, y + 10

    def canvas_point(self, dx, dy):
        """A screen point at (dx, dy) from the canvas' top-left corner."""
        ox, oy = self.origin
        return ox + 8 + dx, oy + 8 + dy
