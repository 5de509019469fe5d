// quiltra.node_editor.runtime: plain and traced graph runs, the result cache and GraphRunner.
#pragma once
#include <pybind11/pybind11.h>

#include <vector>

namespace quiltra::node_editor {
namespace py = pybind11;

// The cache key of a value. Objects keyed by identity are appended to `pins` (when given) so
// that whoever stores the key can keep them alive: a freed object's id may be handed out again.
py::object fingerprint(py::handle v, std::vector<py::object>* pins = nullptr);

}  // namespace quiltra::node_editor
