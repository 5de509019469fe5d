// quiltra.node_editor.state: NodeInstance, Link, GraphState and the graph dictionary.
#include "quiltra/node_editor/state.hpp"

#include <algorithm>
#include <vector>

#include "common/errors.hpp"
#include "common/hot.hpp"
#include "common/json.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "quiltra/node_editor/graph_diff_core.hpp"
#include "quiltra/node_editor/schema.hpp"

namespace quiltra::node_editor {

using common::Field;
using common::method;
using common::to_float;
using common::to_int;
using common::truth;

namespace {

// Class handles of the three record types. They are released from their owning objects at module
// init and kept for the process. They stay null until this module has been imported, which
// write_graph_json and graph_dict_from_json_doc test before using them.
py::handle g_node_instance, g_link, g_graph_state;

// Tries the sequence protocol first. If that fails, the error is cleared and the same index is
// used as an int subscript, so a mapping such as {0: 1.5, 1: 2.0} still gives 1.5 for index 0. An
// error from the second attempt is raised.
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
    // Each row pairs the id after to_int with its value. A bad id therefore raises before sorting,
    // and the comparison runs on Python ints of any size. The stable sort keeps mapping order
    // among equal ids.
    std::vector<std::pair<py::object, py::object>> rows;  // (int id, value)
    py::object values = mapping.attr("values")();
    static const common::Name id_name("id");
    for (py::handle v : values) rows.emplace_back(to_int(common::attr(v, id_name)), py::reinterpret_borrow<py::object>(v));
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        // A failed comparison (-1) is raised out of the sort as an exception rather than read as
        // "not less".
        int lt = PyObject_RichCompareBool(a.first.ptr(), b.first.ptr(), Py_LT);
        if (lt < 0) throw py::error_already_set();
        return lt == 1;
    });
    // Only the values are kept: the converted ids were needed just for ordering.
    std::vector<py::object> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back(std::move(r.second));
    return out;
}

// Python's own `id > 0`, so ids of any size work. Zero and negative ids give false, and both
// graph_from_dict loops skip such entries.
bool positive(py::handle id) {
    int gt = PyObject_RichCompareBool(id.ptr(), py::int_(0).ptr(), Py_GT);
    if (gt < 0) throw py::error_already_set();
    return gt == 1;
}

// Copies an exact dict, converting each key with to_str and each value with to_int. If two keys
// convert to the same text, the later one in iteration order wins. Conversion errors raise.
py::dict converted_attr_map(py::handle src) {
    py::dict out;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(src.ptr(), &pos, &k, &v)) out[to_str(k)] = to_int(v);
    return out;
}

}  // namespace

// Code-point order from PyUnicode_Compare, so every key must already be a str, as text_keyed makes
// them. Equal keys keep their order because the sort is stable.
void sort_by_text_key(std::vector<std::pair<py::object, py::object>>& items) {
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        return PyUnicode_Compare(a.first.ptr(), b.first.ptr()) < 0;
    });
}

namespace {

// Interned names made once and used both as attribute names on the records and as keys of the
// dictionary form. The two therefore share the same str objects.
const common::Name kId("id"), kType("type"), kLabel("label"), kPos("pos"), kInAttr("in_attr"), kOutAttr("out_attr"),
    kParams("params"), kNodes("nodes"), kLinks("links"), kCounters("counters"), kStartAttr("start_attr"),
    kEndAttr("end_attr"), kNextNode("next_node_id"), kNextAttr("next_attr_id"), kNextLink("next_link_id"),
    kInit("__init__"), kToDict("to_dict"), kFromDict("from_dict");

// Stores into a dict under an interned key; a failed store raises.
void set(py::handle d, const common::Name& k, py::handle v) {
    if (PyDict_SetItem(d.ptr(), k.get(), v.ptr()) < 0) throw py::error_already_set();
}

// d.get(key, fallback) for an exact dict with an interned key.
py::object get_or(py::handle d, const common::Name& key, py::handle fallback) {
    // PyDict_GetItemWithError returns null both for a missing key and for an error; PyErr_Occurred
    // tells them apart. The result is a new reference to either the value or the fallback.
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key.get());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v ? v : fallback.ptr());
}

// A borrowed value, or null when the key is absent. It is valid only while the dict still holds
// it.
PyObject* get_raw(py::handle d, const common::Name& key) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key.get());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// The record classes' own generated __init__, so that construction may skip it while nobody
// replaced it: the result is the same object the constructor makes.
PyObject *g_ni_init = nullptr, *g_link_init = nullptr;

// Looks only in the class's own dict and compares with the __init__ captured at module init.
// Assigning a new __init__ to the class makes this false, and construction then goes through a
// normal call.
bool init_is(py::handle cls, PyObject* init) {
    PyObject* cur = PyDict_GetItemWithError(((PyTypeObject*)cls.ptr())->tp_dict, kInit.get());
    return cur && cur == init;
}

// A new instance with the fields set in declaration order, as the generated __init__ does
// (object.__setattr__ also for the frozen Link).
py::object make_fast(py::handle cls, std::initializer_list<std::pair<const common::Name*, py::handle>> fields) {
    // Released on purpose: the empty args tuple is never freed.
    static py::handle empty = py::tuple().release();  // kept for the process: no decref after finalisation
    PyTypeObject* t = (PyTypeObject*)cls.ptr();
    // tp_new with empty arguments makes an instance whose fields are not set yet; the loop below
    // fills them.
    PyObject* o = t->tp_new(t, empty.ptr(), nullptr);
    if (!o) throw py::error_already_set();
    py::object obj = py::reinterpret_steal<py::object>(o);
    // PyObject_GenericSetAttr goes round any class __setattr__, which is why the frozen Link can
    // be filled this way. Fields are set in the initializer-list order.
    for (auto& [name, value] : fields)
        if (PyObject_GenericSetAttr(o, name->get(), value.ptr()) < 0) throw py::error_already_set();
    return obj;
}

