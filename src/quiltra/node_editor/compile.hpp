// quiltra.node_editor.compile: graph -> execution plan (order and resolved input sources).
#pragma once
#include <pybind11/pybind11.h>

namespace quiltra::node_editor {
namespace py = pybind11;

// compile_graph(reg, st): a GraphCompileResult, or KeyError / ValueError / GraphCycleError.
py::object compile_graph(py::handle reg, py::handle st);

}  // namespace quiltra::node_editor
