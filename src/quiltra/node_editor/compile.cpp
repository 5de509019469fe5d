// quiltra.node_editor.compile: GraphCompileResult, GraphCycleError, compile_graph.
// The ordering itself is plan_order (compile_core); this file resolves links to ports. The plan
// is built in C++ (ids and vectors); the Python record is made only for compile_graph's callers,
// while the runs use the C++ form directly.
#include "quiltra/node_editor/compile.hpp"

#include <string>
#include <unordered_set>

#include "common/hot.hpp"
#include "common/module.hpp"
#include "quiltra/node_editor/compile_core.hpp"
#include "quiltra/node_editor/schema.hpp"

namespace quiltra::node_editor {

using common::Field;
using common::method;
using common::Name;

namespace {

py::handle g_result, g_cycle_error;

const Name kId("id"), kType("type"), kInAttr("in_attr"), kOutAttr("out_attr"), kNodes("nodes"), kLinks("links"),
    kStartAttr("start_attr"), kEndAttr("end_attr"), kOrder("order"), kInputs("inputs");

// Calls f(key, value) for each item of a mapping, in its order. Exact dicts are walked
// directly; each item is held while f runs, in case f's Python code changes the dict.
template <class F>
void for_items(py::handle mapping, F&& f) {
    if (PyDict_CheckExact(mapping.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(mapping.ptr(), &pos, &k, &v)) {
            py::object key = py::reinterpret_borrow<py::object>(k), val = py::reinterpret_borrow<py::object>(v);
            f(key, val);
        }
        return;
    }
    for (py::handle kv : py::reinterpret_borrow<py::object>(mapping).attr("items")()) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        f(py::object(t[0]), py::object(t[1]));
    }
}

template <class F>
void for_values(py::handle mapping, F&& f) {
    if (PyDict_CheckExact(mapping.ptr())) {
        for_items(mapping, [&](const py::object&, const py::object& v) { f(v); });
        return;
    }
    for (py::handle v : py::reinterpret_borrow<py::object>(mapping).attr("values")()) f(v);
}

struct PortRef {
    int64_t node;
    py::object port;  // str
};
using AttrIndex = IdMap<PortRef>;

void index_side(py::handle attrs, int64_t node_id, AttrIndex& idx) {
    for_items(attrs, [&](const py::object& k, const py::object& v) {
        idx[to_id(v)] = PortRef{node_id, to_str(k)};  // the last port with an id wins
    });
}

void build_attr_index(py::handle st, AttrIndex& out_idx, AttrIndex& in_idx) {
    py::object nodes = common::attr(st, kNodes);
    for_values(nodes, [&](py::handle n) {
        int64_t nid = to_id(common::attr(n, kId));
        index_side(common::attr(n, kOutAttr), nid, out_idx);
        index_side(common::attr(n, kInAttr), nid, in_idx);
    });
}

py::dict index_to_dict(const AttrIndex& idx, py::handle st, bool outputs) {
    // Rebuilt in node order so the dictionary's order follows the graph.
    py::dict d;
    for_values(common::attr(st, kNodes), [&](py::handle n) {
        for_items(common::attr(n, outputs ? kOutAttr : kInAttr), [&](const py::object&, const py::object& v) {
            int64_t aid = to_id(v);
            const PortRef& r = *idx.find(aid);
            d[py::int_(aid)] = py::make_tuple(py::int_(r.node), r.port);
        });
    });
    return d;
}

[[noreturn]] void raise_key(int64_t id) {
    PyErr_SetObject(PyExc_KeyError, py::int_(id).ptr());
    throw py::error_already_set();
}

bool same_text(PyObject* a, PyObject* b) {
    if (a == b) return true;
    int r = PyUnicode_Compare(a, b);
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r == 0;
}

PortSources& port_entry(NodeInputs& ni, const py::object& port) {
    for (PortSources& p : ni.ports)
        if (same_text(p.port.ptr(), port.ptr())) return p;
    ni.ports.push_back(PortSources{port, {}});
    return ni.ports.back();
}

// int object for an id: the node map's own key when it has that value, else a new int.
py::object id_object(const IdMap<PyObject*>& keys, int64_t id) {
    PyObject* const* k = keys.find(id);
    if (k) return py::reinterpret_borrow<py::object>(*k);
    return py::reinterpret_steal<py::object>(PyLong_FromLongLong(id));
}

}  // namespace

