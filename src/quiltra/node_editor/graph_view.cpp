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
#include <unordered_map>

#include "common/hot.hpp"
#include "common/errors.hpp"
#include "common/pyops.hpp"
#include "quiltra/node_editor/graph_io.hpp"
#include "quiltra/node_editor/schema.hpp"

namespace quiltra::node_editor::view {

// ---------------------------------------------------------------------------------------
// [SECTION] Records
// ---------------------------------------------------------------------------------------

Types& types() {
    // A function-local static, built on the first call and shared by every caller for the rest of
    // the process.
    static Types t;
    return t;
}

namespace {

// The direction words of port locations, interned once and kept.
py::handle word_in() {
    // The new reference from PyUnicode_InternFromString is never released, so the word lives for
    // the process, and every port tuple shares the same object.
    static const py::handle w(PyUnicode_InternFromString("in"));
    return w;
}
py::handle word_out() {
    static const py::handle w(PyUnicode_InternFromString("out"));
    return w;
}

}  // namespace

// Builds a positional tuple that holds a new reference to each field and calls cls(*fields). It
// returns the new record or raises the pending Python exception.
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
    // Counts toward Python's recursion limit, so deeply nested values raise RecursionError instead
    // of overflowing the C stack. The destructor undoes the count on every exit, including a
    // throw.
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

// Identical objects are equal without calling __eq__. Exact floats treat NaN as equal to NaN, so
// two separate float('nan') values compare true here, while Python's == would say false. Only
// exact dict, list, tuple and float take these paths; subclasses and other types go to Python's
// comparison.
bool equal_objects(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b)) {
        const double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
        return x == y || (std::isnan(x) && std::isnan(y));
    }
    if (PyDict_CheckExact(a) && PyDict_CheckExact(b)) {
        if (PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
        RecursionGuard guard;
        // As the dict's own comparison walks: entry by entry, each held while it is compared.
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(a, &pos, &k, &v)) {
            // Own references to the entry keep the key and value alive even if a nested __eq__
            // mutates `a` during the walk.
            py::object key = py::reinterpret_borrow<py::object>(k), val = py::reinterpret_borrow<py::object>(v);
            // The lookup in `b` can run the key's __hash__ and __eq__. PyErr_Occurred tells a real
            // error apart from a missing key.
            PyObject* w = PyDict_GetItemWithError(b, k);
            if (!w) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return false;
            }
            py::object keep = py::reinterpret_borrow<py::object>(w);
            if (!equal_objects(v, w)) return false;
        }
        // Sizes are checked again because a nested comparison may have added or removed entries in
        // either dict.
        return PyDict_GET_SIZE(a) == PyDict_GET_SIZE(b);
    }
    // A list compared with a tuple matches neither flag and falls through to Python's comparison.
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
        // Tuples cannot change size, so only lists need the final size check.
        return !lists || PyList_GET_SIZE(a) == PyList_GET_SIZE(b);
    }
    return rich_equal(a, b);
}

}  // namespace

bool values_equal(py::handle a, py::handle b) { return equal_objects(a.ptr(), b.ptr()); }

// Normally uses CPython's cached UTF-8 form. A str holding lone surrogates raises
// UnicodeEncodeError there and is encoded with surrogatepass instead, so every str gets a byte
// key. Any other error propagates.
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

// The inverse of utf8_key: surrogatepass restores surrogates that utf8_key encoded.
py::object text_of(const std::string& utf8) {
    PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), (Py_ssize_t)utf8.size(), "surrogatepass");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Reading graph dictionaries
// ---------------------------------------------------------------------------------------

py::object entry(py::handle d, const char* key) {
    // PyDict_GetItemString swallows lookup errors. A missing key gives a null py::object, which
    // callers test with `if`.
    PyObject* v = PyDict_GetItemString(d.ptr(), key);
    return v ? py::reinterpret_borrow<py::object>(v) : py::object();
}

