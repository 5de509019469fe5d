// NodeGraphEditor: the canvas (render entry, imnodes context, nodes, pins and links).
//
// For now a plain canvas: every node with its title and pins, every link, the selection copied
// out of imnodes, and the end-of-frame preview texture release.
#include <imgui.h>
#include <imnodes.h>

#include <climits>

#include "quiltra/imgui_ctx.hpp"
#include "quiltra/node_editor/schema.hpp"
#include "quiltra/node_editor/widget.hpp"

namespace quiltra::node_editor::editor {

namespace {

using H = py::handle;

bool small_int(py::handle v, int& out) {
    if (!PyLong_Check(v.ptr())) return false;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow || x < INT_MIN || x > INT_MAX) return false;
    out = int(x);
    return true;
}

void text(py::handle s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) {
        PyErr_Clear();
        ImGui::TextUnformatted("?");
        return;
    }
    ImGui::TextUnformatted(p, p + n);
}

// The imnodes context of this editor made current for the scope; the previous one comes back.
class ImnodesContextScope {
public:
    ImnodesContextScope(py::handle self, py::handle ctx) {
        py::object imn = ctx_imgui(ctx).attr("imnodes");
        py::object state = ctx_state(ctx);
        py::str k = key(self, ctx, Key::Imnodes);
        py::object h = sget(state, k, py::none());
        if (h.is_none()) {
            h = imn.attr("CreateContext")();
            sset(state, k, h);
        }
        prev_ = ImNodes::GetCurrentContext();
        imn.attr("SetCurrentContext")(h);
    }
    ~ImnodesContextScope() { ImNodes::SetCurrentContext(prev_); }
    ImnodesContextScope(const ImnodesContextScope&) = delete;
    ImnodesContextScope& operator=(const ImnodesContextScope&) = delete;

private:
    ImNodesContext* prev_ = nullptr;
};

void draw_nodes(py::handle self, py::handle ctx, py::handle reg, py::handle st) {
    const Names& n = names();
    py::object state = ctx_state(ctx);
    py::str pak = key(self, ctx, Key::PosApplied);
    py::object applied = sget(state, pak, py::none());
    if (!PySet_Check(applied.ptr())) {
        applied = py::set();
        sset(state, pak, applied);
    }
    py::object nodes = st.attr("nodes");
    for (py::handle nid_obj : nodes) {
        int nid = 0;
        if (!small_int(nid_obj, nid)) continue;
        py::object node = nodes[nid_obj];
        if (!PySet_Contains(applied.ptr(), nid_obj.ptr())) {
            auto p = vec2_xy(node.attr("pos"));
            ImNodes::SetNodeGridSpacePos(nid, ImVec2(float(p.first), float(p.second)));
            PySet_Add(applied.ptr(), nid_obj.ptr());
        }
        bool known = py::bool_(reg.attr("has")(node.attr("type")));
        ImNodes::BeginNode(nid);
        ImNodes::BeginNodeTitleBar();
        text(py::str(node.attr("label")));
        ImNodes::EndNodeTitleBar();
        if (!known) {
            ImGui::TextDisabled("unknown type");
            text(py::str(node.attr("type")));
        }
        for (auto side : {n.in_attr, n.out_attr}) {
            py::object attrs = node.attr(side);
            for (auto kv : py::reinterpret_borrow<py::dict>(attrs)) {
                int aid = 0;
                if (!small_int(kv.second, aid)) continue;
                if (side.ptr() == n.in_attr.ptr()) ImNodes::BeginInputAttribute(aid);
                else ImNodes::BeginOutputAttribute(aid);
                text(py::str(kv.first));
                if (side.ptr() == n.in_attr.ptr()) ImNodes::EndInputAttribute();
                else ImNodes::EndOutputAttribute();
            }
        }
        ImNodes::EndNode();
    }
    for (auto kv : py::reinterpret_borrow<py::dict>(st.attr("links"))) {
        int lid = 0, a = 0, b = 0;
        if (!small_int(kv.first, lid) || !small_int(kv.second.attr("start_attr"), a) ||
            !small_int(kv.second.attr("end_attr"), b))
            continue;
        ImNodes::Link(lid, a, b);
    }
}

void render(py::handle self, py::handle ctx) {
    py::object reg = get_registry(self);
    py::object st = get_state(self, ctx);
    rebuild_attr_index(self, st);
    PySet_Clear(self.attr(names().hover_used_tex_keys).ptr());
    {
        ImnodesContextScope nodes_ctx(self, ctx);
        int entity = 0;
        small_int(py::int_(ctx.attr(names().entity)), entity);
        imgui_ctx::IdScope id(entity);
        auto sz = vec2_xy(self.attr(names().size));
        imgui_ctx::ChildScope root("##node_graph_root", ImVec2(float(sz.first), float(sz.second)));
        ImNodes::BeginNodeEditor();
        try {
            draw_nodes(self, ctx, reg, st);
        } catch (...) {
            ImNodes::EndNodeEditor();
            throw;
        }
        ImNodes::EndNodeEditor();
        sync_selection_from_imnodes(self, ctx, st);
    }
    release_frame_previews(self, ctx);
}

}  // namespace

void attach_canvas(py::handle cls) {
    add_method(cls, "render", py::cpp_function([](H self, H ctx) { render(self, ctx); }, py::arg("self"), py::arg("ctx")));
}

}  // namespace quiltra::node_editor::editor
