"""Running graphs from the node editor's Run tab, and the Preview tab, in real headless frames
(image previews in a hidden GLFW window under Xvfb)."""
import os
import time

import numpy as np
import pytest

import imgui
import imgui.glfw as glfw
from quiltra.node_editor.schema import NodeDefinition, NodeSchema, ParamSchema, PortSchema

from editor_frames import make_registry
from imgui_frames import frames, headless_frames  # noqa: F401  (fixture)
from test_node_editor_panels import Panels, big, where  # noqa: F401  (fixture)


def compute_num(node, inputs):
    time.sleep(0.003)
    return {"value": float(node.params.get("v", 1.0))}


def compute_inc(node, inputs):
    x = inputs.get("x", 0.0)
    if isinstance(x, list):
        x = x[0] if x else 0.0
    print("inc", x)
    return {"value": x + 1.0}


def compute_bad(node, inputs):
    raise ValueError("boom")


def compute_kinds(node, inputs):
    return {"num": 2.5, "series": [0.0, 1.0, 4.0, 9.0], "text": {"name": "v"},
            "image": np.full((8, 6, 3), 200, np.uint8), "image2": np.zeros((4, 4, 3), np.uint8)}


def registry():
    return make_registry([
        NodeDefinition(NodeSchema("num", "Num", outputs=(PortSchema("value", "float"),),
                                  params=(ParamSchema("v", "float", 1.0),)), compute=compute_num),
        NodeDefinition(NodeSchema("inc", "Inc", inputs=(PortSchema("x", "float"),),
                                  outputs=(PortSchema("value", "float"),)), compute=compute_inc),
        NodeDefinition(NodeSchema("bad", "Bad", inputs=(PortSchema("x", "float"),),
                                  outputs=(PortSchema("value", "float"),)), compute=compute_bad),
        NodeDefinition(NodeSchema("kinds", "Kinds", outputs=(PortSchema("num", "any"),)), compute=compute_kinds),
    ])


def chain(fr, *types):
    ed = Panels(fr, registry=registry())
    nodes = [ed.add(t, (40 + 200 * i, 40)) for i, t in enumerate(types)]
    for a, b in zip(nodes, nodes[1:]):
        ed.link(a, "value", b, "x")
    ed.commit()
    ed.frame()
    ed.tab("Run")
    return ed, nodes


def info(ed):
    return ed.state[ed.ed._last_run_info_key(ed.ctx())]


def paused(ed):
    return ed.state.get(ed.ed._paused_at_key(ed.ctx()))


def test_run_continue_over_several_breakpoints_and_step(big):
    ed, (a, b, c, d) = chain(big, "num", "inc", "inc", "inc")
    ed.state[ed.ed._breakpoints_key(ed.ctx())] = [b.id, d.id, c.id]
    ed.press("Run Graph")
    assert paused(ed) == b.id and ed.status() == f"Stopped at breakpoint: node {b.id}"
    assert ed.selection() == [b.id]
    ed.press("Continue")                     # on to the next breakpoint, not back to the first
    assert paused(ed) == c.id
    ed.press("Continue")
    assert paused(ed) == d.id
    ed.press("Continue")
    assert paused(ed) is None
    assert ed.status() == "Run OK: ok=1 cached=3 skipped=0 (4 node(s))"
    assert ed.state[ed.ed._last_run_key(ed.ctx())][d.id] == {"value": 4.0}
    assert ed.ed._breakpoints(ed.ctx()) == {b.id, c.id, d.id}   # the user's breakpoints stay
    # steps: one node at a time from the top, whatever the user's breakpoints
    ed.press("Clear Cache")
    assert ed.status() == "Execution cache cleared."
    ed.press("Step (from top)")
    assert paused(ed) == b.id
    ed.press("Step")
    assert paused(ed) == c.id
    assert [info(ed)[i].status for i in (a.id, b.id)] == ["cached", "ok"]