// Returns a new dict with str keys and, when int_values is set, int values, inserted in code-point
// key order so the output is deterministic. For example {"b": 2, "a": 1} becomes {"a": 1, "b": 2}.
// A mapping that is not a dict is first copied into one.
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
    // Zero or one row needs no sorting.
    if (rows.size() > 1) sort_by_text_key(rows);
    py::dict out;
    for (auto& r : rows)
        if (PyDict_SetItem(out.ptr(), r.first.ptr(), r.second.ptr()) < 0) throw py::error_already_set();
    return out;
}

}  // namespace

// Builds the dictionary form. Nodes and links become lists sorted by int id, every field is
// converted to its plain type, and pos is always a two-item list of floats. The counters go in
// their own dict. from_dict reads this shape, and to_json's fallback dumps it.
py::dict graph_to_dict(py::handle st) {
    common::GcPause pause;  // tens of thousands of small dicts and lists
    py::list nodes;
    for (const py::object& n : by_id(common::attr(st, kNodes))) {
        py::dict e;
        set(e, kId, to_int(common::attr(n, kId)));
        set(e, kType, to_str(common::attr(n, kType)));
        set(e, kLabel, to_str(common::attr(n, kLabel)));
        py::object pos = common::attr(n, kPos);
        // The list is made with two empty slots. PyList_SET_ITEM steals each converted float into
        // them, x before y, so an error in x is the one raised.
        py::list p(2);
        PyList_SET_ITEM(p.ptr(), 0, to_float(item(pos, 0)).release().ptr());
        PyList_SET_ITEM(p.ptr(), 1, to_float(item(pos, 1)).release().ptr());
        set(e, kPos, p);
        set(e, kInAttr, text_keyed(common::attr(n, kInAttr), true));
        set(e, kOutAttr, text_keyed(common::attr(n, kOutAttr), true));
        set(e, kParams, text_keyed(common::attr(n, kParams), false));
        // Appends the finished node entry, raising if the append fails.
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

// Starts from a fresh GraphState, so counters that are absent keep the defaults 1, 100 and 1000.
// Entries that are not dicts, or whose id is missing (read as 0) or not positive, are skipped. A
// later entry with an id already seen replaces the earlier one in the map.
py::object graph_from_dict(py::handle data) {
    common::require_exact(data, &PyDict_Type, "data");
    common::GcPause pause;
    py::object st = py::reinterpret_borrow<py::object>(g_graph_state)();
    py::object zero = py::int_(0);
    PyObject* counters = get_raw(data, kCounters);
    if (counters && PyDict_Check(counters)) {
        py::object c = py::reinterpret_borrow<py::object>(counters);
        // The three stores are chained with ||, so the first failure stops the rest and raises. A
        // counters value that is not a dict is ignored entirely.
        if (PyObject_SetAttr(st.ptr(), kNextNode.get(), to_int(get_or(c, kNextNode, py::int_(1))).ptr()) < 0 ||
            PyObject_SetAttr(st.ptr(), kNextAttr.get(), to_int(get_or(c, kNextAttr, py::int_(100))).ptr()) < 0 ||
            PyObject_SetAttr(st.ptr(), kNextLink.get(), to_int(get_or(c, kNextLink, py::int_(1000))).ptr()) < 0)
            throw py::error_already_set();
    }
    py::object node_map = common::attr(st, kNodes);
    py::object nodes_in = get_or(data, kNodes, py::list());
    py::object empty_text = py::str("");
    // Checked once per call rather than per node: the fast path is taken only while NodeInstance
    // keeps its generated __init__.
    const bool fast_ni = init_is(g_node_instance, g_ni_init);
    for (py::handle el : nodes_in) {
        if (!PyDict_Check(el.ptr())) continue;
        py::object id = to_int(get_or(el, kId, zero));
        if (!positive(id)) continue;
        // A missing type becomes the empty string.
        py::object type = to_str(get_or(el, kType, empty_text));
        PyObject* label_raw = get_raw(el, kLabel);
        // A missing label takes the type's text. A label that is present is converted even when it
        // is not a str.
        py::object label = label_raw ? to_str(label_raw) : type;
        py::object pos_raw = get_or(el, kPos, py::none());
        py::tuple pos;
        // Any falsy pos (absent, None, an empty list or tuple) gives the origin (0.0, 0.0).
        if (truth(pos_raw)) {
            py::object x = to_float(item(pos_raw, 0));  // x first: its error is the one raised
            py::object y = to_float(item(pos_raw, 1));
            pos = py::make_tuple(x, y);
        } else
            pos = py::make_tuple(0.0, 0.0);
        // Port maps and params that are missing or not dicts stay empty. params is a shallow copy,
        // so later edits to the node do not reach the input data.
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
        // A generic item store on the state's map, so a repeated id replaces the earlier node.
        if (PyObject_SetItem(node_map.ptr(), id.ptr(), inst.ptr()) < 0) throw py::error_already_set();
    }
    py::object link_map = common::attr(st, kLinks);
    py::object links_in = get_or(data, kLinks, py::list());
    // Same check as for nodes, made once for the whole link loop.
    const bool fast_link = init_is(g_link, g_link_init);
    for (py::handle el : links_in) {
        if (!PyDict_Check(el.ptr())) continue;
        py::object id = to_int(get_or(el, kId, zero));
        if (!positive(id)) continue;
        // A missing start_attr or end_attr becomes 0.
        py::object s = to_int(get_or(el, kStartAttr, zero));
        py::object e = to_int(get_or(el, kEndAttr, zero));
        // The slow path calls Link positionally, in its field order id, start_attr, end_attr.
        py::object link = fast_link ? make_fast(g_link, {{&kId, id}, {&kStartAttr, s}, {&kEndAttr, e}})
                                    : py::reinterpret_borrow<py::object>(g_link)(id, s, e);
        if (PyObject_SetItem(link_map.ptr(), id.ptr(), link.ptr()) < 0) throw py::error_already_set();
    }
    return st;
}


// ---------------------------------------------------------------------------------------
// The graph dictionary as JSON text straight from the records, and the records straight from
// parsed text: both take the plain shapes the editor itself writes and answer "not mine" for
// anything else, before any Python code has run, so the dictionary path decides those.
// ---------------------------------------------------------------------------------------

namespace {

// The to_dict function stored in GraphState's dict at init. Comparing against it shows whether
// to_dict was replaced since then.
PyObject* g_to_dict = nullptr;  // GraphState.to_dict as made here
// GraphState's generated __init__ as captured at init; graph_from_doc and graph_dict_from_json_doc
// compare with it.
PyObject* g_gs_init = nullptr;

// A borrowed attribute of a record: our record classes keep their fields in the instance, so
// the value lives as long as the record does while nothing runs in between.
PyObject* read(PyObject* obj, const common::Name& n) {
    PyObject* v = PyObject_GetAttr(obj, n.get());
    if (!v) throw py::error_already_set();
    // A missing attribute raises above. Dropping the new reference here leaves the caller with a
    // borrowed pointer.
    Py_DECREF(v);
    return v;
}

// Accepts only an exact str, not a subclass. The view points into the str's cached UTF-8 buffer
// and lives as long as the str does.
bool exact_utf8(PyObject* s, std::string_view& out) {
    if (!PyUnicode_CheckExact(s)) return false;
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) {
        PyErr_Clear();  // lone surrogates: the dictionary path raises the encoder's error
        return false;
    }
    out = std::string_view(p, (size_t)n);
    return true;
}

// Accepts an exact int that fits in long long. A larger one reports overflow and gives false,
// which leaves the text to the dictionary path.
bool exact_int(PyObject* v, long long& out) {
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(v, &overflow);
    return !overflow;
}

// float(v) for the values a position holds: exact floats and ints.
bool as_double(PyObject* v, double& out) {
    if (PyFloat_CheckExact(v)) {
        out = PyFloat_AS_DOUBLE(v);
        return true;
    }
    if (!PyLong_CheckExact(v)) return false;
    // An int too large for a double (for example 10**400) sets OverflowError, which is cleared
    // into a plain false.
    out = PyLong_AsDouble(v);
    if (out == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// A port map: exact str keys in code-point order, exact int ids.
bool write_ports(PyObject* map, common::JsonWriter& w, std::vector<std::pair<std::string_view, PyObject*>>& rows) {
    if (!PyDict_CheckExact(map)) return false;
    rows.clear();
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(map, &pos, &k, &v)) {
        std::string_view name;
        if (!exact_utf8(k, name) || !PyLong_CheckExact(v)) return false;
        rows.emplace_back(name, v);
    }
    // Comparing UTF-8 bytes gives the same order as comparing code points, which matches
    // sort_by_text_key on the dictionary path.
    if (rows.size() > 1) std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    w.begin_object();
    for (auto& [name, id] : rows) {
        w.key(name);
        // A false result from the writer abandons the whole graph write.
        if (!w.value(id)) return false;
    }
    w.end_object();
    return true;
}

// An id already narrowed to long long, with the record borrowed from its mapping.
struct ById {
    long long id;
    PyObject* record;
};

// The values of an exact dict of records of exactly `cls`, by id (ties keep the mapping order).
bool records_by_id(PyObject* mapping, py::handle cls, std::vector<ById>& out) {
    // Rejects anything but an exact dict whose values are all exactly `cls` (subclasses too) with
    // an exact int id that fits in long long. The stable sort then matches by_id's order, ties
    // included.
    if (!PyDict_CheckExact(mapping)) return false;
    out.clear();
    out.reserve((size_t)PyDict_GET_SIZE(mapping));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(mapping, &pos, &k, &v)) {
        long long id = 0;
        if (Py_TYPE(v) != (PyTypeObject*)cls.ptr() || !exact_int(common::field(v, kId).ptr(), id)) return false;
        out.push_back({id, v});
    }
    std::stable_sort(out.begin(), out.end(), [](const ById& a, const ById& b) { return a.id < b.id; });
    return true;
}

// Counters must be exact ints; the key goes out only after that check.
bool write_counter(PyObject* st, const char* key, const common::Name& n, common::JsonWriter& w) {
    PyObject* v = read(st, n);
    if (!PyLong_CheckExact(v)) return false;
    w.plain_key(key);
    return w.value(v);
}

}  // namespace

// Writes the JSON text directly, with the keys of each object in ascending order (counters, links,
// nodes at the top) to match sort_keys output of graph_to_dict. On false the writer may hold a
// partial text, which to_json discards before falling back.
bool write_graph_json(py::handle state, common::JsonWriter& w) {
    PyObject* st = state.ptr();
    // A state made before this module was imported is no GraphState of ours either.
    if (!g_graph_state || Py_TYPE(st) != (PyTypeObject*)g_graph_state.ptr() ||
        _PyType_Lookup(Py_TYPE(st), kToDict.get()) != g_to_dict)
        return false;
    // Both record lists are collected and checked before the first byte is written.
    std::vector<ById> nodes, links;
    if (!records_by_id(read(st, kNodes), g_node_instance, nodes) || !records_by_id(read(st, kLinks), g_link, links))
        return false;
    std::vector<std::pair<std::string_view, PyObject*>> rows;
    w.begin_object();
    w.plain_key("counters");
    w.begin_object();
    // The counters in key order: next_attr_id, next_link_id, next_node_id.
    if (!write_counter(st, "next_attr_id", kNextAttr, w) || !write_counter(st, "next_link_id", kNextLink, w) ||
        !write_counter(st, "next_node_id", kNextNode, w))
        return false;
    w.end_object();
    w.plain_key("links");
    w.begin_array();
    for (const ById& l : links) {
        // Links are slotted records: their fields are read straight from the slots.
        const py::object so = common::field(l.record, kStartAttr), eo = common::field(l.record, kEndAttr);
        PyObject* s = so.ptr();
        PyObject* e = eo.ptr();
        if (!PyLong_CheckExact(s) || !PyLong_CheckExact(e)) return false;
        w.item();
        w.begin_object();
        // Link keys in ascending order: end_attr, id, start_attr.
        w.plain_key("end_attr");
        if (!w.value(e)) return false;
        w.plain_key("id");
        w.integer(l.id);
        w.plain_key("start_attr");
        if (!w.value(s)) return false;
        w.end_object();
    }
    w.end_array();
    w.plain_key("nodes");
    w.begin_array();
    for (const ById& n : nodes) {
        PyObject* node = n.record;
        std::string_view type, label;
        PyObject* pos = read(node, kPos);
        PyObject* params = read(node, kParams);
        double x = 0, y = 0;
        if (!exact_utf8(read(node, kType), type) || !exact_utf8(read(node, kLabel), label)) return false;
        // pos must be an exact tuple or list with at least two items, read without conversion.
        // Items past the second are ignored, as graph_to_dict takes only items 0 and 1.
        if (!(PyTuple_CheckExact(pos) || PyList_CheckExact(pos)) || PySequence_Fast_GET_SIZE(pos) < 2 ||
            !as_double(PySequence_Fast_GET_ITEM(pos, 0), x) || !as_double(PySequence_Fast_GET_ITEM(pos, 1), y))
            return false;
        if (!PyDict_CheckExact(params)) return false;
        w.item();
        w.begin_object();
        // Node keys in ascending order, from id through type.
        w.plain_key("id");
        w.integer(n.id);
        w.plain_key("in_attr");
        if (!write_ports(read(node, kInAttr), w, rows)) return false;
        w.plain_key("label");
        w.text(label);
        w.plain_key("out_attr");
        if (!write_ports(read(node, kOutAttr), w, rows)) return false;
        w.plain_key("params");
        if (!w.value(params)) return false;  // exact str keys, written sorted
        w.plain_key("pos");
        w.begin_array();
        w.item();
        w.number(x);
        w.item();
        w.number(y);
        w.end_array();
        w.plain_key("type");
        w.text(type);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return true;
}

namespace {

using Kind = common::JsonDoc::Kind;
// The "absent" index that Members and the readers use for a key that is not there.
constexpr size_t npos = common::JsonDoc::npos;

// Builds the Python value of item i as a new reference; a failed build raises.
py::object built(common::JsonDoc& doc, size_t i) {
    PyObject* v = doc.build(i);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// An Int item's value is above 0 (JSON integers have no leading zeros).
bool positive_literal(const common::JsonDoc::Item& it) {
    // For example "7" is positive, while "0" and any text starting with '-' (such as "-0" and
    // "-3") are not.
    return it.text[0] != '-' && !(it.size() == 1 && it.text[0] == '0');
}

// bool(v) is false for a parsed value (no conversion needed for any kind).
bool falsy(common::JsonDoc& doc, size_t i) {
    const common::JsonDoc::Item& it = doc[i];
    switch (it.kind()) {
        case Kind::Null:
        case Kind::False: return true;
        case Kind::True: return false;
        case Kind::Int: return it.size() <= 2 && it.text[it.size() - 1] == '0';  // "0" or "-0"
        // A Float is built so that texts such as "0.0" and "-0e5" count as falsy, just as float
        // zero does.
        case Kind::Float: return PyFloat_AS_DOUBLE(built(doc, i).ptr()) == 0.0;
        default: return it.size() == 0;  // strings, arrays and objects: empty
    }
}

// float() of a number item; null for what needs the conversion (long ints, other kinds).
py::object float_of(common::JsonDoc& doc, size_t i) {
    if (doc[i].kind() == Kind::Float) return built(doc, i);
    long long v = 0;
    // An Int that small_int narrows to long long is converted here; anything else returns null,
    // which sends the text to the dictionary path.
    if (doc.small_int(i, v)) return py::float_((double)v);  // rounded as float() rounds
    return py::object();
}

// in_attr / out_attr: a new dict of the member names and their int ids; false for ids that
// need a conversion.
bool read_ports(common::JsonDoc& doc, size_t map, py::dict& out) {
    // A missing port map, or one that is not an object, leaves `out` empty and counts as success,
    // as graph_from_dict does for non-dicts.
    if (map == npos || doc[map].kind() != Kind::Object) return true;
    for (size_t k = map + 1; k < doc[map].end; k = doc.next_member(k)) {
        // A value of any other kind would need the dictionary path's to_int, so false hands the
        // whole text there.
        if (doc[k + 1].kind() != Kind::Int) return false;
        PyObject* name = doc.key_str(k);
        if (!name) throw py::error_already_set();
        // key_str's result is used as a borrowed key. For a repeated name the later store
        // overwrites, which gives json.loads's last-wins result.
        if (PyDict_SetItem(out.ptr(), name, built(doc, k + 1).ptr()) < 0) throw py::error_already_set();
    }
    return true;
}

// The members of one object that a reader knows, each at its last occurrence (the value
// json.loads keeps), in one pass over the object.
template <size_t N>
struct Members {
    // at[f] is the value index for names[f], or npos when the key is absent.
    size_t at[N];
    Members(const common::JsonDoc& doc, size_t object, const std::string_view (&names)[N]) {
        for (size_t& a : at) a = npos;
        // Later occurrences overwrite earlier ones, so for {"id": 1, "id": 2} at[NId] points at
        // the 2.
        for (size_t k = object + 1; k < doc[object].end; k = doc.next_member(k)) {
            const std::string_view key = doc.view(k);
            for (size_t f = 0; f < N; ++f)
                if (key == names[f]) {
                    at[f] = k + 1;
                    break;
                }
        }
    }
    size_t operator[](size_t f) const { return at[f]; }
};

// The order of these names is the order of the enum indices that follows.
const std::string_view kNodeKeys[] = {"id", "type", "label", "pos", "in_attr", "out_attr", "params"};
enum { NId, NType, NLabel, NPos, NIn, NOut, NParams };
const std::string_view kLinkKeys[] = {"id", "start_attr", "end_attr"};
// top[0] is counters, top[1] nodes and top[2] links throughout.
const std::string_view kGraphKeys[] = {"counters", "nodes", "links"};
// The same order as the counter names used by both readers: node, attribute, link.
const std::string_view kCounterKeys[] = {"next_node_id", "next_attr_id", "next_link_id"};

// Builds a GraphState straight from parsed items, following graph_from_dict's rules for defaults,
// skipping and replacement. It returns an empty object for long ints, for any replaced __init__
// and for any value whose handling would need a conversion. A state already partly built is then
// dropped.
py::object graph_from_doc(common::JsonDoc& doc, size_t g) {
    if (doc[g].kind() != Kind::Object || doc.has_long_ints() || !init_is(g_graph_state, g_gs_init) ||
        !init_is(g_node_instance, g_ni_init) || !init_is(g_link, g_link_init))
        return py::object();
    const Members top(doc, g, kGraphKeys);
    const size_t counters = top[0], nodes = top[1], links = top[2];
    // Non-array nodes or links would be iterated differently by the dictionary path, so the text
    // goes there.
    if ((nodes != npos && doc[nodes].kind() != Kind::Array) || (links != npos && doc[links].kind() != Kind::Array))
        return py::object();
    common::GcPause pause;
    // A fresh state whose counters hold the defaults until the stored ones are set.
    py::object st = py::reinterpret_borrow<py::object>(g_graph_state)();
    if (counters != npos && doc[counters].kind() == Kind::Object) {
        const Members c(doc, counters, kCounterKeys);
        const common::Name* names[] = {&kNextNode, &kNextAttr, &kNextLink};
        for (size_t f = 0; f < 3; ++f) {
            if (c[f] == npos) continue;  // the fresh value stays
            // A counter that is not an Int would need to_int.
            if (doc[c[f]].kind() != Kind::Int) return py::object();
            if (PyObject_SetAttr(st.ptr(), names[f]->get(), built(doc, c[f]).ptr()) < 0) throw py::error_already_set();
        }
    }
    PyObject* node_map = read(st.ptr(), kNodes);
    PyObject* link_map = read(st.ptr(), kLinks);
    // The maps must be exact dicts for the direct stores further down.
    if (!PyDict_CheckExact(node_map) || !PyDict_CheckExact(link_map)) return py::object();
    py::object empty_text = py::str("");
    // One (0.0, 0.0) tuple, made on first need and shared by every node without a position.
    py::object origin;
    if (nodes != npos) {
        for (size_t e = nodes + 1; e < doc[nodes].end; e = doc[e].end) {
            if (doc[e].kind() != Kind::Object) continue;
            const Members m(doc, e, kNodeKeys);
            if (m[NId] == npos) continue;  // id 0
            // An id such as "3" or 3.0 needs to_int on the dictionary path.
            if (doc[m[NId]].kind() != Kind::Int) return py::object();
            // Zero and negative ids are skipped, as positive() does.
            if (!positive_literal(doc[m[NId]])) continue;
            py::object id = built(doc, m[NId]);
            py::object type = empty_text, label;
            if (m[NType] != npos) {
                // A type that is not a string would need to_str.
                if (doc[m[NType]].kind() != Kind::String) return py::object();
                // Type names repeat over a graph: one str each, as json.loads shares keys.
                type = py::reinterpret_borrow<py::object>(doc.key_str(m[NType]));
                if (!type) throw py::error_already_set();
            }
            if (m[NLabel] == npos) {
                // A missing label shares the type's str object.
                label = type;
            } else {
                if (doc[m[NLabel]].kind() != Kind::String) return py::object();
                label = built(doc, m[NLabel]);
            }
            py::object pos;
            const size_t pv = m[NPos];
            if (pv == npos || falsy(doc, pv)) {
                if (!origin) origin = py::make_tuple(0.0, 0.0);
                pos = origin;
            } else {
                // pos must be an array of at least two items. The second item starts at the end
                // index of the first item's subtree.
                if (doc[pv].kind() != Kind::Array || doc[pv].size() < 2) return py::object();
                py::object fx = float_of(doc, pv + 1), fy = float_of(doc, doc[pv + 1].end);
                if (!fx || !fy) return py::object();
                pos = py::make_tuple(fx, fy);
            }
            py::dict in_attr, out_attr;
            if (!read_ports(doc, m[NIn], in_attr) || !read_ports(doc, m[NOut], out_attr)) return py::object();
            const size_t pm = m[NParams];
            // An object params becomes a new dict. A missing or non-object params becomes an empty
            // dict, as in graph_from_dict.
            py::object params = pm != npos && doc[pm].kind() == Kind::Object ? built(doc, pm) : py::object(py::dict());
            py::object inst = make_fast(g_node_instance, {{&kId, id}, {&kType, type}, {&kLabel, label}, {&kPos, pos},
                                                          {&kInAttr, in_attr}, {&kOutAttr, out_attr}, {&kParams, params}});
            // A repeated id replaces the earlier node.
            if (PyDict_SetItem(node_map, id.ptr(), inst.ptr()) < 0) throw py::error_already_set();
        }
    }
    if (links != npos) {
        py::object zero = py::int_(0);
        for (size_t e = links + 1; e < doc[links].end; e = doc[e].end) {
            if (doc[e].kind() != Kind::Object) continue;
            const Members m(doc, e, kLinkKeys);
            const size_t idv = m[0], sv = m[1], ev = m[2];
            if (idv == npos) continue;
            if (doc[idv].kind() != Kind::Int) return py::object();
            if (!positive_literal(doc[idv])) continue;
            // Ports that are present must be Ints. Absent ones share the single zero object.
            if ((sv != npos && doc[sv].kind() != Kind::Int) || (ev != npos && doc[ev].kind() != Kind::Int))
                return py::object();
            py::object id = built(doc, idv);
            py::object s = sv == npos ? zero : built(doc, sv);
            py::object en = ev == npos ? zero : built(doc, ev);
            py::object link = make_fast(g_link, {{&kId, id}, {&kStartAttr, s}, {&kEndAttr, en}});
            if (PyDict_SetItem(link_map, id.ptr(), link.ptr()) < 0) throw py::error_already_set();
        }
    }
    return st;
}

}  // namespace

namespace {

// True when every member key of the object is one of `names`; an empty object gives true.
template <size_t N>
bool only_keys(const common::JsonDoc& doc, size_t object, const std::string_view (&names)[N]) {
    for (size_t k = object + 1; k < doc[object].end; k = doc.next_member(k)) {
        const std::string_view key = doc.view(k);
        bool known = false;
        for (const std::string_view& n : names) known = known || key == n;
        if (!known) return false;
    }
    return true;
}

// A missing or non-array list passes. Only object elements are checked, since both readers skip
// the rest.
template <size_t N>
bool elements_have_only(const common::JsonDoc& doc, size_t list, const std::string_view (&names)[N]) {
    if (list == npos || doc[list].kind() != Kind::Array) return true;
    for (size_t e = list + 1; e < doc[list].end; e = doc[e].end)
        if (doc[e].kind() == Kind::Object && !only_keys(doc, e, names)) return false;
    return true;
}

}  // namespace

// Checks that the top object and every node and link object hold no keys beyond the known ones.
// The counters object is not checked.
bool graph_json_has_only_state_fields(const common::JsonDoc& doc, size_t g) {
    if (doc[g].kind() != Kind::Object || !only_keys(doc, g, kGraphKeys)) return false;
    const Members top(doc, g, kGraphKeys);
    return elements_have_only(doc, top[1], kNodeKeys) && elements_have_only(doc, top[2], kLinkKeys);
}

py::object graph_from_json_doc(common::JsonDoc& doc, size_t g) {
    // Importing runs this module's init, which sets the record handles and captured functions
    // graph_from_doc reads.
    if (!g_graph_state) py::module_::import("quiltra.node_editor.state");  // the record classes
    try {
        // An empty result tells the caller to take the dictionary path.
        return graph_from_doc(doc, g);
    } catch (py::error_already_set&) {
        // A text the reader parsed but cannot decode (a lone surrogate escape): json.loads and
        // the dictionary path answer for it.
        return py::object();
    }
}

namespace {

PyObject* g_from_dict = nullptr;  // GraphState.from_dict as made here

struct KeyedItem {
    std::string_view key;
    // The index of the member's key item; its value item follows at at + 1.
    size_t at;  // key item index
};

// The members of an object as a new dict in ascending key order, duplicates resolved as
// json.loads resolves them (the last one); values made by `value(index)`.
template <typename Value>
py::dict sorted_members(common::JsonDoc& doc, size_t object, std::vector<KeyedItem>& scratch, Value value) {
    // scratch is reused between maps so its storage is kept.
    scratch.clear();
    for (size_t k = object + 1; k < doc[object].end; k = doc.next_member(k)) scratch.push_back({doc.view(k), k});
    // Insertion sort: stable (a later duplicate stays after an earlier one), and maps are small.
    for (size_t i = 1; i < scratch.size(); ++i)
        for (size_t j = i; j > 0 && scratch[j].key < scratch[j - 1].key; --j) std::swap(scratch[j], scratch[j - 1]);
    py::dict out;
    for (size_t i = 0; i < scratch.size(); ++i) {
        // Of a run of equal keys only the last is kept. For example {"b": 1, "a": 2, "b": 3} sorts
        // to a, b(1), b(3) and yields {"a": 2, "b": 3}.
        if (i + 1 < scratch.size() && scratch[i + 1].key == scratch[i].key) continue;
        PyObject* name = doc.key_str(scratch[i].at);
        if (!name) throw py::error_already_set();
        py::object v = value(scratch[i].at + 1);
        // An empty dict handle marks a value the callback refused; callers test the result for
        // null.
        if (!v) return py::reinterpret_steal<py::dict>(py::handle());
        if (PyDict_SetItem(out.ptr(), name, v.ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

struct EntryById {
    long long id;
    py::object entry;
};

// Entries by id: a later entry with an id replaces the earlier one in its place, then all
// in ascending id order (what from_dict's mapping and to_dict's sort make of them).
struct EntriesById {
    std::vector<EntryById> rows;
    DenseMap<std::uint64_t, size_t, IntHash> index;
    // The index maps an id's bits to its row, so a repeated id replaces the entry in its first
    // row. For example, put(5, a), put(2, b), put(5, c) sorts to [b, c].
    void put(long long id, py::object entry) {
        if (const size_t* at = index.find((std::uint64_t)id)) {
            rows[*at].entry = std::move(entry);
            return;
        }
        index.set((std::uint64_t)id, rows.size());
        rows.push_back({id, std::move(entry)});
    }
    py::list sorted() {
        std::sort(rows.begin(), rows.end(), [](const EntryById& a, const EntryById& b) { return a.id < b.id; });
        py::list out(rows.size());
        // release moves each entry into the list and leaves the row empty, so sorted() is a
        // one-time step.
        for (size_t i = 0; i < rows.size(); ++i) PyList_SET_ITEM(out.ptr(), (Py_ssize_t)i, rows[i].entry.release().ptr());
        return out;
    }
};

// The same store as set, for the graph-dictionary readers.
void put(py::handle d, const common::Name& k, py::handle v) {
    if (PyDict_SetItem(d.ptr(), k.get(), v.ptr()) < 0) throw py::error_already_set();
}

// A dict presized for the known number of keys; a failure raises.
py::dict new_dict(Py_ssize_t size) {
    PyObject* d = _PyDict_NewPresized(size);
    if (!d) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(d);
}

// Builds the plain graph dictionary without making any records. Nodes and links are sorted by id
// with repeats replaced, port maps and params are sorted by key, positions are two-float lists and
// counters take their defaults when absent. Any shape that needs a conversion gives an empty
// object.
py::object graph_dict_from_doc(common::JsonDoc& doc, size_t g) {
    const Members top(doc, g, kGraphKeys);
    const size_t counters = top[0], nodes = top[1], links = top[2];
    if ((nodes != npos && doc[nodes].kind() != Kind::Array) || (links != npos && doc[links].kind() != Kind::Array))
        return py::object();
    common::GcPause pause;
    // The same defaults as GraphState's counter fields.
    py::object next[3] = {py::int_(1), py::int_(100), py::int_(1000)};
    if (counters != npos && doc[counters].kind() == Kind::Object) {
        const Members c(doc, counters, kCounterKeys);
        for (size_t f = 0; f < 3; ++f) {
            if (c[f] == npos) continue;
            if (doc[c[f]].kind() != Kind::Int) return py::object();
            next[f] = built(doc, c[f]);
        }
    }
    py::object empty_text = py::str("");
    std::vector<KeyedItem> scratch;
    // A port id that is not an Int yields empty, which fails the whole read.
    auto port_id = [&](size_t v) -> py::object {
        return doc[v].kind() == Kind::Int ? built(doc, v) : py::object();
    };
    auto any_value = [&](size_t v) -> py::object { return built(doc, v); };
    EntriesById node_rows, link_rows;
    if (nodes != npos) {
        for (size_t e = nodes + 1; e < doc[nodes].end; e = doc[e].end) {
            if (doc[e].kind() != Kind::Object) continue;
            const Members m(doc, e, kNodeKeys);
            long long idv = 0;
            if (m[NId] == npos) continue;
            if (doc[m[NId]].kind() != Kind::Int) return py::object();
            if (!positive_literal(doc[m[NId]])) continue;
            // The id must also fit in long long for EntriesById's index.
            if (!doc.small_int(m[NId], idv)) return py::object();
            py::object type = empty_text, label;
            if (m[NType] != npos) {
                if (doc[m[NType]].kind() != Kind::String) return py::object();
                type = py::reinterpret_borrow<py::object>(doc.key_str(m[NType]));
                if (!type) throw py::error_already_set();
            }
            if (m[NLabel] == npos) {
                label = type;
            } else {
                if (doc[m[NLabel]].kind() != Kind::String) return py::object();
                label = built(doc, m[NLabel]);
            }
            py::object x = py::float_(0.0), y = py::float_(0.0);
            const size_t pv = m[NPos];
            if (pv != npos && !falsy(doc, pv)) {
                if (doc[pv].kind() != Kind::Array || doc[pv].size() < 2) return py::object();
                x = float_of(doc, pv + 1);
                y = float_of(doc, doc[pv + 1].end);
                if (!x || !y) return py::object();
            }
            // ports[0] holds in_attr and ports[1] out_attr; a missing or non-object map stays an
            // empty dict.
            py::dict ports[2];
            for (int dir = 0; dir < 2; ++dir) {
                const size_t map = m[dir ? NOut : NIn];
                if (map == npos || doc[map].kind() != Kind::Object) continue;
                ports[dir] = sorted_members(doc, map, scratch, port_id);
                if (!ports[dir]) return py::object();
            }
            const size_t pm = m[NParams];
            py::dict params = pm != npos && doc[pm].kind() == Kind::Object ? sorted_members(doc, pm, scratch, any_value)
                                                                          : py::dict();
            py::dict entry = new_dict(7);
            put(entry, kId, built(doc, m[NId]));
            put(entry, kType, type);
            put(entry, kLabel, label);
            // pos as a list, as graph_to_dict writes it.
            put(entry, kPos, py::list(py::make_tuple(x, y)));
            put(entry, kInAttr, ports[0]);
            put(entry, kOutAttr, ports[1]);
            put(entry, kParams, params);
            // A later node with the same id replaces this entry.
            node_rows.put(idv, std::move(entry));
        }
    }
    if (links != npos) {
        py::object zero = py::int_(0);
        for (size_t e = links + 1; e < doc[links].end; e = doc[e].end) {
            if (doc[e].kind() != Kind::Object) continue;
            const Members m(doc, e, kLinkKeys);
            const size_t idv = m[0], sv = m[1], ev = m[2];
            long long id = 0;
            if (idv == npos) continue;
            if (doc[idv].kind() != Kind::Int) return py::object();
            if (!positive_literal(doc[idv])) continue;
            // The same long long rule as for node ids.
            if (!doc.small_int(idv, id)) return py::object();
            if ((sv != npos && doc[sv].kind() != Kind::Int) || (ev != npos && doc[ev].kind() != Kind::Int))
                return py::object();
            py::dict entry = new_dict(3);
            put(entry, kId, built(doc, idv));
            put(entry, kStartAttr, sv == npos ? zero : built(doc, sv));
            put(entry, kEndAttr, ev == npos ? zero : built(doc, ev));
            link_rows.put(id, std::move(entry));
        }
    }
    // Counters are written last, after both entry lists have been built.
    py::dict counters_out = new_dict(3);
    put(counters_out, kNextNode, next[0]);
    put(counters_out, kNextAttr, next[1]);
    put(counters_out, kNextLink, next[2]);
    py::dict out = new_dict(3);
    put(out, kNodes, node_rows.sorted());
    put(out, kLinks, link_rows.sorted());
    put(out, kCounters, counters_out);
    return out;
}

}  // namespace

// Long ints and non-object tops are left to the dictionary path. Once the module is loaded, its
// __init__, to_dict and from_dict must all be the ones captured here, because the result has to
// match what those methods would make.
py::object graph_dict_from_json_doc(common::JsonDoc& doc, size_t g) {
    if (doc[g].kind() != Kind::Object || doc.has_long_ints()) return py::object();
    // Record classes nobody has imported yet are as this module makes them.
    if (g_graph_state) {
        PyObject* gs_dict = ((PyTypeObject*)g_graph_state.ptr())->tp_dict;
        if (!init_is(g_graph_state, g_gs_init) || !init_is(g_node_instance, g_ni_init) ||
            !init_is(g_link, g_link_init) || PyDict_GetItemWithError(gs_dict, kToDict.get()) != g_to_dict ||
            PyDict_GetItemWithError(gs_dict, kFromDict.get()) != g_from_dict)
            return py::object();
    }
    try {
        return graph_dict_from_doc(doc, g);
    } catch (py::error_already_set&) {
        // A string the parser accepted but cannot build as a str lands here and falls back.
        return py::object();  // as graph_from_json_doc
    }
}

}  // namespace quiltra::node_editor

QUILTRA_MODULE_INIT(node_editor_state, m) {
    using namespace quiltra::node_editor;
    namespace py = pybind11;
    using quiltra::common::Field;
    using quiltra::common::method;
    using quiltra::common::require_exact;

    // Exports the typing names that the field annotation strings below refer to.
    export_typing_names(m);
    py::object dict_type = py::reinterpret_borrow<py::object>((PyObject*)&PyDict_Type);
    // pos defaults to (0.0, 0.0), and each of the three maps gets a new dict per instance through
    // the dict factory.
    py::object ni = quiltra::common::make_record(
        m, "NodeInstance",
        {Field("id", "int"), Field("type", "str"), Field("label", "str"),
         Field("pos", "Tuple[float, float]").def(py::make_tuple(0.0, 0.0)),
         Field("in_attr", "Dict[str, int]").factory(dict_type), Field("out_attr", "Dict[str, int]").factory(dict_type),
         Field("params", "Dict[str, Any]").factory(dict_type)},
        py::dict(), false, false,
        "One node of a graph: its id (its key in GraphState.nodes), type name, label, canvas position, the\n"
        "attribute id of each input and output port (in_attr, out_attr: port name -> id) and its params.");
    // Link is the frozen value record, which is why make_fast sets its fields with the generic
    // setattr.
    py::object link = make_value_record(m, "Link", {Field("id", "int"), Field("start_attr", "int"), Field("end_attr", "int")},
                                         py::dict(), py::tuple(),
                                         "A link from an output port (start_attr, its attribute id) to an input port (end_attr); id is its\n"
                                         "key in GraphState.links.");

    py::dict ns;
    ns["to_dict"] = method(py::cpp_function([](py::args a, py::kwargs k) {
        parse_args("to_dict", a, k, {}, {}, 1);
        return graph_to_dict(a[0]);
    }, "to_dict(self) -> dict[str, typing.Any]\n\nThe graph as plain JSON-ready data."));
    // indent is keyword-only, defaults to 2, and must be exactly an int.
    ns["to_json"] = method(py::cpp_function([](py::args a, py::kwargs k) {
        py::object indent = parse_args("to_json", a, k, {}, {{"indent", py::int_(2)}}, 1)[0];
        require_exact(indent, &PyLong_Type, "indent");
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(indent.ptr(), &overflow);
        // An indent that fits and is at most 4096 uses the direct writer, and negative values are
        // clamped to 0. Any other value goes to json.dumps, which handles every indent.
        if (!overflow && n <= 4096) {
            {
                // The writer lives in its own scope, so a failed attempt is released before the
                // dictionary fallback runs.
                quiltra::common::JsonWriter w(n < 0 ? 0 : (long)n, true);
                if (write_graph_json(a[0], w)) return py::object(w.str());
            }
            return py::object(quiltra::common::json_dumps(graph_to_dict(a[0]), n < 0 ? 0 : (long)n, true));
        }
        py::object dumps = py::module_::import("json").attr("dumps");
        return dumps(graph_to_dict(a[0]), py::arg("indent") = indent, py::arg("sort_keys") = true,
                     py::arg("ensure_ascii") = false);
    }, "to_json(self, *, indent: int = 2) -> str\n\nThe graph dictionary of to_dict() as JSON text, keys sorted, non-ASCII kept."));
    py::object staticmethod = py::module_::import("builtins").attr("staticmethod");
    // from_dict and from_json are static methods, called on the class.
    ns["from_dict"] = staticmethod(py::cpp_function([](py::args a, py::kwargs k) {
        return graph_from_dict(parse_args("from_dict", a, k, {{"data", {}}}, {})[0]);
    }, "from_dict(data: dict[str, typing.Any]) -> GraphState\n\nA new graph from the dictionary form of to_dict(); stored counters are taken as they are."));
    ns["from_json"] = staticmethod(py::cpp_function([](py::args a, py::kwargs k) {
        py::object text = parse_args("from_json", a, k, {{"text", {}}}, {})[0];
        require_exact(text, &PyUnicode_Type, "text");
        quiltra::common::JsonDoc doc;
        // The fast path is tried only when parsing succeeded and the top value is an object.
        // Otherwise the text goes through json_loads_parsed, and a result that is not a dict
        // raises ValueError.
        const bool parsed = quiltra::common::json_parse_str(text, doc);
        if (parsed && doc[0].kind() == quiltra::common::JsonDoc::Kind::Object)
            if (py::object st = graph_from_json_doc(doc, 0)) return st;
        py::object data = quiltra::common::json_loads_parsed(doc, parsed, text);
        if (!PyDict_Check(data.ptr())) throw py::value_error("GraphState JSON must be an object/dict");
        return graph_from_dict(data);
    }, "from_json(text: str) -> GraphState\n\nA new graph from the JSON text of to_json(); ValueError when the text is no JSON object."));
    // GraphState gets the four methods in ns. Its counter defaults match those used by
    // graph_from_dict and graph_dict_from_doc.
    py::object gs = quiltra::common::make_record(
        m, "GraphState",
        {Field("nodes", "Dict[int, NodeInstance]").factory(dict_type), Field("links", "Dict[int, Link]").factory(dict_type),
         Field("next_node_id", "int").def(py::int_(1)), Field("next_attr_id", "int").def(py::int_(100)),
         Field("next_link_id", "int").def(py::int_(1000))},
        ns, false, false,
        "A node graph as plain data: nodes by id, links by id, and the counters new ids are taken from.\n\n"
        "Nothing here advances the counters: code that adds a node takes next_node_id as its id, one\n"
        "next_attr_id per port (inputs and outputs share that id space) and next_link_id per link, and sets\n"
        "each counter one higher. Node ids start at 1, attribute ids at 100, link ids at 1000.");
    // Released handles keep the types alive for the process, so the borrowed function pointers
    // captured from their dicts stay valid.
    g_node_instance = ni.release();
    g_link = link.release();
    g_ni_init = PyDict_GetItemString(((PyTypeObject*)g_node_instance.ptr())->tp_dict, "__init__");
    g_link_init = PyDict_GetItemString(((PyTypeObject*)g_link.ptr())->tp_dict, "__init__");
    g_graph_state = gs.release();
    // to_dict, __init__ and from_dict are captured last, once GraphState exists; the fast paths
    // compare against them.
    g_to_dict = PyDict_GetItemString(((PyTypeObject*)g_graph_state.ptr())->tp_dict, "to_dict");
    g_gs_init = PyDict_GetItemString(((PyTypeObject*)g_graph_state.ptr())->tp_dict, "__init__");
    g_from_dict = PyDict_GetItemString(((PyTypeObject*)g_graph_state.ptr())->tp_dict, "from_dict");
}
