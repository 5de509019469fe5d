// The node editor's side panels (toolbar, tools menu, inspector, parameter rows, palette), as
// C++ functions for the methods attached to NodeGraphEditor. Everything here runs inside a
// frame, with the editor's imnodes context current (the per-frame entry makes it current for
// the whole frame). Layer: above the editing commands and the run tabs, which the toolbar and
// the inspector use; see widget_support.hpp.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace quiltra::node_editor::editor {
namespace py = pybind11;

void attach_panels(py::handle cls);  // the side panels' methods of NodeGraphEditor

// Grows with the text: labels and texts are never cut to a buffer's size.
bool input_text(const char* label, std::string& s, bool multiline = false, float height = 0.0f);

// "<Type>: <message>" of the Python exception being handled.
std::string exception_text(const py::error_already_set& e);

void render_toolbar(py::handle self, py::handle ctx, py::handle st);
void render_inspector(py::handle self, py::handle ctx, py::handle reg, py::handle st, double width, double height);
std::pair<bool, bool> render_param(py::handle self, py::handle imgui, py::handle prm, py::handle node);
void render_palette(py::handle self, py::handle ctx, py::handle reg, py::handle st);
long long style_flag_checkbox(py::handle ctx, const std::string& label, long long flags, long long flag,
                              const std::string& tooltip);

}  // namespace quiltra::node_editor::editor
