// quiltra.node_editor.compile: GraphCompileResult, GraphCycleError, compile_graph.
// The ordering itself is plan_order (compile_core); this file resolves links to ports.
#include "quiltra/node_editor/compile.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/module.hpp"
#include "quiltra/node_editor/compile_core.hpp"
#include "quiltra/node_editor/schema.hpp"

namespace quiltra::node_editor {

using common::Field;
using common::method;

namespace {

py::handle g_result, g_cycle_error;

struct PortRef {
    int64_t node;
    py::object port;  // str
};
using AttrIndex = std::unordered_map<int64_t, PortRef>;

void index_side(py::handle attrs, int64_t node_id, AttrIndex& idx) {
    py::object items = py::reinterpret_borrow<py::object>(attrs).attr("items")();
    for (py::handle kv : items) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        idx[to_id(t[1])] = PortRef{node_id, to_str(t[0])};
    }
}

void build_attr_index(py::handle st, AttrIndex& out_idx, AttrIndex& in_idx) {
    py::object values = st.attr("nodes").attr("values")();
    for (py::handle n : values) {
        int64_t nid = to_id(n.attr("id"));
        index_side(n.attr("out_attr"), nid, out_idx);
        index_side(n.attr("in_attr"), nid, in_idx);
    }
}

py::dict index_to_dict(const AttrIndex& idx, py::handle st, bool outputs) {
    // Rebuilt in node order so the dictionary's order follows the graph.
    py::dict d;
    py::object values = st.attr("nodes").attr("values")();
    for (py::handle n : values) {
        py::object attrs = n.attr(outputs ? "out_attr" : "in_attr");
        for (py::handle kv : attrs.attr("items")()) {
            py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
            int64_t aid = to_id(t[1]);
            const PortRef& r = idx.at(aid);
            d[py::int_(aid)] = py::make_tuple(py::int_(r.node), r.port);
        }
    }
    return d;
}

[[noreturn]] void raise_key(int64_t id) {
    PyErr_SetObject(PyExc_KeyError, py::int_(id).ptr());
    throw py::error_already_set();
}

}  // namespace

py::object compile_graph(py::handle reg, py::handle st) {
    py::object nodes = st.attr("nodes");
    for (py::handle n : nodes.attr("values")()) registry_get(reg, to_str(n.attr("type")));

    AttrIndex out_idx, in_idx;
    build_attr_index(st, out_idx, in_idx);

    std::vector<int64_t> keys;
    for (py::handle k : nodes) keys.push_back(to_id(k));
    std::unordered_set<int64_t> key_set(keys.begin(), keys.end());

    std::vector<std::pair<int64_t, int64_t>> edges;
    py::dict inbound;  // dst id -> port -> list of (src id, src port), first-link order
    for (py::handle l : st.attr("links").attr("values")()) {
        int64_t s = to_id(l.attr("start_attr"));
        int64_t e = to_id(l.attr("end_attr"));
        auto si = out_idx.find(s);
        auto ei = in_idx.find(e);
        if (si == out_idx.end() || ei == in_idx.end()) {
            std::string msg = "Link " + std::to_string(to_id(l.attr("id"))) +
                              " has unresolved endpoints: start_attr=" + std::to_string(s) +
                              ", end_attr=" + std::to_string(e);
            throw py::value_error(msg);
        }
        int64_t src = si->second.node, dst = ei->second.node;
        py::int_ dst_key(dst);
        PyObject* ports = PyDict_GetItemWithError(inbound.ptr(), dst_key.ptr());
        if (!ports) {
            if (PyErr_Occurred()) throw py::error_already_set();
            py::dict fresh;
            inbound[dst_key] = fresh;
            ports = fresh.ptr();
        }
        PyObject* lst = PyDict_GetItemWithError(ports, ei->second.port.ptr());
        if (!lst) {
            if (PyErr_Occurred()) throw py::error_already_set();
            py::list fresh;
            PyDict_SetItem(ports, ei->second.port.ptr(), fresh.ptr());
            lst = fresh.ptr();
        }
        py::tuple pair = py::make_tuple(py::int_(src), si->second.port);
        PyList_Append(lst, pair.ptr());
        if (!key_set.count(src)) raise_key(src);
        if (!key_set.count(dst)) raise_key(dst);
        edges.emplace_back(src, dst);
    }

    PlanOrder plan;
    plan_order(keys, edges, plan);
    if (!plan.cycle_nodes.empty()) {
        py::tuple ids(plan.cycle_nodes.size());
        for (size_t i = 0; i < plan.cycle_nodes.size(); ++i) ids[i] = py::int_(plan.cycle_nodes[i]);
        PyErr_SetObject(g_cycle_error.ptr(), py::reinterpret_borrow<py::object>(g_cycle_error)(ids).ptr());
        throw py::error_already_set();
    }
    py::tuple order(plan.order.size());
    for (size_t i = 0; i < plan.order.size(); ++i) order[i] = py::int_(plan.order[i]);
    py::dict inputs;
    for (auto kv : inbound) {
        py::dict ports;
        for (auto pv : kv.second.cast<py::dict>())
            ports[pv.first] = py::reinterpret_steal<py::tuple>(PyList_AsTuple(pv.second.ptr()));
        inputs[kv.first] = ports;
    }
    return py::reinterpret_borrow<py::object>(g_result)(order, inputs);
}

}  // namespace quiltra::node_editor

QUILTRA_MODULE_INIT(node_editor_compile, m) {
    using namespace quiltra::node_editor;
    using quiltra::common::Field;
    using quiltra::common::method;

    export_typing_names(m);
    py::object res = make_value_record(m, "GraphCompileResult",
                                       {Field("order", "Tuple[int, ...]"),
                                        Field("inputs", "Dict[int, Dict[str, Tuple[Tuple[int, str], ...]]]")});
    py::dict ns;
    ns["__str__"] = method(py::cpp_function([](py::handle self) {
        return py::str("Graph has cycle(s) involving nodes: ") + py::str(py::list(self.attr("cycle_nodes")));
    }));
    py::object err = make_value_record(m, "GraphCycleError", {Field("cycle_nodes", "Tuple[int, ...]")}, ns,
                                       py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_Exception)));
    g_result = res.release();
    g_cycle_error = err.release();

    m.def("compile_graph", [](py::args a, py::kwargs k) {
        auto v = parse_args("compile_graph", a, k, {{"reg", {}}, {"st", {}}}, {});
        return compile_graph(v[0], v[1]);
    });
    m.def("_build_attr_index", [](py::args a, py::kwargs k) {
        py::object st = parse_args("_build_attr_index", a, k, {{"st", {}}}, {})[0];
        AttrIndex out_idx, in_idx;
        build_attr_index(st, out_idx, in_idx);
        return py::make_tuple(index_to_dict(out_idx, st, true), index_to_dict(in_idx, st, false));
    });
}
