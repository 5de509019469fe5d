// quiltra.node_editor.runtime: run_graph, run_graph_traced, GraphRunner and the run records.
//
// [SECTION] Fingerprints and cache entries
// [SECTION] Fingerprint comparison without building
// [SECTION] Plan view (ids, sources, wanted set)
// [SECTION] Input gathering
// [SECTION] Output capture (_Tee, _tb, _clip_log)
// [SECTION] Plain run
// [SECTION] Traced run
// [SECTION] Module init
//
// Cache entries are (fingerprint of (inputs, params), outputs) pairs that also record the
// type name, the compute hook, a stamp and the objects keyed by identity (kept alive, so
// their ids cannot be handed out again). A hit needs the same fingerprint, the same type and
// the very same compute hook, so an id reused by another node, or a re-registered type, is
// never served old outputs. The stamp is unique per stored entry; the signature store keeps,
// besides the node's signature, the stamps of its own entry and of the entries its inputs
// came from, so the clean-node shortcut only serves an entry that was computed from exactly
// the upstream entries served in this run (an upstream node that re-ran in an earlier,
// stopped or partial run invalidates it). Signatures are recorded only for nodes that end
// "ok" or "cached"; a node that errors or is skipped loses its signature.
#include "quiltra/node_editor/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/errors.hpp"
#include "common/hot.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "quiltra/fenced_call.hpp"
#include "quiltra/node_editor/compile.hpp"
#include "quiltra/node_editor/runtime_core.hpp"
#include "quiltra/node_editor/schema.hpp"
#include "quiltra/node_editor/state.hpp"

namespace quiltra::node_editor {

using common::Field;
using common::method;

namespace {

py::handle g_compute_error, g_run_info, g_run_result, g_tee, g_stringio, g_entry_cls;

const common::Name kType("type"), kId("id"), kParams("params"), kNodes("nodes"), kCompute("compute"),
    kSchema("schema"), kInputs("inputs"), kName("name"), kMultiple("multiple"), kMeta("_meta"), kObjTag("<obj>");
uint64_t g_stamp = 0;

constexpr size_t kLogKeep = 2000;
constexpr Py_ssize_t kTracebackKeep = 4000;

py::object type_short_name(py::handle v) {
    PyObject* n = PyType_GetName(Py_TYPE(v.ptr()));
    if (!n) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(n);
}

struct RecursionGuard {
    RecursionGuard() {
        if (Py_EnterRecursiveCall(" in _fingerprint")) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// [SECTION] Fingerprints and cache entries
// ---------------------------------------------------------------------------------------

py::object fingerprint(py::handle v, std::vector<py::object>* pins) {
    PyObject* o = v.ptr();
    if (o == Py_None || PyLong_Check(o) || PyFloat_Check(o) || PyUnicode_Check(o))
        return py::reinterpret_borrow<py::object>(v);
    RecursionGuard guard;
    if (PyList_Check(o) || PyTuple_Check(o)) {
        py::object seq = py::reinterpret_borrow<py::object>(v);
        if (PyList_Check(o)) seq = py::reinterpret_steal<py::object>(PyList_AsTuple(o));
        Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
        py::tuple out(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object f = fingerprint(PyTuple_GET_ITEM(seq.ptr(), i), pins);
            PyTuple_SET_ITEM(out.ptr(), i, f.release().ptr());
        }
        return std::move(out);
    }
    if (PyDict_Check(o)) {
        std::vector<std::pair<py::object, py::object>> rows;
        py::list keys = py::reinterpret_steal<py::list>(PyDict_Keys(o));
        for (py::handle k : keys) {
            PyObject* val = PyObject_GetItem(o, k.ptr());
            if (!val) throw py::error_already_set();
            py::object value = py::reinterpret_steal<py::object>(val);
            rows.emplace_back(to_str(k), fingerprint(value, pins));
        }
        sort_by_text_key(rows);
        py::tuple out(rows.size());
        for (size_t i = 0; i < rows.size(); ++i) out[i] = py::make_tuple(rows[i].first, rows[i].second);
        return std::move(out);
    }
    if (pins) pins->push_back(py::reinterpret_borrow<py::object>(v));
    return py::make_tuple(py::str("<obj>"), type_short_name(v), py::int_((uintptr_t)o));
}

namespace {

py::tuple pins_tuple(const std::vector<py::object>& pins) {
    py::tuple t(pins.size());
    for (size_t i = 0; i < pins.size(); ++i) t[i] = pins[i];
    return t;
}

bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Cache entries are _CacheEntry tuples (fingerprint, outputs) that also carry `_meta` =
// (type name, compute hook, stamp, pinned objects). The parts of one of ours, borrowed
// (`meta` keeps them alive), or false for anything else found under a node's id.
struct EntryView {
    PyObject *fp = nullptr, *outs = nullptr, *type = nullptr, *compute = nullptr, *stamp = nullptr;
    py::object meta;
};

bool view_entry(PyObject* entry, EntryView& ev) {
    if (!entry || (PyObject*)Py_TYPE(entry) != g_entry_cls.ptr() || PyTuple_GET_SIZE(entry) != 2 ||
        !PyDict_Check(PyTuple_GET_ITEM(entry, 1)))
        return false;
    PyObject* meta = PyObject_GetAttr(entry, kMeta.get());
    if (!meta) {
        PyErr_Clear();
        return false;
    }
    ev.meta = py::reinterpret_steal<py::object>(meta);
    if (!PyTuple_Check(meta) || PyTuple_GET_SIZE(meta) != 4) return false;
    ev.fp = PyTuple_GET_ITEM(entry, 0);
    ev.outs = PyTuple_GET_ITEM(entry, 1);
    ev.type = PyTuple_GET_ITEM(meta, 0);
    ev.compute = PyTuple_GET_ITEM(meta, 1);
    ev.stamp = PyTuple_GET_ITEM(meta, 2);
    return true;
}

bool same_kind(const EntryView& ev, py::handle type_str, py::handle compute) {
    return ev.compute == compute.ptr() && equal(ev.type, type_str);
}

py::dict copy_dict(PyObject* d) {
    py::dict out;
    if (PyDict_Merge(out.ptr(), d, 1) < 0) throw py::error_already_set();
    return out;
}

PyObject* cache_lookup(py::handle cache, py::handle nid) {
    if (!cache) return nullptr;
    PyObject* e = PyDict_GetItemWithError(cache.ptr(), nid.ptr());
    if (!e && PyErr_Occurred()) throw py::error_already_set();
    return e;
}

py::object store_entry(py::handle cache, py::handle nid, py::object fp, py::handle type_str, py::handle compute,
                       const std::vector<py::object>& pins, const py::dict& out_d) {
    py::object stamp = py::int_(++g_stamp);
    py::object entry = py::reinterpret_borrow<py::object>(g_entry_cls)(py::make_tuple(fp, copy_dict(out_d.ptr())));
    if (PyObject_SetAttr(entry.ptr(), kMeta.get(), py::make_tuple(type_str, compute, stamp, pins_tuple(pins)).ptr()) < 0)
        throw py::error_already_set();
    if (PyDict_SetItem(cache.ptr(), nid.ptr(), entry.ptr()) < 0) throw py::error_already_set();
    return stamp;
}

// ---------------------------------------------------------------------------------------
// [SECTION] Fingerprint comparison without building
// ---------------------------------------------------------------------------------------

// Whether a stored fingerprint equals the fingerprint of a value, decided by walking both
// (no tuples made). Unknown where the stored side is not what _fingerprint builds (or a
// subclass is involved): the caller then builds the fingerprint and compares with ==.
enum class Fp { Match, Differ, Unknown };

Fp fp_of_bool(int r) {
    if (r < 0) throw py::error_already_set();
    return r ? Fp::Match : Fp::Differ;
}

Fp fp_matches(PyObject* fp, PyObject* v) {
    if (v == Py_None || PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v))
        return fp_of_bool(PyObject_RichCompareBool(fp, v, Py_EQ));
    if (!PyTuple_CheckExact(fp)) return Fp::Unknown;
    RecursionGuard guard;
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
        if (PyTuple_GET_SIZE(fp) != n) return Fp::Differ;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (PySequence_Fast_GET_SIZE(v) != n) return Fp::Unknown;  // changed under us
            py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(v, i));
            Fp r = fp_matches(PyTuple_GET_ITEM(fp, i), item.ptr());
            if (r != Fp::Match) return r;
        }
        return Fp::Match;
    }
    if (PyDict_CheckExact(v)) {
        Py_ssize_t n = PyDict_GET_SIZE(v);
        if (PyTuple_GET_SIZE(fp) != n) return Fp::Differ;
        std::vector<std::pair<py::object, py::object>> rows;
        rows.reserve((size_t)n);
        Py_ssize_t pos = 0;
        PyObject *k, *val;
        while (PyDict_Next(v, &pos, &k, &val)) {
            if (!PyUnicode_CheckExact(k)) return Fp::Unknown;
            rows.emplace_back(py::reinterpret_borrow<py::object>(k), py::reinterpret_borrow<py::object>(val));
        }
        sort_by_text_key(rows);
        for (size_t i = 0; i < rows.size(); ++i) {
            PyObject* item = PyTuple_GET_ITEM(fp, (Py_ssize_t)i);
            if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) return Fp::Unknown;
            Fp r = fp_of_bool(PyObject_RichCompareBool(PyTuple_GET_ITEM(item, 0), rows[i].first.ptr(), Py_EQ));
            if (r != Fp::Match) return r;
            r = fp_matches(PyTuple_GET_ITEM(item, 1), rows[i].second.ptr());
            if (r != Fp::Match) return r;
        }
        return Fp::Match;
    }
    if (PyList_Check(v) || PyTuple_Check(v) || PyDict_Check(v)) return Fp::Unknown;
    if (PyTuple_GET_SIZE(fp) != 3) return Fp::Differ;
    Fp r = fp_of_bool(PyObject_RichCompareBool(PyTuple_GET_ITEM(fp, 0), kObjTag.get(), Py_EQ));
    if (r != Fp::Match) return r;
    r = fp_of_bool(PyObject_RichCompareBool(PyTuple_GET_ITEM(fp, 1), type_short_name(v).ptr(), Py_EQ));
    if (r != Fp::Match) return r;
    py::int_ ident((uintptr_t)v);
    return fp_of_bool(PyObject_RichCompareBool(PyTuple_GET_ITEM(fp, 2), ident.ptr(), Py_EQ));
}

