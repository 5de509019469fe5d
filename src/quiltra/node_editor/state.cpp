// quiltra.node_editor.state: NodeInstance, Link, GraphState and the graph dictionary.
#include "quiltra/node_editor/state.hpp"

#include <algorithm>
#include <vector>

#include "common/errors.hpp"
#include "common/hot.hpp"
#include "common/json.hpp"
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
    static const common::Name id_name("id");
    for (py::handle v : values) rows.emplace_back(to_int(common::attr(v, id_name)), py::reinterpret_borrow<py::object>(v));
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

namespace {

const common::Name kId("id"), kType("type"), kLabel("label"), kPos("pos"), kInAttr("in_attr"), kOutAttr("out_attr"),
    kParams("params"), kNodes("nodes"), kLinks("links"), kCounters("counters"), kStartAttr("start_attr"),
    kEndAttr("end_attr"), kNextNode("next_node_id"), kNextAttr("next_attr_id"), kNextLink("next_link_id"),
    kInit("__init__");

void set(py::handle d, const common::Name& k, py::handle v) {
    if (PyDict_SetItem(d.ptr(), k.get(), v.ptr()) < 0) throw py::error_already_set();
}

// d.get(key, fallback) for an exact dict with an interned key.
py::object get_or(py::handle d, const common::Name& key, py::handle fallback) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key.get());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v ? v : fallback.ptr());
}

PyObject* get_raw(py::handle d, const common::Name& key) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key.get());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// The record classes' own generated __init__, so that construction may skip it while nobody
// replaced it: the result is the same object the constructor makes.
PyObject *g_ni_init = nullptr, *g_link_init = nullptr;

bool init_is(py::handle cls, PyObject* init) {
    PyObject* cur = PyDict_GetItemWithError(((PyTypeObject*)cls.ptr())->tp_dict, kInit.get());
    return cur && cur == init;
}

// A new instance with the fields set in declaration order, as the generated __init__ does
// (object.__setattr__ also for the frozen Link).
py::object make_fast(py::handle cls, std::initializer_list<std::pair<const common::Name*, py::handle>> fields) {
    static py::handle empty = py::tuple().release();  // kept for the process: no decref after finalisation
    PyTypeObject* t = (PyTypeObject*)cls.ptr();
    PyObject* o = t->tp_new(t, empty.ptr(), nullptr);
    if (!o) throw py::error_already_set();
    py::object obj = py::reinterpret_steal<py::object>(o);
    for (auto& [name, value] : fields)
        if (PyObject_GenericSetAttr(o, name->get(), value.ptr()) < 0) throw py::error_already_set();
    return obj;
}

py::dict text_keyed(py::handle mapping, bool int_values) {
    std::vector<std::pair<py::object, py::object>> rows;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    py::object src = py::reinterpret_borrow<py::object>(mapping);
    if (!PyDict_Check(src.ptr())) src = py::dict(src);
    rows.reserve((size_t)PyDict_GET_SIZE(src.ptr()));
    while (PyDict_Next(src.ptr(), &pos, &k, &v)) {
        py::object val = int_values ? to_int(v) : py::reinterpret_borrow<py::object>(v);
        rows.emplace_back(to_str(k), std::move(val));
    }
    if (rows.size() > 1) sort_by_text_key(rows);
    py::dict out;
    for (auto& r : rows)
        if (PyDict_SetItem(out.ptr(), r.first.ptr(), r.second.ptr()) < 0) throw py::error_already_set();
    return out;
}

}  // namespace

