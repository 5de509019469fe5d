// quiltra.node_editor.widget: the schema-driven node graph editor NodeGraphEditor.
//
// This file holds the class declaration and the state core: state keys, registry with the
// built-in node types, graph, undo history and status line, node allocation and the attribute
// index, selection, recent and favourite node types, and the preview texture cache. It is the
// bottom of the editor's files and uses none of them; the canvas, editing commands, side panels
// and run tabs attach their methods from their own files, and widget_module.cpp assembles the
// class (see widget_support.hpp for the order of the files).
//
// Index
//  [SECTION] Interned names and bound module objects
//  [SECTION] Small helpers
//  [SECTION] Normalisers of binding results
//  [SECTION] Context access
//  [SECTION] State keys
//  [SECTION] Registry and built-in node types
//  [SECTION] Graph, undo history and status line
//  [SECTION] Node allocation and the attribute index
//  [SECTION] Selection
//  [SECTION] Recent and favourite node types
//  [SECTION] Preview texture cache and view toggles
//  [SECTION] Class assembly
//  [SECTION] Core of the module init
#include "quiltra/node_editor/widget.hpp"

#include <imgui.h>
#include <imnodes.h>

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <stdexcept>
#include <vector>

#include "common/errors.hpp"
#include "common/hot.hpp"
#include "common/pyops.hpp"
#include "common/record.hpp"
#include "quiltra/fenced_call.hpp"
#include "quiltra/node_editor/canvas_ids.hpp"
#include "quiltra/node_editor/history.hpp"
#include "quiltra/node_editor/schema.hpp"
#include "quiltra/node_editor/state.hpp"
#include "quiltra/widgets/instances.hpp"
#include "quiltra/node_editor/canvas_cull.hpp"
#include "standins/imgui/binding.hpp"

namespace py = pybind11;

