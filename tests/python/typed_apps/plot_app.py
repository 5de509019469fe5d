"""A live plot fed by a timer, with numpy series and a series computed from the render context."""
import math
from collections.abc import Sequence

import numpy as np

from quiltra.app import App, AppConfig
from quiltra.core.blueprint import Blueprint, Tabs, WidgetTile
from quiltra.core.callbacks import ui
from quiltra.widgets.base import WidgetRenderContext
from quiltra.widgets.plot import Plot, PlotLine, PlotScatter

XS = np.linspace(0.0, 1.0, 64)


def squares(ctx: WidgetRenderContext) -> Sequence[float]:
    return [float(v) ** 2 for v in ctx.state.get("samples", [])]


def build(settings_path: str) -> App:
    app = App(config=AppConfig(title="Live plot", settings_path=settings_path, render_mode="on_demand"))
    app.set_blueprint(Blueprint(WidgetTile(id="plot", title="Signal", widgets=[
        Plot(title="signal", items=(
            PlotLine(label="sine", xs=XS, ys=np.sin(XS * 2 * math.pi)),
            PlotLine(label="live", y_key="samples", smooth=True),
            PlotScatter(label="squares", ys=squares),
        )),
    ]), layout=Tabs("plot")))
    phase = [0.0]

    def tick() -> None:
        phase[0] += 0.1
        App.get_state("plot")["samples"] = [math.sin(phase[0] + i / 8) for i in range(32)]
        app.request_redraw()

    handle = app.scheduler.every(0.05, ui(tick))
    app.scheduler.once(30.0, ui(handle.cancel))
    return app


if __name__ == "__main__":
    build("plot_app.json").run()
