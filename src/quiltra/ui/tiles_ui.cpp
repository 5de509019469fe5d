// quiltra.ui.tiles_ui: TilesUI draws the runtime layout tree every frame as nested splits with
// draggable splitters and tab groups whose active tile the registry draws; LayoutController
// rewrites the tree (copy on write: every change returns a new root) and runs tab drag and drop.
//
// Index
//  [SECTION] Names, imports and small conversions
//  [SECTION] Host tree adapter
//  [SECTION] Records
//  [SECTION] LayoutController: tree operations
//  [SECTION] LayoutController: tab drag and drop
//  [SECTION] TilesUI: state and entry points
//  [SECTION] TilesUI: active pane
//  [SECTION] TilesUI: frame and splits
//  [SECTION] TilesUI: tab groups
//  [SECTION] Bindings
//
// Per-frame work stays in C++: the tree is walked here, names are interned once, ids are built
// in reused buffers, regions are plain structs (host records are made only when asked for),
// and the theme's tokens are read again only when the theme object changes.
#define IMGUI_DEFINE_MATH_OPERATORS
#include "quiltra/ui/tiles_ui.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "common/record.hpp"
#include "imgui.h"
#include "imgui_internal.h"
#include "quiltra/build.hpp"
#include "quiltra/core/callbacks.hpp"
#include "quiltra/core/layout.hpp"
#include "quiltra/imgui_ctx.hpp"
#include "quiltra/tiles/support.hpp"
#include "quiltra/ui/hit_test.hpp"
#include "quiltra/ui/texture.hpp"
#include "quiltra/fence.hpp"
#include "quiltra/fenced_call.hpp"
#include "quiltra/widgets/base.hpp"
#include "quiltra/widgets/instances.hpp"

namespace quiltra::ui {
namespace {

namespace ix = quiltra::imgui_ctx;
using common::Param;
using common::parse_args;
using common::require_exact;

//-----------------------------------------------------------------------------
// [SECTION] Names, imports and small conversions
//-----------------------------------------------------------------------------

struct Names {
    // Interned attribute and keyword names, made once per process by init_names and read through
    // the global N. Passing one of these to PyObject_GetAttr or SetAttr avoids building a new
    // string object on each lookup in the per-frame paths.
    PyObject *first, *second, *axis, *ratio, *tabs, *active, *clamp_active, *node, *x, *y;
    PyObject *tile_id_by_entity, *title_by_entity, *tile_kind_by_entity, *theme_override_by_entity,
        *entity_by_tile_id, *theme_override, *tiles;
    PyObject *tab, *splitter, *thickness, *line_thickness, *color, *hover_color, *active_color, *height, *rounding,
        *title_framepadding, *title_bg, *active_bg, *inactive_bg, *hover_bg, *active_text, *inactive_text,
        *underline_color, *underline_thickness, *content_bg, *fg_dim, *border, *accent;
    PyObject *tile_entity, *label, *src_path, *src_index, *drop, *kind, *dst_path, *dst_index, *side;
    PyObject *insert, *split, *y_axis, *render, *window, *dispatcher, *request_redraw, *empty, *factor;
    PyObject* ctx_kwnames;  // TileRenderContext fields, in call order
};
Names* N = nullptr;

// Returns a new reference to the interpreter's shared interned copy of `s`, so equal names made
// here are the same object and can be matched by pointer in str_eq.
PyObject* intern(const char* s) { return PyUnicode_InternFromString(s); }

// Idempotent: the module initialiser calls it on every load, and only the first call allocates the
// table and interns the names.
void init_names() {
    if (N) return;
    N = new Names;
// Each field is set to the interned string spelled like the field itself, so I(ratio) makes
// N->ratio hold "ratio".
#define I(f) N->f = intern(#f);
    I(first) I(second) I(axis) I(ratio) I(tabs) I(active) I(clamp_active) I(node) I(x) I(y)
    I(tile_id_by_entity) I(title_by_entity) I(tile_kind_by_entity) I(theme_override_by_entity) I(entity_by_tile_id)
    I(theme_override) I(tiles)
    I(tab) I(splitter) I(thickness) I(line_thickness) I(color) I(hover_color) I(active_color) I(height) I(rounding)
    I(title_framepadding) I(title_bg) I(active_bg) I(inactive_bg) I(hover_bg) I(active_text) I(inactive_text)
    I(underline_color) I(underline_thickness) I(content_bg) I(fg_dim) I(border) I(accent)
    I(tile_entity) I(label) I(src_path) I(src_index) I(drop) I(kind) I(dst_path) I(dst_index) I(side)
    I(insert) I(split) I(render) I(window) I(dispatcher) I(request_redraw)
#undef I
    N->y_axis = intern("y");
    // The kind handed to the registry for an entity that tile_kind_by_entity does not map (see
    // render_tile).
    N->empty = intern("");
    // The class attribute name read from `self` each frame by read_label_factor, so an instance or
    // subclass value replaces the class default of 1.5.
    N->factor = intern("TAB_LABEL_WIDTH_FACTOR");
    // Interned, so the record's keyword matching finds them by identity.
    const char* fields[] = {"world", "entity", "tile_id", "imgui", "window", "available", "state", "theme",
                            "actions", "dispatcher", "input_blocked"};
    // These eleven names must stay in the same order as the eleven-entry `args` array built in
    // render_tile: that call passes no positional arguments, so each value is matched to its
    // keyword purely by position in this tuple.
    N->ctx_kwnames = PyTuple_New(11);
    // PyTuple_SET_ITEM steals the new reference that intern returns, so the tuple owns each name.
    for (Py_ssize_t i = 0; i < 11; ++i) PyTuple_SET_ITEM(N->ctx_kwnames, i, intern(fields[i]));
}

// Module-level objects held for the whole process in the global M: the first three are set by the
// module initialiser, the last two stay empty until first asked for.
struct Imports {
    py::object imgui, deepcopy, merge_theme;
    py::object build_runtime, render_ctx;  // resolved on first use
};
Imports* M = nullptr;

// Imports quiltra.build only on the first call, not when this module loads, and keeps the function
// for every later blueprint.
const py::object& build_runtime_fn() {
    if (!M->build_runtime) M->build_runtime = py::module_::import("quiltra.build").attr("build_runtime");
    return M->build_runtime;
}

// Resolved lazily like build_runtime_fn; render_tile calls it once per tile per frame, so after
// the first frame it is only a null check.
const py::object& render_ctx_type() {
    if (!M->render_ctx) M->render_ctx = py::module_::import("quiltra.tiles.registry").attr("TileRenderContext");
    return M->render_ctx;
}

// Attribute read through an interned name; a failed lookup turns the pending Python error into a
// C++ exception, and the result is a new reference the returned object owns.
py::object getattr_(py::handle o, PyObject* name) {
    PyObject* v = PyObject_GetAttr(o.ptr(), name);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

void setattr_(py::handle o, PyObject* name, py::handle v) {
    if (PyObject_SetAttr(o.ptr(), name, v.ptr()) < 0) throw py::error_already_set();
}

// dict.get(key) for a real dict, mapping.get(key) otherwise; a null handle when absent or None.
py::object map_get(py::handle map, py::handle key) {
    // Exact dicts take the C fast path; subclasses and other mappings go through their own `get`,
    // so an overridden `get` is honoured.
    if (PyDict_CheckExact(map.ptr())) {
        // Borrowed result; a null return is either a plain miss or an error raised while hashing
        // or comparing the key, told apart by PyErr_Occurred.
        PyObject* v = PyDict_GetItemWithError(map.ptr(), key.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::object();
        }
        // A key explicitly mapped to None is treated as absent, exactly like a missing key;
        // callers test the handle, not is_none.
        if (v == Py_None) return py::object();
        return py::reinterpret_borrow<py::object>(v);
    }
    py::object v = map.attr("get")(key);
    if (v.is_none()) return py::object();
    return v;
}

// int(v) narrowed to 64 bits with saturation: indexes and entities far out of range still
// compare and clamp as the host's integers would.
std::int64_t sat_i64(py::handle v) {
    // common::to_int first turns the value into a Python int, so anything the host would accept as
    // an integer works here too.
    py::int_ i = common::to_int(v);
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    // Saturation instead of an OverflowError: 2**70 becomes INT64_MAX and -2**70 becomes
    // INT64_MIN, so an out-of-range index still compares as larger or smaller than every real one
    // and clamps the way the host would clamp it.
    if (overflow > 0) return INT64_MAX;
    if (overflow < 0) return INT64_MIN;
    // -1 is also a legal result, so only a pending error marks a failed conversion.
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return x;
}

std::int64_t exact_int(py::handle v, const char* name) {
    // Refuses anything whose type is not exactly int before converting, so a keyword argument like
    // index=1.0 fails with the package's type error instead of being truncated.
    require_exact(v, &PyLong_Type, name);
    return sat_i64(v);
}

// Titles and labels are user text: one with a lone surrogate is drawn with U+FFFD for it.
std::string_view utf8(py::handle s) { return widgets::utf8(s); }

// Python equality, not identity: two equal ints that are different objects still match, which
// matters because entity ids can be large ints that are not cached.
bool int_eq(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool str_eq(py::handle a, PyObject* interned) {
    // Names compared against interned constants usually are the same object, so the pointer test
    // settles most calls without a rich compare.
    if (a.ptr() == interned) return true;
    const int r = PyObject_RichCompareBool(a.ptr(), interned, Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The tile id in text form (str() of the map's value), or None.
py::object text_or_none(py::handle v) {
    // An empty handle, which is what map_get returns for a missing or None value, becomes None.
    if (!v) return py::none();
    // An exact str is returned as is; anything else, including a str subclass or an int id, goes
    // through str(), so tile id 5 becomes "5".
    if (PyUnicode_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    return common::to_str(v);
}

// Accepts any sequence of exactly four numbers and converts each through as_double; for example
// (1, 0.5, 0, 1) gives ImVec4(1, 0.5, 0, 1), while a three-item list raises TypeError naming both
// sizes.
ImVec4 rgba_of(py::handle v) {
    // PySequence_Fast returns the object itself for lists and tuples and a list copy otherwise, so
    // item access below is by index without further calls; `keep` releases it on every path.
    PyObject* seq = PySequence_Fast(v.ptr(), "colour must be a sequence");
    if (!seq) throw py::error_already_set();
    py::object keep = py::reinterpret_steal<py::object>(seq);
    if (PySequence_Fast_GET_SIZE(seq) != 4) {
        PyErr_Format(PyExc_TypeError, "Expected a sequence of size %zd, got size %zd", (Py_ssize_t)4,
                     PySequence_Fast_GET_SIZE(seq));
        throw py::error_already_set();
    }
    float c[4];
    for (int i = 0; i < 4; ++i) c[i] = static_cast<float>(as_double(PySequence_Fast_GET_ITEM(seq, i)));
    return ImVec4(c[0], c[1], c[2], c[3]);
}

// Same rules as rgba_of for a pair; used for the tab frame padding token.
ImVec2 pair_of(py::handle v) {
    PyObject* seq = PySequence_Fast(v.ptr(), "pair must be a sequence");
    if (!seq) throw py::error_already_set();
    py::object keep = py::reinterpret_steal<py::object>(seq);
    if (PySequence_Fast_GET_SIZE(seq) != 2) {
        PyErr_Format(PyExc_TypeError, "Expected a sequence of size %zd, got size %zd", (Py_ssize_t)2,
                     PySequence_Fast_GET_SIZE(seq));
        throw py::error_already_set();
    }
    return ImVec2(static_cast<float>(as_double(PySequence_Fast_GET_ITEM(seq, 0))),
                  static_cast<float>(as_double(PySequence_Fast_GET_ITEM(seq, 1))));
}

// Calls that need Dear ImGui's context, or an open frame with a current window.
void need_context() {
    // Guards calls made from the host that touch Dear ImGui state, so a missing context raises
    // RuntimeError instead of dereferencing a null context.
    if (!ImGui::GetCurrentContext()) {
        PyErr_SetString(PyExc_RuntimeError, "No current Dear ImGui context: call CreateContext() first");
        throw py::error_already_set();
    }
}

// Stricter than need_context: drawing calls also need NewFrame to have run and a current window to
// submit into.
void need_frame() {
    need_context();
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    // WithinFrameScope is true between NewFrame and EndFrame; CurrentWindow is null outside any
    // Begin, so both are needed before any item is submitted.
    if (!g.WithinFrameScope || !g.CurrentWindow) {
        PyErr_SetString(PyExc_RuntimeError, "Not inside a frame: call NewFrame() first");
        throw py::error_already_set();
    }
}

// Packs a float colour into Dear ImGui's 32-bit draw-list colour.
ImU32 u32(const ImVec4& c) { return ImGui::ColorConvertFloat4ToU32(c); }

// `a, b = v` with the host's unpacking errors.
std::pair<py::object, py::object> unpack2(py::handle v) {
    // Mirrors the host's own tuple-unpacking errors, so a bad focus request fails with the same
    // TypeError or ValueError text that `a, b = v` would give.
    PyObject* seq = PySequence_Fast(v.ptr(), "cannot unpack non-iterable object");
    if (!seq) throw py::error_already_set();
    py::object keep = py::reinterpret_steal<py::object>(seq);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    // A one-item value reports "expected 2, got 1"; a three-item value reports only "too many
    // values", as the host does.
    if (n != 2) {
        if (n < 2) PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
        else PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    return {py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq, 0)),
            py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq, 1))};
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Host tree adapter
//-----------------------------------------------------------------------------

Path to_path(py::handle seq) {
    // Every step equal to "first" becomes First and every other value becomes Second, so ("first",
    // "second") and ("first", "other") give the same path; nothing here rejects an unknown step.
    Path out;
    // Exact tuples, the form path_tuple produces and the usual one from the host, are read without
    // an iterator; other iterables go through the generic loop below.
    if (PyTuple_CheckExact(seq.ptr())) {
        const Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
        out.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i)
            out.push_back(str_eq(PyTuple_GET_ITEM(seq.ptr(), i), N->first) ? PathStep::First : PathStep::Second);
        return out;
    }
    // Any iterable is accepted; a non-iterable leaves a TypeError pending and is thrown just
    // below.
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(seq.ptr()));
    if (!it) throw py::error_already_set();
    // PyIter_Next returns null both at the end and on error, which is why the error check follows
    // the loop.
    while (PyObject* step = PyIter_Next(it.ptr())) {
        py::object s = py::reinterpret_steal<py::object>(step);
        out.push_back(str_eq(s, N->first) ? PathStep::First : PathStep::Second);
    }
    // Distinguishes an error raised during iteration from a normal end.
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

// Inverse of to_path: each step becomes the shared interned "first" or "second" string, so paths
// made here compare quickly in str_eq.
py::tuple path_tuple(const Path& path) {
    py::tuple t(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        PyObject* s = path[i] == PathStep::First ? N->first : N->second;
        // PyTuple_SET_ITEM steals a reference, so the interned string's count is raised first;
        // without it the tuple would release the table's reference.
        Py_INCREF(s);
        PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i), s);
    }
    return t;
}

namespace {

namespace lay = quiltra::core::layout;

// Adapter that lets the LayoutOps template work on the host's layout nodes: every tree read and
// every new node goes through these static functions, and new nodes are built rather than existing
// ones changed, except for clamp_active.
struct PyTree {
    using Node = py::object;
    using TabList = py::list;
    // The host's integer of any size: an entity id is never narrowed into another one.
    using Entity = py::object;

    // Node kind tests delegate to quiltra.core.layout, so the node classes are decided there.
    static bool is_split(const Node& n) { return lay::is_split_node(n); }
    static bool is_tabs(const Node& n) { return lay::is_tabs_node(n); }
    static Node first(const Node& n) { return getattr_(n, N->first); }
    static Node second(const Node& n) { return getattr_(n, N->second); }
    // A copy of split `s` with new children; axis and ratio are reused as the same objects.
    static Node with_children(const Node& s, Node a, Node b) {
        return lay::make_split_node(getattr_(s, N->axis), getattr_(s, N->ratio), std::move(a), std::move(b));
    }
    // A copy of split `s` with the same children and a new ratio.
    static Node with_ratio(const Node& s, double r) {
        return lay::make_split_node(getattr_(s, N->axis), py::float_(r), first(s), second(s));
    }
    // Axis object is the interned "y" or "x" string.
    static Node make_split(bool axis_y, double r, Node a, Node b) {
        return lay::make_split_node(py::reinterpret_borrow<py::object>(axis_y ? N->y_axis : N->x), py::float_(r),
                                    std::move(a), std::move(b));
    }
    // Read fresh on each call: callers that need several tabs fetch the list once and index it
    // themselves.
    static py::object tabs_of(const Node& n) { return getattr_(n, N->tabs); }
    // Uses the generic size protocol, so tabs can be any sized sequence, not only a list.
    static std::size_t tab_count(const Node& n) {
        const Py_ssize_t k = PyObject_Size(tabs_of(n).ptr());
        if (k < 0) throw py::error_already_set();
        return static_cast<std::size_t>(k);
    }
    // The tab at position i, converted to a plain int by common::to_int.
    static Entity tab_at(const Node& n, std::size_t i) {
        return common::to_int(common::get_item(tabs_of(n), static_cast<Py_ssize_t>(i)));
    }
    // The active index saturated to 64 bits; it is not clamped to the tab count here.
    static std::int64_t active_of(const Node& n) { return sat_i64(getattr_(n, N->active)); }
    // A new list holding the same entities, so edits to it leave the node's own tabs untouched and
    // the old tree still describes the old layout.
    static TabList copy_tabs(const Node& n) { return common::new_list(tabs_of(n)); }
    // The node's tabs minus position i, built on a fresh copy; an i past the end raises IndexError
    // from PySequence_DelItem.
    static TabList tabs_without(const Node& n, std::size_t i) {
        py::list l = copy_tabs(n);
        if (PySequence_DelItem(l.ptr(), static_cast<Py_ssize_t>(i)) < 0) throw py::error_already_set();
        return l;
    }
    // TabList is always a py::list built by the functions above, so the unchecked size macro is
    // used.
    static std::size_t list_size(const TabList& l) { return static_cast<std::size_t>(PyList_GET_SIZE(l.ptr())); }
    static void list_insert(TabList& l, std::size_t i, const Entity& e) {
        if (PyList_Insert(l.ptr(), static_cast<Py_ssize_t>(i), e.ptr()) < 0) throw py::error_already_set();
    }
    static TabList list_of(const Entity& e) {
        py::list l;
        l.append(e);
        return l;
    }
    // A new tabs node built through the layout module's factory with the given list and active
    // index.
    static Node make_tabs(TabList l, std::int64_t active) { return lay::make_tabs_node(std::move(l), py::int_(active)); }
    // Goes straight to the TabsNode constructor with the node's own tabs object; only the active
    // index differs.
    static Node with_active(const Node& n, std::int64_t active) {
        return lay::types().TabsNode(tabs_of(n), py::int_(active));
    }
    // A group with no tabs and active index 0.
    static Node empty_tabs() { return lay::make_tabs_node(py::list(), py::int_(0)); }
    // Calls the node's own clamp_active method, which works on that node in place; its return
    // value is discarded.
    static void clamp_active(const Node& n) {
        py::object r = py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(n.ptr(), N->clamp_active));
        if (!r) throw py::error_already_set();
    }
    // Linear search by Python equality; returns the first position whose entity equals `key`, or
    // nothing when the entity is not in this group.
    static std::optional<std::size_t> find_tab(const Node& n, const Entity& key) {
        py::object tabs = tabs_of(n);
        PyObject* seq = PySequence_Fast(tabs.ptr(), "tabs must be a sequence");
        if (!seq) throw py::error_already_set();
        py::object keep = py::reinterpret_steal<py::object>(seq);
        // The size is re-read each pass, but the fast sequence cannot change size during the loop
        // since the comparisons only read items.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
            const int r = PyObject_RichCompareBool(PySequence_Fast_GET_ITEM(seq, i), key.ptr(), Py_EQ);
            if (r < 0) throw py::error_already_set();
            if (r) return static_cast<std::size_t>(i);
        }
        return std::nullopt;
    }
    // Raised when a path asks a tab group for a child, matching the message that get_node
    // documents to the host.
    [[noreturn]] static void fail_non_split() {
        PyErr_SetString(PyExc_KeyError, "Path enters non-split node");
        throw py::error_already_set();
    }
};

using Ops = LayoutOps<PyTree>;

//-----------------------------------------------------------------------------
// [SECTION] Records
//-----------------------------------------------------------------------------

struct Records {
    // Record types created once by make_records and used to build host values: regions on request,
    // drop candidates, and drag state.
    py::object TabsRegion, DropCandidate, DragState;
};
Records* R = nullptr;

// Defines the three record types on the module; defaults mean a DropCandidate for an insertion
// needs only kind, path and index, and a new DragState starts with drop None.
void make_records(py::module_& m) {
    using common::Field;
    R = new Records;
    R->TabsRegion = common::make_record(
        m, "TabsRegion",
        {Field("path", "NodePath"), Field("rect", "Rect"), Field("tabbar_rect", "Rect"),
         Field("tab_bounds", "List[Tuple[float, float]]"), Field("tab_entities", "List[int]")},
        py::dict(), false, false, "One tab group as drawn in the current frame.");
    R->DropCandidate = common::make_record(
        m, "DropCandidate",
        {Field("kind", "str"), Field("dst_path", "NodePath"), Field("dst_index", "int").def(py::int_(-1)),
         Field("axis", "str").def(py::str("")), Field("side", "str").def(py::str(""))},
        py::dict(), false, false, "Where the dragged tab would land if released now.");
    R->DragState = common::make_record(
        m, "DragState",
        {Field("tile_entity", "int"), Field("label", "str"), Field("src_path", "NodePath"), Field("src_index", "int"),
         Field("drop", "Optional[DropCandidate]").def(py::none())},
        py::dict(), false, false, "A tab drag in progress.");
}

// Builds the host record for one region; called only when the host reads `_regions`, since the
// frame itself keeps regions as plain structs.
py::object region_record(const Region& r) {
    py::list bounds, ents;
    for (const auto& [x0, x1] : r.tab_bounds) bounds.append(py::make_tuple(x0, x1));
    for (std::int64_t e : r.tab_entities) ents.append(py::int_(e));
    return R->TabsRegion(path_tuple(r.path), lay::make_rect(r.rect), lay::make_rect(r.tabbar), bounds, ents);
}

// The inverse of region_record, for regions the host registers or assigns; entities are saturated
// to 64 bits as everywhere else.
Region region_from(py::handle rec) {
    Region r;
    r.path = to_path(rec.attr("path"));
    r.rect = lay::rect_from(rec.attr("rect"));
    r.tabbar = lay::rect_from(rec.attr("tabbar_rect"));
    r.tab_bounds = read_tab_bounds(rec.attr("tab_bounds"));
    py::object ents = rec.attr("tab_entities");
    // Iterates the record's tab_entities, so any iterable of ints is accepted.
    for (py::handle e : ents) r.tab_entities.push_back(sat_i64(e));
    return r;
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] LayoutController: tab drag and drop
//-----------------------------------------------------------------------------

class LayoutController {
public:
    // How far, in pixels, the mouse must move with the button held on a tab before a drag begins.
    double threshold_px = 6.0;
    // None when no tab is being dragged, otherwise a DragState record; the host can read or
    // replace it through the binding.
    py::object drag = py::none();
    // Set by release when a drop lands; render_content reads it once the frame's tree is updated,
    // moves the active pane to that tile and clears it.
    py::object pending_active_tile_entity = py::none();

