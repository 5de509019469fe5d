// Which nodes the canvas hands to imnodes, and in what order.
//
// imnodes does work quadratic in the number of nodes it holds. In every frame in which the
// pointer is over the canvas and no drag is going on, it tests the pins of each node against
// every node above it in its depth order; and whenever nodes reach it in another order than
// that depth order (any node ever clicked goes to the top), it re-sorts its draw channels with
// a linear search per node. At 20,000 nodes either costs seconds per frame.
//
// So nodes are submitted in imnodes' own depth order, which leaves its sort nothing to do, and
// a large graph (more than kCullAbove nodes) hands imnodes only the nodes that can show: those
// whose rectangle meets the canvas (plus a margin), both ends of every link that can cross the
// canvas, the nodes touched in this frame, the node a link is being dragged from and the nodes
// under a box selection. A node imnodes no longer holds keeps its stored position, which is what
// it gets back when it shows again; a drag keeps the stored position of every moved node current
// (render).
//
// The selection is not kept on the canvas either: the stored selection holds the selected nodes
// imnodes is not handed, and one of them (the probe) is handed to it selected, so that a click
// that clears imnodes' selection shows as the probe leaving it. During a node drag imnodes moves
// the selected nodes it holds; a selected node that comes into view joins them, one that leaves
// the view leaves them, and the render moves the rest by the same amount. The minimap is
// imnodes' own, with its bounds taken over every node and the nodes it was not handed drawn in
// from our positions.
#include "quiltra/node_editor/canvas_cull.hpp"

#include <imgui_internal.h>
#include <imnodes_internal.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "common/hot.hpp"
#include "quiltra/node_editor/minimap_core.hpp"
#include "quiltra/node_editor/widget.hpp"
#include "quiltra/node_editor/widget_edit_core.hpp"
#include "quiltra/node_editor/widget_scopes.hpp"

