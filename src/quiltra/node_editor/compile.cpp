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

// Drops any codes made so far, then codes the ranked ints 0, 1, 2… in ascending order. Repeats
// share the code the first copy got: ranked [7, 2**70, 7] sorts to [7, 7, 2**70], so 7 takes 0 and
// 2**70 takes 1. Ids coded later continue from the count.
void IdCodec::widen(std::vector<py::object> ranked) {
    wide_ = true;
    codes_ = py::dict();
    ints_.clear();
    // The C list API sorts with Python's own comparison. A failed append or sort surfaces as the
    // pending Python error.
    py::list sorted(0);
    for (py::object& i : ranked)
        if (PyList_Append(sorted.ptr(), i.ptr()) < 0) throw py::error_already_set();
    if (PyList_Sort(sorted.ptr()) < 0) throw py::error_already_set();
    for (py::handle i : sorted) wide_code(i);
}

// A non-exact int is keyed by what to_int makes of it, not by the object itself, so two objects
// converting to the same int share one code.
int64_t IdCodec::wide_code(py::handle v) {
    py::object i = PyLong_CheckExact(v.ptr()) ? py::reinterpret_borrow<py::object>(v) : common::to_int(v);
    // A null result with no error set means the int has no code yet. With an error set, the lookup
    // itself failed (hashing or comparing) and that error is raised.
    PyObject* hit = PyDict_GetItemWithError(codes_.ptr(), i.ptr());
    if (hit) return PyLong_AsLongLong(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    // The next code is the number coded so far. Codes therefore stay dense from 0, and ints_[c]
    // gives back the object coded as c.
    const int64_t c = (int64_t)ints_.size();
    py::int_ code(c);
    if (PyDict_SetItem(codes_.ptr(), i.ptr(), code.ptr()) < 0) throw py::error_already_set();
    ints_.push_back(std::move(i));
    return c;
}

// Never assigns a code, unlike code(). A wide codec answers false for an int it has not coded, and
// a narrow one defers wholly to narrow_id.
bool IdCodec::known(py::handle v, int64_t& out) const {
    py::object big;
    if (!wide_) return narrow_id(v, out, big);
    py::object i = PyLong_CheckExact(v.ptr()) ? py::reinterpret_borrow<py::object>(v) : common::to_int(v);
    PyObject* hit = PyDict_GetItemWithError(codes_.ptr(), i.ptr());
    if (!hit) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    out = PyLong_AsLongLong(hit);
    return true;
}

// Narrow codes are the ids themselves, so a fresh int is made. Wide codes index ints_, so `c` must
// be a code this codec handed out.
py::object IdCodec::object(int64_t c) const {
    if (wide_) return ints_[(size_t)c];
    return common::steal_or_throw(PyLong_FromLongLong(c));
}

std::string IdCodec::text(int64_t c) const {
    if (wide_) return py::str(ints_[(size_t)c]);
    return std::to_string(c);
}

namespace {

// The GraphCompileResult and GraphCycleError classes. The module init releases its references into
// these handles, so the classes stay alive for the module's life.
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
    // Other mappings go through items(), each item read as a pair by index.
    for (py::handle kv : py::reinterpret_borrow<py::object>(mapping).attr("items")()) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        f(py::object(t[0]), py::object(t[1]));
    }
}

// A mapping's values in its order. Exact dicts reuse for_items' direct walk; other mappings call
// values().
template <class F>
void for_values(py::handle mapping, F&& f) {
    if (PyDict_CheckExact(mapping.ptr())) {
        for_items(mapping, [&](const py::object&, const py::object& v) { f(v); });
        return;
    }
    for (py::handle v : py::reinterpret_borrow<py::object>(mapping).attr("values")()) f(v);
}

// Where an attribute id leads: the code of the node owning it and the port name, made a str by
// to_str.
struct PortRef {
    int64_t node;
    py::object port;  // str
};
using AttrIndex = IdMap<PortRef>;

// Maps each attribute id of `attrs` (port name to attribute id) to its node and port. On a narrow
// codec, ids.code may throw IdCodec::Wide and leave `idx` half filled; both callers then start
// again with fresh indexes and a wide codec.
void index_side(py::handle attrs, int64_t node_id, AttrIndex& idx, IdCodec& ids) {
    for_items(attrs, [&](const py::object& k, const py::object& v) {
        PortRef r{node_id, to_str(k)};
        idx[ids.code(v)] = std::move(r);  // the last port with an id wins
    });
}

