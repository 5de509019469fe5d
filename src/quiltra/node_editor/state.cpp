// quiltra.node_editor.state: NodeInstance, Link, GraphState and the graph dictionary.
#include "quiltra/node_editor/state.hpp"

#include <algorithm>
#include <vector>

#include "common/errors.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "quiltra/node_editor/schema.hpp"

namespace quiltra::node_editor {

using common::Field;
using common::method;
using common::to_float;
using common::to_int;
using common::truth;

namespace {

py::handle g_node_instance, g_link, g_graph_state;

py::object item(py::handle seq, Py_ssize_t i) {
    PyObject* r = PySequence_GetItem(seq.ptr(), i);
    if (!r) {
        // Mappings and other indexables: fall back to the generic subscript.
        PyErr_Clear();
        py::object idx = py::int_(i);
        r = PyObject_GetItem(seq.ptr(), idx.ptr());
        if (!r) throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

// Values of a mapping sorted stably by int(value.id).
std::vector<py::object> by_id(py::handle mapping) {
    std::vector<std::pair<py::object, py::object>> rows;  // (int id, value)
    py::object values = mapping.attr("values")();
    for (py::handle v : values) rows.emplace_back(to_int(v.attr("id")), py::reinterpret_borrow<py::object>(v));
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        int lt = PyObject_RichCompareBool(a.first.ptr(), b.first.ptr(), Py_LT);
        if (lt < 0) throw py::error_already_set();
        return lt == 1;
    });
    std::vector<py::object> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back(std::move(r.second));
    return out;
}

py::dict text_keyed(py::handle mapping, bool int_values) {
    std::vector<std::pair<py::object, py::object>> rows;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    py::object src = py::reinterpret_borrow<py::object>(mapping);
    if (!PyDict_Check(src.ptr())) src = py::dict(src);
    while (PyDict_Next(src.ptr(), &pos, &k, &v)) {
        py::object val = int_values ? to_int(v) : py::reinterpret_borrow<py::object>(v);
        rows.emplace_back(to_str(k), std::move(val));
    }
    sort_by_text_key(rows);
    py::dict out;
    for (auto& r : rows) out[r.first] = r.second;
    return out;
}

py::object get_or(py::handle d, const char* key, py::handle fallback) {
    PyObject* v = PyDict_GetItemString(d.ptr(), key);
    return py::reinterpret_borrow<py::object>(v ? v : fallback.ptr());
}

bool positive(py::handle id) {
    int gt = PyObject_RichCompareBool(id.ptr(), py::int_(0).ptr(), Py_GT);
    if (gt < 0) throw py::error_already_set();
    return gt == 1;
}

py::dict converted_attr_map(py::handle src) {
    py::dict out;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(src.ptr(), &pos, &k, &v)) out[to_str(k)] = to_int(v);
    return out;
}

}  // namespace

void sort_by_text_key(std::vector<std::pair<py::object, py::object>>& items) {
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        return PyUnicode_Compare(a.first.ptr(), b.first.ptr()) < 0;
    });
}

py::dict graph_to_dict(py::handle st) {
    py::list nodes;
    for (const py::object& n : by_id(st.attr("nodes"))) {
        py::dict e;
        e["id"] = to_int(n.attr("id"));
        e["type"] = to_str(n.attr("type"));
        e["label"] = to_str(n.attr("label"));
        py::object pos = n.attr("pos");
        py::list p;
        p.append(to_float(item(pos, 0)));
        p.append(to_float(item(pos, 1)));
        e["pos"] = p;
        e["in_attr"] = text_keyed(n.attr("in_attr"), true);
        e["out_attr"] = text_keyed(n.attr("out_attr"), true);
        e["params"] = text_keyed(n.attr("params"), false);
        nodes.append(e);
    }
    py::list links;
    for (const py::object& l : by_id(st.attr("links"))) {
        py::dict e;
        e["id"] = to_int(l.attr("id"));
        e["start_attr"] = to_int(l.attr("start_attr"));
        e["end_attr"] = to_int(l.attr("end_attr"));
        links.append(e);
    }
    py::dict counters;
    counters["next_node_id"] = to_int(st.attr("next_node_id"));
    counters["next_attr_id"] = to_int(st.attr("next_attr_id"));
    counters["next_link_id"] = to_int(st.attr("next_link_id"));
    py::dict d;
    d["nodes"] = nodes;
    d["links"] = links;
    d["counters"] = counters;
    return d;
}