namespace {

const common::Name kId("id"), kType("type"), kLabel("label"), kPos("pos"), kParams("params"), kInAttr("in_attr"),
    kOutAttr("out_attr"), kNodes("nodes"), kLinks("links"), kStartAttr("start_attr"), kEndAttr("end_attr");

// d[name] by the base dict's own lookup, borrowed, or null (lookup errors read as missing, as
// for PyDict_GetItemString).
PyObject* get(py::handle d, const common::Name& name) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), name.get());
    if (!v) PyErr_Clear();
    return v;
}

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
    // The zero is created once and never released. The test uses Python's >, so ids larger than 64
    // bits compare correctly, and an error raised by the comparison propagates.
    static py::handle zero = py::int_(0).release();
    const int r = PyObject_RichCompareBool(id.ptr(), zero.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The dictionaries of the list under `key` (nothing when the value is not a list), taken as
// they are now.
std::vector<py::object> dict_elements(py::handle g, const common::Name& key) {
    // A missing key or a non-list value gives an empty vector, and non-dict elements are skipped.
    // Each kept element is held by its own reference, so later changes to the list cannot free it.
    std::vector<py::object> out;
    PyObject* v = get(g, key);
    if (!v || !PyList_Check(v)) return out;
    out.reserve((size_t)PyList_GET_SIZE(v));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
        PyObject* el = PyList_GET_ITEM(v, i);
        if (PyDict_Check(el)) out.push_back(py::reinterpret_borrow<py::object>(el));
    }
    return out;
}

// Node id of a node dictionary: int of "id" (0 when missing); a failure propagates.
py::object node_id(py::handle nd) {
    // A missing "id" gives 0, which positive() rejects, so callers skip that node.
    PyObject* v = get(nd, kId);
    return v ? py::object(common::to_int(v)) : py::object(py::int_(0));
}

double float_value(PyObject* v) {
    // Exact floats are read directly; any other value goes through common::to_float first.
    if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
    return PyFloat_AS_DOUBLE(common::to_float(v).ptr());
}

// The (key, value) pairs of a port map, as they are now: straight from the dict when every key
// is exactly a str (nothing then runs while it is read), else a copy of its items.
void map_items(PyObject* map, std::vector<std::pair<py::object, py::object>>& out) {
    out.clear();
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    bool plain = true;
    while (PyDict_Next(map, &pos, &k, &v)) {
        if (!PyUnicode_CheckExact(k)) {
            plain = false;
            break;
        }
        out.emplace_back(py::reinterpret_borrow<py::object>(k), py::reinterpret_borrow<py::object>(v));
    }
    // On the first non-str key the partial list is thrown away, and PyDict_Items takes a snapshot
    // of the whole map. Later code may then run Python code without iterating a dict that can
    // change.
    if (plain) return;
    out.clear();
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(map));
    if (!items) throw py::error_already_set();
    for (py::handle kv : items)
        out.emplace_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(kv.ptr(), 0)),
                         py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(kv.ptr(), 1)));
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

struct NamedPort {
    std::string_view utf8;
    py::object name;
    std::uint32_t id;
};

