// Small helpers shared by the widget modules: interned attribute names, the attribute reads
// that use them, and the canvas size rule.
#pragma once
#include <pybind11/pybind11.h>

#include <cmath>

#include "common/pyops.hpp"

namespace quiltra::widgets::helpers {
namespace py = pybind11;

// An interned str, made once at module init.
inline py::object intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

inline py::object attr(py::handle o, const py::object& name) {
    return quiltra::common::steal_or_throw(PyObject_GetAttr(o.ptr(), name.ptr()));
}

// ctx.actions.request_redraw(), when the context has actions.
inline void request_redraw(py::handle ctx, const py::object& actions_name, const py::object& request_redraw_name) {
    py::object actions = attr(ctx, actions_name);
    if (!actions.is_none()) attr(actions, request_redraw_name)();
}

// A canvas size component: the configured value, the available size for 0 or less, never
// negative, and 0 (the library's default) in place of a NaN or infinite value.
inline float size_component(double configured, float avail) {
    double v = configured <= 0.0 ? static_cast<double>(avail) : configured;
    if (!std::isfinite(v) || v < 0.0) return 0.0f;
    return static_cast<float>(v);
}

}  // namespace quiltra::widgets::helpers
