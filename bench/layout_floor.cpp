// The C++ floor of the layout frame bench: the same splits, title bars, tab buttons and content
// regions drawn straight from a plain C++ tree, with no host objects and no tile calls.
// Prints "<tiles> <microseconds per layout>" per line; bench_layout_frame.py runs it.
#define IMGUI_DEFINE_MATH_OPERATORS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "imgui.h"
#include "imgui_internal.h"
#include "quiltra/ui/tiles_ui_core.hpp"

using namespace quiltra::ui;

namespace {

// Child-window flags shared by both split halves and the content region: no scrollbar, and the
// mouse wheel does not scroll them.
const ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;

// Builds a balanced binary split tree by halving the leaf list, so it expects at least one node;
// the first argument is true at odd depths, so the axis alternates level by level. Example: 3
// leaves give mid 1, so one leaf on the first side and a split of two on the second.
PlainRef tree(std::vector<PlainRef> nodes, int depth) {
    if (nodes.size() == 1) return nodes[0];
    const auto mid = static_cast<std::ptrdiff_t>(nodes.size() / 2);
    std::vector<PlainRef> a(nodes.begin(), nodes.begin() + mid), b(nodes.begin() + mid, nodes.end());
    return PlainNode::make_split(depth % 2 == 1, 0.5, tree(a, depth + 1), tree(b, depth + 1));
}

// id is one scratch string, rewritten before every use; titles is indexed by the tab values stored
// in the leaves.
struct Floor {
    std::string id;
    std::vector<std::string> titles;

    // Leaves go to tabs; a split draws its first child, a splitter strip, then its second child.
    // Path gains First or Second around each recursive call, so every widget id below is unique.
    // The path must be popped back before the next sibling is drawn, so siblings share the same
    // prefix.
    void node(const PlainRef& n, float w, float h, Path& path) {
        if (!n->split) return tabs(n, w, h, path);
        const double t = splitter_thickness(4.0);
        // ax true lays the children side by side and divides the width; false stacks them and
        // divides the height.
        const bool ax = !n->axis_y;
        const SplitSizes s = split_sizes(ax ? w : h, n->ratio, t);
        // Zero spacing makes the two halves and the splitter touch; it is popped only after both
        // halves are drawn.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
        id = "##split_a_";
        append_path_text(id, path);
        ImGui::BeginChild(id.c_str(), ax ? ImVec2(float(s.first), h) : ImVec2(w, float(s.first)), 0, kFlags);
        path.push_back(PathStep::First);
        node(n->first, ax ? float(s.first) : w, ax ? h : float(s.first), path);
        path.pop_back();
        ImGui::EndChild();
        // SameLine with zero spacing is used only for side-by-side splits; stacked splits flow
        // downward instead.
        if (ax) ImGui::SameLine(0, 0);
        id = "##splitter_";
        append_path_text(id, path);
        // The invisible button gives the strip an item rect. The hover and active queries that
        // follow discard their results.
        ImGui::InvisibleButton(id.c_str(), ax ? ImVec2(float(t), h) : ImVec2(w, float(t)));
        const ImVec2 mn = ImGui::GetItemRectMin(), mx = ImGui::GetItemRectMax();
        ImGui::GetWindowDrawList()->AddRectFilled(mn, mx, IM_COL32(25, 26, 29, 255));
        ImGui::IsItemHovered();
        ImGui::IsItemActive();
        if (ax) ImGui::SameLine(0, 0);
        id = "##split_b_";
        append_path_text(id, path);
        ImGui::BeginChild(id.c_str(), ax ? ImVec2(float(s.second), h) : ImVec2(w, float(s.second)), 0, kFlags);
        path.push_back(PathStep::Second);
        node(n->second, ax ? float(s.second) : w, ax ? h : float(s.second), path);
        path.pop_back();
        ImGui::EndChild();
        ImGui::PopStyleVar();
    }

