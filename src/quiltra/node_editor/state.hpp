// quiltra.node_editor.state: the graph (nodes, links, id counters) and its dictionary form.
#pragma once
#include <pybind11/pybind11.h>

namespace quiltra::node_editor {
namespace py = pybind11;

// GraphState.to_dict / GraphState.from_dict, for C++ callers in other modules.
py::dict graph_to_dict(py::handle st);
py::object graph_from_dict(py::handle data);  // data must be exactly a dict

// Stable sort of (text key, value) pairs by plain code-point order of the key.
void sort_by_text_key(std::vector<std::pair<py::object, py::object>>& items);

}  // namespace quiltra::node_editor
