// The node editor's canvas: the per-frame entry, the editor's imnodes context and node drawing,
// as C++ functions for the module init. Each has the behaviour of the Python-visible method of
// the same name. Layer: above the editing commands (widget_edit.hpp), which the frame runs;
// see widget_support.hpp for the order of the editor's files.
#pragma once
#include <pybind11/pybind11.h>

namespace quiltra::node_editor::editor {
namespace py = pybind11;

void attach_canvas(py::handle cls);  // the canvas' methods of NodeGraphEditor

void render(py::handle self, py::handle ctx);
py::object imnodes_ctx(py::handle self, py::handle ctx);          // the context handle or None

}  // namespace quiltra::node_editor::editor
