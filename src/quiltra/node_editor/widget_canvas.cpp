// NodeGraphEditor: the canvas. The per-frame entry `render`, the editor's own imnodes context
// and grid colours, node drawing with its colours, pin tooltips and context menu, and the
// navigation of the canvas (saved positions, panning, focus).
//
// imnodes answers many queries only outside BeginNodeEditor/EndNodeEditor (it asserts
// otherwise) and resets its hover state in BeginNodeEditor; the link menu therefore runs after
// the editor has ended, and selections are read straight from the editor context. Ids are
// checked against imnodes' pools before a call that would assert on an unknown id.
//
// Index
//  [SECTION] Per-editor index stamp
//  [SECTION] Ids past the canvas
//  [SECTION] imnodes context and grid style
//  [SECTION] Node colours
//  [SECTION] Node drawing and the node context menu
//  [SECTION] Navigation and saved positions
//  [SECTION] Editor frame
//  [SECTION] Methods
#include "quiltra/node_editor/widget_canvas.hpp"

#include <imgui_internal.h>
#include <imnodes_internal.h>

#include <algorithm>
#include <cfloat>
#include <unordered_map>
#include <unordered_set>

#include "quiltra/fenced_call.hpp"
#include "quiltra/node_editor/canvas_cull.hpp"
#include "quiltra/node_editor/canvas_ids.hpp"
#include "quiltra/node_editor/link_segments_core.hpp"
#include "quiltra/node_editor/schema.hpp"
#include "quiltra/node_editor/widget.hpp"
#include "quiltra/node_editor/widget_edit.hpp"
#include "quiltra/node_editor/widget_edit_core.hpp"
#include "quiltra/node_editor/widget_support.hpp"
#include "quiltra/widgets/base.hpp"
#include "quiltra/widgets/node_theme.hpp"
#include "standins/imgui/app_claims.hpp"

