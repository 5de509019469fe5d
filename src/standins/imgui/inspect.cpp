// [SECTION] imgui.inspect: what a frame left behind, for tests that drive real frames.
// - StackSizes(): depth of every Dear ImGui stack, to check that pushes were popped.
// - DrawnText(): the text runs of the last rendered frame, read back from the draw data by
//   matching each quad's texture coordinates against the font atlas glyphs.
// - FindWindow(name), Windows(): window placement and the windows active in the last frame.
// - Records(): how many windows, tables and tab bars Dear ImGui keeps, drawn lately or not, and
//   how many plots and subplots the current ImPlot context keeps.
// - Allocations(): how many blocks Dear ImGui's allocator (which ImPlot and imnodes share) holds.
// - DrawSizes(): vertices and indices of the last rendered frame, and the bytes its draw lists
//   keep allocated.
// - RecoverFrame(): unwinds what a failed frame left open, back to just after NewFrame.
// - NodesEditor(): sizes of the current imnodes editor's pools, depth order and selections, the
//   node ids in depth order and the ids of the links it holds.
#include <pybind11/stl.h>

#include <climits>
#include <cmath>
#include <map>
#include <tuple>

#include "imnodes_internal.h"
#include "implot.h"
#include "implot_internal.h"
#include "quiltra/imgui_ctx.hpp"
#include "standins/imgui/binding.hpp"
#include "standins/imgui/guard.hpp"

