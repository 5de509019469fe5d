// quiltra.node_editor.runtime: run_graph, run_graph_traced, GraphRunner and the run records.
//
// [SECTION] Fingerprints and cache entries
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
#include <string>
#include <unordered_map>

#include "common/errors.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "quiltra/node_editor/compile.hpp"
#include "quiltra/node_editor/runtime_core.hpp"
#include "quiltra/node_editor/schema.hpp"
#include "quiltra/node_editor/state.hpp"

namespace quiltra::node_editor {

using common::Field;
using common::method;

namespace {

py::handle g_compute_error, g_run_info, g_run_result, g_tee, g_stringio, g_entry_cls;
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
// (type name, compute hook, stamp, pinned objects). Returns the flat view
// (fingerprint, type name, compute, stamp, pins) of one of ours, or a null object.
py::object entry_key(PyObject* entry) {
    if (!entry || (PyObject*)Py_TYPE(entry) != g_entry_cls.ptr() || PyTuple_GET_SIZE(entry) != 2 ||
        !PyDict_Check(PyTuple_GET_ITEM(entry, 1)))
        return py::object();
    PyObject* meta = PyObject_GetAttrString(entry, "_meta");
    if (!meta) {
        PyErr_Clear();
        return py::object();
    }
    py::object m = py::reinterpret_steal<py::object>(meta);
    if (!PyTuple_Check(meta) || PyTuple_GET_SIZE(meta) != 4) return py::object();
    return py::make_tuple(py::handle(PyTuple_GET_ITEM(entry, 0)), py::handle(PyTuple_GET_ITEM(meta, 0)),
                          py::handle(PyTuple_GET_ITEM(meta, 1)), py::handle(PyTuple_GET_ITEM(meta, 2)),
                          py::handle(PyTuple_GET_ITEM(meta, 3)));
}

bool same_kind(PyObject* key, py::handle type_str, py::handle compute) {
    return PyTuple_GET_ITEM(key, 2) == compute.ptr() && equal(PyTuple_GET_ITEM(key, 1), type_str);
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

// The meta key of the cached entry for `nid` when that entry was computed by the same kind of
// node from inputs equal to `fp` (else a null handle); `entry` receives the entry.
py::object fresh_key(py::handle cache, py::handle nid, py::handle type_str, py::handle compute, py::handle fp,
                     PyObject** entry) {
    PyObject* e = cache_lookup(cache, nid);
    if (!e) return py::object();
    py::object key = entry_key(e);
    if (!key || !same_kind(key.ptr(), type_str, compute) || !equal(PyTuple_GET_ITEM(key.ptr(), 0), fp))
        return py::object();
    *entry = e;
    return key;
}

py::object store_entry(py::handle cache, py::handle nid, py::object fp, py::handle type_str, py::handle compute,
                       const std::vector<py::object>& pins, const py::dict& out_d) {
    py::object stamp = py::int_(++g_stamp);
    py::object entry = py::reinterpret_borrow<py::object>(g_entry_cls)(py::make_tuple(fp, copy_dict(out_d.ptr())));
    entry.attr("_meta") = py::make_tuple(type_str, compute, stamp, pins_tuple(pins));
    if (PyDict_SetItem(cache.ptr(), nid.ptr(), entry.ptr()) < 0) throw py::error_already_set();
    return stamp;
}

// ---------------------------------------------------------------------------------------
// [SECTION] Plan view
// ---------------------------------------------------------------------------------------

struct PlanView {
    std::vector<int64_t> order;
    SourceMap sources;                             // node -> source ids, link order
    std::unordered_map<int64_t, py::object> ports; // node -> {port: ((src, port), ...)}
};

PlanView view_plan(py::handle plan) {
    PlanView v;
    for (py::handle id : plan.attr("order")) v.order.push_back(to_id(id));
    for (py::handle kv : plan.attr("inputs").attr("items")()) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        int64_t nid = to_id(t[0]);
        std::vector<int64_t>& srcs = v.sources[nid];
        for (py::handle pv : t[1].attr("values")())
            for (py::handle pair : pv) srcs.push_back(to_id(py::reinterpret_borrow<py::object>(pair)[py::int_(0)]));
        v.ports[nid] = py::reinterpret_borrow<py::object>(t[1]);
    }
    return v;
}

std::vector<int64_t> int_elements(py::handle iterable) {
    py::list items = common::new_list(iterable);
    std::vector<int64_t> out;
    for (py::handle x : items)
        if (PyLong_Check(x.ptr())) out.push_back(to_id(x));
    return out;
}

void check_store_arg(py::handle v, const char* name) {
    if (!v.is_none() && !PyDict_CheckExact(v.ptr())) common::raise_arg_type(name, "dict", v);
}

py::object node_at(py::handle st_nodes, int64_t id) {
    py::int_ key(id);
    PyObject* n = PyObject_GetItem(st_nodes.ptr(), key.ptr());
    if (!n) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::value_error("Missing node id=" + std::to_string(id) + " in GraphState");
    }
    return py::reinterpret_steal<py::object>(n);
}

[[noreturn]] void raise_compute_error(int64_t nid, py::handle type_str, const std::string& msg,
                                      PyObject* cause = nullptr) {
    py::object err = py::reinterpret_borrow<py::object>(g_compute_error)(py::int_(nid), type_str, py::str(msg));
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

std::string error_text(py::handle err) {
    std::string name = py::str(type_short_name(err));
    return name + ": " + std::string(py::str(err));
}

// ---------------------------------------------------------------------------------------
// [SECTION] Input gathering
// ---------------------------------------------------------------------------------------

py::object port_schema(py::handle reg, py::handle defn, py::handle type_str, bool dir_in, py::handle name) {
    py::object schema = (PyObject*)Py_TYPE(reg.ptr()) == schema_types().NodeRegistry.ptr()
                            ? defn.attr("schema")
                            : reg.attr("schema")(type_str);
    for (py::handle p : schema.attr(dir_in ? "inputs" : "outputs"))
        if (equal(to_str(p.attr("name")), name)) return py::reinterpret_borrow<py::object>(p);
    return py::none();
}

// Fills `inputs`; returns the empty text or the reason the node cannot run.
std::string gather(py::handle reg, py::handle defn, py::handle type_str, const PlanView& plan, int64_t plan_id,
                   py::handle results, py::dict& inputs) {
    auto it = plan.ports.find(plan_id);
    if (it == plan.ports.end()) return {};
    for (py::handle kv : it->second.attr("items")()) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        py::object port = to_str(t[0]);
        py::object ps = port_schema(reg, defn, type_str, true, port);
        bool multi = !ps.is_none() && common::truth(ps.attr("multiple"));
        py::list vals;
        for (py::handle pair : t[1]) {
            py::object pr = py::reinterpret_borrow<py::object>(pair);
            int64_t sid = to_id(pr[py::int_(0)]);
            py::object sport = to_str(pr[py::int_(1)]);
            py::int_ skey(sid);
            PyObject* outs = PyDict_GetItemWithError(results.ptr(), skey.ptr());
            if (!outs) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return "missing upstream result from node " + std::to_string(sid);
            }
            PyObject* val = PyDict_GetItemWithError(outs, sport.ptr());
            if (!val) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return "upstream node " + std::to_string(sid) + " has no output '" + std::string(py::str(sport)) + "'";
            }
            vals.append(val);
        }
        if (multi)
            inputs[port] = vals;
        else
            inputs[port] = vals.empty() ? py::object(py::none()) : py::object(vals[vals.size() - 1]);
    }
    return {};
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
    py::object lines = fmt(e, py::arg("limit") = 20);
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

