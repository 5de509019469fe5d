// quiltra.widgets.custom.segment_annotator: a full-tile widget that shows an M-channel time
// series of N samples and keeps a list of labelled half-open segments covering [0, N).
//
// Long series are never drawn sample by sample: each series gets a min/max pyramid once per
// data set, and a frame draws the first, lowest, highest and last sample of every pixel column
// of the visible window (the shape and its peaks survive; the column decimation is shared
// with the plot widget), recomputed only when the window or the plot width changes. Segment bounds,
// their state copies and the sorted labels are cached per segment list (lists are replaced,
// never changed in place), so an idle frame makes no Python objects beyond the state copies.
//
// Index
//  [SECTION] Names and per-annotator caches
//  [SECTION] Label algebra (_clamp_int, _hsv_to_rgb, _merge_adjacent, _apply_label, _find_segment_idx)
//  [SECTION] Data and labelling API
//  [SECTION] Series cache and colours
//  [SECTION] View window and mouse geometry
//  [SECTION] Legend panel
//  [SECTION] Plot panel and input
//  [SECTION] Frame entry
//  [SECTION] Module init
#include <imgui.h>
#include <implot.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/module.hpp"
#include "common/record.hpp"
#include "quiltra/fence.hpp"
#include "quiltra/widgets/base.hpp"
#include "quiltra/widgets/custom/segment_annotator_core.hpp"
#include "quiltra/widgets/decimate_core.hpp"
#include "quiltra/widgets/draw_scopes.hpp"
#include "quiltra/widgets/helpers.hpp"
#include "standins/imgui/binding.hpp"

namespace py = pybind11;