NodeTable read_nodes(py::handle g, PortNames& names, bool full) {
    NodeTable t;
    static py::handle empty_text = py::str("").release();
    std::vector<NamedPort> ports;
    std::vector<std::pair<py::object, py::object>> items;
    const std::vector<py::object> elements = dict_elements(g, kNodes);
    t.nodes.reserve(elements.size());
    t.ports.reserve(elements.size() * 4);
    for (const py::object& nd : elements) {
        NodeInfo n;
        n.id = node_id(nd);
        if (!positive(n.id)) continue;
        size_t at = t.index.find(n.id.ptr());
        const bool fresh = at == IdIndex::npos;
        if (fresh) at = t.nodes.size();
        // `known` counts the recognized keys that are present. For example, a dict with id, type,
        // pos, params, in_attr and one other key has 6 keys against known 5, so it has extras.
        int known = 1;  // "id"
        if (full) {
            PyObject* type = get(nd, kType);
            // A missing type becomes the shared empty string, and a missing label falls back to
            // the type.
            n.type = type ? py::object(to_str(type)) : py::reinterpret_borrow<py::object>(empty_text);
            PyObject* label = get(nd, kLabel);
            n.label = label ? py::object(to_str(label)) : n.type;
            PyObject* p = get(nd, kPos);
            // Exact lists and tuples use direct item access; subclasses go through the sequence
            // protocol. Any other pos, or a length other than 2, leaves n.x and n.y as they were.
            if (p && (PyList_CheckExact(p) || PyTuple_CheckExact(p))) {
                if (PySequence_Fast_GET_SIZE(p) == 2) {
                    py::object x = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(p, 0));
                    py::object y = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(p, 1));
                    n.x = float_value(x.ptr());
                    n.y = float_value(y.ptr());
                }
            } else if (p && (PyList_Check(p) || PyTuple_Check(p))) {
                const Py_ssize_t size = PySequence_Size(p);
                if (size < 0) throw py::error_already_set();
                if (size == 2) {
                    n.x = float_value(common::get_item(p, 0).ptr());
                    n.y = float_value(common::get_item(p, 1).ptr());
                }
            }
            PyObject* params = get(nd, kParams);
            // An exact dict is shared, and params_own marks it so that node_doc copies it before
            // handing it out. A dict subclass is copied now into a plain dict, and any other value
            // gives an empty dict.
            if (params && PyDict_CheckExact(params)) {
                n.params = py::reinterpret_borrow<py::object>(params);
                n.params_own = true;
            } else if (params && PyDict_Check(params)) {
                n.params = py::reinterpret_steal<py::object>(PyDict_Copy(params));
                if (!n.params) throw py::error_already_set();
            } else {
                n.params = py::dict();
            }
            known += (type != nullptr) + (label != nullptr) + (p != nullptr) + (params != nullptr);
        }
        for (int dir = 0; dir < 2; ++dir) {
            PyObject* map = get(nd, dir ? kOutAttr : kInAttr);
            if (!map) continue;
            // A map that is present but not a dict still counts as known, so it is not taken for
            // an extra key.
            ++known;
            if (!PyDict_Check(map)) continue;
            ports.clear();
            map_items(map, items);
            for (auto& [k, v] : items) {
                py::object name;
                if (full) {
                    name = to_str(k);
                } else {
                    // As _attr_to_port reads a port: the id first, entries that fail are skipped.
                    py::object attr = int_or_skip(v);
                    if (!attr) continue;
                    PyObject* s = PyObject_Str(k.ptr());
                    if (!s) {
                        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
                            throw py::error_already_set();
                        PyErr_Clear();
                        continue;
                    }
                    name = py::reinterpret_steal<py::object>(s);
                    v = attr;
                }
                // Equal names map to the same id in every table that shares this PortNames.
                const std::uint32_t id = names.add(name);
                t.ports.push_back({v, (std::uint32_t)at, id, dir == 1});
                if (full) ports.push_back({std::string_view(), name, id});
            }
            if (!full) continue;
            // The UTF-8 views are taken only after every name of the map has been added.
            for (NamedPort& p : ports) p.utf8 = names.utf8(p.id);
            // Insertion sort: stable, and a node has a few ports.
            for (size_t i = 1; i < ports.size(); ++i)
                for (size_t j = i; j > 0 && ports[j].utf8 < ports[j - 1].utf8; --j) std::swap(ports[j], ports[j - 1]);
            auto& out_names = dir ? n.out_names : n.in_names;
            auto& out_ids = dir ? n.out_ports : n.in_ports;
            out_names.reserve(ports.size());
            out_ids.reserve(ports.size());
            for (NamedPort& p : ports) {
                out_names.push_back(std::move(p.name));
                out_ids.push_back(p.id);
            }
        }
        n.raw = nd;
        // Only a dict with more keys than the recognized ones present is marked, so node_extras
        // scans only those.
        n.extras = PyDict_GET_SIZE(nd.ptr()) > known;
        if (fresh) {
            t.index.set(n.id.ptr(), at);
            t.nodes.push_back(std::move(n));
        } else {
            t.nodes[at] = std::move(n);
        }
    }
    return t;
}