Plan compile_plan(py::handle reg, py::handle st) {
    py::object nodes = common::attr(st, kNodes);
    for_values(nodes, [&](py::handle n) { registry_get(reg, to_str(common::attr(n, kType))); });

    Py_ssize_t len = PyObject_Length(nodes.ptr());  // a size hint only
    if (len < 0) {
        PyErr_Clear();
        len = 0;
    }
    const size_t n_nodes = (size_t)len;
    AttrIndex out_idx(n_nodes), in_idx(n_nodes);
    build_attr_index(st, out_idx, in_idx);

    Plan plan;
    std::vector<int64_t> keys;
    std::vector<py::object> key_objs;
    for (py::handle k : nodes) {
        keys.push_back(to_id(k));
        key_objs.push_back(PyLong_CheckExact(k.ptr()) ? py::reinterpret_borrow<py::object>(k)
                                                      : py::reinterpret_steal<py::object>(PyLong_FromLongLong(keys.back())));
    }
    IdMap<PyObject*> key_of(keys.size());  // borrowed from key_objs
    for (size_t i = 0; i < keys.size(); ++i) key_of.emplace(keys[i], key_objs[i].ptr());

    std::vector<std::pair<int64_t, int64_t>> edges;
    for_values(common::attr(st, kLinks), [&](py::handle l) {
        int64_t s = to_id(common::attr(l, kStartAttr));
        int64_t e = to_id(common::attr(l, kEndAttr));
        const PortRef* si = out_idx.find(s);
        const PortRef* ei = in_idx.find(e);
        if (!si || !ei) {
            std::string msg = "Link " + std::to_string(to_id(common::attr(l, kId))) +
                              " has unresolved endpoints: start_attr=" + std::to_string(s) +
                              ", end_attr=" + std::to_string(e);
            throw py::value_error(msg);
        }
        int64_t src = si->node, dst = ei->node;
        auto [slot, fresh] = plan.slot.emplace(dst, plan.inputs.size());
        if (fresh) plan.inputs.push_back(NodeInputs{dst, {}});
        port_entry(plan.inputs[*slot], ei->port).pairs.emplace_back(src, si->port);
        if (!key_of.contains(src)) raise_key(src);
        if (!key_of.contains(dst)) raise_key(dst);
        edges.emplace_back(src, dst);
    });

    PlanOrder po;
    plan_order(keys, edges, po);
    if (!po.cycle_nodes.empty()) {
        py::tuple ids(po.cycle_nodes.size());
        for (size_t i = 0; i < po.cycle_nodes.size(); ++i) ids[i] = py::int_(po.cycle_nodes[i]);
        PyErr_SetObject(g_cycle_error.ptr(), py::reinterpret_borrow<py::object>(g_cycle_error)(ids).ptr());
        throw py::error_already_set();
    }
    plan.order = std::move(po.order);
    plan.order_keys.reserve(plan.order.size());
    for (int64_t id : plan.order) plan.order_keys.push_back(id_object(key_of, id));
    return plan;
}

py::object plan_to_python(const Plan& plan) {
    common::GcPause pause;  // many small containers at once
    IdMap<PyObject*> ids(plan.order.size());
    py::tuple order(plan.order.size());
    for (size_t i = 0; i < plan.order.size(); ++i) {
        order[i] = plan.order_keys[i];
        ids.emplace(plan.order[i], plan.order_keys[i].ptr());
    }
    py::dict inputs;
    for (const NodeInputs& ni : plan.inputs) {
        py::dict ports;
        for (const PortSources& p : ni.ports) {
            py::tuple pairs(p.pairs.size());
            for (size_t i = 0; i < p.pairs.size(); ++i) {
                PyObject* t = PyTuple_New(2);
                if (!t) throw py::error_already_set();
                PyTuple_SET_ITEM(t, 0, id_object(ids, p.pairs[i].first).release().ptr());
                PyTuple_SET_ITEM(t, 1, py::object(p.pairs[i].second).release().ptr());
                PyTuple_SET_ITEM(pairs.ptr(), (Py_ssize_t)i, t);
            }
            if (PyDict_SetItem(ports.ptr(), p.port.ptr(), pairs.ptr()) < 0) throw py::error_already_set();
        }
        py::object key = id_object(ids, ni.node);
        if (PyDict_SetItem(inputs.ptr(), key.ptr(), ports.ptr()) < 0) throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(g_result)(order, inputs);
}

namespace {

// item 0 or 1 of a source pair: the sequence protocol, else the mapping one (pair[i]).
py::object pair_item(py::handle pair, Py_ssize_t i) {
    if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) > i)
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), i));
    PyObject* a = PySequence_GetItem(pair.ptr(), i);
    if (!a) {
        PyErr_Clear();
        a = PyObject_GetItem(pair.ptr(), py::int_(i).ptr());
        if (!a) throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(a);
}

