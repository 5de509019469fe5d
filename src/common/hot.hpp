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
#include <structmember.h>


namespace quiltra::common {
namespace py = pybind11;

// An interned str made on first use and kept for the life of the process. It also remembers,
// for a few classes, where the slot of that name sits (see `field`).
class Name {
public:
    struct SlotAt {
        PyTypeObject* type = nullptr;
        unsigned int tag = 0;     // the class's version tag when looked up; changes on edits
        Py_ssize_t offset = -1;   // -1: not a plain slot, read through getattr
    };
    mutable SlotAt slots[16];
    mutable unsigned next = 0;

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

// getattr(obj, name) that reads a slotted record's field straight from its slot: the class's
// attribute of that name must be a plain object slot, the class must use the generic
// attribute lookup and have no instance dict; the class's version tag guards against later
// edits of the class. Anything else goes through getattr.
inline py::object field(py::handle obj, const Name& n) {
    PyTypeObject* t = Py_TYPE(obj.ptr());
    if (PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) {
        for (const Name::SlotAt& s : n.slots) {
            if (s.type != t || s.tag != t->tp_version_tag) continue;
            if (s.offset >= 0) {
                PyObject* v = *(PyObject**)((char*)obj.ptr() + s.offset);
                if (v) return py::reinterpret_borrow<py::object>(v);
            }
            return attr(obj, n);
        }
        Name::SlotAt at;
        at.type = t;
        PyObject* d = _PyType_Lookup(t, n.get());  // borrowed; gives the class a valid tag
        if (d && Py_TYPE(d) == &PyMemberDescr_Type && t->tp_getattro == PyObject_GenericGetAttr &&
            t->tp_dictoffset == 0 && PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) {
            PyMemberDef* m = ((PyMemberDescrObject*)d)->d_member;
            if (m->type == T_OBJECT_EX) at.offset = m->offset;
        }
        at.tag = t->tp_version_tag;
        n.slots[n.next++ % 16] = at;
    }
    return attr(obj, n);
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

// Inside a GcPause: turns the collector back on for the duration of application code (a
// compute hook), when it was on before the pause, so its garbage is collected as usual.
struct GcResume {
    bool on;
    explicit GcResume(const GcPause& p) : on(p.was != 0) {
        if (on) PyGC_Enable();
    }
    ~GcResume() {
        if (on) PyGC_Disable();
    }
    GcResume(const GcResume&) = delete;
    GcResume& operator=(const GcResume&) = delete;
};

}  // namespace quiltra::common
