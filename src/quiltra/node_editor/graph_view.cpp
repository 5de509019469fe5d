// The logical view of a graph dictionary that the diff and the three-way merge share: node
// contents by id, links by the ports they join, and the graph-file reading of their command
// lines.
//
// [SECTION] Records
// [SECTION] Values and text
// [SECTION] Reading graph dictionaries
// [SECTION] Command-line helpers
//
// Python objects stay Python objects (ids may be big integers, values are compared by the
// host's equality); only link keys and their order are plain C++ (graph_diff_core).
#include "quiltra/node_editor/graph_view.hpp"

#include <algorithm>
#include <cmath>

#include "common/errors.hpp"
#include "common/pyops.hpp"
#include "quiltra/node_editor/graph_io.hpp"
#include "quiltra/node_editor/schema.hpp"

namespace quiltra::node_editor::view {

// ---------------------------------------------------------------------------------------
// [SECTION] Records
// ---------------------------------------------------------------------------------------

Types& types() {
    static Types t;
    return t;
}

namespace {

// The direction words of port locations, interned once and kept.
py::handle word_in() {
    static const py::handle w(PyUnicode_InternFromString("in"));
    return w;
}
py::handle word_out() {
    static const py::handle w(PyUnicode_InternFromString("out"));
    return w;
}

}  // namespace

py::object call_record(py::handle cls, std::initializer_list<py::handle> fields) {
    py::tuple args(fields.size());
    size_t i = 0;
    for (py::handle f : fields) args[i++] = py::reinterpret_borrow<py::object>(f);
    PyObject* r = PyObject_Call(cls.ptr(), args.ptr(), nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Values and text
// ---------------------------------------------------------------------------------------

namespace {

struct RecursionGuard {
    RecursionGuard() {
        if (Py_EnterRecursiveCall(" in graph comparison")) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

bool rich_equal(PyObject* a, PyObject* b) {
    const int r = PyObject_RichCompareBool(a, b, Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool equal_objects(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b)) {
        const double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
        return x == y || (std::isnan(x) && std::isnan(y));
    }
    if (PyDict_CheckExact(a) && PyDict_CheckExact(b)) {
        if (PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
        RecursionGuard guard;
        py::list items = py::reinterpret_steal<py::list>(PyDict_Items(a));
        for (py::handle kv : items) {
            PyObject* k = PyTuple_GET_ITEM(kv.ptr(), 0);
            PyObject* v = PyTuple_GET_ITEM(kv.ptr(), 1);
            PyObject* w = PyDict_GetItemWithError(b, k);
            if (!w) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return false;
            }
            py::object keep = py::reinterpret_borrow<py::object>(w);
            if (!equal_objects(v, w)) return false;
        }
        return true;
    }
    const bool lists = PyList_CheckExact(a) && PyList_CheckExact(b);
    const bool tuples = PyTuple_CheckExact(a) && PyTuple_CheckExact(b);
    if (lists || tuples) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(a);
        if (n != PySequence_Fast_GET_SIZE(b)) return false;
        RecursionGuard guard;
        for (Py_ssize_t i = 0; i < n; ++i) {
            // Lists may change under an element's __eq__; re-check the sizes each step.
            if (lists && (i >= PyList_GET_SIZE(a) || i >= PyList_GET_SIZE(b))) return rich_equal(a, b);
            py::object x = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(a, i));
            py::object y = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(b, i));
            if (!equal_objects(x.ptr(), y.ptr())) return false;
        }
        return !lists || PyList_GET_SIZE(a) == PyList_GET_SIZE(b);
    }
    return rich_equal(a, b);
}

}  // namespace

bool values_equal(py::handle a, py::handle b) { return equal_objects(a.ptr(), b.ptr()); }

std::string utf8_key(py::handle text) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n)) return std::string(s, (size_t)n);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    PyObject* b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (!b) throw py::error_already_set();
    std::string out(PyBytes_AS_STRING(b), (size_t)PyBytes_GET_SIZE(b));
    Py_DECREF(b);
    return out;
}

py::object text_of(const std::string& utf8) {
    PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), (Py_ssize_t)utf8.size(), "surrogatepass");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Reading graph dictionaries
// ---------------------------------------------------------------------------------------

py::object entry(py::handle d, const char* key) {
    PyObject* v = PyDict_GetItemString(d.ptr(), key);
    return v ? py::reinterpret_borrow<py::object>(v) : py::object();
}

namespace {

// int(v), or a null handle when the conversion fails with TypeError or ValueError; other
// failures (OverflowError for an infinite float) propagate.
py::object int_or_skip(py::handle v) {
    PyObject* r = PyNumber_Long(v.ptr());
    if (r) return py::reinterpret_steal<py::object>(r);
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        return py::object();
    }
    throw py::error_already_set();
}