namespace quiltra::binding {
using namespace pybind11::literals;

ImGuiErrorRecoveryState& frame_start_state() {
    static ImGuiErrorRecoveryState s;
    return s;
}

namespace {

struct GlyphInfo {
    unsigned codepoint;
    float x0, y0, y1, advance;
};

using UvKey = std::tuple<float, float, float, float>;

std::map<UvKey, GlyphInfo> glyph_map() {
    std::map<UvKey, GlyphInfo> out;
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    for (ImFont* f : atlas->Fonts)
        for (const ImFontGlyph& g : f->Glyphs)
            if (g.Visible) out.emplace(UvKey{g.U0, g.V0, g.U1, g.V1}, GlyphInfo{g.Codepoint, g.X0, g.Y0, g.Y1, g.AdvanceX});
    return out;
}

void append_utf8(std::string& s, unsigned c) {
    char buf[5] = {};
    ImTextCharToUtf8(buf, c);
    s += buf;
}

struct Run {
    std::string text;
    float x, y, right, height, scale;
    float next_x;  // where the next glyph of this word would start
};

}  // namespace

void bind_inspect(py::module_& m) {
    m.def("StackSizes", []() {
        need_frame();
        ImGuiContext& g = *ImGui::GetCurrentContext();
        ImGuiWindow* w = g.CurrentWindow;
        py::dict d;
        d["windows"] = g.CurrentWindowStack.Size;
        d["ids"] = w->IDStack.Size;
        d["colors"] = g.ColorStack.Size;
        d["vars"] = g.StyleVarStack.Size;
        d["fonts"] = g.FontStack.Size;
        d["groups"] = g.GroupStack.Size;
        d["item_flags"] = g.ItemFlagsStack.Size;
        d["popups"] = g.BeginPopupStack.Size;
        d["menus"] = g.BeginMenuDepth;
        d["tables"] = g.TablesTempDataStacked;
        d["tab_bars"] = g.CurrentTabBarStack.Size;
        d["disabled"] = static_cast<int>(g.DisabledStackSize);
        d["item_width"] = w->DC.ItemWidthStack.Size;
        d["text_wrap"] = w->DC.TextWrapPosStack.Size;
        d["tree"] = w->DC.TreeDepth;
        d["window"] = std::string(w->Name);
        return d;
    });
    m.def("CurrentWindowName", []() { need_frame(); return std::string(ImGui::GetCurrentContext()->CurrentWindow->Name); });

    m.def("DrawnText", []() {
        need_context();
        ImDrawData* dd = ImGui::GetDrawData();
        py::list out;
        if (!dd || !dd->Valid) return out;
        const auto glyphs = glyph_map();
        for (ImDrawList* dl : dd->CmdLists) {
            std::vector<Run> runs;
            for (const ImDrawCmd& cmd : dl->CmdBuffer) {
                const ImDrawIdx* idx = dl->IdxBuffer.Data + cmd.IdxOffset;
                const ImDrawVert* vtx = dl->VtxBuffer.Data + cmd.VtxOffset;
                for (unsigned i = 0; i + 5 < cmd.ElemCount;) {
                    const unsigned b = idx[i];
                    const bool quad = idx[i + 1] == b + 1 && idx[i + 2] == b + 2 && idx[i + 3] == b &&
                                      idx[i + 4] == b + 2 && idx[i + 5] == b + 3;
                    if (!quad) { i += 3; continue; }
                    i += 6;
                    const ImDrawVert& v0 = vtx[b];
                    const ImDrawVert& v2 = vtx[b + 2];
                    auto it = glyphs.find(UvKey{v0.uv.x, v0.uv.y, v2.uv.x, v2.uv.y});
                    if (it == glyphs.end()) continue;
                    const GlyphInfo& gi = it->second;
                    const float gh = gi.y1 - gi.y0;
                    const float scale = gh > 0 ? (v2.pos.y - v0.pos.y) / gh : 1.0f;
                    const float ox = v0.pos.x - gi.x0 * scale;
                    const float oy = v0.pos.y - gi.y0 * scale;
                    const float adv = gi.advance * scale;
                    Run* r = runs.empty() ? nullptr : &runs.back();
                    const float em = ImGui::GetFontSize() > 0 ? ImGui::GetFontSize() : 13.0f;
                    if (r && std::fabs(r->y - oy) < 0.5f && ox >= r->next_x - 0.5f && ox - r->next_x < 2.0f * em * r->scale) {
                        if (ox - r->next_x > 0.5f) r->text += ' ';  // spaces draw nothing
                        append_utf8(r->text, gi.codepoint);
                        r->next_x = ox + adv;
                        r->right = r->next_x;
                    } else {
                        Run nr{std::string(), ox, oy, ox + adv, em * scale, scale, ox + adv};
                        append_utf8(nr.text, gi.codepoint);
                        runs.push_back(std::move(nr));
                    }
                }
            }
            for (const Run& r : runs) out.append(py::make_tuple(r.text, r.x, r.y, r.right - r.x, r.height));
        }
        return out;
    });

    auto splitter_bytes = [](const ImDrawListSplitter& sp) {
        size_t n = size_t(sp._Channels.Capacity) * sizeof(ImDrawChannel);
        for (const ImDrawChannel& c : sp._Channels)
            n += size_t(c._CmdBuffer.Capacity) * sizeof(ImDrawCmd) + size_t(c._IdxBuffer.Capacity) * sizeof(ImDrawIdx);
        return n;
    };
    m.def("DrawSizes", [splitter_bytes]() {
        need_context();
        ImDrawData* dd = ImGui::GetDrawData();
        py::dict d;
        size_t kept = 0;
        if (dd && dd->Valid)
            for (ImDrawList* dl : dd->CmdLists)
                kept += size_t(dl->VtxBuffer.Capacity) * sizeof(ImDrawVert) + size_t(dl->IdxBuffer.Capacity) * sizeof(ImDrawIdx) +
                        size_t(dl->CmdBuffer.Capacity) * sizeof(ImDrawCmd) + splitter_bytes(dl->_Splitter);
        d["vertices"] = dd && dd->Valid ? dd->TotalVtxCount : 0;
        d["indices"] = dd && dd->Valid ? dd->TotalIdxCount : 0;
        d["kept"] = kept;
        return d;
    });
    m.def("FindWindow", [](const std::string& name) -> py::object {
        need_context();
        ImGuiWindow* w = ImGui::FindWindowByName(name.c_str());
        if (!w) return py::none();
        py::dict d;
        d["pos"] = py::make_tuple(w->Pos.x, w->Pos.y);
        d["size"] = py::make_tuple(w->Size.x, w->Size.y);
        d["active"] = w->WasActive;
        d["collapsed"] = w->Collapsed;
        d["name"] = std::string(w->Name);
        return d;
    }, "name"_a);
    m.def("Windows", []() {
        need_context();
        std::vector<std::string> names;
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
            if (w->WasActive) names.emplace_back(w->Name);
        return names;
    });
    m.def("Records", []() {
        need_context();
        ImGuiContext& g = *ImGui::GetCurrentContext();
        py::dict d;
        d["windows"] = g.Windows.Size;
        d["tables"] = g.Tables.GetAliveCount();
        d["tab_bars"] = g.TabBars.GetAliveCount();
        ImPlotContext* gp = ImPlot::GetCurrentContext();
        d["plots"] = gp ? gp->Plots.GetAliveCount() : 0;
        d["subplots"] = gp ? gp->Subplots.GetAliveCount() : 0;
        return d;
    });
    m.def("Allocations", []() {
        need_context();
        const ImGuiDebugAllocInfo& a = ImGui::GetCurrentContext()->DebugAllocInfo;
        return a.TotalAllocCount - a.TotalFreeCount;
    });
    m.def("HoveredId", []() { need_context(); return ImGui::GetCurrentContext()->HoveredIdPreviousFrame; });
    m.def("ActiveId", []() { need_context(); return ImGui::GetCurrentContext()->ActiveId; });

    m.def("NodesEditor", []() {
        need_ui_thread();
        if (!ImNodes::GetCurrentContext()) throw std::runtime_error("No current imnodes context");
        const ImNodesEditorContext& ed = ImNodes::EditorContextGet();
        int live = 0;
        for (int i = 0; i < ed.Nodes.InUse.Size; ++i) live += ed.Nodes.InUse[i] ? 1 : 0;
        py::dict d;
        d["nodes_in_use"] = live;
        d["node_pool"] = ed.Nodes.Pool.Size;
        d["depth_order"] = ed.NodeDepthOrder.Size;
        d["pin_pool"] = ed.Pins.Pool.Size;
        d["link_pool"] = ed.Links.Pool.Size;
        d["selected_nodes"] = ed.SelectedNodeIndices.Size;
        d["selected_links"] = ed.SelectedLinkIndices.Size;
        d["occluded_pins"] = ImNodes::GetCurrentContext()->OccludedPinIndices.Size;
        std::vector<int> order, links;  // ids: nodes bottom to top, then the links imnodes holds
        for (int idx : ed.NodeDepthOrder) order.push_back(idx >= 0 && idx < ed.Nodes.Pool.Size ? ed.Nodes.Pool[idx].Id : INT_MIN);
        for (int i = 0; i < ed.Links.Pool.Size; ++i)
            if (ed.Links.IdMap.GetInt(static_cast<ImGuiID>(ed.Links.Pool[i].Id), -1) == i) links.push_back(ed.Links.Pool[i].Id);
        d["depth_ids"] = order;
        d["link_ids"] = links;
        const ImRect& mm = ed.MiniMapContentScreenSpace;  // where the last frame's minimap drew
        d["minimap"] = ed.MiniMapEnabled ? py::object(py::make_tuple(mm.Min.x, mm.Min.y, mm.Max.x, mm.Max.y)) : py::object(py::none());
        return d;
    });

    m.def("RecoverFrame", []() {
        need_frame();
        quiltra::imgui_ctx::QuietRecovery quiet;
        quiltra::imgui_ctx::recovery::state(frame_start_state(), nullptr);
    });
}

}  // namespace quiltra::binding