namespace quiltra::node_editor::editor {

namespace core = quiltra::node_editor::edit;
using H = py::handle;

namespace {

const Names& N() { return names(); }
const common::Name kStartAttr("start_attr"), kEndAttr("end_attr");  // slots of the frozen Link

// Room around the canvas: a node that slides in during a pan is there before it shows.
constexpr float kMargin = 200.0f;
// The size assumed for a node not drawn yet, unless a larger node has been drawn.
constexpr float kUnknownW = 240.0f, kUnknownH = 160.0f;

// What each imnodes context drew: node sizes by id, and the largest size seen.
struct Sizes {
    std::unordered_map<int, ImVec2> of;
    ImVec2 largest{kUnknownW, kUnknownH};
};

std::unordered_map<const ImNodesContext*, Sizes>& size_tables() {
    static auto* tables = new std::unordered_map<const ImNodesContext*, Sizes>();
    return *tables;
}

Sizes& sizes_here() {
    auto* tables = &size_tables();
    if (tables->size() > 32 && !tables->count(GImNodes)) tables->clear();  // contexts come and go
    return (*tables)[GImNodes];
}

bool live_slot(const ImNodesEditorContext& ed, int idx) {
    return idx >= 0 && idx < ed.Nodes.Pool.Size &&
           ed.Nodes.IdMap.GetInt(static_cast<ImGuiID>(ed.Nodes.Pool[idx].Id), -1) == idx;
}

// The sizes of the nodes drawn in the last frame (their slots live until this frame ends).
void remember_sizes(const ImNodesEditorContext& ed, Py_ssize_t graph_nodes) {
    Sizes& s = sizes_here();
    if (static_cast<Py_ssize_t>(s.of.size()) > 4 * graph_nodes + 4096) s.of.clear();
    for (int i = 0; i < ed.Nodes.Pool.Size; ++i) {
        if (!live_slot(ed, i)) continue;
        const ImNodeData& n = ed.Nodes.Pool[i];
        const ImVec2 sz = n.Rect.GetSize();
        if (!(sz.x > 0.0f && sz.y > 0.0f)) continue;  // placed, not drawn yet
        s.of[n.Id] = sz;
        s.largest.x = std::max(s.largest.x, sz.x);
        s.largest.y = std::max(s.largest.y, sz.y);
    }
}

// A stored position as imnodes takes it; anything that is not two numbers reads as (0, 0).
ImVec2 stored_pos(H node) {
    py::object pos = ga(node, N().pos);
    if (!PyTuple_Check(pos.ptr()) && !PyList_Check(pos.ptr())) return ImVec2(0.0f, 0.0f);
    if (PySequence_Fast_GET_SIZE(pos.ptr()) != 2) return ImVec2(0.0f, 0.0f);
    PyObject* a = PySequence_Fast_GET_ITEM(pos.ptr(), 0);
    PyObject* b = PySequence_Fast_GET_ITEM(pos.ptr(), 1);
    if (!PyNumber_Check(a) || !PyNumber_Check(b) || PyBool_Check(a) || PyBool_Check(b)) return ImVec2(0.0f, 0.0f);
    const double x = PyFloat_AsDouble(a), y = PyFloat_AsDouble(b);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return ImVec2(0.0f, 0.0f);
    }
    return ImVec2(static_cast<float>(core::finite_coord(x)), static_cast<float>(core::finite_coord(y)));
}


bool in_set(H set, H v) {
    int r = PySet_Contains(set.ptr(), v.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

void push_pos(H applied, H nid_obj, int id, ImVec2 p) {
    ImNodes::SetNodeGridSpacePos(id, p);
    if (PySet_Add(applied.ptr(), nid_obj.ptr()) < 0) throw py::error_already_set();
}

// The node id held in an index entry (node id, port name), or LLONG_MIN.
long long indexed_node(H index, H attr) {
    PyObject* e = PyDict_GetItemWithError(index.ptr(), attr.ptr());
    if (!e) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return LLONG_MIN;
    }
    if (!PyTuple_Check(e) || PyTuple_GET_SIZE(e) < 1 || !PyLong_Check(PyTuple_GET_ITEM(e, 0))) return LLONG_MIN;
    int of = 0;
    long long v = PyLong_AsLongLongAndOverflow(PyTuple_GET_ITEM(e, 0), &of);
    if (of || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return LLONG_MIN;
    }
    return v;
}

void add_int_ids(H v, std::unordered_set<long long>& out) {
    auto one = [&](PyObject* x) {
        if (!PyLong_Check(x) || PyBool_Check(x)) return;
        int of = 0;
        long long id = PyLong_AsLongLongAndOverflow(x, &of);
        if (!of && !(id == -1 && PyErr_Occurred())) out.insert(id);
        PyErr_Clear();
    };
    if (PyList_Check(v.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v.ptr()); ++i) one(PyList_GET_ITEM(v.ptr(), i));
    } else {
        one(v.ptr());
    }
}

bool overlaps(const ImRect& a, const ImRect& b) {
    return a.Min.x <= b.Max.x && b.Min.x <= a.Max.x && a.Min.y <= b.Max.y && b.Min.y <= a.Max.y;
}

// imnodes drags its selection by one offset per selected slot, taken when the drag began
// (SelectedNodeOffsets runs alongside SelectedNodeIndices): the two change together or not at all.
bool drag_offsets_fit(const ImNodesEditorContext& ed) {
    return ed.SelectedNodeOffsets.Size == ed.SelectedNodeIndices.Size;
}

// A node joins a drag where the drag has taken it so far: its offset from the first dragged node
// is the one it has now.
bool join_drag(ImNodesEditorContext& ed, int slot) {
    if (!drag_offsets_fit(ed) || ed.SelectedNodeIndices.empty() || !live_slot(ed, slot)) return false;
    const int ref = ed.SelectedNodeIndices[0];
    if (!live_slot(ed, ref) || ed.SelectedNodeIndices.contains(slot)) return false;
    const ImVec2 a = ed.Nodes.Pool[slot].Origin, b = ed.Nodes.Pool[ref].Origin;
    const ImVec2 first = ed.SelectedNodeOffsets[0];
    ed.SelectedNodeOffsets.push_back(ImVec2(first.x + a.x - b.x, first.y + a.y - b.y));
    ed.SelectedNodeIndices.push_back(slot);
    return true;
}

struct Entry {
    PyObject* node;     // borrowed from the node map, which outlives the frame's drawing
    PyObject* id_obj;   // the node's id object (owned by `ids`)
    long long id;       // LLONG_MIN: not an id imnodes takes
    int slot;           // imnodes slot at the start of the pass, or -1
    ImRect rect;        // grid space
    bool want;
    bool fresh;         // not held by imnodes before this frame, or placed in it
};

}  // namespace