// stored == _fingerprint((a, b))
bool fp_pair_equal(PyObject* stored, py::handle a, py::handle b) {
    if (PyTuple_CheckExact(stored)) {
        if (PyTuple_GET_SIZE(stored) != 2) return false;
        Fp r = fp_matches(PyTuple_GET_ITEM(stored, 0), a.ptr());
        if (r == Fp::Differ) return false;
        if (r == Fp::Match) {
            r = fp_matches(PyTuple_GET_ITEM(stored, 1), b.ptr());
            if (r != Fp::Unknown) return r == Fp::Match;
        }
    }
    return equal(stored, fingerprint(py::make_tuple(a, b), nullptr));
}

// stored == _fingerprint(wiring_dict(ni, ids)), walking the plan's own vectors.
Fp wiring_matches(PyObject* fp, const NodeInputs* ni, const IdCodec& ids) {
    if (!PyTuple_CheckExact(fp)) return Fp::Unknown;
    size_t n = ni ? ni->ports.size() : 0;
    if ((size_t)PyTuple_GET_SIZE(fp) != n) return Fp::Differ;
    if (!n) return Fp::Match;
    std::vector<const PortSources*> ports;
    for (const PortSources& p : ni->ports) ports.push_back(&p);
    std::stable_sort(ports.begin(), ports.end(), [](const PortSources* a, const PortSources* b) {
        return PyUnicode_Compare(a->port.ptr(), b->port.ptr()) < 0;
    });
    for (size_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(fp, (Py_ssize_t)i);
        if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) return Fp::Unknown;
        Fp r = fp_of_bool(PyObject_RichCompareBool(PyTuple_GET_ITEM(item, 0), ports[i]->port.ptr(), Py_EQ));
        if (r != Fp::Match) return r;
        PyObject* pairs = PyTuple_GET_ITEM(item, 1);
        const auto& want = ports[i]->pairs;
        if (!PyTuple_CheckExact(pairs)) return Fp::Unknown;
        if ((size_t)PyTuple_GET_SIZE(pairs) != want.size()) return Fp::Differ;
        for (size_t j = 0; j < want.size(); ++j) {
            PyObject* pr = PyTuple_GET_ITEM(pairs, (Py_ssize_t)j);
            if (!PyTuple_CheckExact(pr) || PyTuple_GET_SIZE(pr) != 2 || !PyLong_CheckExact(PyTuple_GET_ITEM(pr, 0)))
                return Fp::Unknown;
            if (ids.wide()) {
                r = fp_of_bool(PyObject_RichCompareBool(PyTuple_GET_ITEM(pr, 0), ids.object(want[j].first).ptr(), Py_EQ));
                if (r != Fp::Match) return r;
            } else {
                int overflow = 0;
                long long s = PyLong_AsLongLongAndOverflow(PyTuple_GET_ITEM(pr, 0), &overflow);
                if (overflow || s != want[j].first) return Fp::Differ;
            }
            r = fp_of_bool(PyObject_RichCompareBool(PyTuple_GET_ITEM(pr, 1), want[j].second.ptr(), Py_EQ));
            if (r != Fp::Match) return r;
        }
    }
    return Fp::Match;
}

// ---------------------------------------------------------------------------------------
// [SECTION] Plan view
// ---------------------------------------------------------------------------------------

// node -> source ids of all its linked inputs, in plan link order
SourceMap source_map(const Plan& plan) {
    SourceMap m;
    m.reserve(plan.inputs.size() * 2);
    for (const NodeInputs& ni : plan.inputs) {
        std::vector<int64_t>& srcs = m[ni.node];
        for (const PortSources& p : ni.ports)
            for (const auto& pr : p.pairs) srcs.push_back(pr.first);
    }
    return m;
}

