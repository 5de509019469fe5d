// imnodes colours from the application theme (see node_theme.hpp).
#include "quiltra/widgets/node_theme.hpp"

#include <imgui.h>
#include <imnodes.h>

#include <array>
#include <utility>

namespace quiltra::widgets::node_theme {

namespace {

struct Rgba {
    float r, g, b, a;
};

Rgba mix(Rgba a, Rgba b, float t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}
Rgba alpha(Rgba c, float a) { return {c.r, c.g, c.b, a}; }

struct Tokens {
    Rgba panel, fg, fg_dim, border, accent, body, title, title_hover, tab_idle;
};

constexpr int kSlots = 27;
using Palette = std::array<std::pair<int, ImU32>, kSlots>;

// Bodies take the tab content colour and titles the active-tab colour, both of which the theme
// already pairs with its text colour; hover and selection move towards the text colour (or the
// accent), which works the same way on a dark and a light ground.
Palette palette(const Tokens& t) {
    auto u = [](Rgba c) { return ImGui::ColorConvertFloat4ToU32(ImVec4(c.r, c.g, c.b, c.a)); };
    const Rgba body_hover = mix(t.body, t.fg, 0.07f), body_sel = mix(t.body, t.fg, 0.14f);
    const Rgba title_sel = mix(t.title, t.accent, 0.45f);
    const Rgba link_hover = mix(t.accent, t.fg, 0.35f), link_sel = mix(t.accent, t.fg, 0.6f);
    return {{
        {ImNodesCol_NodeBackground, u(t.body)},
        {ImNodesCol_NodeBackgroundHovered, u(body_hover)},
        {ImNodesCol_NodeBackgroundSelected, u(body_sel)},
        {ImNodesCol_NodeOutline, u(t.border)},
        {ImNodesCol_TitleBar, u(t.title)},
        {ImNodesCol_TitleBarHovered, u(t.title_hover)},
        {ImNodesCol_TitleBarSelected, u(title_sel)},
        {ImNodesCol_Link, u(t.accent)},
        {ImNodesCol_LinkHovered, u(link_hover)},
        {ImNodesCol_LinkSelected, u(link_sel)},
        {ImNodesCol_Pin, u(t.accent)},
        {ImNodesCol_PinHovered, u(link_hover)},
        {ImNodesCol_BoxSelector, u(alpha(t.accent, 0.18f))},
        {ImNodesCol_BoxSelectorOutline, u(alpha(t.accent, 0.6f))},
        {ImNodesCol_GridBackground, u(alpha(t.panel, 1.0f))},
        {ImNodesCol_GridLine, u(alpha(t.border, 0.45f))},
        {ImNodesCol_GridLinePrimary, u(alpha(t.border, 0.9f))},
        {ImNodesCol_MiniMapBackground, u(alpha(t.panel, 0.8f))},
        {ImNodesCol_MiniMapBackgroundHovered, u(alpha(t.panel, 0.95f))},
        {ImNodesCol_MiniMapOutline, u(t.border)},
        {ImNodesCol_MiniMapOutlineHovered, u(t.fg_dim)},
        {ImNodesCol_MiniMapNodeBackground, u(t.body)},
        {ImNodesCol_MiniMapNodeBackgroundHovered, u(body_hover)},
        {ImNodesCol_MiniMapNodeBackgroundSelected, u(title_sel)},
        {ImNodesCol_MiniMapNodeOutline, u(t.border)},
        {ImNodesCol_MiniMapLink, u(t.accent)},
        {ImNodesCol_MiniMapLinkSelected, u(link_sel)},
    }};
}

// Dear ImGui's tab bars (the editor's side panel) are not in the theme's pushed colours and
// keep ImGui's dark blue, under the theme's text colour: the tab tokens the layout's own tab
// titles use, with the accent as the selected tab's overline.
constexpr int kTabSlots = 7;
using TabPalette = std::array<std::pair<int, ImU32>, kTabSlots>;

TabPalette tab_palette(const Tokens& t) {
    auto u = [](Rgba c) { return ImGui::ColorConvertFloat4ToU32(ImVec4(c.r, c.g, c.b, c.a)); };
    return {{
        {ImGuiCol_Tab, u(t.tab_idle)},
        {ImGuiCol_TabHovered, u(t.title_hover)},
        {ImGuiCol_TabSelected, u(t.title)},
        {ImGuiCol_TabSelectedOverline, u(t.accent)},
        {ImGuiCol_TabDimmed, u(t.tab_idle)},
        {ImGuiCol_TabDimmedSelected, u(t.title)},
        {ImGuiCol_TabDimmedSelectedOverline, u(t.accent)},
    }};
}

// One colour token: four numbers. False (with no error set) when the token is missing or is
// not four numbers.
bool token(PyObject* obj, const char* name, Rgba& out) {
    PyObject* v = PyObject_GetAttrString(obj, name);
    if (!v) {
        PyErr_Clear();
        return false;
    }
    py::object hold = py::reinterpret_steal<py::object>(v);
    if ((!PyTuple_Check(v) && !PyList_Check(v)) || PySequence_Fast_GET_SIZE(v) != 4) return false;
    float c[4];
    for (int i = 0; i < 4; ++i) {
        const double d = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(v, i));
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        c[i] = static_cast<float>(d);
    }
    out = {c[0], c[1], c[2], c[3]};
    return true;
}

bool read_tokens(PyObject* theme, Tokens& t) {
    if (!token(theme, "panel", t.panel) || !token(theme, "fg", t.fg) || !token(theme, "border", t.border) ||
        !token(theme, "accent", t.accent))
        return false;
    if (!token(theme, "fg_dim", t.fg_dim)) t.fg_dim = t.fg;
    PyObject* tab = PyObject_GetAttrString(theme, "tab");
    if (!tab) {
        PyErr_Clear();
        return false;
    }
    py::object hold = py::reinterpret_steal<py::object>(tab);
    return token(tab, "content_bg", t.body) && token(tab, "active_bg", t.title) &&
           token(tab, "hover_bg", t.title_hover) && token(tab, "inactive_bg", t.tab_idle);
}

// The palette of the last theme object drawn with. Themes are immutable records, so the same
// object always gives the same palette; the reference keeps the address from being reused.
struct Cached {
    py::object theme;
    bool ok = false;
    Palette colors{};
    TabPalette tabs{};
};
Cached& cached() {
    static auto* c = new Cached();  // leaked: no Python calls at process exit
    return *c;
}

const Cached* palette_of(py::handle theme) {
    if (theme.is_none()) return nullptr;
    Cached& c = cached();
    if (!c.theme || c.theme.ptr() != theme.ptr()) {
        Tokens t{};
        c.ok = read_tokens(theme.ptr(), t);
        if (c.ok) {
            c.colors = palette(t);
            c.tabs = tab_palette(t);
        }
        c.theme = py::reinterpret_borrow<py::object>(theme);
    }
    return c.ok ? &c : nullptr;
}

}  // namespace

int push(py::handle theme) {
    const Cached* c = palette_of(theme);
    if (!c) return 0;
    int done = 0;
    try {
        for (; done < kSlots; ++done) ImNodes::PushColorStyle(c->colors[done].first, c->colors[done].second);
    } catch (...) {
        for (int i = 0; i < done; ++i) try { ImNodes::PopColorStyle(); } catch (...) {}
        throw;
    }
    return kSlots;
}

int push_tab_bar(py::handle theme) {
    const Cached* c = palette_of(theme);
    if (!c) return 0;
    int done = 0;
    try {
        for (; done < kTabSlots; ++done) ImGui::PushStyleColor(c->tabs[done].first, c->tabs[done].second);
    } catch (...) {
        if (done) try { ImGui::PopStyleColor(done); } catch (...) {}
        throw;
    }
    return kTabSlots;
}

}  // namespace quiltra::widgets::node_theme