// f(item) for each item of an iterable; tuples and lists are read by index (a list is read
// as its iterator would, seeing changes made meanwhile).
template <class F>
void for_each_item(py::handle seq, F&& f) {
    if (PyTuple_CheckExact(seq.ptr()) || PyList_CheckExact(seq.ptr())) {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i)
            f(py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
        return;
    }
    for (py::handle x : py::reinterpret_borrow<py::iterable>(seq)) f(py::reinterpret_borrow<py::object>(x));
}

// A plain int that fits in 64 bits.
bool exact_id(PyObject* v, int64_t& out) {
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow || (r == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    out = r;
    return true;
}

// The plan as compile_graph makes it (a tuple of ints; a dict of dicts of str keys holding
// tuples of (int, str) tuples) read without conversions, which for these types give the
// values themselves and run no code. False at the first other value, with what was read so
// far to be discarded: the general reading then starts that part again.
bool order_from_exact(py::handle order, Plan& plan) {
    if (!PyTuple_CheckExact(order.ptr())) return false;
    Py_ssize_t n = PyTuple_GET_SIZE(order.ptr());
    plan.order.reserve((size_t)n);
    plan.order_keys.reserve((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* id = PyTuple_GET_ITEM(order.ptr(), i);
        int64_t v;
        if (!exact_id(id, v)) return false;
        plan.order.push_back(v);
        plan.order_keys.push_back(py::reinterpret_borrow<py::object>(id));
    }
    return true;
}

bool inputs_from_exact(py::handle inputs, Plan& plan) {
    if (!PyDict_CheckExact(inputs.ptr())) return false;
    plan.inputs.reserve((size_t)PyDict_GET_SIZE(inputs.ptr()));
    plan.slot = IdMap<size_t>((size_t)PyDict_GET_SIZE(inputs.ptr()));
    Py_ssize_t pos = 0;
    PyObject *k, *ports;
    while (PyDict_Next(inputs.ptr(), &pos, &k, &ports)) {
        int64_t nid;
        if (!exact_id(k, nid) || !PyDict_CheckExact(ports)) return false;
        if (!plan.slot.emplace(nid, plan.inputs.size()).second) return false;  // distinct int keys never repeat
        plan.inputs.push_back(NodeInputs{nid, {}});
        NodeInputs& ni = plan.inputs.back();
        Py_ssize_t ppos = 0;
        PyObject *port, *pairs;
        while (PyDict_Next(ports, &ppos, &port, &pairs)) {
            if (!PyUnicode_CheckExact(port) || !PyTuple_CheckExact(pairs)) return false;
            PortSources& ps = ni.ports.emplace_back(py::reinterpret_borrow<py::object>(port));
            Py_ssize_t np = PyTuple_GET_SIZE(pairs);
            ps.pairs.reserve((size_t)np);
            for (Py_ssize_t j = 0; j < np; ++j) {
                PyObject* pair = PyTuple_GET_ITEM(pairs, j);
                int64_t src;
                if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) < 2 || !exact_id(PyTuple_GET_ITEM(pair, 0), src) ||
                    !PyUnicode_CheckExact(PyTuple_GET_ITEM(pair, 1)))
                    return false;
                ps.pairs.emplace_back(src, py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair, 1)));
            }
        }
    }
    return true;
}

}  // namespace

