// The token theme as plain C++ values, for toolkit code that draws with it, and the scope that
// pushes a theme's 37 colours and 10 style variables onto Dear ImGui's stacks for one frame.
//
// Read a Python `Theme` record once with read_theme() when the theme changes, not per frame.
#pragma once
#include <pybind11/pybind11.h>

#include <exception>

#include "imgui.h"

namespace quiltra::theme {
namespace py = pybind11;

struct TabTokens {
    ImVec4 content_bg{0.183f, 0.189f, 0.218f, 1.0f};
    float rounding = 2.0f;
    float height = 26.0f;
    ImVec2 title_framepadding{5.0f, 3.0f};
    ImVec4 title_bg{0.12f, 0.12f, 0.12f, 1.0f};
    ImVec4 active_bg{0.341f, 0.353f, 0.385f, 1.0f};
    ImVec4 inactive_bg{0.098f, 0.102f, 0.11f, 1.0f};
    ImVec4 hover_bg{0.264f, 0.272f, 0.295f, 1.0f};
    ImVec4 active_text{1.0f, 1.0f, 1.0f, 1.0f};
    ImVec4 inactive_text{0.692f, 0.711f, 0.748f, 1.0f};
    ImVec4 underline_color{0.23f, 0.55f, 0.96f, 1.0f};
    float underline_thickness = 3.0f;
};

struct SplitterTokens {
    float thickness = 4.0f;
    float line_thickness = 3.0f;
    ImVec4 color{0.0991f, 0.104f, 0.114f, 1.0f};
    ImVec4 hover_color{0.23f, 0.55f, 0.96f, 0.35f};
    ImVec4 active_color{0.23f, 0.55f, 0.96f, 0.75f};
};

struct WidgetTokens {
    ImVec2 padding{10.0f, 6.0f};
    ImVec2 item_spacing{8.0f, 6.0f};
};

struct StatusTokens {
    float height = 30.0f;
    ImVec2 padding{12.0f, 4.0f};
    ImVec4 status_bg{0.098f, 0.0941f, 0.0941f, 1.0f};
};

// Defaults are the dark preset.
struct ThemeTokens {
    ImVec4 bg{0.0985f, 0.093f, 0.0931f, 1.0f};
    ImVec4 panel{0.132f, 0.134f, 0.148f, 1.0f};
    ImVec4 menubar_bg{0.0f, 0.0f, 0.0f, 1.0f};
    ImVec4 fg{0.936f, 0.949f, 0.975f, 1.0f};
    ImVec4 fg_dim{0.709f, 0.727f, 0.763f, 1.0f};
    ImVec4 border{0.22f, 0.24f, 0.28f, 1.0f};
    ImVec4 accent{0.23f, 0.55f, 0.96f, 1.0f};
    TabTokens tab;
    SplitterTokens splitter;
    WidgetTokens widget;
    StatusTokens status;
    float rounding = 3.0f;
    ImVec2 framepadding{10.0f, 6.0f};
    ImVec2 windowpadding{2.0f, 2.0f};
    ImVec2 itemspacing{2.0f, 2.0f};
};

// Converts a Python `Theme` record (or any object with the same attributes); raises the
// conversion's error for a token of the wrong kind or length.
ThemeTokens read_theme(py::handle theme);

// The colours and style variables a theme sets on Dear ImGui, in push order.
constexpr int kThemeColorCount = 37;
constexpr int kThemeVarCount = 10;

// Pushes the theme onto Dear ImGui's stacks; the destructor pops exactly what was pushed
// (nothing is left pushed when a push fails part-way).
class ThemeScope {
public:
    explicit ThemeScope(const ThemeTokens& t);
    ~ThemeScope() noexcept(false);
    ThemeScope(const ThemeScope&) = delete;
    ThemeScope& operator=(const ThemeScope&) = delete;

private:
    void pop() const;
    int uncaught_ = std::uncaught_exceptions();
    int colors_ = 0;
    int vars_ = 0;
};

}  // namespace quiltra::theme