// Where an attribute id leads.
struct PortAt {
    // `node` is the slot in the NodeTable, `port` the PortNames id and `out` the direction.
    std::uint32_t node, port;
    bool out;
};

// Attribute ids that fit in a long long are kept in a native map. Larger ids are kept in a Python
// dict that maps the id to an index into big_at_.
class AttrMap {
public:
    void set(PyObject* attr, const PortAt& at) {
        int overflow = 0;
        // The overflow flag marks ints beyond long long. A -1 with an error set is a real failure,
        // such as a non-int.
        const long long v = PyLong_AsLongLongAndOverflow(attr, &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow) {
            small_.set((std::uint64_t)v, at);
            return;
        }
        big_at_.push_back(at);
        if (PyDict_SetItem(big_.ptr(), attr, py::int_(big_at_.size() - 1).ptr()) < 0) throw py::error_already_set();
    }
    const PortAt* find(PyObject* attr) const {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(attr, &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow) return small_.find((std::uint64_t)v);
        PyObject* i = PyDict_GetItemWithError(big_.ptr(), attr);
        if (!i) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return nullptr;
        }
        return &big_at_[PyLong_AsSize_t(i)];
    }
    void reserve(size_t n) { small_.reserve(n); }

private:
    DenseMap<std::uint64_t, PortAt, IntHash> small_;
    py::dict big_;
    std::vector<PortAt> big_at_;
};

}  // namespace

// Uses the same split as AttrMap: native ids in small_, big ints in big_ as Python ints. It
// returns npos when the id is absent.
size_t IdIndex::find(PyObject* id) const {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(id, &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow) {
        const size_t* at = small_.find((std::uint64_t)v);
        return at ? *at : npos;
    }
    PyObject* at = PyDict_GetItemWithError(big_.ptr(), id);
    if (!at) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return npos;
    }
    return PyLong_AsSize_t(at);
}

void IdIndex::set(PyObject* id, size_t at) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(id, &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow) {
        small_.set((std::uint64_t)v, at);
        return;
    }
    if (PyDict_SetItem(big_.ptr(), id, py::int_(at).ptr()) < 0) throw py::error_already_set();
}

// A 64-slot cache keyed by address bits lets repeated name objects skip hashing their text. For
// example, address 0x1234560 shifted right by 4 and masked with 63 lands in slot 22.
std::uint32_t PortNames::add(py::handle name) {
    // Only objects that texts_ holds are remembered, so an address cannot come back as
    // another object while the table lives.
    Recent& slot = recent_[((std::uintptr_t)name.ptr() >> 4) & 63];
    if (slot.name == name.ptr()) return slot.id;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name.ptr(), &n);
    std::string_view utf8;
    if (s) {
        utf8 = std::string_view(s, (size_t)n);
    } else {
        // Only UnicodeEncodeError (lone surrogates) is recovered from; the bytes from utf8_key are
        // kept in owned_ for the view.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        owned_.push_back(utf8_key(name));
        utf8 = owned_.back();
    }
    const std::uint32_t id = ranks_.add(utf8);
    // A returned id equal to texts_.size() marks a new text. Its first name object becomes the
    // stored text for that id.
    if (id == texts_.size()) texts_.push_back(py::reinterpret_borrow<py::object>(name));
    if (texts_[id].ptr() == name.ptr()) slot = {name.ptr(), id};
    return id;
}

// Accepts a dict, or a wrapper whose "graph" value is a dict, and returns the inner dict in that
// case. For example, {"graph": {"nodes": []}} gives the inner dict, while {"nodes": []} is
// returned itself. The graph itself must be an exact dict.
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