py::dict graph_to_dict(py::handle st) {
    common::GcPause pause;  // tens of thousands of small dicts and lists
    py::list nodes;
    for (const py::object& n : by_id(common::attr(st, kNodes))) {
        py::dict e;
        set(e, kId, to_int(common::attr(n, kId)));
        set(e, kType, to_str(common::attr(n, kType)));
        set(e, kLabel, to_str(common::attr(n, kLabel)));
        py::object pos = common::attr(n, kPos);
        py::list p(2);
        PyList_SET_ITEM(p.ptr(), 0, to_float(item(pos, 0)).release().ptr());
        PyList_SET_ITEM(p.ptr(), 1, to_float(item(pos, 1)).release().ptr());
        set(e, kPos, p);
        set(e, kInAttr, text_keyed(common::attr(n, kInAttr), true));
        set(e, kOutAttr, text_keyed(common::attr(n, kOutAttr), true));
        set(e, kParams, text_keyed(common::attr(n, kParams), false));
        if (PyList_Append(nodes.ptr(), e.ptr()) < 0) throw py::error_already_set();
    }
    py::list links;
    for (const py::object& l : by_id(common::attr(st, kLinks))) {
        py::dict e;
        set(e, kId, to_int(common::attr(l, kId)));
        set(e, kStartAttr, to_int(common::attr(l, kStartAttr)));
        set(e, kEndAttr, to_int(common::attr(l, kEndAttr)));
        if (PyList_Append(links.ptr(), e.ptr()) < 0) throw py::error_already_set();
    }
    py::dict counters;
    set(counters, kNextNode, to_int(common::attr(st, kNextNode)));
    set(counters, kNextAttr, to_int(common::attr(st, kNextAttr)));
    set(counters, kNextLink, to_int(common::attr(st, kNextLink)));
    py::dict d;
    set(d, kNodes, nodes);
    set(d, kLinks, links);
    set(d, kCounters, counters);
    return d;
}

