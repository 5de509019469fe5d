// quiltra.node_editor.graph_diff: the logical diff of two graphs.
#pragma once
#include <pybind11/pybind11.h>

namespace quiltra::node_editor::diff {
namespace py = pybind11;

// GraphDiff from graph payload a to graph payload b.
py::object diff_graph_dict(py::handle a, py::handle b);

}  // namespace quiltra::node_editor::diff
