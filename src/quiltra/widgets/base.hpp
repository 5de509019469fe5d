// quiltra.widgets.base: the widget render context, the widget protocol, render_widget and
// the state-default convention, plus the small Python-conversion helpers every widget
// module of the package shares.
//
// Index
//  [SECTION] Python conversion helpers (host rules: str(), float(), int(), truth, dict.get)
//  [SECTION] Drawing widgets
//  [SECTION] State defaults
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/pyops.hpp"

namespace quiltra::widgets {
namespace py = pybind11;

//-----------------------------------------------------------------------------
// [SECTION] Python conversion helpers
//-----------------------------------------------------------------------------

using common::to_int;
using common::to_str;
using common::truth;

// The UTF-8 of a str that UTF-8 cannot hold as it is (a lone surrogate, as os.fsdecode gives
// for a file name that is not UTF-8): each surrogate becomes U+FFFD. The bytes are kept in a
// small cache of recent texts, so the view outlives any use within a frame.
std::string_view utf8_replaced(py::handle s);

// Out-of-line halves of the helpers below (everything but the common exact-type case).
std::string_view utf8_general(py::handle s);
double to_float_general(py::handle h);
long long to_int64_general(py::handle h);
py::object state_get_general(py::handle state, py::handle key, py::handle fallback);

// UTF-8 view of a str for drawing; valid while the str lives (CPython caches the encoding on
// the object), or for a str with lone surrogates, as utf8_replaced says.
inline std::string_view utf8(py::handle s) {
    PyObject* o = s.ptr();
    if (PyUnicode_Check(o) && PyUnicode_IS_COMPACT_ASCII(o))  // ASCII text is its own UTF-8
        return {static_cast<const char*>(PyUnicode_DATA(o)), static_cast<size_t>(PyUnicode_GET_LENGTH(o))};
    return utf8_general(s);
}

// The host's float(x): numbers, numeric text, __float__/__index__.
inline double to_float(py::handle h) {
    if (PyFloat_CheckExact(h.ptr())) return PyFloat_AS_DOUBLE(h.ptr());
    return to_float_general(h);
}

// int(x) narrowed to 64 bits; values outside raise OverflowError.
inline long long to_int64(py::handle h) {
    if (PyLong_CheckExact(h.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
        if (!overflow && !(v == -1 && PyErr_Occurred())) return v;
    }
    return to_int64_general(h);
}

// mapping.get(key, fallback); a real dict takes the fast path with the same semantics.
inline py::object state_get(py::handle state, py::handle key, py::handle fallback) {
    if (PyDict_CheckExact(state.ptr())) {
        PyObject* v = PyDict_GetItemWithError(state.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
    }
    return state_get_general(state, key, fallback);
}

// key in mapping.
inline bool state_has(py::handle state, py::handle key) {
    int r = PySequence_Contains(state.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

inline void state_set(py::handle state, py::handle key, py::handle value) {
    if (PyObject_SetItem(state.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// mapping.pop(key, None): removal without an error when absent.
inline void state_discard(py::handle state, py::handle key) {
    if (PyDict_CheckExact(state.ptr())) {
        if (PyDict_DelItem(state.ptr(), key.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
        }
        return;
    }
    state.attr("pop")(key, py::none());
}

// getattr(obj, name, None): only a missing attribute reads as None. Not for per-frame paths:
// it makes a str per call (use common::attr_or_none with an interned common::Name).
inline py::object getattr_or_none(py::handle obj, const char* name) {
    PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

inline bool is_callable(py::handle h) { return !h.is_none() && PyCallable_Check(h.ptr()); }

// The host's id(obj) in decimal digits.
inline std::string identity_digits(py::handle h) {
    PyObject* i = PyLong_FromVoidPtr(h.ptr());
    if (!i) throw py::error_already_set();
    py::str s = to_str(py::reinterpret_steal<py::object>(i));
    return std::string(utf8(s));
}

// `a, b, ... = obj` for exactly n values, with the host's unpacking errors.
inline std::vector<py::object> unpack_exact(py::handle obj, size_t n) {
    PyObject* it = PyObject_GetIter(obj.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        PyObject* v = PyIter_Next(it);
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, i);
            throw py::error_already_set();
        }
        out.push_back(py::reinterpret_steal<py::object>(v));
    }
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

// True for an error of the host's Exception family (interrupts and exit requests excluded).
inline bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

//-----------------------------------------------------------------------------
// [SECTION] Drawing widgets
//-----------------------------------------------------------------------------

// Draws any widget-like object: a callable `render`, else the object called with ctx;
// anything else raises TypeError "Object is not renderable as a widget: <type>".
void render_widget(py::handle obj, py::handle ctx);

// The containers' rule: like render_widget, but a child that is neither renderable nor
// callable is skipped silently.
void render_child(py::handle w, py::handle ctx);

// render_widget for each item of `widgets` (a list, tuple or any iterable), in order, in one
// C++ call: what the widget tile draws per frame.
void render_widget_list(py::handle widgets, py::handle ctx);

// The C++ drawing behind a widget class's `render`. Registered classes are drawn by calling
// `fn` directly (no bound method, no binding dispatch) for exact instances, as long as the
// class's `render` is still `method`; anything else takes the generic path. Only classes
// whose instances have no __dict__ (slotted records) are taken.
using NativeRender = void (*)(py::handle self, py::handle ctx);
void register_native_render(py::handle cls, py::handle method, NativeRender fn);

//-----------------------------------------------------------------------------
// [SECTION] State defaults
//-----------------------------------------------------------------------------

// A container's pairs: children's state_default_items unchanged, else (str(key), default)
// from state_default_item, depth first. Returns a new list.
py::list container_state_default_items(py::handle children);

// The widget tile's seed map, taken once at build time: a copy of `explicit_defaults` when it
// is a dict, then each widget's pairs whose key is a non-empty str not seen yet. Returns None
// when nothing was given and nothing was added.
py::object collect_state_defaults(py::handle widgets, py::handle explicit_defaults);

// Stores each pair of `seed` (a dict, else nothing happens) whose key is a non-empty str and is
// absent from `state`. The caller marks the tile as seeded and never calls this again.
void seed_state_defaults(py::handle state, py::handle seed);

}  // namespace quiltra::widgets