namespace quiltra::widgets::segann {
namespace cm = quiltra::common;
namespace sc = segann_core;
namespace dc = decimate_core;

//-----------------------------------------------------------------------------
// [SECTION] Names and per-annotator caches
//-----------------------------------------------------------------------------

namespace {

// Interned attribute names, created once in module init and reused by every lookup, so no frame
// builds a name string for each attribute it reads or writes. Segment holds the record class made
// in module init, and make_segment calls it.
struct Names {
    py::object start, end, label, key, legend_width, default_label, line_width, default_bg, segment_bg_alpha,
        highlight_fill, highlight_border, cursor_color, n, m, series_names, data_rows, segments, cursor_idx,
        active_range, rdrag_active, rdrag_start_idx, rdrag_last_idx, cache_dirty, x, ys, view_xmin, view_xmax,
        view_ymin, view_ymax, y_auto_fixed, pan_active, pan_last, label_color, used_hues, imgui, implot, state,
        actions, request_redraw, render_legend, render_plot, mouse_in_rect, DoubleList, Vec4, empty;
    py::object Segment;
};
// Null until module init runs. Every function below dereferences it, so none of them may be called
// before the module is initialised.
Names* N = nullptr;

using helpers::intern;
using helpers::attr;
// Sets an attribute through a prebuilt name object. A negative return means Python already holds
// the exception, and error_already_set carries it back to the caller.
inline void set_attr(py::handle o, const py::object& name, py::handle v) {
    if (PyObject_SetAttr(o.ptr(), name.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

// The result of == goes through truth(), so a label type whose __eq__ returns something other than
// a bool is judged by that object's truth value. Errors raised by __eq__ or by the truth test
// propagate.
bool py_eq(py::handle a, py::handle b) {
    py::object r = cm::steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
    return truth(r);
}

// op is one of Python's rich comparison codes (Py_LT, Py_LE, Py_GT, Py_EQ). A result of -1 means
// an exception is pending.
bool py_cmp(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// An integer for the label algebra: ints beyond 64 bits are clamped, which keeps every
// comparison with in-range bounds as it was.
long long index_value(py::handle v) {
    // PyNumber_Index takes ints and objects with __index__ and raises TypeError for floats. A
    // float segment bound therefore fails here rather than being truncated.
    py::object i = cm::steal_or_throw(PyNumber_Index(v.ptr()));
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    // Example: a bound of 2**70 sets overflow to 1 and becomes LLONG_MAX, and -2**70 becomes
    // LLONG_MIN, so it still compares above or below any in-range bound.
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    // -1 is also a legal value, so only a pending error tells a failed conversion apart from a
    // real -1.
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return x;
}

double real_arg(py::handle v) {
    // PyFloat_AsDouble accepts floats, ints and objects with __float__. As with ints, -1.0 is
    // ambiguous without the PyErr_Occurred check.
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// Hands the ctx and the interned "actions" and "request_redraw" names to the shared helper. Every
// input branch of the plot calls it after changing state, so the next frame shows the change.
void request_redraw(py::handle ctx) { helpers::request_redraw(ctx, N->actions, N->request_redraw); }

// Min/max pyramid and the last decimation of one series.
struct SeriesDraw {
    // Keeps the series object alive while y points into it, whether y points into the DoubleList's
    // own storage or into own.
    py::object src;                // the DoubleList (or other sequence) drawn
    std::vector<double> own;       // its values when it is not a DoubleList
    const double* y = nullptr;
    size_t n = 0;
    dc::MinMaxPyramid pyr;
    dc::Decimated dec;
    // The window and pixel width of the last decimation. They start as NaN and -1 so the first
    // draw_series call always decimates, because NaN compares unequal to every window.
    double dec_x0 = NAN, dec_x1 = NAN;
    int dec_w = -1;
};

// What one segment list looks like to the drawing code, built once per list object.
struct SegmentsView {
    // The list object this view was built from. Identity and length together decide whether
    // segments_view can reuse the view.
    py::object list;
    size_t len = 0;
    // Cleared as soon as a start is smaller than the one before it. draw_tints binary-searches and
    // stops early only while this is true.
    bool sorted = true;
    // Parallel to labels: index i describes the i-th segment of the list, in list order.
    std::vector<long long> start, end;
    std::vector<py::object> labels;
    py::list tuples;       // (start, end, label) of each segment, for the state copy
    py::object sorted_labels;
};

// Per-annotator native state that Python attributes cannot hold: the decoded series with their
// pyramids and decimations, the segment view, and the press time that lets the left drag belong to
// this annotator.
struct Cache {
    py::object weak;  // weakref to the annotator; its callback drops this cache
    py::object ys_list;
    std::vector<py::object> ys_items;
    std::vector<std::unique_ptr<SeriesDraw>> series;
    SegmentsView segs;
    double left_press = NAN;  // ImGui's time of the last left press that landed on the annotator
};

// Keyed by the annotator's raw pointer, so the map holds no reference and does not keep an
// annotator alive. The weakref callback removes the entry when the annotator is finalised.
std::unordered_map<PyObject*, std::unique_ptr<Cache>>& caches() {
    static auto* m = new std::unordered_map<PyObject*, std::unique_ptr<Cache>>();  // outlives every annotator
    return *m;
}

// Finds or creates the annotator's cache. The first call also registers a weak reference, which
// raises if the annotator's type does not support weak references.
Cache& cache_of(py::handle self) {
    auto& m = caches();
    auto it = m.find(self.ptr());
    if (it != m.end()) return *it->second;
    auto c = std::make_unique<Cache>();
    PyObject* key = self.ptr();
    // The callback captures the pointer value, not the object, so the cache never references the
    // annotator. When the weakref fires it erases the entry, and with it the cache and the weakref
    // itself.
    py::cpp_function drop([key](py::handle) { caches().erase(key); });
    c->weak = cm::steal_or_throw(PyWeakref_NewRef(self.ptr(), drop.ptr()));
    Cache& ref = *c;
    // The cache enters the map only after the weakref exists, so a failed PyWeakref_NewRef leaves
    // no entry behind that nothing would ever remove.
    m.emplace(key, std::move(c));
    return ref;
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Label algebra
//-----------------------------------------------------------------------------

namespace {

// Compares the Python ints themselves, so values of any size are clamped exactly and one of the
// three argument objects is returned. Example: v=5, lo=0, hi=3 returns the hi object. When lo >
// hi, the test against lo comes first, so v=5, lo=10, hi=3 returns lo.
py::object clamp_int_py(py::handle v, py::handle lo, py::handle hi) {
    cm::require_exact(v, &PyLong_Type, "v");
    cm::require_exact(lo, &PyLong_Type, "lo");
    cm::require_exact(hi, &PyLong_Type, "hi");
    if (py_cmp(v, lo, Py_LT)) return py::reinterpret_borrow<py::object>(lo);
    if (py_cmp(v, hi, Py_GT)) return py::reinterpret_borrow<py::object>(hi);
    return py::reinterpret_borrow<py::object>(v);
}

// Each component may be any real number. When sc::hsv_to_rgb reports it cannot convert, the
// ValueError carries the same text Python gives for int(float('nan')).
py::tuple hsv_to_rgb_py(py::handle h, py::handle s, py::handle v) {
    const double hh = real_arg(h), ss = real_arg(s), vv = real_arg(v);
    double rgb[3];
    if (!sc::hsv_to_rgb(hh, ss, vv, rgb)) {
        PyErr_SetString(PyExc_ValueError, "cannot convert float NaN to integer");
        throw py::error_already_set();
    }
    return py::make_tuple(rgb[0], rgb[1], rgb[2]);
}

// Builds a new Segment record from 64-bit bounds converted back to Python ints.
py::object make_segment(long long a, long long b, py::handle label) {
    return N->Segment(py::int_(a), py::int_(b), label);
}

// Python segments as core segments; labels[i] is segment i's label.
void read_segments(py::handle segs, std::vector<sc::Seg>& out, std::vector<py::object>& objs,
                   std::vector<py::object>& labels) {
    // Uses the list macros, so segs must be a list. Every caller checks for an exact list or
    // passes the annotator's _segments.
    const Py_ssize_t n = PyList_GET_SIZE(segs.ptr());
    out.reserve(static_cast<size_t>(n));
    objs.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object s = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(segs.ptr(), i));
        const long long a = index_value(attr(s, N->start));
        const long long b = index_value(attr(s, N->end));
        labels.push_back(attr(s, N->label));
        // The Seg keeps the index of its label in labels and its position in the list (origin), so
        // build_segments can return the original object for any segment the core left unchanged.
        out.push_back(sc::Seg{a, b, static_cast<int>(labels.size() - 1), static_cast<long>(i)});
        objs.push_back(s);
    }
}

// A non-negative origin reuses the original Segment object, keeping identity and avoiding a new
// record. A negative origin marks a segment the core produced, built from its bounds and the label
// at its label index.
py::list build_segments(const std::vector<sc::Seg>& segs, const std::vector<py::object>& objs,
                        const std::vector<py::object>& labels) {
    py::list out;
    for (const sc::Seg& s : segs) {
        if (s.origin >= 0) out.append(objs[static_cast<size_t>(s.origin)]);
        else out.append(make_segment(s.start, s.end, labels[static_cast<size_t>(s.label)]));
    }
    return out;
}

// Reads the list, lets the core merge neighbours whose labels compare equal through Python ==, and
// rebuilds the result, reusing untouched Segment objects.
py::list merge_adjacent_py(py::handle segs) {
    cm::require_exact(segs, &PyList_Type, "segs");
    std::vector<sc::Seg> in;
    std::vector<py::object> objs, labels;
    read_segments(segs, in, objs, labels);
    // The core sees labels only as indices and asks this lambda whether two are equal, so Python
    // == decides equality, with its exceptions passing through.
    auto eq = [&](int a, int b) { return py_eq(labels[static_cast<size_t>(a)], labels[static_cast<size_t>(b)]); };
    return build_segments(sc::merge_adjacent(in, eq), objs, labels);
}

// The core of set_label_for_range and _apply_label. It checks exact types, clamps the range to [0,
// n], and lets the core split and merge the segments.
py::object apply_label(py::handle segs, py::handle start, py::handle end, py::handle label, py::handle n) {
    cm::require_exact(segs, &PyList_Type, "segs");
    cm::require_exact(start, &PyLong_Type, "start");
    cm::require_exact(end, &PyLong_Type, "end");
    cm::require_exact(n, &PyLong_Type, "n");
    const long long nn = index_value(n);
    // No samples means no segments, whatever segs held.
    if (nn <= 0) return py::list();
    // Example: n=10, start=-3, end=4 gives a=0, b=4; start=12, end=20 gives a=b=10, which is
    // empty.
    const long long a = sc::clamp_int(index_value(start), 0, nn), b = sc::clamp_int(index_value(end), 0, nn);
    // An empty or inverted range returns the same list object, so the annotator's segment list and
    // the segment view cached for it stay as they are.
    if (b <= a) return py::reinterpret_borrow<py::object>(segs);
    std::vector<sc::Seg> in, out;
    std::vector<py::object> objs, labels;
    read_segments(segs, in, objs, labels);
    // The new label is appended after the labels of the existing segments, and the core refers to
    // it by that last index.
    labels.push_back(py::reinterpret_borrow<py::object>(label));
    auto eq = [&](int x, int y) { return py_eq(labels[static_cast<size_t>(x)], labels[static_cast<size_t>(y)]); };
    sc::apply_label(in, a, b, static_cast<int>(labels.size() - 1), nn, eq, out);
    return build_segments(out, objs, labels);
}

// The Python entry point _apply_label. cm::parse_args returns the five values in the order
// declared, and that order is passed on unchanged.
py::object apply_label_py(py::args args, py::kwargs kwargs) {
    auto a = cm::parse_args("_apply_label", args, kwargs, {{"segs", {}}},
                            {{"start", {}}, {"end", {}}, {"label", {}}, {"n", {}}});
    return apply_label(a[0], a[1], a[2], a[3], a[4]);
}

// Linear scan for the first segment with start <= idx < end, counting positions as it iterates, so
// any iterable of objects with start and end works. Example: [0,4) and [4,10) with idx 4 give 1.
// An idx outside every segment gives None.
py::object find_segment_idx(py::handle segs, py::handle idx) {
    cm::require_exact(idx, &PyLong_Type, "idx");
    py::object it = cm::steal_or_throw(PyObject_GetIter(segs.ptr()));
    Py_ssize_t pos = 0;
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object s = py::reinterpret_steal<py::object>(raw);
        if (py_cmp(attr(s, N->start), idx, Py_LE) && py_cmp(attr(s, N->end), idx, Py_GT)) return py::int_(pos);
        ++pos;
    }
    // PyIter_Next returns null both at the end and on error; only a pending error tells them
    // apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Data and labelling API
//-----------------------------------------------------------------------------

namespace {

// Builds a list of m fresh floats read every stride doubles from p. The stride lets a
// column-strided buffer row be read without copying it first.
py::list float_row(const double* p, size_t m, size_t stride) {
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(m));
    if (!l) throw py::error_already_set();
    py::list row = py::reinterpret_steal<py::list>(l);
    for (size_t j = 0; j < m; ++j) {
        PyObject* f = PyFloat_FromDouble(p[j * stride]);
        if (!f) throw py::error_already_set();
        // PyList_SET_ITEM takes over the new float's reference. If a later float fails, row's
        // destructor releases the list, and the slots still empty are skipped when it is freed.
        PyList_SET_ITEM(l, static_cast<Py_ssize_t>(j), f);
    }
    return row;
}

struct YRange {
    // Starts inverted so the first value sets both bounds. A NaN fails both comparisons, so NaN
    // samples never move the range, and all-NaN data leaves it inverted.
    double lo = INFINITY, hi = -INFINITY;
    void see(double v) {
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
};

// Rows are samples and columns series. Past a few thousand series nothing useful can be drawn
// (each is one line and one cache array), and such a count mostly means a channels x samples
// array given untransposed: refused before the values are copied.
constexpr size_t kMaxSeries = 4096;

// Raised before any values are converted, with the shape as it was given, so the message shows
// which axis was too long.
[[noreturn]] void too_many_series(size_t n, size_t m) {
    throw py::value_error("data_2d has shape (" + std::to_string(n) + ", " + std::to_string(m) +
                          "): rows are samples and columns are series, and at most " +
                          std::to_string(kMaxSeries) + " series can be shown");
}

// A 2-D float64 buffer (a numpy array) read in place: same values as float() of each item.
bool rows_from_buffer(py::handle data, py::list& rows, size_t& n, size_t& m, YRange& yr) {
    // Returns false whenever the fast path does not apply. set_data then reads the same object by
    // iteration, so a rejected buffer is never an error in itself.
    if (!PyObject_CheckBuffer(data.ptr())) return false;
    Py_buffer view;
    // PyBUF_RECORDS_RO asks for the format and strides. An exporter that cannot provide them
    // raises, and the error is cleared because the iteration path will try again.
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return false;
    }
    auto release = at_exit([&] { PyBuffer_Release(&view); });
    // The buffer protocol takes an absent format to mean unsigned bytes, which fails the "d" test
    // below.
    const char* f = view.format ? view.format : "B";
    // A byte-order prefix of native, standard or little-endian is dropped before the comparison,
    // so "<d" and "=d" count as plain "d".
    if (*f == '<' || *f == '=' || *f == '@') ++f;
    // Only 2-D float64 with non-negative strides that are whole multiples of 8 is read in place.
    // float32, integer, reversed or oddly strided arrays take the iteration path, where each item
    // goes through float().
    if (view.ndim != 2 || std::strcmp(f, "d") != 0 || view.itemsize != 8 || !view.strides ||
        view.strides[0] % 8 != 0 || view.strides[1] % 8 != 0 || view.strides[0] < 0 || view.strides[1] < 0)
        return false;
    n = static_cast<size_t>(view.shape[0]);
    // An empty array gives m=0 whatever its second dimension. Example: shape (0, 5) gives n=0,
    // m=0, and no default names are made.
    m = n > 0 ? static_cast<size_t>(view.shape[1]) : 0;  // the width of the first row
    if (m > kMaxSeries) too_many_series(n, m);
    // Byte strides are turned into element strides. Example: a column-major (1000, 3) float64
    // array has strides (8, 8000), so rs=1 and cs=1000.
    const size_t rs = static_cast<size_t>(view.strides[0] / 8), cs = static_cast<size_t>(view.strides[1] / 8);
    const double* base = static_cast<const double*>(view.buf);
    for (size_t i = 0; i < n; ++i) {
        const double* p = base + i * rs;
        for (size_t j = 0; j < m; ++j) yr.see(p[j * cs]);
        rows.append(float_row(p, m, cs));
    }
    return true;
}

// Reads any iterable of iterables row by row. A row whose length differs from the first only sets
// ragged, and the caller raises the error.
void rows_from_iterables(py::handle data, py::list& rows, size_t& n, size_t& m, YRange& yr, bool& ragged) {
    py::object it = cm::steal_or_throw(PyObject_GetIter(data.ptr()));
    std::vector<double> vals;
    n = 0;
    m = 0;
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object row = py::reinterpret_steal<py::object>(raw);
        py::object rit = cm::steal_or_throw(PyObject_GetIter(row.ptr()));
        vals.clear();
        size_t wide = 0;  // items of a first row past kMaxSeries: counted, not converted
        while (PyObject* v = PyIter_Next(rit.ptr())) {
            py::object keep = py::reinterpret_steal<py::object>(v);
            // Only the first row is capped, because m is not yet known while it is read. A later
            // row longer than m is fully converted and then marks the data ragged.
            if (n == 0 && vals.size() == kMaxSeries) ++wide;
            else vals.push_back(to_float(keep));
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        // Example: a first row of 5000 items keeps 4096 values and counts wide=904, so the message
        // reports 5000 series and the row count found by draining the outer iterator.
        if (wide > 0) {
            size_t rows_seen = 1;  // the remaining rows are counted for the message, not read
            while (PyObject* r = PyIter_Next(it.ptr())) {
                Py_DECREF(r);
                ++rows_seen;
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            too_many_series(rows_seen, kMaxSeries + wide);
        }
        // The first row fixes m. An empty iterable leaves n=m=0, and set_data then stores no
        // segments.
        if (n == 0) m = vals.size();
        else if (vals.size() != m) ragged = true;
        for (double v : vals) yr.see(v);
        rows.append(float_row(vals.data(), vals.size(), 1));
        ++n;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// Calls the container's own clear(), so the same dict or set object is emptied rather than
// replaced.
void clear_container(py::handle self, const py::object& name) { attr(attr(self, name), py::str("clear"))(); }

void set_data(py::args args, py::kwargs kwargs) {
    auto a = cm::parse_args("set_data", args, kwargs, {{"data_2d", {}}}, {{"series_names", py::none()}}, 1);
    py::handle self = args[0];
    py::list rows;
    size_t n = 0, m = 0;
    YRange yr;
    bool ragged = false;
    // The buffer path is tried first. The reset lets the iteration path start from an empty list
    // and a fresh range whatever the failed attempt left.
    if (!rows_from_buffer(a[0], rows, n, m, yr)) {
        rows = py::list();
        yr = YRange();
        rows_from_iterables(a[0], rows, n, m, yr, ragged);
    }
    // The ragged and series-name checks raise before any attribute is written, so a refused call
    // leaves the previous data, segments and view in place.
    if (ragged) {
        PyErr_SetString(PyExc_ValueError, "data_2d must be rectangular (all rows same length)");
        throw py::error_already_set();
    }
    py::list names;
    if (!a[1].is_none()) {
        py::list given = cm::new_list(a[1]);
        if (given.size() != m) {
            std::string msg = "series_names length mismatch: expected " + std::to_string(m) + ", got " +
                              std::to_string(given.size());
            throw py::value_error(msg);
        }
        // Each given name goes through to_str, so non-string names are stored as text.
        for (py::handle h : given) names.append(to_str(h));
    } else {
        // Default names are the column numbers as strings: "0", "1" and so on.
        for (size_t j = 0; j < m; ++j) names.append(py::str(std::to_string(j)));
    }
    set_attr(self, N->data_rows, rows);
    set_attr(self, N->n, py::int_(n));
    set_attr(self, N->m, py::int_(m));
    set_attr(self, N->series_names, names);
    py::list segs;
    // A fresh labelling is one segment [0, n) under default_label. With no samples the list stays
    // empty.
    if (n > 0) segs.append(make_segment(0, static_cast<long long>(n), attr(self, N->default_label)));
    set_attr(self, N->segments, segs);
    set_attr(self, N->cursor_idx, py::int_(0));
    set_attr(self, N->active_range, py::none());
    // Label colours and the hues they used are forgotten, so the new data starts with an empty
    // palette.
    clear_container(self, N->label_color);
    clear_container(self, N->used_hues);
    set_attr(self, N->view_xmin, py::float_(0.0));
    // The x window covers every sample. With no data it is [0, 1], so the window never has zero
    // width.
    set_attr(self, N->view_xmax, py::float_(n > 0 ? static_cast<double>(n) : 1.0));
    double ymin, ymax;
    // seen is false when no finite or infinite value was found (no samples, no series, or only
    // NaN), and sc::fit_view_y then chooses the y window without them.
    const bool seen = n > 0 && m > 0 && yr.lo != INFINITY && yr.hi != -INFINITY;
    sc::fit_view_y(seen, yr.lo, yr.hi, ymin, ymax);
    set_attr(self, N->view_ymin, py::float_(ymin));
    set_attr(self, N->view_ymax, py::float_(ymax));
    // Marks the plot for rebuilding: ensure_cache builds _x and _ys on the next draw, and
    // sync_series then sees new series objects.
    set_attr(self, N->y_auto_fixed, py::bool_(true));
    set_attr(self, N->cache_dirty, py::bool_(true));
}

py::int_ current_cursor(py::handle self) { return to_int(attr(self, N->cursor_idx)); }
py::object active_range(py::handle self) { return attr(self, N->active_range); }

// Returns the Segment whose start and end equal the active range exactly. A range that splits or
// spans segments, as a right drag can make, gives None.
py::object active_segment(py::handle self) {
    py::object r = attr(self, N->active_range);
    if (r.is_none()) return py::none();
    auto ab = unpack_exact(r, 2);
    py::object it = cm::steal_or_throw(PyObject_GetIter(attr(self, N->segments).ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object s = py::reinterpret_steal<py::object>(raw);
        if (py_eq(attr(s, N->start), ab[0]) && py_eq(attr(s, N->end), ab[1])) return s;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
}

// Turns the segments into (start, end, label) tuples that hold the records' own bound and label
// objects.
py::list get_segments_of(py::handle segs) {
    py::list out;
    py::object it = cm::steal_or_throw(PyObject_GetIter(segs.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object s = py::reinterpret_steal<py::object>(raw);
        out.append(py::make_tuple(attr(s, N->start), attr(s, N->end), attr(s, N->label)));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

py::list get_segments(py::handle self) { return get_segments_of(attr(self, N->segments)); }

// Distinct labels (the first of equal ones), sorted by (type name, text), code point order.
py::list labels_of(py::handle segs) {
    // Labels are deduplicated by set membership, so labels must be hashable: PySet_Contains raises
    // TypeError for an unhashable one. Equal values that hash alike count once, as with 1, 1.0 and
    // True, and the first one met is kept.
    py::object seen = cm::steal_or_throw(PySet_New(nullptr));
    struct Entry {
        std::string type, text;
        py::object label;
    };
    std::vector<Entry> entries;
    py::object it = cm::steal_or_throw(PyObject_GetIter(segs.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object s = py::reinterpret_steal<py::object>(raw);
        py::object label = attr(s, N->label);
        int has = PySet_Contains(seen.ptr(), label.ptr());
        if (has < 0) throw py::error_already_set();
        if (has) continue;
        if (PySet_Add(seen.ptr(), label.ptr()) < 0) throw py::error_already_set();
        // The type string taken here from tp_name is replaced below by the type's __name__. Only
        // the text, from to_str, is kept as is.
        entries.push_back({Py_TYPE(label.ptr())->tp_name, std::string(utf8(to_str(label))), label});
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    for (Entry& e : entries) {
        // tp_name of a heap type is its bare name; of a static one it may carry the module.
        py::str tn = py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(e.label.ptr())).attr("__name__");
        e.type = std::string(utf8(tn));
    }
    // The sort is stable, so labels with the same type name and text keep the order they were
    // first met. Example: labels "b", 2, "a" sort as 2 (int), "a", "b" (str). Text compares as
    // text, so 10 sorts before 9.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.type != b.type) return a.type < b.type;
        return a.text < b.text;  // UTF-8 byte order is code point order
    });
    py::list out;
    for (Entry& e : entries) out.append(e.label);
    return out;
}

py::list get_labels(py::handle self) { return labels_of(attr(self, N->segments)); }

// start and end must be exact ints. They and the current _n go to apply_label, and its result
// becomes the new segment list, which is the same list object when the clamped range is empty.
void set_label_for_range(py::handle self, py::handle start, py::handle end, py::handle label) {
    cm::require_exact(start, &PyLong_Type, "start");
    cm::require_exact(end, &PyLong_Type, "end");
    py::object n = to_int(attr(self, N->n));
    set_attr(self, N->segments, apply_label(attr(self, N->segments), start, end, label, n));
}

// Relabels exactly the selected range. With no selection nothing changes.
void set_active_label(py::handle self, py::handle label) {
    py::object r = attr(self, N->active_range);
    if (r.is_none()) return;
    auto ab = unpack_exact(r, 2);
    set_label_for_range(self, ab[0], ab[1], label);
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Series cache and colours
//-----------------------------------------------------------------------------

namespace {

// True only when the imgui module's DoubleList is the very class registered for
// binding::DoubleList. In that case column vectors are moved into it natively rather than passed
// through a Python list.
bool is_binding_double_list(py::handle cls) {
    py::handle t = py::detail::get_type_handle(typeid(binding::DoubleList), false);
    return t && t.ptr() == cls.ptr();
}

// Rebuilds _x and _ys from _data_rows only when _cache_dirty is set, so an idle frame does no
// conversion.
void ensure_cache(py::handle self, py::handle imgui) {
    if (!truth(attr(self, N->cache_dirty))) return;
    const long long n = to_int64(attr(self, N->n));
    const long long m = to_int64(attr(self, N->m));
    py::object dl = attr(imgui, N->DoubleList);
    const bool native = is_binding_double_list(dl);
    // Natively the vector is moved into a new DoubleList. Otherwise the class is called with a
    // Python list of the values.
    auto make = [&](std::vector<double>&& v) -> py::object {
        if (native) return py::cast(binding::DoubleList{std::move(v)});
        return dl(py::cast(v));
    };
    // _x holds the sample indices 0 to n-1 as doubles.
    std::vector<double> xs(static_cast<size_t>(std::max(0LL, n)));
    for (size_t i = 0; i < xs.size(); ++i) xs[i] = static_cast<double>(i);
    py::object x = make(std::move(xs));
    py::object rows = attr(self, N->data_rows);
    std::vector<PyObject*> row_ptrs;
    std::vector<py::object> keep;
    row_ptrs.reserve(static_cast<size_t>(std::max(0LL, n)));
    for (long long i = 0; i < n; ++i) {
        keep.push_back(cm::get_item(rows, static_cast<Py_ssize_t>(i)));
        // PySequence_Fast gives a list or tuple whose item array can be read directly. keep holds
        // that object, so the raw pointers in row_ptrs stay valid.
        PyObject* fast = PySequence_Fast(keep.back().ptr(), "data rows must be sequences");
        if (!fast) throw py::error_already_set();
        keep.back() = py::reinterpret_steal<py::object>(fast);
        row_ptrs.push_back(fast);
    }
    // One pass over the rows fills every column (rows are read once, in order).
    std::vector<std::vector<double>> cols(static_cast<size_t>(std::max(0LL, m)),
                                          std::vector<double>(static_cast<size_t>(std::max(0LL, n))));
    for (long long i = 0; i < n; ++i) {
        PyObject* row = row_ptrs[static_cast<size_t>(i)];
        // A row shorter than m raises IndexError. Items past m in a longer row are ignored.
        if (m > PySequence_Fast_GET_SIZE(row)) {
            PyErr_SetString(PyExc_IndexError, "list index out of range");
            throw py::error_already_set();
        }
        PyObject** items = PySequence_Fast_ITEMS(row);
        for (long long j = 0; j < m; ++j) {
            PyObject* v = items[j];
            // Exact floats are read straight from the object, and anything else goes through
            // to_float.
            cols[static_cast<size_t>(j)][static_cast<size_t>(i)] = PyFloat_CheckExact(v) ? PyFloat_AS_DOUBLE(v) : to_float(v);
        }
    }
    py::list ys;
    for (auto& col : cols) ys.append(make(std::move(col)));
    // Both arrays change together, and only once both are built: a failed build leaves the
    // old pair in place and is tried again on the next frame.
    set_attr(self, N->x, x);
    set_attr(self, N->ys, ys);
    set_attr(self, N->cache_dirty, py::bool_(false));
}

py::object vec4(py::handle imgui, double r, double g, double b, double a) {
    return attr(imgui, N->Vec4)(r, g, b, a);
}

// The same colour series_color returns for an index (hue from sc::series_hue, saturation 0.65,
// value 0.95, opaque) as an ImVec4, with no Python object built.
ImVec4 series_rgba(long long idx) {
    double rgb[3];
    sc::hsv_to_rgb(sc::series_hue(idx), 0.65, 0.95, rgb);
    return ImVec4((float)rgb[0], (float)rgb[1], (float)rgb[2], 1.0f);
}

// self is not used. idx must be an exact int and is read as 64 bits.
py::object series_color(py::handle self, py::handle imgui, py::handle idx) {
    (void)self;
    cm::require_exact(idx, &PyLong_Type, "idx");
    double rgb[3];
    sc::hsv_to_rgb(sc::series_hue(to_int64(idx)), 0.65, 0.95, rgb);
    return vec4(imgui, rgb[0], rgb[1], rgb[2], 1.0);
}

// Unpacks default_bg into exactly four floats with Python's tuple-unpacking messages. Example:
// three items raise "need more than 3 values to unpack"; the "%.1s" prints the "s" only when the
// count is not 1.
std::array<double, 4> default_bg_of(py::handle self) {
    py::object bg = attr(self, N->default_bg);
    std::vector<py::object> parts;
    py::object it = cm::steal_or_throw(PyObject_GetIter(bg.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        // Stops at the fifth item and raises without reading the rest of the iterable.
        if (parts.size() == 4) {
            Py_DECREF(raw);
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)4);
            throw py::error_already_set();
        }
        parts.push_back(py::reinterpret_steal<py::object>(raw));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (parts.size() < 4) {
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", (Py_ssize_t)parts.size(),
                     parts.size() == 1 ? "" : "s");
        throw py::error_already_set();
    }
    return {to_float(parts[0]), to_float(parts[1]), to_float(parts[2]), to_float(parts[3])};
}

bool is_default_label(py::handle self, py::handle label) { return py_eq(label, attr(self, N->default_label)); }

// The default label always uses default_bg, alpha included. Any other label keeps the colour
// stored for it in _label_color, so legend edits persist. The first time a label is seen, a hue is
// picked from a hash of its type name and text and then stored.
py::object color_for_label(py::handle self, py::handle imgui, py::handle label) {
    if (is_default_label(self, label)) {
        auto c = default_bg_of(self);
        return vec4(imgui, c[0], c[1], c[2], c[3]);
    }
    py::object colors = attr(self, N->label_color);
    int has = PySequence_Contains(colors.ptr(), label.ptr());
    if (has < 0) throw py::error_already_set();
    if (has) return cm::steal_or_throw(PyObject_GetItem(colors.ptr(), label.ptr()));
    py::str tn = py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(label.ptr())).attr("__name__");
    // Bytes of the text as written, lone surrogates included, so any label has a colour.
    auto bytes_of = [](py::handle s) {
        return cm::steal_or_throw<py::bytes>(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    };
    py::bytes tb = bytes_of(tn), xb = bytes_of(to_str(label));
    const uint64_t h = sc::stable_label_hash(std::string_view(PyBytes_AS_STRING(tb.ptr()), PyBytes_GET_SIZE(tb.ptr())),
                                             std::string_view(PyBytes_AS_STRING(xb.ptr()), PyBytes_GET_SIZE(xb.ptr())));
    py::object used = attr(self, N->used_hues);
    // sc::pick_hue receives the low 32 bits of the hash and a test that reports whether a hue is
    // already in _used_hues.
    const int hue = sc::pick_hue(static_cast<uint32_t>(h & 0xFFFFFFFFu), [&](int v) {
        py::int_ hv(v);
        int r = PySequence_Contains(used.ptr(), hv.ptr());
        if (r < 0) throw py::error_already_set();
        return r != 0;
    });
    // The hue is recorded as used, and _used_hues is cleared only by set_data.
    attr(used, py::str("add"))(py::int_(hue));
    double rgb[3];
    // The hue is taken in degrees, so 90 becomes 0.25 on the unit scale, with saturation 0.8 and
    // value 0.95.
    sc::hsv_to_rgb(hue / 360.0, 0.8, 0.95, rgb);
    py::object c = vec4(imgui, rgb[0], rgb[1], rgb[2], 1.0);
    if (PyObject_SetItem(colors.ptr(), label.ptr(), c.ptr()) < 0) throw py::error_already_set();
    return c;
}

// x, y, z, w of a colour value: the binding's Vec4 read directly, anything else by attribute.
ImVec4 rgba_of(py::handle c) {
    if (py::isinstance<ImVec4>(c)) return c.cast<ImVec4>();
    return ImVec4((float)to_float(c.attr("x")), (float)to_float(c.attr("y")), (float)to_float(c.attr("z")),
                  (float)to_float(c.attr("w")));
}

// A segment's tint is its label colour's RGB with segment_bg_alpha. An edit to the label colour in
// the legend therefore also changes its segments' tint. The default label uses default_bg
// unchanged.
py::object bg_tint_for_label(py::handle self, py::handle imgui, py::handle label) {
    if (is_default_label(self, label)) {
        auto c = default_bg_of(self);
        return vec4(imgui, c[0], c[1], c[2], c[3]);
    }
    py::object c = color_for_label(self, imgui, label);
    return vec4(imgui, to_float(c.attr("x")), to_float(c.attr("y")), to_float(c.attr("z")),
                to_float(attr(self, N->segment_bg_alpha)));
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] View window and mouse geometry
//-----------------------------------------------------------------------------

namespace {

// Natively, as the binding's GetMousePos and PixelsToPlot would be called: they refuse in the
// same way without a context (or a plot).
bool mouse_in(py::handle pos, py::handle size) {
    quiltra::binding::need_context();
    const ImVec2 mp = ImGui::GetMousePos();
    const double mx = mp.x, my = mp.y;
    const double x0 = to_float(pos.attr("x")), y0 = to_float(pos.attr("y"));
    const double x1 = x0 + to_float(size.attr("x")), y1 = y0 + to_float(size.attr("y"));
    // The edges count as inside, on all four sides.
    return x0 <= mx && mx <= x1 && y0 <= my && my <= y1;
}

// self and imgui are unused; they are kept so the signature matches the Python method
// _mouse_in_rect and _mouse_in_plot.
bool mouse_in_rect(py::handle self, py::handle imgui, py::handle pos, py::handle size) {
    (void)self, (void)imgui;
    return mouse_in(pos, size);
}

py::object mouse_plot_pos(py::handle self, py::handle imgui, py::handle implot) {
    (void)self, (void)imgui, (void)implot;
    quiltra::binding::need_plot();
    const ImVec2 mp = ImGui::GetMousePos();
    // need_plot runs first, so the conversion only happens between BeginPlot and EndPlot.
    return py::cast(ImPlot::PixelsToPlot(mp.x, mp.y));
}

// Reads the x window and _n as floats, lets sc::clamp_view_x adjust them, and writes both back,
// even when nothing changed.
void clamp_view_x(py::handle self) {
    const double n = to_float(attr(self, N->n));
    double a = to_float(attr(self, N->view_xmin)), b = to_float(attr(self, N->view_xmax));
    sc::clamp_view_x(n, a, b);
    set_attr(self, N->view_xmin, py::float_(a));
    set_attr(self, N->view_xmax, py::float_(b));
}

void zoom_x(py::handle self, double mouse, double wheel) {
    // A zero wheel returns before any attribute is read or written.
    if (wheel == 0.0) return;
    double a = to_float(attr(self, N->view_xmin)), b = to_float(attr(self, N->view_xmax));
    const double n = to_float(attr(self, N->n));
    sc::zoom_view_x(n, mouse, wheel, a, b);
    set_attr(self, N->view_xmin, py::float_(a));
    set_attr(self, N->view_xmax, py::float_(b));
}

void zoom_y(py::handle self, double mouse, double wheel) {
    if (wheel == 0.0) return;
    double a = to_float(attr(self, N->view_ymin)), b = to_float(attr(self, N->view_ymax));
    // When the core refuses the zoom, both y attributes keep their old values.
    if (!sc::zoom_view_y(mouse, wheel, a, b)) return;
    set_attr(self, N->view_ymin, py::float_(a));
    set_attr(self, N->view_ymax, py::float_(b));
}

// args[0] is self. parse_args validates the rest under the name _zoom_view_x, and both values are
// converted to floats before zooming.
void zoom_view_x_py(py::args args, py::kwargs kwargs) {
    auto a = cm::parse_args("_zoom_view_x", args, kwargs, {}, {{"mouse_x", {}}, {"wheel", {}}}, 1);
    const double mouse = real_arg(a[0]), wheel = real_arg(a[1]);
    zoom_x(args[0], mouse, wheel);
}

void zoom_view_y_py(py::args args, py::kwargs kwargs) {
    auto a = cm::parse_args("_zoom_view_y", args, kwargs, {}, {{"mouse_y", {}}, {"wheel", {}}}, 1);
    const double mouse = real_arg(a[0]), wheel = real_arg(a[1]);
    zoom_y(args[0], mouse, wheel);
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Legend panel
//-----------------------------------------------------------------------------

namespace {

// The segment list as the drawing code needs it, rebuilt only when the list object changes.
SegmentsView& segments_view(py::handle self) {
    Cache& c = cache_of(self);
    SegmentsView& v = c.segs;
    py::object segs = attr(self, N->segments);
    const Py_ssize_t len = PyObject_Length(segs.ptr());
    if (len < 0) throw py::error_already_set();
    // The view is reused while the annotator holds the same list object with the same length.
    // Labelling always installs a new list, and the length catches appends made in place.
    if (v.list && v.list.ptr() == segs.ptr() && v.len == static_cast<size_t>(len)) return v;
    SegmentsView fresh;
    fresh.list = segs;
    fresh.len = static_cast<size_t>(len);
    fresh.tuples = get_segments_of(segs);
    for (py::handle t : fresh.tuples) {
        py::tuple tt = py::reinterpret_borrow<py::tuple>(t);
        fresh.start.push_back(index_value(tt[0]));
        fresh.end.push_back(index_value(tt[1]));
        fresh.labels.push_back(tt[2]);
        const size_t k = fresh.start.size();
        // Only starts are checked here. draw_tints checks separately that the ends are sorted
        // before it binary-searches them.
        if (k > 1 && fresh.start[k - 1] < fresh.start[k - 2]) fresh.sorted = false;
    }
    // Sorting the labels here means the legend sorts only when the list changes, not every frame.
    fresh.sorted_labels = labels_of(segs);
    // The fresh view replaces the old one only once it is fully built. An exception part way
    // leaves the previous view in place.
    v = std::move(fresh);
    return v;
}

// Pushes the ID from a begin-end range, so the text needs no terminator and embedded NULs are
// hashed too.
void id_scope_text(const std::string& s) { ImGui::PushID(s.data(), s.data() + s.size()); }

void render_legend(py::handle self, py::handle ctx) {
    py::object imgui = attr(ctx, N->imgui);
    // The cursor line shows _cursor_idx as an int's text.
    std::string line = "cursor: " + std::string(utf8(to_str(to_int(attr(self, N->cursor_idx)))));
    disabled_text(line);
    py::object r = attr(self, N->active_range);
    if (r.is_none()) {
        disabled_text("active: (-, -)");
    } else {
        auto ab = unpack_exact(r, 2);
        line = "active: (" + std::string(utf8(to_str(to_int(ab[0])))) + ", " +
               std::string(utf8(to_str(to_int(ab[1])))) + ")";
        disabled_text(line);
    }
    disabled_text("Labels:");
    ImGui::Separator();
    // The labels come from the cached segment view, sorted, with duplicates removed.
    py::object labels = segments_view(self).sorted_labels;
    if (PyList_GET_SIZE(labels.ptr()) == 0) {
        disabled_text("(no labels)");
        return;
    }
    // When BeginTable returns false nothing was begun, so there is nothing to end. The guard below
    // is created only after a successful begin.
    if (!ImGui::BeginTable("##labels_table", 2,
                           ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerV))
        return;
    auto table = at_exit([] { ImGui::EndTable(); });
    ImGui::TableSetupColumn("Label", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, 42.0f);
    for (py::handle label : py::reinterpret_borrow<py::list>(labels)) {
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        py::str text = to_str(label);
        std::string_view tv = utf8(text);
        ImGui::TextUnformatted(tv.data(), tv.data() + tv.size());
        ImGui::TableSetColumnIndex(1);
        py::str tn = py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(label.ptr())).attr("__name__");
        py::str formatted = cm::steal_or_throw<py::str>(PyObject_Format(label.ptr(), N->empty.ptr()));
        // The ID combines the type name and format(label, ""), so labels with the same text but
        // different types get distinct widgets. Example: 1 and "1" give "label_color:int:1" and
        // "label_color:str:1".
        id_scope_text("label_color:" + std::string(utf8(tn)) + ":" + std::string(utf8(formatted)));
        auto id = at_exit([] { ImGui::PopID(); });
        // The default label edits default_bg, alpha included. The others edit RGB only and are
        // stored opaque, because the tint takes its alpha from segment_bg_alpha.
        if (is_default_label(self, label)) {
            auto c = default_bg_of(self);
            float col[4] = {(float)c[0], (float)c[1], (float)c[2], (float)c[3]};
            if (ImGui::ColorEdit4("##color", col,
                                  ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_NoLabel |
                                      ImGuiColorEditFlags_NoTooltip | ImGuiColorEditFlags_AlphaBar)) {
                set_attr(self, N->default_bg, py::make_tuple((double)col[0], (double)col[1], (double)col[2], (double)col[3]));
                request_redraw(ctx);
            }
        } else {
            ImVec4 c = rgba_of(color_for_label(self, imgui, label));
            float col[3] = {c.x, c.y, c.z};
            if (ImGui::ColorEdit3("##color", col,
                                  ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_NoLabel |
                                      ImGuiColorEditFlags_NoTooltip)) {
                py::object edited = vec4(imgui, col[0], col[1], col[2], 1.0);
                // The edited colour goes straight into _label_color, where color_for_label and the
                // tint for this label's segments find it on the next frame.
                if (PyObject_SetItem(attr(self, N->label_color).ptr(), label.ptr(), edited.ptr()) < 0)
                    throw py::error_already_set();
                request_redraw(ctx);
            }
        }
    }
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Plot panel and input
//-----------------------------------------------------------------------------

namespace {

// The series as drawn: their values in place when they are the binding's DoubleLists, with a
// min/max pyramid each, rebuilt only when _ys or one of its items is replaced.
void sync_series(Cache& c, py::handle ys) {
    // Compares the _ys list and each item by identity. ensure_cache installs new objects on every
    // rebuild, so a rebuild always makes the series decode again.
    const Py_ssize_t m = PyObject_Length(ys.ptr());
    if (m < 0) throw py::error_already_set();
    bool same = c.ys_list && c.ys_list.ptr() == ys.ptr() && c.ys_items.size() == static_cast<size_t>(m);
    std::vector<py::object> items;
    items.reserve(static_cast<size_t>(m));
    for (Py_ssize_t j = 0; j < m; ++j) {
        items.push_back(cm::get_item(ys, j));
        if (same && items.back().ptr() != c.ys_items[static_cast<size_t>(j)].ptr()) same = false;
    }
    if (same) return;
    c.ys_list = py::reinterpret_borrow<py::object>(ys);
    c.ys_items = items;
    // Replacing the series drops their pyramids and decimations. dec_w = -1 in each new entry
    // forces a fresh decimation.
    c.series.clear();
    for (py::object& it : items) {
        auto s = std::make_unique<SeriesDraw>();
        s->src = it;
        // A DoubleList is read in place through a pointer to its values. src holds the object so
        // that memory stays alive.
        if (py::isinstance<binding::DoubleList>(it)) {
            const auto& l = it.cast<const binding::DoubleList&>();
            s->y = l.data.data();
            s->n = l.data.size();
        } else {
            // Any other sequence is copied once into own, through to_float for every item.
            py::object fast = cm::steal_or_throw(PySequence_Fast(it.ptr(), "series must be sequences"));
            const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
            s->own.resize(static_cast<size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) s->own[static_cast<size_t>(i)] = to_float(PySequence_Fast_GET_ITEM(fast.ptr(), i));
            s->y = s->own.data();
            s->n = s->own.size();
        }
        // The min/max pyramid is built once per series set. Later windows reuse it through
        // decimate_indexed.
        s->pyr.build(s->y, s->n);
        c.series.push_back(std::move(s));
    }
}

void draw_series(SeriesDraw& s, const char* label, double x0, double x1, int width) {
    // Decimation runs again only when the window or the pixel width changes, so a still frame
    // replots the stored points.
    if (s.dec_w != width || s.dec_x0 != x0 || s.dec_x1 != x1) {
        dc::decimate_indexed(s.y, s.pyr, s.n, x0, x1, width, s.dec);
        s.dec_w = width;
        s.dec_x0 = x0;
        s.dec_x1 = x1;
    }
    const dc::Decimated& d = s.dec;
    // When decimate_indexed leaves the samples raw, the span [first, last) is plotted straight
    // from the series with x starting at first. Example: first=100, last=250 plots 150 points at x
    // 100 to 249. The count is capped because PlotLine takes an int.
    if (d.raw) {
        const size_t cnt = d.last - d.first;
        if (cnt == 0) return;
        ImPlot::PlotLine(label, s.y + d.first, (int)std::min<size_t>(cnt, INT_MAX), 1.0, (double)d.first,
                         ImPlotLineFlags_None, 0);
    } else {
        ImPlot::PlotLine(label, d.pts.xs.data(), d.pts.ys.data(), (int)d.pts.size(), ImPlotLineFlags_None, 0);
    }
}

// The sample under the mouse: Python's round() of its plot x, clamped to [0, n - 1]; false
// when the position is not a number (no mouse, or a degenerate view).
bool mouse_sample(long long n, long long& out) {
    // The mouse x in plot units under the current plot's axes.
    const ImVec2 mp = ImGui::GetMousePos();
    const double x = ImPlot::PixelsToPlot(mp.x, mp.y).x;
    if (std::isnan(x)) return false;
    // Halves round to the even neighbour, as Python's round() does: 2.5 gives 2 and 3.5 gives 4.
    const double r = sc::round_half_even(x);
    // Example with n=10: x=-0.4 gives 0, x=12.7 rounds to 13 and is clamped to 9, and x=4.5 gives
    // 4.
    if (r <= 0.0) out = 0;
    else if (r >= static_cast<double>(n - 1)) out = n - 1;
    else out = static_cast<long long>(r);
    return true;
}

// A colour option's items are the binding's Vec4 arguments as they are: what Vec4 takes is
// drawn, and what it refuses (three items among them) raises its own error.
ImU32 colour_option(py::handle self, py::handle imgui, const py::object& name) {
    py::tuple items = cm::steal_or_throw<py::tuple>(PySequence_Tuple(attr(self, name).ptr()));
    py::object vec4 = attr(imgui, N->Vec4);
    return ImGui::GetColorU32(rgba_of(cm::steal_or_throw(PyObject_Call(vec4.ptr(), items.ptr(), nullptr))));
}

// Segment tints: only segments that meet the view are drawn; labels seen in this frame keep
// their colour by identity, so a frame asks for each label's colour once.
void draw_tints(py::handle self, py::handle imgui, SegmentsView& v, double x0, double x1, double y_for_pix,
                float y0, float y1) {
    ImDrawList* dl = ImPlot::GetPlotDrawList();
    size_t i = 0, stop = v.start.size();
    if (v.sorted) {
        // lo is floor(x0) - 1, held above -9e18 so the conversion stays within long long range.
        // upper_bound finds the first segment whose end exceeds it. Example: x0=37.3 gives lo=36,
        // so segments ending at or before 36 are skipped.
        const long long lo = static_cast<long long>(std::max(-9.0e18, std::floor(x0))) - 1;
        i = static_cast<size_t>(std::upper_bound(v.end.begin(), v.end.end(), lo) - v.end.begin());
        // The binary search needs sorted ends. When they are not sorted, every segment is scanned
        // from the first.
        if (!std::is_sorted(v.end.begin(), v.end.end())) i = 0;
    }
    std::vector<std::pair<PyObject*, ImU32>> memo;
    for (; i < stop; ++i) {
        const long long a = v.start[i], b = v.end[i];
        // Empty or inverted segments draw nothing.
        if (b <= a) continue;
        // With sorted starts, once a segment starts more than one sample past the right edge, so
        // do all later ones.
        if (v.sorted && static_cast<double>(a) > x1 + 1.0) break;
        PyObject* lp = v.labels[i].ptr();
        ImU32 col = 0;
        bool found = false;
        // The memo is searched linearly by label identity. A frame meets few distinct labels, and
        // equal labels that are distinct objects are simply looked up twice.
        for (auto& e : memo)
            if (e.first == lp) {
                col = e.second;
                found = true;
                break;
            }
        if (!found) {
            col = ImGui::GetColorU32(rgba_of(bg_tint_for_label(self, imgui, v.labels[i])));
            memo.emplace_back(lp, col);
        }
        // Only the x pixel is used. The y passed in just has to be a valid plot coordinate.
        const float px0 = ImPlot::PlotToPixels((double)a, y_for_pix).x;
        const float px1 = ImPlot::PlotToPixels((double)b, y_for_pix).x;
        dl->AddRectFilled(ImVec2(px0, y0), ImVec2(px1, y1), col, 0.0f, 0);
    }
}

void render_plot(py::handle self, py::handle ctx) {
    py::object imgui = attr(ctx, N->imgui);
    py::object implot = attr(imgui, N->implot);
    (void)implot;
    const long long n = to_int64(attr(self, N->n));
    // Without samples there is nothing to plot, and no cache is built.
    if (n <= 0) {
        disabled_text("No data. Call SegmentAnnotator.set_data(...) first.");
        return;
    }
    ensure_cache(self, imgui);
    ImVec2 avail = ImGui::GetContentRegionAvail();
    // A non-finite or negative available size is passed to BeginPlot as 0.
    const float w = std::isfinite(avail.x) ? std::max(avail.x, 0.0f) : 0.0f;
    const float h = std::isfinite(avail.y) ? std::max(avail.y, 0.0f) : 0.0f;
    // The plot's own pan, zoom, menus and mouse read-out are turned off. All mouse handling below
    // works on the stored view instead.
    const int plot_flags = ImPlotFlags_NoInputs | ImPlotFlags_NoMenus | ImPlotFlags_NoMouseText;
    // The "##" prefix hides the title, and the key keeps two annotators' plots apart.
    std::string title = "##segplot_" + std::string(utf8(to_str(attr(self, N->key))));
    if (!ImPlot::BeginPlot(title.c_str(), ImVec2(w, h), plot_flags)) return;
    {
        auto end_plot = at_exit([] { ImPlot::EndPlot(); });
        // What it begins and pushes is its own to end and pop, whatever of application code it
        // reaches before then (a series name's text, a label's colour).
        const fence::PlotHold held;
        ImPlot::SetupAxes("t", nullptr, ImPlotAxisFlags_NoMenus, ImPlotAxisFlags_NoMenus);
        // The stored window is clamped before it is read, so the axes and the tints use the
        // clamped values.
        clamp_view_x(self);
        double vx0 = to_float(attr(self, N->view_xmin)), vx1 = to_float(attr(self, N->view_xmax));
        double vy0 = to_float(attr(self, N->view_ymin)), vy1 = to_float(attr(self, N->view_ymax));
        // A non-finite window (infinite data, a runaway zoom) goes back to a usable one.
        if (!std::isfinite(vx0) || !std::isfinite(vx1)) {
            vx0 = 0.0;
            vx1 = static_cast<double>(n);
            set_attr(self, N->view_xmin, py::float_(vx0));
            set_attr(self, N->view_xmax, py::float_(vx1));
        }
        if (!std::isfinite(vy0) || !std::isfinite(vy1) || !(vy0 < vy1)) {
            sc::fit_view_y(false, 0.0, 0.0, vy0, vy1);
            set_attr(self, N->view_ymin, py::float_(vy0));
            set_attr(self, N->view_ymax, py::float_(vy1));
        }
        // ImPlotCond_Always makes the stored view win every frame, so the attributes are the only
        // source of the axis limits.
        ImPlot::SetupAxisLimits(ImAxis_X1, vx0, vx1, ImPlotCond_Always);
        ImPlot::SetupAxisLimits(ImAxis_Y1, vy0, vy1, ImPlotCond_Always);

        const ImVec2 plot_pos = ImPlot::GetPlotPos(), plot_size = ImPlot::GetPlotSize();
        const ImVec2 mp = ImGui::GetMousePos();
        // Hover is tested by hand against the plot rectangle, edges included, because the plot
        // takes no inputs of its own.
        const bool hovered = plot_pos.x <= mp.x && mp.x <= plot_pos.x + plot_size.x && plot_pos.y <= mp.y &&
                             mp.y <= plot_pos.y + plot_size.y;
        // While any popup is open the plot ignores the mouse, so a click or scroll aimed at the
        // popup does not reach the series.
        const bool popup_open = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopup);
        ImGuiIO& io = ImGui::GetIO();
        const bool plot_input = hovered && !popup_open;
        const double wheel = plot_input ? static_cast<double>(io.MouseWheel) : 0.0;
        if (plot_input && wheel != 0.0) {
            // Any wheel movement over the plot is consumed, even without Ctrl, so the enclosing
            // window does not scroll. Only Ctrl with the wheel zooms.
            io.MouseWheel = 0.0f;
            request_redraw(ctx);
        }

        // Middle-button pan. The grabbed plot point stays under the mouse: each step shifts the
        // view by how far the mouse now is from it, measured under this frame's limits, so the
        // shift is zero once the view has caught up (no frame-to-frame oscillation).
        if (truth(attr(self, N->pan_active)) && ImGui::IsMouseClicked(2, false) && !plot_input)
            set_attr(self, N->pan_active, py::bool_(false));  // a release we never saw
        // A middle press over the plot records the plot point under the mouse. Pan steps are
        // measured against this point.
        if (plot_input && ImGui::IsMouseClicked(2, false)) {
            set_attr(self, N->pan_active, py::bool_(true));
            set_attr(self, N->pan_last, py::cast(ImPlot::PixelsToPlot(mp.x, mp.y)));
        }
        if (truth(attr(self, N->pan_active)) && ImGui::IsMouseDown(2)) {
            const ImPlotPoint cur = ImPlot::PixelsToPlot(mp.x, mp.y);
            py::object grab = attr(self, N->pan_last);
            const double dx = cur.x - to_float(grab.attr("x"));
            const double dy = cur.y - to_float(grab.attr("y"));
            if (std::isfinite(dx) && std::isfinite(dy)) {
                // Example: grabbed at x=40, mouse now at plot x=43, so dx=3 and the window moves 3
                // samples left, which brings x=40 back under the mouse.
                set_attr(self, N->view_xmin, py::float_(to_float(attr(self, N->view_xmin)) - dx));
                set_attr(self, N->view_xmax, py::float_(to_float(attr(self, N->view_xmax)) - dx));
                // The y window pans only after the user has zoomed y. Until then y stays as
                // set_data fitted it.
                if (!truth(attr(self, N->y_auto_fixed))) {
                    set_attr(self, N->view_ymin, py::float_(to_float(attr(self, N->view_ymin)) - dy));
                    set_attr(self, N->view_ymax, py::float_(to_float(attr(self, N->view_ymax)) - dy));
                }
                clamp_view_x(self);
            }
            request_redraw(ctx);
        }
        // Released, also when the release came while the plot was not drawn.
        if (truth(attr(self, N->pan_active)) && !ImGui::IsMouseDown(2)) set_attr(self, N->pan_active, py::bool_(false));

        // Ctrl with the wheel zooms x about the mouse. Ctrl with Shift zooms y about the mouse,
        // and from then on y stays under the user's control.
        if (plot_input && wheel != 0.0 && io.KeyCtrl) {
            const ImPlotPoint at = ImPlot::PixelsToPlot(mp.x, mp.y);
            if (io.KeyShift) {
                set_attr(self, N->y_auto_fixed, py::bool_(false));
                if (std::isfinite(at.y)) zoom_y(self, at.y, wheel);
            } else if (std::isfinite(at.x)) {
                zoom_x(self, at.x, wheel);
            }
            request_redraw(ctx);
        }

        // Any y on the axis works for the pixel conversions of tints and highlights, because only
        // the x component is used.
        const double y_for_pix = to_float(attr(self, N->view_ymin));
        const float py0 = plot_pos.y, py1 = plot_pos.y + plot_size.y;
        // The tints come before the series, so the lines are drawn over the segment colours.
        SegmentsView& segs = segments_view(self);
        {
            ImPlot::PushPlotClipRect();
            auto clip = at_exit([] { ImPlot::PopPlotClipRect(); });
            const fence::PlotHold clip_held;
            draw_tints(self, imgui, segs, vx0, vx1, y_for_pix, py0, py1);
        }
        {
            ImPlot::PushStyleVar(ImPlotStyleVar_LineWeight, (float)to_float(attr(self, N->line_width)));
            auto var = at_exit([] { ImPlot::PopStyleVar(1); });
            const fence::PlotHold var_held;
            Cache& cache = cache_of(self);
            sync_series(cache, attr(self, N->ys));
            const long long m = to_int64(attr(self, N->m));
            py::object names = attr(self, N->series_names);
            // The plot width in whole pixels, at least 1, is the column count the series are
            // decimated to.
            const int width = std::max(1, (int)plot_size.x);
            // Bounded by both _m and the decoded series, so when _ys holds fewer series than _m,
            // only those are drawn.
            for (long long j = 0; j < m && j < (long long)cache.series.size(); ++j) {
                ImPlot::PushStyleColor(ImPlotCol_Line, series_rgba(j));
                auto colour = at_exit([] { ImPlot::PopStyleColor(1); });
                const fence::PlotHold colour_held;
                // name stays alive until the end of the loop body, so the text passed to
                // draw_series remains valid through PlotLine.
                py::str name = to_str(cm::get_item(names, static_cast<Py_ssize_t>(j)));
                draw_series(*cache.series[static_cast<size_t>(j)], utf8(name).data(), vx0, vx1, width);
            }
        }
        {
            ImDrawList* dl = ImPlot::GetPlotDrawList();
            ImPlot::PushPlotClipRect();
            auto clip = at_exit([] { ImPlot::PopPlotClipRect(); });
            const fence::PlotHold clip_held;
            py::object r = attr(self, N->active_range);
            if (!r.is_none()) {
                auto ab = unpack_exact(r, 2);
                // The range is clamped to [0, n] only for drawing; the stored range keeps its own
                // values.
                const long long a = sc::clamp_int(to_int64(ab[0]), 0, n), b = sc::clamp_int(to_int64(ab[1]), 0, n);
                if (b > a) {
                    const float x0 = ImPlot::PlotToPixels((double)a, y_for_pix).x;
                    const float x1 = ImPlot::PlotToPixels((double)b, y_for_pix).x;
                    const ImU32 fill = colour_option(self, imgui, N->highlight_fill);
                    dl->AddRectFilled(ImVec2(x0, py0), ImVec2(x1, py1), fill, 0.0f, 0);
                    const ImU32 border = colour_option(self, imgui, N->highlight_border);
                    dl->AddRect(ImVec2(x0, py0), ImVec2(x1, py1), border, 0.0f, 0, 1.0f);
                }
            }
            // The cursor is a 2-pixel vertical line at _cursor_idx, drawn over the highlight.
            const float cx = ImPlot::PlotToPixels(to_float(attr(self, N->cursor_idx)), y_for_pix).x;
            dl->AddLine(ImVec2(cx, py0), ImVec2(cx, py1), colour_option(self, imgui, N->cursor_color), 2.0f);
        }

        long long sample = 0;
        // The left button moves the cursor while it is held over the plot after a press that
        // landed on the annotator (its legend, the gap, the plot): a drag that a slider, a
        // splitter or a popup took stays theirs. The press is known by its time, so one made
        // while the annotator was not drawn never counts.
        const bool left_ours = cache_of(self).left_press == io.MouseClickedTime[0];
        // The press frame and the held frames both move the cursor. A held middle button wins, so
        // a pan never moves the cursor.
        if (plot_input && left_ours && !ImGui::IsMouseDown(2) && ImGui::IsMouseClicked(0, false)) {
            if (mouse_sample(n, sample)) set_attr(self, N->cursor_idx, py::int_(sample));
            request_redraw(ctx);
        }
        if (plot_input && left_ours && !ImGui::IsMouseDown(2) && ImGui::IsMouseDown(0)) {
            if (mouse_sample(n, sample)) set_attr(self, N->cursor_idx, py::int_(sample));
            request_redraw(ctx);
        }
        if (truth(attr(self, N->rdrag_active)) && ImGui::IsMouseClicked(1, false) && !plot_input)
            set_attr(self, N->rdrag_active, py::bool_(false));  // a release we never saw
        // A right press starts a drag only when the mouse maps to a sample, and the cursor jumps
        // to that sample.
        if (plot_input && ImGui::IsMouseClicked(1, false) && mouse_sample(n, sample)) {
            set_attr(self, N->rdrag_active, py::bool_(true));
            set_attr(self, N->rdrag_start_idx, py::int_(sample));
            set_attr(self, N->rdrag_last_idx, py::int_(sample));
            set_attr(self, N->cursor_idx, py::int_(sample));
            request_redraw(ctx);
        }
        if (truth(attr(self, N->rdrag_active)) && ImGui::IsMouseDown(1)) {
            if (mouse_sample(n, sample)) {
                set_attr(self, N->rdrag_last_idx, py::int_(sample));
                set_attr(self, N->cursor_idx, py::int_(sample));
            }
            const long long s0 = to_int64(attr(self, N->rdrag_start_idx)), s1 = to_int64(attr(self, N->rdrag_last_idx));
            // The range includes both ends of the drag, so the end is one past the larger index.
            // Example: dragging from 7 back to 3 gives (3, 8).
            set_attr(self, N->active_range, py::make_tuple(std::min(s0, s1), std::max(s0, s1) + 1));
            request_redraw(ctx);
        }
        if (truth(attr(self, N->rdrag_active)) && ImGui::IsMouseReleased(1)) {
            set_attr(self, N->rdrag_active, py::bool_(false));
            py::object last = attr(self, N->rdrag_last_idx);
            // Ending on the sample where it began counts as a click and selects the whole segment
            // under it, or clears the range when none holds it.
            if (py_eq(last, attr(self, N->rdrag_start_idx))) {
                py::object segl = attr(self, N->segments);
                py::object i = find_segment_idx(segl, to_int(last));
                if (!i.is_none()) {
                    // i is a position within segl, as find_segment_idx counts it.
                    py::object s = cm::get_item(segl, PyLong_AsSsize_t(i.ptr()));
                    set_attr(self, N->active_range, py::make_tuple(to_int(attr(s, N->start)), to_int(attr(s, N->end))));
                } else {
                    set_attr(self, N->active_range, py::none());
                }
            }
            request_redraw(ctx);
        }
        // A release missed while the plot was not drawn ends the drag without selecting.
        if (truth(attr(self, N->rdrag_active)) && !ImGui::IsMouseDown(1))
            set_attr(self, N->rdrag_active, py::bool_(false));
    }
    // The mirror is written only after a plot was drawn. The keys are the key's format() text plus
    // "__cursor_idx", "__segments" and "__active_range".
    py::object state = attr(ctx, N->state);
    py::str key = cm::steal_or_throw<py::str>(PyObject_Format(attr(self, N->key).ptr(), N->empty.ptr()));
    std::string k(utf8(key));
    state_set(state, py::str(k + "__cursor_idx"), to_int(attr(self, N->cursor_idx)));
    // new_list copies the cached tuples, so a change made through the state dict cannot alter the
    // view the plot draws from.
    state_set(state, py::str(k + "__segments"), cm::new_list(segments_view(self).tuples));
    state_set(state, py::str(k + "__active_range"), attr(self, N->active_range));
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Frame entry
//-----------------------------------------------------------------------------

namespace {

// Whether this frame's left press came down on the window being drawn (or a child of it), as
// Dear ImGui's own items take presses: not on a popup, a menu or another window lying over it,
// not while a popup has the focus (that press closes it), and not while another item is active
// (one that took this press earlier in the frame, a slider or splitter held); a text field being
// edited lets it through.
bool press_on_own_window() {
    return ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows | ImGuiHoveredFlags_NoPopupHierarchy);
}

void render(py::handle self, py::handle ctx) {
    // need_frame runs first, so rendering outside a frame stops before any ImGui call.
    quiltra::binding::need_frame();
    py::object imgui = attr(ctx, N->imgui);
    // An imgui binding without implot gets a notice instead of the annotator.
    if (!PyObject_HasAttr(imgui.ptr(), N->implot.ptr())) {
        disabled_text("ImPlot not available in this imgui binding.");
        return;
    }
    std::string id = "##segann_" + std::string(utf8(to_str(attr(self, N->key))));
    // Scopes every ID drawn below under the key, so two annotators in one window keep separate
    // tables and colour editors.
    ImGui::PushID(id.data(), id.data() + id.size());
    auto pop = at_exit([] { ImGui::PopID(); });
    // A left press is the annotator's when it lands on its area; the left drag follows only such
    // a press. A left click on the annotator (legend, plot, the gap between) clears the range
    // before either panel draws, so this frame's read-out already shows it cleared.
    if (ImGui::IsMouseClicked(0, false)) {
        Cache& c = cache_of(self);
        // Each new left press first clears ownership. NaN equals no click time, so a press that
        // lands elsewhere leaves the plot's left-drag test false until a press lands on the
        // annotator.
        c.left_press = NAN;
        if (press_on_own_window()) {
            // The cursor position and remaining content region, taken before the table is begun,
            // cover the whole tile that legend and plot will fill.
            const ImVec2 pos = ImGui::GetCursorScreenPos(), avail = ImGui::GetContentRegionAvail();
            // The test is looked up on self as _mouse_in_rect rather than called directly.
            if (truth(attr(self, N->mouse_in_rect)(imgui, py::cast(pos), py::cast(avail)))) {
                // The press time is stored, and render_plot compares it with MouseClickedTime[0]
                // on later frames to know that the drag started here.
                c.left_press = ImGui::GetIO().MouseClickedTime[0];
                if (!attr(self, N->active_range).is_none()) {
                    set_attr(self, N->active_range, py::none());
                    set_attr(self, N->rdrag_active, py::bool_(false));
                    request_redraw(ctx);
                }
            }
        }
    }
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    if (!ImGui::BeginTable("##layout", 2, ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_BordersInnerV, avail))
        return;
    auto table = at_exit([] { ImGui::EndTable(); });
    // The legend column keeps legend_width, and the plot takes the rest of the row.
    ImGui::TableSetupColumn("legend", ImGuiTableColumnFlags_WidthFixed, (float)to_float(attr(self, N->legend_width)));
    ImGui::TableSetupColumn("plot", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    // Both panels are called through attributes of self, as _render_legend(ctx) and
    // _render_plot(ctx).
    attr(self, N->render_legend)(ctx);
    ImGui::TableSetColumnIndex(1);
    attr(self, N->render_plot)(ctx);
}

}  // namespace
}  // namespace quiltra::widgets::segann

//-----------------------------------------------------------------------------
// [SECTION] Module init
//-----------------------------------------------------------------------------

namespace {
namespace s = quiltra::widgets::segann;
using quiltra::common::Field;

// Wraps a native function as a method whose first parameter is named self, followed by the given
// argument names and docstring.
template <class F, class... A>
py::object meth(F&& f, A&&... a) {
    return quiltra::common::method(py::cpp_function(std::forward<F>(f), py::arg("self"), std::forward<A>(a)...));
}

const char* kSegmentDoc =
    "A labeled time interval on the X axis.\n\n"
    "- [start, end) is half-open (end is exclusive)\n"
    "- segments are sorted, non-overlapping, and cover the full [0, n) range\n";

const char* kAnnotatorDoc =
    "Full-tile time-series phase/segment annotation widget.\n\n"
    "Shows a 2-D array as M lines over N samples. A right click selects the segment under the\n"
    "mouse, a right drag selects a range, and a left drag moves the vertical cursor. Segments\n"
    "are stored as [start, end) half-open intervals. The widget keeps its own state and mirrors\n"
    "the cursor, the segments and the active range into the context's state dict for\n"
    "convenience.\n";

}  // namespace

QUILTRA_MODULE_INIT(widgets_custom_segment_annotator, m) {
    m.doc() = "Segment annotator: label half-open ranges of a multi-channel time series.";
    // Allocated once and never freed, so the names stay valid for as long as the module's
    // functions can be called.
    s::N = new s::Names();
    auto& n = *s::N;
    auto I = [](const char* t) { return s::intern(t); };
    n.start = I("start"); n.end = I("end"); n.label = I("label"); n.key = I("key");
    n.legend_width = I("legend_width"); n.default_label = I("default_label"); n.line_width = I("line_width");
    n.default_bg = I("default_bg"); n.segment_bg_alpha = I("segment_bg_alpha"); n.highlight_fill = I("highlight_fill");
    n.highlight_border = I("highlight_border"); n.cursor_color = I("cursor_color"); n.n = I("_n"); n.m = I("_m");
    n.series_names = I("_series_names"); n.data_rows = I("_data_rows"); n.segments = I("_segments");
    n.cursor_idx = I("_cursor_idx"); n.active_range = I("_active_range"); n.rdrag_active = I("_rdrag_active");
    n.rdrag_start_idx = I("_rdrag_start_idx"); n.rdrag_last_idx = I("_rdrag_last_idx");
    n.cache_dirty = I("_cache_dirty"); n.x = I("_x"); n.ys = I("_ys"); n.view_xmin = I("_view_xmin");
    n.view_xmax = I("_view_xmax"); n.view_ymin = I("_view_ymin"); n.view_ymax = I("_view_ymax");
    n.y_auto_fixed = I("_y_auto_fixed"); n.pan_active = I("_pan_active"); n.pan_last = I("_pan_last");
    n.label_color = I("_label_color"); n.used_hues = I("_used_hues"); n.imgui = I("imgui"); n.implot = I("implot");
    n.state = I("state"); n.actions = I("actions"); n.request_redraw = I("request_redraw");
    n.render_legend = I("_render_legend"); n.render_plot = I("_render_plot"); n.mouse_in_rect = I("_mouse_in_rect");
    // The empty string is the format spec that format(key, "") and format(label, "") use for the
    // state keys and the legend IDs.
    n.DoubleList = I("DoubleList"); n.Vec4 = I("Vec4"); n.empty = I("");

    quiltra::common::export_typing_names(m);
    py::module_ typing = py::module_::import("typing");
    py::module_ dc = py::module_::import("dataclasses");
    m.attr("Label") = typing.attr("Any");
    m.attr("WidgetRenderContext") = py::module_::import("quiltra.widgets.base").attr("WidgetRenderContext");

    // Segment is a frozen record with slots, so a segment's bounds and label cannot change after
    // it is made. Labelling always builds new lists of segments instead.
    n.Segment = quiltra::common::make_record(
        m, "Segment", {Field("start", "int"), Field("end", "int"), Field("label", "Label")}, py::dict(),
        /*frozen=*/true, /*slots=*/true, kSegmentDoc);

    m.def("_clamp_int", &s::clamp_int_py, py::arg("v"), py::arg("lo"), py::arg("hi"));
    m.def("_hsv_to_rgb", &s::hsv_to_rgb_py, py::arg("h"), py::arg("s"), py::arg("v"));
    m.def("_merge_adjacent", &s::merge_adjacent_py, py::arg("segs"));
    m.def("_apply_label", &s::apply_label_py);
    m.def("_find_segment_idx", &s::find_segment_idx, py::arg("segs"), py::arg("idx"));

    // Internal fields are kept out of the constructor and the repr, and start from the given
    // default.
    auto internal = [&](const char* name, const char* ann, py::object def) {
        return Field(name, ann).def(dc.attr("field")(py::arg("default") = def, py::arg("init") = false,
                                                      py::arg("repr") = false));
    };
    // Mutable internal fields get a factory, so each annotator has its own list, dict or set.
    auto internal_new = [&](const char* name, const char* ann, py::object factory) {
        return Field(name, ann).def(dc.attr("field")(py::arg("default_factory") = factory, py::arg("init") = false,
                                                      py::arg("repr") = false));
    };
    py::object list_t = py::reinterpret_borrow<py::object>((PyObject*)&PyList_Type);
    py::object dict_t = py::reinterpret_borrow<py::object>((PyObject*)&PyDict_Type);
    py::object set_t = py::reinterpret_borrow<py::object>((PyObject*)&PySet_Type);
    py::object none = py::none();
    std::vector<Field> fields = {
        Field("key", "str").def(py::str("segment_annotator")),
        Field("legend_width", "float").def(py::float_(140.0)),
        Field("default_label", "Label").def(py::int_(-1)),
        Field("line_width", "float").def(py::float_(2.0)),
        Field("default_bg", "Tuple[float, float, float, float]").def(py::make_tuple(0.55, 0.55, 0.55, 0.18)),
        Field("segment_bg_alpha", "float").def(py::float_(0.24)),
        Field("highlight_fill", "Tuple[float, float, float, float]").def(py::make_tuple(1.0, 0.85, 0.25, 0.24)),
        Field("highlight_border", "Tuple[float, float, float, float]").def(py::make_tuple(1.0, 0.85, 0.25, 0.78)),
        Field("cursor_color", "Tuple[float, float, float, float]").def(py::make_tuple(1.0, 0.95, 0.25, 0.95)),
        internal("_n", "int", py::int_(0)),
        internal("_m", "int", py::int_(0)),
        internal_new("_series_names", "List[str]", list_t),
        internal_new("_data_rows", "List[List[float]]", list_t),
        internal_new("_segments", "List[Segment]", list_t),
        internal("_cursor_idx", "int", py::int_(0)),
        internal("_active_range", "Optional[Tuple[int, int]]", none),
        internal("_rdrag_active", "bool", py::bool_(false)),
        internal("_rdrag_start_idx", "int", py::int_(0)),
        internal("_rdrag_last_idx", "int", py::int_(0)),
        internal("_cache_dirty", "bool", py::bool_(true)),
        internal("_x", "Any", none),
        internal_new("_ys", "List[Any]", list_t),
        internal("_view_xmin", "float", py::float_(0.0)),
        internal("_view_xmax", "float", py::float_(1.0)),
        internal("_view_ymin", "float", py::float_(-1.0)),
        internal("_view_ymax", "float", py::float_(1.0)),
        internal("_y_auto_fixed", "bool", py::bool_(true)),
        internal("_pan_active", "bool", py::bool_(false)),
        internal("_pan_last", "Any", none),
        internal_new("_label_color", "Dict[Label, Any]", dict_t),
        internal_new("_used_hues", "Set[int]", set_t),
    };
    m.attr("Set") = typing.attr("Set");
    py::dict ns;
    ns["set_data"] = quiltra::common::method(py::cpp_function(&s::set_data, "set_data(self, data_2d: typing.Any, *, series_names: typing.Sequence[str] | None = None) -> None\n\nShow a time series: each row is one sample and each column one series (a 2-D array of shape (samples, series), or a list of rows of equal length). Rows are never turned round: np.zeros((2, 1000)) is taken as 2 samples of 1,000 series, so pass a channels x samples array transposed (data.T). At most 4096 series; more raise ValueError naming the shape."));
    ns["current_cursor"] = meth(&s::current_cursor, "The sample index of the annotator's cursor.");
    ns["active_range"] = meth(&s::active_range, "The selected range (start, end) of sample indices, end excluded, or None.");
    ns["active_segment"] = meth(&s::active_segment, "The Segment whose bounds are exactly the selected range, or None.");
    ns["get_segments"] = meth(&s::get_segments, "get_segments(self) -> list[tuple[int, int, Label]]\n\nThe labelling: (start, end, label) triples in order, covering all samples, end excluded.");
    ns["get_labels"] = meth(&s::get_labels, "get_labels(self) -> list[Label]\n\nThe distinct labels in use, sorted.");
    ns["set_active_label"] = meth(&s::set_active_label, py::arg("label"),
                                  "Give the selected range this label (nothing when no range is selected).");
    ns["set_label_for_range"] = meth(&s::set_label_for_range, py::arg("start"), py::arg("end"), py::arg("label"),
                                     "Give samples start..end-1 this label (clamped to the data), splitting or merging segments.");
    ns["_ensure_cache"] = meth(&s::ensure_cache, py::arg("imgui"));
    ns["_series_color"] = meth(&s::series_color, py::arg("imgui"), py::arg("idx"));
    ns["_color_for_label"] = meth(&s::color_for_label, py::arg("imgui"), py::arg("label"));
    ns["_bg_tint_for_label"] = meth(&s::bg_tint_for_label, py::arg("imgui"), py::arg("label"));
    ns["_mouse_in_rect"] = meth(&s::mouse_in_rect, py::arg("imgui"), py::arg("pos"), py::arg("size"));
    ns["_mouse_plot_pos"] = meth(&s::mouse_plot_pos, py::arg("imgui"), py::arg("implot"));
    // The same function as _mouse_in_rect, registered again with plot-named arguments.
    ns["_mouse_in_plot"] = meth(&s::mouse_in_rect, py::arg("imgui"), py::arg("plot_pos"), py::arg("plot_size"));
    ns["_clamp_view_x"] = meth(&s::clamp_view_x);
    ns["_zoom_view_x"] = quiltra::common::method(py::cpp_function(&s::zoom_view_x_py));
    ns["_zoom_view_y"] = quiltra::common::method(py::cpp_function(&s::zoom_view_y_py));
    ns["_render_legend"] = meth(&s::render_legend, py::arg("ctx"));
    ns["_render_plot"] = meth(&s::render_plot, py::arg("ctx"));
    ns["render"] = meth(&s::render, py::arg("ctx"),
                        "Draw the legend and the plot for this frame and handle the mouse: the annotator fills its tile.");
    // The annotator record is neither frozen nor slotted: rendering writes its underscore
    // attributes every frame, and cache_of needs weak references to its instances.
    quiltra::common::make_record(m, "SegmentAnnotator", fields, ns, /*frozen=*/false, /*slots=*/false,
                                 kAnnotatorDoc);
}