def test_run_table_statuses_timings_and_breakpoint_boxes(big):
    ed, (a, b) = chain(big, "num", "inc")
    ed.press("Run Graph")
    ed.frame()
    texts = " ".join(big.texts())
    ms = info(ed)[a.id].time_ms
    assert ms >= 3.0 and f"{ms:.2f}" in texts
    assert "ok" in texts and "Outputs for node" not in texts
    ed.click(*where(big, str(b.id)))      # the ID cell selects the node
    ed.frame()
    assert ed.selection() == [b.id]
    assert f"Outputs for node {b.id}" in " ".join(big.texts())
    assert "Log" in big.texts() and "inc 1.0" in big.texts()     # what the node printed
    ed.press("Run Selected")
    assert ed.state[ed.ed._last_run_key(ed.ctx())][b.id] == {"value": 2.0}
    # the breakpoint box of the first row
    ed.frame()
    bx, _ = where(big, "BP")
    _, y = where(big, str(a.id))
    ed.click(bx, y)
    assert ed.state[ed.ed._breakpoints_key(ed.ctx())] == [a.id]
    ed.press("Run Graph")
    assert paused(ed) == a.id


@pytest.mark.parametrize("stored", [[1, 2], "info", 5, None, (("x", 1),)])
def test_run_information_that_is_not_a_dict_counts_as_none(big, stored):
    ed, (a, b) = chain(big, "num", "inc")
    ed.press("Run Graph")
    ed.frame()
    ed.click(*where(big, str(b.id)))          # the ID cell selects the node
    ed.frame()
    assert "Log" in big.texts()
    ed.state[ed.ed._last_run_info_key(ed.ctx())] = stored
    ed.frame(2)                               # outputs still shown, with no log and no statuses
    texts = big.texts()
    assert f"Outputs for node {b.id}" in " ".join(texts) and "Log" not in texts
    assert texts.count("ok") == 1 and texts.count("-") == 2      # the filter box; no status


def test_stop_on_error_and_focus_first_error(big):
    ed, (a, b, c) = chain(big, "num", "bad", "inc")
    ed.press("Run Graph")
    assert paused(ed) == b.id and ed.status() == f"Stopped on error: node {b.id}"
    assert info(ed)[b.id].status == "error" and "boom" in info(ed)[b.id].error
    ed.frame()
    assert "error" in " ".join(big.texts())
    ed.ed._set_selected_node_ids(ed.ctx(), [])
    ed.press("Focus first error")
    assert ed.selection() == [b.id]
    ed.press("Stop on error")
    ed.press("Run Graph")
    assert paused(ed) is None
    assert ed.status().startswith("Run finished: ") and "error=1" in ed.status()


def test_cycle_shows_the_run_error(big):
    ed, (a, b) = chain(big, "inc", "inc")
    ed.link(b, "value", a, "x")
    ed.press("Run Graph")
    err = ed.state[ed.ed._last_run_error_key(ed.ctx())]
    assert err.startswith("GraphCycleError") and err in " ".join(big.texts())


@pytest.mark.parametrize("stored, expected", [({3, 1, False}, [0, 1, 3]), (7, [7]), ((1, 2), []), (None, []),
                                              (["4", 5], [5]), ({2**70, 3, -2**64}, [-2**64, 3, 2**70])])
def test_breakpoints_are_normalised(big, stored, expected):
    ed = Panels(big)
    ed.state[ed.ed._breakpoints_key(ed.ctx())] = stored
    assert ed.ed._breakpoints(ed.ctx()) == set(expected)
    assert ed.state[ed.ed._breakpoints_key(ed.ctx())] == expected


# A graph code stored with ids no canvas draws: the canvas leaves those nodes out, the Run tab
# lists them, runs them, stops at them and steps over them.

def stored_chain(fr, far, middle):
    from quiltra.node_editor.state import GraphState, Link, NodeInstance

    st = GraphState()
    st.nodes[1] = NodeInstance(1, "num", "near", (20.0, 20.0), {}, {"value": 100}, {"v": 2.0})
    st.nodes[far] = NodeInstance(far, middle, "far", (320.0, 20.0), {"x": 101}, {"value": 102})
    st.nodes[5] = NodeInstance(5, "inc", "last", (620.0, 20.0), {"x": 103}, {"value": 104})
    st.links[1000] = Link(1000, 100, 101)
    st.links[1001] = Link(1001, 102, 103)
    ed = Panels(fr, registry=registry())
    ed.state[ed.ed._graph_key(ed.ctx())] = st
    ed.frame(2)
    assert ed.status().startswith(f"Node id {far} is out of range for the canvas")
    ed.tab("Run")
    return ed


