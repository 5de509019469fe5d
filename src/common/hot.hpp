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
        int offset = -1;          // -1: not a plain slot, read through getattr
    };
    // Open addressing by class (see `field`); entries stay until the process ends.
    static constexpr unsigned kSlots = 32;
    mutable SlotAt slots[kSlots];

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
//
// Each name keeps a small open-addressed table by class: a class sits at the first free place
// from its hashed home and stays there (a later version tag is refreshed in place), so a read
// is one compare in the usual case and no two classes push each other out. Classes beyond
// the table's size are read through getattr.
inline unsigned slot_home(PyTypeObject* t) {
    return (unsigned)(((uintptr_t)t * 0x9E3779B97F4A7C15ull) >> 59);  // 0..31
}

inline py::object field_slow(py::handle obj, const Name& n) {
    PyTypeObject* t = Py_TYPE(obj.ptr());
    Name::SlotAt* at = nullptr;
    for (unsigned k = 0, i = slot_home(t); k < Name::kSlots; ++k, i = (i + 1) % Name::kSlots) {
        Name::SlotAt& s = n.slots[i];
        if (s.type == t || !s.type) {
            at = &s;
            break;
        }
    }
    if (!at) return attr(obj, n);  // table full
    if (at->type != t || at->tag != t->tp_version_tag) {
        PyObject* d = _PyType_Lookup(t, n.get());  // borrowed; gives the class a valid tag
        int offset = -1;
        if (d && Py_TYPE(d) == &PyMemberDescr_Type && t->tp_getattro == PyObject_GenericGetAttr &&
            t->tp_dictoffset == 0 && PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) {
            PyMemberDef* m = ((PyMemberDescrObject*)d)->d_member;
            if (m->type == T_OBJECT_EX) offset = (int)m->offset;
        }
        if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) return attr(obj, n);
        *at = Name::SlotAt{t, t->tp_version_tag, offset};
    }
    if (at->offset >= 0) {
        PyObject* v = *(PyObject**)((char*)obj.ptr() + at->offset);
        if (v) return py::reinterpret_borrow<py::object>(v);
    }
    return attr(obj, n);
}

inline py::object field(py::handle obj, const Name& n) {
    PyTypeObject* t = Py_TYPE(obj.ptr());
    if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) return attr(obj, n);
    const Name::SlotAt& s = n.slots[slot_home(t)];
    if (s.type == t && s.tag == t->tp_version_tag && s.offset >= 0) {
        PyObject* v = *(PyObject**)((char*)obj.ptr() + s.offset);
        if (v) return py::reinterpret_borrow<py::object>(v);
    }
    return field_slow(obj, n);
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