bool is_version_key(py::handle k) {
    return PyUnicode_Check(k.ptr()) && (PyUnicode_CompareWithASCIIString(k.ptr(), "schema_version") == 0 ||
                                        PyUnicode_CompareWithASCIIString(k.ptr(), "graph_version") == 0);
}

const NodeInfo* NodeTable::find(py::handle id) const {
    const size_t at = index.find(id.ptr());
    return at == IdIndex::npos ? nullptr : &nodes[at];
}

NodeTable extract_nodes(py::handle g, PortNames& names) { return read_nodes(g, names, true); }

NodeTable extract_ports(py::handle g, PortNames& names) { return read_nodes(g, names, false); }

// Builds the NodeDoc on first use and caches it in n.doc. Shared params are copied first, so the
// record does not alias the caller's dict. The port-name tuples follow the UTF-8 order set by
// read_nodes.
py::object node_doc(const NodeInfo& n) {
    if (!n.doc) {
        py::object params = n.params;
        if (n.params_own) params = py::reinterpret_steal<py::object>(PyDict_Copy(n.params.ptr()));
        if (!params) throw py::error_already_set();
        py::tuple ins(n.in_names.size()), outs(n.out_names.size());
        for (size_t i = 0; i < n.in_names.size(); ++i) ins[i] = n.in_names[i];
        for (size_t i = 0; i < n.out_names.size(); ++i) outs[i] = n.out_names[i];
        n.doc = call_record(types().NodeDoc, {n.id, n.type, n.label, py::make_tuple(n.x, n.y), params, ins, outs});
    }
    return n.doc;
}

py::object node_extras(const NodeInfo& n) {
    // Cached. A node without extra keys gets an empty dict without scanning its raw dict.
    if (!n.extras_dict) n.extras_dict = n.extras ? extras_of(n.raw, kNodeFields) : py::dict();
    return n.extras_dict;
}

