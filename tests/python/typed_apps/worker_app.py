"""Background work, lambdas as callbacks, node hooks and tile look-ups, as a user writes them from
the README: strict checkers find every parameter's type and every value that may be None."""
from typing import Any

from quiltra.app import App, AppConfig
from quiltra.core.blueprint import Blueprint, LayoutH, TextTile, WidgetTile
from quiltra.core.callbacks import bg, ui
from quiltra.core.dispatcher import CoalescingDispatcher
from quiltra.node_editor.schema import NodeDefinition, NodeRegistry, NodeSchema, PortSchema
from quiltra.node_editor.state import NodeInstance
from quiltra.widgets.base import WidgetRenderContext
from quiltra.widgets.basic import Button, CollapsingHeader, SameLine, SliderFloat, Text
from quiltra.widgets.plot import Plot, PlotLine


def count_slowly(ctx: WidgetRenderContext) -> None:   # a plain on_click: runs on the background worker
    total = sum(range(1000))
    ctx.dispatcher.submit_ui("count-result", lambda: App.set_text_tile("notes", f"counted {total}"))


def status(ctx: WidgetRenderContext) -> None:         # a plain function drawn as a widget
    ctx.imgui.Text(f"entity {ctx.entity}")


def doubled(node: NodeInstance, inputs: dict[str, Any]) -> dict[str, Any]:
    return {"out": 2.0 * float(inputs["x"])}


def node_types() -> list[str]:
    reg = NodeRegistry()
    reg.register(NodeDefinition(NodeSchema(type="double", label="Double", inputs=[PortSchema(name="x")],
                                           outputs=[PortSchema(name="out")]), compute=doubled,
                                on_create=lambda node: node.params.setdefault("factor", 2.0)))
    return [d.schema.type for d in reg.items()]


def notes_text() -> str:
    cmp = App.text_tile("notes")
    return "" if cmp is None else cmp.content


def build(settings_path: str) -> App:
    app = App(config=AppConfig(title="Worker", settings_path=settings_path, width=640, height=480))
    controls = WidgetTile(id="controls", title="Controls").add(
        SameLine(widgets=[Button(label="Count", on_click=count_slowly, width=150.5), status]),
        SliderFloat(label="Gain", key="gain", on_change=bg(lambda ctx, value: ctx.state.update(last=value))),
        CollapsingHeader(label="More", children=[
            Button(label="Clear", on_click=ui(lambda ctx: ctx.state.clear())),
            Button(label="Reset", on_click=ui(lambda: App.set_text_tile("notes", ""))),
            Text(key="gain", format="{value:.2f}"),
            status,
            Plot(title="Rate", items=[PlotLine(label="rate", ys=[1.0, 2.0, 1.5])]),
        ]),
    )
    app.set_blueprint(Blueprint(controls, TextTile(id="notes", title="Notes", content=", ".join(node_types())),
                                layout=LayoutH(["controls"], "notes")))
    entity = App.get_tile_entity("notes")
    assert entity is not None and notes_text() == "double"
    return app


def hand_over(dispatcher: CoalescingDispatcher, result: float) -> None:
    dispatcher.submit_ui("result", lambda: App.set_text_tile("notes", f"{result:.1f}"))