// Outputs and inputs go to separate indexes. A link's start is looked up only among output
// attributes and its end only among input ones, so an id used on both sides is found on the right
// side each time.
void build_attr_index(py::handle st, AttrIndex& out_idx, AttrIndex& in_idx, IdCodec& ids) {
    py::object nodes = common::attr(st, kNodes);
    for_values(nodes, [&](py::handle n) {
        int64_t nid = ids.code(common::attr(n, kId));
        index_side(common::attr(n, kOutAttr), nid, out_idx, ids);
        index_side(common::attr(n, kInAttr), nid, in_idx, ids);
    });
}

// Expects `idx` built from this same `st` with this same codec: each attribute's entry is
// dereferenced unchecked. A repeated attribute id keeps its first place in the dict but, because
// the index kept the last port, holds that last port.
py::dict index_to_dict(const AttrIndex& idx, py::handle st, bool outputs, IdCodec& ids) {
    // Rebuilt in node order so the dictionary's order follows the graph.
    py::dict d;
    for_values(common::attr(st, kNodes), [&](py::handle n) {
        for_items(common::attr(n, outputs ? kOutAttr : kInAttr), [&](const py::object&, const py::object& v) {
            int64_t aid = ids.code(v);
            const PortRef& r = *idx.find(aid);
            d[ids.object(aid)] = py::make_tuple(ids.object(r.node), r.port);
        });
    });
    return d;
}

// Raises KeyError carrying the int the code stands for, as a dict lookup of that missing key
// would.
[[noreturn]] void raise_key(const IdCodec& ids, int64_t id) {
    PyErr_SetObject(PyExc_KeyError, ids.object(id).ptr());
    throw py::error_already_set();
}

// The decimal text of int(v), for a message.
std::string id_text(py::handle v) { return py::str(common::to_int(v)); }

