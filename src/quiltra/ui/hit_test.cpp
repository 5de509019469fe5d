// quiltra.ui.hit_test: the drop-zone geometry of hit_test_core for Python callers.
#include "quiltra/ui/hit_test.hpp"

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/module.hpp"
#include "quiltra/core/layout.hpp"

namespace quiltra::ui {
namespace {

using common::Param;
using common::parse_args;

// Indexed by the DropZone value cast to int, so the entries must follow the enum order Left,
// Right, Top, Bottom, Center.
const char* const kZoneNames[] = {"left", "right", "top", "bottom", "center"};

// Converts each argument to a double with the host's error messages, then hands off to the pure
// function and returns the interned zone name.
py::object drop_zone_py(py::args args, py::kwargs kwargs) {
    // The optional edge comes after the three required parameters, so it is a[3], while rect is
    // a[2].
    auto a = parse_args("drop_zone_from_point", args, kwargs, {{"px", {}}, {"py", {}}, {"rect", {}}},
                        {{"edge", py::float_(0.25)}});
    const double px = as_double(a[0]);
    const double py_ = as_double(a[1]);
    const double edge = as_double(a[3]);
    return zone_str(drop_zone_from_point(px, py_, core::layout::rect_from(a[2]), edge));
}

// The whole bounds sequence is converted before px, so a bad entry raises before any error about
// px.
py::object insertion_index_py(py::args args, py::kwargs kwargs) {
    auto a = parse_args("tab_insertion_index", args, kwargs, {{"tab_bounds", {}}, {"px", {}}}, {});
    TabBounds bounds = read_tab_bounds(a[0]);  // all entries first: a bad one raises wherever it is
    return py::int_(tab_insertion_index(bounds, as_double(a[1])));
}

py::object equal_width_py(py::args args, py::kwargs kwargs) {
    auto a = parse_args("tab_bounds_from_equal_width", args, kwargs, {{"rect", {}}}, {{"tab_count", {}}});
    common::require_exact(a[1], &PyLong_Type, "tab_count");
    int overflow = 0;
    // With overflow, PyLong_AsLongLongAndOverflow returns -1 and sets the flag to -1 or +1 without
    // raising an error.
    long long n = PyLong_AsLongLongAndOverflow(a[1].ptr(), &overflow);
    // A count below the long long range is treated as 0, which yields an empty list, just as any
    // count of 0 or less does.
    if (overflow < 0) n = 0;
    // A count above the range cannot be built as a list, so it raises OverflowError instead of
    // being clamped.
    if (overflow > 0) {
        PyErr_SetString(PyExc_OverflowError, "tab_count is too large");
        throw py::error_already_set();
    }
    py::list out;
    for (const auto& [x0, x1] : tab_bounds_from_equal_width(core::layout::rect_from(a[0]), n))
        out.append(py::make_tuple(x0, x1));
    return out;
}

}  // namespace

// PyFloat_AsDouble returns -1.0 both for a real -1.0 and on failure, so only an error that is also
// pending is raised.
double as_double(py::handle v) {
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// Each name is interned on first use and kept in a function-local static array for the process's
// lifetime; z must be one of the five enum values, 0 to 4.
py::str zone_str(DropZone z) {
    static PyObject* names[5] = {};
    const int i = static_cast<int>(z);
    if (!names[i]) names[i] = PyUnicode_InternFromString(kZoneNames[i]);
    return py::reinterpret_borrow<py::str>(names[i]);
}

TabBounds read_tab_bounds(py::handle seq) {
    TabBounds out;
    // PyObject_GetIter returns null and sets an error for a value that cannot be iterated.
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(seq.ptr()));
    if (!it) throw py::error_already_set();
    // PyIter_Next returns null both when the sequence ends and on error; the check after the loop
    // tells the two apart.
    while (PyObject* item = PyIter_Next(it.ptr())) {
        py::object entry = py::reinterpret_steal<py::object>(item);
        // Lists and tuples are used directly and other iterables are turned into a list; a
        // TypeError is rewritten to name the entry's type, as a failed tuple unpacking does.
        PyObject* pair = PySequence_Fast(entry.ptr(), "cannot unpack non-iterable object");
        if (!pair) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(entry.ptr())->tp_name);
            }
            throw py::error_already_set();
        }
        py::object keep = py::reinterpret_steal<py::object>(pair);
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(pair);
        // The messages match Python's own two-target unpacking, for example "expected 2, got 1"
        // for a one-element entry.
        if (n != 2) {
            if (n < 2) PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
            else PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
            throw py::error_already_set();
        }
        out.emplace_back(as_double(PySequence_Fast_GET_ITEM(pair, 0)), as_double(PySequence_Fast_GET_ITEM(pair, 1)));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

}  // namespace quiltra::ui

// DropZone is exported as a typing Literal of the five names that zone_str can return.
QUILTRA_MODULE_INIT(ui_hit_test, m) {
    namespace py = pybind11;
    using namespace quiltra::ui;
    py::module_ typing = py::module_::import("typing");
    m.attr("Literal") = typing.attr("Literal");
    m.attr("DropZone") = typing.attr("Literal")[py::make_tuple("left", "right", "top", "bottom", "center")];
    m.def("drop_zone_from_point", &drop_zone_py,
          "drop_zone_from_point(px: float, py: float, rect: quiltra.core.layout.Rect, *, edge: float = 0.25) -> DropZone\n\nWhich of the five drop zones of `rect` holds (px, py); `edge` is each border band's share.");
    m.def("tab_insertion_index", &insertion_index_py,
          "tab_insertion_index(tab_bounds: typing.Sequence[tuple[float, float]], px: float) -> int\n\nIndex at which a tab dropped at x = px is inserted among tabs with these (x0, x1) bounds.");
    m.def("tab_bounds_from_equal_width", &equal_width_py,
          "tab_bounds_from_equal_width(rect: quiltra.core.layout.Rect, *, tab_count: int) -> list[tuple[float, float]]\n\n(x0, x1) bounds of `tab_count` equally wide tabs across `rect`.");
    m.attr("__all__") = py::make_tuple("DropZone", "drop_zone_from_point", "tab_insertion_index",
                                       "tab_bounds_from_equal_width");
}
