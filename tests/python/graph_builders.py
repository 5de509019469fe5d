"""Small helpers to build node graphs in tests the way the editor does (ids from counters)."""
from quiltra.node_editor.schema import NodeDefinition, NodeRegistry, NodeSchema, PortSchema
from quiltra.node_editor.state import GraphState, Link, NodeInstance


class Graph:
    def __init__(self, reg=None):
        self.reg = reg if reg is not None else NodeRegistry()
        self.st = GraphState()

    def define(self, type_name, inputs=(), outputs=("out",), compute=None, multiple=(), optional=(),
               dtypes=None, can_link=None, label=None):
        dtypes = dtypes or {}
        ins = tuple(PortSchema(n, dtypes.get(n, "any"), multiple=n in multiple, optional=n in optional)
                    for n in inputs)
        outs = tuple(PortSchema(n, dtypes.get(n, "any")) for n in outputs)
        schema = NodeSchema(type_name, label or type_name.title(), inputs=ins, outputs=outs)
        self.reg.register(NodeDefinition(schema, can_link=can_link, compute=compute))

    def node(self, type_name, params=None):
        st = self.st
        nid = st.next_node_id
        st.next_node_id += 1
        schema = self.reg.schema(type_name) if self.reg.has(type_name) else None
        inst = NodeInstance(nid, type_name, type_name, params=dict(params or {}))
        for side, ports in (("in_attr", schema.inputs if schema else ()),
                            ("out_attr", schema.outputs if schema else ())):
            for p in ports:
                getattr(inst, side)[p.name] = st.next_attr_id
                st.next_attr_id += 1
        st.nodes[nid] = inst
        return nid

    def link(self, src, src_port, dst, dst_port):
        st = self.st
        lid = st.next_link_id
        st.next_link_id += 1
        st.links[lid] = Link(lid, st.nodes[src].out_attr[src_port], st.nodes[dst].in_attr[dst_port])
        return lid
