"""A widget tile's view for the widget tests: a state dict, the widgets, a redraw counter and
the render context they are drawn with, in real frames."""
from quiltra.core.actions import AppActions
from quiltra.widgets.base import WidgetRenderContext


class WidgetTile:
    def __init__(self, fr, *widgets, state=None, entity=3, with_actions=True, binding=None):
        self.fr = fr
        self.widgets = list(widgets)
        self.state = {} if state is None else state
        self.entity = entity
        self.redraws = 0
        self.binding = binding or fr.imgui
        self.actions = AppActions(request_redraw=self._redraw, reset_layout=lambda: None,
                                  set_theme=lambda name: None) if with_actions else None

    def _redraw(self):
        self.redraws += 1

    def ctx(self):
        return WidgetRenderContext(imgui=self.binding, theme=None, tile_id="t", entity=self.entity,
                                   available=(self.fr.width, self.fr.height), state=self.state,
                                   actions=self.actions, dispatcher=None)

    def draw(self):
        c = self.ctx()
        for w in self.widgets:
            w.render(c)

    def frame(self):
        return self.fr.frame(self.draw)
