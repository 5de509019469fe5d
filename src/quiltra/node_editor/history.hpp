// quiltra.node_editor.history: snapshot undo/redo.
#pragma once
#include <pybind11/pybind11.h>

namespace quiltra::node_editor {
namespace py = pybind11;

// Python's == over nested dicts, lists and tuples (of exactly those types; a subclass compares
// with its own ==), except that a comparison that raises (or whose result has no truth value)
// counts as "not equal" instead of failing, arrays of one type compare by content, and
// identical objects are always equal.
bool deep_equal(py::handle a, py::handle b);

}  // namespace quiltra::node_editor