py::object graph_from_dict(py::handle data) {
    common::require_exact(data, &PyDict_Type, "data");
    common::GcPause pause;
    py::object st = py::reinterpret_borrow<py::object>(g_graph_state)();
    py::object zero = py::int_(0);
    PyObject* counters = get_raw(data, kCounters);
    if (counters && PyDict_Check(counters)) {
        py::object c = py::reinterpret_borrow<py::object>(counters);
        if (PyObject_SetAttr(st.ptr(), kNextNode.get(), to_int(get_or(c, kNextNode, py::int_(1))).ptr()) < 0 ||
            PyObject_SetAttr(st.ptr(), kNextAttr.get(), to_int(get_or(c, kNextAttr, py::int_(100))).ptr()) < 0 ||
            PyObject_SetAttr(st.ptr(), kNextLink.get(), to_int(get_or(c, kNextLink, py::int_(1000))).ptr()) < 0)
            throw py::error_already_set();
    }
    py::object node_map = common::attr(st, kNodes);
    py::object nodes_in = get_or(data, kNodes, py::list());
    py::object empty_text = py::str("");
    const bool fast_ni = init_is(g_node_instance, g_ni_init);
    for (py::handle el : nodes_in) {
        if (!PyDict_Check(el.ptr())) continue;
        py::object id = to_int(get_or(el, kId, zero));
        if (!positive(id)) continue;
        py::object type = to_str(get_or(el, kType, empty_text));
        PyObject* label_raw = get_raw(el, kLabel);
        py::object label = label_raw ? to_str(label_raw) : type;
        py::object pos_raw = get_or(el, kPos, py::none());
        py::tuple pos;
        if (truth(pos_raw))
            pos = py::make_tuple(to_float(item(pos_raw, 0)), to_float(item(pos_raw, 1)));
        else
            pos = py::make_tuple(0.0, 0.0);
        py::dict in_attr, out_attr, params;
        PyObject* v = get_raw(el, kInAttr);
        if (v && PyDict_Check(v)) in_attr = converted_attr_map(v);
        v = get_raw(el, kOutAttr);
        if (v && PyDict_Check(v)) out_attr = converted_attr_map(v);
        v = get_raw(el, kParams);
        if (v && PyDict_Check(v)) params = py::reinterpret_steal<py::dict>(PyDict_Copy(v));
        py::object inst;
        if (fast_ni)
            inst = make_fast(g_node_instance, {{&kId, id}, {&kType, type}, {&kLabel, label}, {&kPos, pos},
                                               {&kInAttr, in_attr}, {&kOutAttr, out_attr}, {&kParams, params}});
        else
            inst = py::reinterpret_borrow<py::object>(g_node_instance)(
                py::arg("id") = id, py::arg("type") = type, py::arg("label") = label, py::arg("pos") = pos,
                py::arg("in_attr") = in_attr, py::arg("out_attr") = out_attr, py::arg("params") = params);
        if (PyObject_SetItem(node_map.ptr(), id.ptr(), inst.ptr()) < 0) throw py::error_already_set();
    }
    py::object link_map = common::attr(st, kLinks);
    py::object links_in = get_or(data, kLinks, py::list());
    const bool fast_link = init_is(g_link, g_link_init);
    for (py::handle el : links_in) {
        if (!PyDict_Check(el.ptr())) continue;
        py::object id = to_int(get_or(el, kId, zero));
        if (!positive(id)) continue;
        py::object s = to_int(get_or(el, kStartAttr, zero));
        py::object e = to_int(get_or(el, kEndAttr, zero));
        py::object link = fast_link ? make_fast(g_link, {{&kId, id}, {&kStartAttr, s}, {&kEndAttr, e}})
                                    : py::reinterpret_borrow<py::object>(g_link)(id, s, e);
        if (PyObject_SetItem(link_map.ptr(), id.ptr(), link.ptr()) < 0) throw py::error_already_set();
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
    }, "to_dict(self) -> dict[str, typing.Any]\n\nThe graph as plain JSON-ready data."));
    ns["to_json"] = method(py::cpp_function([](py::args a, py::kwargs k) {
        py::object indent = parse_args("to_json", a, k, {}, {{"indent", py::int_(2)}}, 1)[0];
        require_exact(indent, &PyLong_Type, "indent");
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(indent.ptr(), &overflow);
        if (!overflow && n <= 4096)
            return py::object(quiltra::common::json_dumps(graph_to_dict(a[0]), n < 0 ? 0 : (long)n, true));
        py::object dumps = py::module_::import("json").attr("dumps");
        return dumps(graph_to_dict(a[0]), py::arg("indent") = indent, py::arg("sort_keys") = true,
                     py::arg("ensure_ascii") = false);
    }, "to_json(self, *, indent: int = 2) -> str"));
    py::object staticmethod = py::module_::import("builtins").attr("staticmethod");
    ns["from_dict"] = staticmethod(py::cpp_function([](py::args a, py::kwargs k) {
        return graph_from_dict(parse_args("from_dict", a, k, {{"data", {}}}, {})[0]);
    }, "from_dict(data: dict[str, typing.Any]) -> GraphState"));
    ns["from_json"] = staticmethod(py::cpp_function([](py::args a, py::kwargs k) {
        py::object text = parse_args("from_json", a, k, {{"text", {}}}, {})[0];
        require_exact(text, &PyUnicode_Type, "text");
        py::object data = quiltra::common::json_loads(text);
        if (!PyDict_Check(data.ptr())) throw py::value_error("GraphState JSON must be an object/dict");
        return graph_from_dict(data);
    }, "from_json(text: str) -> GraphState"));
    py::object gs = quiltra::common::make_record(
        m, "GraphState",
        {Field("nodes", "Dict[int, NodeInstance]").factory(dict_type), Field("links", "Dict[int, Link]").factory(dict_type),
         Field("next_node_id", "int").def(py::int_(1)), Field("next_attr_id", "int").def(py::int_(100)),
         Field("next_link_id", "int").def(py::int_(1000))},
        ns);
    g_node_instance = ni.release();
    g_link = link.release();
    g_ni_init = PyDict_GetItemString(((PyTypeObject*)g_node_instance.ptr())->tp_dict, "__init__");
    g_link_init = PyDict_GetItemString(((PyTypeObject*)g_link.ptr())->tp_dict, "__init__");
    g_graph_state = gs.release();
}