// The node map's keys as ints, for a wide codec to rank. A key that int() refuses is left out:
// the compile meets it where it would have with small ids, and raises there.
std::vector<py::object> key_ints(py::handle nodes) {
    std::vector<py::object> out;
    for (py::handle k : nodes) {
        try {
            out.push_back(common::to_int(k));
        } catch (py::error_already_set& e) {
            // Only Exception subclasses are dropped; KeyboardInterrupt and other BaseExceptions
            // still propagate.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return out;
}

// Equality of two strs, checking identity first. PyUnicode_Compare returns -1 both for "less" and
// for an error, so PyErr_Occurred tells them apart.
bool same_text(PyObject* a, PyObject* b) {
    if (a == b) return true;
    int r = PyUnicode_Compare(a, b);
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r == 0;
}

// A linear search by name keeps ports in first-link order without a map. A port seen for the first
// time is appended with no sources yet.
PortSources& port_entry(NodeInputs& ni, const py::object& port) {
    for (PortSources& p : ni.ports)
        if (same_text(p.port.ptr(), port.ptr())) return p;
    ni.ports.push_back(PortSources{port, {}});
    return ni.ports.back();
}

// int object for an id: the node map's own key when it has that value, else what the code stands for.
py::object id_object(const IdMap<PyObject*>& keys, const IdCodec& ids, int64_t id) {
    PyObject* const* k = keys.find(id);
    if (k) return py::reinterpret_borrow<py::object>(*k);
    return ids.object(id);
}

}  // namespace

namespace {

// compile_plan past the type check, on plan.ids.
void plan_links(py::handle st, py::handle nodes, size_t n_nodes, Plan& plan) {
    // The plan may be a fresh one from a retry after IdCodec::Wide. Everything this function fills
    // lives in `plan` or in locals, so starting over leaves nothing behind from the first pass.
    IdCodec& ids = plan.ids;
    AttrIndex out_idx(n_nodes), in_idx(n_nodes);
    build_attr_index(st, out_idx, in_idx, ids);

    // `keys` holds each node-map key's code, in map order. `key_objs` holds its int object: the
    // key itself when it is an exact int, else the int its code stands for.
    std::vector<int64_t> keys;
    std::vector<py::object> key_objs;
    for (py::handle k : nodes) {
        keys.push_back(ids.code(k));
        key_objs.push_back(PyLong_CheckExact(k.ptr()) ? py::reinterpret_borrow<py::object>(k) : ids.object(keys.back()));
    }
    IdMap<PyObject*> key_of(keys.size());  // borrowed from key_objs
    for (size_t i = 0; i < keys.size(); ++i) key_of.emplace(keys[i], key_objs[i].ptr());

    std::vector<std::pair<int64_t, int64_t>> edges;
    for_values(common::attr(st, kLinks), [&](py::handle l) {
        int64_t s = ids.code(common::attr(l, kStartAttr));
        int64_t e = ids.code(common::attr(l, kEndAttr));
        const PortRef* si = out_idx.find(s);
        const PortRef* ei = in_idx.find(e);
        // A start that is no node's output attribute, or an end that is no node's input attribute,
        // is a ValueError naming the link and both ids, e.g. "Link 7 has unresolved endpoints:
        // start_attr=3, end_attr=9".
        if (!si || !ei) {
            std::string msg = "Link " + id_text(common::attr(l, kId)) + " has unresolved endpoints: start_attr=" +
                              ids.text(s) + ", end_attr=" + ids.text(e);
            throw py::value_error(msg);
        }
        int64_t src = si->node, dst = ei->node;
        // The first link into `dst` gives it the next slot in plan.inputs, keeping destinations in
        // first-link order; later links into it reuse that slot.
        auto [slot, fresh] = plan.slot.emplace(dst, plan.inputs.size());
        if (fresh) plan.inputs.push_back(NodeInputs{dst, {}});
        // Sources pile up per input port in link order, so several links into one port are all
        // kept.
        port_entry(plan.inputs[*slot], ei->port).pairs.emplace_back(src, si->port);
        // The source is checked before the destination. An attribute's node id need not be a key
        // of the node map, and such an id is a KeyError naming it. The partly filled plan is never
        // returned.
        if (!key_of.contains(src)) raise_key(ids, src);
        if (!key_of.contains(dst)) raise_key(ids, dst);
        edges.emplace_back(src, dst);
    });

    // plan_order's returned missing id is not needed here: every edge endpoint has already passed
    // the key_of checks.
    PlanOrder po;
    plan_order(keys, edges, po);
    // GraphCycleError is built with the tuple of cycle ints as its one field and raised as that
    // instance. The tuple ascends by code, which for node keys follows the ints in both codecs.
    if (!po.cycle_nodes.empty()) {
        py::tuple cyc(po.cycle_nodes.size());
        for (size_t i = 0; i < po.cycle_nodes.size(); ++i) cyc[i] = ids.object(po.cycle_nodes[i]);
        PyErr_SetObject(g_cycle_error.ptr(), py::reinterpret_borrow<py::object>(g_cycle_error)(cyc).ptr());
        throw py::error_already_set();
    }
    // order_keys maps each ordered code back to the node map's own key object, or the codec's int
    // when the key was not an exact int.
    plan.order = std::move(po.order);
    plan.order_keys.reserve(plan.order.size());
    for (int64_t id : plan.order) plan.order_keys.push_back(id_object(key_of, ids, id));
}

}  // namespace

// Every node's type is looked up in the registry first, so an unknown type raises as registry_get
// does, before any link is checked.
Plan compile_plan(py::handle reg, py::handle st) {
    py::object nodes = common::attr(st, kNodes);
    for_values(nodes, [&](py::handle n) { registry_get(reg, to_str(common::attr(n, kType))); });

    Py_ssize_t len = PyObject_Length(nodes.ptr());  // a size hint only
    // A mapping without len() still compiles: its error is cleared and the indexes start with no
    // size hint.
    if (len < 0) {
        PyErr_Clear();
        len = 0;
    }
    Plan plan;
    try {
        plan_links(st, nodes, (size_t)len, plan);
    } catch (IdCodec::Wide&) {
        plan = Plan();
        plan.ids.widen(key_ints(nodes));  // ranked, so the order's tie-breaks follow the ids
        plan_links(st, nodes, (size_t)len, plan);
    }
    return plan;
}

// A node's id object is its order key wherever it appears in the order; only a code missing from
// the order falls back to the codec's int.
py::object plan_to_python(const Plan& plan) {
    common::GcPause pause;  // many small containers at once
    IdMap<PyObject*> keys(plan.order.size());
    py::tuple order(plan.order.size());
    // The map borrows pointers from plan.order_keys, which outlive this call.
    for (size_t i = 0; i < plan.order.size(); ++i) {
        order[i] = plan.order_keys[i];
        keys.emplace(plan.order[i], plan.order_keys[i].ptr());
    }
    py::dict inputs;
    for (const NodeInputs& ni : plan.inputs) {
        py::dict ports;
        for (const PortSources& p : ni.ports) {
            py::tuple pairs(p.pairs.size());
            for (size_t i = 0; i < p.pairs.size(); ++i) {
                // PyTuple_SET_ITEM steals the released references, so each slot of the new tuples
                // owns exactly one reference. The plan keeps its own reference to the port str,
                // since a new py::object is made before release.
                PyObject* t = PyTuple_New(2);
                if (!t) throw py::error_already_set();
                PyTuple_SET_ITEM(t, 0, id_object(keys, plan.ids, p.pairs[i].first).release().ptr());
                PyTuple_SET_ITEM(t, 1, py::object(p.pairs[i].second).release().ptr());
                PyTuple_SET_ITEM(pairs.ptr(), (Py_ssize_t)i, t);
            }
            if (PyDict_SetItem(ports.ptr(), p.port.ptr(), pairs.ptr()) < 0) throw py::error_already_set();
        }
        py::object key = id_object(keys, plan.ids, ni.node);
        if (PyDict_SetItem(inputs.ptr(), key.ptr(), ports.ptr()) < 0) throw py::error_already_set();
    }
    // GraphCompileResult(order, inputs), given positionally.
    return py::reinterpret_borrow<py::object>(g_result)(order, inputs);
}

namespace {

// item 0 or 1 of a source pair: the sequence protocol, else the mapping one (pair[i]).
py::object pair_item(py::handle pair, Py_ssize_t i) {
    // An exact tuple long enough is read directly.
    if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) > i)
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), i));
    // Other objects try sequence indexing first. On any failure that error is dropped and pair[i]
    // is tried with an int key, whose error is the one raised.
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
    // Anything but an exact int is refused, bool included, and so is an int past 64 bits. Either
    // refusal sends plan_from_python to its general reading.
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
        // On a refused item, order and order_keys keep what was read so far; plan_from_python
        // clears them.
        if (!exact_id(id, v)) return false;
        plan.order.push_back(v);
        plan.order_keys.push_back(py::reinterpret_borrow<py::object>(id));
    }
    return true;
}

