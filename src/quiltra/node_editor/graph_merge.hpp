// The three-way graph merge, for C++ callers, and its registration in the graph_diff module
// (where the merge's records and functions live).
#pragma once
#include <pybind11/pybind11.h>

namespace quiltra::node_editor {
namespace py = pybind11;

// MergeResult of base, ours and theirs (graph payloads); `prefer` is "ours" or "theirs".
py::object merge_graph_dict(py::handle base, py::handle ours, py::handle theirs, py::handle prefer);

// Adds MergeConflict, MergeResult, merge_graph_dict and _rebuild_attr_ids to `m`.
void register_merge_api(py::module_& m);

}  // namespace quiltra::node_editor
