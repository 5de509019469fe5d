// Helpers for code that runs per frame, per node or per record.
//
// Rules for every module (measured: C++ that reads Python objects by C-string names is slower
// than the same work written in Python):
//  - Names read on hot paths are interned once (`Name`) and read with PyObject_GetAttr /
//    PyDict_GetItem on those objects, never with obj.attr("text") / PyObject_GetAttrString.
//  - Our own widget classes are drawn by their registered C++ render (widgets/base.hpp), and
//    hot records are made with common::RecordMaker, not through their Python __init__.
//  - A list of widgets, tiles or nodes is walked in C++ in one call, not one binding call each.
//  - Nothing is allocated that the step does not need: no value boxes, no lists per port, no
//    fingerprint without a cache, no Python plan when C++ consumes it.
//  - Loops that make many container objects pause the cyclic collector (`GcPause`).
//  - JSON goes through common/json (Python-identical, standard library behind it).
//  - Every hot path has a benchmark under bench/ with its Python peer and its C++ floor.
#pragma once
#include <pybind11/pybind11.h>


namespace quiltra::common {
namespace py = pybind11;

// An interned str made on first use and kept for the life of the process.
class Name {
public:
    explicit constexpr Name(const char* text) : text_(text) {}
    PyObject* get() const {
        if (!obj_) {
            obj_ = PyUnicode_InternFromString(text_);
            if (!obj_) throw py::error_already_set();
        }
        return obj_;
    }
    PyObject* operator*() const { return get(); }
    const char* text() const { return text_; }

private:
    const char* text_;
    mutable PyObject* obj_ = nullptr;
};

// getattr(obj, name)
inline py::object attr(py::handle obj, const Name& n) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), n.get());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// getattr(obj, name, None), where only AttributeError reads as None.
inline py::object attr_or_none(py::handle obj, const Name& n) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), n.get());
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

// Keeps the cyclic collector off while a loop makes many container objects that it would
// otherwise scan again and again; the previous state is restored.
struct GcPause {
    int was;
    GcPause() : was(PyGC_Disable()) {}
    ~GcPause() {
        if (was) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;
};

}  // namespace quiltra::common