bool inputs_from_exact(py::handle inputs, Plan& plan) {
    if (!PyDict_CheckExact(inputs.ptr())) return false;
    plan.inputs.reserve((size_t)PyDict_GET_SIZE(inputs.ptr()));
    // Any slot map already in `plan` is replaced, sized for the dict.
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
                // A pair needs at least two items, and items past the second are ignored, as in
                // the general reading.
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

namespace {

// A plan read as the caller gave it, before its ids are coded: ints and strs in their order.
struct RawPort {
    py::object port;                                    // str
    std::vector<std::pair<py::object, py::object>> pairs;  // (int, str)
};
struct RawNode {
    py::object node;  // int
    std::vector<RawPort> ports;
};

// True when every id of the raw plan passes narrow_id, so a narrow codec can code them all without
// throwing Wide.
bool all_narrow(const std::vector<py::object>& order, const std::vector<RawNode>& inputs) {
    int64_t c;
    py::object big;
    for (const py::object& i : order)
        if (!narrow_id(i, c, big)) return false;
    for (const RawNode& n : inputs) {
        if (!narrow_id(n.node, c, big)) return false;
        for (const RawPort& p : n.ports)
            for (const auto& pr : p.pairs)
                if (!narrow_id(pr.first, c, big)) return false;
    }
    return true;
}

}  // namespace

// Unlike compile_plan, no retry is needed: the codec's width is chosen once, from all the
// converted ids, before any id is coded. Every id, port and pair is converted first, so a
// conversion that raises does so before coding.
Plan plan_from_python(py::handle plan_obj) {
    Plan plan;
    py::object order = common::attr(plan_obj, kOrder);
    const bool exact_order = order_from_exact(order, plan);
    std::vector<py::object> raw_order;
    if (exact_order) {
        // The order ints are kept aside in case `inputs` is not exact and the general reading has
        // to code them again.
        raw_order = plan.order_keys;
    } else {
        plan.order.clear();
        plan.order_keys.clear();
        if (PyList_CheckExact(order.ptr())) raw_order.reserve((size_t)PyList_GET_SIZE(order.ptr()));
        for_each_item(order, [&](const py::object& id) {
            // Exact ints are kept as they are; anything else becomes what to_int makes of it.
            raw_order.push_back(PyLong_CheckExact(id.ptr()) ? id : py::object(common::to_int(id)));
        });
    }
    py::object inputs = common::attr(plan_obj, kInputs);
    // Both parts exact: the plan read so far is complete and its ids are their own codes.
    if (exact_order && inputs_from_exact(inputs, plan)) return plan;

    std::vector<RawNode> raw;
    for_items(inputs, [&](const py::object& k, const py::object& ports) {
        raw.push_back(RawNode{common::to_int(k), {}});
        for_items(ports, [&](const py::object& port, const py::object& pairs) {
            RawPort& rp = raw.back().ports.emplace_back(RawPort{to_str(port), {}});
            for_each_item(pairs, [&](const py::object& pair) {
                py::object first = pair_item(pair, 0);
                py::object second = pair_item(pair, 1);
                py::object id = common::to_int(first);
                rp.pairs.emplace_back(std::move(id), to_str(second));
            });
        });
    });

    // The exact pass may have half filled inputs and slot, so the plan starts over.
    plan = Plan();
    // Widened with nothing ranked, codes follow first appearance: the order's ids first, then the
    // inputs' nodes and sources.
    if (!all_narrow(raw_order, raw)) plan.ids.widen();
    IdCodec& ids = plan.ids;
    plan.order.reserve(raw_order.size());
    plan.order_keys.reserve(raw_order.size());
    for (py::object& id : raw_order) {
        plan.order.push_back(ids.code(id));
        plan.order_keys.push_back(std::move(id));
    }
    plan.slot = IdMap<size_t>(raw.size());
    for (RawNode& rn : raw) {
        int64_t nid = ids.code(rn.node);
        // Node keys that convert to the same int share one NodeInputs, and their ports merge by
        // name through port_entry.
        auto [slot, fresh] = plan.slot.emplace(nid, plan.inputs.size());
        if (fresh) plan.inputs.push_back(NodeInputs{nid, {}});
        NodeInputs& ni = plan.inputs[*slot];
        for (RawPort& rp : rn.ports) {
            PortSources& ps = port_entry(ni, rp.port);
            for (auto& pr : rp.pairs) ps.pairs.emplace_back(ids.code(pr.first), std::move(pr.second));
        }
    }
    return plan;
}

py::object compile_graph(py::handle reg, py::handle st) { return plan_to_python(compile_plan(reg, st)); }

}  // namespace quiltra::node_editor