// The applied-positions set in the tile state, made when missing.
py::object applied_set(H self, H ctx) {
    py::object state = ctx_state(ctx);
    py::str k = key(self, ctx, Key::PosApplied);
    py::object applied = sget(state, k, py::none());
    if (!PySet_Check(applied.ptr())) {
        applied = py::set();
        sset(state, k, applied);
    }
    return applied;
}

bool cull_canvas(H st) {
    py::object nodes = ga(st, N().nodes);
    return PyDict_Check(nodes.ptr()) && PyDict_Size(nodes.ptr()) > kCullAbove;
}

void apply_saved_positions_held(H self, H ctx, H st) {
    py::object applied = applied_set(self, ctx);
    py::object nodes = ga(st, N().nodes);
    if (!PyDict_Check(nodes.ptr())) return;
    const ImNodesEditorContext& ed = ImNodes::EditorContextGet();
    for (int i = 0; i < ed.Nodes.Pool.Size; ++i) {
        if (!live_slot(ed, i)) continue;
        const int id = ed.Nodes.Pool[i].Id;
        py::int_ nid(id);
        if (in_set(applied, nid)) continue;
        PyObject* node = PyDict_GetItemWithError(nodes.ptr(), nid.ptr());
        if (!node) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        push_pos(applied, nid, id, stored_pos(node));
    }
}