    // Regions are reused slots: a frame fills them again without reallocating.
    void begin_frame() { count_ = 0; }
    // Slots grow only when every existing one is in use, and keep the capacity of their vectors,
    // so steady frames do not allocate.
    Region& next_slot() {
        // count_ can never exceed the slot count: a slot is handed out here and counted only by
        // commit_slot.
        if (count_ == slots_.size()) slots_.emplace_back();
        Region& r = slots_[count_];
        // Only the vectors are cleared: the caller always assigns path and both rects before
        // committing.
        r.tab_bounds.clear();
        r.tab_entities.clear();
        return r;
    }
    // A slot taken but never committed, for example when drawing its group throws, is handed out
    // again next time instead of leaving a half-filled region.
    void commit_slot() { ++count_; }
    // Copies a complete region into the next slot and counts it; used for regions coming from the
    // host.
    void add_region(Region r) {
        next_slot() = std::move(r);
        commit_slot();
    }
    std::size_t region_count() const { return count_; }
    const Region& region(std::size_t i) const { return slots_[i]; }
    // Builds host records for this frame's committed regions only; slots beyond count_ are stale
    // and skipped.
    py::list regions_list() const {
        py::list out;
        for (std::size_t i = 0; i < count_; ++i) out.append(region_record(slots_[i]));
        return out;
    }
    void set_regions(py::handle seq) {
        // Assignment replaces the whole list: old regions are forgotten before the new ones are
        // read.
        count_ = 0;
        for (py::handle r : seq) add_region(region_from(r));
    }

    // Ends a drag without a drop: the tree it was aimed at is gone.
    void cancel_drag() {
        // Clears the record, the remembered root and the cached candidate together, so the next
        // drag starts from a clean state.
        drag = py::none();
        // An empty handle, not None: update tests drag_root_ for null to know the drag has not yet
        // seen a held frame.
        drag_root_ = py::object();
        drop_set_ = false;
    }

    // Right after a tab button: starts a drag when that button is held and dragged past the
    // threshold. The label and the source path are built only when a drag starts.
    template <class MakeLabel, class MakePath>
    void maybe_start(py::handle tile_entity, MakeLabel&& make_label, MakePath&& make_path, py::handle src_index) {
        // Only one drag at a time: while one is in progress, other tabs cannot start another.
        if (!drag.is_none()) return;
        // The tab button drawn just before this call must be the item being held.
        if (!ImGui::IsItemActive()) return;
        // Dear ImGui measures the drag from the press position, so with the default 6 px a press
        // that wobbles 3 px stays a click.
        if (!ImGui::IsMouseDragging(0, static_cast<float>(threshold_px))) return;
        // The lambdas run only here, so the label and path tuple are built once per drag rather
        // than for every tab in every frame.
        drag = R->DragState(tile_entity, make_label(), make_path(), src_index);
        // A fresh drag has not yet seen a tree; update records the root on its first held frame.
        drag_root_ = py::object();
        drop_set_ = false;
    }

    // Called once per frame after every tab group has registered its region; returns the root
    // unchanged while dragging, or the rewritten tree when the button is released over a drop
    // target.
    py::object update(py::handle theme, py::object root) {
        // No drag: the tree comes back as it was, and nothing is drawn.
        if (drag.is_none()) return root;
        // The tree changed under the drag (a new blueprint, a reset, a closed tab): its paths
        // and indexes no longer describe the tree, so it ends without a drop.
        if (drag_root_ && drag_root_.ptr() != root.ptr()) {
            cancel_drag();
            return root;
        }
        // Button released: the drop, if any, is applied to this frame's root.
        if (!ImGui::IsMouseDown(0)) return release(std::move(root));
        // Remembered so that the next frame can tell whether the tree was replaced while the
        // button was held.
        drag_root_ = root;
        const ImVec2 mp = ImGui::GetMousePos();
        const double mx = mp.x, my = mp.y;
        // The floating label is drawn on every held frame, even when no drop target is under the
        // mouse.
        draw_label(mx, my);
        // Searches only the regions committed this frame, so panes that were not drawn cannot
        // receive a drop.
        const std::optional<std::size_t> target = drop_target(slots_.data(), count_, mx, my);
        // Outside every tab group: any earlier candidate is dropped, so releasing here leaves the
        // tree unchanged.
        if (!target) {
            store_drop(std::nullopt);
            return root;
        }
        // Whether this is an insertion into the tab bar or a split of the pane, and where, is
        // decided from the mouse position inside the hit region.
        const Drop d = drop_candidate(slots_[*target], *target, mx, my);
        store_drop(d);
        draw_preview(theme, slots_[*target], d);
        return root;
    }

private:
    // The drag's `drop` keeps its record while the candidate stays the same.
    void store_drop(const std::optional<Drop>& d) {
        // No candidate: the record's drop is reset, but only when something was set, to avoid a
        // host attribute write every frame.
        if (!d) {
            // Also checks the record itself, since the host can set drop directly through the drag
            // attribute.
            if (drop_set_ || !getattr_(drag, N->drop).is_none()) setattr_(drag, N->drop, py::none());
            drop_set_ = false;
            return;
        }
        // Both the candidate and the target's path must match: region indexes are reassigned each
        // frame, so the same index can name a different group after the layout changes.
        if (drop_set_ && last_drop_ == *d && last_path_ == slots_[d->region].path) return;
        // A new DropCandidate is built only when the candidate changes, so the host sees the same
        // record across frames while it stays put.
        py::object rec;
        py::tuple dst = path_tuple(slots_[d->region].path);
        // Insert candidates carry a tab index and leave axis and side at their defaults; split
        // candidates carry index -1 with an axis of "x" or "y" and a side of "first" or "second".
        if (d->kind == DropKind::Insert) {
            rec = R->DropCandidate(py::reinterpret_borrow<py::object>(N->insert), dst, py::int_(d->index));
        } else {
            rec = R->DropCandidate(py::reinterpret_borrow<py::object>(N->split), dst, py::int_(-1),
                                   py::str(d->axis_y ? "y" : "x"), py::str(d->side_first ? "first" : "second"));
        }
        setattr_(drag, N->drop, rec);
        last_drop_ = *d;
        last_path_ = slots_[d->region].path;
        drop_set_ = true;
    }

    // A small box following the mouse, on the foreground draw list so it stays above every window.
    void draw_label(double mx, double my) {
        py::object label = getattr_(drag, N->label);
        std::string text;
        // Label choice: a non-empty str is shown as is; a falsy label such as "" or None shows
        // str() of the tile entity, so entity 12 shows "12"; any other truthy value shows its
        // str().
        if (PyUnicode_Check(label.ptr()) && PyUnicode_GET_LENGTH(label.ptr()) > 0) {
            text = utf8(label);
        } else if (!common::truth(label)) {
            text = utf8(common::to_str(getattr_(drag, N->tile_entity)));
        } else {
            text = utf8(common::to_str(label));
        }
        // The foreground list is drawn after every window, so the box is not clipped by the pane
        // the drag started in.
        ImDrawList* fg = ImGui::GetForegroundDrawList();
        const char* b = text.data();
        const char* e = b + text.size();
        // Size of the label text with no "##" cut, used for both the box and the text position.
        const ImVec2 ts = ImGui::CalcTextSize(b, e, false);
        const float x = static_cast<float>(mx), y = static_cast<float>(my);
        // The box sits 14 px right of and below the cursor with 6 px padding on each side: for
        // text 40 x 13 at mouse (100, 100) it runs from (114, 114) to (166, 139), with the text
        // drawn at (120, 120).
        fg->AddRectFilled(ImVec2(x + 14, y + 14), ImVec2(x + 14 + ts.x + 12, y + 14 + ts.y + 12),
                          u32(ImVec4(0.08f, 0.08f, 0.08f, 0.9f)), 4.0f);
        fg->AddRect(ImVec2(x + 14, y + 14), ImVec2(x + 14 + ts.x + 12, y + 14 + ts.y + 12),
                    u32(ImVec4(0.2f, 0.6f, 1.0f, 0.85f)), 4.0f);
        fg->AddText(ImVec2(x + 20, y + 20), u32(ImVec4(1, 1, 1, 1)), b, e);
    }