namespace quiltra::node_editor::editor {

namespace ix = quiltra::imgui_ctx;
namespace core = quiltra::node_editor::edit;
using H = py::handle;

namespace {
const Names& N() { return names(); }
}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Per-editor index stamp
//-----------------------------------------------------------------------------

// The attribute index is rebuilt only when the graph it was built from changed: another graph
// object (undo, open, import), or nodes added or removed (the id counters and the node count
// move). Keyed by the editor's index dict, which the entry keeps alive so that its address is
// never taken by another editor's dict.
namespace {

struct IndexStamp {
    py::object index_dict, graph;
    PyObject* nodes = nullptr;
    Py_ssize_t count = -1;
    long long next_attr = -1, next_node = -1;
};

std::unordered_map<PyObject*, IndexStamp>& stamps() {
    static auto* m = new std::unordered_map<PyObject*, IndexStamp>();
    return *m;
}

long long counter(H st, H name) {
    py::object v = ga(st, name);
    if (!PyLong_Check(v.ptr())) return LLONG_MIN;
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    return overflow ? LLONG_MIN : r;
}

void ensure_index(H self, H st) {
    py::dict idx = attr_in_idx(self);
    py::object nodes = ga(st, N().nodes);
    Py_ssize_t count = PyDict_Check(nodes.ptr()) ? PyDict_Size(nodes.ptr()) : -2;
    long long na = counter(st, N().next_attr_id), nn = counter(st, N().next_node_id);
    auto& m = stamps();
    auto it = m.find(idx.ptr());
    if (it != m.end() && it->second.graph.ptr() == st.ptr() && it->second.nodes == nodes.ptr() &&
        it->second.count == count && it->second.next_attr == na && it->second.next_node == nn)
        return;
    rebuild_attr_index(self, st);
    if (m.size() > 64) {  // editors gone: only this table still holds their index dict
        for (auto i = m.begin(); i != m.end();) i = Py_REFCNT(i->second.index_dict.ptr()) == 1 ? m.erase(i) : std::next(i);
    }
    IndexStamp& s = m[idx.ptr()];
    s.index_dict = idx;
    s.graph = py::reinterpret_borrow<py::object>(st);
    s.nodes = nodes.ptr();
    s.count = count;
    s.next_attr = na;
    s.next_node = nn;
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Ids past the canvas
//-----------------------------------------------------------------------------

// A graph that code stored with ids imnodes cannot take is drawn without what they name, and the
// status line says so once, naming the first such id (said every frame, it would hide every
// other message). The graph is read again only when its maps, their sizes or its counters change.
namespace {

struct OffCanvasStamp {
    py::object graph, nodes, links;  // held: no other map can take their addresses
    Py_ssize_t n_nodes = -1, n_links = -1;
    long long next_node = 0, next_attr = 0, next_link = 0;
    std::string text;
};

std::unordered_map<PyObject*, OffCanvasStamp>& off_canvas_stamps() {
    static auto* m = new std::unordered_map<PyObject*, OffCanvasStamp>();
    return *m;
}

Py_ssize_t size_of(H m) { return PyDict_Check(m.ptr()) ? PyDict_Size(m.ptr()) : -2; }

void say_off_canvas(H self, H ctx, H st) {
    py::object nodes = ga(st, N().nodes), links = ga(st, N().links);
    const Py_ssize_t nn = size_of(nodes), nl = size_of(links);
    const long long cn = counter(st, N().next_node_id), ca = counter(st, N().next_attr_id),
                    cl = counter(st, N().next_link_id);
    auto& m = off_canvas_stamps();
    auto it = m.find(st.ptr());
    const bool same = it != m.end() && it->second.nodes.ptr() == nodes.ptr() && it->second.links.ptr() == links.ptr() &&
                      it->second.n_nodes == nn && it->second.n_links == nl && it->second.next_node == cn &&
                      it->second.next_attr == ca && it->second.next_link == cl;
    if (same && it->second.text.empty()) return;
    if (!same) {
        if (m.size() > 64) {  // graphs gone but for this table
            for (auto i = m.begin(); i != m.end();) i = Py_REFCNT(i->second.graph.ptr()) == 1 ? m.erase(i) : std::next(i);
        }
        OffCanvasStamp& s = m[st.ptr()];
        s.graph = py::reinterpret_borrow<py::object>(st);
        s.nodes = nodes, s.links = links, s.n_nodes = nn, s.n_links = nl;
        s.next_node = cn, s.next_attr = ca, s.next_link = cl;
        s.text = off_canvas_ids(st);
        it = m.find(st.ptr());
    }
    py::object state = ctx_state(ctx);
    py::str said_key = family_key(self, ctx, Family::Op, "off_canvas");
    const std::string& text = it->second.text;
    if (text.empty()) {
        sdiscard(state, said_key);
        return;
    }
    py::object said = sget(state, said_key, py::none());
    if (PyUnicode_Check(said.ptr()) && sv(said) == text) return;
    set_status(self, ctx, text);
    sset(state, said_key, py::str(text));
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] imnodes context and grid style
//-----------------------------------------------------------------------------

py::object imnodes_ctx(H self, H ctx) {
    py::object imgui = ctx_imgui(ctx);
    py::object imn = ga(imgui, N().imnodes);
    py::object state = ctx_state(ctx);
    py::str k = key(self, ctx, Key::Imnodes);
    py::object h = sget(state, k, py::none());
    // Only a handle of the binding can be made current; anything else stored under the key
    // (a stale or foreign value) is replaced by a new context.
    if (!h.is_none()) {
        int ok = PyObject_IsInstance(h.ptr(), ga(imgui, cnames().Context).ptr());
        if (ok < 0) throw py::error_already_set();
        if (ok) return h;
    }
    h = ga(imn, cnames().CreateContext)();
    sset(state, k, h);
    // The multiple-selection modifier stays imnodes' own default, which is Ctrl of whichever
    // Dear ImGui context is current: a pointer into one ImGui context's IO would dangle once
    // that context is destroyed while this imnodes context lives on in the state dict.
    return h;
}

namespace {

int push_grid_colors(H self, H ctx) {
    py::object state = ctx_state(ctx);
    int flags = ImNodes::GetStyle().Flags;
    py::str gk = family_key(self, ctx, Family::Nav, "grid_lines");
    if (!quiltra::widgets::state_has(state, gk)) sset(state, gk, py::bool_((flags & ImNodesStyleFlags_GridLines) != 0));
    bool grid_on = common::truth(sget(state, gk, py::bool_(true)));
    py::object theme = ga(ctx, N().theme);
    if (theme.is_none()) {
        // No theme: imnodes' own background, pushed so that the count stays the same.
        ImNodes::PushColorStyle(ImNodesCol_GridBackground, ImNodes::GetStyle().Colors[ImNodesCol_GridBackground]);
    } else {
        py::object panel = ga(theme, cnames().panel);
        double r = float_of(common::get_item(panel, 0)), g = float_of(common::get_item(panel, 1)),
               b = float_of(common::get_item(panel, 2));
        ImNodes::PushColorStyle(ImNodesCol_GridBackground, pack(r, g, b, 1.0));
    }
    if (grid_on) return 1;
    int pushed = 1;
    try {
        ImNodes::PushColorStyle(ImNodesCol_GridLine, pack(0, 0, 0, 0));
        ++pushed;
        ImNodes::PushColorStyle(ImNodesCol_GridLinePrimary, pack(0, 0, 0, 0));
    } catch (...) {
        for (int i = 0; i < pushed; ++i) try { ImNodes::PopColorStyle(); } catch (...) {}
        throw;
    }
    return 3;
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Node colours
//-----------------------------------------------------------------------------

namespace {

// A note's "color": four numbers, else the built-in default. `bad` says it was malformed.
core::Rgba note_color(H params, bool& bad) {
    core::Rgba d{0.2, 0.2, 0.2, 0.85};
    if (!PyDict_Check(params.ptr())) return d;
    PyObject* c = PyDict_GetItemWithError(params.ptr(), cnames().color.ptr());
    if (!c) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return d;
    }
    if ((!PyTuple_Check(c) && !PyList_Check(c)) || PySequence_Fast_GET_SIZE(c) != 4) {
        bad = true;
        return d;
    }
    double v[4];
    for (int i = 0; i < 4; ++i) {
        PyObject* it = PySequence_Fast_GET_ITEM(c, i);
        if (!PyNumber_Check(it)) {
            bad = true;
            return d;
        }
        v[i] = PyFloat_AsDouble(it);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            bad = true;
            return d;
        }
    }
    return {v[0], v[1], v[2], v[3]};
}

// Strict form of the Python-visible method: a malformed colour raises before any push.
int push_role_colors_checked(H role, H node, bool strict, bool& bad) {
    if (sv(role) != "note") return 0;
    py::object params = ga(node, N().params);
    core::Rgba c{};
    if (strict) {
        py::object col;
        if (PyDict_Check(params.ptr())) {
            PyObject* v = PyDict_GetItemWithError(params.ptr(), cnames().color.ptr());
            if (!v && PyErr_Occurred()) throw py::error_already_set();
            if (v) col = py::reinterpret_borrow<py::object>(v);
        }
        if (!col) {
            c = {0.2, 0.2, 0.2, 0.85};
        } else {
            std::vector<py::object> it = quiltra::widgets::unpack_exact(col, 4);
            c = {float_of(it[0]), float_of(it[1]), float_of(it[2]), float_of(it[3])};
        }
    } else {
        c = note_color(params, bad);
    }
    core::NoteShades s = core::note_shades(c);
    auto p = [](const core::Rgba& k) { return pack(k.r, k.g, k.b, k.a); };
    const ImU32 cols[6] = {p(s.base), p(s.hover), p(s.selected), p(s.title), p(s.hover), p(s.selected)};
    const int slots[6] = {ImNodesCol_NodeBackground, ImNodesCol_NodeBackgroundHovered, ImNodesCol_NodeBackgroundSelected,
                          ImNodesCol_TitleBar,       ImNodesCol_TitleBarHovered,       ImNodesCol_TitleBarSelected};
    int done = 0;
    try {
        for (; done < 6; ++done) ImNodes::PushColorStyle(slots[done], cols[done]);
    } catch (...) {
        for (int i = 0; i < done; ++i) try { ImNodes::PopColorStyle(); } catch (...) {}
        throw;
    }
    return 6;
}

int push_run_state_colors(H it) {
    if (it.is_none()) return 0;
    py::object st = ga(it, cnames().status);
    if (!common::truth(st)) return 0;
    Text s(st);
    ImVec4 c(0.65f, 0.65f, 0.65f, 1.0f);
    if (s.v == "ok") c = ImVec4(0.35f, 0.95f, 0.45f, 1.0f);
    else if (s.v == "cached") c = ImVec4(0.35f, 0.75f, 1.0f, 1.0f);
    else if (s.v == "skipped") c = ImVec4(0.65f, 0.65f, 0.65f, 1.0f);
    else if (s.v == "error") c = ImVec4(1.0f, 0.35f, 0.35f, 1.0f);
    ImNodes::PushColorStyle(ImNodesCol_NodeOutline, ImGui::ColorConvertFloat4ToU32(c));
    return 1;
}

int push_issue_colors() {
    ImNodes::PushColorStyle(ImNodesCol_NodeOutline, ImGui::ColorConvertFloat4ToU32(ImVec4(1.0f, 0.25f, 0.25f, 1.0f)));
    return 1;
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Node drawing and the node context menu
//-----------------------------------------------------------------------------

namespace {

// What the frame knows about the last run and the issues, handed to every node.
struct NodeDecor {
    const std::unordered_set<long long>* issue_nodes = nullptr;
    py::handle run_info;   // dict node id -> NodeRunInfo
    py::handle in_values;  // dict attr id -> list, or null: computed for a hovered pin only
    py::handle st;         // the graph, for values computed on demand
    bool run_overlay = true;
};

py::object last_run_outputs(H self, H ctx) {
    py::object v = sget(ctx_state(ctx), family_key(self, ctx, Family::Op, "last_run"), py::none());
    return PyDict_Check(v.ptr()) ? v : py::object(py::dict());
}

// The values that reached input `aid` in the last run, one per link, in link order.
py::list input_values(H self, H ctx, H st, long long aid) {
    py::list out;
    py::object outputs = last_run_outputs(self, ctx);
    if (PyDict_Size(outputs.ptr()) == 0) return out;
    py::dict oidx = attr_out_idx(self);
    py::object links = ga(st, N().links);
    PyObject *k, *link;
    Py_ssize_t pos = 0;
    while (PyDict_Next(links.ptr(), &pos, &k, &link)) {
        if (int_of(ga(link, N().end_attr)) != aid) continue;
        py::object sa = common::to_int(ga(link, N().start_attr));
        PyObject* e = PyDict_GetItemWithError(oidx.ptr(), sa.ptr());
        if (!e) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        py::object nid = common::to_int(common::get_item(e, 0));
        py::object port = common::to_str(common::get_item(e, 1));
        PyObject* outs = PyDict_GetItemWithError(outputs.ptr(), nid.ptr());
        if (!outs || !PyDict_Check(outs)) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        PyObject* val = PyDict_GetItemWithError(outs, port.ptr());
        if (!val) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        out.append(py::reinterpret_borrow<py::object>(val));
    }
    return out;
}

void preview_row(H self, H imgui, H value, H cache, const std::string& ck) {
    py::str key = make_str(ck);
    mark_hover_tex_used(self, key);
    preview::render_value_inline(imgui, value, cache, key);
}

void input_tooltip(H self, H ctx, long long aid, H values) {
    TooltipScope tip;
    text_disabled("Last input");
    ImGui::Separator();
    py::dict cache = preview_tex_cache(self, ctx);
    py::object imgui = ctx_imgui(ctx);
    IdPush id(static_cast<int>(aid));
    Py_ssize_t n = PyList_Size(values.ptr());
    if (n > 1) {
        Py_ssize_t shown = std::min<Py_ssize_t>(n, 8);
        for (Py_ssize_t i = 0; i < shown; ++i) {
            text_disabled("[" + std::to_string(i) + "]");
            ImGui::SameLine();
            preview_row(self, imgui, PyList_GET_ITEM(values.ptr(), i), cache,
                        "hover:attr:" + std::to_string(aid) + ":" + std::to_string(i));
        }
        if (n > shown) text_disabled("... (" + std::to_string(n - shown) + " more)");
    } else {
        preview_row(self, imgui, PyList_GET_ITEM(values.ptr(), 0), cache, "hover:attr:" + std::to_string(aid));
    }
}

void output_tooltip(H self, H ctx, long long nid, long long aid, std::string_view port, H value) {
    TooltipScope tip;
    text_disabled("Last output");
    ImGui::Separator();
    py::dict cache = preview_tex_cache(self, ctx);
    py::str key = make_str("hover:out:" + std::to_string(nid) + ":" + std::string(port));
    mark_hover_tex_used(self, key);
    IdPush id(static_cast<int>(aid));
    preview::render_value_inline(ctx_imgui(ctx), value, cache, key);
}

// The rename field's text buffer: the whole current text always fits (labels are never cut),
// plus room to type.
std::vector<char>& rename_buffer() {
    static std::vector<char> buf;
    return buf;
}

void node_context_menu(H self, H ctx, H node_def, H node, long long nid) {
    if (!ImGui::BeginPopupContextItem("##node_ctx")) return;
    PopupBody end;
    py::object state = ctx_state(ctx);
    py::object st = get_state(self, ctx);
    py::int_ id_obj(nid);
    if (ImGui::MenuItem("Duplicate")) sset(state, family_key(self, ctx, Family::Op, "duplicate"), id_obj);
    if (ImGui::MenuItem("Delete")) sset(state, family_key(self, ctx, Family::Op, "delete"), id_obj);
    ImGui::Separator();
    auto disconnect = [&](bool in, bool out) {
        long long n = disconnect_node(st, nid, in, out);
        if (n == 0) return;
        set_status(self, ctx, "Disconnected " + std::to_string(n) + " link(s).");
        commit(self, ctx, st);
        request_redraw(ctx);
    };
    if (ImGui::MenuItem("Disconnect Inputs")) disconnect(true, false);
    if (ImGui::MenuItem("Disconnect Outputs")) disconnect(false, true);
    if (ImGui::MenuItem("Disconnect All")) disconnect(true, true);
    ImGui::Separator();
    if (ImGui::MenuItem("Reset Params")) {
        reset_node_params_to_defaults(st, nid, node_def);
        commit(self, ctx, st);
        request_redraw(ctx);
    }
    ImGui::Separator();
    text_disabled("Rename");
    py::str rk = family_key(self, ctx, Family::Op, ("rename:" + std::to_string(nid)).c_str());
    py::object cur = sget(state, rk, py::none());
    if (cur.is_none()) cur = ga(node, N().label);
    Text t(cur);
    std::vector<char>& buf = rename_buffer();
    const size_t cap = std::max<size_t>(256, t.v.size() + 256);
    if (buf.size() < cap) buf.resize(cap);
    std::memcpy(buf.data(), t.v.data(), t.v.size());
    buf[t.v.size()] = '\0';
    ImGui::SetNextItemWidth(static_cast<float>(core::rename_field_width(ImGui::CalcTextSize(buf.data()).x)));
    ImGui::InputText("##rename", buf.data(), cap);
    py::str typed = make_str(std::string_view(buf.data(), std::strlen(buf.data())));
    sset(state, rk, typed);
    if (ImGui::Button("Apply")) {
        sa(node, N().label, typed);
        request_redraw(ctx);
        py::object st2 = get_state(self, ctx);
        py::object nodes = ga(st2, N().nodes);
        if (PyDict_Contains(nodes.ptr(), id_obj.ptr()) == 1) commit(self, ctx, st2);
    }
}

void draw_role_body(H role, H node, std::vector<std::string>* bad) {
    if (sv(role) != "note") return;
    py::object params = ga(node, N().params);
    double w = 260.0, h = 140.0;
    py::object textv = py::str("");
    if (PyDict_Check(params.ptr())) {
        PyObject* s = PyDict_GetItemWithError(params.ptr(), cnames().size.ptr());
        if (!s && PyErr_Occurred()) throw py::error_already_set();
        if (s) {
            if (bad) {
                // A region larger than any screen is no size a note can have.
                if (!read_pos(s, w, h) || !(std::fabs(w) <= 1e5) || !(std::fabs(h) <= 1e5)) {
                    w = 260.0, h = 140.0;
                    bad->push_back("size");
                }
            } else {
                std::vector<py::object> it = quiltra::widgets::unpack_exact(s, 2);
                w = float_of(it[0]), h = float_of(it[1]);
            }
        }
        PyObject* tx = PyDict_GetItemWithError(params.ptr(), cnames().text.ptr());
        if (!tx && PyErr_Occurred()) throw py::error_already_set();
        if (tx) textv = py::reinterpret_borrow<py::object>(tx);
    }
    Text t(textv);
    std::string name = "##note_" + std::to_string(int_of(ga(node, N().id)));
    // No background of its own, so the note's colour shows through: inside the node editor
    // ImGui's child background is imnodes' grid colour, which would cover the node body.
    ix::StyleColorScope clear_bg(ImGuiCol_ChildBg, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
    ix::ChildScope child(name.c_str(), ImVec2(static_cast<float>(w), static_cast<float>(h)), 0, 0);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(t.v.data(), t.v.data() + t.v.size());
    ImGui::PopTextWrapPos();
}

// The order of a node's pins: the ports its type declares, in the schema's order, then the
// ports the schema does not know, in the map's order. A graph file keeps its port maps sorted
// by name, so the map's own order would change the picture by a save and a load.
struct PortOrder {
    std::vector<py::object> names;  // text form of each declared name, the first of equal ones
    py::object known;               // frozenset of `names`
};

// The declared orders of one schema, read once. The schema and its port sequences are held,
// so that their addresses stay theirs. A NodeSchema is frozen, and so is a PortSchema: the
// entry of a NodeSchema whose ports are PortSchema records stands while its sequences hold the
// same records (a tuple always does), and is checked without reading the schema again.
struct SchemaPorts {
    py::object schema, inputs, outputs;
    std::vector<py::object> in_items, out_items;
    bool frozen = false;  // a NodeSchema: its sequences stay the ones held
    bool fixed = false;   // lists or tuples of PortSchema records
    bool usable = false;  // the schema named its ports; else the maps' order
    PortOrder in, out;
};

std::unordered_map<PyObject*, SchemaPorts>& schema_ports() {
    static auto* m = new std::unordered_map<PyObject*, SchemaPorts>();
    return *m;
}

// The items of a list or tuple, or false for another kind of sequence.
bool seq_items(H seq, std::vector<py::object>& out) {
    if (!PyList_Check(seq.ptr()) && !PyTuple_Check(seq.ptr())) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    out.clear();
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        out.push_back(py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
    return true;
}

bool same_items(H seq, const std::vector<py::object>& items) {
    if (PyTuple_CheckExact(seq.ptr())) return true;  // the items were read from this very tuple
    if (!PyList_Check(seq.ptr()) && !PyTuple_Check(seq.ptr())) return false;
    if (PySequence_Fast_GET_SIZE(seq.ptr()) != static_cast<Py_ssize_t>(items.size())) return false;
    for (size_t i = 0; i < items.size(); ++i)
        if (PySequence_Fast_GET_ITEM(seq.ptr(), static_cast<Py_ssize_t>(i)) != items[i].ptr()) return false;
    return true;
}

void read_order(H ports, PortOrder& out) {
    py::set seen;
    for (H port : ports) {
        py::object name = common::to_str(ga(port, N().name));
        if (PySet_Contains(seen.ptr(), name.ptr()) == 1) continue;
        if (PySet_Add(seen.ptr(), name.ptr()) < 0) throw py::error_already_set();
        out.names.push_back(name);
    }
    out.known = py::reinterpret_steal<py::object>(PyFrozenSet_New(seen.ptr()));
    if (!out.known) throw py::error_already_set();
}

bool all_port_schemas(const std::vector<py::object>& items) {
    PyObject* t = bound().PortSchema.ptr();
    for (const py::object& p : items)
        if (reinterpret_cast<PyObject*>(Py_TYPE(p.ptr())) != t) return false;
    return true;
}

const SchemaPorts* usable(const SchemaPorts& e) { return e.usable ? &e : nullptr; }

// The declared orders of a registered type's ports, or null when its schema cannot tell.
const SchemaPorts* declared_ports(H schema) {
    const Names& n = N();
    auto& table = schema_ports();
    auto it = table.find(schema.ptr());
    if (it != table.end() && it->second.frozen && it->second.fixed) {
        const SchemaPorts& e = it->second;
        if (same_items(e.inputs, e.in_items) && same_items(e.outputs, e.out_items)) return usable(e);
    }
    PyObject* ins = PyObject_GetAttr(schema.ptr(), n.inputs.ptr());
    PyObject* outs = ins ? PyObject_GetAttr(schema.ptr(), n.outputs.ptr()) : nullptr;
    py::object in_seq = py::reinterpret_steal<py::object>(ins), out_seq = py::reinterpret_steal<py::object>(outs);
    if (!outs) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return nullptr;
    }
    if (it != table.end()) {
        const SchemaPorts& e = it->second;
        if (e.fixed && e.inputs.ptr() == ins && e.outputs.ptr() == outs && same_items(in_seq, e.in_items) &&
            same_items(out_seq, e.out_items))
            return usable(e);
    }
    if (table.size() > 1024) table.clear();  // schemas come and go with registrations
    SchemaPorts e;
    e.schema = py::reinterpret_borrow<py::object>(schema);
    e.inputs = in_seq;
    e.outputs = out_seq;
    e.frozen = reinterpret_cast<PyObject*>(Py_TYPE(schema.ptr())) == bound().NodeSchema.ptr();
    e.fixed = seq_items(in_seq, e.in_items) && seq_items(out_seq, e.out_items) && all_port_schemas(e.in_items) &&
              all_port_schemas(e.out_items);
    try {
        read_order(in_seq, e.in);
        read_order(out_seq, e.out);
        e.usable = true;
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
    }
    SchemaPorts& slot = table[schema.ptr()];
    slot = std::move(e);
    return usable(slot);
}

// Calls f(name, attribute id) for each entry of a port map, in the declared order when there is one.
template <class F>
void each_port(H map, const PortOrder* order, F&& f) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    if (!order) {
        while (PyDict_Next(map.ptr(), &pos, &k, &v))
            f(py::reinterpret_borrow<py::object>(k), py::reinterpret_borrow<py::object>(v));
        return;
    }
    Py_ssize_t found = 0;
    for (const py::object& name : order->names) {
        PyObject* hit = PyDict_GetItemWithError(map.ptr(), name.ptr());
        if (!hit) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        ++found;
        f(name, py::reinterpret_borrow<py::object>(hit));
    }
    if (found == PyDict_GET_SIZE(map.ptr())) return;
    while (PyDict_Next(map.ptr(), &pos, &k, &v)) {
        const int known = PySet_Contains(order->known.ptr(), k);
        if (known < 0) throw py::error_already_set();
        if (!known) f(py::reinterpret_borrow<py::object>(k), py::reinterpret_borrow<py::object>(v));
    }
}

// Draws one node. `frame` is true for the editor's own frame: there a malformed parameter or
// an unregistered type is shown on the node instead of raised, and input values are looked up
// only for a hovered pin. `node_def` is None for a type the registry does not hold.
void draw_node_impl(H self, H ctx, H node_def, H node, const NodeDecor& d, bool frame, py::handle type_error) {
    py::object nid_obj = ga(node, N().id);
    int nid_int = 0;
    if (!canvas_id(nid_obj, nid_int)) return;
    const long long nid = nid_int;
    py::object schema = node_def.is_none() ? py::object() : ga(node_def, N().schema);
    py::object role = node_def.is_none() ? py::object(py::str("node")) : common::to_str(ga(schema, N().role));
    const SchemaPorts* declared = node_def.is_none() ? nullptr : declared_ports(schema);
    std::vector<std::string> bad;
    ColorPops pops;
    bool bad_color = false;
    pops.add(push_role_colors_checked(role, node, !frame, bad_color));
    if (bad_color) bad.push_back("color");
    if (d.run_overlay) {
        PyObject* it = PyDict_GetItemWithError(d.run_info.ptr(), nid_obj.ptr());
        if (!it && PyErr_Occurred()) throw py::error_already_set();
        pops.add(push_run_state_colors(it ? py::handle(it) : py::handle(Py_None)));
    }
    if (d.issue_nodes->count(nid)) pops.add(push_issue_colors());
    // A note's title and text in a colour that stands out from the note's own colour (its
    // menus keep the theme's).
    const bool note = sv(role) == "note";
    ImVec4 text_col = ImGui::GetStyleColorVec4(ImGuiCol_Text);
    if (note) {
        const ImVec4 nb = ImGui::ColorConvertU32ToFloat4(ImNodes::GetStyle().Colors[ImNodesCol_NodeBackground]);
        const ImVec4 gb = ImGui::ColorConvertU32ToFloat4(ImNodes::GetStyle().Colors[ImNodesCol_GridBackground]);
        const core::Rgba c = core::note_text({nb.x, nb.y, nb.z, nb.w}, {gb.x, gb.y, gb.z, gb.w},
                                             {text_col.x, text_col.y, text_col.z, text_col.w});
        text_col = ImVec4(float(c.r), float(c.g), float(c.b), float(c.a));
    }

    ImNodes::BeginNode(static_cast<int>(nid));
    Scoped<&end_node> end_node_scope;
    {
        ImNodes::BeginNodeTitleBar();
        Scoped<&end_title_bar> end_title;
        Text label(ga(node, N().label));
        {
            ix::StyleColorScope label_col(ImGuiCol_Text, text_col);
            text(label.v);
        }
        if (!node_def.is_none()) node_context_menu(self, ctx, node_def, node, nid);
    }
    if (node_def.is_none()) {
        text_disabled(type_error ? "malformed type" : "unknown type");
        text_disabled(std::string(Text(ga(node, N().type)).v));
    }
    py::object in_attr = ga(node, N().in_attr);
    if (PyDict_Check(in_attr.ptr())) {
        each_port(in_attr, declared ? &declared->in : nullptr, [&](const py::object& k, const py::object& v) {
            int aid_int = 0;
            if (!canvas_id(v, aid_int)) return;
            const long long aid = aid_int;
            ImNodes::BeginInputAttribute(aid_int);
            Scoped<&end_input> end_in;
            text(Text(k).v);
            if (ImGui::IsItemHovered() && hover_previews_enabled(self, ctx)) {
                py::object values;
                if (d.in_values) {
                    PyObject* l = PyDict_GetItemWithError(d.in_values.ptr(), v.ptr());
                    if (!l && PyErr_Occurred()) throw py::error_already_set();
                    values = l ? py::reinterpret_borrow<py::object>(l) : py::object(py::list());
                } else {
                    values = input_values(self, ctx, d.st, aid);
                }
                if (PyList_Check(values.ptr()) && PyList_Size(values.ptr()) > 0) input_tooltip(self, ctx, aid, values);
            }
        });
    }
    if (!node_def.is_none()) {
        py::object hook = ga(node_def, cnames().render_body);
        if (!hook.is_none()) {
            // Application code drawing into the node: whatever it leaves open (ids, groups,
            // styles, imnodes attributes or colours) is closed again before the node goes on,
            // and shows as its failure.
            try {
                fence::call_in_frame([&] { hook(ctx, node); }, fence::Layout::Follows);
                GImNodes->CurrentAttributeId = -1;
            } catch (py::error_already_set& e) {
                GImNodes->CurrentAttributeId = -1;
                if (!e.matches(PyExc_Exception)) throw;
                const FailureText t = failure_text(e.value());
                text_disabled("render_body error: " + t.type);
                text_disabled(t.message);
                // What freeing it leaves behind is the hook's too, and shows with it.
                if (std::optional<py::error_already_set> left = fence::let_go(e)) text_disabled(failure_line(left->value()));
            }
        } else {
            ix::StyleColorScope body_col(ImGuiCol_Text, text_col);
            draw_role_body(role, node, frame ? &bad : nullptr);
        }
    }
    for (const std::string& b : bad) text_disabled("Bad parameter '" + b + "'");
    py::object out_attr = ga(node, N().out_attr);
    if (PyDict_Check(out_attr.ptr())) {
        each_port(out_attr, declared ? &declared->out : nullptr, [&](const py::object& k, const py::object& v) {
            int aid_int = 0;
            if (!canvas_id(v, aid_int)) return;
            const long long aid = aid_int;
            ImNodes::BeginOutputAttribute(aid_int);
            Scoped<&end_output> end_out;
            Text port(k);
            text(port.v);
            if (ImGui::IsItemHovered() && hover_previews_enabled(self, ctx)) {
                py::object outs = last_run_outputs(self, ctx);
                PyObject* mine = PyDict_GetItemWithError(outs.ptr(), nid_obj.ptr());
                if (!mine && PyErr_Occurred()) throw py::error_already_set();
                if (mine && PyDict_Check(mine)) {
                    PyObject* val = PyDict_GetItemWithError(mine, port.s.ptr());
                    if (!val && PyErr_Occurred()) throw py::error_already_set();
                    if (val) output_tooltip(self, ctx, nid, aid, port.v, val);
                }
            }
        });
    }
    // With nothing below it, the title bar's own item (as wide as the node was) is what the
    // node is measured by, plus its padding: the node would widen every frame.
    if (ImGui::GetItemID() == ImGui::GetID("title_bar")) ImGui::Dummy(ImVec2(0.0f, 0.0f));
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Navigation and saved positions
//-----------------------------------------------------------------------------

namespace {

void update_editor_metrics(H self, H ctx) {
    ImVec2 org = ImGui::GetCursorScreenPos(), avail = ImGui::GetContentRegionAvail();
    py::list rec;
    rec.append(py::float_(double(org.x) + double(avail.x) * 0.5));
    rec.append(py::float_(double(org.y) + double(avail.y) * 0.5));
    sset(ctx_state(ctx), key(self, ctx, Key::EditorCenter), rec);
}

// The frame's wheel goes nowhere while the canvas (or imnodes' region inside it) is hovered.
void disable_wheel_in_editor() {
    if (ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByPopup | ImGuiHoveredFlags_ChildWindows)) {
        ImGuiIO& io = ImGui::GetIO();
        io.MouseWheel = 0.0f;
        io.MouseWheelH = 0.0f;
    }
}

// The pointer is over the canvas: imnodes' own test, but a node body's child window (a note's
// text) counts as canvas too.
bool canvas_under_pointer() {
    const ImGuiHoveredFlags kids = ImGuiHoveredFlags_ChildWindows;
    const bool ours = ImGui::IsWindowHovered(kids) || ImGui::IsWindowFocused(ImGuiFocusedFlags_ChildWindows);
    return ours && GImNodes->CanvasRectScreenSpace.Contains(ImGui::GetMousePos());
}

// A link being dragged out of a pin.
bool pin_dragged() {
    return ImNodes::IsAnyAttributeActive() ||
           ImNodes::EditorContextGet().ClickInteraction.Type == ImNodesClickInteractionType_LinkCreation;
}

// The middle button pans through handle_mmb_pan only: imnodes would add the same mouse
// movement a second time. Called inside the node editor, where imnodes has read the buttons.
void keep_imnodes_off_middle_button() {
    GImNodes->AltMouseClicked = false;
    GImNodes->AltMouseDragging = false;
}

void handle_mmb_pan(H ctx) {
    if (!canvas_under_pointer() || pin_dragged()) return;
    if (!ImGui::IsMouseDown(2) || !ImGui::IsMouseDragging(2)) return;
    ImVec2 pan = ImNodes::EditorContextGetPanning();
    ImVec2 md = ImGui::GetIO().MouseDelta;
    if (std::fabs(md.x) <= 1e-6 && std::fabs(md.y) <= 1e-6) return;
    ImNodes::EditorContextResetPanning(ImVec2(pan.x + md.x, pan.y + md.y));
    request_redraw(ctx);
}

void apply_saved_positions(H self, H ctx, H st) {
    py::object applied = applied_set(self, ctx);
    py::object nodes = ga(st, N().nodes);
    PyObject *key_obj, *node;
    Py_ssize_t pos = 0;
    while (PyDict_Next(nodes.ptr(), &pos, &key_obj, &node)) {
        py::object nid = ga(node, N().id);
        if (!is_int(nid)) continue;
        int in = PySet_Contains(applied.ptr(), nid.ptr());
        if (in < 0) throw py::error_already_set();
        if (in) continue;
        int id = 0;
        if (!canvas_id(nid, id)) continue;
        double x = 0, y = 0;
        read_pos(ga(node, N().pos), x, y);
        ImNodes::SetNodeGridSpacePos(static_cast<int>(id), canvas_vec(x, y));
        if (PySet_Add(applied.ptr(), nid.ptr()) < 0) throw py::error_already_set();
    }
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Editor frame
//-----------------------------------------------------------------------------

namespace {

// Issue sets from the validation list: integer "node_id" and "link_id" entries only.
void issue_sets(H self, H ctx, std::unordered_set<long long>& nodes, std::unordered_set<long long>& links) {
    py::object v = sget(ctx_state(ctx), key(self, ctx, Key::Validation), py::none());
    if (!PyList_Check(v.ptr())) return;
    for (H el : v) {
        if (!PyDict_Check(el.ptr())) continue;
        PyObject* n = PyDict_GetItemString(el.ptr(), "node_id");
        PyObject* l = PyDict_GetItemString(el.ptr(), "link_id");
        int of = 0;
        if (n && is_int(n)) {
            long long x = PyLong_AsLongLongAndOverflow(n, &of);
            if (!of) nodes.insert(x);
        }
        if (l && is_int(l)) {
            long long x = PyLong_AsLongLongAndOverflow(l, &of);
            if (!of) links.insert(x);
        }
    }
}

// The node definition, None for an unregistered type; `type_error` says the type was no str.
py::object lookup_def(H reg, H type, bool& type_error) {
    try {
        return registry_get(reg, type);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyError)) return py::none();
        if (e.matches(PyExc_TypeError)) {
            type_error = true;
            return py::none();
        }
        throw;
    }
}

struct PrevContext {
    py::object imn, prev, mine;
    bool active = false;
    int uncaught = std::uncaught_exceptions();
    ~PrevContext() noexcept(false) {
        if (!active) return;
        // Back to the context that was current before the frame (none stays: ours remains).
        exit_step(uncaught, [&] {
            if (prev.is_none()) return;
            int same = PyObject_RichCompareBool(prev.ptr(), mine.ptr(), Py_EQ);
            if (same < 0) throw py::error_already_set();
            if (!same) ga(imn, cnames().SetCurrentContext)(prev);
        });
    }
};

// imnodes never takes a freed node or link out of its selection: a later node or link that
// reuses the slot would come up selected (and a Delete would take it along). Called right
// after EndNodeEditor, where imnodes frees the slots of what was not drawn. During a node drag
// each selected node's offset sits beside it (SelectedNodeOffsets) and leaves with it: left
// behind, it would pass to the next node, which then jumps by the gap between the two.
void prune_canvas_selection() {
    ImNodesEditorContext& ed = ImNodes::EditorContextGet();
    auto prune = [](ImVector<int>& sel, auto& pool, ImVector<ImVec2>* beside) {
        if (beside && beside->Size != sel.Size) beside = nullptr;
        for (int i = sel.Size - 1; i >= 0; --i) {
            const int idx = sel[i];
            if (idx >= 0 && idx < pool.Pool.Size && pool.IdMap.GetInt(static_cast<ImGuiID>(pool.Pool[idx].Id), -1) == idx)
                continue;
            sel.erase(sel.Data + i);
            if (beside) beside->erase(beside->Data + i);
        }
    };
    prune(ed.SelectedNodeIndices, ed.Nodes, &ed.SelectedNodeOffsets);
    prune(ed.SelectedLinkIndices, ed.Links, nullptr);
}

// Equal up to the float rounding of imnodes' drag arithmetic (mouse, canvas origin, panning
// and node origin, a few operations each): far below a pixel, far above the last bit.
bool same_canvas_pos(ImVec2 a, ImVec2 b) {
    const ImVec2 pan = ImNodes::EditorContextGet().Panning;
    const ImVec2 org = GImNodes->CanvasOriginScreenSpace, mouse = GImNodes->MousePos;
    float m = 1.0f;
    for (float v : {a.x, a.y, b.x, b.y, pan.x, pan.y, org.x, org.y, mouse.x, mouse.y})
        if (std::fabs(v) < 1e7f) m = std::max(m, std::fabs(v));  // no mouse is -FLT_MAX
    const float tol = 16.0f * FLT_EPSILON * m;
    return std::fabs(a.x - b.x) <= tol && std::fabs(a.y - b.y) <= tol;
}

py::object moved_set(H self, H ctx) {
    py::object state = ctx_state(ctx);
    py::str mk = moved_nodes_key(self, ctx);
    py::object moved = sget(state, mk, py::none());
    bool ok = PySet_Check(moved.ptr());
    if (ok) {
        for (H m : moved)
            if (!is_int(m)) { ok = false; break; }
    }
    if (!ok) {
        moved = py::set();
        sset(state, mk, moved);
    }
    return moved;
}

// imnodes drags the selected nodes it holds; the selected nodes it does not (off the canvas,
// or on it but beside imnodes' drag) move with them by the same amount.
void move_beside_drag(H self, H ctx, H st, const FrameSelection& sel) {
    const ImNodesEditorContext& ed = ImNodes::EditorContextGet();
    py::object nodes = ga(st, N().nodes);
    py::object applied = applied_set(self, ctx);
    ImVec2 delta(0.0f, 0.0f);
    bool found = false;
    for (int idx : ed.SelectedNodeIndices) {
        if (idx < 0 || idx >= ed.Nodes.Pool.Size) continue;
        const ImNodeData& nd = ed.Nodes.Pool[idx];
        if (ed.Nodes.IdMap.GetInt(static_cast<ImGuiID>(nd.Id), -1) != idx) continue;
        py::int_ id_obj(nd.Id);
        if (PySet_Contains(applied.ptr(), id_obj.ptr()) != 1) continue;
        PyObject* node = PyDict_GetItemWithError(nodes.ptr(), id_obj.ptr());
        if (!node) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        double x = 0, y = 0;
        if (!read_pos(ga(node, N().pos), x, y)) continue;
        const ImVec2 held = canvas_vec(x, y);
        if (!same_canvas_pos(held, nd.Origin)) delta = ImVec2(nd.Origin.x - held.x, nd.Origin.y - held.y);
        found = true;
        break;
    }
    if (!found || (delta.x == 0.0f && delta.y == 0.0f)) return;
    py::object moved = moved_set(self, ctx);
    for (H v : selected_node_ids(self, ctx)) {
        const long long id = as_ll(v);
        if (sel.submitted.count(id) && !sel.unmarked.count(id)) continue;
        PyObject* node = PyDict_GetItemWithError(nodes.ptr(), v.ptr());
        if (!node) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        double x = 0, y = 0;
        read_pos(ga(node, N().pos), x, y);
        // Added in double: a node far out on the grid would otherwise lose the drag's fractions
        // to float rounding, frame by frame.
        const double nx = core::finite_coord(core::finite_coord(x) + delta.x);
        const double ny = core::finite_coord(core::finite_coord(y) + delta.y);
        sa(node, N().pos, pos_tuple(nx, ny));
        if (imnodes_has_node(id)) ImNodes::SetNodeGridSpacePos(static_cast<int>(id), canvas_vec(nx, ny));
        if (PySet_Add(moved.ptr(), v.ptr()) < 0) throw py::error_already_set();
    }
}

void drag_selection_aside(H self, H ctx, H st, const FrameSelection& sel) {
    const bool drag_on = ImNodes::EditorContextGet().ClickInteraction.Type == ImNodesClickInteractionType_Node;
    if (!sel.dragging && !drag_on) return;
    move_beside_drag(self, ctx, st, sel);
    if (drag_on) return;
    // The drag is over: the nodes moved beside it on the canvas take their place in imnodes'
    // selection, which stands for the nodes it holds from the next frame on.
    for (long long id : sel.unmarked) {
        const int nid = static_cast<int>(id);
        if (imnodes_has_node(id) && !ImNodes::IsNodeSelected(nid)) ImNodes::SelectNode(nid);
    }
}

void track_moved_nodes(H self, H ctx, H st) {
    py::object moved = moved_set(self, ctx);
    // imnodes draws its canvas in a child window of ours: the hover test includes children.
    const bool hovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByPopup | ImGuiHoveredFlags_ChildWindows);
    const bool sync = PySet_Size(moved.ptr()) > 0 || (ImGui::IsMouseDown(0) && hovered);
    if (sync) {
        std::vector<long long> ids;
        for (H m : moved) ids.push_back(as_ll(m));
        const ImNodesEditorContext& ed = ImNodes::EditorContextGet();
        for (int idx : ed.SelectedNodeIndices) ids.push_back(ed.Nodes.Pool[idx].Id);
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        py::object nodes = ga(st, N().nodes);
        for (long long id : ids) {
            py::int_ key_obj(id);
            PyObject* node = PyDict_GetItemWithError(nodes.ptr(), key_obj.ptr());
            if (!node) {
                if (PyErr_Occurred()) throw py::error_already_set();
                continue;
            }
            if (!imnodes_has_node(id)) continue;
            ImVec2 g = ImNodes::GetNodeGridSpacePos(static_cast<int>(id));
            double x = 0, y = 0;
            bool have = read_pos(ga(node, N().pos), x, y);
            // Compared as imnodes holds the stored position (floats): 40.1 is no move. A press on
            // a node makes imnodes compute its position again through screen space, which can
            // change the last bits, so only a change beyond that rounding counts as a move.
            const ImVec2 held = canvas_vec(x, y);
            if (!have || !same_canvas_pos(held, g)) {
                sa(node, N().pos, pos_tuple(g.x, g.y));
                PySet_Add(moved.ptr(), key_obj.ptr());
            }
        }
    }
    if (PySet_Size(moved.ptr()) > 0 && ImGui::IsMouseReleased(0)) {
        commit(self, ctx, st);
        PySet_Clear(moved.ptr());
    }
}


// The side panels' methods, looked up on the editor so that a subclass or the panels' own
// definition runs; an editor class without them draws the canvas alone.
py::object panel_method(H self, const char* name) {
    PyObject* m = PyObject_GetAttrString(self.ptr(), name);
    if (m) return py::reinterpret_steal<py::object>(m);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

}  // namespace

namespace {

// The link density of imnodes' style for this frame's links, the user's own value restored
// after EndNodeEditor has drawn them.
class LinkDensity {
public:
    LinkDensity() : saved_(ImNodes::GetStyle().LinkLineSegmentsPerLength) {}
    ~LinkDensity() { ImNodes::GetStyle().LinkLineSegmentsPerLength = saved_; }
    LinkDensity(const LinkDensity&) = delete;
    LinkDensity& operator=(const LinkDensity&) = delete;

    void add(int from, int to) {
        namespace ls = link_segments;
        auto box = [](int id) {
            const ImVec2 p = ImNodes::GetNodeScreenSpacePos(id), d = ImNodes::GetNodeDimensions(id);
            return ls::NodeBox{p.x, p.y, d.x, d.y};
        };
        total_ += ls::link_length_bound(box(from), box(to));
        ++links_;
    }
    void apply(bool minimap) {
        const double budget = link_segments::kLinkSegmentBudget / (minimap ? 2.0 : 1.0);
        ImNodes::GetStyle().LinkLineSegmentsPerLength =
            link_segments::link_segment_density(saved_, total_, links_, budget);
    }

private:
    float saved_;
    double total_ = 0.0;
    size_t links_ = 0;
};

}  // namespace

void render(H self, H ctx) {
    const Names& n = N();
    py::object imgui = ctx_imgui(ctx);
    py::object imn = ga(imgui, n.imnodes);
    const int windows_slot = instance_drawn(self, ctx);
    py::object reg = get_registry(self);
    py::object st = get_state(self, ctx);
    ensure_index(self, st);
    py::object used = ga(self, n.hover_used_tex_keys);
    if (PySet_Check(used.ptr())) PySet_Clear(used.ptr());
    preview_tex_cache(self, ctx);

    py::object im_ctx = imnodes_ctx(self, ctx);
    if (im_ctx.is_none()) {
        text_disabled("ImNodes context init failed.");
        return;
    }
    PrevContext restore;
    restore.imn = imn;
    restore.mine = im_ctx;
    restore.prev = ga(imn, cnames().GetCurrentContext)();
    ga(imn, cnames().SetCurrentContext)(im_ctx);
    restore.active = true;
    {
        // Held from frame to frame: application code cannot destroy it under the editor.
        py::object k = py::reinterpret_steal<py::object>(
            PyUnicode_AsEncodedString(key(self, ctx, Key::Imnodes).ptr(), "utf-8", "surrogatepass"));
        if (!k) throw py::error_already_set();
        const std::string_view text(PyBytes_AS_STRING(k.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(k.ptr())));
        binding::hold_nodes_context(ctx_state(ctx).ptr(), text, ImNodes::GetCurrentContext());
    }

    // The theme's node colours first, so that the grid switch and each node's own colours
    // pushed after them win.
    ColorPops themed;
    themed.add(quiltra::widgets::node_theme::push(ga(ctx, n.theme)));
    ColorPops grid;
    grid.add(push_grid_colors(self, ctx));

    double w = 0, h = 0;
    {
        std::vector<py::object> sz = quiltra::widgets::unpack_exact(ga(self, n.size), 2);
        w = float_of(sz[0]), h = float_of(sz[1]);
    }
    if (!(w > 0.0) || !(h > 0.0)) {
        ImVec2 avail = ImGui::GetContentRegionAvail();
        if (!(w > 0.0)) w = avail.x;
        if (!(h > 0.0)) h = avail.y;
    }
    ix::IdScope entity_id(static_cast<int>(int_of(ga(ctx, n.entity))));
    // Two editors of one tile (other title or state key) must not share child windows and popups.
    // They are told apart by their instance's slot rather than by the title, which Dear ImGui
    // would keep a set of window records for, for every title ever drawn.
    ix::IdScope editor_id("graph_editor#" + std::to_string(windows_slot));
    ix::ChildScope root("##node_graph_root", ImVec2(float(w), float(h)), 0,
                        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    if (common::truth(ga(self, n.show_toolbar))) {
        py::object toolbar = panel_method(self, "_render_toolbar");
        if (toolbar) toolbar(ctx, st);
        // The toolbar's undo, open and import store a new graph: the rest of the frame uses it.
        st = get_state(self, ctx);
        ensure_index(self, st);
    }
    ImVec2 rest = ImGui::GetContentRegionAvail();
    py::object inspector = panel_method(self, "_render_inspector");
    const bool show_inspector = inspector && common::truth(ga(self, n.show_inspector));
    core::CanvasWidths cw = core::canvas_widths(rest.x, show_inspector);
    {
        ix::ChildScope canvas("##node_graph_editor", ImVec2(float(cw.editor), rest.y), 0, 0);
        update_editor_metrics(self, ctx);
        disable_wheel_in_editor();
        handle_shortcuts_before_editor(self, ctx, st);
        st = get_state(self, ctx);  // an undo or redo stores a new graph
        ensure_index(self, st);
        say_off_canvas(self, ctx, st);
        FrameSelection frame_sel;
        MiniMapAside mini;
        const bool minimap_was_on = ImNodes::EditorContextGet().MiniMapEnabled;  // in the last frame
        bool minimap_on = false;
        {
            LinkDensity density;  // ends after the node editor, which draws the links
            NodeEditorScope node_editor;
            keep_imnodes_off_middle_button();
            const bool cull = cull_canvas(st);
            cull ? apply_saved_positions_held(self, ctx, st) : apply_saved_positions(self, ctx, st);
            handle_mmb_pan(ctx);
            render_background_context_menu(self, ctx, st, reg);

            std::unordered_set<long long> issue_nodes, issue_links;
            issue_sets(self, ctx, issue_nodes, issue_links);
            py::object run_info = sget(ctx_state(ctx), last_run_info_key(self, ctx), py::none());
            if (!PyDict_Check(run_info.ptr())) run_info = py::dict();
            NodeDecor decor{&issue_nodes, run_info, py::handle(), st, run_overlay_enabled(self, ctx)};

            // Nodes, in imnodes' depth order and, for a large graph, only those that can show
            // (canvas_cull.cpp), remembering which attribute ids were submitted: a link whose
            // pins were not drawn would make imnodes read a pin without a node.
            std::unordered_map<long long, int> drawn_attrs;  // attribute id -> node id
            PyObject* k;
            Py_ssize_t pos = 0;
            mini.on = cull && common::truth(sget(ctx_state(ctx), family_key(self, ctx, Family::Nav, "minimap"),
                                                 py::bool_(false)));
            fence::GlCarry gl_carry;  // node bodies: one reading of the GL state for all
            for (const py::object& node_obj : nodes_to_draw(self, ctx, st, cull, frame_sel, mini)) {
                H node = node_obj;
                bool type_error = false;
                py::object def = lookup_def(reg, ga(node, n.type), type_error);
                draw_node_impl(self, ctx, def, node, decor, true, type_error ? py::handle(Py_True) : py::handle());
                int drawn_id = 0;
                if (!canvas_id(ga(node, n.id), drawn_id)) continue;  // not drawn, nor its pins
                for (py::handle side : {n.in_attr, n.out_attr}) {
                    py::object m = ga(node, side);
                    if (!PyDict_Check(m.ptr())) continue;
                    PyObject *pk, *pv;
                    Py_ssize_t p2 = 0;
                    int a = 0;
                    while (PyDict_Next(m.ptr(), &p2, &pk, &pv))
                        if (PyLong_Check(pv) && canvas_id(pv, a)) drawn_attrs.emplace(a, drawn_id);
                }
            }
            py::object links = ga(st, n.links);
            pos = 0;
            PyObject* link;
            while (PyDict_Next(links.ptr(), &pos, &k, &link)) {
                int lid = 0, a = 0, b = 0;
                if (!canvas_id(k, lid) || !canvas_id(ga(link, n.start_attr), a) || !canvas_id(ga(link, n.end_attr), b))
                    continue;
                auto from = drawn_attrs.find(a), to = drawn_attrs.find(b);
                if (from == drawn_attrs.end() || to == drawn_attrs.end()) continue;
                ColorPops red;
                if (issue_links.count(lid)) red.push(ImNodesCol_Link, pack(1.0, 0.25, 0.25, 1.0));
                ImNodes::Link(lid, a, b);
                density.add(from->second, to->second);
            }
            py::object state = ctx_state(ctx);
            minimap_on = common::truth(sget(state, family_key(self, ctx, Family::Nav, "minimap"), py::bool_(false)));
            density.apply(minimap_on);
            if (minimap_on) {
                py::str fk = family_key(self, ctx, Family::Nav, "minimap_frac");
                py::object fv = sget(state, fk, py::float_(0.2));
                double frac = (PyLong_Check(fv.ptr()) || PyFloat_Check(fv.ptr())) && !PyBool_Check(fv.ptr())
                                  ? float_of(fv) : 0.2;
                frac = core::minimap_fraction(frac);
                sset(state, fk, py::float_(frac));
                widen_minimap_bounds(mini);
                ImNodes::MiniMap(static_cast<float>(frac), ImNodesMiniMapLocation_TopRight);
            } else {
                mini.on = false;
            }
            ImGui::Dummy(ImVec2(0.0f, 0.0f));
        }
        draw_minimap_aside(mini);
        if (minimap_was_on && !minimap_on) release_minimap_memory();
        prune_canvas_selection();
        sync_selection_after_frame(self, ctx, st, frame_sel);
        handle_duplicate_delete_requests(self, ctx, reg, st);
        handle_links(self, ctx, reg, st);
        handle_link_drop_to_empty(self, ctx, reg, st);
        render_add_node_popup_for_link(self, ctx, reg, st);
        render_link_context_menu(self, ctx, st, reg);
        drag_selection_aside(self, ctx, st, frame_sel);
        track_moved_nodes(self, ctx, st);
        // Hover textures not drawn this frame go now; the state core also retires the other
        // cached textures that no preview has drawn for a while.
        release_frame_previews(self, ctx);
    }
    if (show_inspector) {
        ImGui::SameLine();
        py::dict kw;
        kw["width"] = py::float_(cw.inspector);
        kw["height"] = py::float_(rest.y);
        inspector(ctx, reg, st, **kw);
    }
}

//-----------------------------------------------------------------------------
// [SECTION] Methods
//-----------------------------------------------------------------------------

namespace {

long long req_int(const char* fn, const char* arg, H v) {
    if (!is_int(v)) raise_kind(fn, arg, "int", v);
    return as_ll(v);
}

// The Python-visible form of node drawing: given sets and maps, strict about parameters.
void draw_node_method(H self, H ctx, H node_def, H node, H issue_nodes, H in_values, H run_info) {
    if (!PySet_Check(issue_nodes.ptr()) && !PyFrozenSet_Check(issue_nodes.ptr()))
        raise_kind("_draw_node", "issue_nodes", "set", issue_nodes);
    if (!PyDict_Check(in_values.ptr())) raise_kind("_draw_node", "in_values", "dict", in_values);
    if (!PyDict_Check(run_info.ptr())) raise_kind("_draw_node", "run_info", "dict", run_info);
    std::unordered_set<long long> issues;
    for (H v : issue_nodes)
        if (is_int(v)) issues.insert(as_ll(v));
    py::object st = get_state(self, ctx);
    NodeDecor d{&issues, run_info, in_values, st, run_overlay_enabled(self, ctx)};
    draw_node_impl(self, ctx, node_def, node, d, false, py::handle());
}

}  // namespace

void attach_canvas(H cls) {
    init_cnames();
    auto def = [&](const char* name, Params pos, Params kw, auto fn, int need = kNone) {
        add_method(cls, name, method_fn(name, std::move(pos), std::move(kw), fn, need));
    };
    const int F = kFrame, FN = kFrame | kNodes, NC = kNodes;
    using V = std::vector<py::object>;
    def("_editor_center", {req("ctx")}, {}, [](H self, V& a) {
        auto c = editor_center(self, a[0]);
        return py::object(pos_tuple(c.first, c.second));
    }, kContext);
    def("_focus_node_center", {req("ctx")}, {req("node_id")}, [](H self, V& a) {
        focus_node_center(self, a[0], req_int("_focus_node_center", "node_id", a[1]));
        return py::object(py::none());
    }, FN);
    def("_update_editor_metrics", {req("ctx")}, {}, [](H self, V& a) {
        update_editor_metrics(self, a[0]);
        return py::object(py::none());
    }, F);
    def("_imnodes_ctx", {req("ctx")}, {}, [](H self, V& a) { return imnodes_ctx(self, a[0]); });
    def("_push_imnodes_grid_colors", {req("ctx")}, {}, [](H self, V& a) {
        return py::object(py::int_(push_grid_colors(self, a[0])));
    }, NC);
    def("_disable_wheel_in_editor", {req("imgui"), req("io")}, {}, [](H, V&) {
        disable_wheel_in_editor();
        return py::object(py::none());
    }, F);
    def("_handle_mmb_pan", {req("ctx"), req("imnodes"), req("io")}, {}, [](H, V& a) {
        handle_mmb_pan(a[0]);
        return py::object(py::none());
    }, FN);
    def("_apply_saved_positions", {req("ctx"), req("st")}, {}, [](H self, V& a) {
        apply_saved_positions(self, a[0], a[1]);
        return py::object(py::none());
    }, NC);
    def("_push_role_colors", {req("imgui"), req("imnodes"), req("role"), req("node")}, {}, [](H, V& a) {
        if (!PyUnicode_Check(a[2].ptr())) raise_kind("_push_role_colors", "role", "str", a[2]);
        bool bad = false;
        return py::object(py::int_(push_role_colors_checked(a[2], a[3], true, bad)));
    }, NC);
    def("_push_issue_colors", {req("imgui"), req("imnodes")}, {}, [](H, V&) {
        return py::object(py::int_(push_issue_colors()));
    }, NC);
    def("_push_run_state_colors", {req("imgui"), req("imnodes"), req("it")}, {}, [](H, V& a) {
        return py::object(py::int_(push_run_state_colors(a[2])));
    }, NC);
    def("_render_role_body", {req("ctx"), req("role"), req("node")}, {}, [](H, V& a) {
        if (!PyUnicode_Check(a[1].ptr())) raise_kind("_render_role_body", "role", "str", a[1]);
        draw_role_body(a[1], a[2], nullptr);
        return py::object(py::none());
    }, F);
    def("_draw_node", {req("ctx"), req("node_def"), req("node")},
        {req("issue_nodes"), req("in_values"), req("run_info")}, [](H self, V& a) {
            draw_node_method(self, a[0], a[1], a[2], a[3], a[4], a[5]);
            return py::object(py::none());
        }, FN);
    add_method(cls, "render", method_fn("render", {req("ctx")}, {}, [](H self, V& a) {
        render(self, a[0]);
        return py::object(py::none());
    }, F, "Draw the editor for this frame: toolbar, canvas, side panels and run tabs, its graph kept in ctx.state."));
}

}  // namespace quiltra::node_editor::editor