std::vector<py::object> nodes_to_draw(H self, H ctx, H st, bool cull, FrameSelection& sel, MiniMapAside& mini) {
    std::vector<py::object> out;
    py::object nodes = ga(st, N().nodes);
    if (!PyDict_Check(nodes.ptr())) return out;
    ImNodesEditorContext& ed = ImNodes::EditorContextGet();
    const Py_ssize_t count = PyDict_Size(nodes.ptr());
    remember_sizes(ed, count);
    const Sizes& sizes = sizes_here();
    py::object applied = applied_set(self, ctx);

    std::vector<Entry> entries;
    entries.reserve(static_cast<size_t>(count));
    std::vector<py::object> ids;
    ids.reserve(static_cast<size_t>(count));
    std::unordered_map<long long, size_t> at;
    at.reserve(static_cast<size_t>(count));
    PyObject *k, *node;
    Py_ssize_t pos = 0;
    while (PyDict_Next(nodes.ptr(), &pos, &k, &node)) {
        ids.push_back(ga(node, N().id));
        Entry e{node, ids.back().ptr(), LLONG_MIN, -1, ImRect(), true, true};
        if (is_int(e.id_obj)) {
            int of = 0;
            long long v = PyLong_AsLongLongAndOverflow(e.id_obj, &of);
            if (!of && fits_int(v)) e.id = v;
        }
        if (e.id != LLONG_MIN) {
            const int slot = ed.Nodes.IdMap.GetInt(static_cast<ImGuiID>(static_cast<int>(e.id)), -1);
            if (live_slot(ed, slot)) {
                e.slot = slot;
                e.fresh = ed.Nodes.InUse[slot];
            }
            at.emplace(e.id, entries.size());
        }
        entries.push_back(e);
    }

    // The stored selection goes onto the canvas as its nodes are submitted, except while
    // imnodes drags nodes: it moves its selection by offsets taken when the drag began.
    sel = FrameSelection();
    sel.dragging = ed.ClickInteraction.Type == ImNodesClickInteractionType_Node;
    std::unordered_set<long long> selected;
    std::vector<long long> selected_order;
    {
        py::object state = ctx_state(ctx);
        add_int_ids(sget(state, key(self, ctx, Key::SelectionList), py::none()), selected);
        add_int_ids(sget(state, key(self, ctx, Key::Selection), py::none()), selected);
        py::object lst = sget(state, key(self, ctx, Key::SelectionList), py::none());
        if (PyList_Check(lst.ptr())) {
            std::unordered_set<long long> one;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lst.ptr()); ++i) {
                one.clear();
                add_int_ids(PyList_GET_ITEM(lst.ptr(), i), one);
                if (!one.empty()) selected_order.push_back(*one.begin());
            }
        }
    }
    std::unordered_set<int> canvas_selected;  // imnodes slots
    for (int idx : ed.SelectedNodeIndices)
        if (live_slot(ed, idx)) canvas_selected.insert(idx);
    if (cull) {
        // Where each node is: imnodes' live position once its stored one is applied, else the stored one.
        for (Entry& e : entries) {
            if (e.id == LLONG_MIN) continue;  // drawn as before: the node drawing reports it
            ImVec2 p = e.slot >= 0 && in_set(applied, e.id_obj) ? ed.Nodes.Pool[e.slot].Origin : stored_pos(e.node);
            auto s = sizes.of.find(static_cast<int>(e.id));
            ImVec2 sz = s != sizes.of.end() ? s->second : sizes.largest;
            e.rect = ImRect(p, ImVec2(p.x + sz.x, p.y + sz.y));
            e.want = false;
        }
        const ImVec2 o(GImNodes->CanvasOriginScreenSpace.x + ed.Panning.x,
                       GImNodes->CanvasOriginScreenSpace.y + ed.Panning.y);
        const ImRect& cr = GImNodes->CanvasRectScreenSpace;
        ImRect view(ImVec2(cr.Min.x - o.x, cr.Min.y - o.y), ImVec2(cr.Max.x - o.x, cr.Max.y - o.y));
        view.Expand(kMargin);

        // A selection is not kept on the canvas (imnodes' passes over it are quadratic), not even
        // while imnodes drags it: what leaves the view leaves the drag (below).
        std::unordered_set<long long> keep;
        for (int i = 0; i < ed.Nodes.Pool.Size; ++i)  // placed or selected inside this frame already
            if (live_slot(ed, i) && ed.Nodes.InUse[i]) keep.insert(ed.Nodes.Pool[i].Id);
        const ImClickInteractionState& ci = ed.ClickInteraction;
        if (ci.Type == ImNodesClickInteractionType_LinkCreation) {
            const int pin = ci.LinkCreation.StartPinIdx;
            if (pin >= 0 && pin < ed.Pins.Pool.Size && live_slot(ed, ed.Pins.Pool[pin].ParentNodeIdx))
                keep.insert(ed.Nodes.Pool[ed.Pins.Pool[pin].ParentNodeIdx].Id);
        }
        ImRect box;
        const bool boxing = ci.Type == ImNodesClickInteractionType_BoxSelection;
        if (boxing) {
            const ImRect& b = ci.BoxSelector.Rect;
            box = ImRect(ImMin(b.Min, b.Max), ImMax(b.Min, b.Max));
            box.Expand(kMargin);
        }
        for (Entry& e : entries) {
            if (e.id == LLONG_MIN) continue;
            e.want = overlaps(e.rect, view) || keep.count(e.id) || (boxing && overlaps(e.rect, box));
        }

        // Links: a link that can cross the canvas (its curve stays within its ends' box widened
        // by a quarter of its length on either side) or is selected needs both of its ends.
        std::unordered_set<int> selected_links;
        for (int idx : ed.SelectedLinkIndices) {
            if (idx < 0 || idx >= ed.Links.Pool.Size) continue;
            const int lid = ed.Links.Pool[idx].Id;
            if (ed.Links.IdMap.GetInt(static_cast<ImGuiID>(lid), -1) == idx) selected_links.insert(lid);
        }
        std::vector<std::pair<size_t, size_t>> link_ends;  // for the minimap
        py::dict in_idx = attr_in_idx(self), out_idx = attr_out_idx(self);
        py::object links = ga(st, N().links);
        if (PyDict_Check(links.ptr())) {
            PyObject *lk, *link;
            Py_ssize_t lp = 0;
            while (PyDict_Next(links.ptr(), &lp, &lk, &link)) {
                py::object a = common::field(link, kStartAttr), b = common::field(link, kEndAttr);
                auto ia = at.find(indexed_node(out_idx, a));
                auto ib = at.find(indexed_node(in_idx, b));
                if (ia == at.end() || ib == at.end()) continue;
                Entry &ea = entries[ia->second], &eb = entries[ib->second];
                if (mini.on) link_ends.emplace_back(ia->second, ib->second);
                if (ea.want && eb.want) continue;
                bool need = false;
                if (!selected_links.empty() && PyLong_Check(lk)) {
                    int of = 0;
                    long long lid = PyLong_AsLongLongAndOverflow(lk, &of);
                    need = !of && fits_int(lid) && selected_links.count(static_cast<int>(lid));
                    PyErr_Clear();
                }
                if (!need) {
                    ImRect u(ImMin(ea.rect.Min, eb.rect.Min), ImMax(ea.rect.Max, eb.rect.Max));
                    u.Expand(ImVec2(0.25f * (u.GetWidth() + u.GetHeight()), 0.0f));
                    need = overlaps(u, view);
                }
                if (need) ea.want = eb.want = true;
            }
        }

        if (sel.dragging && drag_offsets_fit(ed)) {
            // Dragged nodes out of view leave imnodes' selection, offsets with them; the render
            // moves them from now on. One stays, for the drag's offset to be read from.
            auto wanted = [&](int idx) {
                if (!live_slot(ed, idx)) return false;
                auto it = at.find(ed.Nodes.Pool[idx].Id);
                return it != at.end() && entries[it->second].want;
            };
            bool any = false;
            for (int idx : ed.SelectedNodeIndices) any = any || wanted(idx);
            for (int i = ed.SelectedNodeIndices.Size - 1; i >= 0; --i) {
                const int idx = ed.SelectedNodeIndices[i];
                if (wanted(idx)) continue;
                if (!any && i == 0 && live_slot(ed, idx)) {
                    auto it = at.find(ed.Nodes.Pool[idx].Id);
                    if (it != at.end()) {
                        entries[it->second].want = true;
                        continue;
                    }
                }
                ed.SelectedNodeIndices.erase(ed.SelectedNodeIndices.Data + i);
                ed.SelectedNodeOffsets.erase(ed.SelectedNodeOffsets.Data + i);
                canvas_selected.erase(idx);
            }
        }

        if (!sel.dragging) {
            for (long long id : selected_order) {
                auto it = at.find(id);
                if (it == at.end() || entries[it->second].want) continue;
                entries[it->second].want = true;
                sel.probe = id;
                break;
            }
        }

        if (mini.on) {
            for (const Entry& e : entries) {
                if (e.id == LLONG_MIN) continue;
                mini.bounds.Add(e.rect);
                if (e.want) continue;
                mini.nodes.push_back(e.rect);
                mini.selected.push_back(selected.count(e.id) > 0);
            }
            for (const auto& [a, b] : link_ends) {
                const Entry &ea = entries[a], &eb = entries[b];
                if (ea.want && eb.want) continue;  // imnodes draws it
                mini.links.emplace_back(ImVec2(ea.rect.Max.x, ea.rect.GetCenter().y),
                                        ImVec2(eb.rect.Min.x, eb.rect.GetCenter().y));
            }
        }
    }

    // imnodes' depth order; nodes it does not hold go on top, in the graph's order, which is
    // the order in which they join its depth order below.
    std::vector<int> depth(static_cast<size_t>(ed.Nodes.Pool.Size), INT_MAX);
    for (int i = 0; i < ed.NodeDepthOrder.Size; ++i) {
        const int idx = ed.NodeDepthOrder[i];
        if (idx >= 0 && idx < ed.Nodes.Pool.Size) depth[static_cast<size_t>(idx)] = i;
    }
    const long long on_top = ed.NodeDepthOrder.Size;
    std::vector<std::pair<long long, size_t>> order;
    order.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        Entry& e = entries[i];
        if (!e.want) continue;
        long long rank = e.slot >= 0 ? depth[static_cast<size_t>(e.slot)] : INT_MAX;
        if (rank == INT_MAX) rank = on_top + static_cast<long long>(i);
        order.emplace_back(rank, i);
        if (e.id == LLONG_MIN) continue;
        const int id = static_cast<int>(e.id);
        if (e.slot < 0 || !in_set(applied, e.id_obj)) push_pos(applied, e.id_obj, id, stored_pos(e.node));
        sel.submitted.insert(e.id);
        // The canvas' own selection stands for the nodes it held; the stored one for nodes
        // that reach it now (and for the probe of a selection kept aside).
        if (!selected.count(e.id)) continue;
        if (e.slot >= 0 && canvas_selected.count(e.slot)) continue;
        if (sel.dragging) {
            // Nobody deselects during a drag: every selected node in view is dragged with the rest.
            if (!join_drag(ed, ed.Nodes.IdMap.GetInt(static_cast<ImGuiID>(id), -1))) sel.unmarked.insert(e.id);
            continue;
        }
        if (!e.fresh && e.id != sel.probe) continue;
        ImNodes::SelectNode(id);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.reserve(order.size());
    for (const auto& [rank, i] : order) out.push_back(py::reinterpret_borrow<py::object>(entries[i].node));
    return out;
}

