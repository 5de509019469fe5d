"""A short check of an installed quiltra: declares a screen, runs a small node graph and
saves it as a graph file, then reads it back. Prints one line per step."""
import os
import sys
import tempfile

from quiltra._version import __version__
from quiltra.core.blueprint import Blueprint, LayoutH, Tabs, TextTile
from quiltra.node_editor import graph_io
from quiltra.node_editor.runtime import run_graph
from quiltra.node_editor.schema import NodeDefinition, NodeRegistry, NodeSchema, PortSchema
from quiltra.node_editor.state import GraphState, Link, NodeInstance


def main():
    print("quiltra", __version__)

    bp = Blueprint(TextTile("notes"), TextTile("log"), layout=LayoutH(Tabs("notes"), Tabs("log")))
    print("blueprint tiles:", ", ".join(t.id for t in bp.tiles))

    reg = NodeRegistry()
    reg.register(NodeDefinition(NodeSchema("const", "Const", outputs=(PortSchema("out", "float"),)),
                                compute=lambda node, inputs: {"out": node.params["v"]}))
    reg.register(NodeDefinition(NodeSchema("double", "Double", inputs=(PortSchema("x", "float"),),
                                           outputs=(PortSchema("out", "float"),)),
                                compute=lambda node, inputs: {"out": 2 * inputs["x"]}))
    st = GraphState()
    st.nodes[1] = NodeInstance(1, "const", "Const", params={"v": 21}, out_attr={"out": 100})
    st.nodes[2] = NodeInstance(2, "double", "Double", in_attr={"x": 101}, out_attr={"out": 102})
    st.links[1000] = Link(1000, 100, 101)
    st.next_node_id, st.next_attr_id, st.next_link_id = 3, 103, 1001
    print("graph result:", run_graph(reg, st)[2]["out"])

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "graph.json")
        graph_io.save_graph_to_file(path, st)
        same = graph_io.load_graph_from_file(path) == st
        print("graph file round trip:", "ok" if same else "DIFFERS")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