bool positive(py::handle id) {
    static py::handle zero = py::int_(0).release();
    const int r = PyObject_RichCompareBool(id.ptr(), zero.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The dictionaries of the list under `key` (nothing when the value is not a list), taken as
// they are now.
std::vector<py::object> dict_elements(py::handle g, const char* key) {
    std::vector<py::object> out;
    py::object v = entry(g, key);
    if (!v || !PyList_Check(v.ptr())) return out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v.ptr()); ++i) {
        PyObject* el = PyList_GET_ITEM(v.ptr(), i);
        if (PyDict_Check(el)) out.push_back(py::reinterpret_borrow<py::object>(el));
    }
    return out;
}

// Node id of a node dictionary: int of "id" (0 when missing); a failure propagates.
py::object node_id(py::handle nd) {
    py::object v = entry(nd, "id");
    return v ? common::to_int(v) : py::object(py::int_(0));
}

struct SortedNames {
    py::tuple names;
    std::vector<std::string> keys;
};

SortedNames port_names(py::handle map) {
    SortedNames out;
    if (!map || !PyDict_Check(map.ptr())) {
        out.names = py::tuple(0);
        return out;
    }
    std::vector<std::pair<std::string, py::object>> rows;
    py::list keys = py::reinterpret_steal<py::list>(PyDict_Keys(map.ptr()));
    for (py::handle k : keys) {
        py::object t = to_str(k);
        rows.emplace_back(utf8_key(t), t);
    }
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.names = py::tuple(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        out.names[i] = rows[i].second;
        out.keys.push_back(std::move(rows[i].first));
    }
    return out;
}

const char* const kNodeFields[] = {"id", "type", "label", "pos", "params", "in_attr", "out_attr"};
const char* const kLinkFields[] = {"id", "start_attr", "end_attr"};

template <size_t N>
py::dict extras_of(py::handle raw, const char* const (&known)[N]) {
    py::dict out;
    if (!raw) return out;
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(raw.ptr()));
    for (py::handle kv : items) {
        py::handle k = PyTuple_GET_ITEM(kv.ptr(), 0);
        bool is_known = false;
        if (PyUnicode_Check(k.ptr()))
            for (const char* f : known) is_known = is_known || PyUnicode_CompareWithASCIIString(k.ptr(), f) == 0;
        if (!is_known) out[k] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(kv.ptr(), 1));
    }
    return out;
}

}  // namespace

