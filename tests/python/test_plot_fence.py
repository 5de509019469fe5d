"""What application code reached inside the toolkit's own plots does to ImPlot: a Plot's data
callable (fenced), a series label's text and the conversion of the values it returns (reached
unfenced while the series is drawn), a segment label's comparison inside the annotator's plot. A pop or end of what
the toolkit pushed or began there is refused at the call, and the plot draws on in its own
colours; left uncaught, it is the tile's failure, reported once. In a real App under Xvfb, each
case in a fresh interpreter."""
import json
import os

import pytest

from child import run_child

pytestmark = pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (scripts/test.sh starts Xvfb)")

CHILD = r'''
import json, sys
import imgui, imgui.glfw as glfw
import imgui.inspect
from quiltra.app import App, AppConfig
from quiltra.core.blueprint import Blueprint, TabsSpec, TileSpec
from quiltra.widgets.plot import Plot, PlotLine
from quiltra.widgets.custom.segment_annotator import SegmentAnnotator

W, H = 320, 240
host, misuse, uncaught = sys.argv[2], sys.argv[3], sys.argv[4] == "uncaught"
reported = []
sys.unraisablehook = lambda u: reported.append([str(u.exc_value), str(u.object)])
refused, armed = [], [False]

def culprit():                              # what the application's code does in the plot
    if not armed[0]:
        return
    implot = imgui.implot
    try:
        if misuse == "PopStyleColor": implot.PopStyleColor(1)
        elif misuse == "PopStyleVar": implot.PopStyleVar(1)
        elif misuse == "EndPlot": implot.EndPlot()
        elif misuse == "PopPlotClipRect": implot.PopPlotClipRect()
    except RuntimeError as e:
        refused.append(str(e))
        if uncaught:
            raise

YS = [0.0, 1.0, 0.25, 0.75, 0.5]

class Label:                                # a series label: its text is the application's
    def __str__(self):
        culprit()
        return "line"

class Value:                                # a value whose conversion is the application's
    def __init__(self, v):
        self.v = v
    def __float__(self):
        culprit()
        return self.v

class SegmentLabel:                         # a segment's label, compared as the tints are drawn
    def __eq__(self, other):
        culprit()
        return self is other
    def __hash__(self):
        return 7

def data(ctx):
    culprit()
    return YS

GREEN = (0.1, 0.95, 0.2, 1.0)
if host == "data callable":
    widget = Plot("the plot", items=[PlotLine("line", ys=data, color=GREEN)])
elif host == "series label":
    widget = Plot("the plot", items=[PlotLine(Label(), ys=YS, color=GREEN)])
elif host == "value":                       # made anew in every frame, so converted in every frame
    widget = Plot("the plot", items=[PlotLine("line", ys=lambda ctx: [Value(v) for v in YS], color=GREEN)])
else:                                       # the annotator, one segment labelled by the application
    widget = SegmentAnnotator(key="ann")
    widget.set_data([[v] for v in YS * 8])
    widget.set_label_for_range(8, 24, SegmentLabel())

app = App(config=AppConfig(settings_path=sys.argv[1], width=W, height=H, vsync=False))
app.menu_provider = app.status_provider = None     # the window is the tile
app.set_blueprint(Blueprint(TileSpec(id="p", kind="widget", title="P", props={"widgets": [widget]}),
                            layout=TabsSpec(kind="tabs", tabs=["p"])))

def frame():
    assert app.update()
    texts = [t for t, *_ in imgui.inspect.DrawnText()]
    return glfw.ReadPixels(0, 0, W, H), texts

for _ in range(6):                          # the plot settles (fitted once) before the code acts
    before, _ = frame()
armed[0] = True
shown = []
for _ in range(6):
    after, texts = frame()
    shown.append([t for t in texts if t.startswith("render:")])
try:                                        # nothing is left pushed in ImPlot
    imgui.implot.PopStyleVar()
    left = "left pushed"
except RuntimeError:
    left = "empty"
app.shutdown()
print(json.dumps({"refused": sorted(set(refused)), "reported": reported, "same": before == after, "shown": shown,
                  "left": left}))
'''


def run(tmp_path, host, misuse, how):
    done = run_child(CHILD, cwd=tmp_path, args=(tmp_path / "settings.json", host, misuse, how), timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    # Dear ImGui's and ImPlot's own error lines never reach the console
    assert "[imgui-error]" not in done.stdout + done.stderr
    return json.loads(done.stdout.splitlines()[-1])


MISUSES = ["PopStyleColor", "PopStyleVar", "EndPlot", "PopPlotClipRect"]
HOSTS = ["data callable", "series label", "value", "annotator label"]


@pytest.mark.parametrize("misuse", MISUSES)
@pytest.mark.parametrize("host", HOSTS)
def test_a_pop_or_end_of_the_toolkits_plot_is_refused_and_the_plot_draws_on(tmp_path, host, misuse):
    out = run(tmp_path, host, misuse, "caught")
    # refused at the call, named as the one too many it is
    assert f"Calling ImPlot::{misuse}() too many times!" in out["refused"], out
    # the code went on: the plot is drawn as it was before, in the toolkit's own colours and
    # clipping, with nothing to report and nothing left pushed
    assert out["same"] and out["reported"] == [] and out["shown"] == [[]] * 6 and out["left"] == "empty", out


@pytest.mark.parametrize("misuse", MISUSES)
@pytest.mark.parametrize("host", ["data callable", "series label"])
def test_a_refused_pop_left_uncaught_is_the_tiles_failure_reported_once(tmp_path, host, misuse):
    out = run(tmp_path, host, misuse, "uncaught")
    text = f"Calling ImPlot::{misuse}() too many times!"
    # in every frame the tile shows its failure line and its plot (a failing series is not drawn)
    assert all(len(s) == 1 and s[0].startswith("render: RuntimeError") for s in out["shown"]), out
    assert out["reported"] == [[text, "quiltra tile 'p'"]] and out["left"] == "empty", out