// Calls f(source id) for each connection into `id`, in plan link order.
template <class F>
void for_sources(const Plan& plan, int64_t id, F&& f) {
    if (const NodeInputs* ni = plan.inputs_of(id))
        for (const PortSources& p : ni->ports)
            for (const auto& pr : p.pairs) f(pr.first);
}

// Sources of connections into the run's nodes; with `within`, only those in the run.
IdMap<char> needed_sources(const Plan& plan, const std::vector<size_t>& run, const IdMap<char>* within) {
    IdMap<char> needed(run.size());
    for (size_t pos : run)
        for_sources(plan, plan.order[pos], [&](int64_t s) {
            if (!within || within->contains(s)) needed[s] = 1;
        });
    return needed;
}

// The plan a run walks: the caller's, or a fresh compile kept in C++ (no Python plan made).
Plan plan_for_run(py::handle reg, py::handle st, py::handle plan) {
    return plan.is_none() ? compile_plan(reg, st) : plan_from_python(plan);
}

// The codes of the int elements of `iterable`; an id the plan has no code for names no node of it.
std::vector<int64_t> int_elements(py::handle iterable, const IdCodec& ids) {
    py::list items = common::new_list(iterable);
    std::vector<int64_t> out;
    int64_t c;
    for (py::handle x : items)
        if (PyLong_Check(x.ptr()) && ids.known(x, c)) out.push_back(c);
    return out;
}

void check_store_arg(py::handle v, const char* name) {
    if (!v.is_none() && !PyDict_CheckExact(v.ptr())) common::raise_arg_type(name, "dict", v);
}

PyObject* node_or_null(py::handle st_nodes, py::handle key) {
    if (PyDict_CheckExact(st_nodes.ptr())) {
        PyObject* n = PyDict_GetItemWithError(st_nodes.ptr(), key.ptr());
        if (!n && PyErr_Occurred()) throw py::error_already_set();
        Py_XINCREF(n);
        return n;
    }
    PyObject* n = PyObject_GetItem(st_nodes.ptr(), key.ptr());
    if (!n) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return n;
}

py::object node_at(py::handle st_nodes, py::handle key, const IdCodec& ids, int64_t id) {
    PyObject* n = node_or_null(st_nodes, key);
    if (!n) throw py::value_error("Missing node id=" + ids.text(id) + " in GraphState");
    return py::reinterpret_steal<py::object>(n);
}

[[noreturn]] void raise_compute_error(py::handle nid, py::handle type_str, const std::string& msg,
                                      PyObject* cause = nullptr) {
    py::object err = py::reinterpret_borrow<py::object>(g_compute_error)(nid, type_str, py::str(msg));
    if (cause) {
        Py_INCREF(cause);
        PyException_SetCause(err.ptr(), cause);
        Py_INCREF(cause);
        PyException_SetContext(err.ptr(), cause);
    }
    PyErr_SetObject(g_compute_error.ptr(), err.ptr());
    throw py::error_already_set();
}

// The caught error with its traceback attached (pybind11 keeps the two apart).
py::object caught(py::error_already_set& e) {
    py::object v = e.value();
    if (PyExceptionInstance_Check(v.ptr()) && e.trace() && !e.trace().is_none()) {
        PyObject* tb = PyException_GetTraceback(v.ptr());
        if (!tb) PyException_SetTraceback(v.ptr(), e.trace().ptr());
        Py_XDECREF(tb);
    }
    return v;
}

// The error's name and text are the application's code (its class, its __str__): formatted
// in a fence of their own where a frame is drawn.
std::string error_text(py::handle err) {
    std::string out;
    fence::quietly([&] {
        std::string name = py::str(type_short_name(err));
        out = name + ": " + std::string(py::str(err));
    });
    return out;
}

// ---------------------------------------------------------------------------------------
// [SECTION] Input gathering
// ---------------------------------------------------------------------------------------

// What a run needs of one node definition, looked up once per definition per run (definitions
// are frozen records). For our own registry the input ports come from the definition's schema,
// which is what NodeRegistry.schema returns for the type; for any other registry each port is
// looked up through its `schema` at gathering time, as _port_schema_by_name does.
struct TypeInfo {
    py::object compute;
    bool table = false;                                  // in_ports is valid
    std::vector<std::pair<py::object, bool>> in_ports;   // (name as str, multiple), schema order
};

py::object port_schema_generic(py::handle reg, py::handle type_str, py::handle name) {
    py::object schema = common::attr(reg, kSchema)(type_str);
    for (py::handle p : common::attr(schema, kInputs))
        if (equal(to_str(common::attr(p, kName)), name)) return py::reinterpret_borrow<py::object>(p);
    return py::none();
}

struct TypeCache {
    py::handle reg;
    bool ours;
    std::unordered_map<PyObject*, std::pair<py::object, TypeInfo>> by_defn;  // holds the definition

    explicit TypeCache(py::handle r)
        : reg(r), ours((PyObject*)Py_TYPE(r.ptr()) == schema_types().NodeRegistry.ptr()) {}

    const TypeInfo& info(py::handle defn) {
        auto it = by_defn.find(defn.ptr());
        if (it != by_defn.end()) return it->second.second;
        TypeInfo ti;
        ti.compute = common::attr(defn, kCompute);
        if (ours) {
            ti.table = true;
            for (py::handle p : common::attr(common::attr(defn, kSchema), kInputs))
                ti.in_ports.emplace_back(to_str(common::attr(p, kName)), common::truth(common::attr(p, kMultiple)));
        }
        auto r = by_defn.emplace(defn.ptr(), std::make_pair(py::reinterpret_borrow<py::object>(defn), std::move(ti)));
        return r.first->second.second;
    }

    bool multiple(const TypeInfo& ti, py::handle type_str, py::handle port) {
        if (ti.table) {
            for (const auto& [name, multi] : ti.in_ports)
                if (name.ptr() == port.ptr() || equal(name, port)) return multi;
            return false;
        }
        py::object ps = port_schema_generic(reg, type_str, port);
        return !ps.is_none() && common::truth(common::attr(ps, kMultiple));
    }
};

// node id -> its outputs dict in this run (borrowed from the run's results dict, which owns it)
using OutputsById = IdMap<PyObject*>;

// Fills `inputs`; returns the empty text or the reason the node cannot run.
std::string gather(TypeCache& types, const TypeInfo& ti, py::handle type_str, const NodeInputs* ni,
                   const IdCodec& ids, const OutputsById& outputs, py::dict& inputs) {
    if (!ni) return {};
    for (const PortSources& p : ni->ports) {
        bool multi = types.multiple(ti, type_str, p.port);
        py::list vals;
        PyObject* last = nullptr;  // single-value ports keep only the last value: no list made
        if (multi) vals = py::list(0);
        for (const auto& [sid, sport] : p.pairs) {
            PyObject* const* src_outs = outputs.find(sid);
            if (!src_outs) return "missing upstream result from node " + ids.text(sid);
            PyObject* val = PyDict_GetItemWithError(*src_outs, sport.ptr());
            if (!val) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return "upstream node " + ids.text(sid) + " has no output '" + std::string(py::str(sport)) + "'";
            }
            if (multi) {
                if (PyList_Append(vals.ptr(), val) < 0) throw py::error_already_set();
            } else {
                last = val;
            }
        }
        PyObject* v = multi ? vals.ptr() : (last ? last : Py_None);
        if (PyDict_SetItem(inputs.ptr(), p.port.ptr(), v) < 0) throw py::error_already_set();
    }
    return {};
}