py::dict as_graph_dict(py::handle data) {
    if (!PyDict_Check(data.ptr())) throw py::type_error("graph payload must be a dict");
    py::object g = py::reinterpret_borrow<py::object>(data);
    if (py::object inner = entry(data, "graph"); inner && PyDict_Check(inner.ptr())) g = inner;
    // A wrapper whose "graph" is not a dictionary is read as the graph itself, which then
    // normally holds no nodes and no links.
    if (!PyDict_CheckExact(g.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict", common::type_name(g));
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::dict>(g);
}

const NodeInfo* NodeTable::find(py::handle id) const {
    PyObject* pos = PyDict_GetItemWithError(index.ptr(), id.ptr());
    if (!pos) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    return &nodes[PyLong_AsSize_t(pos)];
}

NodeTable extract_nodes(py::handle g) {
    NodeTable t;
    static py::handle origin = py::make_tuple(0.0, 0.0).release();
    for (const py::object& nd : dict_elements(g, "nodes")) {
        NodeInfo n;
        n.id = node_id(nd);
        if (!positive(n.id)) continue;
        py::object type = entry(nd, "type");
        n.type = type ? to_str(type) : py::object(py::str(""));
        py::object label = entry(nd, "label");
        n.label = label ? to_str(label) : n.type;
        py::object p = entry(nd, "pos");
        if (!p) {
            n.pos = py::reinterpret_borrow<py::object>(origin);
        } else if ((PyList_Check(p.ptr()) || PyTuple_Check(p.ptr())) && PySequence_Size(p.ptr()) == 2) {
            py::object x = common::to_float(common::get_item(p, 0));
            py::object y = common::to_float(common::get_item(p, 1));
            n.pos = py::make_tuple(x, y);
        } else {
            n.pos = py::reinterpret_borrow<py::object>(origin);
        }
        py::object params = entry(nd, "params");
        n.params = params && PyDict_Check(params.ptr()) ? py::reinterpret_steal<py::object>(PyDict_Copy(params.ptr()))
                                                        : py::object(py::dict());
        if (!n.params) throw py::error_already_set();
        SortedNames ins = port_names(entry(nd, "in_attr"));
        SortedNames outs = port_names(entry(nd, "out_attr"));
        n.in_ports = ins.names;
        n.out_ports = outs.names;
        n.in_keys = std::move(ins.keys);
        n.out_keys = std::move(outs.keys);
        n.raw = nd;
        PyObject* at = PyDict_GetItemWithError(t.index.ptr(), n.id.ptr());
        if (at) {
            t.nodes[PyLong_AsSize_t(at)] = std::move(n);
        } else {
            if (PyErr_Occurred()) throw py::error_already_set();
            t.index[n.id] = py::int_(t.nodes.size());
            t.nodes.push_back(std::move(n));
        }
    }
    return t;
}

py::object node_doc(const NodeInfo& n) {
    if (!n.doc)
        n.doc = call_record(types().NodeDoc, {n.id, n.type, n.label, n.pos, n.params, n.in_ports, n.out_ports});
    return n.doc;
}

py::object node_extras(const NodeInfo& n) {
    if (!n.extras) n.extras = extras_of(n.raw, kNodeFields);
    return n.extras;
}

bool docs_equal(const NodeInfo& a, const NodeInfo& b) {
    return values_equal(a.id, b.id) && values_equal(a.type, b.type) && values_equal(a.label, b.label) &&
           values_equal(a.pos, b.pos) && values_equal(a.params, b.params) && values_equal(a.in_ports, b.in_ports) &&
           values_equal(a.out_ports, b.out_ports);
}

py::dict attr_to_port(py::handle g) {
    py::dict a2p;
    for (const py::object& nd : dict_elements(g, "nodes")) {
        py::object nid = node_id(nd);
        if (!positive(nid)) continue;
        for (int dir = 0; dir < 2; ++dir) {
            py::object map = entry(nd, dir == 0 ? "in_attr" : "out_attr");
            if (!map || !PyDict_Check(map.ptr())) continue;
            py::list items = py::reinterpret_steal<py::list>(PyDict_Items(map.ptr()));
            for (py::handle kv : items) {
                py::object attr = int_or_skip(PyTuple_GET_ITEM(kv.ptr(), 1));
                if (!attr) continue;
                PyObject* name = PyObject_Str(PyTuple_GET_ITEM(kv.ptr(), 0));
                if (!name) {
                    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
                        PyErr_Clear();
                        continue;
                    }
                    throw py::error_already_set();
                }
                a2p[attr] = py::make_tuple(nid, py::reinterpret_borrow<py::object>(dir == 0 ? word_in() : word_out()),
                                           py::reinterpret_steal<py::object>(name));
            }
        }
    }
    return a2p;
}

std::vector<LinkInfo> extract_links(py::handle g) {
    py::dict a2p = attr_to_port(g);
    PyObject* const out_word = word_out().ptr();
    std::vector<LinkInfo> out;
    for (const py::object& ld : dict_elements(g, "links")) {
        py::object sa = entry(ld, "start_attr"), ea = entry(ld, "end_attr");
        if (!sa) sa = py::none();
        if (!ea) ea = py::none();
        if (!PyLong_Check(sa.ptr()) || !PyLong_Check(ea.ptr())) {
            sa = int_or_skip(sa);
            if (!sa) continue;
            ea = int_or_skip(ea);
            if (!ea) continue;
        }
        PyObject* s = PyDict_GetItemWithError(a2p.ptr(), sa.ptr());
        if (!s && PyErr_Occurred()) throw py::error_already_set();
        PyObject* e = PyDict_GetItemWithError(a2p.ptr(), ea.ptr());
        if (!e && PyErr_Occurred()) throw py::error_already_set();
        if (!s || !e) continue;
        const bool s_out = PyTuple_GET_ITEM(s, 1) == out_word;
        const bool e_out = PyTuple_GET_ITEM(e, 1) == out_word;
        if (s_out == e_out) continue;
        PyObject* from = s_out ? s : e;  // a link stored from its input side is turned round
        PyObject* to = s_out ? e : s;
        LinkInfo l;
        l.from_node = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(from, 0));
        l.from_port = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(from, 2));
        l.to_node = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(to, 0));
        l.to_port = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(to, 2));
        l.raw = ld;
        out.push_back(std::move(l));
    }
    return out;
}

py::object link_ref(const LinkInfo& l) {
    if (!l.ref) l.ref = call_record(types().LinkRef, {l.from_node, l.from_port, l.to_node, l.to_port});
    return l.ref;
}