    // Shows where the tab would go: the target's tab bar with an insertion line, or the part of
    // the pane that a split would give the new group.
    void draw_preview(py::handle theme, const Region& t, const Drop& d) {
        // Only the first three components of the theme's accent are used; the preview sets its own
        // alpha.
        py::object accent = getattr_(theme, N->accent);
        const float r = static_cast<float>(as_double(common::get_item(accent, 0)));
        const float g = static_cast<float>(as_double(common::get_item(accent, 1)));
        const float b = static_cast<float>(as_double(common::get_item(accent, 2)));
        // A faint fill at alpha 0.18 and a stronger outline at 0.65, both in the accent's hue.
        const ImU32 fill = u32(ImVec4(r, g, b, 0.18f));
        const ImU32 line = u32(ImVec4(r, g, b, 0.65f));
        ImDrawList* fg = ImGui::GetForegroundDrawList();
        // For an insertion the whole tab bar is highlighted and a 2 px vertical line marks the
        // insertion point.
        if (d.kind == DropKind::Insert) {
            const core::Rect& bar = t.tabbar;
            const ImVec2 p0(static_cast<float>(bar.x), static_cast<float>(bar.y));
            const ImVec2 p1(static_cast<float>(bar.x + bar.w), static_cast<float>(bar.y + bar.h));
            fg->AddRectFilled(p0, p1, fill, 2.0f);
            fg->AddRect(p0, p1, line, 2.0f);
            // The line's x is derived from the region's recorded tab bounds and the candidate
            // index.
            const float xl = static_cast<float>(insertion_line_x(t, d.index));
            fg->AddLine(ImVec2(xl, p0.y), ImVec2(xl, p1.y), line, 2.0f);
            return;
        }
        // For a split, the rect shows the side of the target pane the new group would occupy.
        const core::Rect q = split_preview_rect(t.rect, d.axis_y, d.side_first);
        const ImVec2 p0(static_cast<float>(q.x), static_cast<float>(q.y));
        const ImVec2 p1(static_cast<float>(q.x + q.w), static_cast<float>(q.y + q.h));
        fg->AddRectFilled(p0, p1, fill, 2.0f);
        fg->AddRect(p0, p1, line, 2.0f);
    }

    // Applies the last drop candidate to `root`, or returns it unchanged when the drop no longer
    // fits the tree.
    py::object release(py::object root) {
        // Every field is read before cancel_drag, which sets drag to None.
        py::object st = drag;
        py::object drop = getattr_(st, N->drop);
        py::object tile = getattr_(st, N->tile_entity);
        py::object src_path_obj = getattr_(st, N->src_path);
        py::object src_index_obj = getattr_(st, N->src_index);
        // The drag ends here whatever follows, so a refused drop does not leave a drag waiting on
        // the next press.
        cancel_drag();
        // Released over no target: the drag is simply over.
        if (drop.is_none()) return root;
        // The source path and index come from the DragState, which the host may have replaced.
        const Path src_path = to_path(src_path_obj);
        const std::int64_t src_index = sat_i64(src_index_obj);
        // The dragged tile must still sit where the drag took it from.
        auto src = Ops::try_get_node(root, src_path);
        // The source must still be a tab group with that index in range and the same entity at
        // that index; otherwise the tree moved on during the drag and nothing is applied.
        if (!src || !PyTree::is_tabs(*src) || !Ops::index_in(*src, src_index) ||
            !int_eq(PyTree::tab_at(*src, static_cast<std::size_t>(src_index)), common::to_int(tile)))
            return root;
        // The destination must still exist in this root before anything is changed.
        const Path dst_path = to_path(getattr_(drop, N->dst_path));
        if (!Ops::try_get_node(root, dst_path)) return root;
        // Set even when the tab ends up where it was, so the dropped tile always becomes the
        // active pane's tile next.
        pending_active_tile_entity = tile;
        // Any kind equal to "insert" is an insertion; every other kind is handled as a split.
        if (str_eq(getattr_(drop, N->kind), N->insert)) {
            const std::int64_t dst_index = sat_i64(getattr_(drop, N->dst_index));
            // Dropping a tab just before or just after itself changes no order: with src_index 2,
            // dst_index 2 or 3 leaves the tabs as they are, so the tab is only made active.
            if (dst_path == src_path && (dst_index == src_index || dst_index == src_index + 1))
                return Ops::set_active_tab(root, src_path, src_index);
            // Moving across groups or to a different position; the result is a new root.
            return Ops::move_tab(root, src_path, src_index, dst_path, dst_index);
        }
        // Any axis other than "y" splits along x, and any side other than "first" puts the tab on
        // the second side.
        const bool axis_y = str_eq(getattr_(drop, N->axis), N->y_axis);
        const bool side_first = str_eq(getattr_(drop, N->side), N->first);
        // The new group always shares the pane evenly, with ratio 0.5.
        return Ops::split_drop_tab(root, src_path, src_index, dst_path, axis_y, 0.5, side_first);
    }

    // Regions for this frame; slots past count_ hold stale data from earlier frames.
    std::vector<Region> slots_;
    // Number of committed regions this frame.
    std::size_t count_ = 0;
    py::object drag_root_;  // the root the drag saw in its last held frame
    // Cached candidate and its target path, used by store_drop to skip rebuilding an unchanged
    // DropCandidate record.
    Drop last_drop_;
    Path last_path_;
    // True when the drag's drop field holds a record built by store_drop.
    bool drop_set_ = false;
};

}  // namespace quiltra::ui

namespace quiltra::ui {
namespace {

//-----------------------------------------------------------------------------
// [SECTION] TilesUI: state and entry points
//-----------------------------------------------------------------------------

// Tokens the layout draws with, read once per theme object.
struct Tokens {
    // Fallback values only: tokens() reads the theme before first use, and read_tokens overwrites
    // every field except the splitter colours when they fail.
    float tab_height = 26, rounding = 2, underline_thickness = 3;
    ImVec2 framepadding{5, 3};
    ImVec4 title_bg, active_bg, inactive_bg, hover_bg, active_text, inactive_text, underline, content_bg, fg_dim,
        border;
    double thickness = 4, line_thickness = 1;
    bool splitter_colors = false;  // a bad colour token leaves the splitter line undrawn
    ImVec4 sp_color, sp_hover, sp_active;
};

// Reads every drawing token from the theme; a missing or malformed tab token raises, which ends
// the frame's drawing, while a missing splitter line thickness or a bad splitter colour only
// changes what is drawn.
Tokens read_tokens(py::handle theme) {
    Tokens t;
    py::object tab = getattr_(theme, N->tab);
    t.tab_height = static_cast<float>(as_double(getattr_(tab, N->height)));
    t.rounding = static_cast<float>(as_double(getattr_(tab, N->rounding)));
    t.underline_thickness = static_cast<float>(as_double(getattr_(tab, N->underline_thickness)));
    t.framepadding = pair_of(getattr_(tab, N->title_framepadding));
    t.title_bg = rgba_of(getattr_(tab, N->title_bg));
    t.active_bg = rgba_of(getattr_(tab, N->active_bg));
    t.inactive_bg = rgba_of(getattr_(tab, N->inactive_bg));
    t.hover_bg = rgba_of(getattr_(tab, N->hover_bg));
    t.active_text = rgba_of(getattr_(tab, N->active_text));
    t.inactive_text = rgba_of(getattr_(tab, N->inactive_text));
    t.underline = rgba_of(getattr_(tab, N->underline_color));
    t.content_bg = rgba_of(getattr_(tab, N->content_bg));
    t.fg_dim = rgba_of(getattr_(theme, N->fg_dim));
    t.border = rgba_of(getattr_(theme, N->border));
    // The splitter's thickness is required; its line thickness and colours are optional.
    py::object sp = getattr_(theme, N->splitter);
    t.thickness = as_double(getattr_(sp, N->thickness));
    // A raw getattr so that only AttributeError can be treated as "not set".
    PyObject* lt = PyObject_GetAttr(sp.ptr(), N->line_thickness);
    if (lt) {
        t.line_thickness = as_double(py::reinterpret_steal<py::object>(lt));
    } else {
        // Any other error while reading the attribute propagates.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        // A theme without line_thickness gets a 1 px line.
        t.line_thickness = 1.0;
    }
    // All three colours must read for the line to be drawn; if any one fails, splitter_colors
    // stays false.
    try {
        t.sp_color = rgba_of(getattr_(sp, N->color));
        t.sp_hover = rgba_of(getattr_(sp, N->hover_color));
        t.sp_active = rgba_of(getattr_(sp, N->active_color));
        t.splitter_colors = true;
    } catch (py::error_already_set& e) {
        // Ordinary errors are swallowed; other BaseException types such as KeyboardInterrupt
        // propagate.
        if (!e.matches(PyExc_Exception)) throw;
    }
    return t;
}

// Linear blend from a to b: with t = 0.55 the result is 45% of a and 55% of b per channel, alpha
// included.
ImVec4 mix(const ImVec4& a, const ImVec4& b, float t) {
    return ImVec4(a.x * (1 - t) + b.x * t, a.y * (1 - t) + b.y * t, a.z * (1 - t) + b.z * t, a.w * (1 - t) + b.w * t);
}

}  // namespace

// Draws the layout each frame and keeps what the frame learns: the active pane, the hovered tile,
// per-tile states, errors and merged themes. Most fields are host-visible through the bindings
// below.
class TilesUI {
public:
    // Set at construction; read when building tiles and releasing their records.
    py::object world, registry, theme;
    py::object env = py::dict();
    // The RuntimeLayout from the last successful set_blueprint, or None before any; its node
    // attribute is the current tree root.
    py::object layout = py::none();
    // A deep copy of the tree as first built, kept so reset_layout can return to it.
    py::object initial_node = py::none();
    // Tile id to state dict; entries are created on first request and kept across blueprints.
    py::object tile_states = py::dict();
    // Holds the Python controller object so the raw pointer `ctl` stays valid.
    py::object ctl_obj;
    LayoutController* ctl = nullptr;
    // True from a splitter press until the mouse is released; cleared by begin_frame.
    bool splitter_drag_active = false;
    // While true, tiles are told input is blocked, so a splitter drag is not also read as a tile's
    // own mouse input.
    bool input_capture_active = false;
    // The active pane: its tile id, path tuple, active tab index and tab count.
    py::object last_tile_id = py::none();
    py::object last_path = py::none();
    py::object last_index = py::int_(0);
    py::object last_count = py::int_(0);
    // The tile id under the mouse this frame, reset to None at each frame start.
    py::object hovered = py::none();
    // A pending (path, index) pair for keyboard focus, consumed when the matching title bar is
    // drawn.
    py::object focus_request = py::none();
    // The AppActions object passed to tiles and used for redraw requests; None until set.
    py::object actions = py::none();

    // Casts first, so an object that is not a LayoutController raises and the current controller
    // stays in place.
    void set_ctl(py::object c) {
        // The pointer refers into the Python object, which ctl_obj keeps alive.
        ctl = &c.cast<LayoutController&>();
        ctl_obj = std::move(c);
    }

    // ---- entry points ----------------------------------------------------------------------

    void set_blueprint(py::handle bp, py::handle env_arg) {
        // env must be a dict or None; None gives an empty environment.
        require_exact(env_arg, &PyDict_Type, "env", /*allow_none=*/true);
        // The environment is a copy, so later changes to the caller's dict do not reach tiles
        // built from it.
        py::dict copy;
        if (!env_arg.is_none()) copy = py::reinterpret_steal<py::dict>(PyDict_Copy(env_arg.ptr()));
        // Only a failed PyDict_Copy leaves `copy` empty; the None branch keeps the freshly made
        // dict.
        if (!copy) throw py::error_already_set();
        // Runs every theme override through merge_theme before the build, so a bad override raises
        // here and nothing is built.
        check_tile_overrides(bp);
        // Nothing is replaced until the build and its copy succeeded: a failed build leaves
        // the previous layout drawing with its own environment.
        py::object built = build_runtime_fn()(py::arg("world") = world, py::arg("registry") = registry,
                                              py::arg("blueprint") = bp, py::arg("env") = copy);
        // Deep-copied because tree nodes can be changed in place by clamp_active, which would
        // otherwise alter the stored initial tree.
        py::object initial = M->deepcopy(getattr_(built, N->node));
        // The previous layout is kept until its tiles' records are released below.
        py::object replaced = layout;
        // From here on the new layout is in place; all fields referring to the old tree are reset.
        env = copy;
        layout = built;
        initial_node = initial;
        // The active pane, hover and focus request named places in the old tree, so they are
        // forgotten.
        last_path = py::none();
        last_tile_id = py::none();
        hovered = py::none();
        focus_request = py::none();
        // Cached merged themes and error lines are keyed by entity, and entities of a new build
        // can mean different tiles.
        tile_themes_.clear();
        tile_errors_.clear();
        // Paths and indexes of a drag in progress described the old tree.
        ctl->cancel_drag();
        // The replaced layout's tiles go with it; other builds into the same World stay.
        std::vector<py::object> freed = release_instances(replaced, built);
        // The replaced and new builds are given to build::release_replaced, which decides what of
        // the old build's world data goes.
        build::release_replaced(world, replaced, built);
        // Handles cached for the textures the replaced tiles deleted go from their state dictionaries.
        for (const py::object& st : freed) texture::drop_released(st);
    }

    // What the widgets of a freed tile kept in its state dictionary (which stays with the tile
    // id) goes with the entity; the windows it drew give their buffers back. Returns the freed
    // tiles' state dictionaries.
    std::vector<py::object> release_instances(const py::object& replaced, const py::object& built) {
        // Entities that were in the replaced layout and are not in the new one have their records
        // and widget state released; returns the state dicts of those tiles that had one.
        std::vector<py::object> states;
        // The first blueprint replaces nothing.
        if (replaced.is_none()) return states;
        // PySequence_Contains on a dict tests keys, so an entity counts as kept when the new build
        // maps it to a tile id.
        py::object kept = getattr_(built, N->tile_id_by_entity);
        py::object old = getattr_(replaced, N->tile_id_by_entity);
        // Only a real dict is walked; any other mapping releases nothing.
        if (!PyDict_Check(old.ptr())) return states;
        PyObject *e = nullptr, *tid = nullptr;
        Py_ssize_t pos = 0;
        std::vector<std::pair<py::object, std::int64_t>> freed;
        // PyDict_Next yields borrowed key and value references for each entry in turn.
        while (PyDict_Next(old.ptr(), &pos, &e, &tid)) {
            const int r = PySequence_Contains(kept.ptr(), e);
            if (r < 0) throw py::error_already_set();
            // Kept entities and non-int keys are skipped.
            if (r || !PyLong_Check(e)) continue;
            // The windows, tables and plots Dear ImGui and ImPlot keep for what it drew.
            widgets::instances::release_records(world, sat_i64(py::handle(e)));
            // States are found by tile id and may be missing when no tile ever asked for one.
            PyObject* st = PyDict_GetItemWithError(tile_states.ptr(), tid);
            if (!st && PyErr_Occurred()) throw py::error_already_set();
            // Collected in a second list rather than released during the walk, so the dict is not
            // iterated while other code runs.
            if (st) freed.emplace_back(py::reinterpret_borrow<py::object>(st), sat_i64(py::handle(e)));
        }
        // All records go first, then each freed tile's state is released per entity, and unused
        // windows are compacted once at the end.
        for (auto& [st, ent] : freed) widgets::instances::release_entity(st, ent);
        widgets::instances::compact_unused_windows();
        for (auto& [st, ent] : freed) states.push_back(st);
        return states;
    }

    // A tile's theme override is merged in every frame it is drawn: one the theme does not fit
    // is refused here, before anything is built, instead of failing that tile's every frame.
    void check_tile_overrides(py::handle bp) {
        // A blueprint whose tiles are neither list nor tuple skips this check.
        py::object tiles = getattr_(bp, N->tiles);
        if (!PyList_Check(tiles.ptr()) && !PyTuple_Check(tiles.ptr())) return;  // the build reads it once
        // The message is empty because the type was checked just above, so this only fails on
        // memory errors.
        py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(tiles.ptr(), ""));
        if (!seq) throw py::error_already_set();
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
            py::handle t = PySequence_Fast_GET_ITEM(seq.ptr(), i);
            py::object ov = getattr_(t, N->theme_override);
            // Each non-None override is merged with the current theme; the result is discarded and
            // only a raised error matters.
            if (!ov.is_none()) M->merge_theme(theme, ov);
        }
    }