// The wiring of a node as the plan's `inputs` entry reads: {port: ((src, port), ...)}.
py::object wiring_dict(const NodeInputs* ni, const IdCodec& ids) {
    py::dict d;
    if (!ni) return std::move(d);
    for (const PortSources& p : ni->ports) {
        py::tuple pairs(p.pairs.size());
        for (size_t i = 0; i < p.pairs.size(); ++i) pairs[i] = py::make_tuple(ids.object(p.pairs[i].first), p.pairs[i].second);
        d[p.port] = pairs;
    }
    return std::move(d);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Output capture
// ---------------------------------------------------------------------------------------

py::object clip_log(py::handle s) {
    if (!PyUnicode_Check(s.ptr())) common::raise_arg_type("s", "str", s);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    if (n <= (Py_ssize_t)kLogKeep) return py::reinterpret_borrow<py::object>(s);
    py::object tail = py::reinterpret_steal<py::object>(PyUnicode_Substring(s.ptr(), n - kLogKeep, n));
    return py::str("...") + tail;
}

// The formatted traceback, at most 4000 characters. When it is longer, its head and its
// tail are kept so that the final "Type: message" line survives.
py::object traceback_text(py::handle e) {
    py::object fmt = py::module_::import("traceback").attr("format_exception");
    py::object lines;
    fence::quietly([&] { lines = fmt(e, py::arg("limit") = 20); });
    py::str text = py::str("").attr("join")(lines);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (n <= kTracebackKeep) return std::move(text);
    const char* marker = "\n...\n";
    Py_ssize_t head = 2000, tail = kTracebackKeep - head - 5;
    py::object h = py::reinterpret_steal<py::object>(PyUnicode_Substring(text.ptr(), 0, head));
    py::object t = py::reinterpret_steal<py::object>(PyUnicode_Substring(text.ptr(), n - tail, n));
    return h + py::str(marker) + t;
}

// Stream pair: the real stream `_a` (may be absent or broken) and the node's buffer `_b`.
py::object tee_write(py::handle self, py::handle s) {
    if (!PyUnicode_CheckExact(s.ptr())) common::raise_arg_type("s", "str", s);
    py::object a = self.attr("_a");
    if (!a.is_none()) {
        try {
            a.attr("write")(s);
        } catch (py::error_already_set&) {
            // The buffer still gets the text; a failing real stream must not fail the node.
        }
    }
    py::object r = self.attr("_b").attr("write")(s);
    if (!r.is_none() && !PyLong_Check(r.ptr())) common::raise_arg_type("write() result", "int", r);
    return r;
}

void tee_flush(py::handle self) {
    py::object a = self.attr("_a");
    std::unique_ptr<py::error_already_set> first;
    if (!a.is_none()) {
        try {
            a.attr("flush")();
        } catch (py::error_already_set& e) {
            first = std::make_unique<py::error_already_set>(std::move(e));
        }
    }
    self.attr("_b").attr("flush")();
    if (first) throw std::move(*first);
}

struct Redirect {
    py::object old_out, old_err;
    Redirect(py::handle out, py::handle err) {
        old_out = py::reinterpret_borrow<py::object>(PySys_GetObject("stdout"));
        if (!old_out) old_out = py::none();
        if (PySys_SetObject("stdout", out.ptr()) < 0) throw py::error_already_set();
        old_err = py::reinterpret_borrow<py::object>(PySys_GetObject("stderr"));
        if (!old_err) old_err = py::none();
        if (PySys_SetObject("stderr", err.ptr()) < 0) {
            PySys_SetObject("stdout", old_out.ptr());
            throw py::error_already_set();
        }
    }
    ~Redirect() {
        // Restore also while an error is in flight: keep it aside during the calls.
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PySys_SetObject("stderr", old_err.ptr());
        PySys_SetObject("stdout", old_out.ptr());
        PyErr_Restore(t, v, tb);
    }
};

py::object current_stream(const char* name) {
    PyObject* s = PySys_GetObject(name);
    return s ? py::reinterpret_borrow<py::object>(s) : py::object(py::none());
}

double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

common::RecordMaker g_make_info, g_make_result;

const common::Name kEmpty("");

// Statuses are one of four words: interned, so a record costs no new text.
py::object run_info(py::handle nid, py::handle type_str, const char* status, double ms = 0.0,
                    py::object error = py::object(), py::object tb = py::object(), py::object log = py::object()) {
    static const common::Name ok("ok"), cached("cached"), skipped("skipped"), error_word("error");
    const common::Name& st = status[0] == 'o' ? ok : status[0] == 'c' ? cached : status[0] == 's' ? skipped : error_word;
    static py::handle zero = py::float_(0.0).release();  // kept for the process
    py::handle empty(kEmpty.get());
    return g_make_info.make({nid, type_str, py::handle(st.get()), ms == 0.0 ? py::handle(zero) : py::float_(ms),
                             error ? error : empty, tb ? tb : empty, log ? log : empty});
}

py::object run_result(py::dict outputs, py::dict info, py::object stopped_at = py::none(),
                      const char* reason = "") {
    return g_make_result.make({outputs, info, stopped_at, py::str(reason)});
}

// ---------------------------------------------------------------------------------------
// [SECTION] Plain run
// ---------------------------------------------------------------------------------------

// Positions in plan.order of the nodes a run visits, in plan order.
std::vector<size_t> run_positions(const Plan& plan, const IdSet* want) {
    std::vector<size_t> out;
    out.reserve(plan.order.size());
    for (size_t i = 0; i < plan.order.size(); ++i)
        if (!want || want->count(plan.order[i])) out.push_back(i);
    return out;
}

std::vector<int64_t> ids_at(const Plan& plan, const std::vector<size_t>& pos) {
    std::vector<int64_t> out;
    out.reserve(pos.size());
    for (size_t i : pos) out.push_back(plan.order[i]);
    return out;
}

// A node's own id: its code where the plan has one (an id the plan has no code for is no
// source and no plan id, so no table needs it), and the int as the key of the run's results:
// the plan's int object when the two agree (the usual case).
struct OwnId {
    bool known;
    int64_t code;
    py::object key;
};

OwnId own_id(const IdCodec& ids, py::handle node, int64_t plan_id, const py::object& plan_key) {
    py::object v = common::attr(node, kId);
    OwnId o{false, 0, py::object()};
    o.known = ids.known(v, o.code);
    o.key = o.known && o.code == plan_id ? plan_key : py::object(common::to_int(v));
    return o;
}

void put(py::handle d, py::handle k, py::handle v) {
    if (PyDict_SetItem(d.ptr(), k.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

thread_local int g_fenced_runs = 0;  // FencedComputes alive on this thread

bool fenced_here() { return g_fenced_runs > 0 && fence::frame_here(); }

// One compute call; in a fenced run it stands in its own fence.
PyObject* call_compute(PyObject* compute, PyObject* const* args) {
    if (!fenced_here()) return PyObject_Vectorcall(compute, args, 2, nullptr);
    PyObject* out = nullptr;
    try {
        fence::call_in_frame(
            [&] { out = common::steal_or_throw(PyObject_Vectorcall(compute, args, 2, nullptr)).release().ptr(); });
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
    return out;
}

py::dict run_plain(py::handle reg, py::handle st, py::handle plan_arg, bool strict, py::handle targets,
                   py::handle cache_arg) {
    check_store_arg(cache_arg, "_cache");
    // The run's own bookkeeping makes many small containers; the collector runs only while
    // application code (compute hooks) does.
    common::GcPause pause;
    Plan plan = plan_for_run(reg, st, plan_arg);
    py::handle cache = cache_arg.is_none() ? py::handle() : cache_arg;
    py::dict results;
    OutputsById outs(plan.order.size());
    IdSet want;
    bool have_want = !targets.is_none();
    if (have_want) want = wanted_closure(int_elements(targets, plan.ids), source_map(plan));
    std::vector<size_t> run = run_positions(plan, have_want ? &want : nullptr);
    // Only a compute-less node of a lenient run asks who reads it: made on first need.
    std::unique_ptr<IdMap<char>> needed;
    py::object nodes = common::attr(st, kNodes);
    TypeCache types(reg);

    for (size_t pos : run) {
        const int64_t id = plan.order[pos];
        py::object node = node_at(nodes, plan.order_keys[pos], plan.ids, id);
        py::object type_str = to_str(common::attr(node, kType));
        py::object defn = registry_get(reg, type_str);
        const OwnId own = own_id(plan.ids, node, id, plan.order_keys[pos]);
        const py::object& nkey = own.key;
        auto keep = [&](PyObject* outputs) {
            if (own.known) outs[own.code] = outputs;
        };
        const TypeInfo& ti = types.info(defn);
        py::object compute = ti.compute;
        if (compute.is_none()) {
            if (!strict && !needed) needed = std::make_unique<IdMap<char>>(needed_sources(plan, run, nullptr));
            if (!strict && !(own.known && needed->contains(own.code))) {
                py::dict empty;
                put(results, nkey, empty);
                keep(empty.ptr());
                continue;
            }
            raise_compute_error(nkey, type_str, "missing compute() implementation");
        }
        py::dict inputs;
        std::string skip = gather(types, ti, type_str, plan.inputs_of(id), plan.ids, outs, inputs);
        if (!skip.empty()) raise_compute_error(nkey, type_str, skip);
        py::object params = common::attr(node, kParams);
        py::object fp;
        std::vector<py::object> pins;
        if (cache) {
            // A hit is decided without building the fingerprint; it is built only to store.
            PyObject* e = cache_lookup(cache, nkey);
            EntryView ev;
            if (e && view_entry(e, ev) && same_kind(ev, type_str, compute) && fp_pair_equal(ev.fp, inputs, params)) {
                py::dict copy = copy_dict(ev.outs);
                put(results, nkey, copy);
                keep(copy.ptr());
                continue;
            }
            fp = fingerprint(py::make_tuple(inputs, params), &pins);
        }
        PyObject* out;
        {
            common::GcResume resume(pause);
            PyObject* args[] = {node.ptr(), inputs.ptr()};
            out = call_compute(compute.ptr(), args);
        }
        if (!out) {
            py::error_already_set e;
            if (!e.matches(PyExc_Exception)) throw e;
            py::object err = caught(e);
            raise_compute_error(nkey, type_str, error_text(err), err.ptr());
        }
        py::object out_o = py::reinterpret_steal<py::object>(out);
        if (!PyDict_Check(out)) raise_compute_error(nkey, type_str, "compute() must return a dict of outputs");
        py::dict out_d = copy_dict(out);
        put(results, nkey, out_d);
        keep(out_d.ptr());
        if (cache) store_entry(cache, nkey, fp, type_str, compute, pins, out_d);
    }
    return results;
}

// ---------------------------------------------------------------------------------------
// [SECTION] Traced run
// ---------------------------------------------------------------------------------------

struct NodeSig {
    py::object sig;   // fingerprint of (type, params, wiring)
    py::object pins;  // tuple of the identity-keyed objects inside it
};

// What the signature store holds per node: (signature, own entry stamp, upstream stamps, pins).
py::tuple sig_record(const NodeSig& s, py::handle own_stamp, const py::tuple& upstream) {
    return py::make_tuple(s.sig, own_stamp, upstream, s.pins);
}

// stored == _fingerprint((type_str, params, wiring)), walking instead of building.
bool sig_equal(PyObject* stored, py::handle type_str, py::handle params, const NodeInputs* ni, const IdCodec& ids) {
    if (PyTuple_CheckExact(stored)) {
        if (PyTuple_GET_SIZE(stored) != 3) return false;
        Fp r = fp_matches(PyTuple_GET_ITEM(stored, 0), type_str.ptr());
        if (r == Fp::Differ) return false;
        if (r == Fp::Match) {
            r = fp_matches(PyTuple_GET_ITEM(stored, 1), params.ptr());
            if (r == Fp::Differ) return false;
            if (r == Fp::Match) {
                r = wiring_matches(PyTuple_GET_ITEM(stored, 2), ni, ids);
                if (r != Fp::Unknown) return r == Fp::Match;
            }
        }
    }
    return equal(stored, fingerprint(py::make_tuple(type_str, params, wiring_dict(ni, ids)), nullptr));
}

py::object run_traced(py::handle reg, py::handle st, py::handle plan_arg, bool strict, py::handle targets,
                      py::handle breakpoints, bool stop_on_error, py::handle cache_arg, py::handle sig_arg) {
    check_store_arg(cache_arg, "_cache");
    check_store_arg(sig_arg, "_sig");
    common::GcPause pause;  // as in run_plain: on only while compute hooks run
    Plan plan = plan_for_run(reg, st, plan_arg);
    IdSet bp;
    if (!breakpoints.is_none())
        for (int64_t b : int_elements(breakpoints, plan.ids)) bp.insert(b);
    py::dict outputs, info;
    OutputsById outs(plan.order.size());
    py::handle cache = cache_arg.is_none() ? py::handle() : cache_arg;
    py::handle sigs = sig_arg.is_none() ? py::handle() : sig_arg;
    py::object nodes = common::attr(st, kNodes);

    // Pruning: entries of nodes that left the graph (by key or by their own id).
    if (cache || sigs) {
        IdValues alive;
        for (py::handle kv : nodes.attr("items")()) {
            py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
            alive.add(t[0]);
            alive.add(common::attr(t[1], kId));
        }
        for (py::handle store : {cache, sigs}) {
            if (!store) continue;
            py::list keys = py::reinterpret_steal<py::list>(PyDict_Keys(store.ptr()));
            for (py::handle k : keys) {
                if (alive.contains(k)) continue;
                py::int_ ik = common::to_int(k);
                if (PyDict_DelItem(store.ptr(), ik.ptr()) < 0) PyErr_Clear();
            }
        }
    }

    IdSet want;
    bool have_want = !targets.is_none();
    if (have_want) want = wanted_closure(int_elements(targets, plan.ids), source_map(plan));
    std::vector<size_t> run = run_positions(plan, have_want ? &want : nullptr);
    IdMap<char> in_run(run.size());
    for (size_t pos : run) in_run[plan.order[pos]] = 1;
    IdMap<char> needed = needed_sources(plan, run, &in_run);

    // Signature pass: nothing is stored yet; see the file comment.
    IdMap<char> dirty(run.size());
    IdMap<NodeSig> cur(run.size());
    if (!sigs) {
        for (size_t pos : run) dirty[plan.order[pos]] = 1;
    } else {
        for (size_t pos : run) {
            const int64_t id = plan.order[pos];
            const py::object& key = plan.order_keys[pos];
            PyObject* n = node_or_null(nodes, key);
            if (!n) continue;
            py::object node = py::reinterpret_steal<py::object>(n);
            py::object type_str = to_str(common::attr(node, kType));
            py::object params = common::attr(node, kParams);
            const NodeInputs* ni = plan.inputs_of(id);
            PyObject* prev = PyDict_GetItemWithError(sigs.ptr(), key.ptr());
            if (!prev && PyErr_Occurred()) throw py::error_already_set();
            NodeSig s;
            bool same = false;
            if (prev && PyTuple_Check(prev) && PyTuple_GET_SIZE(prev) == 4 &&
                sig_equal(PyTuple_GET_ITEM(prev, 0), type_str, params, ni, plan.ids)) {
                // Equal signatures pin the very same objects: the stored pair serves as is.
                same = true;
                s.sig = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(prev, 0));
                s.pins = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(prev, 3));
            } else {
                std::vector<py::object> pins;
                s.sig = fingerprint(py::make_tuple(type_str, params, wiring_dict(ni, plan.ids)), &pins);
                s.pins = pins_tuple(pins);
            }
            if (!same || !cache_lookup(cache, key)) dirty[id] = 1;
            cur[id] = std::move(s);
        }
        // Downstream of a dirty node within the run is dirty. One pass in plan order settles
        // it for a topological order; a plan given in another order takes the general walk.
        auto pass = [&]() {
            bool changed = false;
            for (size_t pos : run) {
                const int64_t id = plan.order[pos];
                if (dirty.contains(id)) continue;
                bool up = false;
                for_sources(plan, id, [&](int64_t s) { up = up || (in_run.contains(s) && dirty.contains(s)); });
                if (up) {
                    dirty[id] = 1;
                    changed = true;
                }
            }
            return changed;
        };
        if (pass() && pass()) {
            IdSet d;
            std::vector<int64_t> order = ids_at(plan, run);
            for (int64_t id : order)
                if (dirty.contains(id)) d.insert(id);
            propagate_dirty(order, source_map(plan), d);
            for (int64_t id : d) dirty[id] = 1;
        }
    }

    // Stamp of the cache entry each node's outputs came from in this run.
    IdMap<py::object> served(run.size());
    auto upstream_stamps = [&](int64_t plan_id) {
        std::vector<py::object> stamps;
        for_sources(plan, plan_id, [&](int64_t s) {
            const py::object* st = served.find(s);
            stamps.push_back(st ? *st : py::object(py::none()));
        });
        py::tuple t(stamps.size());
        for (size_t i = 0; i < stamps.size(); ++i) t[i] = stamps[i];
        return t;
    };
    // prev_up == upstream_stamps(plan_id), with every upstream node served in this run.
    auto upstream_same = [&](int64_t plan_id, PyObject* prev_up) {
        std::vector<PyObject*> stamps;  // borrowed from `served`
        bool known = true;
        for_sources(plan, plan_id, [&](int64_t s) {
            const py::object* st = served.find(s);
            known = known && st;
            stamps.push_back(st ? st->ptr() : nullptr);
        });
        if (!known) return false;
        if (PyTuple_CheckExact(prev_up)) {
            if ((size_t)PyTuple_GET_SIZE(prev_up) != stamps.size()) return false;
            for (size_t i = 0; i < stamps.size(); ++i)
                if (!equal(PyTuple_GET_ITEM(prev_up, (Py_ssize_t)i), stamps[i])) return false;
            return true;
        }
        return equal(prev_up, upstream_stamps(plan_id));
    };
    auto record = [&](int64_t plan_id, const py::object& plan_key, py::handle stamp) {
        if (!sigs) return;
        const NodeSig* s = cur.find(plan_id);
        if (!s) return;
        PyDict_SetItem(sigs.ptr(), plan_key.ptr(), sig_record(*s, stamp, upstream_stamps(plan_id)).ptr());
    };
    auto forget = [&](const py::object& plan_key) {
        if (!sigs) return;
        if (PyDict_DelItem(sigs.ptr(), plan_key.ptr()) < 0) PyErr_Clear();
    };
    auto keep = [&](const OwnId& oid, PyObject* node_outputs) {
        if (oid.known) outs[oid.code] = node_outputs;
    };
    auto node_failed = [&](const py::object& plan_key, const OwnId& oid, py::object rec) -> bool {
        py::dict empty;
        put(outputs, oid.key, empty);
        keep(oid, empty.ptr());
        put(info, oid.key, rec);
        forget(plan_key);
        return stop_on_error;
    };
    auto serve = [&](const OwnId& oid, PyObject* entry_outs, py::handle type_str) {
        py::dict copy = copy_dict(entry_outs);
        put(outputs, oid.key, copy);
        keep(oid, copy.ptr());
        put(info, oid.key, run_info(oid.key, type_str, "cached"));
    };

    TypeCache types(reg);
    for (size_t pos : run) {
        const int64_t id = plan.order[pos];
        const py::object& key = plan.order_keys[pos];
        if (bp.count(id)) return run_result(outputs, info, key, "breakpoint");
        py::object node = node_at(nodes, key, plan.ids, id);
        py::object type_str = to_str(common::attr(node, kType));
        py::object defn = registry_get(reg, type_str);
        const OwnId oid = own_id(plan.ids, node, id, key);
        const py::object& nkey = oid.key;
        const TypeInfo& ti = types.info(defn);
        py::object compute = ti.compute;

        // Clean-node shortcut: same signature, and the entry was built from exactly the
        // upstream entries this run served.
        if (!dirty.contains(id) && cache) {
            PyObject* e = cache_lookup(cache, nkey);
            EntryView ev;
            PyObject* prev = PyDict_GetItemWithError(sigs.ptr(), key.ptr());
            if (!prev && PyErr_Occurred()) throw py::error_already_set();
            if (e && view_entry(e, ev) && prev && PyTuple_Check(prev) && PyTuple_GET_SIZE(prev) == 4 &&
                same_kind(ev, type_str, compute)) {
                PyObject* own = PyTuple_GET_ITEM(prev, 1);
                if (own != Py_None && upstream_same(id, PyTuple_GET_ITEM(prev, 2)) && equal(own, ev.stamp)) {
                    serve(oid, ev.outs, type_str);
                    served[id] = py::reinterpret_borrow<py::object>(own);
                    continue;
                }
            }
        }

        py::dict inputs;
        std::string skip = gather(types, ti, type_str, plan.inputs_of(id), plan.ids, outs, inputs);
        if (!skip.empty()) {
            node_failed(key, oid, run_info(nkey, type_str, "skipped", 0.0, py::str(skip)));
            continue;
        }
        if (compute.is_none()) {
            if (!strict && !(oid.known && needed.contains(oid.code))) {
                node_failed(key, oid, run_info(nkey, type_str, "skipped"));
                continue;
            }
            if (node_failed(key, oid, run_info(nkey, type_str, "error", 0.0, py::str("missing compute() implementation"))))
                return run_result(outputs, info, nkey, "error");
            continue;
        }

        py::object params = common::attr(node, kParams);
        py::object fp;
        std::vector<py::object> pins;
        if (cache) {
            PyObject* e = cache_lookup(cache, nkey);
            EntryView ev;
            if (e && view_entry(e, ev) && same_kind(ev, type_str, compute) && fp_pair_equal(ev.fp, inputs, params)) {
                serve(oid, ev.outs, type_str);
                py::object stamp = py::reinterpret_borrow<py::object>(ev.stamp);
                served[id] = stamp;
                record(id, key, stamp);
                continue;
            }
            fp = fingerprint(py::make_tuple(inputs, params), &pins);
        }

        double t0 = now_ms();
        py::object buf = py::reinterpret_borrow<py::object>(g_stringio)();
        py::object tee_cls = py::reinterpret_borrow<py::object>(g_tee);
        py::object tee_out = tee_cls(current_stream("stdout"), buf);
        py::object tee_err = tee_cls(current_stream("stderr"), buf);
        py::object out;
        try {
            common::GcResume resume(pause);
            Redirect redirect(tee_out, tee_err);
            if (fenced_here()) fence::call_in_frame([&] { out = compute(node, inputs); });
            else out = compute(node, inputs);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            double ms = now_ms() - t0;
            py::object err = caught(e);
            std::string text = error_text(err);
            py::object tb = traceback_text(err);
            err = py::object();
            // Let go of in a fence of the compute's own where its run is fenced: what freeing it
            // leaves behind is the node's failure too.
            if (fenced_here())
                if (std::optional<py::error_already_set> left = fence::let_go(e)) text += "; " + error_text(left->value());
            py::object log = clip_log(buf.attr("getvalue")());
            if (node_failed(key, oid, run_info(nkey, type_str, "error", ms, py::str(text), tb, log)))
                return run_result(outputs, info, nkey, "error");
            continue;
        }
        double ms = now_ms() - t0;
        py::object log = clip_log(buf.attr("getvalue")());
        if (!PyDict_Check(out.ptr())) {
            if (node_failed(key, oid,
                            run_info(nkey, type_str, "error", ms, py::str("compute() must return a dict of outputs"),
                                     py::str(""), log)))
                return run_result(outputs, info, nkey, "error");
            continue;
        }
        py::dict out_d = copy_dict(out.ptr());
        put(outputs, nkey, out_d);
        keep(oid, out_d.ptr());
        put(info, nkey, run_info(nkey, type_str, "ok", ms, py::str(""), py::str(""), log));
        if (cache) {
            py::object stamp = store_entry(cache, nkey, fp, type_str, compute, pins, out_d);
            served[id] = stamp;
            record(id, key, stamp);
        } else {
            record(id, key, py::none());
        }
    }
    return run_result(outputs, info);
}

}  // namespace

FencedComputes::FencedComputes() noexcept { ++g_fenced_runs; }
FencedComputes::~FencedComputes() { --g_fenced_runs; }

}  // namespace quiltra::node_editor

QUILTRA_MODULE_INIT(node_editor_runtime, m) {
    using namespace quiltra::node_editor;
    using quiltra::common::Field;
    using quiltra::common::method;

    // Runs call compile's C++ directly, which needs compile's record types set up.
    py::module_::import("quiltra.node_editor.compile");
    export_typing_names(m);
    py::object exc_base = py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_Exception));
    py::dict ens;
    ens["__str__"] = method(py::cpp_function([](py::handle self) {
        return py::str("NodeComputeError(node_id=") + py::str(self.attr("node_id")) + py::str(", type=") +
               py::str(self.attr("node_type")) + py::str("): ") + py::str(self.attr("message"));
    }, py::name("__str__"), py::arg("self"), "__str__(self) -> str"));
    g_compute_error = make_value_record(m, "NodeComputeError",
                                        {Field("node_id", "int"), Field("node_type", "str"), Field("message", "str")},
                                        ens, exc_base,
                                        "Raised by a plain run for the node that failed: its id, its type and what went wrong.")
                          .release();
    py::str empty("");
    g_run_info = make_value_record(m, "NodeRunInfo",
                                   {Field("node_id", "int"), Field("node_type", "str"), Field("status", "str"),
                                    Field("time_ms", "float").def(py::float_(0.0)), Field("error", "str").def(empty),
                                    Field("traceback", "str").def(empty), Field("log", "str").def(empty)},
                                   py::dict(), py::tuple(),
                                   "What a traced run did with one node: status \"ok\", \"cached\", \"skipped\" or \"error\", the time in\n"
                                   "milliseconds, and on failure the error text and traceback; log is what the node printed.")
                     .release();
    g_run_result = make_value_record(m, "GraphRunResult",
                                     {Field("outputs", "Dict[int, Dict[str, Any]]"),
                                      Field("info", "Dict[int, NodeRunInfo]"),
                                      Field("stopped_at", "Optional[int]").def(py::none()),
                                      Field("stopped_reason", "str").def(empty)},
                                     py::dict(), py::tuple(),
                                     "A traced run: outputs and NodeRunInfo of each node visited (node id -> ...), and where and why\n"
                                     "it stopped early (stopped_at, stopped_reason \"breakpoint\" or \"error\"; None and \"\" when it ran to the end).")
                       .release();
    g_make_info.bind(g_run_info);
    g_make_result.bind(g_run_result);
    py::dict cens;
    cens["__module__"] = m.attr("__name__");
    cens["__doc__"] = py::str("A result cache entry: (fingerprint, outputs), plus what it was computed by.");
    py::object entry_cls = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type)(
        "_CacheEntry", py::make_tuple(py::reinterpret_borrow<py::object>((PyObject*)&PyTuple_Type)), cens);
    m.attr("_CacheEntry") = entry_cls;
    g_entry_cls = entry_cls.release();
    g_stringio = py::object(py::module_::import("io").attr("StringIO")).release();

    // _Tee: a plain class; attributes it does not define come from the real stream (or the
    // buffer when there is none), so code asking for isatty(), encoding, fileno() works.
    py::dict tns;
    tns["__module__"] = m.attr("__name__");
    tns["__init__"] = method(py::cpp_function([](py::handle self, py::object a, py::object b) {
        self.attr("_a") = a;
        self.attr("_b") = b;
    }, py::arg("self"), py::arg("a"), py::arg("b")));
    tns["write"] = method(py::cpp_function([](py::handle self, py::handle s) { return tee_write(self, s); }, py::arg("self"), py::arg("s")));
    tns["flush"] = method(py::cpp_function([](py::handle self) { tee_flush(self); }));
    tns["__getattr__"] = method(py::cpp_function([](py::handle self, py::str name) -> py::object {
        std::string n = name;
        if (n == "_a" || n == "_b") throw py::attribute_error(n);
        py::object a = self.attr("_a");
        return (a.is_none() ? self.attr("_b") : a).attr(name);
    }));
    py::object tee = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type)("_Tee", py::tuple(), tns);
    m.attr("_Tee") = tee;
    g_tee = tee.release();

    // For the run benchmark: the runs inside the block are fenced as the editor's are.
    struct FencedBlock {
        std::unique_ptr<FencedComputes> on;
    };
    py::class_<FencedBlock>(m, "_FencedComputes")
        .def(py::init<>())
        .def("__enter__", [](FencedBlock& b) { b.on = std::make_unique<FencedComputes>(); })
        .def("__exit__", [](FencedBlock& b, py::args) { b.on.reset(); });
    m.def("_fingerprint", [](py::handle v) { return fingerprint(v); }, py::arg("v"));
    m.def("_tb", [](py::handle e) { return traceback_text(e); }, py::arg("e"));
    m.def("_clip_log", [](py::handle s) { return clip_log(s); }, py::arg("s"));
    m.def("_port_schema_by_name", [](py::args a, py::kwargs k) {
        auto v = parse_args("_port_schema_by_name", a, k, {{"reg", {}}}, {{"node_type", {}}, {"dir_", {}}, {"name", {}}});
        quiltra::common::require_exact(v[1], &PyUnicode_Type, "node_type");
        quiltra::common::require_exact(v[2], &PyUnicode_Type, "dir_");
        quiltra::common::require_exact(v[3], &PyUnicode_Type, "name");
        py::object schema = v[0].attr("schema")(v[1]);
        bool dir_in = std::string(py::str(v[2])) == "in";
        for (py::handle p : schema.attr(dir_in ? "inputs" : "outputs"))
            if (equal(to_str(p.attr("name")), v[3])) return py::reinterpret_borrow<py::object>(p);
        return py::object(py::none());
    });
    py::object none = py::none();
    py::object yes = py::bool_(true);
    m.def("run_graph", [none, yes](py::args a, py::kwargs k) {
        auto v = parse_args("run_graph", a, k, {{"reg", {}}, {"st", {}}},
                            {{"plan", none}, {"strict", yes}, {"targets", none}, {"_cache", none}});
        return run_plain(v[0], v[1], v[2], quiltra::common::truth(v[3]), v[4], v[5]);
    }, "run_graph(reg: quiltra.node_editor.schema.NodeRegistry, st: quiltra.node_editor.state.GraphState, *, plan: quiltra.node_editor.compile.GraphCompileResult | None = None, strict: bool = True, targets: typing.Iterable[int] | None = None, _cache: dict[typing.Any, typing.Any] | None = None) -> dict[int, dict[str, typing.Any]]\n\nRun the graph once; the result maps node ids to their outputs.");
    m.def("run_graph_traced", [none, yes](py::args a, py::kwargs k) {
        auto v = parse_args("run_graph_traced", a, k, {{"reg", {}}, {"st", {}}},
                            {{"plan", none}, {"strict", yes}, {"targets", none}, {"breakpoints", none},
                             {"stop_on_error", yes}, {"_cache", none}, {"_sig", none}});
        return run_traced(v[0], v[1], v[2], quiltra::common::truth(v[3]), v[4], v[5],
                          quiltra::common::truth(v[6]), v[7], v[8]);
    }, "run_graph_traced(reg: quiltra.node_editor.schema.NodeRegistry, st: quiltra.node_editor.state.GraphState, *, plan: quiltra.node_editor.compile.GraphCompileResult | None = None, strict: bool = True, targets: typing.Iterable[int] | None = None, breakpoints: typing.Iterable[int] | None = None, stop_on_error: bool = True, _cache: dict[typing.Any, typing.Any] | None = None, _sig: dict[typing.Any, typing.Any] | None = None) -> GraphRunResult\n\nRun the graph with per-node status, timing and output records, stopping at breakpoints.");

    py::dict rns;
    rns["run"] = method(py::cpp_function([none, yes](py::args a, py::kwargs k) {
        auto v = parse_args("run", a, k, {{"reg", {}}, {"st", {}}}, {{"plan", none}, {"strict", yes}, {"targets", none}}, 1);
        return run_plain(v[0], v[1], v[2], quiltra::common::truth(v[3]), v[4], a[0].attr("_cache"));
    }, "run(self, reg: quiltra.node_editor.schema.NodeRegistry, st: quiltra.node_editor.state.GraphState, *, plan: quiltra.node_editor.compile.GraphCompileResult | None = None, strict: bool = True, targets: typing.Iterable[int] | None = None) -> dict[int, dict[str, typing.Any]]\n\nLike run_graph, with this runner's cache of unchanged nodes."));
    rns["run_traced"] = method(py::cpp_function([none, yes](py::args a, py::kwargs k) {
        auto v = parse_args("run_traced", a, k, {{"reg", {}}, {"st", {}}},
                            {{"plan", none}, {"strict", yes}, {"targets", none}, {"breakpoints", none},
                             {"stop_on_error", yes}}, 1);
        return run_traced(v[0], v[1], v[2], quiltra::common::truth(v[3]), v[4], v[5],
                          quiltra::common::truth(v[6]), a[0].attr("_cache"), a[0].attr("_sig"));
    }, "run_traced(self, reg: quiltra.node_editor.schema.NodeRegistry, st: quiltra.node_editor.state.GraphState, *, plan: quiltra.node_editor.compile.GraphCompileResult | None = None, strict: bool = True, targets: typing.Iterable[int] | None = None, breakpoints: typing.Iterable[int] | None = None, stop_on_error: bool = True) -> GraphRunResult\n\n"
       "Like run_graph_traced, with this runner's cache of unchanged nodes."));
    rns["clear_cache"] = method(py::cpp_function([](py::args a, py::kwargs k) {
        parse_args("clear_cache", a, k, {}, {}, 1);
        a[0].attr("_cache").attr("clear")();
        a[0].attr("_sig").attr("clear")();
    }, "clear_cache(self) -> None\n\nForget every cached node output, so the next run computes every node again."));
    py::object dict_type = py::reinterpret_borrow<py::object>((PyObject*)&PyDict_Type);
    quiltra::common::make_record(m, "GraphRunner",
                                 {Field("_cache", "Dict[int, Tuple[Any, Dict[str, Any]]]").factory(dict_type),
                                  Field("_sig", "Dict[int, Any]").factory(dict_type)},
                                 rns, false, false,
                                 "Minimal graph runner with memoization.\n\n"
                                 "Cache key is a per-node fingerprint of (inputs, params).");
}
