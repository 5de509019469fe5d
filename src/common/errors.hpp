// One helper per error form the package raises; messages are formatted here only.
#pragma once
#include <pybind11/pybind11.h>

namespace quiltra::common {
namespace py = pybind11;

// TypeError "Argument '<arg>' has incorrect type (expected <expected>, got <type of got>)".
[[noreturn]] void raise_arg_type(const char* arg, const char* expected, py::handle got);

// Accepts only objects of exactly `type` (no subclasses), and None when `allow_none`.
inline void require_exact(py::handle obj, PyTypeObject* type, const char* arg, bool allow_none = false) {
    if (allow_none && obj.is_none()) return;
    if (Py_TYPE(obj.ptr()) != type) raise_arg_type(arg, type->tp_name, obj);
}

// The type name CPython shows for an object (`int`, `str`, `numpy.ndarray`).
const char* type_name(py::handle obj);

}  // namespace quiltra::common