    // Paths of every tab group in the current tree, in the order Ops::walk visits them; empty
    // before any blueprint.
    py::object tabs_paths() const {
        py::list out;
        if (layout.is_none()) return out;
        Path scratch;
        // The callback returns true to keep walking the whole tree.
        Ops::walk(getattr_(layout, N->node), scratch, [&](const Path& p, const py::object& n) {
            if (PyTree::is_tabs(n)) out.append(path_tuple(p));
            return true;
        });
        return out;
    }

    // The entity of a tile id as a plain int, or None when there is no layout or the id is
    // unknown.
    py::object tile_entity(py::handle tile_id) const {
        require_exact(tile_id, &PyUnicode_Type, "tile_id");
        if (layout.is_none()) return py::none();
        // map_get treats a None value like a missing key.
        py::object e = map_get(getattr_(layout, N->entity_by_tile_id), tile_id);
        if (!e) return py::none();
        return common::to_int(e);
    }

    // Always returns a dict, created and stored empty on the first request.
    py::object tile_state(py::handle tile_id) {
        require_exact(tile_id, &PyUnicode_Type, "tile_id");
        return state_for(tile_id);
    }

    // Only possible once a blueprint has been built.
    void reset_layout() {
        if (layout.is_none() || initial_node.is_none()) return;
        // A fresh copy each time, so edits to the restored tree do not reach the stored initial
        // tree.
        setattr_(layout, N->node, M->deepcopy(initial_node));
        ensure_active_pane_valid();
        request_redraw();
    }

    // Replaces the tree's root with one where tab `index` is active, then checks the active pane
    // and asks for a redraw.
    void set_active_tab(py::handle path, std::int64_t index) {
        if (layout.is_none()) return;
        // Ops::set_active_tab returns a root; assigning it back is what makes the change visible
        // to the next frame.
        py::object root = Ops::set_active_tab(getattr_(layout, N->node), to_path(path), index);
        setattr_(layout, N->node, root);
        ensure_active_pane_valid();
        request_redraw();
    }

    // Only an exact str is accepted; an unknown id changes nothing.
    void close_tile(py::handle tile_id) {
        require_exact(tile_id, &PyUnicode_Type, "tile_id");
        if (layout.is_none()) return;
        // The entity is looked up here; Ops::close_tab finds its group.
        py::object e = map_get(getattr_(layout, N->entity_by_tile_id), tile_id);
        if (!e) return;
        // The closed tile's state dict stays in tile_states under its id.
        py::object root = Ops::close_tab(getattr_(layout, N->node), common::to_int(e));
        setattr_(layout, N->node, root);
        ensure_active_pane_valid();
        request_redraw();
    }

    // A no-op until set_actions has been called.
    void request_redraw() {
        if (actions.is_none()) return;
        py::object r = getattr_(actions, N->request_redraw);
        r();
    }

    // ---- active pane -------------------------------------------------------------------------

    // The remembered pane's path as steps; re-read when the field was assigned another object.
    // A value that is not a sequence of steps names no pane.
    const Path* active_path() {
        // No remembered pane.
        if (last_path.is_none()) return nullptr;
        // Re-parsed only when last_path is a different object, so repeated calls each frame cost a
        // pointer comparison.
        if (last_path.ptr() != active_path_src_.ptr()) {
            active_path_valid_ = read_path(last_path, active_path_);
            active_path_src_ = last_path;
        }
        return active_path_valid_ ? &active_path_ : nullptr;
    }

    // Parses a host path into steps; false, instead of an exception, for any ordinary error such
    // as a non-iterable.
    static bool read_path(py::handle seq, Path& out) {
        try {
            // to_path accepts any iterable, so only non-iterables or errors raised while iterating
            // fail here.
            out = to_path(seq);
            return true;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return false;
        }
    }

    // Stores the four values as given, without checks; the bindings validate before calling it.
    void store_active_pane(py::object path, py::object tile_id, py::object index, py::object count) {
        last_path = std::move(path);
        last_index = std::move(index);
        last_count = std::move(count);
        last_tile_id = std::move(tile_id);
    }

    // The pane at `path` becomes active; its path object is kept while the steps are the same.
    void set_active_pane(const Path& path, py::object tile_id, std::int64_t index, std::int64_t count) {
        // Compares steps, not objects: the same pane keeps its tuple, so active_path's cache
        // remains valid and the host sees the same object.
        const Path* cur = active_path();
        // A new path tuple is built only when the active pane actually changes.
        py::object p = (cur && *cur == path) ? last_path : py::object(path_tuple(path));
        store_active_pane(std::move(p), std::move(tile_id), py::int_(index), py::int_(count));
    }

    // The group's active index after clamp_active (called only when it is out of range or not
    // a plain integer, which is when it would change anything).
    static std::int64_t clamp_group(const py::object& g, std::size_t count) {
        // Fast path: an exact int in range, or 0 for an empty group, is returned without calling
        // into the node.
        py::object a = getattr_(g, N->active);
        if (PyLong_CheckExact(a.ptr())) {
            const std::int64_t v = sat_i64(a);
            // With count 3, active 2 is returned as is; active 5 or -1 falls through to
            // clamp_active.
            if ((count == 0 && v == 0) || (v >= 0 && static_cast<std::uint64_t>(v) < count)) return v;
        }
        // Anything else (out of range, a bool or another type) is clamped by the node's own
        // method, and the result is read back.
        PyTree::clamp_active(g);
        return sat_i64(getattr_(g, N->active));
    }

    py::object tile_id_of(py::handle entity) const {
        return text_or_none(map_get(getattr_(layout, N->tile_id_by_entity), entity));
    }

    void keep_pane(const py::object& group, const Path& path) {
        // Only called for non-empty groups, so the clamped index names a real tab.
        const std::size_t count = PyTree::tab_count(group);
        const std::int64_t a = clamp_group(group, count);
        // The active tab's entity, looked up in tile_id_by_entity for the pane's tile id.
        py::object e = common::get_item(getattr_(group, N->tabs), static_cast<Py_ssize_t>(a));
        set_active_pane(path, tile_id_of(e), a, static_cast<std::int64_t>(count));
    }

    // Keeps the remembered pane pointing at a tab group with tabs: the same pane when it still
    // qualifies, otherwise the first non-empty group the walk meets.
    void ensure_active_pane_valid() {
        if (layout.is_none()) return;
        py::object root = getattr_(layout, N->node);
        // A None path skips straight to the search for a group.
        if (!last_path.is_none()) {
            std::optional<py::object> n;
            Path p;
            // A remembered path that cannot be parsed leaves `n` empty, so a new pane is chosen.
            if (const Path* ap = active_path()) {
                p = *ap;
                try {
                    // Paths can name nodes of the old tree; a KeyError for a path that enters a
                    // tab group is caught below.
                    n = Ops::try_get_node(root, p);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    n.reset();
                }
            }
            // The remembered pane is still a non-empty group: its index, count and tile id are
            // refreshed.
            if (n && PyTree::is_tabs(*n) && PyTree::tab_count(*n) > 0) {
                keep_pane(*n, p);
                return;
            }
        }
        // Returning false from the callback ends the walk at the first non-empty group.
        Path scratch, found_path;
        py::object found;
        Ops::walk(root, scratch, [&](const Path& p, const py::object& n) {
            if (PyTree::is_tabs(n) && PyTree::tab_count(n) > 0) {
                found = n;
                found_path = p;
                return false;
            }
            return true;
        });
        // No tab is shown anywhere: the remembered pane stays as it was, closed tile included.
        if (found) keep_pane(found, found_path);
    }

    // Makes the group that contains `entity` the active pane and queues keyboard focus on its
    // active tab; called after a drop.
    void sync_active_pane_from_entity(const py::object& entity) {
        if (layout.is_none()) return;
        Path scratch, hit_path;
        py::object hit;
        // The walk stops at the first tab group containing the entity.
        Ops::walk(getattr_(layout, N->node), scratch, [&](const Path& p, const py::object& n) {
            if (!PyTree::is_tabs(n)) return true;
            if (PyTree::find_tab(n, entity)) {
                hit = n;
                hit_path = p;
                return false;
            }
            return true;
        });
        // An entity no longer in the tree leaves everything as it was.
        if (!hit) return;
        py::tuple path = path_tuple(hit_path);
        // The tile id stored is the entity's, while the index is the group's active index as it
        // stands, read without clamping.
        store_active_pane(path, tile_id_of(entity), py::int_(sat_i64(getattr_(hit, N->active))),
                          py::int_(static_cast<std::int64_t>(PyTree::tab_count(hit))));
        // Index -1 asks focus_for's caller to focus the group's active tab.
        focus_request = py::make_tuple(path, -1);
    }

    // No key repeat: only the press frame counts.
    static bool mouse_clicked(int button) { return ImGui::IsMouseClicked(button, false); }
    // Any of the three main mouse buttons makes a click that activates a pane.
    static bool mouse_clicked_any() { return mouse_clicked(0) || mouse_clicked(1) || mouse_clicked(2); }

    // ---- frame -------------------------------------------------------------------------------

    void render_content(py::handle self, double w, double h, const Path& path);
    // Declared in order of the frame: begin_frame, render_node and its tab-group helpers, then the
    // fenced tile call and its failure line.
    bool begin_frame();
    void render_node(const py::object& node, double w, double h, Path& path);
    void render_tabs_node(const py::object& node, double w, double h, Path& path);
    void render_titlebar(const py::object& node, const Path& path, double w, double h, Region& region,
                         const py::object& active_tile_id);
    void render_content_area(const py::object& active_e, const py::object& active_tile_id, const Path& path, double w,
                             double h, std::int64_t tab_index, std::int64_t tab_count);
    void render_tile(const py::object& active_e, const py::object& active_tile_id, double w, double h);
    void tile_failed(py::error_already_set& e, const py::object& active_e, const py::object& active_tile_id,
                     const ImVec2& at, float w, bool draw_line = true);

    // The failure line each failing tile shows, by entity; a tile that draws again forgets it,
    // so a later failure is reported anew.
    std::unordered_map<std::int64_t, std::string> tile_errors_;

    // Tokens are re-read only when `theme` is a different object; a theme changed in place keeps
    // the tokens already read.
    const Tokens& tokens() {
        // On the first call tokens_src_ is empty, so the theme is always read once.
        if (theme.ptr() != tokens_src_.ptr()) {
            tokens_ = read_tokens(theme);
            tokens_src_ = theme;
        }
        return tokens_;
    }

    // Read from the host object, not the class default, so an instance attribute takes effect.
    void read_label_factor(py::handle self) { label_factor_ = as_double(getattr_(self, N->factor)); }

    // Borrowed lookup first; a missing id stores a new empty dict under it and returns that.
    py::object state_for(py::handle tile_id) {
        PyObject* v = PyDict_GetItemWithError(tile_states.ptr(), tile_id.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        // A new dict is made only when the id has none.
        py::dict d;
        if (PyDict_SetItem(tile_states.ptr(), tile_id.ptr(), d.ptr()) < 0) throw py::error_already_set();
        return std::move(d);
    }

    // The theme to hand the tile: the plain theme when it has no override, otherwise the override
    // merged into the theme.
    py::object tile_theme(const py::object& entity) {
        // A None override counts as no override.
        py::object ov = map_get(getattr_(layout, N->theme_override_by_entity), entity);
        if (!ov) return theme;
        const std::int64_t key = sat_i64(entity);
        auto it = tile_themes_.find(key);
        // A cached merge is reused only when both the base theme and the override are the same
        // objects as when it was made.
        if (it != tile_themes_.end() && it->second.base.ptr() == theme.ptr() && it->second.override.ptr() == ov.ptr())
            return it->second.merged;
        // Merged again whenever either object changed, for example after the host assigned a new
        // theme.
        py::object merged = M->merge_theme(theme, ov);
        tile_themes_[key] = TileTheme{theme, ov, merged};
        return merged;
    }

    // The width factor for tab buttons; refreshed from the host each frame by read_label_factor.
    double label_factor_ = 1.5;

private:
    // The objects a merged theme was made from, kept to tell whether it is still current.
    struct TileTheme {
        py::object base, override, merged;
    };
    // Parsed steps of last_path, with the object they were parsed from and whether parsing worked.
    Path active_path_;
    py::object active_path_src_;
    bool active_path_valid_ = false;
    // The tokens last read and the theme object they came from.
    Tokens tokens_;
    py::object tokens_src_;
    // Merged themes by entity; cleared by set_blueprint.
    std::unordered_map<std::int64_t, TileTheme> tile_themes_;
    std::string id_;  // id scratch, reused every frame
    // Focus request as steps, re-read when the field holds another object.
    Path focus_path_;
    // Requested tab index; -1 means the group's active tab.
    std::int64_t focus_index_ = -1;
    // The focus_request object last parsed; a different object makes focus_for parse again.
    py::object focus_src_;
    bool focus_valid_ = false;

public:
    // True only for the title bar at the requested path, with the requested index written to
    // `index`; the request itself stays until render_titlebar clears it.
    bool focus_for(const Path& path, std::int64_t& index) {
        if (focus_request.is_none()) return false;
        // Parsed once per request object, so the pair is not unpacked for every title bar of every
        // frame.
        if (focus_request.ptr() != focus_src_.ptr()) {
            // A request that is not a (path, index) pair never matches and stays pending.
            focus_valid_ = false;
            // A request set by request_focus_pane always holds two items; the path inside may
            // still fail to parse.
            try {
                auto pr = unpack2(focus_request);
                focus_path_ = to_path(pr.first);
                focus_index_ = sat_i64(pr.second);
                focus_valid_ = true;
            } catch (py::error_already_set& e) {
                // Ordinary errors only mark the request unusable; other BaseException types
                // propagate.
                if (!e.matches(PyExc_Exception)) throw;
            }
            // Remembered even when invalid, so a bad request is not parsed again each frame.
            focus_src_ = focus_request;
        }
        // A request for another pane, or an unusable one, gives false.
        if (!focus_valid_ || focus_path_ != path) return false;
        index = focus_index_;
        return true;
    }
    // One buffer shared by split ids, tab ids and labels; each use overwrites it, so a pointer
    // into it is good only until the next use.
    std::string& id_buf() { return id_; }

    // ---- records of arrangements no longer shown ------------------------------------------
    // Every arrangement draws its panes and tiles under ids made from their layout paths, so a
    // tab drag, a closed tab or a new layout leaves what Dear ImGui and ImPlot kept for the old
    // one behind for good. Each layout node files its own windows under its path, each tile
    // its records under its entity; when the tree about to be drawn differs from the one drawn
    // last, the records of nodes that are gone and of tiles that left their place are given
    // back (those drawn again stay). A tile in a hidden tab that stays in its group keeps its.
    struct Placement {
        std::vector<std::pair<std::uint64_t, bool>> nodes;            // path key, is a tab group
        std::vector<std::pair<std::int64_t, std::uint64_t>> tiles;    // entity, path key
        // Keeps the vectors' capacity for the next frame.
        void clear() {
            nodes.clear();
            tiles.clear();
        }
    };
    // The key under which layout nodes file their records, separate from the entity records filed
    // under the world.
    const void* layout_owner() const { return this; }
    void follow_layout(const py::object& root, const Path& prefix);

private:
    // What the last drawn tree had, and a buffer for the tree about to be drawn; follow_layout
    // swaps them.
    Placement shown_, next_;
    // Compared by pointer with each frame's root: an unchanged root means unchanged placements.
    py::object shown_root_;  // the root `shown_` was taken from
};

}  // namespace quiltra::ui