namespace {

bool same_double(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

// Compares two full reads field by field. Ports are compared as lists of name ids, so both tables
// need the same PortNames; the attribute id values do not take part.
bool docs_equal(const NodeInfo& a, const NodeInfo& b) {
    return values_equal(a.id, b.id) && values_equal(a.type, b.type) && values_equal(a.label, b.label) &&
           same_double(a.x, b.x) && same_double(a.y, b.y) && values_equal(a.params, b.params) &&
           a.in_ports == b.in_ports && a.out_ports == b.out_ports;
}

// Maps each int attribute id to (node id, "in" or "out", str of the port name). Inputs are read
// before outputs, and a later node or port with the same attribute id overwrites an earlier one.
py::dict attr_to_port(py::handle g) {
    py::dict a2p;
    for (const py::object& nd : dict_elements(g, kNodes)) {
        py::object nid = node_id(nd);
        if (!positive(nid)) continue;
        for (int dir = 0; dir < 2; ++dir) {
            PyObject* map = get(nd, dir == 0 ? kInAttr : kOutAttr);
            if (!map || !PyDict_Check(map)) continue;
            py::list items = py::reinterpret_steal<py::list>(PyDict_Items(map));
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

// Resolves each link dict through the attribute ids that `t` recorded, so `t` must come from the
// same graph. A link is kept only when both ends resolve and one end is an output, and it is
// always stored from output to input.
std::vector<LinkInfo> extract_links(py::handle g, const NodeTable& t) {
    AttrMap a2p;
    a2p.reserve(t.ports.size());
    for (const PortEntry& p : t.ports) {
        PyObject* attr = p.attr.ptr();
        py::object converted;
        if (!PyLong_CheckExact(attr)) {
            converted = int_or_skip(p.attr);
            if (!converted) continue;
            attr = converted.ptr();
        }
        a2p.set(attr, {p.node, p.port, p.out});
    }
    std::vector<LinkInfo> out;
    py::object none = py::none();
    for (const py::object& ld : dict_elements(g, kLinks)) {
        PyObject* s_raw = get(ld, kStartAttr);
        PyObject* e_raw = get(ld, kEndAttr);
        py::object sa = s_raw ? py::reinterpret_borrow<py::object>(s_raw) : none;
        py::object ea = e_raw ? py::reinterpret_borrow<py::object>(e_raw) : none;
        // When either end is not an int, both are converted. A missing end is None, whose int()
        // raises TypeError, so the link is skipped.
        if (!PyLong_Check(sa.ptr()) || !PyLong_Check(ea.ptr())) {
            sa = int_or_skip(sa);
            if (!sa) continue;
            ea = int_or_skip(ea);
            if (!ea) continue;
        }
        const PortAt* s = a2p.find(sa.ptr());
        const PortAt* e = a2p.find(ea.ptr());
        if (!s || !e || s->out == e->out) continue;
        const PortAt* from = s->out ? s : e;  // a link stored from its input side is turned round
        const PortAt* to = s->out ? e : s;
        LinkInfo l{from->node, to->node, from->port, to->port, ld};
        // "id" counts as known, so only keys beyond start_attr, end_attr and id make a link have
        // extras.
        const int known = (s_raw != nullptr) + (e_raw != nullptr) + (get(ld, kId) != nullptr);
        l.extras = PyDict_GET_SIZE(ld.ptr()) > known;
        out.push_back(std::move(l));
    }
    return out;
}

py::object link_ref(const LinkInfo& l, const NodeTable& t, const PortNames& names) {
    return call_record(types().LinkRef,
                       {t.nodes[l.from_node].id, names.text(l.from_port), t.nodes[l.to_node].id, names.text(l.to_port)});
}

py::object link_extras(const LinkInfo& l) { return l.extras ? extras_of(l.raw, kLinkFields) : py::dict(); }

// Gives each node in all tables a rank, which is the position of its id in the sorted union of
// ids. For example, ids {7, 3} and {3, 9} give [3, 7, 9], with 3, 7 and 9 ranked 0, 1 and 2.
// All-native ids take the C++ path; any big id switches to Python sorting.
Ranks rank_ids(std::initializer_list<NodeTable*> tables) {
    Ranks r;
    bool small = true;
    size_t total = 0;
    for (const NodeTable* t : tables) {
        total += t->nodes.size();
        for (const NodeInfo& n : t->nodes) {
            int overflow = 0;
            PyLong_AsLongLongAndOverflow(n.id.ptr(), &overflow);
            small = small && !overflow;
        }
    }
    if (small) {
        std::vector<std::pair<long long, PyObject*>> all;
        all.reserve(total);
        for (const NodeTable* t : tables)
            for (const NodeInfo& n : t->nodes) all.emplace_back(PyLong_AsLongLong(n.id.ptr()), n.id.ptr());
        // The stable sort followed by unique keeps, for each id value, the object from the
        // earliest table.
        std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        all.erase(std::unique(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                  all.end());
        r.ids = py::list(all.size());
        DenseMap<std::uint64_t, std::uint32_t, IntHash> rank;
        rank.reserve(all.size());
        for (size_t i = 0; i < all.size(); ++i) {
            // PyList_SET_ITEM steals a reference, hence the INCREF.
            Py_INCREF(all[i].second);
            PyList_SET_ITEM(r.ids.ptr(), (Py_ssize_t)i, all[i].second);
            rank.emplace((std::uint64_t)all[i].first, (std::uint32_t)i);
        }
        for (NodeTable* t : tables)
            for (NodeInfo& n : t->nodes) n.rank = rank.at((std::uint64_t)PyLong_AsLongLong(n.id.ptr()));
        return r;
    }
    py::dict seen;
    for (const NodeTable* t : tables)
        for (const NodeInfo& n : t->nodes) seen[n.id] = py::none();
    r.ids = py::reinterpret_steal<py::list>(PyDict_Keys(seen.ptr()));
    if (PyList_Sort(r.ids.ptr()) < 0) throw py::error_already_set();
    py::dict rank;
    for (size_t i = 0; i < r.size(); ++i) rank[r.id(i)] = py::int_(i);
    for (NodeTable* t : tables)
        for (NodeInfo& n : t->nodes) n.rank = (std::uint32_t)PyLong_AsSize_t(rank[n.id].ptr());
    return r;
}

// Needs ranks from rank_ids and the name ranks from `names`. It builds the key from ranks, not
// from raw ids.
LinkKey key_of(const LinkInfo& l, const NodeTable& t, const PortNames& names) {
    return {t.nodes[l.from_node].rank, names.rank_of(l.from_port), t.nodes[l.to_node].rank, names.rank_of(l.to_port)};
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
        // Ids are converted with int(), and a later entry with the same id replaces an earlier
        // one.
        if (k) by_id[k] = el;
    }
    for (py::handle out : py::reinterpret_borrow<py::list>(written)) {
        py::object id = entry(out, "id");
        if (!id) continue;
        // The written entry's id is looked up as it stands, without an int conversion.
        PyObject* src = PyDict_GetItemWithError(by_id.ptr(), id.ptr());
        if (!src) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        py::list items = py::reinterpret_steal<py::list>(PyDict_Items(src));
        for (py::handle kv : items) {
            py::handle k = PyTuple_GET_ITEM(kv.ptr(), 0);
            // Only keys that the written entry lacks are added, so values the editor wrote always
            // win.
            if (PyDict_Contains(out.ptr(), k.ptr()) == 0 &&
                PyDict_SetItem(out.ptr(), k.ptr(), PyTuple_GET_ITEM(kv.ptr(), 1)) < 0)
                throw py::error_already_set();
        }
    }
}

}  // namespace

// Loads a graph file and returns {"graph": dict}. When the file holds more than a state, the dict
// comes from to_dict, topped up with the file's top-level, node and link keys that to_dict did not
// write.
py::dict load_for_tools(py::handle path) {
    LoadedGraph lg = load_graph_file(path, GraphDict::StateDict);
    py::dict out;
    if (lg.state_dict) {  // the file holds nothing beyond the state
        out["graph"] = lg.state_dict;
        return out;
    }
    py::dict g = lg.state.attr("to_dict")();
    out["graph"] = g;
    // The editor's round trip keeps only the fields it knows; fields of newer tools or other
    // writers ride along so that a merge does not drop them.
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(lg.graph.ptr()));
    for (py::handle kv : items) {
        py::handle k = PyTuple_GET_ITEM(kv.ptr(), 0);
        if (is_version_key(k)) continue;  // a bare file's own, not the graph's
        if (PyDict_Contains(g.ptr(), k.ptr()) == 0 && PyDict_SetItem(g.ptr(), k.ptr(), PyTuple_GET_ITEM(kv.ptr(), 1)) < 0)
            throw py::error_already_set();
    }
    carry_entry_keys(entry(g, "nodes"), entry(lg.graph, "nodes"));
    carry_entry_keys(entry(g, "links"), entry(lg.graph, "links"));
    return out;
}

void print_out(const py::object& text) { py::print(text); }

void print_err(const py::object& text) { py::print(text, py::arg("file") = py::module_::import("sys").attr("stderr")); }

// None means sys.argv without the program name. Any other value must be an exact list, and a copy
// of it is returned.
py::list command_args(py::handle argv) {
    if (argv.is_none()) {
        py::list all = py::module_::import("sys").attr("argv");
        return py::reinterpret_steal<py::list>(PyList_GetSlice(all.ptr(), 1, PY_SSIZE_T_MAX));
    }
    common::require_exact(argv, &PyList_Type, "argv");
    return py::reinterpret_steal<py::list>(PyList_GetSlice(argv.ptr(), 0, PY_SSIZE_T_MAX));
}

}  // namespace quiltra::node_editor::view