void widen_minimap_bounds(const MiniMapAside& mini) {
    if (!mini.on || mini.bounds.IsInverted()) return;
    ImNodesEditorContext& ed = ImNodes::EditorContextGet();
    ed.GridContentBounds.Add(mini.bounds);
}

void draw_minimap_aside(const MiniMapAside& mini) {
    if (!mini.on || (mini.nodes.empty() && mini.links.empty())) return;
    const ImNodesEditorContext& ed = ImNodes::EditorContextGet();
    ImDrawList* dl = GImNodes->CanvasDrawList;
    const float s = ed.MiniMapScaling;
    if (!dl || !(s > 0.0f) || !ed.MiniMapEnabled) return;
    const ImVec2 g0 = ed.GridContentBounds.Min, m0 = ed.MiniMapContentScreenSpace.Min;
    auto at = [&](ImVec2 g) { return ImVec2((g.x - g0.x) * s + m0.x, (g.y - g0.y) * s + m0.y); };
    const ImNodesStyle& style = ImNodes::GetStyle();
    const ImRect& box = ed.MiniMapRectScreenSpace;

    // Merged per minimap pixel: the draw lists follow the minimap's size, not the graph's.
    const ImVec2 p0(std::floor(box.Min.x), std::floor(box.Min.y));
    auto px = [&](ImVec2 g) { const ImVec2 v = at(g); return ImVec2(v.x - p0.x, v.y - p0.y); };
    std::vector<minimap::Node> nodes;
    nodes.reserve(mini.nodes.size());
    for (size_t i = 0; i < mini.nodes.size(); ++i) {
        const ImVec2 lo = px(mini.nodes[i].Min), hi = px(mini.nodes[i].Max);
        nodes.push_back(minimap::Node{minimap::Box{lo.x, lo.y, hi.x, hi.y}, bool(mini.selected[i])});
    }
    std::vector<minimap::Segment> links;
    links.reserve(mini.links.size());
    for (const auto& [a, b] : mini.links) {
        const ImVec2 pa = px(a), pb = px(b);
        links.push_back(minimap::Segment{pa.x, pa.y, pb.x, pb.y});
    }
    const minimap::Plan plan = minimap::plan(int(std::ceil(box.Max.x - p0.x)), int(std::ceil(box.Max.y - p0.y)), nodes, links);

    dl->PushClipRect(box.Min, box.Max, true);
    // A node of a pixel or two is mostly outline: its merged pixels take the outline over the fill.
    const ImU32 outline = style.Colors[ImNodesCol_MiniMapNodeOutline];
    const ImU32 fill = style.Colors[ImNodesCol_MiniMapNodeBackground],
                fill_selected = style.Colors[ImNodesCol_MiniMapNodeBackgroundSelected];
    const ImU32 colour[] = {0, style.Colors[ImNodesCol_MiniMapLink], ImAlphaBlendColors(fill, outline),
                            ImAlphaBlendColors(fill_selected, outline)};
    for (const minimap::Run& r : plan.runs)
        dl->AddRectFilled(ImVec2(p0.x + float(r.x0), p0.y + float(r.y)), ImVec2(p0.x + float(r.x1), p0.y + float(r.y + 1)),
                          colour[r.kind]);
    const float rounding = std::floor(style.NodeCornerRounding * s);
    for (int i : plan.whole_nodes) {
        const ImVec2 lo = at(mini.nodes[size_t(i)].Min), hi = at(mini.nodes[size_t(i)].Max);
        dl->AddRectFilled(lo, hi, mini.selected[size_t(i)] ? fill_selected : fill, rounding);
        dl->AddRect(lo, hi, outline, rounding);
    }
    // The canvas' frame stays on top, as imnodes draws it.
    const ImVec2 o(GImNodes->CanvasOriginScreenSpace.x + ed.Panning.x, GImNodes->CanvasOriginScreenSpace.y + ed.Panning.y);
    const ImRect& cr = GImNodes->CanvasRectScreenSpace;
    dl->AddRect(at(ImVec2(cr.Min.x - o.x, cr.Min.y - o.y)), at(ImVec2(cr.Max.x - o.x, cr.Max.y - o.y)),
                style.Colors[ImNodesCol_MiniMapCanvasOutline]);
    dl->PopClipRect();
}

