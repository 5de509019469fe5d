// quiltra.node_editor.history: snapshot undo/redo.
#pragma once
#include <pybind11/pybind11.h>

namespace quiltra::node_editor {
namespace py = pybind11;

// Python's == over nested dicts, lists and tuples (of exactly those types; a subclass compares
// with its own ==), except that a comparison that raises (or whose result has no truth value)
// counts as "not equal" instead of failing, two numpy arrays are equal when their shapes agree
// and all their elements are equal, and identical objects are always equal.
bool deep_equal(py::handle a, py::handle b);

// Two buffer exporters of one type with the same format, shape, strides, read-only flag (for
// numpy arrays also dtype and flags) and bytes: nothing but identity tells them apart.
bool same_buffer_copy(py::handle a, py::handle b);

}  // namespace quiltra::node_editor
