"""Per-frame cost of the node editor's Run tab (node table with statuses, timings and
breakpoint boxes) at growing graph sizes, against the same table drawn in Python through the
imgui binding, in headless Dear ImGui frames. Prints medians (ms CPU per frame) and the ratio.

    QUILTRA_PYDIR=build/dev/python python3 bench/bench_node_editor_panels.py [--frames N]
"""
import argparse
import os
import sys

sys.path.insert(0, os.environ.get("QUILTRA_PYDIR", os.path.join(os.path.dirname(__file__), "..", "build", "dev", "python")))

import benchlib  # noqa: E402
import imgui  # noqa: E402
from quiltra.node_editor.runtime import NodeRunInfo  # noqa: E402
from quiltra.node_editor.schema import NodeDefinition, NodeRegistry, NodeSchema, PortSchema  # noqa: E402
from quiltra.node_editor.widget import NodeGraphEditor  # noqa: E402
from quiltra.theme import theme_dark  # noqa: E402
from quiltra.widgets.base import WidgetRenderContext  # noqa: E402

W, H = 1600, 100000


def headless():
    imgui.CreateContext()
    imgui.imnodes.CreateContext()
    benchlib.headless_io(W, H)


def setup(n):
    reg = NodeRegistry()
    reg.register(NodeDefinition(NodeSchema("src", "Source", outputs=(PortSchema("value", "float"),))))
    ed = NodeGraphEditor(registry=reg)
    state = {}
    ctx = WidgetRenderContext(imgui=imgui, theme=theme_dark(), tile_id="t", entity=1, available=(W, H),
                              state=state, actions=None, dispatcher=None)
    st = ed._get_state(ctx)
    for _ in range(n):
        ed._alloc_node(st, reg.get("src"))
    info = {nid: NodeRunInfo(node_id=nid, node_type="src", status="ok" if nid % 3 else "cached", time_ms=1.25 * nid)
            for nid in st.nodes}
    state[ed._last_run_info_key(ctx)] = info
    state[ed._breakpoints_key(ctx)] = [nid for nid in st.nodes if nid % 7 == 0]
    return ed, ctx, reg, st, info


def python_table(ctx, st, info, bps):
    """The same table, written in Python on the binding."""
    flags = (int(imgui.TableFlags.RowBg) | int(imgui.TableFlags.BordersInnerV) | int(imgui.TableFlags.Resizable)
             | int(imgui.TableFlags.SizingFixedFit))
    if not imgui.BeginTable("##run_table", 5, flags):
        return
    try:
        fixed, stretch = int(imgui.TableColumnFlags.WidthFixed), int(imgui.TableColumnFlags.WidthStretch)
        imgui.TableSetupColumn("ID", fixed, 46.0)
        imgui.TableSetupColumn("Type", stretch)
        imgui.TableSetupColumn("Status", fixed, 72.0)
        imgui.TableSetupColumn("ms", fixed, 62.0)
        imgui.TableSetupColumn("BP", fixed, 36.0)
        imgui.TableHeadersRow()
        for nid in sorted(st.nodes):
            node = st.nodes[nid]
            it = info.get(nid)
            status = "none" if it is None else str(it.status)
            ms = float(it.time_ms) if it is not None else 0.0
            imgui.TableNextRow()
            imgui.TableSetColumnIndex(0)
            imgui.Selectable(str(nid), False)
            imgui.TableSetColumnIndex(1)
            imgui.Text(str(node.type))
            imgui.TableSetColumnIndex(2)
            imgui.TextDisabled("-" if status in ("none", "") else status)
            imgui.TableSetColumnIndex(3)
            imgui.TextDisabled(format(ms, ".2f") if ms > 0.0 else "")
            imgui.TableSetColumnIndex(4)
            imgui.PushID(nid)
            try:
                imgui.CheckBox("##bp", imgui.BoolRef(nid in bps))
            finally:
                imgui.PopID()
    finally:
        imgui.EndTable()


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=40)
    args = ap.parse_args(argv)
    headless()
    print(f"{'nodes':>7} {'ours ms':>9} {'python ms':>10} {'python/ours':>12}")
    for n in (100, 1000, 5000):
        ed, ctx, reg, st, info = setup(n)
        bps = set(ctx.state[ed._breakpoints_key(ctx)])
        ours = benchlib.median_cpu_ms(lambda: ed._render_run_tab(ctx, reg, st, None), args.frames, W, H)
        peer = benchlib.median_cpu_ms(lambda: python_table(ctx, st, info, bps), args.frames, W, H)
        print(f"{n:>7} {ours:>9.3f} {peer:>10.3f} {peer / ours:>12.2f}")


if __name__ == "__main__":
    main()