py::object link_extras(const LinkInfo& l) { return extras_of(l.raw, kLinkFields); }

std::size_t Ranks::of(py::handle id) const {
    PyObject* r = PyDict_GetItemWithError(rank.ptr(), id.ptr());
    if (!r) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, id.ptr());
        throw py::error_already_set();
    }
    return PyLong_AsSize_t(r);
}

Ranks rank_ids(std::initializer_list<const NodeTable*> tables) {
    Ranks r;
    py::dict seen;
    for (const NodeTable* t : tables)
        for (const NodeInfo& n : t->nodes) seen[n.id] = py::none();
    r.ids = py::reinterpret_steal<py::list>(PyDict_Keys(seen.ptr()));
    if (PyList_Sort(r.ids.ptr()) < 0) throw py::error_already_set();
    for (size_t i = 0; i < r.ids.size(); ++i) r.rank[r.ids[i]] = py::int_(i);
    return r;
}

LinkKey key_of(const LinkInfo& l, const Ranks& ranks) {
    return {ranks.of(l.from_node), utf8_key(l.from_port), ranks.of(l.to_node), utf8_key(l.to_port)};
}

// ---------------------------------------------------------------------------------------
// [SECTION] Command-line helpers
// ---------------------------------------------------------------------------------------

namespace {

// Copies onto the entries of `written` (dictionaries with an "id") the keys of the matching
// entries of `raw` (same int id, later ones win) that `written` lacks.
void carry_entry_keys(py::handle written, py::handle raw) {
    if (!written || !raw || !PyList_Check(written.ptr()) || !PyList_Check(raw.ptr())) return;
    py::dict by_id;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(raw.ptr()); ++i) {
        py::handle el = PyList_GET_ITEM(raw.ptr(), i);
        if (!PyDict_Check(el.ptr())) continue;
        py::object id = entry(el, "id");
        if (!id) continue;
        py::object k = int_or_skip(id);
        if (k) by_id[k] = el;
    }
    for (py::handle out : py::reinterpret_borrow<py::list>(written)) {
        py::object id = entry(out, "id");
        if (!id) continue;
        PyObject* src = PyDict_GetItemWithError(by_id.ptr(), id.ptr());
        if (!src) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        py::list items = py::reinterpret_steal<py::list>(PyDict_Items(src));
        for (py::handle kv : items) {
            py::handle k = PyTuple_GET_ITEM(kv.ptr(), 0);
            if (PyDict_Contains(out.ptr(), k.ptr()) == 0 &&
                PyDict_SetItem(out.ptr(), k.ptr(), PyTuple_GET_ITEM(kv.ptr(), 1)) < 0)
                throw py::error_already_set();
        }
    }
}

}  // namespace

py::dict load_for_tools(py::handle path) {
    LoadedGraph lg = load_graph_file(path);
    py::dict g = lg.state.attr("to_dict")();
    // The editor's round trip keeps only the fields it knows; fields of newer tools or other
    // writers ride along so that a merge does not drop them.
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(lg.graph.ptr()));
    for (py::handle kv : items) {
        py::handle k = PyTuple_GET_ITEM(kv.ptr(), 0);
        // A bare file's own version member belongs to the file, not to the graph.
        if (PyUnicode_Check(k.ptr()) && (PyUnicode_CompareWithASCIIString(k.ptr(), "schema_version") == 0 ||
                                         PyUnicode_CompareWithASCIIString(k.ptr(), "graph_version") == 0))
            continue;
        if (PyDict_Contains(g.ptr(), k.ptr()) == 0 && PyDict_SetItem(g.ptr(), k.ptr(), PyTuple_GET_ITEM(kv.ptr(), 1)) < 0)
            throw py::error_already_set();
    }
    carry_entry_keys(entry(g, "nodes"), entry(lg.graph, "nodes"));
    carry_entry_keys(entry(g, "links"), entry(lg.graph, "links"));
    py::dict out;
    out["graph"] = g;
    return out;
}

void print_out(const py::object& text) { py::print(text); }

void print_err(const py::object& text) { py::print(text, py::arg("file") = py::module_::import("sys").attr("stderr")); }

py::list command_args(py::handle argv) {
    if (argv.is_none()) {
        py::list all = py::module_::import("sys").attr("argv");
        return py::reinterpret_steal<py::list>(PyList_GetSlice(all.ptr(), 1, PY_SSIZE_T_MAX));
    }
    common::require_exact(argv, &PyList_Type, "argv");
    return py::reinterpret_steal<py::list>(PyList_GetSlice(argv.ptr(), 0, PY_SSIZE_T_MAX));
}

}  // namespace quiltra::node_editor::view