py::object graph_from_dict(py::handle data) {
    common::require_exact(data, &PyDict_Type, "data");
    py::object st = py::reinterpret_borrow<py::object>(g_graph_state)();
    py::object zero = py::int_(0);
    PyObject* counters = PyDict_GetItemString(data.ptr(), "counters");
    if (counters && PyDict_Check(counters)) {
        py::handle c(counters);
        st.attr("next_node_id") = to_int(get_or(c, "next_node_id", py::int_(1)));
        st.attr("next_attr_id") = to_int(get_or(c, "next_attr_id", py::int_(100)));
        st.attr("next_link_id") = to_int(get_or(c, "next_link_id", py::int_(1000)));
    }
    py::object node_map = st.attr("nodes");
    py::object nodes_in = get_or(data, "nodes", py::list());
    py::object empty_text = py::str("");
    for (py::handle el : nodes_in) {
        if (!PyDict_Check(el.ptr())) continue;
        py::object id = to_int(get_or(el, "id", zero));
        if (!positive(id)) continue;
        py::object type_raw = get_or(el, "type", empty_text);
        py::object type = to_str(type_raw);
        PyObject* label_raw = PyDict_GetItemString(el.ptr(), "label");
        py::object label = label_raw ? to_str(label_raw) : type;
        py::object pos_raw = get_or(el, "pos", py::none());
        py::tuple pos;
        if (truth(pos_raw))
            pos = py::make_tuple(to_float(item(pos_raw, 0)), to_float(item(pos_raw, 1)));
        else
            pos = py::make_tuple(0.0, 0.0);
        py::dict in_attr, out_attr, params;
        PyObject* v = PyDict_GetItemString(el.ptr(), "in_attr");
        if (v && PyDict_Check(v)) in_attr = converted_attr_map(v);
        v = PyDict_GetItemString(el.ptr(), "out_attr");
        if (v && PyDict_Check(v)) out_attr = converted_attr_map(v);
        v = PyDict_GetItemString(el.ptr(), "params");
        if (v && PyDict_Check(v)) params = py::reinterpret_steal<py::dict>(PyDict_Copy(v));
        node_map[id] = py::reinterpret_borrow<py::object>(g_node_instance)(
            py::arg("id") = id, py::arg("type") = type, py::arg("label") = label, py::arg("pos") = pos,
            py::arg("in_attr") = in_attr, py::arg("out_attr") = out_attr, py::arg("params") = params);
    }
    py::object link_map = st.attr("links");
    py::object links_in = get_or(data, "links", py::list());
    for (py::handle el : links_in) {
        if (!PyDict_Check(el.ptr())) continue;
        py::object id = to_int(get_or(el, "id", zero));
        if (!positive(id)) continue;
        link_map[id] = py::reinterpret_borrow<py::object>(g_link)(id, to_int(get_or(el, "start_attr", zero)),
                                                                  to_int(get_or(el, "end_attr", zero)));
    }
    return st;
}

}  // namespace quiltra::node_editor

QUILTRA_MODULE_INIT(node_editor_state, m) {
    using namespace quiltra::node_editor;
    namespace py = pybind11;
    using quiltra::common::Field;
    using quiltra::common::method;
    using quiltra::common::require_exact;

    export_typing_names(m);
    py::object dict_type = py::reinterpret_borrow<py::object>((PyObject*)&PyDict_Type);
    py::object ni = quiltra::common::make_record(
        m, "NodeInstance",
        {Field("id", "int"), Field("type", "str"), Field("label", "str"),
         Field("pos", "Tuple[float, float]").def(py::make_tuple(0.0, 0.0)),
         Field("in_attr", "Dict[str, int]").factory(dict_type), Field("out_attr", "Dict[str, int]").factory(dict_type),
         Field("params", "Dict[str, Any]").factory(dict_type)});
    py::object link = make_value_record(m, "Link", {Field("id", "int"), Field("start_attr", "int"), Field("end_attr", "int")});

    py::dict ns;
    ns["to_dict"] = method(py::cpp_function([](py::args a, py::kwargs k) {
        parse_args("to_dict", a, k, {}, {}, 1);
        return graph_to_dict(a[0]);
    }));
    ns["to_json"] = method(py::cpp_function([](py::args a, py::kwargs k) {
        py::object indent = parse_args("to_json", a, k, {}, {{"indent", py::int_(2)}}, 1)[0];
        require_exact(indent, &PyLong_Type, "indent");
        py::object dumps = py::module_::import("json").attr("dumps");
        return dumps(graph_to_dict(a[0]), py::arg("indent") = indent, py::arg("sort_keys") = true,
                     py::arg("ensure_ascii") = false);
    }));
    py::object staticmethod = py::module_::import("builtins").attr("staticmethod");
    ns["from_dict"] = staticmethod(py::cpp_function([](py::args a, py::kwargs k) {
        return graph_from_dict(parse_args("from_dict", a, k, {{"data", {}}}, {})[0]);
    }));
    ns["from_json"] = staticmethod(py::cpp_function([](py::args a, py::kwargs k) {
        py::object text = parse_args("from_json", a, k, {{"text", {}}}, {})[0];
        require_exact(text, &PyUnicode_Type, "text");
        py::object data = py::module_::import("json").attr("loads")(text);
        if (!PyDict_Check(data.ptr())) throw py::value_error("GraphState JSON must be an object/dict");
        return graph_from_dict(data);
    }));
    py::object gs = quiltra::common::make_record(
        m, "GraphState",
        {Field("nodes", "Dict[int, NodeInstance]").factory(dict_type), Field("links", "Dict[int, Link]").factory(dict_type),
         Field("next_node_id", "int").def(py::int_(1)), Field("next_attr_id", "int").def(py::int_(100)),
         Field("next_link_id", "int").def(py::int_(1000))},
        ns);
    g_node_instance = ni.release();
    g_link = link.release();
    g_graph_state = gs.release();
}
