// The interpreter's own conversions (int(), float(), str(), bool(), list(), seq[i]) for C++
// callers; a failure raises the Python error as py::error_already_set.
#pragma once
#include <pybind11/pybind11.h>

namespace quiltra::common {
namespace py = pybind11;

template <typename T = py::object>
inline T steal_or_throw(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<T>(r);
}

// int(v): truncates floats, parses text, honours __int__/__index__.
inline py::int_ to_int(py::handle v) { return steal_or_throw<py::int_>(PyNumber_Long(v.ptr())); }

// float(v): numbers, numeric text, __float__/__index__.
inline py::float_ to_float(py::handle v) { return steal_or_throw<py::float_>(PyNumber_Float(v.ptr())); }

// str(v): exactly a str, also for a str subclass (py::str(v) would keep the subclass).
inline py::str to_str(py::handle v) {
    if (PyUnicode_CheckExact(v.ptr())) return py::reinterpret_borrow<py::str>(v);  // what str() returns
    return steal_or_throw<py::str>(PyObject_Str(v.ptr()));
}

// bool(v)
inline bool truth(py::handle v) {
    const int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// list(v): always a new list (py::list(obj) would alias an existing list).
inline py::list new_list(py::handle items) { return steal_or_throw<py::list>(PySequence_List(items.ptr())); }

// seq[i] through the sequence protocol (negative indices count from the end).
inline py::object get_item(py::handle seq, Py_ssize_t i) { return steal_or_throw(PySequence_GetItem(seq.ptr(), i)); }

}  // namespace quiltra::common