py::object run_info(int64_t nid, py::handle type_str, const char* status, double ms = 0.0,
                    py::object error = py::str(""), py::object tb = py::str(""), py::object log = py::str("")) {
    return py::reinterpret_borrow<py::object>(g_run_info)(py::int_(nid), type_str, py::str(status), py::float_(ms),
                                                          error, tb, log);
}

py::object run_result(py::dict outputs, py::dict info, py::object stopped_at = py::none(),
                      const char* reason = "") {
    return py::reinterpret_borrow<py::object>(g_run_result)(outputs, info, stopped_at, py::str(reason));
}

py::object plan_or_compile(py::handle reg, py::handle st, py::handle plan) {
    return plan.is_none() ? compile_graph(reg, st) : py::reinterpret_borrow<py::object>(plan);
}

py::object compute_of(py::handle defn) { return defn.attr("compute"); }

// ---------------------------------------------------------------------------------------
// [SECTION] Plain run
// ---------------------------------------------------------------------------------------

py::dict run_plain(py::handle reg, py::handle st, py::handle plan_arg, bool strict, py::handle targets,
                   py::handle cache_arg) {
    check_store_arg(cache_arg, "_cache");
    py::object plan = plan_or_compile(reg, st, plan_arg);
    py::handle cache = cache_arg.is_none() ? py::handle() : cache_arg;
    py::dict results;
    PlanView pv = view_plan(plan);
    IdSet want;
    bool have_want = !targets.is_none();
    if (have_want) want = wanted_closure(int_elements(targets), pv.sources);
    std::vector<int64_t> run = run_order(pv.order, have_want ? &want : nullptr);
    IdSet needed = consumer_sources(run, pv.sources, false);
    py::object nodes = st.attr("nodes");

    for (int64_t id : run) {
        py::object node = node_at(nodes, id);
        py::object type_str = to_str(node.attr("type"));
        py::object defn = registry_get(reg, type_str);
        int64_t nid = to_id(node.attr("id"));
        py::int_ nkey(nid);
        py::object compute = compute_of(defn);
        if (compute.is_none()) {
            if (!strict && !needed.count(nid)) {
                results[nkey] = py::dict();
                continue;
            }
            raise_compute_error(nid, type_str, "missing compute() implementation");
        }
        py::dict inputs;
        std::string skip = gather(reg, defn, type_str, pv, id, results, inputs);
        if (!skip.empty()) raise_compute_error(nid, type_str, skip);
        std::vector<py::object> pins;
        py::object fp = fingerprint(py::make_tuple(inputs, node.attr("params")), &pins);
        PyObject* e = nullptr;
        if (fresh_key(cache, nkey, type_str, compute, fp, &e)) {
            results[nkey] = copy_dict(PyTuple_GET_ITEM(e, 1));
            continue;
        }
        py::object out;
        try {
            out = compute(node, inputs);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::object err = caught(e);
            raise_compute_error(nid, type_str, error_text(err), err.ptr());
        }
        if (!PyDict_Check(out.ptr())) raise_compute_error(nid, type_str, "compute() must return a dict of outputs");
        py::dict out_d = copy_dict(out.ptr());
        results[nkey] = out_d;
        if (cache) store_entry(cache, nkey, fp, type_str, compute, pins, out_d);
    }
    return results;
}