namespace quiltra::ui {

//-----------------------------------------------------------------------------
// [SECTION] TilesUI: frame and splits
//-----------------------------------------------------------------------------

bool TilesUI::begin_frame() {
    // With no blueprint the frame shows a disabled line and nothing else runs.
    if (layout.is_none()) {
        ImGui::TextDisabled("%s", "No blueprint");
        return false;
    }
    // Regions of the last frame are forgotten before any tab group registers.
    ctl->begin_frame();
    // Set again by the content area under the mouse, if any.
    hovered = py::none();
    // A splitter drag ends once the left button is up.
    if (!ImGui::IsMouseDown(0)) splitter_drag_active = false;
    // Capture carries over from a splitter drag still held from an earlier frame; render_node sets
    // it again when the splitter is active this frame.
    input_capture_active = splitter_drag_active && ImGui::IsMouseDown(0);
    return true;
}

// The frame's order: start, note the arrangement for record keeping, draw the tree, then let the
// tab drag rewrite it, and finally move the active pane.
void TilesUI::render_content(py::handle self, double w, double h, const Path& path) {
    // No layout: nothing else in the frame runs.
    if (!begin_frame()) return;
    // Called once per frame, before any tile draws.
    widgets::instances::frame_tick();
    // Runs before drawing, so records of nodes and tiles that left their place go back before the
    // new arrangement files its own.
    follow_layout(getattr_(layout, N->node), path);
    // Read before drawing, since tab widths use it.
    read_label_factor(self);
    // A zero, negative or non-finite extent (a minimised window) draws nothing this frame:
    // Dear ImGui refuses zero-sized items, and there is nothing to see anyway.
    if (drawable_extent(w) && drawable_extent(h)) {
        // A copy, because render_node pushes and pops steps on it.
        Path p = path;
        // render_node reads layout.node again for each split, but a splitter drag inside may
        // replace the root during the frame.
        render_node(getattr_(layout, N->node), w, h, p);
    }
    // Runs after drawing so the drag sees the regions every tab group committed this frame.
    py::object root = ctl->update(theme, getattr_(layout, N->node));
    // Unchanged when there was no drop.
    setattr_(layout, N->node, root);
    // A drop happened in this frame's update.
    if (!ctl->pending_active_tile_entity.is_none()) {
        // to_int makes sure the lookup uses a plain int even if the host stored another integer
        // type.
        sync_active_pane_from_entity(common::to_int(ctl->pending_active_tile_entity));
        ctl->pending_active_tile_entity = py::none();
        // The source pane's title bar still holds ImGui's focus from the press that began the
        // drag; left there it would take the pane back next frame, before the focus request
        // reaches the target. And the drop shows only in the next frame: ask for it.
        ImGui::FocusWindow(nullptr);
        // Asks for another frame so the moved tab is drawn without waiting for input.
        request_redraw();
    }
    // Runs last, after any drop or close, so the remembered pane always reflects the tree that
    // will be drawn next.
    ensure_active_pane_valid();
}

// Builds the sorted placement of the tree about to be drawn and releases records for what the last
// placement had and this one lacks; does nothing when the root is the same object as last time.
void TilesUI::follow_layout(const py::object& root, const Path& prefix) {
    // Any change produces a new root, so an unchanged pointer means nothing moved.
    if (root.ptr() == shown_root_.ptr()) return;  // changes make a new root (copy on write)
    // next_ is reused: clear keeps its capacity.
    next_.clear();
    // Walking reads host attributes, which can raise.
    try {
        // Keys include the prefix, so a layout drawn under a non-empty path files records under
        // the same keys as render_node.
        Path p = prefix;
        // Every node is visited; the callback returns true throughout.
        Ops::walk(root, p, [&](const Path& at, const py::object& n) {
            // The path is reduced to one key; records filed under it by render_node's RecordWatch
            // use the same key.
            const std::uint64_t key = path_key(at);
            const bool tabs = PyTree::is_tabs(n);
            // The kind is part of the entry, so a split replaced by a tab group at the same path
            // counts as gone.
            next_.nodes.emplace_back(key, tabs);
            // Each tab of a group is recorded with the group's key, whether or not it is the
            // active tab.
            if (tabs)
                for (std::size_t i = 0, c = PyTree::tab_count(n); i < c; ++i)
                    next_.tiles.emplace_back(sat_i64(PyTree::tab_at(n, i)), key);
            return true;
        });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // shown_ and shown_root_ stay as they were, so the next frame compares against the last
        // tree that was fully walked.
        return;  // a tree that cannot be walked fails to draw as well, with its own error
    }
    // Sorted for the binary searches below; tiles sort by entity first, then path key.
    std::sort(next_.nodes.begin(), next_.nodes.end());
    std::sort(next_.tiles.begin(), next_.tiles.end());
    // What the last arrangement had and this one has not: a node at a path (of that kind),
    // a tile at a path.
    auto gone = [](const auto& old, const auto& now, auto&& release) {
        // Entries present last time and missing now are released; entries in both are left alone.
        for (const auto& x : old)
            if (!std::binary_search(now.begin(), now.end(), x)) release(x);
    };
    // Each gone node gives back the windows filed under its path key.
    gone(shown_.nodes, next_.nodes, [&](const std::pair<std::uint64_t, bool>& n) {
        widgets::instances::release_records(layout_owner(), static_cast<std::int64_t>(n.first));
    });
    // A tile that left a group its siblings still draw shares their windows and plots (they are
    // named in the group's content window): what they draw again goes to the group's node.
    std::int64_t last = 0;
    // Paired with `last` to release each entity at most once per change: sorted by entity, an
    // entity that left several places in one change (such as (7, A) and (7, B)) is released only
    // for the first.
    bool any = false;
    // A tile that moved from path key A to B is gone at (entity, A) and released with that old
    // key.
    gone(shown_.tiles, next_.tiles, [&](const std::pair<std::int64_t, std::uint64_t>& t) {
        // Later gone entries for the same entity are skipped.
        if (any && t.first == last) return;
        // Hands over the world, the entity, the layout owner and the old path key.
        widgets::instances::release_records(world, t.first, layout_owner(), static_cast<std::int64_t>(t.second));
        last = t.first;
        any = true;
    });
    // The new placement becomes the one shown; the old buffer is reused as next_ next time.
    std::swap(shown_, next_);
    // Held so the next frame can compare by pointer.
    shown_root_ = root;
}

// Draws one node of the tree into a w x h area: a tab group directly, or a split as two child
// windows with an invisible splitter button between them, recursing into each child with `path`
// extended by one step.
void TilesUI::render_node(const py::object& node, double w, double h, Path& path) {
    // One nested call (and child window) per split: a tree deeper than the interpreter's
    // recursion limit is refused with its RecursionError instead of running off the stack.
    if (Py_EnterRecursiveCall(" while drawing the layout")) throw py::error_already_set();
    // Guarantees Py_LeaveRecursiveCall runs on every way out, including exceptions from drawing a
    // child.
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    // Records made while drawing this node are filed under its path key, the same key
    // follow_layout releases when the node goes.
    const widgets::instances::RecordWatch records(layout_owner(), static_cast<std::int64_t>(path_key(path)));
    // A tab group is drawn without its own child windows here; render_tabs_node makes them.
    if (PyTree::is_tabs(node)) {
        render_tabs_node(node, w, h, path);
        return;
    }
    // Neither split nor tab group: refused with a TypeError whose argument is the node itself.
    if (!PyTree::is_split(node)) {
        // The exception instance is built first so the node is its single argument, not formatted
        // into a message.
        PyObject* exc = PyObject_CallOneArg(PyExc_TypeError, node.ptr());
        if (!exc) throw py::error_already_set();
        PyErr_SetObject(PyExc_TypeError, exc);
        Py_DECREF(exc);
        throw py::error_already_set();
    }
    // Tokens are taken per split; tokens() returns the cached ones unless the theme object
    // changed.
    const Tokens& tk = tokens();
    // The splitter's hit band and the line drawn inside it are derived from the theme's thickness
    // and line thickness.
    const double T = splitter_thickness(tk.thickness);
    const double L = splitter_line_thickness(tk.line_thickness, T);
    // Where the split's area starts on screen, used to turn a mouse position into a ratio.
    const ImVec2 o = ImGui::GetCursorScreenPos();
    // An axis of "x" lays the children side by side; any other value stacks them.
    const bool ax = str_eq(getattr_(node, N->axis), N->x);
    // No spacing, so the two children and the splitter abut exactly and their sizes add up to the
    // node's extent.
    ix::StyleVarScope spacing(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, 0.0f));
    // as_double accepts any number the host gives as a ratio.
    const double ratio = as_double(getattr_(node, N->ratio));
    // The extent along the split axis is divided between the two children and the splitter band.
    const SplitSizes s = split_sizes(ax ? w : h, ratio, T);
    // Children neither scroll nor show scrollbars; their content is sized to fit.
    const ImGuiWindowFlags wf = ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    // Builds prefix + path text in the shared buffer and returns a pointer valid only until the
    // next id call, so each result is used immediately.
    auto id = [&](const char* prefix) -> const char* {
        id_buf().assign(prefix);
        append_path_text(id_buf(), path);
        return id_buf().c_str();
    };
    // Both children are read before drawing, so a resize later in this call works on the split as
    // it was when the frame began.
    py::object first = getattr_(node, N->first);
    py::object second = getattr_(node, N->second);
    {
        // The first child takes the first share along the axis and the whole extent across it.
        const ImVec2 sz = ax ? ImVec2(static_cast<float>(s.first), fh) : ImVec2(fw, static_cast<float>(s.first));
        // Child ids include the path, so each split's children have their own windows.
        ix::ChildScope a(ImGui::GetID(id("##split_a_")), sz, 0, wf);
        // The step is pushed for the recursion and popped right after, so `path` is the node's own
        // path again when the splitter uses it.
        path.push_back(PathStep::First);
        render_node(first, ax ? s.first : w, ax ? h : s.first, path);
        path.pop_back();
    }
    // Keeps the splitter on the same row as the first child when side by side.
    if (ax) ImGui::SameLine(0.0f, 0.0f);
    // An invisible button covers the band between the children; only its hover and active states
    // are used.
    ImGui::InvisibleButton(id("##splitter_"), ax ? ImVec2(static_cast<float>(T), fh) : ImVec2(fw, static_cast<float>(T)));
    // Skipped when the theme's splitter colours failed to read.
    if (tk.splitter_colors) {
        try {
            ImDrawList* dl = ImGui::GetWindowDrawList();
            const ImVec2 mn = ImGui::GetItemRectMin(), mx = ImGui::GetItemRectMax();
            // Held colour while dragging, hover colour under the mouse, the plain colour
            // otherwise.
            const ImVec4& c = ImGui::IsItemActive() ? tk.sp_active : ImGui::IsItemHovered() ? tk.sp_hover : tk.sp_color;
            // The line is centred in the band: a 4 px band with a 1 px line leaves 1.5 px on each
            // side.
            const float half = static_cast<float>(L * 0.5);
            // A vertical line for a side-by-side split, a horizontal one for stacked children.
            if (ax) {
                const float cx = (mn.x + mx.x) * 0.5f;
                dl->AddRectFilled(ImVec2(cx - half, mn.y), ImVec2(cx + half, mx.y), u32(c), 0.0f);
            } else {
                const float cy = (mn.y + mx.y) * 0.5f;
                dl->AddRectFilled(ImVec2(mn.x, cy - half), ImVec2(mx.x, cy + half), u32(c), 0.0f);
            }
        } catch (const std::exception&) {
            // only the line is missing this frame
        }
    }
    // Resize cursor over the band, in the direction the split moves.
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ax ? ImGuiMouseCursor_ResizeEW : ImGuiMouseCursor_ResizeNS);
    // Held from the press, whether or not the mouse has moved yet.
    const bool active = ImGui::IsItemActive();
    // A held splitter blocks tile input from this frame until release.
    if (active) {
        splitter_drag_active = true;
        input_capture_active = true;
    }
    // Only while the mouse moves with the splitter held does the ratio change.
    if (active && ImGui::IsMouseDragging(0)) {
        const ImVec2 mp = ImGui::GetMousePos();
        // The mouse position along the axis, relative to the split's origin and extent, gives the
        // new ratio.
        const double rel = ax ? splitter_drag_ratio(mp.x, o.x, w) : splitter_drag_ratio(mp.y, o.y, h);
        // The whole root is replaced; follow_layout and the tab drag see the new root in the next
        // frame.
        if (!layout.is_none()) setattr_(layout, N->node, Ops::resize_split(getattr_(layout, N->node), path, rel));
    }
    // Keeps the second child on the splitter's row when side by side.
    if (ax) ImGui::SameLine(0.0f, 0.0f);
    {
        // The second child takes the remaining share along the axis.
        const ImVec2 sz = ax ? ImVec2(static_cast<float>(s.second), fh) : ImVec2(fw, static_cast<float>(s.second));
        // A different id prefix keeps the two children's windows apart at the same path.
        ix::ChildScope b(ImGui::GetID(id("##split_b_")), sz, 0, wf);
        path.push_back(PathStep::Second);
        render_node(second, ax ? s.second : w, ax ? h : s.second, path);
        path.pop_back();
    }
}

//-----------------------------------------------------------------------------
// [SECTION] TilesUI: tab groups
//-----------------------------------------------------------------------------

void TilesUI::render_tabs_node(const py::object& node, double w, double h, Path& path) {
    // Draws one tab group: a title bar of tab buttons, then the active tab's tile below it, and
    // registers the group's region for tab drag and drop.
    const std::size_t count = PyTree::tab_count(node);
    // The active index is brought into range before use, possibly changing the node in place.
    const std::int64_t active = clamp_group(node, count);
    // An empty group draws a placeholder and registers no region, so nothing can be dropped into
    // it.
    if (count == 0) {
        ImGui::TextDisabled("%s", "(empty)");
        return;
    }
    // The group's top-left on screen, the origin of both recorded rects.
    const ImVec2 o = ImGui::GetCursorScreenPos();
    const Tokens& tk = tokens();
    // The title bar's height is derived from the tab height token and the group's height.
    const double title_h = title_bar_height(h, tk.tab_height);
    // The slot is filled during drawing and counted only at the end, so a group that throws
    // partway is not registered.
    Region& reg = ctl->next_slot();
    reg.path = path;
    // The whole group's area, used for split drop zones.
    reg.rect = core::Rect{o.x, o.y, w, h};
    // The tab bar strip along the top, used for insertion drops.
    reg.tabbar = core::Rect{o.x, o.y, w, title_h};
    // The clamped active index names a real tab, so this lookup is in range.
    py::object active_e = common::to_int(common::get_item(getattr_(node, N->tabs), static_cast<Py_ssize_t>(active)));
    py::object active_tile_id = tile_id_of(active_e);
    // Read before the style push below, so horizontal spacing between tabs keeps the window's
    // value.
    const float spacing_x = ImGui::GetStyle().ItemSpacing.x;
    {
        // The buffer is reused for the id scope's text.
        id_buf().clear();
        append_path_text(id_buf(), path);
        // Everything inside the group is scoped by its path, so the same child names in different
        // groups get different ids.
        ix::IdScope scope(id_buf());
        // No vertical spacing, so the content area starts right below the title bar.
        ix::StyleVarScope spacing(ImGuiStyleVar_ItemSpacing, ImVec2(spacing_x, 0.0f));
        // Fills reg's tab bounds and entities as it draws.
        render_titlebar(node, path, w, title_h, reg, active_tile_id);
        // The content gets the rest of the height, at least 1 px.
        render_content_area(active_e, active_tile_id, path, w, host_max(1.0, h - title_h), active,
                            static_cast<std::int64_t>(count));
    }
    // Reached only when both parts drew without throwing.
    ctl->commit_slot();
}