Plan plan_from_python(py::handle plan_obj) {
    Plan plan;
    py::object order = common::attr(plan_obj, kOrder);
    if (!order_from_exact(order, plan)) {
        plan.order.clear();
        plan.order_keys.clear();
        if (PyList_CheckExact(order.ptr())) {
            plan.order.reserve((size_t)PyList_GET_SIZE(order.ptr()));
            plan.order_keys.reserve((size_t)PyList_GET_SIZE(order.ptr()));
        }
        for_each_item(order, [&](const py::object& id) {
            plan.order.push_back(to_id(id));
            plan.order_keys.push_back(PyLong_CheckExact(id.ptr()) ? id
                                                                  : py::reinterpret_steal<py::object>(PyLong_FromLongLong(plan.order.back())));
        });
    }
    py::object inputs = common::attr(plan_obj, kInputs);
    if (inputs_from_exact(inputs, plan)) return plan;
    plan.inputs.clear();
    plan.slot = IdMap<size_t>(PyDict_CheckExact(inputs.ptr()) ? (size_t)PyDict_GET_SIZE(inputs.ptr()) : 0);
    for_items(inputs, [&](const py::object& k, const py::object& ports) {
        int64_t nid = to_id(k);
        auto [slot, fresh] = plan.slot.emplace(nid, plan.inputs.size());
        if (fresh) plan.inputs.push_back(NodeInputs{nid, {}});
        NodeInputs& ni = plan.inputs[*slot];
        for_items(ports, [&](const py::object& port, const py::object& pairs) {
            PortSources& ps = port_entry(ni, to_str(port));
            for_each_item(pairs, [&](const py::object& pair) {
                py::object first = pair_item(pair, 0);
                py::object second = pair_item(pair, 1);
                ps.pairs.emplace_back(to_id(first), to_str(second));
            });
        });
    });
    return plan;
}

py::object compile_graph(py::handle reg, py::handle st) { return plan_to_python(compile_plan(reg, st)); }

}  // namespace quiltra::node_editor

QUILTRA_MODULE_INIT(node_editor_compile, m) {
    using namespace quiltra::node_editor;
    using quiltra::common::Field;
    using quiltra::common::method;

    export_typing_names(m);
    py::object res = make_value_record(m, "GraphCompileResult",
                                       {Field("order", "Tuple[int, ...]"),
                                        Field("inputs", "Dict[int, Dict[str, Tuple[Tuple[int, str], ...]]]")},
                                       py::dict(), py::tuple(),
                                       "An execution plan: node ids in running order (upstream first), and for each node its linked\n"
                                       "input ports, each with its (source node id, source output port) pairs.");
    py::dict ns;
    ns["__str__"] = method(py::cpp_function([](py::handle self) {
        return py::str("Graph has cycle(s) involving nodes: ") + py::str(py::list(self.attr("cycle_nodes")));
    }, py::name("__str__"), py::arg("self"), "__str__(self) -> str"));
    py::object err = make_value_record(m, "GraphCycleError", {Field("cycle_nodes", "Tuple[int, ...]")}, ns,
                                       py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_Exception)),
                                       "Raised by compile_graph when the graph has a cycle: cycle_nodes holds, ascending, the nodes\n"
                                       "left out of the order (those on a cycle and every node downstream of one).");
    g_result = res.release();
    g_cycle_error = err.release();

    m.def("compile_graph", [](py::args a, py::kwargs k) {
        auto v = parse_args("compile_graph", a, k, {{"reg", {}}, {"st", {}}}, {});
        return compile_graph(v[0], v[1]);
    }, "compile_graph(reg: quiltra.node_editor.schema.NodeRegistry, st: quiltra.node_editor.state.GraphState) -> GraphCompileResult\n\nValidate the graph and order its nodes for running.");
    m.def("_build_attr_index", [](py::args a, py::kwargs k) {
        py::object st = parse_args("_build_attr_index", a, k, {{"st", {}}}, {})[0];
        AttrIndex out_idx, in_idx;
        build_attr_index(st, out_idx, in_idx);
        return py::make_tuple(index_to_dict(out_idx, st, true), index_to_dict(in_idx, st, false));
    });
}