namespace {
// A copy that holds no more than its items: Dear ImGui's vectors only ever grow.
template <typename T>
void shrink(ImVector<T>& v) {
    ImVector<T> tight;
    if (!v.empty()) {
        tight.reserve(v.Size);
        tight.resize(v.Size);
        memcpy(tight.Data, v.Data, size_t(v.Size) * sizeof(T));
    }
    v.swap(tight);
}
}  // namespace

void release_minimap_memory() {
    ImDrawList* dl = GImNodes->CanvasDrawList;
    if (!dl || dl->_Splitter._Count > 1) return;
    shrink(dl->VtxBuffer);
    shrink(dl->IdxBuffer);
    shrink(dl->CmdBuffer);
    // Drawing goes on after this point: the write positions move to the new buffers.
    dl->_VtxWritePtr = dl->VtxBuffer.Data + dl->VtxBuffer.Size;
    dl->_IdxWritePtr = dl->IdxBuffer.Data + dl->IdxBuffer.Size;
    dl->_Splitter.ClearFreeMemory();
}

void sync_selection_after_frame(H self, H ctx, H st, const FrameSelection& sel) {
    py::object nodes = ga(st, N().nodes);
    py::list stored = selected_node_ids(self, ctx);
    // Selected nodes that imnodes was not handed, or handed without their selection.
    std::unordered_set<long long> aside;
    long long sid = 0;
    for (H v : stored) {
        if (!ll_of(v, sid)) continue;  // past 64 bits: a node the canvas cannot draw, dropped from the selection
        if ((!sel.submitted.count(sid) || sel.unmarked.count(sid)) && PyDict_Contains(nodes.ptr(), v.ptr()) == 1)
            aside.insert(sid);
    }
    const ImNodesEditorContext& ed = ImNodes::EditorContextGet();
    std::vector<long long> canvas;
    std::unordered_set<long long> on_canvas;
    for (int idx : ed.SelectedNodeIndices) {
        if (!live_slot(ed, idx)) continue;
        const long long id = ed.Nodes.Pool[idx].Id;
        if (on_canvas.insert(id).second) canvas.push_back(id);
    }
    const bool cleared = sel.probe != LLONG_MIN && !on_canvas.count(sel.probe);
    if (aside.empty() || cleared) {
        sync_selection_from_imnodes(self, ctx, st);
        return;
    }
    py::list out;
    std::unordered_set<long long> done;
    for (H v : stored)
        if (ll_of(v, sid) && (on_canvas.count(sid) || aside.count(sid)) && done.insert(sid).second) out.append(v);
    for (long long id : canvas) {
        py::int_ v(id);
        if (!done.count(id) && PyDict_Contains(nodes.ptr(), v.ptr()) == 1 && done.insert(id).second) out.append(v);
    }
    set_selected_node_ids(self, ctx, out);
}

bool stored_node_screen_rect(H self, H ctx, long long node_id, ImVec2& pos, ImVec2& size) {
    if (!ImNodes::GetCurrentContext() || !fits_int(node_id)) return false;
    py::object nodes = ga(get_state(self, ctx), N().nodes);
    if (!PyDict_Check(nodes.ptr())) return false;
    py::int_ nid(node_id);
    PyObject* node = PyDict_GetItemWithError(nodes.ptr(), nid.ptr());
    if (!node) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    const ImVec2 g = stored_pos(node), pan = ImNodes::EditorContextGetPanning();
    pos = ImVec2(g.x + pan.x + GImNodes->CanvasOriginScreenSpace.x, g.y + pan.y + GImNodes->CanvasOriginScreenSpace.y);
    const Sizes& s = sizes_here();
    auto it = s.of.find(static_cast<int>(node_id));
    size = it != s.of.end() ? it->second : ImVec2(0.0f, 0.0f);
    return true;
}

void forget_sizes(const void* imnodes_ctx) { size_tables().erase(static_cast<const ImNodesContext*>(imnodes_ctx)); }

}  // namespace quiltra::node_editor::editor