// Draws the tab buttons of one group in a child window, records each tab's x bounds and entity in
// `reg`, handles clicks, focus requests and drag starts, and draws a border along the bottom.
void TilesUI::render_titlebar(const py::object& node, const Path& path, double w, double h, Region& reg,
                              const py::object& active_tile_id) {
    // Tokens are re-used from the cache.
    const Tokens& tk = tokens();
    // No padding inside the title bar, so buttons start at its edge.
    ix::StylesScope pad;
    pad.var(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    // A title-bar child of the given height with the title background colour.
    ix::ChildScope child("##tabs_title", ImVec2(static_cast<float>(w), static_cast<float>(h)), 0,
                         ImGuiWindowFlags_NoScrollbar, &tk.title_bg);
    // With no pane remembered yet, the first title bar drawn becomes the active pane's path.
    if (last_path.is_none()) last_path = path_tuple(path);
    // Child windows count: a tile drawing in its own child region still belongs to its pane.
    const bool hov = ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows);
    // Focus counts when any child of this title bar has it, such as a tab button.
    const bool foc = ImGui::IsWindowFocused(ImGuiFocusedFlags_ChildWindows);
    // Only a fresh click while hovered counts, not a held button.
    const bool clicked = hov && mouse_clicked_any();
    py::object tabs = getattr_(node, N->tabs);
    const std::size_t count = PyTree::tab_count(node);
    // Already clamped by the caller, so it is read directly.
    const std::int64_t active = sat_i64(getattr_(node, N->active));
    // Focusing or clicking the title bar makes this the active pane without changing its active
    // tab.
    if (foc || clicked) set_active_pane(path, active_tile_id, active, static_cast<std::int64_t>(count));
    const Path* ap = active_path();
    // The active tab of the active pane is drawn at full colour and underlined; other groups dim
    // theirs.
    const bool pane_active = ap && *ap == path;
    std::int64_t req_index = -1;
    // Looked up once per title bar; `req_index` is valid only when this pane was requested.
    const bool has_req = focus_for(path, req_index);
    bool did_focus = false;
    // Both maps are read once per title bar instead of once per tab.
    py::object titles = getattr_(layout, N->title_by_entity);
    py::object ids = getattr_(layout, N->tile_id_by_entity);
    const float h_f = static_cast<float>(h);
    // Shared buffer: the button label is built in it for each tab.
    std::string& label = id_buf();
    // Tabs are drawn left to right in tab order.
    for (std::size_t i = 0; i < count; ++i) {
        // Each tab after the first stays on the same row.
        if (i) ImGui::SameLine();
        py::object e = common::get_item(tabs, static_cast<Py_ssize_t>(i));
        py::object title = map_get(titles, e);
        std::string fallback;
        std::string_view text;
        // A title that is not a str is shown through str().
        if (title) {
            title = text_or_none(title);
            text = utf8(title);
        } else {
            // No title: the tab reads "Tile " followed by the entity, so entity 7 reads "Tile 7".
            fallback = "Tile " + std::string(utf8(common::to_str(e)));
            text = fallback;
        }
        // None when the entity has no tile id; such a tab can be clicked but not dragged.
        py::object tid = text_or_none(map_get(ids, e));
        // The saturated entity is recorded in the same order as the bounds below, so index i of
        // one matches index i of the other.
        reg.tab_entities.push_back(sat_i64(e));
        const bool is_active = static_cast<std::int64_t>(i) == active;
        // Active and inactive tabs take their own background and text colours.
        ImVec4 bg = is_active ? tk.active_bg : tk.inactive_bg;
        ImVec4 fg = is_active ? tk.active_text : tk.inactive_text;
        // The active tab of an inactive pane is blended 55% toward the title background and the
        // dim foreground, so only one pane looks focused.
        if (is_active && !pane_active) {
            bg = mix(bg, tk.title_bg, 0.55f);
            fg = mix(fg, tk.fg_dim, 0.55f);
        }
        {
            // Styles pushed here are popped when this block ends, right after the button and its
            // text.
            ix::StylesScope st;
            st.var(ImGuiStyleVar_FrameRounding, tk.rounding).var(ImGuiStyleVar_FramePadding, tk.framepadding);
            st.color(ImGuiCol_Button, bg).color(ImGuiCol_ButtonHovered, tk.hover_bg).color(ImGuiCol_ButtonActive, bg);
            st.color(ImGuiCol_Text, fg);
            // Focus goes to the first tab that matches: the requested index, or the active tab
            // when the request's index is negative.
            if (!did_focus && has_req &&
                ((req_index < 0 && is_active) || req_index == static_cast<std::int64_t>(i))) {
                // Applies to the next item, the tab button below.
                ImGui::SetKeyboardFocusHere();
                did_focus = true;
            }
            // The title is drawn as text of its own: a "##" in it is shown and measured like
            // any other characters instead of cutting the label.
            const char* tb = text.data();
            // `text` is a view into `title` or `fallback`, both alive for this iteration.
            const char* te = tb + text.size();
            // Measured with no "##" cut, matching how the text is drawn.
            const ImVec2 ts = ImGui::CalcTextSize(tb, te, false);
            // The button is the text width times the factor, but at least 50 px: 40 px of text
            // with factor 1.5 gives 60 px; 20 px gives 50 px.
            const float btn_w = static_cast<float>(host_max(50.0, ts.x * label_factor_));
            // The entity just recorded for this tab.
            const std::int64_t ent = reg.tab_entities.back();
            char num[24];
            // The button's id comes from the entity, so a tab keeps its id when it moves within
            // the group.
            std::snprintf(num, sizeof num, "%lld", static_cast<long long>(ent));
            // A hidden-label id: "##" makes the button show no text of its own.
            label.assign("##tab_");
            label += num;
            // The button fills the title bar's height.
            const bool pressed = ImGui::Button(label.c_str(), ImVec2(btn_w, h_f));
            const ImGuiStyle& style = ImGui::GetStyle();
            const ImRect bb(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
            // The title is drawn into the button's rect inside its frame padding, aligned as the
            // style aligns button text, and clipped to the button.
            ImGui::RenderTextClippedEx(ImGui::GetWindowDrawList(), bb.Min + style.FramePadding,
                                       bb.Max - style.FramePadding, tb, te, &ts, style.ButtonTextAlign, &bb);
            // A press makes this the active pane and this tab its active tab.
            if (pressed) {
                set_active_pane(path, tid.is_none() ? active_tile_id : tid, static_cast<std::int64_t>(i),
                                static_cast<std::int64_t>(count));
                // Replaces the layout's root and calls ensure_active_pane_valid and
                // request_redraw.
                set_active_tab(path_tuple(path), static_cast<std::int64_t>(i));
            }
        }
        // The last item is still the button, since drawing text adds no item.
        const ImVec2 mn = ImGui::GetItemRectMin(), mx = ImGui::GetItemRectMax();
        reg.tab_bounds.emplace_back(mn.x, mx.x);
        // Only the active tab of the active pane gets the underline.
        if (is_active && pane_active) {
            try {
                // At least 1 px thick, drawn along the button's bottom edge.
                const float t = static_cast<float>(host_max(1.0, tk.underline_thickness));
                ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(mn.x, mx.y - t), mx, u32(tk.underline), 0.0f);
            } catch (const std::exception&) {
            }
        }
        // Without a tile id the tab cannot start a drag.
        if (tid.is_none()) continue;
        // The label and path lambdas read `title`, `fallback` and `path`, all alive for this call;
        // they run only if a drag starts.
        ctl->maybe_start(
            e, [&]() -> py::object { return title ? title : py::object(py::str(fallback)); },
            [&]() -> py::object { return path_tuple(path); }, py::int_(static_cast<std::int64_t>(i)));
    }
    // A request whose index matched no tab is kept and tried again next frame.
    if (did_focus && has_req) focus_request = py::none();
    // A 1 px border along the title bar's bottom edge in the theme's border colour.
    const ImVec2 wp = ImGui::GetWindowPos(), ws = ImGui::GetWindowSize();
    // One pixel above the bottom so the line is inside the child window's clip rect.
    const float y = wp.y + ws.y - 1.0f;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(wp.x, y), ImVec2(wp.x + ws.x, y), u32(tk.border), 1.0f);
}

// The area below the title bar where the active tile draws; hovering it sets the hovered tile, and
// focusing or clicking it makes this the active pane.
void TilesUI::render_content_area(const py::object& active_e, const py::object& active_tile_id, const Path& path,
                                  double w, double h, std::int64_t tab_index, std::int64_t tab_count) {
    const Tokens& tk = tokens();
    // Padding is kept even though the content has no border, so tiles start inset.
    ix::ChildScope child("##tabs_content", ImVec2(static_cast<float>(w), static_cast<float>(h)),
                         ImGuiChildFlags_AlwaysUseWindowPadding,
                         ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse, &tk.content_bg);
    // Children count, so a tile's own child windows keep the pane hovered and focused.
    const bool hov = ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows);
    const bool foc = ImGui::IsWindowFocused(ImGuiFocusedFlags_ChildWindows);
    const bool clicked = hov && mouse_clicked_any();
    // The last content area hovered in the frame wins; begin_frame reset it to None.
    if (hov) hovered = active_tile_id;
    // Does not touch the active tab, only which pane is active.
    if (foc || clicked) set_active_pane(path, active_tile_id, tab_index, tab_count);
    // Drawn inside this child window, which is what the fence restores to.
    render_tile(active_e, active_tile_id, w, h);
}

// One tile, fenced off from the rest of the frame: whatever it fails with, and whatever it
// leaves begun, pushed or current when it fails or returns (Dear ImGui's stacks and context,
// ImPlot and imnodes state, the OpenGL context), goes back to where the tile started; the
// tile shows its failure line, reported once while it repeats, and the other panes, the menu
// bar and the status bar still draw.
void TilesUI::render_tile(const py::object& active_e, const py::object& active_tile_id, double w, double h) {
    // The content area's padding, taken off the tile's available size.
    const ImVec2 pad = ImGui::GetStyle().WindowPadding;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // The width the failure strip uses, the same as the available width given to the tile.
    const float avail_w = static_cast<float>(host_max(1.0, w - 2.0 * pad.x));
    // Stores what the tile may leave begun, pushed or current, so all of it can be put back after
    // the call.
    fence::Fence fence;
    // Records the tile makes are filed under its entity while it draws.
    const widgets::instances::RecordWatch records(world, active_e);
    // A normal return with something left behind is put back the same way and reported as the
    // tile's failure.
    std::optional<py::error_already_set> err = fence.run([&] {
        // Tiles without a kind are rendered with the empty string as kind.
        py::object kind = map_get(getattr_(layout, N->tile_kind_by_entity), active_e);
        // Borrowed onto the interned empty string.
        if (!kind) kind = py::reinterpret_borrow<py::object>(N->empty);
        // The theme with this tile's override merged in, cached by tile_theme.
        py::object th = tile_theme(active_e);
        py::object state;
        // Without a tile id there is no stored state: a new dict every frame.
        if (active_tile_id.is_none()) {
            state = py::dict();
        } else {
            // The state dict is the same object every frame for the same id.
            state = state_for(active_tile_id);
            // A non-dict state stored by the host is refused, and that tile fails like any other
            // error in this call.
            if (!PyDict_Check(state.ptr())) common::raise_arg_type("state", "dict", state);
        }
        // What the tile may draw into: the pane minus padding on both sides, at least 1 x 1.
        py::tuple avail = py::make_tuple(host_max(1.0, w - 2.0 * pad.x), host_max(1.0, h - 2.0 * pad.y));
        // Window and dispatcher come from the blueprint's environment and are None when absent.
        py::object window = map_get(env, py::reinterpret_borrow<py::object>(N->window));
        py::object dispatcher = map_get(env, py::reinterpret_borrow<py::object>(N->dispatcher));
        // Tiles are told input is blocked while a tab is dragged or a splitter is held.
        const bool blocked = !ctl->drag.is_none() || input_capture_active;
        // Ordered as ctx_kwnames: world, entity, tile_id, imgui, window, available, state, theme,
        // actions, dispatcher, input_blocked.
        PyObject* args[11] = {world.ptr(),
                              active_e.ptr(),
                              active_tile_id.ptr(),
                              M->imgui.ptr(),
                              window ? window.ptr() : Py_None,
                              avail.ptr(),
                              state.ptr(),
                              th.ptr(),
                              actions.ptr(),
                              dispatcher ? dispatcher.ptr() : Py_None,
                              blocked ? Py_True : Py_False};
        // Zero positional arguments: all eleven go as keywords named by ctx_kwnames.
        py::object ctx =
            py::reinterpret_steal<py::object>(PyObject_Vectorcall(render_ctx_type().ptr(), args, 0, N->ctx_kwnames));
        if (!ctx) throw py::error_already_set();
        // The registry renders the tile with its kind and context; the result is discarded.
        py::object r = py::reinterpret_steal<py::object>(
            PyObject_CallMethodObjArgs(registry.ptr(), N->render, kind.ptr(), ctx.ptr(), nullptr));
        if (!r) throw py::error_already_set();
    });
    // An error, raised or made from leftovers, is reported and shown.
    if (err) {
        // The strip is drawn only if the tile's region is still open.
        tile_failed(*err, active_e, active_tile_id, at, avail_w, fence.window_open());
        return;
    }
    // A tile that drew cleanly forgets its kept error, so a later failure is reported again; the
    // emptiness test skips hashing in the usual case.
    if (!tile_errors_.empty()) tile_errors_.erase(sat_i64(active_e));
}

// Reports a tile's failure once per distinct message and draws a one-line strip over the tile.
void TilesUI::tile_failed(py::error_already_set& e, const py::object& active_e, const py::object& active_tile_id,
                          const ImVec2& at, float w, bool draw_line) {
    // One line describing the error, with "render" as the phase.
    const std::string line = tiles::tile_error_line(e, "render");
    // An entity seen for the first time gets an empty entry, which never equals a real line.
    std::string& kept = tile_errors_[sat_i64(active_e)];
    // A different line from the last one kept for this tile is reported; the same line repeated
    // frame after frame is not.
    if (kept != line) {
        kept = line;
        // Reported once while the same failure repeats frame after frame.
        py::object dispatcher = map_get(env, py::reinterpret_borrow<py::object>(N->dispatcher));
        // The place named in the report: the tile id's repr, or the entity when there is no id.
        py::object where;
        // Formatting runs the application's repr, which can itself fail.
        fence::quietly([&] {  // the id is the application's object, and so is its repr
            where = py::reinterpret_steal<py::object>(
                active_tile_id.is_none() ? PyUnicode_FromFormat("quiltra tile %S", active_e.ptr())
                                         : PyUnicode_FromFormat("quiltra tile %R", active_tile_id.ptr()));
            // A failed format falls back to the plain name below.
            if (!where) PyErr_Clear();
        });
        // The dispatcher is None when the environment has none.
        tiles::hand_tile_error(e, dispatcher ? dispatcher : py::none(), where ? where : py::str("quiltra tile"));
    } else {
        // The repeated error is let go without reporting it again.
        fence::let_go(e);  // folded into its first report: what freeing it leaves goes back unsaid
    }
    // A strip of its own across the top of the tile, submitted last, so that it is drawn over
    // whatever the tile drew before it failed; the pointer passes through it. A tile that ended
    // its own region has nowhere to show it.
    if (!draw_line) return;
    // Frame padding keeps the error text inset like a frame item.
    const ImVec2 fp = ImGui::GetStyle().FramePadding;
    // Back to the tile's top-left, so the strip covers the top of the tile.
    ImGui::SetCursorScreenPos(at);
    // A child one frame high that takes no input, shows no scrollbar and saves no settings,
    // painted with the content background.
    ix::ChildScope strip("##tile_error", ImVec2(w, ImGui::GetFrameHeight()), 0,
                         ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoSavedSettings,
                         &tokens().content_bg);
    // Cursor positions inside the child are local to it.
    ImGui::SetCursorPos(fp);
    // The same line that was reported.
    tiles::draw_error_text(line);
}

}  // namespace quiltra::ui

//-----------------------------------------------------------------------------
// [SECTION] Bindings
//-----------------------------------------------------------------------------
// Methods take (args, kwargs) and parse them with the package's own helper, so argument
// errors carry the host's wording ("needs keyword-only argument", "incorrect type").