// ---------------------------------------------------------------------------------------
// [SECTION] Traced run
// ---------------------------------------------------------------------------------------

struct NodeSig {
    py::object sig;                    // fingerprint of (type, params, wiring)
    std::vector<py::object> pins;      // identity-keyed objects inside it
};

// What the signature store holds per node: (signature, own entry stamp, upstream stamps, pins).
py::tuple sig_record(const NodeSig& s, py::handle own_stamp, const py::tuple& upstream) {
    return py::make_tuple(s.sig, own_stamp, upstream, pins_tuple(s.pins));
}

py::object run_traced(py::handle reg, py::handle st, py::handle plan_arg, bool strict, py::handle targets,
                      py::handle breakpoints, bool stop_on_error, py::handle cache_arg, py::handle sig_arg) {
    check_store_arg(cache_arg, "_cache");
    check_store_arg(sig_arg, "_sig");
    py::object plan = plan_or_compile(reg, st, plan_arg);
    IdSet bp;
    if (!breakpoints.is_none())
        for (int64_t b : int_elements(breakpoints)) bp.insert(b);
    py::dict outputs, info;
    py::handle cache = cache_arg.is_none() ? py::handle() : cache_arg;
    py::handle sigs = sig_arg.is_none() ? py::handle() : sig_arg;
    py::object nodes = st.attr("nodes");

    // Pruning: entries of nodes that left the graph (by key or by their own id).
    if (cache || sigs) {
        IdSet alive;
        for (py::handle kv : nodes.attr("items")()) {
            py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
            alive.insert(to_id(t[0]));
            alive.insert(to_id(t[1].attr("id")));
        }
        for (py::handle store : {cache, sigs}) {
            if (!store) continue;
            py::list keys = py::reinterpret_steal<py::list>(PyDict_Keys(store.ptr()));
            for (py::handle k : keys) {
                int64_t id = to_id(k);
                if (alive.count(id)) continue;
                py::int_ ik(id);
                if (PyDict_DelItem(store.ptr(), ik.ptr()) < 0) PyErr_Clear();
            }
        }
    }

    PlanView pv = view_plan(plan);
    IdSet want;
    bool have_want = !targets.is_none();
    if (have_want) want = wanted_closure(int_elements(targets), pv.sources);
    std::vector<int64_t> order = run_order(pv.order, have_want ? &want : nullptr);
    IdSet order_set(order.begin(), order.end());
    IdSet needed = consumer_sources(order, pv.sources, true);

    // Signature pass: nothing is stored yet; see the file comment.
    IdSet dirty;
    std::unordered_map<int64_t, NodeSig> cur;
    if (!sigs) {
        dirty = order_set;
    } else {
        py::dict empty;
        for (int64_t id : order) {
            py::int_ key(id);
            PyObject* n = PyObject_GetItem(nodes.ptr(), key.ptr());
            if (!n) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
                PyErr_Clear();
                continue;
            }
            py::object node = py::reinterpret_steal<py::object>(n);
            auto pit = pv.ports.find(id);
            py::object wiring = pit == pv.ports.end() ? py::object(empty) : pit->second;
            NodeSig s;
            s.sig = fingerprint(py::make_tuple(to_str(node.attr("type")), node.attr("params"), wiring), &s.pins);
            PyObject* prev = PyDict_GetItemWithError(sigs.ptr(), key.ptr());
            if (!prev && PyErr_Occurred()) throw py::error_already_set();
            bool same = prev && PyTuple_Check(prev) && PyTuple_GET_SIZE(prev) == 4 &&
                        equal(PyTuple_GET_ITEM(prev, 0), s.sig);
            if (!same || !cache_lookup(cache, key)) dirty.insert(id);
            cur.emplace(id, std::move(s));
        }
        propagate_dirty(order, pv.sources, dirty);
    }

    // Stamp of the cache entry each node's outputs came from in this run.
    std::unordered_map<int64_t, py::object> served;
    auto upstream_stamps = [&](int64_t plan_id) {
        auto it = pv.sources.find(plan_id);
        if (it == pv.sources.end()) return py::tuple();
        py::tuple t(it->second.size());
        for (size_t i = 0; i < it->second.size(); ++i) {
            auto s = served.find(it->second[i]);
            t[i] = s == served.end() ? py::object(py::none()) : s->second;
        }
        return t;
    };
    auto record = [&](int64_t plan_id, py::handle stamp) {
        if (!sigs) return;
        auto it = cur.find(plan_id);
        if (it == cur.end()) return;
        py::int_ key(plan_id);
        PyDict_SetItem(sigs.ptr(), key.ptr(), sig_record(it->second, stamp, upstream_stamps(plan_id)).ptr());
    };
    auto forget = [&](int64_t plan_id) {
        if (!sigs) return;
        py::int_ key(plan_id);
        if (PyDict_DelItem(sigs.ptr(), key.ptr()) < 0) PyErr_Clear();
    };
    auto node_failed = [&](int64_t plan_id, int64_t nid, py::object rec) -> bool {
        py::int_ nkey(nid);
        outputs[nkey] = py::dict();
        info[nkey] = rec;
        forget(plan_id);
        return stop_on_error;
    };

    for (int64_t id : order) {
        if (bp.count(id)) return run_result(outputs, info, py::int_(id), "breakpoint");
        py::object node = node_at(nodes, id);
        py::object type_str = to_str(node.attr("type"));
        py::object defn = registry_get(reg, type_str);
        int64_t nid = to_id(node.attr("id"));
        py::int_ nkey(nid);
        py::object compute = compute_of(defn);

        // Clean-node shortcut: same signature, and the entry was built from exactly the
        // upstream entries this run served.
        if (!dirty.count(id) && cache) {
            PyObject* e = cache_lookup(cache, nkey);
            py::object key_view = entry_key(e);
            PyObject* key = key_view ? key_view.ptr() : nullptr;
            PyObject* prev = PyDict_GetItemWithError(sigs.ptr(), py::int_(id).ptr());
            if (!prev && PyErr_Occurred()) throw py::error_already_set();
            if (key && prev && PyTuple_Check(prev) && PyTuple_GET_SIZE(prev) == 4 &&
                same_kind(key, type_str, compute)) {
                PyObject* own = PyTuple_GET_ITEM(prev, 1);
                py::tuple up = upstream_stamps(id);
                bool upstream_known = true;
                for (py::handle s : up) upstream_known = upstream_known && !s.is_none();
                if (own != Py_None && upstream_known && equal(own, PyTuple_GET_ITEM(key, 3)) &&
                    equal(PyTuple_GET_ITEM(prev, 2), up)) {
                    outputs[nkey] = copy_dict(PyTuple_GET_ITEM(e, 1));
                    info[nkey] = run_info(nid, type_str, "cached");
                    served[id] = py::reinterpret_borrow<py::object>(own);
                    continue;
                }
            }
        }

        py::dict inputs;
        std::string skip = gather(reg, defn, type_str, pv, id, outputs, inputs);
        if (!skip.empty()) {
            node_failed(id, nid, run_info(nid, type_str, "skipped", 0.0, py::str(skip)));
            continue;
        }
        if (compute.is_none()) {
            if (!strict && !needed.count(nid)) {
                node_failed(id, nid, run_info(nid, type_str, "skipped"));
                continue;
            }
            if (node_failed(id, nid, run_info(nid, type_str, "error", 0.0, py::str("missing compute() implementation"))))
                return run_result(outputs, info, nkey, "error");
            continue;
        }

        std::vector<py::object> pins;
        py::object fp = fingerprint(py::make_tuple(inputs, node.attr("params")), &pins);
        PyObject* e = nullptr;
        if (py::object key = fresh_key(cache, nkey, type_str, compute, fp, &e)) {
            outputs[nkey] = copy_dict(PyTuple_GET_ITEM(e, 1));
            info[nkey] = run_info(nid, type_str, "cached");
            py::object stamp = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(key.ptr(), 3));
            served[id] = stamp;
            record(id, stamp);
            continue;
        }

        double t0 = now_ms();
        py::object buf = py::reinterpret_borrow<py::object>(g_stringio)();
        py::object tee_cls = py::reinterpret_borrow<py::object>(g_tee);
        py::object tee_out = tee_cls(current_stream("stdout"), buf);
        py::object tee_err = tee_cls(current_stream("stderr"), buf);
        py::object out;
        try {
            Redirect redirect(tee_out, tee_err);
            out = compute(node, inputs);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            double ms = now_ms() - t0;
            py::object err = caught(e);
            py::object log = clip_log(buf.attr("getvalue")());
            if (node_failed(id, nid,
                            run_info(nid, type_str, "error", ms, py::str(error_text(err)), traceback_text(err), log)))
                return run_result(outputs, info, nkey, "error");
            continue;
        }
        double ms = now_ms() - t0;
        py::object log = clip_log(buf.attr("getvalue")());
        if (!PyDict_Check(out.ptr())) {
            if (node_failed(id, nid,
                            run_info(nid, type_str, "error", ms, py::str("compute() must return a dict of outputs"),
                                     py::str(""), log)))
                return run_result(outputs, info, nkey, "error");
            continue;
        }
        py::dict out_d = copy_dict(out.ptr());
        outputs[nkey] = out_d;
        info[nkey] = run_info(nid, type_str, "ok", ms, py::str(""), py::str(""), log);
        if (cache) {
            py::object stamp = store_entry(cache, nkey, fp, type_str, compute, pins, out_d);
            served[id] = stamp;
            record(id, stamp);
        } else {
            record(id, py::none());
        }
    }
    return run_result(outputs, info);
}

}  // namespace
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
    }));
    g_compute_error = make_value_record(m, "NodeComputeError",
                                        {Field("node_id", "int"), Field("node_type", "str"), Field("message", "str")},
                                        ens, exc_base)
                          .release();
    py::str empty("");
    g_run_info = make_value_record(m, "NodeRunInfo",
                                   {Field("node_id", "int"), Field("node_type", "str"), Field("status", "str"),
                                    Field("time_ms", "float").def(py::float_(0.0)), Field("error", "str").def(empty),
                                    Field("traceback", "str").def(empty), Field("log", "str").def(empty)})
                     .release();
    g_run_result = make_value_record(m, "GraphRunResult",
                                     {Field("outputs", "Dict[int, Dict[str, Any]]"),
                                      Field("info", "Dict[int, NodeRunInfo]"),
                                      Field("stopped_at", "Optional[int]").def(py::none()),
                                      Field("stopped_reason", "str").def(empty)})
                       .release();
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
    });
    m.def("run_graph_traced", [none, yes](py::args a, py::kwargs k) {
        auto v = parse_args("run_graph_traced", a, k, {{"reg", {}}, {"st", {}}},
                            {{"plan", none}, {"strict", yes}, {"targets", none}, {"breakpoints", none},
                             {"stop_on_error", yes}, {"_cache", none}, {"_sig", none}});
        return run_traced(v[0], v[1], v[2], quiltra::common::truth(v[3]), v[4], v[5],
                          quiltra::common::truth(v[6]), v[7], v[8]);
    });

    py::dict rns;
    rns["run"] = method(py::cpp_function([none, yes](py::args a, py::kwargs k) {
        auto v = parse_args("run", a, k, {{"reg", {}}, {"st", {}}}, {{"plan", none}, {"strict", yes}, {"targets", none}}, 1);
        return run_plain(v[0], v[1], v[2], quiltra::common::truth(v[3]), v[4], a[0].attr("_cache"));
    }));
    rns["run_traced"] = method(py::cpp_function([none, yes](py::args a, py::kwargs k) {
        auto v = parse_args("run_traced", a, k, {{"reg", {}}, {"st", {}}},
                            {{"plan", none}, {"strict", yes}, {"targets", none}, {"breakpoints", none},
                             {"stop_on_error", yes}}, 1);
        return run_traced(v[0], v[1], v[2], quiltra::common::truth(v[3]), v[4], v[5],
                          quiltra::common::truth(v[6]), a[0].attr("_cache"), a[0].attr("_sig"));
    }));
    rns["clear_cache"] = method(py::cpp_function([](py::args a, py::kwargs k) {
        parse_args("clear_cache", a, k, {}, {}, 1);
        a[0].attr("_cache").attr("clear")();
        a[0].attr("_sig").attr("clear")();
    }));
    py::object dict_type = py::reinterpret_borrow<py::object>((PyObject*)&PyDict_Type);
    quiltra::common::make_record(m, "GraphRunner",
                                 {Field("_cache", "Dict[int, Tuple[Any, Dict[str, Any]]]").factory(dict_type),
                                  Field("_sig", "Dict[int, Any]").factory(dict_type)},
                                 rns, false, false,
                                 "Minimal graph runner with memoization.\n\n"
                                 "Cache key is a per-node fingerprint of (inputs, params).");
}
