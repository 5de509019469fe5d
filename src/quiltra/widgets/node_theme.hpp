// imnodes colours from the application theme, shared by the node graph editor's canvas and the
// imnodes demo widget. imnodes starts every context with its own dark colours, which in the
// light theme put dark text (ImGui's, from the theme) on dark node bodies; the canvas pushes
// these instead so that titles, bodies, pins, links, grid, box selection and minimap follow
// the theme in both presets.
#pragma once
#include <pybind11/pybind11.h>

namespace quiltra::widgets::node_theme {
namespace py = pybind11;

// Pushes the theme's colours on the current imnodes context's colour stack and returns how
// many it pushed; the caller pops that many with ImNodes::PopColorStyle. `theme` is a Theme;
// None, or an object without the tokens read here (panel, fg, border, accent and the tab
// group's content_bg, active_bg, hover_bg), pushes nothing and leaves imnodes' colours.
// Colours pushed later for one node or link (a note's own colour, run and issue outlines)
// take precedence over these. The palette is worked out once per theme object.
int push(py::handle theme);

// Pushes the theme's tab colours for a Dear ImGui tab bar on ImGui's colour stack and returns
// how many it pushed (the caller pops them with ImGui::PopStyleColor); 0 as for `push`.
int push_tab_bar(py::handle theme);

}  // namespace quiltra::widgets::node_theme