namespace quiltra::ui {
namespace {

using Args = std::vector<py::object>;

// Thin wrapper over common::parse_args: positional params, keyword-only params and how many
// leading arguments to skip.
Args parse(const char* name, const py::args& a, const py::kwargs& k, std::vector<Param> pos,
           std::vector<Param> kwonly = {}, size_t skip = 0) {
    // Returns the arguments in declared order, positional first, then keyword-only.
    return parse_args(name, a, k, pos, kwonly, skip);
}

// Pre-order (path, node) pairs, produced one at a time.
class PathIter {
public:
    // Starts with the root at the empty path.
    explicit PathIter(py::object root) { stack_.push_back({Path(), std::move(root)}); }
    // Pops the top of the stack; for a split, pushes the second child and then the first, so the
    // first child comes out next and the order is pre-order.
    py::object next() {
        // An empty stack ends iteration.
        if (stack_.empty()) throw py::stop_iteration();
        auto [path, node] = std::move(stack_.back());
        stack_.pop_back();
        // The pair is built before children are pushed, so the tuple holds the node's own path.
        py::tuple out = py::make_tuple(path_tuple(path), node);
        // Tab groups and other nodes have no children here.
        if (PyTree::is_split(node)) {
            Path b = path;
            b.push_back(PathStep::Second);
            // For split(A, split(B, C)) the yielded paths are (), ("first",), ("second",),
            // ("second", "first"), ("second", "second").
            stack_.push_back({std::move(b), PyTree::second(node)});
            path.push_back(PathStep::First);
            // The popped path is extended in place and moved, since it is not used again.
            stack_.push_back({std::move(path), PyTree::first(node)});
        }
        return out;
    }

private:
    // Pending (path, node) pairs; the top is the next one yielded.
    std::vector<std::pair<Path, py::object>> stack_;
};

// Checks a colour argument: any sequence of exactly four numbers, returned as a tuple of floats.
py::tuple rgba_arg(py::handle v) {
    // A non-sequence is refused naming its type.
    if (!PySequence_Check(v.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected a sequence of size %zd, got %.200s", (Py_ssize_t)4,
                     Py_TYPE(v.ptr())->tp_name);
        throw py::error_already_set();
    }
    // The length is taken from the sequence protocol; a failing len raises.
    const Py_ssize_t n = PySequence_Size(v.ptr());
    if (n < 0) throw py::error_already_set();
    if (n != 4) {
        PyErr_Format(PyExc_TypeError, "Expected a sequence of size %zd, got size %zd", (Py_ssize_t)4, n);
        throw py::error_already_set();
    }
    // Each item goes through as_double, so ints become floats.
    py::tuple out(4);
    for (Py_ssize_t i = 0; i < 4; ++i) {
        // The float's reference is handed to the tuple, which steals it.
        py::float_ f(as_double(common::get_item(v, i)));
        PyTuple_SET_ITEM(out.ptr(), i, f.release().ptr());
    }
    return out;
}

// Host-callable blend of two colours: t is clamped to [0, 1] and each component is (1 - t) * a + t
// * b.
py::object mix_rgba(py::args a, py::kwargs k) {
    Args v = parse("_mix_rgba", a, k, {{"a", {}}, {"b", {}}, {"t", {}}});
    // Both colours are checked and converted first, so a bad colour raises before t is read.
    py::tuple ca = rgba_arg(v[0]), cb = rgba_arg(v[1]);
    // t may be any number as_double accepts.
    double t = as_double(v[2]);
    // NaN fails every comparison, so it falls to 1.0 here and stays 1.0 below.
    double u = t < 1.0 ? t : 1.0;  // NaN gives 1.0
    // Negative values clamp to 0: t = -0.5 returns a; t = 2 returns b; t = 0.25 with components 0
    // and 1 gives 0.25.
    u = u > 0.0 ? u : 0.0;
    py::tuple out(4);
    for (Py_ssize_t i = 0; i < 4; ++i) {
        const double x = PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(ca.ptr(), i));
        const double y = PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(cb.ptr(), i));
        // The tuples hold exact floats, so the unchecked float macro is used.
        PyTuple_SET_ITEM(out.ptr(), i, py::float_((1.0 - u) * x + u * y).release().ptr());
    }
    return out;
}

// Casts a host object to the C++ object; a wrong type raises the binding's cast error.
LayoutController& ctl_of(py::handle self) { return self.cast<LayoutController&>(); }
TilesUI& ui_of(py::handle self) { return self.cast<TilesUI&>(); }

// Binds the path iterator and the controller with its static tree operations and per-frame
// methods.
void bind_controller(py::module_& m) {
    // Returned by iter_paths; it is its own iterator.
    py::class_<PathIter>(m, "_PathIter")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &PathIter::next);

    // dynamic_attr lets the host add attributes to controllers.
    py::class_<LayoutController> c(m, "LayoutController", py::dynamic_attr(),
                                   "Single layout-interaction controller: changes the runtime layout tree in "
                                   "response to UI interactions, owns the tab drag-and-drop state and draws the "
                                   "previews.");
    // threshold_px is keyword-only and defaults to 6.0.
    c.def(py::init([](py::args a, py::kwargs k) {
        Args v = parse("LayoutController", a, k, {}, {{"threshold_px", py::float_(6.0)}});
        auto out = std::make_unique<LayoutController>();
        // Any number as_double accepts is stored as the threshold.
        out->threshold_px = as_double(v[0]);
        return out;
    }), "__init__(self, *, threshold_px: float = 6.0) -> None");
    // The property converts on assignment too, so a non-number is refused.
    c.def_property(
        "threshold_px", [](LayoutController& s) { return s.threshold_px; },
        [](LayoutController& s, py::handle v) { s.threshold_px = as_double(v); });
    // drag and pending_active_tile_entity are exposed as they stand; assigning drag bypasses the
    // cached candidate in store_drop.
    c.def_readwrite("drag", &LayoutController::drag);
    c.def_readwrite("pending_active_tile_entity", &LayoutController::pending_active_tile_entity);
    // Reading builds records of this frame's regions; assigning replaces them.
    c.def_property(
        "_regions", [](LayoutController& s) { return s.regions_list(); },
        [](LayoutController& s, py::handle v) { s.set_regions(v); });

    // Static functions that take a root and return the result, leaving the given tree as it was.
    c.def_static("get_node", [](py::args a, py::kwargs k) {
        Args v = parse("get_node", a, k, {{"root", {}}, {"path", {}}});
        // A path into a tab group raises KeyError.
        return Ops::get_node(v[0], to_path(v[1]));
    }, "get_node(root: quiltra.core.layout.LayoutNode, path: quiltra.core.layout.NodePath) -> quiltra.core.layout.LayoutNode\n\n"
        "The node at `path` (\"first\"/\"second\" steps from the root); KeyError when a step enters a tab group.");
    c.def_static("set_node", [](py::args a, py::kwargs k) {
        Args v = parse("set_node", a, k, {{"root", {}}, {"path", {}}, {"new_node", {}}});
        return Ops::set_node(v[0], to_path(v[1]), v[2]);
    }, "set_node(root: quiltra.core.layout.LayoutNode, path: quiltra.core.layout.NodePath, new_node: quiltra.core.layout.LayoutNode) -> quiltra.core.layout.LayoutNode\n\nThe tree with the node at `path` replaced (the new root).");
    c.def_static("iter_paths", [](py::args a, py::kwargs k) {
        Args v = parse("iter_paths", a, k, {{"root", {}}});
        return PathIter(v[0]);
    }, "iter_paths(root: quiltra.core.layout.LayoutNode) -> typing.Iterator[tuple[quiltra.core.layout.NodePath, quiltra.core.layout.LayoutNode]]\n\n(path, node) pairs in pre-order.");
    c.def_static("_is_empty_tabs", [](py::args a, py::kwargs k) {
        Args v = parse("_is_empty_tabs", a, k, {{"n", {}}});
        return Ops::is_empty_tabs(v[0]);
    });
    c.def_static("simplify", [](py::args a, py::kwargs k) {
        Args v = parse("simplify", a, k, {{"root", {}}});
        return Ops::simplify(v[0]);
    }, "simplify(root: quiltra.core.layout.LayoutNode) -> quiltra.core.layout.LayoutNode\n\nThe tree without empty tab groups (a split with one empty side becomes its other side).");
    c.def_static("set_active_tab", [](py::args a, py::kwargs k) {
        Args v = parse("set_active_tab", a, k, {{"root", {}}}, {{"target_path", {}}, {"index", {}}});
        // Only exact ints are accepted as index.
        const std::int64_t index = exact_int(v[2], "index");
        return Ops::set_active_tab(v[0], to_path(v[1]), index);
    }, "set_active_tab(root: quiltra.core.layout.LayoutNode, *, target_path: quiltra.core.layout.NodePath, index: int) -> quiltra.core.layout.LayoutNode\n\n"
        "The tree with tab `index` made active in the tab group at `target_path` (the same root when that does not apply).");
    c.def_static("resize_split", [](py::args a, py::kwargs k) {
        Args v = parse("resize_split", a, k, {{"root", {}}}, {{"target_path", {}}, {"ratio", {}}});
        // The ratio is taken as given here; Ops::resize_split decides what it does with it.
        const double ratio = as_double(v[2]);
        return Ops::resize_split(v[0], to_path(v[1]), ratio);
    }, "resize_split(root: quiltra.core.layout.LayoutNode, *, target_path: quiltra.core.layout.NodePath, ratio: float) -> quiltra.core.layout.LayoutNode\n\n"
        "The tree with the split at `target_path` given the first child's share `ratio` (the same root when that does not apply).");
    c.def_static("move_tab", [](py::args a, py::kwargs k) {
        Args v = parse("move_tab", a, k, {{"root", {}}},
                       {{"src_path", {}}, {"src_index", {}}, {"dst_path", {}}, {"dst_index", {}}});
        // Both indexes must be exact ints.
        const std::int64_t si = exact_int(v[2], "src_index");
        const std::int64_t di = exact_int(v[4], "dst_index");
        return Ops::move_tab(v[0], to_path(v[1]), si, to_path(v[3]), di);
    }, "move_tab(root: quiltra.core.layout.LayoutNode, *, src_path: quiltra.core.layout.NodePath, src_index: int, dst_path: quiltra.core.layout.NodePath, dst_index: int) -> quiltra.core.layout.LayoutNode\n\n"
        "The tree with tab `src_index` of the group at `src_path` moved to position `dst_index` of the group at `dst_path`, then simplified.");
    c.def_static("split_drop_tab", [](py::args a, py::kwargs k) {
        Args v = parse("split_drop_tab", a, k, {{"root", {}}},
                       {{"src_path", {}}, {"src_index", {}}, {"target_path", {}}, {"axis", {}}, {"ratio", {}},
                        {"side", {}}});
        const std::int64_t si = exact_int(v[2], "src_index");
        // axis and side must be exact str, but only "y" and "first" are tested: any other axis
        // splits along x and any other side is the second.
        require_exact(v[4], &PyUnicode_Type, "axis");
        const double ratio = as_double(v[5]);
        require_exact(v[6], &PyUnicode_Type, "side");
        // The remaining args are passed straight through; an empty target path splits at the root.
        return Ops::split_drop_tab(v[0], to_path(v[1]), si, to_path(v[3]), str_eq(v[4], N->y_axis), ratio,
                                   str_eq(v[6], N->first));
    }, "split_drop_tab(root: quiltra.core.layout.LayoutNode, *, src_path: quiltra.core.layout.NodePath, src_index: int, target_path: quiltra.core.layout.NodePath, axis: typing.Literal['x', 'y'], ratio: float, side: typing.Literal['first', 'second']) -> quiltra.core.layout.LayoutNode\n\n"
        "The tree with tab `src_index` of the group at `src_path` taken out and put in a new group that\nsplits the pane at `target_path` along `axis` (on its `side`, sharing `ratio`), then simplified.");
    c.def_static("close_tab", [](py::args a, py::kwargs k) {
        Args v = parse("close_tab", a, k, {{"root", {}}}, {{"tile_entity", {}}});
        // The entity is passed as the host's int, without narrowing.
        require_exact(v[1], &PyLong_Type, "tile_entity");
        return Ops::close_tab(v[0], v[1]);
    }, "close_tab(root: quiltra.core.layout.LayoutNode, *, tile_entity: int) -> quiltra.core.layout.LayoutNode\n\n"
        "The tree with the tile `tile_entity` taken out of its tab group, then simplified.");

    // Per-frame methods for a host that drives the controller itself.
    c.def("begin_frame", [](py::handle self, py::args a, py::kwargs k) {
        parse("begin_frame", a, k, {});
        ctl_of(self).begin_frame();
    }, "begin_frame(self) -> None\n\n"
        "Start a frame: forget last frame's tab-bar regions.");
    // Regions from the host are appended to this frame's list.
    c.def("register_region", [](py::handle self, py::args a, py::kwargs k) {
        Args v = parse("register_region", a, k, {{"region", {}}});
        ctl_of(self).add_region(region_from(v[0]));
    }, "register_region(self, region: TabsRegion) -> None\n\n"
        "Record a tab bar's region for this frame: where a dragged tab may be dropped.");
    // Host form of maybe_start: the label and path are used as given.
    c.def("maybe_start_drag", [](py::handle self, py::args a, py::kwargs k) {
        Args v = parse("maybe_start_drag", a, k, {{"imgui", {}}},
                       {{"tile_entity", {}}, {"label", {}}, {"src_path", {}}, {"src_index", {}}});
        // Entity, label and index are type-checked; src_path is not.
        require_exact(v[1], &PyLong_Type, "tile_entity");
        require_exact(v[2], &PyUnicode_Type, "label");
        require_exact(v[4], &PyLong_Type, "src_index");
        // Checked after the arguments, so argument errors come first.
        need_frame();
        // The lambdas return the already-built label and path objects.
        ctl_of(self).maybe_start(v[1], [&] { return v[2]; }, [&] { return v[3]; }, v[4]);
    }, "maybe_start_drag(self, imgui: typing.Any, *, tile_entity: int, label: str, src_path: quiltra.core.layout.NodePath, src_index: int) -> None\n\n"
        "Start dragging a tab when the mouse has moved far enough (threshold_px) while pressed on it.");
    // Host form of update, advancing a tab drag for one frame.
    c.def("update", [](py::handle self, py::args a, py::kwargs k) {
        Args v = parse("update", a, k, {{"imgui", {}}}, {{"theme", {}}, {"root", {}}});
        LayoutController& ctl = ctl_of(self);
        // Without a drag, root is returned even outside a frame.
        if (ctl.drag.is_none()) return v[2];  // no drag: nothing of the frame is needed
        // A drag draws, so it needs a frame.
        need_frame();
        return ctl.update(v[1], v[2]);
    }, "update(self, imgui: typing.Any, *, theme: quiltra.theme.Theme, root: quiltra.core.layout.LayoutNode) -> quiltra.core.layout.LayoutNode\n\n"
        "Advance the tab drag for this frame: draw its preview and drop zones and, on release, return the\ntree with the tab moved or split off (else `root`).");
}