    // The title bar child holds one button per tab, and the content child fills the height left
    // below it. PushID scopes the fixed child names by this leaf's path.
    void tabs(const PlainRef& n, float w, float h, const Path& path) {
        const float th = float(title_bar_height(h, 26.0));
        // Cleared first, so the pushed id is the path text alone.
        id.clear();
        append_path_text(id, path);
        ImGui::PushID(id.c_str());
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
        // WindowPadding is popped right after the title bar, while ItemSpacing is popped at the
        // end. The content child therefore uses the default padding.
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(30, 30, 30, 255));
        ImGui::BeginChild("##tabs_title", ImVec2(w, th), 0, ImGuiWindowFlags_NoScrollbar);
        ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows);
        ImGui::IsWindowFocused(ImGuiFocusedFlags_ChildWindows);
        for (std::size_t i = 0; i < n->tabs.size(); ++i) {
            if (i) ImGui::SameLine();
            // Every tab value must be below titles.size(); main pushes a title for each value it
            // puts in a group.
            const std::string& title = titles[static_cast<std::size_t>(n->tabs[i])];
            ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 2.0f);
            ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(5, 3));
            // The same colour is pushed four times, matched by PopStyleColor(4).
            for (ImGuiCol c : {ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive, ImGuiCol_Text})
                ImGui::PushStyleColor(c, IM_COL32(90, 90, 98, 255));
            const char* tb = title.c_str();
            const char* te = tb + title.size();
            // Measured once: the size sets the button width, max(50, 1.5 × text width), and is
            // passed again to the text render.
            const ImVec2 ts = ImGui::CalcTextSize(tb, te, false);
            char label[32];
            std::snprintf(label, sizeof label, "##tab_%lld", static_cast<long long>(n->tabs[i]));
            ImGui::Button(label, ImVec2(std::max(50.0f, ts.x * 1.5f), th));
            const ImRect bb(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
            const ImGuiStyle& st = ImGui::GetStyle();
            // The title is drawn inside the frame padding, clipped to the button rect.
            ImGui::RenderTextClippedEx(ImGui::GetWindowDrawList(), bb.Min + st.FramePadding, bb.Max - st.FramePadding,
                                       tb, te, &ts, st.ButtonTextAlign, &bb);
            ImGui::PopStyleColor(4);
            ImGui::PopStyleVar(2);
            ImGui::IsItemActive();
        }
        ImGui::EndChild();
        ImGui::PopStyleColor();
        ImGui::PopStyleVar();
        ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(47, 48, 56, 255));
        // The height is kept at least 1: h 20 with th 26 still gives a 1-pixel region.
        ImGui::BeginChild("##tabs_content", ImVec2(w, std::max(1.0f, h - th)), ImGuiChildFlags_AlwaysUseWindowPadding,
                          kFlags);
        ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows);
        ImGui::IsWindowFocused(ImGuiFocusedFlags_ChildWindows);
        ImGui::EndChild();
        ImGui::PopStyleColor();
        ImGui::PopStyleVar();
        ImGui::PopID();
    }
};

// Runs frames + 10 frames and drops the first 10. Only the tree walk is timed, not End or Render.
// Example: frames 200 runs 210 frames and averages the last 200.
double per_layout_us(Floor& f, const PlainRef& root, int frames) {
    double total = 0;
    for (int i = 0; i < frames + 10; ++i) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1600, 1000));
        ImGui::Begin("##bench", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        const auto t0 = std::chrono::steady_clock::now();
        Path path;
        // 1584 × 984 is the 1600 × 1000 window less the default 8-pixel window padding on each
        // side.
        f.node(root, 1584, 984, path);
        const auto t1 = std::chrono::steady_clock::now();
        ImGui::End();
        ImGui::Render();
        if (i >= 10) total += std::chrono::duration<double, std::micro>(t1 - t0).count();
    }
    return total / frames;
}

}  // namespace

// A headless context: the font atlas is built so NewFrame and text measuring work without any
// renderer.
int main() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1600, 1000);
    io.DeltaTime = 1.0f / 60.0f;
    io.IniFilename = nullptr;
    io.Fonts->AddFontDefault();
    io.Fonts->Build();
    for (int n : {4, 16, 64}) {
        Floor f;
        std::vector<PlainRef> groups;
        // Each group holds two tiles, so n 64 gives 32 leaves and a tree five splits deep.
        for (int i = 0; i < n; i += 2) groups.push_back(PlainNode::group({i, i + 1}));
        for (int i = 0; i < n; ++i) f.titles.push_back("Tile t" + std::to_string(i));
        const PlainRef root = tree(groups, 0);
        std::vector<double> runs;
        // Seven runs of 200 frames each; after sorting, runs[3] is the median that gets printed.
        for (int r = 0; r < 7; ++r) runs.push_back(per_layout_us(f, root, 200));
        std::sort(runs.begin(), runs.end());
        std::printf("%d %.3f\n", n, runs[runs.size() / 2]);
    }
    ImGui::DestroyContext();
    return 0;
}
