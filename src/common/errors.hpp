// One helper per error form the package raises; messages are formatted here only.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace quiltra::common {
namespace py = pybind11;

// TypeError "Argument '<arg>' has incorrect type (expected <expected>, got <type of got>)".
[[noreturn]] void raise_arg_type(const char* arg, const char* expected, py::handle got);

// Accepts only objects of exactly `type` (no subclasses), and None when `allow_none`.
inline void require_exact(py::handle obj, PyTypeObject* type, const char* arg, bool allow_none = false) {
    if (allow_none && obj.is_none()) return;
    if (Py_TYPE(obj.ptr()) != type) raise_arg_type(arg, type->tp_name, obj);
}

// Raises the error `e` (from converting `got`) again with its own type and the text
// "<subject> must be <expected>, got <repr of got>", the original error as its cause.
[[noreturn]] void raise_conversion(py::error_already_set& e, const std::string& subject, const char* expected,
                                   py::handle got);

// The same, for a value that converted but has the wrong shape: `type` is the error to raise.
[[noreturn]] void raise_shape(PyObject* type, const std::string& subject, const char* expected, py::handle got);

// TypeError "<Name> is a class, not a widget: pass an instance, <Name>(...)": a widget class
// given where a widget instance is needed.
[[noreturn]] void raise_class_for_widget(py::handle cls);

// The type name CPython shows for an object (`int`, `str`, `numpy.ndarray`).
const char* type_name(py::handle obj);

// Inside a catch block: the exception in flight as a Python error (C++ exceptions become the
// exception pybind11 would raise for them).
py::error_already_set as_python_error();

}  // namespace quiltra::common
