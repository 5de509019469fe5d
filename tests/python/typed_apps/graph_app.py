"""A graph built in code, run, saved, loaded and shown in the node editor."""
import sys
from typing import Any

from quiltra.app import App, AppConfig
from quiltra.core.blueprint import Blueprint, Tabs, WidgetTile
from quiltra.node_editor.graph_io import load_graph_from_file, save_graph_to_file
from quiltra.node_editor.runtime import GraphRunner, run_graph, run_graph_traced
from quiltra.node_editor.schema import NodeDefinition, NodeRegistry, NodeSchema, ParamSchema, PortSchema
from quiltra.node_editor.state import GraphState, Link, NodeInstance
from quiltra.node_editor.widget import NodeGraphEditor


def constant(node: NodeInstance, inputs: dict[str, Any]) -> dict[str, Any]:
    return {"out": float(node.params.get("value", 0.0))}


def add(node: NodeInstance, inputs: dict[str, Any]) -> dict[str, Any]:
    return {"out": float(inputs["a"]) + float(inputs["b"])}


def registry() -> NodeRegistry:
    reg = NodeRegistry()
    reg.register(NodeDefinition(NodeSchema(type="const", label="Constant", outputs=[PortSchema(name="out")],
                                           params=[ParamSchema(name="value", kind="float", default=1.0)]),
                                compute=constant))
    reg.register(NodeDefinition(NodeSchema(type="add", label="Add", inputs=[PortSchema(name="a"), PortSchema(name="b")],
                                           outputs=[PortSchema(name="out")]), compute=add))
    return reg


def new_node(st: GraphState, type_name: str, ins: list[str], outs: list[str], **params: float) -> NodeInstance:
    node = NodeInstance(id=st.next_node_id, type=type_name, label=type_name, params=dict(params))
    st.next_node_id += 1
    for port in ins:
        node.in_attr[port] = st.next_attr_id
        st.next_attr_id += 1
    for port in outs:
        node.out_attr[port] = st.next_attr_id
        st.next_attr_id += 1
    st.nodes[node.id] = node
    return node


def connect(st: GraphState, src: NodeInstance, dst: NodeInstance, port: str) -> None:
    st.links[st.next_link_id] = Link(id=st.next_link_id, start_attr=src.out_attr["out"], end_attr=dst.in_attr[port])
    st.next_link_id += 1


def build_graph() -> tuple[GraphState, int]:
    st = GraphState()
    a = new_node(st, "const", [], ["out"], value=2.0)
    b = new_node(st, "const", [], ["out"], value=3.0)
    total = new_node(st, "add", ["a", "b"], ["out"])
    connect(st, a, total, "a")
    connect(st, b, total, "b")
    return st, total.id


def run_and_store(path: str) -> float:
    reg = registry()
    st, total = build_graph()
    outputs: dict[int, dict[str, Any]] = run_graph(reg, st, targets=[total])
    traced = run_graph_traced(reg, st, breakpoints=[total])
    assert traced.stopped_at in (None, total)
    GraphRunner().run(reg, st, targets={total})
    save_graph_to_file(path, st)
    loaded = load_graph_from_file(path)
    assert set(loaded.nodes) == set(st.nodes)
    return float(outputs[total]["out"])


def build_app(settings_path: str, graph_path: str) -> App:
    app = App(config=AppConfig(title="Graph", settings_path=settings_path))
    editor = NodeGraphEditor(title="Graph", registry=registry(), state_key="main")
    app.set_blueprint(Blueprint(WidgetTile(id="editor", title="Editor", widgets=[editor]), layout=Tabs("editor")))
    entity = App.get_tile_entity("editor")
    App.get_state("editor")[f"__node_graph__:{entity}:{editor.title}:{editor.state_key}"] = \
        load_graph_from_file(graph_path)
    return app


if __name__ == "__main__":
    print(run_and_store(sys.argv[1] if len(sys.argv) > 1 else "graph.json"))
