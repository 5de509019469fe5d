// The node editor's run state (runner, results, breakpoints, run errors) and its Run and
// Preview tabs, as C++ functions for the inspector and the methods attached to
// NodeGraphEditor. Layer: above the state core and the canvas and panel support only; see
// widget_support.hpp.
#pragma once
#include <pybind11/pybind11.h>

namespace quiltra::node_editor::editor {
namespace py = pybind11;

void attach_run(py::handle cls);  // the run methods of NodeGraphEditor

py::set breakpoints(py::handle self, py::handle ctx);
py::dict last_run_outputs(py::handle self, py::handle ctx);
py::object runner(py::handle self, py::handle ctx);
void clear_run_error(py::handle self, py::handle ctx);
void set_run_error(py::handle self, py::handle ctx, py::handle exc);
void store_run_result(py::handle self, py::handle ctx, py::handle rr);
void render_run_tab(py::handle self, py::handle ctx, py::handle reg, py::handle st, py::handle selected_node_id);
void render_preview_tab(py::handle self, py::handle ctx, py::handle st, py::handle selected_node_id);

}  // namespace quiltra::node_editor::editor