@pytest.mark.parametrize("far", [2**40, 2**64 + 1, 2**70])
def test_the_run_tab_runs_stops_at_and_steps_over_nodes_no_canvas_draws(big, far):
    ed = stored_chain(big, far, "inc")
    ed.state[ed.ed._breakpoints_key(ed.ctx())] = [far]
    ed.press("Run Graph")
    assert paused(ed) == far and ed.status() == f"Stopped at breakpoint: node {far}"
    assert list(info(ed)) == [1]
    ed.press("Continue")
    assert paused(ed) is None and ed.status() == "Run OK: ok=2 cached=1 skipped=0 (3 node(s))"
    assert info(ed)[far].node_id == far and ed.state[ed.ed._last_run_key(ed.ctx())][5] == {"value": 4.0}
    assert str(far)[:6] in " ".join(big.texts())            # its row, in the table's narrow ID column
    ed.press("Step (from top)")                              # the plan's second node
    assert paused(ed) == far
    ed.press("Step")
    assert paused(ed) == 5 and ed.status() == "Stopped at breakpoint: node 5"
    assert ed.ed._breakpoints(ed.ctx()) == {far}


@pytest.mark.parametrize("far", [2**64 + 1, 2**70])
def test_the_run_tab_stops_on_an_error_of_a_node_no_canvas_draws(big, far):
    ed = stored_chain(big, far, "bad")
    ed.press("Run Graph")
    assert paused(ed) == far and ed.status() == f"Stopped on error: node {far}"
    assert info(ed)[far].error == "ValueError: boom" and ed.selection() == []
    ed.press("Focus first error")                            # on no canvas: nothing to select
    assert ed.selection() == []
    ed.press("Stop on error")
    ed.press("Run Graph")
    assert ed.status() == "Run finished: ok=0 cached=1 skipped=1 error=1 (3 node(s))"


# ---- preview tab ---------------------------------------------------------------------------

needs_display = pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display")


@pytest.fixture
def gl():
    assert glfw.Init(), glfw.GetLastError()
    glfw.WindowHint(glfw.CONTEXT_VERSION_MAJOR, 3)
    glfw.WindowHint(glfw.CONTEXT_VERSION_MINOR, 3)
    glfw.WindowHint(glfw.OPENGL_PROFILE, glfw.OPENGL_CORE_PROFILE)
    glfw.WindowHint(glfw.VISIBLE, False)
    win = glfw.CreateWindow(64, 64, "preview")
    glfw.MakeContextCurrent(win)
    try:
        with headless_frames(1200, 800) as fr:
            yield fr
    finally:
        glfw.MakeContextCurrent(None)
        glfw.DestroyWindow(win)
        glfw.Terminate()


@needs_display
def test_preview_tab_for_each_value_kind(gl):
    ed = Panels(gl, registry=registry())
    k = ed.add("kinds", (40, 40))
    ed.frame()
    ed.tab("Preview")
    assert "Select a node, run the graph, then preview an output." in gl.texts()
    ed.select(k)
    assert "No outputs (run first, or node has none)." in gl.texts()
    ed.tab("Run")
    ed.press("Run Graph")
    ed.tab("Preview")
    cache = ed.state[ed.ed._preview_textures_key(ed.ctx())]
    choice = ed.ed._op_key(ed.ctx(), f"preview_out:{k.id}")
    assert ed.state[choice] == "image"       # the first name in text order
    assert set(cache) == {f"{k.id}:image"}
    for name, shown in [("image2", None), ("num", "2.5"), ("series", None), ("text", '"name": "v"')]:
        ed.state[choice] = name
        ed.frame(2)
        if shown:
            assert shown in " ".join(gl.texts())
        assert set(cache) <= {f"{k.id}:{name}"}
    ed.state[choice] = "image"
    ed.frame(2)
    assert set(cache) == {f"{k.id}:image"}
    # a node that is no longer selected keeps no texture for long
    ed.ed._set_selected_node_ids(ed.ctx(), [])
    ed.click(*ed.canvas_point(600, 600))
    ed.frame(3)
    assert cache == {}