namespace quiltra::node_editor::editor {

namespace cm = quiltra::common;
using cm::to_float;
using cm::to_int;
using cm::to_str;
using cm::truth;

const char* const kClipboardKind = "quiltra.node_editor.clipboard.v1";

//-----------------------------------------------------------------------------
// [SECTION] Interned names and bound module objects
//-----------------------------------------------------------------------------

namespace {

// Leaked on purpose: the class and its methods outlive any C++ static destructor order.
Names* g_names = nullptr;
Bound* g_bound = nullptr;

py::object intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

void make_names() {
    g_names = new Names();
    Names& n = *g_names;
    n.title = intern("title"); n.size = intern("size"); n.registry = intern("registry");
    n.state_key = intern("state_key"); n.show_toolbar = intern("show_toolbar");
    n.show_inspector = intern("show_inspector");
    n.param_buffers = intern("_param_buffers"); n.hover_used_tex_keys = intern("_hover_used_tex_keys");
    n.attr_in_idx = intern("_attr_in_idx"); n.attr_out_idx = intern("_attr_out_idx");
    n.imgui = intern("imgui"); n.theme = intern("theme"); n.entity = intern("entity"); n.state = intern("state");
    n.actions = intern("actions"); n.request_redraw = intern("request_redraw");
    n.imnodes = intern("imnodes"); n.implot = intern("implot");
    n.nodes = intern("nodes"); n.links = intern("links"); n.next_node_id = intern("next_node_id");
    n.next_attr_id = intern("next_attr_id"); n.next_link_id = intern("next_link_id");
    n.id = intern("id"); n.type = intern("type"); n.label = intern("label"); n.pos = intern("pos");
    n.in_attr = intern("in_attr"); n.out_attr = intern("out_attr"); n.params = intern("params");
    n.start_attr = intern("start_attr"); n.end_attr = intern("end_attr");
    n.schema = intern("schema"); n.on_create = intern("on_create"); n.inputs = intern("inputs");
    n.outputs = intern("outputs"); n.name = intern("name"); n.dtype = intern("dtype");
    n.default_ = intern("default"); n.role = intern("role"); n.category = intern("category");
    n.current = intern("current");
    n.tex = intern("tex"); n.w = intern("w"); n.h = intern("h"); n.c = intern("c"); n.fp = intern("fp");
    n.src = intern("src");
    n.s_in = intern("in"); n.s_out = intern("out"); n.s_empty = intern(""); n.s_hover_prefix = intern("hover:");
}

}  // namespace

const Names& names() { return *g_names; }
const Bound& bound() { return *g_bound; }

//-----------------------------------------------------------------------------
// [SECTION] Small helpers
//-----------------------------------------------------------------------------

namespace {

py::object getattr_(py::handle o, py::handle name) {
    PyObject* v = PyObject_GetAttr(o.ptr(), name.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

void setattr_(py::handle o, py::handle name, py::handle v) {
    if (PyObject_SetAttr(o.ptr(), name.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

// getattr that treats any failure as absence (the binding-result probes).
py::object probe_attr(py::handle o, py::handle name) {
    PyObject* v = PyObject_GetAttr(o.ptr(), name.ptr());
    if (!v) {
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(v);
}

bool isinstance_(py::handle o, py::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object call_method0(py::handle o, const char* name) {
    PyObject* r = PyObject_CallMethod(o.ptr(), name, nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// items() of a mapping as a list of (key, value) pairs; a real dict walks without a copy.
template <class F>
void for_items(py::handle mapping, F&& fn) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        // The callback may not change the dict; a snapshot is taken where it could.
        while (PyDict_Next(mapping.ptr(), &pos, &k, &v)) fn(py::handle(k), py::handle(v));
        return;
    }
    py::object items = call_method0(mapping, "items");
    for (py::handle kv : items) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        fn(t[0], t[1]);
    }
}

template <class F>
void for_values(py::handle mapping, F&& fn) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(mapping.ptr(), &pos, &k, &v)) fn(py::handle(v));
        return;
    }
    py::object values = call_method0(mapping, "values");
    for (py::handle v : values) fn(v);
}

// int(x) kept as the same object when it already is an exact int.
py::object as_int(py::handle v) {
    if (PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    return to_int(v);
}

py::object as_str(py::handle v) {
    if (PyUnicode_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    return to_str(v);
}

// A value that a snapshot may share with the live graph without risk: immutable scalars.
bool immutable_scalar(py::handle v) {
    PyObject* o = v.ptr();
    return o == Py_None || PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
           PyBool_Check(o) || PyBytes_CheckExact(o);
}

// Whether values of a type are kept in snapshots by identity (shared with the graph) rather
// than copied. A copy is only worth its keep when the history can tell it from a changed value:
// a type without value equality (object's own ==, or an == whose result has no truth value, or
// one under which a copy differs from its original) would make every commit look like a change.
// Buffer types (arrays) are copied and compared by content. Decided once per type, on its first
// value; a value that cannot be copied at all (a lock, a handle) is shared too.
bool kept_by_identity(py::handle v) {
    PyTypeObject* t = Py_TYPE(v.ptr());
    if (t->tp_richcompare == PyBaseObject_Type.tp_richcompare) return true;
    if (t->tp_as_buffer && t->tp_as_buffer->bf_getbuffer) return false;
    static auto* verdicts = new std::unordered_map<PyTypeObject*, bool>();  // types kept alive below
    auto it = verdicts->find(t);
    if (it != verdicts->end()) return it->second;
    bool identity = true;
    try {
        py::object copy = bound().deepcopy(v);
        PyObject* r = PyObject_RichCompare(copy.ptr(), v.ptr(), Py_EQ);
        const int truth = r ? PyObject_IsTrue(r) : -1;
        Py_XDECREF(r);
        if (truth < 0) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
        }
        identity = truth != 1;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    Py_INCREF(t);
    verdicts->emplace(t, identity);
    return identity;
}

// The copies made for one snapshot (or one restored graph), by the object copied: the
// containers copied here and the values copy.deepcopy copies share it, so one object held in
// two places (two params, two nodes, or inside a value deepcopy copies) gets one copy. The
// deepcopy memo (a dict by id) is made on the first deepcopy, from the copies made so far.
class SnapshotMemo {
public:
    explicit SnapshotMemo(py::handle prev = py::handle()) : prev_(prev) {}

    PyObject* find(PyObject* o) const {  // borrowed, or null
        auto it = copies_.find(o);
        if (it != copies_.end()) return it->second.ptr();
        if (!deep_) return nullptr;
        py::object id = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(o));
        PyObject* c = id ? PyDict_GetItemWithError(deep_.ptr(), id.ptr()) : nullptr;
        if (!c && PyErr_Occurred()) throw py::error_already_set();
        return c;
    }
    void add(PyObject* o, py::handle copy) {
        copies_.emplace(o, py::reinterpret_borrow<py::object>(copy));
        if (deep_) set_id(o, copy);
    }
    py::object& deep() {
        if (!deep_) {
            deep_ = py::dict();
            for (auto& [o, c] : copies_) set_id(o, c);
        }
        return deep_;
    }
    // The params of the node `id` in the previous snapshot, or null.
    PyObject* prior_params(PyObject* id) {
        if (!prior_) {
            prior_ = py::dict();
            PyObject* nodes = prev_ && PyDict_Check(prev_.ptr()) ? PyDict_GetItemString(prev_.ptr(), "nodes") : nullptr;
            if (nodes && PyList_Check(nodes))
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(nodes); ++i) {
                    PyObject* e = PyList_GET_ITEM(nodes, i);
                    PyObject* nid = PyDict_Check(e) ? PyDict_GetItemString(e, "id") : nullptr;
                    PyObject* params = nid ? PyDict_GetItemString(e, "params") : nullptr;
                    if (params && PyLong_CheckExact(nid) && PyDict_SetItem(prior_.ptr(), nid, params) < 0)
                        throw py::error_already_set();
                }
        }
        PyObject* params = PyLong_CheckExact(id) ? PyDict_GetItemWithError(prior_.ptr(), id) : nullptr;
        if (!params && PyErr_Occurred()) throw py::error_already_set();
        return params;
    }
    // `stored` stands for `o` in this snapshot, unless it stands for another value already.
    bool claim(PyObject* stored, PyObject* o) { return claimed_.emplace(stored, o).first->second == o; }
    bool has_prev() const { return prev_ && !prev_.is_none(); }

private:
    void set_id(PyObject* o, py::handle copy) {
        py::object id = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(o));
        if (!id || PyDict_SetItem(deep_.ptr(), id.ptr(), copy.ptr()) < 0) throw py::error_already_set();
    }
    std::unordered_map<PyObject*, py::object> copies_;
    std::unordered_map<PyObject*, PyObject*> claimed_;
    py::object deep_, prior_;  // made on first use
    py::handle prev_;
};

// Where a value sits in its node's params (a key or an index under its parent), to find the
// value at the same place in the previous snapshot; read only for values deepcopy would copy.
struct ParamPath {
    const ParamPath* up;
    PyObject* key;         // a dict key, the node id at the root, or null for an index
    Py_ssize_t index;
};

PyObject* at_path(const ParamPath* p, SnapshotMemo& memo) {  // borrowed, or null
    if (!p) return nullptr;
    if (!p->up) return memo.prior_params(p->key);
    PyObject* parent = at_path(p->up, memo);
    if (!parent) return nullptr;
    if (p->key) {
        if (!PyDict_CheckExact(parent)) return nullptr;
        PyObject* v = PyDict_GetItemWithError(parent, p->key);
        if (!v) PyErr_Clear();
        return v;
    }
    if (!PyList_CheckExact(parent) && !PyTuple_CheckExact(parent)) return nullptr;
    return p->index < PySequence_Fast_GET_SIZE(parent) ? PySequence_Fast_GET_ITEM(parent, p->index) : nullptr;
}

// A snapshot's own copy of a parameter value: lists, dicts, sets and tuples are copied level by
// level, immutable scalars and identity-kept values are shared, anything else is deep-copied;
// where the copy of an array is the copy at the same place in the previous snapshot byte for
// byte, that one is taken again, so that an unchanged array costs an undo step nothing.
py::object snapshot_value(py::handle v, SnapshotMemo& memo, const ParamPath* path) {
    PyObject* o = v.ptr();
    if (immutable_scalar(v)) return py::reinterpret_borrow<py::object>(v);
    if (PyObject* seen = memo.find(o)) return py::reinterpret_borrow<py::object>(seen);
    const bool dict = PyDict_CheckExact(o), list = PyList_CheckExact(o), tuple = PyTuple_CheckExact(o),
               set = PySet_CheckExact(o);
    if (dict || list || tuple || set) {
        if (Py_EnterRecursiveCall(" in a snapshot copy")) throw py::error_already_set();
        struct Leave {
            ~Leave() { Py_LeaveRecursiveCall(); }
        } leave;
        if (dict) {
            py::dict out;
            memo.add(o, out);
            PyObject *k, *val;
            Py_ssize_t pos = 0;
            while (PyDict_Next(o, &pos, &k, &val)) {
                const ParamPath here{path, k, 0};
                py::object c = snapshot_value(val, memo, path ? &here : nullptr);
                if (PyDict_SetItem(out.ptr(), k, c.ptr()) < 0) throw py::error_already_set();
            }
            return std::move(out);
        }
        if (set) {
            py::set out;
            memo.add(o, out);
            for (py::handle item : py::reinterpret_borrow<py::set>(v))
                if (PySet_Add(out.ptr(), snapshot_value(item, memo, nullptr).ptr()) < 0) throw py::error_already_set();
            return std::move(out);
        }
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        py::list out(n);
        if (list) memo.add(o, out);
        for (Py_ssize_t i = 0; i < n; ++i) {
            const ParamPath here{path, nullptr, i};
            out[i] = snapshot_value(PySequence_Fast_GET_ITEM(o, i), memo, path ? &here : nullptr);
        }
        if (list) return std::move(out);
        // Its items met the tuple again (through a list): that copy stands, as in deepcopy.
        if (PyObject* seen = memo.find(o)) return py::reinterpret_borrow<py::object>(seen);
        py::object t = py::reinterpret_steal<py::object>(PyList_AsTuple(out.ptr()));
        if (!t) throw py::error_already_set();
        memo.add(o, t);
        return t;
    }
    if (kept_by_identity(v)) {
        memo.add(o, v);  // so that a value deepcopy copies keeps it too
        return py::reinterpret_borrow<py::object>(v);
    }
    py::object out;
    try {
        out = bound().deepcopy(v, memo.deep());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        out = py::reinterpret_borrow<py::object>(v);  // cannot be copied: shared
    }
    // The previous copy at this place, where the new one is the same but for its identity.
    // Never the live value itself: a previous snapshot set by hand may hold that.
    PyObject* stored = memo.has_prev() && out.ptr() != o && PyObject_CheckBuffer(out.ptr()) ? at_path(path, memo) : nullptr;
    if (stored && stored != o && same_buffer_copy(out, stored) && memo.claim(stored, o))
        out = py::reinterpret_borrow<py::object>(stored);
    memo.add(o, out);
    return out;
}

// Replaces, in place, every mutable value of a params dict by a snapshot copy, so that a
// snapshot and the graph it was taken from (or restored into) never share a list or dict.
// `id`: the node's id, to find its params in the previous snapshot (none: copy anew).
void detach_params(py::handle params, SnapshotMemo& memo, PyObject* id = nullptr) {
    if (!PyDict_Check(params.ptr())) return;
    std::vector<std::pair<py::object, py::object>> repl;
    const ParamPath root{nullptr, id, 0};
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(params.ptr(), &pos, &k, &v)) {
        if (immutable_scalar(v)) continue;
        const ParamPath here{&root, k, 0};
        py::object c = snapshot_value(v, memo, id ? &here : nullptr);
        if (c.ptr() != v) repl.emplace_back(py::reinterpret_borrow<py::object>(k), std::move(c));
    }
    for (auto& kv : repl)
        if (PyDict_SetItem(params.ptr(), kv.first.ptr(), kv.second.ptr()) < 0) throw py::error_already_set();
}

// A snapshot of the graph that shares no mutable parameter value with it. `prev`: the
// history's current snapshot, whose array copies are taken again where they are unchanged.
py::dict snapshot_of(py::handle st, py::handle prev = py::handle()) {
    py::dict snap = graph_to_dict(st);
    PyObject* nodes = PyDict_GetItemString(snap.ptr(), "nodes");
    if (nodes && PyList_Check(nodes)) {
        SnapshotMemo memo(prev);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(nodes); ++i) {
            PyObject* e = PyList_GET_ITEM(nodes, i);
            if (!PyDict_Check(e)) continue;
            PyObject* params = PyDict_GetItemString(e, "params");
            PyObject* id = PyDict_GetItemString(e, "id");
            if (params) detach_params(params, memo, id && PyLong_CheckExact(id) ? id : nullptr);
        }
    }
    return snap;
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Normalisers of binding results
//-----------------------------------------------------------------------------

namespace {

double fl(py::handle v) { return PyFloat_AS_DOUBLE(to_float(v).ptr()); }

py::object index(py::handle v, Py_ssize_t i) {
    py::object k = py::int_(i);
    PyObject* r = PyObject_GetItem(v.ptr(), k.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace

std::pair<double, double> vec2_xy(py::handle v) {
    if (v.is_none()) return {0.0, 0.0};
    static PyObject* nx = PyUnicode_InternFromString("x");
    static PyObject* ny = PyUnicode_InternFromString("y");
    if (probe_attr(v, nx) && probe_attr(v, ny)) return {fl(getattr_(v, nx)), fl(getattr_(v, ny))};
    py::object a = index(v, 0);
    py::object b = index(v, 1);
    return {fl(a), fl(b)};
}

std::array<double, 4> vec4_rgba(py::handle v) {
    if (v.is_none()) return {0.0, 0.0, 0.0, 0.0};
    static PyObject* n[4] = {PyUnicode_InternFromString("x"), PyUnicode_InternFromString("y"),
                             PyUnicode_InternFromString("z"), PyUnicode_InternFromString("w")};
    bool all = true;
    for (PyObject* name : n) {
        if (!probe_attr(v, name)) {
            all = false;
            break;
        }
    }
    std::array<double, 4> out{};
    if (all) {
        for (int i = 0; i < 4; ++i) out[i] = fl(getattr_(v, n[i]));
        return out;
    }
    py::object e[4] = {index(v, 0), index(v, 1), index(v, 2), index(v, 3)};
    for (int i = 0; i < 4; ++i) out[i] = fl(e[i]);
    return out;
}

bool imgui_bool(py::handle v) {
    if (PyTuple_Check(v.ptr())) {
        if (PyTuple_GET_SIZE(v.ptr()) == 0) {
            PyErr_SetString(PyExc_IndexError, "tuple index out of range");
            throw py::error_already_set();
        }
        return truth(PyTuple_GET_ITEM(v.ptr(), 0));
    }
    return truth(v);
}

//-----------------------------------------------------------------------------
// [SECTION] Context access
//-----------------------------------------------------------------------------

py::object ctx_state(py::handle ctx) { return getattr_(ctx, names().state); }
py::object ctx_imgui(py::handle ctx) { return getattr_(ctx, names().imgui); }

void request_redraw(py::handle ctx) {
    py::object actions = getattr_(ctx, names().actions);
    if (actions.is_none()) return;
    getattr_(actions, names().request_redraw)();
}

py::object sget(py::handle state, py::handle key, py::handle fallback) {
    if (PyDict_Check(state.ptr())) {
        PyObject* v = PyDict_GetItemWithError(state.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    return state.attr("get")(key, fallback);
}

void sset(py::handle state, py::handle key, py::handle value) {
    if (PyObject_SetItem(state.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

void sdiscard(py::handle state, py::handle key) {
    if (PyDict_Check(state.ptr())) {
        if (PyDict_DelItem(state.ptr(), key.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
        }
        return;
    }
    state.attr("pop")(key, py::none());
}

//-----------------------------------------------------------------------------
// [SECTION] State keys
//-----------------------------------------------------------------------------

namespace {

const char* const kKeyPrefix[] = {
    "__node_graph__:",              "__imnodes_ctx__:",          "__node_graph_selected_node__:",
    "__node_graph_selected_nodes__:", "__node_graph_status__:",    "__node_graph_validation__:",
    "__node_graph_imnodes_theme__:", "__node_graph_pos_applied__:", "__node_graph_history__:",
    "__node_graph_add_filter__:",   "__node_graph_menu_spawn_pos__:", "__node_graph_link_drop__:",
    "__node_graph_editor_center__:"};
const char* const kFamilyPrefix[] = {"__node_graph_op__:", "__node_graph_nav__:", "__node_graph_palette__:"};

// title and state_key as they go into a key: str() of the value, with "\" and ":" escaped.
py::object key_part(py::handle v) {
    py::object s = as_str(v);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    if (PyUnicode_FindChar(s.ptr(), ':', 0, n, 1) == -1 && PyUnicode_FindChar(s.ptr(), '\\', 0, n, 1) == -1)
        return s;
    py::object r = s.attr("replace")("\\", "\\\\");
    return r.attr("replace")(":", "\\:");
}

py::object entity_int(py::handle ctx) { return as_int(getattr_(ctx, names().entity)); }

py::str build(const char* prefix, py::handle self, py::handle ctx, PyObject* name) {
    py::object ent = entity_int(ctx);
    py::object title = key_part(getattr_(self, names().title));
    py::object sk = key_part(getattr_(self, names().state_key));
    PyObject* r = name ? PyUnicode_FromFormat("%s%S:%U:%U:%U", prefix, ent.ptr(), title.ptr(), sk.ptr(), name)
                       : PyUnicode_FromFormat("%s%S:%U:%U", prefix, ent.ptr(), title.ptr(), sk.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

}  // namespace

py::str key(py::handle self, py::handle ctx, Key k) { return build(kKeyPrefix[int(k)], self, ctx, nullptr); }

namespace {

void release_cache(py::handle cache);  // Preview textures section

void release_entry(py::handle key, py::handle value) {
    if (py::isinstance<binding::ContextHandle>(value)) forget_sizes(value.cast<const binding::ContextHandle&>().ptr);
    quiltra::widgets::instances::destroy_imnodes_context(value);
    if (!PyDict_Check(value.ptr()) || !PyUnicode_Check(key.ptr())) return;
    static PyObject* suffix = PyUnicode_InternFromString(":preview_textures");
    const Py_ssize_t m = PyUnicode_Tailmatch(key.ptr(), suffix, 0, PY_SSIZE_T_MAX, 1);
    if (m < 0) throw py::error_already_set();
    if (m) release_cache(value);
}

const quiltra::widgets::instances::Family& editor_family() {
    static const auto* f = [] {
        auto* fam = new quiltra::widgets::instances::Family();
        for (const char* p : kKeyPrefix) fam->prefixes.emplace_back(p);
        for (const char* p : kFamilyPrefix) fam->prefixes.emplace_back(p);
        fam->subkeys = true;
        fam->release = &release_entry;
        fam->own_windows = true;
        return fam;
    }();
    return *f;
}

}  // namespace

int instance_drawn(py::handle self, py::handle ctx) {
    py::object ent = entity_int(ctx);
    py::object title = key_part(getattr_(self, names().title));
    py::object sk = key_part(getattr_(self, names().state_key));
    py::object name = cm::steal_or_throw(PyUnicode_FromFormat("%S:%U:%U", ent.ptr(), title.ptr(), sk.ptr()));
    namespace in = quiltra::widgets::instances;
    return in::drawn(ctx_state(ctx), self, editor_family(), in::entity_of(ent), name);
}

py::str build_family_key(py::handle self, py::handle ctx, Family f, py::handle name) {
    if (!PyUnicode_Check(name.ptr())) cm::raise_arg_type("name", "str", name);
    return build(kFamilyPrefix[int(f)], self, ctx, name.ptr());
}

namespace {

// The class and its own three family builders, as attached at module init.
PyTypeObject* g_editor_type = nullptr;
PyObject* g_family_name[3] = {nullptr, nullptr, nullptr};
PyObject* g_family_fn[3] = {nullptr, nullptr, nullptr};

}  // namespace

py::str family_key(py::handle self, py::handle ctx, Family f, py::handle name) {
    // Keys are named through the family builder of the editor's own class, so that a subclass
    // overriding it renames every entry of the family, named members included.
    PyTypeObject* t = Py_TYPE(self.ptr());
    if (t != g_editor_type && g_family_name[int(f)]) {
        PyObject* fn = _PyType_Lookup(t, g_family_name[int(f)]);
        if (fn && fn != g_family_fn[int(f)]) {
            py::object r = getattr_(self, py::handle(g_family_name[int(f)]))(ctx, name);
            if (!PyUnicode_Check(r.ptr())) cm::raise_arg_type("key", "str", r);
            return py::reinterpret_borrow<py::str>(r);
        }
    }
    return build_family_key(self, ctx, f, name);
}

py::str family_key(py::handle self, py::handle ctx, Family f, const char* name) {
    py::str n(name);
    return family_key(self, ctx, f, n);
}

//-----------------------------------------------------------------------------
// [SECTION] Registry and built-in node types
//-----------------------------------------------------------------------------

namespace {

py::object note_schema() {
    const Bound& b = bound();
    py::object text = b.ParamSchema(py::arg("name") = "text", py::arg("kind") = "str", py::arg("default") = "",
                                    py::arg("multiline") = true);
    py::object size = b.ParamSchema(py::arg("name") = "size", py::arg("kind") = "vec2",
                                    py::arg("default") = py::make_tuple(260.0, 140.0), py::arg("step") = 5.0);
    py::object color = b.ParamSchema(py::arg("name") = "color", py::arg("kind") = "rgba",
                                     py::arg("default") = py::make_tuple(0.2, 0.2, 0.2, 0.85));
    return b.NodeSchema(py::arg("type") = "note", py::arg("label") = "Note", py::arg("category") = "Meta",
                        py::arg("inputs") = py::tuple(), py::arg("outputs") = py::tuple(),
                        py::arg("params") = py::make_tuple(text, size, color), py::arg("role") = "note");
}

py::object reroute_schema() {
    const Bound& b = bound();
    return b.NodeSchema(py::arg("type") = "reroute", py::arg("label") = "Reroute", py::arg("category") = "Meta",
                        py::arg("inputs") = py::make_tuple(b.PortSchema("in", "any")),
                        py::arg("outputs") = py::make_tuple(b.PortSchema("out", "any")),
                        py::arg("params") = py::tuple(), py::arg("role") = "node");
}

// reg.has(name), read straight from our own registry's table when it is one.
bool registry_has(py::handle reg, py::handle name) {
    static PyObject* defs_name = PyUnicode_InternFromString("_defs");
    if ((PyObject*)Py_TYPE(reg.ptr()) == bound().NodeRegistry.ptr()) {
        PyObject* defs = PyObject_GetAttr(reg.ptr(), defs_name);
        if (defs && PyDict_CheckExact(defs)) {
            int r = PyDict_Contains(defs, name.ptr());
            Py_DECREF(defs);
            if (r < 0) throw py::error_already_set();
            return r != 0;
        }
        Py_XDECREF(defs);
        PyErr_Clear();
    }
    return truth(reg.attr("has")(name));
}

}  // namespace

void ensure_builtin_nodes(py::handle reg) {
    static PyObject* note = PyUnicode_InternFromString("note");
    static PyObject* reroute = PyUnicode_InternFromString("reroute");
    if (!registry_has(reg, note)) reg.attr("register")(note_schema());
    if (!registry_has(reg, reroute)) reg.attr("register")(reroute_schema());
}

py::object get_registry(py::handle self) {
    py::object reg = getattr_(self, names().registry);
    if (reg.is_none()) {
        reg = bound().NodeRegistry();
        setattr_(self, names().registry, reg);
    }
    ensure_builtin_nodes(reg);
    return getattr_(self, names().registry);
}

//-----------------------------------------------------------------------------
// [SECTION] Graph, undo history and status line
//-----------------------------------------------------------------------------

namespace {

// A graph stored under the graph key as a dictionary (a graph file object, or the dictionary
// form of a graph) is loaded rather than thrown away.
py::object load_stored_graph(py::handle self, py::handle ctx, py::handle data) {
    try {
        py::object st = PyDict_GetItemString(data.ptr(), "graph") && PyDict_GetItemString(data.ptr(), "schema_version")
                            ? bound().load_graph(data)
                            : bound().GraphState.attr("from_dict")(data);
        check_canvas_ids(st);  // as the toolbar's loads do
        return st;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string msg = "Stored graph could not be loaded: ";
        msg += cm::type_name(e.value());
        msg += ": ";
        msg += std::string(py::str(e.value()));
        set_status(self, ctx, msg);
        return py::object();
    }
}

bool seeded(py::handle h) {
    if (!isinstance_(h, bound().UndoRedo)) return false;
    return !getattr_(h, names().current).is_none();
}

}  // namespace

py::object get_state(py::handle self, py::handle ctx) {
    py::object state = ctx_state(ctx);
    py::str k = key(self, ctx, Key::Graph);
    py::object v = sget(state, k, py::none());
    py::object st;
    if (isinstance_(v, bound().GraphState)) {
        st = v;
    } else {
        if (PyDict_Check(v.ptr())) st = load_stored_graph(self, ctx, v);
        if (!st) st = bound().GraphState();
        sset(state, k, st);
    }
    // The history starts with the graph as it is before the first edit, so that edit can be undone.
    py::object h = sget(state, key(self, ctx, Key::History), py::none());
    if (!seeded(h)) history(self, ctx, st);
    return st;
}

py::object history(py::handle self, py::handle ctx, py::handle st) {
    py::object state = ctx_state(ctx);
    py::str k = key(self, ctx, Key::History);
    py::object h = sget(state, k, py::none());
    if (isinstance_(h, bound().UndoRedo)) {
        if (getattr_(h, names().current).is_none()) h.attr("reset")(snapshot_of(st));
        return h;
    }
    h = bound().UndoRedo();
    h.attr("reset")(snapshot_of(st));
    sset(state, k, h);
    return h;
}

void commit(py::handle self, py::handle ctx, py::handle st) {
    py::object h = history(self, ctx, st);
    {
        // The snapshot's tens of thousands of containers are gone before the collector runs
        // again, instead of being traversed by it after every commit.
        common::GcPause pause;
        py::dict snap = snapshot_of(st, getattr_(h, names().current));
        h.attr("commit")(snap);
    }
    sdiscard(ctx_state(ctx), moved_nodes_key(self, ctx));
}

namespace {

// The stored selection outlives an undo or redo for the nodes the restored graph still has:
// imnodes holds only the nodes it draws, so on a large graph its selection is a part of ours.
void keep_selection_in(py::handle self, py::handle ctx, py::handle st) {
    py::object state = ctx_state(ctx);
    py::object nodes = getattr_(st, names().nodes);
    py::list kept;
    for (py::handle v : selected_node_ids(self, ctx))
        if (contains(nodes, v)) kept.append(v);
    py::str pk = key(self, ctx, Key::Selection);
    py::object primary = sget(state, pk, py::none());
    set_selected_node_ids(self, ctx, kept);
    if (PyLong_Check(primary.ptr()) && contains(nodes, primary)) set_selected_node_id(self, ctx, primary);
}

}  // namespace

void restore_snapshot(py::handle self, py::handle ctx, py::handle snapshot) {
    cm::require_exact(snapshot, &PyDict_Type, "snapshot");
    py::object state = ctx_state(ctx);
    py::str gk = key(self, ctx, Key::Graph);
    py::object st;
    try {
        st = graph_from_dict(snapshot);
    } catch (py::error_already_set& e) {
        // The caller has already moved the history onto this snapshot: point its current entry
        // back at the graph that stays on screen, so that the next commit compares with it.
        py::object h = sget(state, key(self, ctx, Key::History), py::none());
        py::object shown = sget(state, gk, py::none());
        if (isinstance_(h, bound().UndoRedo) && isinstance_(shown, bound().GraphState))
            setattr_(h, names().current, snapshot_of(shown));
        throw;
    }
    // The restored graph must not share a list or dict with the history's snapshot.
    SnapshotMemo memo;
    for_values(getattr_(st, names().nodes), [&memo](py::handle node) { detach_params(getattr_(node, names().params), memo); });
    sset(state, gk, st);
    keep_selection_in(self, ctx, st);
    sdiscard(state, key(self, ctx, Key::PosApplied));
    sdiscard(state, moved_nodes_key(self, ctx));
    request_redraw(ctx);
}

void set_status(py::handle self, py::handle ctx, py::handle msg) {
    cm::require_exact(msg, &PyUnicode_Type, "msg");
    sset(ctx_state(ctx), key(self, ctx, Key::Status), msg);
    request_redraw(ctx);
}

void set_status(py::handle self, py::handle ctx, const std::string& msg) {
    PyObject* s = PyUnicode_DecodeUTF8(msg.data(), (Py_ssize_t)msg.size(), "replace");
    if (!s) throw py::error_already_set();
    set_status(self, ctx, py::reinterpret_steal<py::object>(s));
}

py::str pop_status(py::handle self, py::handle ctx) {
    py::object v = sget(ctx_state(ctx), key(self, ctx, Key::Status), names().s_empty);
    if (PyUnicode_Check(v.ptr())) return py::reinterpret_steal<py::str>(as_str(v).release());
    return py::reinterpret_borrow<py::str>(names().s_empty);
}

//-----------------------------------------------------------------------------
// [SECTION] Node allocation and the attribute index
//-----------------------------------------------------------------------------

py::dict attr_in_idx(py::handle self) { return py::reinterpret_borrow<py::dict>(getattr_(self, names().attr_in_idx)); }
py::dict attr_out_idx(py::handle self) { return py::reinterpret_borrow<py::dict>(getattr_(self, names().attr_out_idx)); }

namespace {

bool greater(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The largest int seen: a long long while the values fit, the Python int beyond that.
struct MaxId {
    long long v;
    py::object big;
    void see(PyObject* o) {
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow < 0) return;
        if (overflow == 0) {
            if (!big && x > v) v = x;
            return;
        }
        if (!big) {
            big = py::reinterpret_borrow<py::object>(o);
            return;
        }
        const int r = PyObject_RichCompareBool(o, big.ptr(), Py_GT);
        if (r < 0) throw py::error_already_set();
        if (r) big = py::reinterpret_borrow<py::object>(o);
    }
    py::object value() const { return big ? big : py::object(py::int_(v)); }
};

// An attribute read that treats failure as absence.
PyObject* probe_new(PyObject* o, PyObject* name) {
    PyObject* v = PyObject_GetAttr(o, name);
    if (!v) PyErr_Clear();
    return v;
}

void see_port_ids(MaxId& m, PyObject* ports) {
    if (PyDict_Check(ports)) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(ports, &pos, &k, &v))
            if (PyLong_Check(v)) m.see(v);
        return;
    }
    for_values(ports, [&](py::handle aid) {
        if (PyLong_Check(aid.ptr())) m.see(aid.ptr());
    });
}

// Moves the graph's counters past every node id and attribute id in use, read from the graph
// as it is: a stored, merged or hand-edited graph may carry counters that would hand out an id
// twice. One pass over the nodes, no Python objects made while the ids fit in 64 bits.
void repair_counters(py::handle st) {
    const Names& n = names();
    py::object nodes = getattr_(st, n.nodes);
    MaxId max_node{0, {}}, max_attr{99, {}};
    static const cm::Name f_id("id"), f_in("in_attr"), f_out("out_attr");
    PyTypeObject* node_type = reinterpret_cast<PyTypeObject*>(bound().NodeInstance.ptr());
    for_items(nodes, [&](py::handle k, py::handle node) {
        if (PyLong_Check(k.ptr())) max_node.see(k.ptr());
        else max_node.see(as_int(k).ptr());
        if (Py_TYPE(node.ptr()) == node_type) {
            // our own record: its fields straight from their slots
            py::object nid = cm::field(node, f_id);
            if (PyLong_Check(nid.ptr())) max_node.see(nid.ptr());
            see_port_ids(max_attr, cm::field(node, f_in).ptr());
            see_port_ids(max_attr, cm::field(node, f_out).ptr());
            return;
        }
        if (PyObject* nid = probe_new(node.ptr(), n.id.ptr())) {
            py::object hold = py::reinterpret_steal<py::object>(nid);
            if (PyLong_Check(nid)) max_node.see(nid);
        }
        for (py::handle side : {n.in_attr, n.out_attr}) {
            PyObject* m = probe_new(node.ptr(), side.ptr());
            if (!m) continue;
            py::object hold = py::reinterpret_steal<py::object>(m);
            see_port_ids(max_attr, m);
        }
    });
    py::object one = py::int_(1);
    py::object mn = max_node.value(), ma = max_attr.value();
    py::object nn = as_int(getattr_(st, n.next_node_id));
    if (!greater(nn, mn)) setattr_(st, n.next_node_id, mn + one);
    py::object na = as_int(getattr_(st, n.next_attr_id));
    if (!greater(na, ma)) setattr_(st, n.next_attr_id, ma + one);
}

// Inside an AllocBatch the allocator remembers the graph its last allocation left, with its
// node count and counters, so a paste of many nodes looks at the ids in use once. Outside one,
// any code may have changed the graph since, and every allocation reads it again.
struct LastAlloc {
    py::object st, next_node, next_attr;
    Py_ssize_t nodes = -1;
    int depth = 0;
};
LastAlloc& last_alloc() {
    static auto* l = new LastAlloc();
    return *l;
}

bool same_value(py::handle a, py::handle b) {
    if (!a || !b) return false;
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool unchanged_since_last_alloc(py::handle st) {
    const LastAlloc& l = last_alloc();
    if (l.depth == 0 || !l.st || l.st.ptr() != st.ptr()) return false;
    py::object nodes = getattr_(st, names().nodes);
    if (PyObject_Length(nodes.ptr()) != l.nodes) {
        PyErr_Clear();
        return false;
    }
    return same_value(getattr_(st, names().next_node_id), l.next_node) &&
           same_value(getattr_(st, names().next_attr_id), l.next_attr);
}

void remember_alloc(py::handle st) {
    LastAlloc& l = last_alloc();
    if (l.depth == 0) return;
    l.st = py::reinterpret_borrow<py::object>(st);
    l.nodes = PyObject_Length(getattr_(st, names().nodes).ptr());
    if (l.nodes < 0) PyErr_Clear();
    l.next_node = getattr_(st, names().next_node_id);
    l.next_attr = getattr_(st, names().next_attr_id);
}

// True when the node's own ids are all below the graph's counters, as after an allocation
// whose hook handed out no ids of its own: the counters are then still past every id in use.
bool ids_below_counters(py::handle st, py::handle node) {
    const Names& n = names();
    py::object next_node = getattr_(st, n.next_node_id), next_attr = getattr_(st, n.next_attr_id);
    py::object nid = getattr_(node, n.id);
    if (!PyLong_Check(nid.ptr()) || !greater(next_node, nid)) return false;
    bool below = true;
    for (py::handle side : {n.in_attr, n.out_attr})
        for_values(getattr_(node, side), [&](py::handle aid) {
            if (PyLong_Check(aid.ptr()) && !greater(next_attr, aid)) below = false;
        });
    return below;
}

void forget_alloc() {
    LastAlloc& l = last_alloc();
    l.st = py::object();
    l.next_node = py::object();
    l.next_attr = py::object();
}

py::object take_counter(py::handle st, py::handle name) {
    py::object v = as_int(getattr_(st, name));
    check_canvas_counter(name, v);
    setattr_(st, name, v + py::int_(1));
    return v;
}

void index_node(py::dict idx, py::handle nid, py::handle attrs) {
    for_items(attrs, [&](py::handle name, py::handle aid) { idx[as_int(aid)] = py::make_tuple(nid, as_str(name)); });
}

py::object deep_default(py::handle v) {
    if (PyList_Check(v.ptr()) || PyDict_Check(v.ptr()) || PySet_Check(v.ptr())) return bound().deepcopy(v);
    return py::reinterpret_borrow<py::object>(v);
}

}  // namespace

py::object alloc_node(py::handle self, py::handle st, py::handle node_def) {
    const Names& n = names();
    py::object schema = getattr_(node_def, n.schema);
    if (!unchanged_since_last_alloc(st)) repair_counters(st);
    py::object node_counter = getattr_(st, n.next_node_id), attr_counter = getattr_(st, n.next_attr_id);
    py::object node, in_attr, out_attr;
    try {
        py::object nid = take_counter(st, n.next_node_id);
        node = bound().NodeInstance(py::arg("id") = nid, py::arg("type") = as_str(getattr_(schema, n.type)),
                                    py::arg("label") = as_str(getattr_(schema, n.label)));
        in_attr = getattr_(node, n.in_attr);
        for (py::handle port : getattr_(schema, n.inputs))
            sset(in_attr, as_str(getattr_(port, n.name)), take_counter(st, n.next_attr_id));
        out_attr = getattr_(node, n.out_attr);
        for (py::handle port : getattr_(schema, n.outputs))
            sset(out_attr, as_str(getattr_(port, n.name)), take_counter(st, n.next_attr_id));
    } catch (const py::value_error&) {
        // Ids past the canvas's: refused with the graph's counters as they were.
        setattr_(st, n.next_node_id, node_counter);
        setattr_(st, n.next_attr_id, attr_counter);
        throw;
    }
    py::object params = getattr_(node, n.params);
    for (py::handle prm : getattr_(schema, n.params))
        sset(params, as_str(getattr_(prm, n.name)), deep_default(getattr_(prm, n.default_)));
    py::object hook = getattr_(node_def, n.on_create);
    if (!hook.is_none()) fence::call_in_frame([&] { hook(node); });  // from a menu or the palette, in their scopes
    py::object key_id = as_int(getattr_(node, n.id));
    py::object nodes = getattr_(st, n.nodes);
    if (contains(nodes, key_id)) {
        // Only a hook can get here (the counters are past every id in use): never overwrite.
        PyErr_Format(PyExc_ValueError, "node id %S is already in use", key_id.ptr());
        throw py::error_already_set();
    }
    sset(nodes, key_id, node);
    index_node(attr_in_idx(self), key_id, getattr_(node, n.in_attr));
    index_node(attr_out_idx(self), key_id, getattr_(node, n.out_attr));
    // A hook may have given the node ids of its own: then the next allocation looks at the graph
    // again (once per node of a paste would make the paste quadratic, so only then).
    if (hook.is_none() || ids_below_counters(st, node)) remember_alloc(st);
    else forget_alloc();
    return node;
}

AllocBatch::AllocBatch() { ++last_alloc().depth; }

AllocBatch::~AllocBatch() {
    if (--last_alloc().depth == 0) forget_alloc();
}

namespace {

// Takes a removed node's attribute ids out of the editor's port indexes; returns them.
py::set unindex_node(py::handle self, py::handle node) {
    const Names& n = names();
    py::set attrs;
    py::dict in_idx = attr_in_idx(self), out_idx = attr_out_idx(self);
    auto drop = [&](py::handle side, py::dict& idx) {
        py::object m = getattr_(node, side);
        for_values(m, [&](py::handle aid) {
            py::object a = as_int(aid);
            attrs.add(a);
            if (PyDict_DelItem(idx.ptr(), a.ptr()) < 0) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
                PyErr_Clear();
            }
        });
    };
    drop(n.in_attr, in_idx);
    drop(n.out_attr, out_idx);
    return attrs;
}

}  // namespace

void remove_node(py::handle self, py::handle st, py::handle node_id) {
    if (!PyLong_Check(node_id.ptr())) cm::raise_arg_type("node_id", "int", node_id);
    const Names& n = names();
    py::object nodes = getattr_(st, n.nodes);
    py::object node = nodes.attr("pop")(node_id, py::none());
    if (node.is_none()) return;
    py::set attrs = unindex_node(self, node);
    py::dict kept;
    for_items(getattr_(st, n.links), [&](py::handle lid, py::handle link) {
        if (contains(attrs, as_int(getattr_(link, n.start_attr))) || contains(attrs, as_int(getattr_(link, n.end_attr))))
            return;
        kept[lid] = link;
    });
    setattr_(st, n.links, kept);
}

void remove_nodes(py::handle self, py::handle st, const std::vector<long long>& ids,
                  const std::function<void(long long)>& before) {
    const Names& n = names();
    // Links that survive the removals so far, with their two ends; read once, at the first
    // node that goes, exactly as remove_node reads them.
    struct Kept {
        py::object lid, link, start, end;
    };
    std::vector<Kept> kept;
    bool have_links = false;
    py::set gone;  // attributes of the nodes removed after the first
    auto store = [&] {
        py::dict d;
        for (const Kept& k : kept)
            if (!contains(gone, k.start) && !contains(gone, k.end)) d[k.lid] = k.link;
        setattr_(st, n.links, d);
    };
    try {
        for (long long id : ids) {
            before(id);
            py::object node = getattr_(st, n.nodes).attr("pop")(py::int_(id), py::none());
            if (node.is_none()) continue;
            py::set attrs = unindex_node(self, node);
            if (!have_links) {
                for_items(getattr_(st, n.links), [&](py::handle lid, py::handle link) {
                    py::object s = as_int(getattr_(link, n.start_attr));
                    if (contains(attrs, s)) return;
                    py::object e = as_int(getattr_(link, n.end_attr));
                    if (contains(attrs, e)) return;
                    kept.push_back(Kept{py::reinterpret_borrow<py::object>(lid), py::reinterpret_borrow<py::object>(link), s, e});
                });
                have_links = true;
            } else {
                for (py::handle a : attrs) gone.add(a);
            }
        }
    } catch (...) {
        // What went before the failure stays gone, links included, as one removal at a time leaves it.
        if (have_links) store();
        throw;
    }
    if (have_links) store();
}

py::object port_schema_by_name(py::handle schema, py::handle dir, py::handle name) {
    if (!PyUnicode_Check(dir.ptr())) cm::raise_arg_type("dir_", "str", dir);
    if (!PyUnicode_Check(name.ptr())) cm::raise_arg_type("name", "str", name);
    const Names& n = names();
    bool in = PyUnicode_Compare(dir.ptr(), n.s_in.ptr()) == 0;
    py::object ports = getattr_(schema, in ? n.inputs : n.outputs);
    for (py::handle p : ports) {
        py::object pn = as_str(getattr_(p, n.name));
        if (PyUnicode_Compare(pn.ptr(), name.ptr()) == 0) return py::reinterpret_borrow<py::object>(p);
    }
    return py::none();
}

namespace {

// Refills one index; an entry equal to the previous frame's keeps its pair object, so an
// unchanged graph costs no allocation per port.
void refill(py::dict idx, py::dict old, py::handle nid, py::handle attrs) {
    for_items(attrs, [&](py::handle name, py::handle aid) {
        py::object a = as_int(aid);
        py::object nm = as_str(name);
        PyObject* prev = PyDict_GetItemWithError(old.ptr(), a.ptr());
        if (!prev && PyErr_Occurred()) throw py::error_already_set();
        if (prev && PyTuple_CheckExact(prev) && PyTuple_GET_SIZE(prev) == 2) {
            PyObject* pn = PyTuple_GET_ITEM(prev, 0);
            PyObject* pp = PyTuple_GET_ITEM(prev, 1);
            if ((pn == nid.ptr() || PyObject_RichCompareBool(pn, nid.ptr(), Py_EQ) == 1) &&
                (pp == nm.ptr() || PyUnicode_Compare(pp, nm.ptr()) == 0)) {
                if (PyErr_Occurred()) throw py::error_already_set();
                if (PyDict_SetItem(idx.ptr(), a.ptr(), prev) < 0) throw py::error_already_set();
                return;
            }
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        idx[a] = py::make_tuple(nid, nm);
    });
}

}  // namespace

namespace {

// True when the index already holds exactly the ports of the graph (the usual frame: nothing
// changed), so the rebuild can leave it as it is.
bool index_current(py::dict in_idx, py::dict out_idx, py::handle nodes) {
    const Names& n = names();
    if (!PyDict_Check(nodes.ptr())) return false;
    Py_ssize_t seen_in = 0, seen_out = 0;
    PyObject *k, *node;
    Py_ssize_t pos = 0;
    while (PyDict_Next(nodes.ptr(), &pos, &k, &node)) {
        PyObject* nid = PyObject_GetAttr(node, n.id.ptr());
        if (!nid) {
            PyErr_Clear();
            return false;
        }
        py::object nid_obj = py::reinterpret_steal<py::object>(nid);
        if (!PyLong_CheckExact(nid)) return false;
        for (int side = 0; side < 2; ++side) {
            PyObject* attrs = PyObject_GetAttr(node, (side ? n.out_attr : n.in_attr).ptr());
            if (!attrs) {
                PyErr_Clear();
                return false;
            }
            py::object attrs_obj = py::reinterpret_steal<py::object>(attrs);
            if (!PyDict_Check(attrs)) return false;
            PyObject* idx = (side ? out_idx : in_idx).ptr();
            PyObject *name, *aid;
            Py_ssize_t p2 = 0;
            while (PyDict_Next(attrs, &p2, &name, &aid)) {
                if (!PyLong_CheckExact(aid) || !PyUnicode_CheckExact(name)) return false;
                PyObject* e = PyDict_GetItemWithError(idx, aid);
                if (!e) {
                    PyErr_Clear();
                    return false;
                }
                if (!PyTuple_CheckExact(e) || PyTuple_GET_SIZE(e) != 2) return false;
                PyObject* en = PyTuple_GET_ITEM(e, 0);
                PyObject* ep = PyTuple_GET_ITEM(e, 1);
                if (en != nid && (!PyLong_CheckExact(en) || PyObject_RichCompareBool(en, nid, Py_EQ) != 1)) {
                    PyErr_Clear();
                    return false;
                }
                if (ep != name && (!PyUnicode_CheckExact(ep) || PyUnicode_Compare(ep, name) != 0)) {
                    PyErr_Clear();
                    return false;
                }
                ++(side ? seen_out : seen_in);
            }
        }
    }
    // Duplicate attribute ids would be counted twice: then the sizes differ and a full rebuild runs.
    return seen_in == PyDict_GET_SIZE(in_idx.ptr()) && seen_out == PyDict_GET_SIZE(out_idx.ptr());
}

}  // namespace

void rebuild_attr_index(py::handle self, py::handle st) {
    const Names& n = names();
    py::dict in_idx = attr_in_idx(self), out_idx = attr_out_idx(self);
    if (index_current(in_idx, out_idx, getattr_(st, n.nodes))) return;
    py::dict old_in = py::reinterpret_steal<py::dict>(PyDict_Copy(in_idx.ptr()));
    py::dict old_out = py::reinterpret_steal<py::dict>(PyDict_Copy(out_idx.ptr()));
    PyDict_Clear(in_idx.ptr());
    PyDict_Clear(out_idx.ptr());
    for_values(getattr_(st, n.nodes), [&](py::handle node) {
        py::object nid = as_int(getattr_(node, n.id));
        refill(in_idx, old_in, nid, getattr_(node, n.in_attr));
        refill(out_idx, old_out, nid, getattr_(node, n.out_attr));
    });
}

py::tuple find_node_and_port(py::handle self, py::handle st, py::handle reg, py::handle attr_id) {
    if (!PyLong_Check(attr_id.ptr())) cm::raise_arg_type("attr_id", "int", attr_id);
    const Names& n = names();
    py::tuple none4 = py::make_tuple(py::none(), py::none(), py::none(), py::none());
    py::object dir = n.s_in;
    PyObject* hit = PyDict_GetItemWithError(attr_in_idx(self).ptr(), attr_id.ptr());
    if (!hit) {
        if (PyErr_Occurred()) throw py::error_already_set();
        hit = PyDict_GetItemWithError(attr_out_idx(self).ptr(), attr_id.ptr());
        if (!hit) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return none4;
        }
        dir = n.s_out;
    }
    py::object entry = py::reinterpret_borrow<py::object>(hit);
    py::object nid = as_int(cm::get_item(entry, 0));
    py::object pname = as_str(cm::get_item(entry, 1));
    py::object node = sget(getattr_(st, n.nodes), nid, py::none());
    if (node.is_none()) return none4;
    py::object port = py::none();
    try {
        py::object defn = registry_get(reg, getattr_(node, n.type));
        port = port_schema_by_name(getattr_(defn, n.schema), dir, pname);
    } catch (py::error_already_set& e) {
        // A node of a type that is not loaded (a pack missing) keeps its links and shows as
        // unknown; its ports have no schema.
        if (!e.matches(PyExc_KeyError)) throw;
    }
    return py::make_tuple(node, dir, pname, port);
}

//-----------------------------------------------------------------------------
// [SECTION] Selection
//-----------------------------------------------------------------------------

namespace {

py::list int_elements(py::handle seq) {
    py::list out;
    for (py::handle v : seq)
        if (PyLong_Check(v.ptr())) out.append(as_int(v));
    return out;
}

}  // namespace

py::list selected_node_ids(py::handle self, py::handle ctx) {
    py::object v = sget(ctx_state(ctx), key(self, ctx, Key::SelectionList), py::none());
    if (!PyList_Check(v.ptr())) return py::list();
    return int_elements(v);
}

void set_selected_node_ids(py::handle self, py::handle ctx, py::handle ids) {
    if (!PyList_Check(ids.ptr())) cm::raise_arg_type("ids", "list", ids);
    py::list kept = int_elements(ids);
    py::object state = ctx_state(ctx);
    if (kept.size() > 0) {
        sset(state, key(self, ctx, Key::SelectionList), kept);
        set_selected_node_id(self, ctx, kept[0]);
    } else {
        sdiscard(state, key(self, ctx, Key::SelectionList));
        set_selected_node_id(self, ctx, py::none());
    }
}

py::object selected_node_id(py::handle self, py::handle ctx, py::handle st) {
    py::object v = sget(ctx_state(ctx), key(self, ctx, Key::Selection), py::none());
    if (!PyLong_Check(v.ptr())) return py::none();
    if (!contains(getattr_(st, names().nodes), v)) return py::none();
    return as_int(v);
}

void set_selected_node_id(py::handle self, py::handle ctx, py::handle node_id) {
    py::object state = ctx_state(ctx);
    if (node_id.is_none()) {
        sdiscard(state, key(self, ctx, Key::Selection));
        return;
    }
    if (!PyLong_Check(node_id.ptr())) cm::raise_arg_type("node_id", "int or None", node_id);
    sset(state, key(self, ctx, Key::Selection), as_int(node_id));
}

void sync_selection_from_imnodes(py::handle self, py::handle ctx, py::handle st) {
    if (!ImNodes::GetCurrentContext()) throw std::runtime_error("No current imnodes context");
    py::object state = ctx_state(ctx);
    const int count = ImNodes::NumSelectedNodes();
    if (count <= 0) {
        sdiscard(state, key(self, ctx, Key::Selection));
        sdiscard(state, key(self, ctx, Key::SelectionList));
        return;
    }
    std::vector<int> ids(size_t(count), 0);
    ImNodes::GetSelectedNodes(ids.data());
    py::object nodes = getattr_(st, names().nodes);
    py::list kept;
    for (int id : ids) {
        py::int_ v(id);
        if (contains(nodes, v)) kept.append(v);
    }
    if (kept.size() == 0) return;
    sset(state, key(self, ctx, Key::SelectionList), kept);
    set_selected_node_id(self, ctx, kept[0]);
}

//-----------------------------------------------------------------------------
// [SECTION] Recent and favourite node types
//-----------------------------------------------------------------------------

namespace {

bool all_str(py::handle container) {
    for (py::handle v : container)
        if (!PyUnicode_Check(v.ptr())) return false;
    return true;
}

}  // namespace

// A damaged stored value loses only what is damaged: the type names in it are kept.
py::list recent_types(py::handle self, py::handle ctx) {
    py::object state = ctx_state(ctx);
    py::str k = family_key(self, ctx, Family::Palette, "recent_types");
    py::object v = sget(state, k, py::none());
    if (PyList_Check(v.ptr())) {
        if (!all_str(v)) {
            py::list good;
            for (py::handle e : v)
                if (PyUnicode_Check(e.ptr())) good.append(e);
            if (PyList_SetSlice(v.ptr(), 0, PY_SSIZE_T_MAX, good.ptr()) < 0) throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::list>(v);
    }
    py::list fresh;
    if (PyTuple_Check(v.ptr()))
        for (py::handle e : v)
            if (PyUnicode_Check(e.ptr())) fresh.append(e);
    sset(state, k, fresh);
    return fresh;
}

py::set favorite_types(py::handle self, py::handle ctx) {
    py::object state = ctx_state(ctx);
    py::str k = family_key(self, ctx, Family::Palette, "favorite_types");
    py::object v = sget(state, k, py::none());
    if (PySet_CheckExact(v.ptr()) || (PySet_Check(v.ptr()) && !PyFrozenSet_Check(v.ptr()))) {
        if (!all_str(v)) {
            py::list bad;
            for (py::handle e : v)
                if (!PyUnicode_Check(e.ptr())) bad.append(e);
            for (py::handle e : bad)
                if (PySet_Discard(v.ptr(), e.ptr()) < 0) throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::set>(v);
    }
    py::set fresh;
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || PyFrozenSet_Check(v.ptr()))
        for (py::handle e : v)
            if (PyUnicode_Check(e.ptr())) fresh.add(e);
    sset(state, k, fresh);
    return fresh;
}

void record_recent(py::handle self, py::handle ctx, py::handle type_name) {
    if (!PyUnicode_Check(type_name.ptr())) cm::raise_arg_type("type_name", "str", type_name);
    py::list lst = recent_types(self, ctx);
    Py_ssize_t n = PyList_GET_SIZE(lst.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        int eq = PyObject_RichCompareBool(PyList_GET_ITEM(lst.ptr(), i), type_name.ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) {
            if (PySequence_DelItem(lst.ptr(), i) < 0) throw py::error_already_set();
            break;
        }
    }
    if (PyList_Insert(lst.ptr(), 0, type_name.ptr()) < 0) throw py::error_already_set();
    if (PyList_GET_SIZE(lst.ptr()) > 12 && PyList_SetSlice(lst.ptr(), 12, PY_SSIZE_T_MAX, nullptr) < 0)
        throw py::error_already_set();
}

//-----------------------------------------------------------------------------
// [SECTION] Preview texture cache and view toggles
//-----------------------------------------------------------------------------

bool hover_previews_enabled(py::handle self, py::handle ctx) {
    return truth(sget(ctx_state(ctx), hover_previews_key(self, ctx), Py_True));
}

bool run_overlay_enabled(py::handle self, py::handle ctx) {
    return truth(sget(ctx_state(ctx), run_overlay_key(self, ctx), Py_True));
}

namespace {

// The preview caches each editor object has drawn into (one per tile and per title/state key),
// held alive by the editor's finalizer, which releases their textures when the editor goes.
std::unordered_map<PyObject*, std::vector<PyObject*>>& watched() {
    static auto* m = new std::unordered_map<PyObject*, std::vector<PyObject*>>();
    return *m;
}

// The finalizer of each watched cache, detached when the cache is released before its editor.
std::unordered_map<PyObject*, py::object>& finalizers() {
    static auto* m = new std::unordered_map<PyObject*, py::object>();
    return *m;
}

void unwatch(PyObject* editor, PyObject* c) {
    auto it = watched().find(editor);
    if (it == watched().end()) return;
    auto& v = it->second;
    v.erase(std::remove(v.begin(), v.end(), c), v.end());
    if (v.empty()) watched().erase(it);
}

void watch_cache(py::handle self, py::handle ctx, py::handle cache) {
    std::vector<PyObject*>& caches = watched()[self.ptr()];
    for (PyObject* c : caches)
        if (c == cache.ptr()) return;
    py::object imgui = ctx_imgui(ctx);
    PyObject* editor = self.ptr();
    PyObject* c = cache.ptr();
    py::cpp_function release([editor, c](py::object imgui_mod, py::object cache_obj) {
        unwatch(editor, c);
        finalizers().erase(c);
        preview::release_all_textures(imgui_mod, cache_obj);
    });
    py::object fin = py::module_::import("weakref").attr("finalize")(self, release, imgui, cache);
    caches.push_back(c);
    finalizers()[c] = fin;
}

// A cache whose entry left the state (its instance is gone): its textures go now, and the
// editor's finalizer no longer holds it.
void release_cache(py::handle cache) {
    auto f = finalizers().find(cache.ptr());
    if (f == finalizers().end()) return;
    py::object fin = std::move(f->second);
    finalizers().erase(f);
    py::object detached = fin.attr("detach")();
    if (detached.is_none()) return;  // already ran
    py::tuple d = py::reinterpret_borrow<py::tuple>(detached);
    py::object editor = d[0];
    unwatch(editor.ptr(), cache.ptr());
    py::tuple args = py::reinterpret_borrow<py::tuple>(d[2]);
    preview::release_all_textures(args[0], cache);
}

}  // namespace

py::dict preview_tex_cache(py::handle self, py::handle ctx) {
    py::object state = ctx_state(ctx);
    py::str k = preview_textures_key(self, ctx);
    py::object v = sget(state, k, py::none());
    if (!PyDict_Check(v.ptr())) {
        // A mapping of entries put there by hand still owns its textures: free them first.
        if (!v.is_none() && PyMapping_Check(v.ptr()) && !PyUnicode_Check(v.ptr()) && !PySequence_Check(v.ptr())) {
            try {
                py::dict copy(v);
                preview::release_all_textures(ctx_imgui(ctx), copy);
            } catch (py::error_already_set&) {
            }
        }
        v = py::dict();
        sset(state, k, v);
    }
    watch_cache(self, ctx, v);
    return py::reinterpret_borrow<py::dict>(v);
}

void mark_hover_tex_used(py::handle self, py::handle key) {
    if (!PyUnicode_Check(key.ptr())) cm::raise_arg_type("key", "str", key);
    py::object used = getattr_(self, names().hover_used_tex_keys);
    if (PySet_Add(used.ptr(), key.ptr()) < 0) throw py::error_already_set();
}

void cleanup_preview_textures(py::handle self, py::handle ctx, py::handle key_prefix) {
    if (!key_prefix.is_none() && !PyUnicode_Check(key_prefix.ptr()))
        cm::raise_arg_type("key_prefix", "str or None", key_prefix);
    py::object imgui = ctx_imgui(ctx);
    py::object cache = sget(ctx_state(ctx), preview_textures_key(self, ctx), py::none());
    if (!PyDict_Check(cache.ptr()) || PyDict_GET_SIZE(cache.ptr()) == 0) return;
    py::list keys = py::reinterpret_steal<py::list>(PyDict_Keys(cache.ptr()));
    for (py::handle k : keys) {
        if (!key_prefix.is_none()) {
            py::object ks = as_str(k);
            int m = PyUnicode_Tailmatch(ks.ptr(), key_prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
            if (m < 0) throw py::error_already_set();
            if (!m) continue;
        }
        py::object entry = sget(cache, k, py::none());
        if (PyDict_Check(entry.ptr())) {
            PyObject* tex = PyDict_GetItemWithError(entry.ptr(), names().tex.ptr());
            if (!tex && PyErr_Occurred()) throw py::error_already_set();
            if (tex && tex != Py_None) imgui.attr("UnloadTexture")(py::handle(tex));
        }
        sdiscard(cache, k);
    }
}

void release_frame_previews(py::handle self, py::handle ctx) {
    py::object used = getattr_(self, names().hover_used_tex_keys);
    py::object cache = sget(ctx_state(ctx), preview_textures_key(self, ctx), py::none());
    py::object imgui = ctx_imgui(ctx);
    const bool any_used = PySet_Check(used.ptr()) && PySet_GET_SIZE(used.ptr()) > 0;
    if (any_used) {
        if (PyDict_Check(cache.ptr())) preview::cleanup_unused_textures(imgui, cache, names().s_hover_prefix, used);
    } else {
        cleanup_preview_textures(self, ctx, names().s_hover_prefix);
    }
    if (PyDict_Check(cache.ptr())) preview::release_undrawn_textures(imgui, cache, "hover:");
    // Caches of this editor that this render does not draw into (another tile's, or one left
    // behind by a new title or state key) lose what is no longer drawn anywhere.
    auto it = watched().find(self.ptr());
    if (it == watched().end()) return;
    std::vector<PyObject*> others = it->second;
    for (PyObject* c : others)
        if (c != cache.ptr()) preview::release_undrawn_textures(imgui, py::handle(c), nullptr);
}

//-----------------------------------------------------------------------------
// [SECTION] Class assembly
//-----------------------------------------------------------------------------

void add_method(py::handle cls, const char* name, py::cpp_function fn) {
    setattr_(cls, py::str(name), cm::method(std::move(fn)));
}

}  // namespace quiltra::node_editor::editor

//-----------------------------------------------------------------------------
// [SECTION] Core of the module init
//-----------------------------------------------------------------------------

namespace {

namespace ed = quiltra::node_editor::editor;
using py::arg;

// A name the editor cannot load without: missing, it fails the import as `from x import y` would.
struct ImportGuard {
    template <class F>
    static void run(F&& f) {
        try {
            f();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_AttributeError)) throw;
            py::object msg = py::str(e.value());
            PyErr_SetObject(PyExc_ImportError, msg.ptr());
            throw py::error_already_set();
        }
    }
};

void bind_modules_unguarded(py::module_& m);

void bind_modules(py::module_& m) {
    ImportGuard::run([&] { bind_modules_unguarded(m); });
}

void bind_modules_unguarded(py::module_& m) {
    ed::g_bound = new ed::Bound();
    ed::Bound& b = *ed::g_bound;
    auto imp = [](const char* name) { return py::module_::import(name); };
    b.json = imp("json");
    b.Path = imp("pathlib").attr("Path");
    py::object dataclasses = imp("dataclasses");
    b.ix = imp("quiltra.imgui_ctx");
    b.WidgetRenderContext = imp("quiltra.widgets.base").attr("WidgetRenderContext");
    py::module_ compile = imp("quiltra.node_editor.compile"), schema = imp("quiltra.node_editor.schema"),
                hist = imp("quiltra.node_editor.history"), state = imp("quiltra.node_editor.state"),
                runtime = imp("quiltra.node_editor.runtime"), validate = imp("quiltra.node_editor.validate"),
                io = imp("quiltra.node_editor.graph_io");
    b.compile_graph = compile.attr("compile_graph");
    b.NodeDefinition = schema.attr("NodeDefinition");
    b.NodeRegistry = schema.attr("NodeRegistry");
    b.NodeSchema = schema.attr("NodeSchema");
    b.ParamSchema = schema.attr("ParamSchema");
    b.PortSchema = schema.attr("PortSchema");
    b.UndoRedo = hist.attr("UndoRedo");
    b.GraphState = state.attr("GraphState");
    b.Link = state.attr("Link");
    b.NodeInstance = state.attr("NodeInstance");
    b.GraphRunner = runtime.attr("GraphRunner");
    b.GraphRunResult = runtime.attr("GraphRunResult");
    b.NodeRunInfo = runtime.attr("NodeRunInfo");
    b.validate_graph = validate.attr("validate_graph");
    b.dump_graph = io.attr("dump_graph");
    b.load_graph = io.attr("load_graph");
    b.load_graph_from_file = io.attr("load_graph_from_file");
    b.save_graph_to_file = io.attr("save_graph_to_file");
    py::module_ packs = imp("quiltra.node_editor.packs.loader");
    b.discover_builtin_packs = packs.attr("discover_builtin_packs");
    b.load_pack = packs.attr("load_pack");
    py::module_ preview = imp("quiltra.node_editor.preview");
    b.render_value_inline = preview.attr("render_value_inline");
    b.render_value_panel = preview.attr("render_value_panel");
    b.cleanup_unused_textures = preview.attr("cleanup_unused_textures");
    b.deepcopy = imp("copy").attr("deepcopy");

    m.attr("json") = b.json;
    m.attr("Path") = b.Path;
    m.attr("dataclass") = dataclasses.attr("dataclass");
    m.attr("field") = dataclasses.attr("field");
    m.attr("ix") = b.ix;
    m.attr("WidgetRenderContext") = b.WidgetRenderContext;
    for (const char* n : {"compile_graph"}) m.attr(n) = compile.attr(n);
    for (const char* n : {"NodeDefinition", "NodeRegistry", "NodeSchema", "ParamSchema", "PortSchema"})
        m.attr(n) = schema.attr(n);
    m.attr("UndoRedo") = b.UndoRedo;
    for (const char* n : {"GraphState", "Link", "NodeInstance"}) m.attr(n) = state.attr(n);
    for (const char* n : {"GraphRunner", "GraphRunResult", "NodeRunInfo"}) m.attr(n) = runtime.attr(n);
    m.attr("validate_graph") = b.validate_graph;
    for (const char* n : {"dump_graph", "load_graph", "load_graph_from_file", "save_graph_to_file"})
        m.attr(n) = io.attr(n);
    m.attr("discover_builtin_packs") = b.discover_builtin_packs;
    m.attr("load_pack") = b.load_pack;
    for (const char* n : {"render_value_inline", "render_value_panel", "cleanup_unused_textures"})
        m.attr(n) = preview.attr(n);
}

py::object make_class(py::module_& m) {
    using quiltra::common::Field;
    py::object dc_field = py::module_::import("dataclasses").attr("field");
    py::object dict_type = py::reinterpret_borrow<py::object>((PyObject*)&PyDict_Type);
    py::object set_type = py::reinterpret_borrow<py::object>((PyObject*)&PySet_Type);
    auto priv = [&](const char* name, const char* ann, py::object factory) {
        return Field(name, ann).def(dc_field(arg("default_factory") = factory, arg("init") = false, arg("repr") = false));
    };
    return quiltra::common::make_record(
        m, "NodeGraphEditor",
        {Field("title", "str").def(py::str("Node Graph")),
         Field("size", "Tuple[float, float]").def(py::make_tuple(0.0, 0.0)),
         Field("registry", "Optional[NodeRegistry]").def(py::none()), Field("state_key", "str").def(py::str("graph")),
         Field("show_toolbar", "bool").def(py::bool_(true)), Field("show_inspector", "bool").def(py::bool_(true)),
         priv("_param_buffers", "Dict[Tuple[int, str], Any]", dict_type),
         priv("_hover_used_tex_keys", "Set[str]", set_type),
         priv("_attr_in_idx", "Dict[int, Tuple[int, str]]", dict_type),
         priv("_attr_out_idx", "Dict[int, Tuple[int, str]]", dict_type)},
        py::dict(), /*frozen=*/false, /*slots=*/false,
        "Schema-driven node graph editor widget; per-tile state lives in the tile's state dict.");
}

using H = py::handle;

void attach_core(py::handle cls) {
    using ed::add_method;
    using ed::Family;
    using ed::Key;
    add_method(cls, "_get_registry", py::cpp_function([](H self) { return ed::get_registry(self); }, arg("self")));
    add_method(cls, "_ensure_builtin_nodes",
               py::cpp_function([](H, H reg) { ed::ensure_builtin_nodes(reg); }, arg("self"), arg("reg")));

    struct FixedKey { const char* name; Key k; };
    const FixedKey fixed[] = {{"_graph_key", Key::Graph}, {"_imnodes_key", Key::Imnodes},
                              {"_selection_key", Key::Selection}, {"_selection_list_key", Key::SelectionList},
                              {"_status_key", Key::Status}, {"_validation_key", Key::Validation},
                              {"_imnodes_theme_key", Key::ImnodesTheme}, {"_pos_applied_key", Key::PosApplied},
                              {"_history_key", Key::History}, {"_menu_filter_key", Key::MenuFilter},
                              {"_menu_spawn_pos_key", Key::MenuSpawnPos}, {"_link_drop_key", Key::LinkDrop},
                              {"_editor_center_key", Key::EditorCenter}};
    for (const FixedKey& f : fixed) {
        Key k = f.k;
        add_method(cls, f.name, py::cpp_function([k](H self, H ctx) { return ed::key(self, ctx, k); }, arg("self"),
                                                 arg("ctx")));
    }
    struct FamilyKey { const char* name; Family f; };
    for (const FamilyKey& f : {FamilyKey{"_op_key", Family::Op}, FamilyKey{"_nav_key", Family::Nav},
                               FamilyKey{"_palette_key", Family::Palette}}) {
        Family fam = f.f;
        add_method(cls, f.name, py::cpp_function([fam](H self, H ctx, H name) { return ed::build_family_key(self, ctx, fam, name); },
                                                 arg("self"), arg("ctx"), arg("name")));
        ed::g_family_name[int(fam)] = PyUnicode_InternFromString(f.name);
        ed::g_family_fn[int(fam)] = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), ed::g_family_name[int(fam)]);
    }
    ed::g_editor_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    struct Member { const char* name; Family f; const char* sub; };
    const Member members[] = {{"_runner_key", Family::Op, "runner"}, {"_last_run_key", Family::Op, "last_run"},
                              {"_last_run_info_key", Family::Op, "last_run_info"},
                              {"_last_run_error_key", Family::Op, "last_run_error"},
                              {"_breakpoints_key", Family::Op, "breakpoints"}, {"_paused_at_key", Family::Op, "paused_at"},
                              {"_paused_reason_key", Family::Op, "paused_reason"},
                              {"_preview_textures_key", Family::Op, "preview_textures"},
                              {"_moved_nodes_key", Family::Op, "moved_nodes"},
                              {"_hover_previews_key", Family::Nav, "hover_previews"},
                              {"_run_overlay_key", Family::Nav, "run_overlay"}};
    for (const Member& mb : members) {
        Family fam = mb.f;
        const char* sub = mb.sub;
        add_method(cls, mb.name, py::cpp_function([fam, sub](H self, H ctx) { return ed::family_key(self, ctx, fam, sub); },
                                                  arg("self"), arg("ctx")));
    }

    add_method(cls, "_get_state", py::cpp_function([](H self, H ctx) { return ed::get_state(self, ctx); }, arg("self"), arg("ctx")));
    add_method(cls, "_history",
               py::cpp_function([](H self, H ctx, H st) { return ed::history(self, ctx, st); }, arg("self"), arg("ctx"), arg("st")));
    add_method(cls, "_commit", py::cpp_function([](H self, H ctx, H st) { ed::commit(self, ctx, st); }, arg("self"), arg("ctx"), arg("st")));
    add_method(cls, "_restore_snapshot", py::cpp_function([](H self, H ctx, H snap) { ed::restore_snapshot(self, ctx, snap); },
                                                           arg("self"), arg("ctx"), arg("snapshot")));
    add_method(cls, "_set_status", py::cpp_function([](H self, H ctx, H msg) { ed::set_status(self, ctx, msg); },
                                                     arg("self"), arg("ctx"), arg("msg")));
    add_method(cls, "_pop_status", py::cpp_function([](H self, H ctx) { return ed::pop_status(self, ctx); }, arg("self"), arg("ctx")));

    add_method(cls, "_recent_types", py::cpp_function([](H self, H ctx) { return ed::recent_types(self, ctx); }, arg("self"), arg("ctx")));
    add_method(cls, "_favorite_types", py::cpp_function([](H self, H ctx) { return ed::favorite_types(self, ctx); }, arg("self"), arg("ctx")));
    add_method(cls, "_record_recent", py::cpp_function([](H self, H ctx, H t) { ed::record_recent(self, ctx, t); },
                                                        arg("self"), arg("ctx"), arg("type_name")));

    add_method(cls, "_selected_node_ids", py::cpp_function([](H self, H ctx) { return ed::selected_node_ids(self, ctx); }, arg("self"), arg("ctx")));
    add_method(cls, "_set_selected_node_ids", py::cpp_function([](H self, H ctx, H ids) { ed::set_selected_node_ids(self, ctx, ids); },
                                                                arg("self"), arg("ctx"), arg("ids")));
    add_method(cls, "_selected_node_id", py::cpp_function([](H self, H ctx, H st) { return ed::selected_node_id(self, ctx, st); },
                                                           arg("self"), arg("ctx"), arg("st")));
    add_method(cls, "_set_selected_node_id", py::cpp_function([](H self, H ctx, H id) { ed::set_selected_node_id(self, ctx, id); },
                                                               arg("self"), arg("ctx"), arg("node_id")));
    add_method(cls, "_sync_selection_from_imnodes",
               py::cpp_function([](H self, H ctx, H st) { ed::sync_selection_from_imnodes(self, ctx, st); }, arg("self"), arg("ctx"), arg("st")));

    add_method(cls, "_hover_previews_enabled", py::cpp_function([](H self, H ctx) { return ed::hover_previews_enabled(self, ctx); }, arg("self"), arg("ctx")));
    add_method(cls, "_run_overlay_enabled", py::cpp_function([](H self, H ctx) { return ed::run_overlay_enabled(self, ctx); }, arg("self"), arg("ctx")));
    add_method(cls, "_preview_tex_cache", py::cpp_function([](H self, H ctx) { return ed::preview_tex_cache(self, ctx); }, arg("self"), arg("ctx")));
    add_method(cls, "_mark_hover_tex_used", py::cpp_function([](H self, H key) { ed::mark_hover_tex_used(self, key); }, arg("self"), arg("key")));
    add_method(cls, "_cleanup_preview_textures",
               py::cpp_function([](H self, H ctx, H prefix) { ed::cleanup_preview_textures(self, ctx, prefix); }, arg("self"),
                                arg("ctx"), py::kw_only(), arg("key_prefix") = py::none()));

    add_method(cls, "_alloc_node", py::cpp_function([](H self, H st, H d) { return ed::alloc_node(self, st, d); },
                                                     arg("self"), arg("st"), arg("node_def")));
    add_method(cls, "_remove_node", py::cpp_function([](H self, H st, H id) { ed::remove_node(self, st, id); },
                                                      arg("self"), arg("st"), arg("node_id")));
    add_method(cls, "_port_schema_by_name",
               py::cpp_function([](H, H schema, H dir, H name) { return ed::port_schema_by_name(schema, dir, name); },
                                arg("self"), arg("schema"), py::kw_only(), arg("dir_"), arg("name")));
    add_method(cls, "_rebuild_attr_index", py::cpp_function([](H self, H st) { ed::rebuild_attr_index(self, st); }, arg("self"), arg("st")));
    add_method(cls, "_find_node_and_port", py::cpp_function([](H self, H st, H reg, H a) { return ed::find_node_and_port(self, st, reg, a); },
                                                             arg("self"), arg("st"), arg("reg"), arg("attr_id")));
}

}  // namespace

py::object quiltra::node_editor::editor::init_core(py::module_& m) {
    m.doc() = "Schema-driven node graph editor widget.";
    ed::make_names();
    bind_modules(m);
    m.attr("_CLIPBOARD_KIND") = py::str(ed::kClipboardKind);
    m.def("_vec2_xy", [](H v) { auto p = ed::vec2_xy(v); return py::make_tuple(p.first, p.second); }, arg("v"));
    m.def("_vec4_rgba", [](H v) { auto c = ed::vec4_rgba(v); return py::make_tuple(c[0], c[1], c[2], c[3]); }, arg("v"));
    m.def("_imgui_bool", [](H v) { return ed::imgui_bool(v); }, arg("v"));
    py::object cls = make_class(m);
    attach_core(cls);
    return cls;
}
