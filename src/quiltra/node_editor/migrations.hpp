// quiltra.node_editor.migrations: upgrades of older graph dictionaries, for C++ callers.
#pragma once
#include <pybind11/pybind11.h>

namespace quiltra::node_editor {
namespace py = pybind11;

// Runs the one-version steps from `from_version` up to `to_version` (both exactly int) and
// returns the last step's result, or `g` itself when no step runs.
py::object migrate_graph_dict(py::handle g, py::handle from_version, py::handle to_version);
py::object migrate_schema_dict(py::handle g, py::handle from_version, py::handle to_version);

}  // namespace quiltra::node_editor