QUILTRA_MODULE_INIT(node_editor_compile, m) {
    using namespace quiltra::node_editor;
    using quiltra::common::Field;
    using quiltra::common::method;

    export_typing_names(m);
    // The result record has the two fields order and inputs.
    py::object res = make_value_record(m, "GraphCompileResult",
                                       {Field("order", "Tuple[int, ...]"),
                                        Field("inputs", "Dict[int, Dict[str, Tuple[Tuple[int, str], ...]]]")},
                                       py::dict(), py::tuple(),
                                       "An execution plan: node ids in running order (upstream first), and for each node its linked\n"
                                       "input ports, each with its (source node id, source output port) pairs.");
    // Extra class members for GraphCycleError: a __str__ such as "Graph has cycle(s) involving
    // nodes: [3, 4]".
    py::dict ns;
    ns["__str__"] = method(py::cpp_function([](py::handle self) {
        return py::str("Graph has cycle(s) involving nodes: ") + py::str(py::list(self.attr("cycle_nodes")));
    }, py::name("__str__"), py::arg("self"), "__str__(self) -> str"));
    // Made an Exception subclass so it can be raised and caught as an exception.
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
    // The two attribute indexes as dicts of attribute id to (node id, port), outputs first. It
    // uses the same narrow-then-wide retry as compile_plan, widened with nothing ranked because no
    // order here depends on the codes.
    m.def("_build_attr_index", [](py::args a, py::kwargs k) {
        py::object st = parse_args("_build_attr_index", a, k, {{"st", {}}}, {})[0];
        IdCodec ids;
        AttrIndex out_idx, in_idx;
        try {
            build_attr_index(st, out_idx, in_idx, ids);
        } catch (IdCodec::Wide&) {
            ids.widen();
            out_idx = AttrIndex();
            in_idx = AttrIndex();
            build_attr_index(st, out_idx, in_idx, ids);
        }
        return py::make_tuple(index_to_dict(out_idx, st, true, ids), index_to_dict(in_idx, st, false, ids));
    });
}
