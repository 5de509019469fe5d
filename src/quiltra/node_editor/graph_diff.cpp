// quiltra.node_editor.graph_diff: the logical diff of two graphs and the diff command line.
//
// [SECTION] Records
// [SECTION] Values and text
// [SECTION] Reading graph dictionaries
// [SECTION] Diff
// [SECTION] Command line
// [SECTION] Module init
//
// Nodes are compared by id and content, links by the ports they join; attribute ids, link ids,
// counters and list order never count. Python objects stay Python objects (ids may be big
// integers, values are compared by the host's equality); only link keys and their order are
// plain C++ (graph_diff_core).
#include "quiltra/node_editor/graph_diff.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "common/errors.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "common/record.hpp"
#include "quiltra/node_editor/graph_io.hpp"
#include "quiltra/node_editor/graph_merge.hpp"
#include "quiltra/node_editor/schema.hpp"

namespace quiltra::node_editor::diff {

using common::Field;

// ---------------------------------------------------------------------------------------
// [SECTION] Records
// ---------------------------------------------------------------------------------------

Types& types() {
    static Types t;
    return t;
}

namespace {

py::handle g_in, g_out;  // the direction words of port locations, interned

py::object call_record(py::handle cls, std::initializer_list<py::handle> fields) {
    py::tuple args(fields.size());
    size_t i = 0;
    for (py::handle f : fields) args[i++] = py::reinterpret_borrow<py::object>(f);
    PyObject* r = PyObject_Call(cls.ptr(), args.ptr(), nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace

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

// Dictionary entry by the base dict's own lookup, or null.
py::object entry(py::handle d, const char* key) {
    PyObject* v = PyDict_GetItemString(d.ptr(), key);
    return v ? py::reinterpret_borrow<py::object>(v) : py::object();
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

namespace {

// attribute id -> (node id, "in" | "out", port name)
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
                a2p[attr] = py::make_tuple(nid, py::reinterpret_borrow<py::object>(dir == 0 ? g_in : g_out),
                                           py::reinterpret_steal<py::object>(name));
            }
        }
    }
    return a2p;
}

}  // namespace

std::vector<LinkInfo> extract_links(py::handle g) {
    py::dict a2p = attr_to_port(g);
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
        const bool s_out = PyTuple_GET_ITEM(s, 1) == g_out.ptr();
        const bool e_out = PyTuple_GET_ITEM(e, 1) == g_out.ptr();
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
// [SECTION] Diff
// ---------------------------------------------------------------------------------------

namespace {

py::tuple sorted_tuple(py::list ids) {
    if (PyList_Sort(ids.ptr()) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(PyList_AsTuple(ids.ptr()));
}

// Link keys of one side in link order, each with the first link that has it.
struct KeyedLinks {
    std::vector<LinkKey> keys;
    std::map<LinkKey, const LinkInfo*> info;
};

KeyedLinks keyed(const std::vector<LinkInfo>& links, const Ranks& ranks) {
    KeyedLinks k;
    for (const LinkInfo& l : links) {
        LinkKey key = key_of(l, ranks);
        if (k.info.emplace(key, &l).second) k.keys.push_back(std::move(key));
    }
    std::sort(k.keys.begin(), k.keys.end());
    return k;
}

py::tuple link_refs(const std::vector<LinkKey>& keys, const KeyedLinks& from) {
    py::tuple out(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) out[i] = link_ref(*from.info.at(keys[i]));
    return out;
}

}  // namespace

py::object diff_graph_dict(py::handle a, py::handle b) {
    const py::dict ga = as_graph_dict(a);
    py::dict gb = as_graph_dict(b);
    NodeTable na = extract_nodes(ga);
    NodeTable nb = extract_nodes(gb);
    py::list added, removed, changed;
    for (const NodeInfo& n : nb.nodes)
        if (!na.find(n.id)) added.append(n.id);
    for (const NodeInfo& n : na.nodes) {
        const NodeInfo* other = nb.find(n.id);
        if (!other)
            removed.append(n.id);
        else if (!docs_equal(n, *other))
            changed.append(n.id);
    }
    std::vector<LinkInfo> la = extract_links(ga);
    std::vector<LinkInfo> lb = extract_links(gb);
    Ranks ranks = rank_ids({&na, &nb});
    KeyedLinks ka = keyed(la, ranks), kb = keyed(lb, ranks);
    return call_record(types().GraphDiff, {sorted_tuple(added), sorted_tuple(removed), sorted_tuple(changed),
                                           link_refs(sorted_difference(kb.keys, ka.keys), kb),
                                           link_refs(sorted_difference(ka.keys, kb.keys), ka)});
}

// ---------------------------------------------------------------------------------------
// [SECTION] Command line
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

namespace {

constexpr const char* kDiffUsage = "Usage: python -m quiltra.node_editor.graph_diff <a.json> <b.json>";
constexpr size_t kMaxLinkLines = 20;

void print_ids(const char* title, py::handle ids) {
    if (!py::len(ids)) return;
    print_out(py::str(title) + py::repr(py::list(py::reinterpret_borrow<py::object>(ids))));
}

void print_links(const char* title, const char* mark, py::handle refs) {
    const size_t n = py::len(refs);
    if (!n) return;
    print_out(py::str("{}{}").format(title, n));
    size_t shown = 0;
    for (py::handle r : refs) {
        if (shown++ == kMaxLinkLines) break;
        print_out(py::str(mark) + py::str(r));
    }
    if (n > kMaxLinkLines) print_out(py::str("  ..."));
}

void print_diff(py::handle d) {
    if (common::truth(d.attr("is_empty")())) {
        print_out(py::str("No changes."));
        return;
    }
    print_ids("Nodes added: ", d.attr("nodes_added"));
    print_ids("Nodes removed: ", d.attr("nodes_removed"));
    print_ids("Nodes changed: ", d.attr("nodes_changed"));
    print_links("Links added: ", "  + ", d.attr("links_added"));
    print_links("Links removed: ", "  - ", d.attr("links_removed"));
}

// git runs an external diff driver as `cmd path old-file old-hex old-mode new-file new-hex
// new-mode`, with two more arguments for renames, and names a missing side /dev/null.
py::dict load_side(py::handle path, bool git_form) {
    if (git_form && py::str(path).cast<std::string>() == "/dev/null") {
        py::dict out;
        out["graph"] = py::dict();
        return out;
    }
    return load_for_tools(path);
}

int diff_main(py::handle argv) {
    py::list args = command_args(argv);
    const size_t n = args.size();
    const bool git_form = n == 7 || n == 9;
    if (n != 2 && !git_form) {
        print_out(py::str(kDiffUsage));
        return 2;
    }
    py::object a = args[git_form ? 1 : 0];
    py::object b = args[git_form ? 4 : 1];
    py::dict ga = load_side(a, git_form);
    py::dict gb = load_side(b, git_form);
    py::object d = diff_graph_dict(ga, gb);
    if (git_form) {
        py::object name = args[0];
        py::object new_name = n == 9 ? py::object(args[7]) : name;
        print_out(py::str("graph_diff a/{} b/{}").format(name, new_name));
    }
    print_diff(d);
    return 0;
}

py::object is_empty(py::handle self) {
    for (const char* f : {"nodes_added", "nodes_removed", "nodes_changed", "links_added", "links_removed"}) {
        if (common::truth(self.attr(f))) return py::bool_(false);
    }
    return py::bool_(true);
}

py::object dict_only(py::handle g) {
    common::require_exact(g, &PyDict_Type, "g");
    return py::reinterpret_borrow<py::object>(g);
}

py::object lazy_dicts(py::handle g, const char* key) {
    dict_only(g);
    py::object v = entry(g, key);
    py::module_ builtins = py::module_::import("builtins");
    if (!v || !PyList_Check(v.ptr())) return builtins.attr("iter")(py::tuple());
    py::cpp_function is_dict([](py::handle x) { return PyDict_Check(x.ptr()) != 0; });
    return builtins.attr("filter")(is_dict, v);
}

}  // namespace

}  // namespace quiltra::node_editor::diff

// ---------------------------------------------------------------------------------------
// [SECTION] Module init
// ---------------------------------------------------------------------------------------

QUILTRA_MODULE_INIT(node_editor_graph_diff, m) {
    using namespace quiltra::node_editor;
    using namespace quiltra::node_editor::diff;
    namespace py = pybind11;
    using quiltra::common::make_record;
    using quiltra::common::method;

    export_typing_names(m);
    g_in = py::handle(PyUnicode_InternFromString("in"));
    g_out = py::handle(PyUnicode_InternFromString("out"));

    Types& t = types();
    t.LinkRef = make_record(m, "LinkRef",
                            {Field("from_node", "int"), Field("from_port", "str"), Field("to_node", "int"),
                             Field("to_port", "str")},
                            py::dict(), true, true, "Logical link identity (independent of internal attr ids).")
                    .release();
    t.NodeDoc = make_record(m, "NodeDoc",
                            {Field("node_id", "int"), Field("type", "str"), Field("label", "str"),
                             Field("pos", "Tuple[float, float]"), Field("params", "Dict[str, Any]"),
                             Field("in_ports", "Tuple[str, ...]"), Field("out_ports", "Tuple[str, ...]")},
                            py::dict(), true, true, "Node data relevant for diff/merge (ignores internal attr ids).")
                    .release();
    py::dict diff_ns;
    diff_ns["is_empty"] = method(py::cpp_function([](py::args a, py::kwargs k) {
        parse_args("is_empty", a, k, {}, {}, 1);
        return is_empty(a[0]);
    }));
    t.GraphDiff = make_record(m, "GraphDiff",
                              {Field("nodes_added", "Tuple[int, ...]"), Field("nodes_removed", "Tuple[int, ...]"),
                               Field("nodes_changed", "Tuple[int, ...]"), Field("links_added", "Tuple[LinkRef, ...]"),
                               Field("links_removed", "Tuple[LinkRef, ...]")},
                              diff_ns, true, true)
                      .release();

    m.def("_as_graph_dict", [](py::args a, py::kwargs k) {
        return as_graph_dict(parse_args("_as_graph_dict", a, k, {{"data", {}}}, {})[0]);
    });
    m.def("_iter_nodes", [](py::args a, py::kwargs k) {
        return lazy_dicts(parse_args("_iter_nodes", a, k, {{"g", {}}}, {})[0], "nodes");
    });
    m.def("_iter_links", [](py::args a, py::kwargs k) {
        return lazy_dicts(parse_args("_iter_links", a, k, {{"g", {}}}, {})[0], "links");
    });
    m.def("_extract_node_docs", [](py::args a, py::kwargs k) {
        NodeTable table = extract_nodes(dict_only(parse_args("_extract_node_docs", a, k, {{"g", {}}}, {})[0]));
        py::dict out;
        for (const NodeInfo& n : table.nodes) out[n.id] = node_doc(n);
        return out;
    });
    m.def("_attr_to_port", [](py::args a, py::kwargs k) {
        return attr_to_port(dict_only(parse_args("_attr_to_port", a, k, {{"g", {}}}, {})[0]));
    });
    m.def("_extract_link_refs", [](py::args a, py::kwargs k) {
        std::vector<LinkInfo> links =
            extract_links(dict_only(parse_args("_extract_link_refs", a, k, {{"g", {}}}, {})[0]));
        py::set out;
        for (const LinkInfo& l : links) out.add(link_ref(l));
        return out;
    });
    m.def("diff_graph_dict", [](py::args a, py::kwargs k) {
        auto v = parse_args("diff_graph_dict", a, k, {{"a", {}}, {"b", {}}}, {});
        return diff_graph_dict(v[0], v[1]);
    });

    register_merge_api(m);

    m.attr("load_graph_from_file") = py::module_::import("quiltra.node_editor.graph_io").attr("load_graph_from_file");
    m.def("_load_any", [](py::args a, py::kwargs k) {
        return load_for_tools(parse_args("_load_any", a, k, {{"path", {}}}, {})[0]);
    });
    m.def("_print_diff", [](py::args a, py::kwargs k) {
        print_diff(parse_args("_print_diff", a, k, {{"d", {}}}, {})[0]);
    });
    m.def("main", [](py::args a, py::kwargs k) {
        return diff_main(parse_args("main", a, k, {{"argv", py::none()}}, {})[0]);
    });
}
