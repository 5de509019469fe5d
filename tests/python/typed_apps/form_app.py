"""A form with callbacks, as a user writes it from the README."""
import imgui

from quiltra.app import App, AppConfig
from quiltra.core.blueprint import Blueprint, LayoutV, TextTile, WidgetTile
from quiltra.core.callbacks import bg, ui
from quiltra.core.keymap import KeyChord
from quiltra.core.layout import LayoutNode, TabsNode
from quiltra.theme import theme_light
from quiltra.widgets.base import WidgetRenderContext
from quiltra.widgets.basic import (Button, Checkbox, CollapsingHeader, ColorEdit3, Combo, InputText,
                                   SameLine, SliderFloat, SliderInt, Text)


def submit(ctx: WidgetRenderContext) -> None:
    name = str(ctx.state.get("name", ""))
    App.set_text_tile("log", f"{name}: gain {ctx.state['gain']:.2f}")


def gain_changed(value: float) -> None:
    print("gain", value)


def mode_changed(ctx: WidgetRenderContext, index: int) -> None:
    ctx.state["mode_name"] = ["fast", "exact"][index]


def build(settings_path: str) -> App:
    app = App(config=AppConfig(title="Form", settings_path=settings_path, width=640, height=480))
    app.set_blueprint(Blueprint(
        WidgetTile(id="form", title="Form", widgets=[
            InputText(label="Name", key="name", default="unit 1"),
            SliderFloat(label="Gain", key="gain", default=0.5, min_value=0.0, max_value=2.0,
                        on_change=bg(gain_changed, key="gain")),
            SliderInt(label="Steps", key="steps", default=3, min_value=1, max_value=10),
            Combo(label="Mode", key="mode", options=["fast", "exact"], on_change=ui(mode_changed)),
            CollapsingHeader(label="More", children=[
                Checkbox(label="Verbose", key="verbose"),
                ColorEdit3(label="Tint", key="tint", default=(0.2, 0.4, 0.6)),
            ]),
            SameLine(widgets=[Button(label="Submit", on_click=ui(submit)), Text(key="gain", format="{value:.2f}")]),
        ]),
        TextTile(id="log", title="Log", content=""),
        layout=LayoutV("form", "log", ratios=[3, 1]),
    ))
    ctrl_l = KeyChord(key=imgui.ImKey.L, mods=int(imgui.ImKey.Mod_Ctrl))
    app.keymap.bind(ctrl_l, ui(lambda: app.set_theme(theme_light())))
    key: int = ctrl_l.key
    assert key == imgui.ImKey.L
    return app


def pane_titles(app: App) -> list[list[str]]:
    """The titles of each pane's tabs, depth first: what the application saves of its layout."""
    layout = app.ui.get_runtime_layout()
    if layout is None:
        return []
    titles = layout.title_by_entity
    panes: list[list[str]] = []

    def walk(node: LayoutNode) -> None:
        if isinstance(node, TabsNode):
            panes.append([titles[entity] for entity in node.tabs])
        else:
            walk(node.first)
            walk(node.second)
    walk(layout.node)
    return panes


if __name__ == "__main__":
    build("form_app.json").run()