// Binds TilesUI: construction, host-visible fields, entry points, and private drawing steps usable
// from the host.
void bind_tiles_ui(py::module_& m) {
    py::class_<TilesUI> c(m, "TilesUI", py::dynamic_attr(),
                          "Renders a RuntimeLayout built from a Blueprint; applies layout interactions (tab drag "
                          "and drop, split resize and the like) by changing the runtime tree; offers small, "
                          "explicit entry points (reset_layout, set_active_tab, close_tile) for the App to drive "
                          "layout changes from hot keys or menus.");
    // world and registry are required keywords; theme is optional.
    c.def(py::init([](py::args a, py::kwargs k) {
        Args v = parse("TilesUI", a, k, {}, {{"world", {}}, {"registry", {}}, {"theme", py::none()}});
        auto ui = std::make_unique<TilesUI>();
        ui->world = v[0];
        ui->registry = v[1];
        // A falsy theme, None included, gets a default Theme.
        ui->theme = common::truth(v[2]) ? v[2] : py::module_::import("quiltra.theme").attr("Theme")();
        // The controller is built through the module's LayoutController attribute, so replacing
        // that attribute changes which class is used.
        ui->set_ctl(py::module_::import("quiltra.ui.tiles_ui").attr("LayoutController")(py::arg("threshold_px") = 6.0));
        return ui;
    }), "__init__(self, *, world: quiltra.core.world.World, registry: quiltra.tiles.registry.TileRegistry, theme: quiltra.theme.Theme | None = None) -> None");
    // The class default read by read_label_factor.
    c.attr("TAB_LABEL_WIDTH_FACTOR") = py::float_(1.5);
    c.def_readwrite("world", &TilesUI::world);
    c.def_readwrite("registry", &TilesUI::registry);
    c.def_readwrite("theme", &TilesUI::theme);
    c.def_readwrite("_env", &TilesUI::env);
    c.def_readwrite("_layout", &TilesUI::layout);
    c.def_readwrite("_initial_node", &TilesUI::initial_node);
    c.def_readwrite("_tile_state_by_id", &TilesUI::tile_states);
    // Assigning the controller goes through set_ctl, which casts before replacing.
    c.def_property(
        "_layout_ctl", [](TilesUI& s) { return s.ctl_obj; }, [](TilesUI& s, py::object v) { s.set_ctl(std::move(v)); });
    c.def_readwrite("_splitter_drag_active", &TilesUI::splitter_drag_active);
    c.def_readwrite("_input_capture_active", &TilesUI::input_capture_active);
    c.def_readwrite("_last_active_tile_id", &TilesUI::last_tile_id);
    c.def_readwrite("_last_active_tabs_path", &TilesUI::last_path);
    c.def_readwrite("_last_active_tab_index", &TilesUI::last_index);
    c.def_readwrite("_last_active_tab_count", &TilesUI::last_count);
    c.def_readwrite("_hovered_tile_id", &TilesUI::hovered);
    c.def_readwrite("_focus_request", &TilesUI::focus_request);
    c.def_readwrite("_actions", &TilesUI::actions);

    c.def("set_blueprint", [](py::handle self, py::args a, py::kwargs k) {
        Args v = parse("set_blueprint", a, k, {{"bp", {}}}, {{"env", py::none()}});
        ui_of(self).set_blueprint(v[0], v[1]);
    }, "set_blueprint(self, bp: quiltra.core.blueprint.Blueprint, *, env: dict[str, typing.Any] | None = None) -> None\n\n"
        "Build the blueprint's tiles and layout (through the tile registry) and show them; `env` is handed\nto every tile build.");
    c.def("get_runtime_layout", [](TilesUI& s) { return s.layout; },
        "get_runtime_layout(self) -> quiltra.build.RuntimeLayout | None\n\n"
        "The RuntimeLayout built by the last set_blueprint, or None.");
    c.def("get_active_tile_id", [](TilesUI& s) { return s.last_tile_id; },
        "The id of the active tile (the active tab of the active pane), or None.");
    c.def("get_hovered_tile_id", [](TilesUI& s) { return s.hovered; },
        "The id of the tile under the mouse in the last frame, or None.");
    c.def("get_active_tabs_path", [](TilesUI& s) { return s.last_path; },
        "The path of the active pane, or None.");
    // None when no pane is active; otherwise index and count are converted to plain ints.
    c.def("get_active_tab_location", [](TilesUI& s) -> py::object {
        if (s.last_path.is_none()) return py::none();
        // last_index and last_count may hold whatever the host stored through _set_active_pane;
        // to_int converts them.
        return py::make_tuple(s.last_path, common::to_int(s.last_index), common::to_int(s.last_count));
    },
        "(path of the active pane, index of its active tab, number of its tabs), or None.");
    c.def("get_tile_entity", [](py::handle self, py::args a, py::kwargs k) {
        Args v = parse("get_tile_entity", a, k, {{"tile_id", {}}});
        return ui_of(self).tile_entity(v[0]);
    }, "get_tile_entity(self, tile_id: str) -> int | None\n\n"
        "The entity of the tile with this id, or None.");
    c.def("get_tile_state", [](py::handle self, py::args a, py::kwargs k) {
        Args v = parse("get_tile_state", a, k, {{"tile_id", {}}});
        return ui_of(self).tile_state(v[0]);
    }, "get_tile_state(self, tile_id: str) -> dict[str, typing.Any]\n\n"
        "The tile's state dictionary, created empty on first request: what its widgets keep between frames.");
    c.def("get_tabs_paths", [](TilesUI& s) { return s.tabs_paths(); },
        "The path of every pane of the layout, depth first (\"first\" before \"second\").");
    // Stores the request as given; focus_for parses it when a title bar draws.
    c.def("request_focus_pane", [](py::handle self, py::args a, py::kwargs k) {
        Args v = parse("request_focus_pane", a, k, {{"path", {}}}, {{"index", py::int_(-1)}});
        // Only an exact int is accepted as index; the path is not checked.
        require_exact(v[1], &PyLong_Type, "index");
        // A new tuple each call, so focus_for parses it again.
        ui_of(self).focus_request = py::make_tuple(v[0], v[1]);
    }, "request_focus_pane(self, path: quiltra.core.layout.NodePath, *, index: int = -1) -> None\n\n"
        "Move keyboard focus to the pane at `path` when its title bar is next drawn: its tab `index`, or\nits active tab for -1.");
    c.def("set_actions", [](py::handle self, py::args a, py::kwargs k) {
        Args v = parse("set_actions", a, k, {{"actions", {}}});
        ui_of(self).actions = v[0];
    }, "set_actions(self, actions: quiltra.core.actions.AppActions) -> None\n\n"
        "The AppActions handed to every tile render (redraw, reset layout, set theme).");
    c.def("reset_layout", [](TilesUI& s) { s.reset_layout(); },
        "Put the layout back as the blueprint declared it.");
    c.def("set_active_tab", [](py::handle self, py::args a, py::kwargs k) {
        Args v = parse("set_active_tab", a, k, {{"path", {}}}, {{"index", {}}});
        ui_of(self).set_active_tab(v[0], exact_int(v[1], "index"));
    }, "set_active_tab(self, path: quiltra.core.layout.NodePath, *, index: int) -> None\n\n"
        "Make tab `index` of the pane at `path` active.");
    c.def("close_tile", [](py::handle self, py::args a, py::kwargs k) {
        Args v = parse("close_tile", a, k, {{"tile_id", {}}});
        ui_of(self).close_tile(v[0]);
    }, "close_tile(self, tile_id: str) -> None\n\n"
        "Take the tile's tab out of the layout (nothing when the id has no tile).");

    // Draws the layout into the current window without making one.
    c.def("render_content", [](py::handle self, py::args a, py::kwargs k) {
        Args v = parse("render_content", a, k, {}, {{"w", {}}, {"h", {}}, {"path", py::tuple()}});
        const double w = as_double(v[0]), h = as_double(v[1]);
        const Path path = to_path(v[2]);
        // Arguments are converted before the frame check.
        need_frame();
        ui_of(self).render_content(self, w, h, path);
    }, "render_content(self, *, w: float, h: float, path: quiltra.core.layout.NodePath = ()) -> None\n\nDraw the layout into a region of w x h (inside the current ImGui window).");
    // Draws the layout in a window covering the display.
    c.def("render", [](py::handle self) {
        need_frame();
        const ImVec2 ds = ImGui::GetIO().DisplaySize;
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(ds);
        // No decoration, move, saved settings, bring-to-front or scrolling: a fixed background
        // window.
        const ImGuiWindowFlags f = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                   ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoScrollbar;
        ix::WindowScope win("##quiltra_tiles_ui_root", nullptr, f);
        // Content is drawn only when the window is visible.
        if (win) ui_of(self).render_content(self, ds.x, ds.y, Path());
    },
        "Draw the whole layout in a window that fills the display.");
    // Private drawing steps, usable from the host one at a time; each checks for a frame.
    c.def("_begin_frame", [](TilesUI& s) {
        need_frame();
        return s.begin_frame();
    });
    // Draws one node with its path; the path is parsed before the frame check.
    c.def("_render_node", [](py::handle self, py::args a, py::kwargs k) {
        Args v = parse("_render_node", a, k, {{"node", {}}}, {{"w", {}}, {"h", {}}, {"path", {}}});
        const double w = as_double(v[1]), h = as_double(v[2]);
        Path path = to_path(v[3]);
        need_frame();
        TilesUI& s = ui_of(self);
        // Refreshed here too, since tab widths depend on it.
        s.read_label_factor(self);
        s.render_node(v[0], w, h, path);
    });
    c.def("_render_tabs_node", [](py::handle self, py::args a, py::kwargs k) {
        Args v = parse("_render_tabs_node", a, k, {{"node", {}}}, {{"w", {}}, {"h", {}}, {"path", {}}});
        const double w = as_double(v[1]), h = as_double(v[2]);
        Path path = to_path(v[3]);
        need_frame();
        TilesUI& s = ui_of(self);
        s.read_label_factor(self);
        s.render_tabs_node(v[0], w, h, path);
    });
    // Draws one title bar; the recorded bounds and entities are appended to the given lists.
    c.def("_render_tabs_titlebar", [](py::handle self, py::args a, py::kwargs k) {
        Args v = parse("_render_tabs_titlebar", a, k, {{"node", {}}},
                       {{"path", {}}, {"w", {}}, {"h", {}}, {"tab_bounds", {}}, {"tab_entities", {}},
                        {"active_tile_id", {}}});
        const double w = as_double(v[2]), h = as_double(v[3]);
        // Both output lists must be exact lists.
        require_exact(v[4], &PyList_Type, "tab_bounds");
        require_exact(v[5], &PyList_Type, "tab_entities");
        require_exact(v[6], &PyUnicode_Type, "active_tile_id", true);
        const Path path = to_path(v[1]);
        need_frame();
        TilesUI& s = ui_of(self);
        s.read_label_factor(self);
        Region reg;
        // A local region collects the results; it is not registered with the controller.
        s.render_titlebar(v[0], path, w, h, reg, v[6]);
        // Appended to whatever the lists already hold.
        py::list bounds = v[4], ents = v[5];
        for (const auto& [x0, x1] : reg.tab_bounds) bounds.append(py::make_tuple(x0, x1));
        for (std::int64_t e : reg.tab_entities) ents.append(py::int_(e));
    });
    // Draws a content area and its tile.
    c.def("_render_tabs_content", [](py::handle self, py::args a, py::kwargs k) {
        Args v = parse("_render_tabs_content", a, k, {},
                       {{"active_e", {}}, {"active_tile_id", {}}, {"path", {}}, {"w", {}}, {"h", {}},
                        {"tab_index", {}}, {"tab_count", {}}});
        require_exact(v[0], &PyLong_Type, "active_e");
        require_exact(v[1], &PyUnicode_Type, "active_tile_id", true);
        const double w = as_double(v[3]), h = as_double(v[4]);
        const std::int64_t ti = exact_int(v[5], "tab_index"), tc = exact_int(v[6], "tab_count");
        const Path path = to_path(v[2]);
        need_frame();
        ui_of(self).render_content_area(v[0], v[1], path, w, h, ti, tc);
    });

    c.def_static("_mix_rgba", &mix_rgba);
    // A button as an exact int, saturated to the int range.
    c.def_static("_is_mouse_clicked", [](py::args a, py::kwargs k) {
        Args v = parse("_is_mouse_clicked", a, k, {{"button", {}}});
        const std::int64_t b = exact_int(v[0], "button");
        need_context();
        // Out-of-range buttons are clamped to the int range before the call.
        return TilesUI::mouse_clicked(static_cast<int>(b < INT32_MIN ? INT32_MIN : b > INT32_MAX ? INT32_MAX : b));
    });
    // Needs a context but not a frame.
    c.def("_mouse_clicked_any", [](TilesUI&) {
        need_context();
        return TilesUI::mouse_clicked_any();
    });
    // Stores the active pane after checking types: tile_id may be None; index and count must be
    // exact ints.
    c.def("_set_active_pane", [](py::handle self, py::args a, py::kwargs k) {
        Args v = parse("_set_active_pane", a, k, {{"path", {}}}, {{"tile_id", {}}, {"tab_index", {}}, {"tab_count", {}}});
        require_exact(v[1], &PyUnicode_Type, "tile_id", true);
        require_exact(v[2], &PyLong_Type, "tab_index");
        require_exact(v[3], &PyLong_Type, "tab_count");
        // The path is stored as given; active_path parses it when needed.
        ui_of(self).store_active_pane(v[0], v[1], v[2], v[3]);
    });
    // Syncs the active pane to an entity's group.
    c.def("_sync_active_pane_from_entity", [](py::handle self, py::args a, py::kwargs k) {
        Args v = parse("_sync_active_pane_from_entity", a, k, {{"tile_entity", {}}});
        require_exact(v[0], &PyLong_Type, "tile_entity");
        ui_of(self).sync_active_pane_from_entity(v[0]);
    });
    c.def("_ensure_active_pane_valid", [](TilesUI& s) { s.ensure_active_pane_valid(); });
}

}  // namespace
}  // namespace quiltra::ui

// Module initialiser: interned names and imports first, since everything else uses them; then
// re-exports, record types and bindings.
QUILTRA_MODULE_INIT(ui_tiles_ui, m) {
    using namespace quiltra::ui;
    // Idempotent, so loading the module again keeps the same names.
    init_names();
    // Imports are made once per process and kept in M.
    if (!M) {
        M = new Imports;
        M->imgui = py::module_::import("imgui");
        M->deepcopy = py::module_::import("copy").attr("deepcopy");
        M->merge_theme = py::module_::import("quiltra.theme").attr("merge_theme");
    }
    // Names used in type hints are exported onto the module.
    quiltra::common::export_typing_names(m);
    py::module_ layout = py::module_::import("quiltra.core.layout");
    // Re-exported so host code can take layout types from this module.
    for (const char* n : {"LayoutNode", "NodePath", "Rect", "SplitNode", "TabsNode"}) m.attr(n) = layout.attr(n);
    m.attr("ix") = py::module_::import("quiltra.imgui_ctx");
    m.attr("imgui") = M->imgui;
    // Re-exported from hit_test under its own name.
    m.attr("tab_insertion_index") = py::module_::import("quiltra.ui.hit_test").attr("tab_insertion_index");
    // What the module takes from elsewhere, under the names it takes them by.
    py::module_ dc = py::module_::import("dataclasses");
    // Exports other modules' names under the names this module takes them by.
    m.attr("dataclass") = dc.attr("dataclass");
    m.attr("replace") = dc.attr("replace");
    m.attr("deepcopy") = M->deepcopy;
    py::module_ build = py::module_::import("quiltra.build");
    m.attr("RuntimeLayout") = build.attr("RuntimeLayout");
    m.attr("build_runtime") = build.attr("build_runtime");
    m.attr("AppActions") = py::module_::import("quiltra.core.actions").attr("AppActions");
    m.attr("Blueprint") = py::module_::import("quiltra.core.blueprint").attr("Blueprint");
    m.attr("World") = py::module_::import("quiltra.core.world").attr("World");
    py::module_ registry = py::module_::import("quiltra.tiles.registry");
    m.attr("TileRegistry") = registry.attr("TileRegistry");
    m.attr("TileRenderContext") = registry.attr("TileRenderContext");
    py::module_ theme = py::module_::import("quiltra.theme");
    m.attr("Theme") = theme.attr("Theme");
    m.attr("merge_theme") = M->merge_theme;
    // Record types are made before the classes, which use them at runtime.
    make_records(m);
    bind_controller(m);
    bind_tiles_ui(m);
    // The public names of the module.
    m.attr("__all__") = py::make_tuple("TabsRegion", "DropCandidate", "DragState", "LayoutController", "TilesUI");
}
