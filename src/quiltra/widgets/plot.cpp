// quiltra.widgets.plot: the ImPlot chart widget, its six series records, the value helpers,
// series smoothing and the demo sine series.
//
// Plot.render draws straight into ImPlot from C++. Series data are read in place when they
// are float64 buffers (numpy arrays) or the binding's DoubleList; other sequences are read
// into reused buffers, so a frame makes no Python objects for its data. Smoothed lines are
// cached per plot and series and resampled only when their input values change, at most a
// few samples per pixel column. Long series reach ImPlot decimated by the plot's pixel
// columns (decimate_core), axes fitted to the whole series first.
//
// Index
//  [SECTION] Names and classes
//  [SECTION] Value helpers (_resolve, _vec2_xy, _to_double_list, _as_rgba, colours, _resolve_xy)
//  [SECTION] Smoothing and demo series (_linear_smooth, _catmull_rom_spline, sine_wave)
//  [SECTION] Series data in C++
//  [SECTION] Plot.render
//  [SECTION] Module init
#include <implot.h>
#include <implot_internal.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/module.hpp"
#include "common/record.hpp"
#include "quiltra/fenced_call.hpp"
#include "quiltra/widgets/base.hpp"
#include "quiltra/widgets/decimate_core.hpp"
#include "quiltra/widgets/draw_scopes.hpp"
#include "quiltra/widgets/plot_core.hpp"
#include "quiltra/widgets/helpers.hpp"
#include "quiltra/widgets/instances.hpp"
#include "standins/imgui/binding.hpp"

namespace py = pybind11;

namespace quiltra::widgets::plot {
namespace cm = quiltra::common;
namespace pc = plot_core;
namespace dc = decimate_core;

//-----------------------------------------------------------------------------
// [SECTION] Names and classes
//-----------------------------------------------------------------------------

namespace {

// Interned once: every per-frame attribute read goes through these.
struct Names {
    py::object label, ys, xs, y_key, x_key, flags, color, smooth, smooth_samples, smooth_mode, bar_size, shift,
        values, key, bins, bar_scale, ys2, y2_key, yref, title, items, size, x_label, y_label, fit, fit_always,
        wheel_zoom, plot_flags, x_flags, y_flags, x_limits, y_limits, x_ticks, x_tick_positions, y_ticks,
        y_tick_positions, x_ticks_manual, y_ticks_manual, imgui, implot, entity, state, actions, request_redraw,
        lower, linear;
};
Names* N = nullptr;

struct Classes {
    py::object Line, Scatter, Bars, Histogram, Shaded, Stairs;
    py::object module;
};
Classes* K = nullptr;

using helpers::intern;
using helpers::attr;

inline bool is_instance(py::handle o, const py::object& cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

void request_redraw(py::handle ctx) { helpers::request_redraw(ctx, N->actions, N->request_redraw); }

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Value helpers
//-----------------------------------------------------------------------------

namespace {

py::object resolve(py::handle v, py::handle ctx) {
    if (v.is_none()) return py::none();
    if (PyCallable_Check(v.ptr())) {
        // A data provider, called inside the plot the widget has begun: what it leaves is put
        // back before the series is drawn, and is its failure.
        py::object r;
        fence::call_in_frame([&] { r = cm::steal_or_throw(PyObject_CallOneArg(v.ptr(), ctx.ptr())); });
        return r;
    }
    return py::reinterpret_borrow<py::object>(v);
}

py::tuple vec2_xy(py::handle v) {
    if (PyObject_HasAttrString(v.ptr(), "x") && PyObject_HasAttrString(v.ptr(), "y")) {
        py::float_ x = cm::to_float(v.attr("x"));
        py::float_ y = cm::to_float(v.attr("y"));
        return py::make_tuple(x, y);
    }
    py::float_ x = cm::to_float(cm::get_item(v, 0));
    py::float_ y = cm::to_float(cm::get_item(v, 1));
    return py::make_tuple(x, y);
}

py::object to_double_list(py::handle imgui, py::handle values) {
    py::object np = K->module.attr("_np");
    if (!np.is_none()) return np.attr("asarray")(values, py::arg("dtype") = np.attr("float64"));
    py::object dl = imgui.attr("DoubleList");
    py::list out;
    py::object it = cm::steal_or_throw(PyObject_GetIter(values.ptr()));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        py::object keep = py::reinterpret_steal<py::object>(item);
        out.append(cm::to_float(keep));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return dl(out);
}

// `color` taken apart as 3 or 4 parts; the unpacking errors keep the package's documented texts.
std::vector<py::object> colour_parts(py::handle color) {
    const Py_ssize_t len = PyObject_Length(color.ptr());
    if (len < 0) throw py::error_already_set();
    const size_t want = len == 4 ? 4 : 3;
    py::object it = cm::steal_or_throw(PyObject_GetIter(color.ptr()));
    std::vector<py::object> parts;
    while (PyObject* item = PyIter_Next(it.ptr())) {
        if (parts.size() == want) {
            Py_DECREF(item);
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)want);
            throw py::error_already_set();
        }
        parts.push_back(py::reinterpret_steal<py::object>(item));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (parts.size() < want) {
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", (Py_ssize_t)parts.size(),
                     parts.size() == 1 ? "" : "s");
        throw py::error_already_set();
    }
    return parts;
}

std::array<double, 4> rgba_of(py::handle color) {
    std::vector<py::object> parts = colour_parts(color);
    double v[4];
    for (size_t i = 0; i < parts.size(); ++i) v[i] = to_float(parts[i]);
    return pc::as_rgba(v, parts.size());
}

py::tuple as_rgba(py::handle color) {
    auto c = rgba_of(color);
    return py::make_tuple(c[0], c[1], c[2], c[3]);
}

py::int_ push_plot_colors(py::handle imgui, py::handle implot, py::handle cols, py::handle color) {
    if (color.is_none()) return py::int_(0);
    auto c = rgba_of(color);
    py::object vec = imgui.attr("Vec4")(c[0], c[1], c[2], c[3]);
    py::object push = implot.attr("PushStyleColor");
    Py_ssize_t pushed = 0;
    try {
        for (py::handle slot : cols) {
            push(cm::to_int(slot), vec);
            ++pushed;
        }
    } catch (...) {
        // A push that fails part way takes back the colours it already pushed.
        if (pushed > 0) {
            py::error_scope keep_error;
            try {
                implot.attr("PopStyleColor")(pushed);
            } catch (py::error_already_set&) {
            }
        }
        throw;
    }
    const Py_ssize_t len = PyObject_Length(cols.ptr());
    if (len < 0) throw py::error_already_set();
    return py::int_(len);
}

void pop_plot_colors(py::handle implot, py::handle pushed) {
    cm::require_exact(pushed, &PyLong_Type, "pushed");
    py::int_ zero(0);
    const int positive = PyObject_RichCompareBool(pushed.ptr(), zero.ptr(), Py_GT);
    if (positive < 0) throw py::error_already_set();
    if (positive) implot.attr("PopStyleColor")(pushed);
}

std::pair<py::object, py::object> resolve_xy(py::handle ctx, py::handle xs, py::handle ys, py::handle x_key,
                                             py::handle y_key) {
    cm::require_exact(x_key, &PyUnicode_Type, "x_key", /*allow_none=*/true);
    cm::require_exact(y_key, &PyUnicode_Type, "y_key", /*allow_none=*/true);
    py::object x, y;
    if (!x_key.is_none()) {
        x = state_get(attr(ctx, N->state), x_key, py::none());
    } else {
        x = resolve(xs, ctx);
    }
    if (!y_key.is_none()) {
        y = state_get(attr(ctx, N->state), y_key, py::none());
    } else {
        y = resolve(ys, ctx);
    }
    return {x, y};
}

py::tuple resolve_xy_py(py::args args, py::kwargs kwargs) {
    auto a = cm::parse_args("_resolve_xy", args, kwargs, {{"ctx", {}}},
                            {{"xs", {}}, {"ys", {}}, {"x_key", {}}, {"y_key", {}}});
    auto r = resolve_xy(a[0], a[1], a[2], a[3], a[4]);
    return py::make_tuple(r.first, r.second);
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Smoothing and demo series
//-----------------------------------------------------------------------------

namespace {

// float() of the first n elements of a sequence.
void read_floats(py::handle seq, size_t n, std::vector<double>& out) {
    out.resize(n);
    for (size_t i = 0; i < n; ++i) out[i] = to_float(cm::get_item(seq, static_cast<Py_ssize_t>(i)));
}

py::list float_list(const std::vector<double>& v) {
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(v.size()));
    if (!l) throw py::error_already_set();
    py::list out = py::reinterpret_steal<py::list>(l);
    for (size_t i = 0; i < v.size(); ++i) {
        PyObject* f = PyFloat_FromDouble(v[i]);
        if (!f) throw py::error_already_set();
        PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), f);
    }
    return out;
}

py::tuple smooth_py(py::handle xs, py::handle ys, py::handle sps, bool catmull) {
    cm::require_exact(sps, &PyLong_Type, "samples_per_seg");
    const Py_ssize_t lx = PyObject_Length(xs.ptr());
    if (lx < 0) throw py::error_already_set();
    const Py_ssize_t ly = PyObject_Length(ys.ptr());
    if (ly < 0) throw py::error_already_set();
    const size_t n = static_cast<size_t>(std::min(lx, ly));
    int overflow = 0;
    long long s = PyLong_AsLongLongAndOverflow(sps.ptr(), &overflow);
    if (overflow > 0) s = LLONG_MAX;
    if (overflow < 0) s = LLONG_MIN;
    if (n < 2 || s <= 1) {
        return py::make_tuple(cm::new_list(xs), cm::new_list(ys));
    }
    std::vector<double> x, y, ox, oy;
    read_floats(xs, n, x);
    read_floats(ys, n, y);
    if (catmull) {
        pc::catmull_rom(x.data(), y.data(), n, s, ox, oy);
    } else {
        pc::linear_smooth(x.data(), y.data(), n, s, ox, oy);
    }
    return py::make_tuple(float_list(ox), float_list(oy));
}

double real_arg(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

py::tuple sine_wave_py(py::args args, py::kwargs kwargs) {
    auto a = cm::parse_args("sine_wave", args, kwargs, {},
                            {{"n", {}}, {"phase", py::float_(0.0)}, {"cycles", py::float_(1.0)}});
    cm::require_exact(a[0], &PyLong_Type, "n");
    const double phase = real_arg(a[1]);
    const double cycles = real_arg(a[2]);
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(a[0].ptr(), &overflow);
    if (overflow > 0) throw std::bad_alloc();  // more samples than memory can hold
    if (overflow < 0) n = 2;
    std::vector<double> xs, ys;
    pc::sine_wave(n, phase, cycles, xs, ys);
    return py::make_tuple(float_list(xs), float_list(ys));
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Series data in C++
//-----------------------------------------------------------------------------

namespace {

// A sequence's values as last converted, with the item objects they came from: while the
// sequence still holds the very same items (numbers are immutable), nothing is converted again.
struct Converted {
    py::object items;  // a list of the converted items, which keeps them alive
    std::vector<double> values;
};

// A run of doubles for one ImPlot call: in place (float64 buffer, DoubleList), or converted
// into `conv` (kept across frames) or into this object.
class Doubles {
public:
    Doubles() = default;
    ~Doubles() { release(); }
    Doubles(const Doubles&) = delete;
    Doubles& operator=(const Doubles&) = delete;

    void read(py::handle obj, Converted* conv = nullptr) {
        release();
        if (py::isinstance<binding::DoubleList>(obj)) {
            const auto& l = obj.cast<const binding::DoubleList&>();
            owner_ = py::reinterpret_borrow<py::object>(obj);
            ptr_ = l.data.data();
            n_ = l.data.size();
            return;
        }
        if (PyObject_CheckBuffer(obj.ptr())) {
            if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_RECORDS_RO) == 0) {
                has_view_ = true;
                const char* f = view_.format ? view_.format : "B";
                if (*f == '<' || *f == '=' || *f == '@') ++f;
                if (view_.ndim == 1 && std::strcmp(f, "d") == 0 && view_.itemsize == 8 &&
                    (view_.strides == nullptr || view_.strides[0] == 8)) {
                    ptr_ = static_cast<const double*>(view_.buf);
                    n_ = static_cast<size_t>(view_.shape ? view_.shape[0] : view_.len / 8);
                    return;
                }
                release();
            } else {
                PyErr_Clear();
            }
        }
        // Any other sequence of numbers: float() of each element.
        if (!PySequence_Check(obj.ptr())) {
            PyErr_Format(PyExc_TypeError, "expected a sequence of numbers, got %.200s", Py_TYPE(obj.ptr())->tp_name);
            throw py::error_already_set();
        }
        PyObject* fast = PySequence_Fast(obj.ptr(), "expected a sequence of numbers");
        if (!fast) throw py::error_already_set();
        py::object keep = py::reinterpret_steal<py::object>(fast);
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
        PyObject** items = PySequence_Fast_ITEMS(fast);
        if (conv && conv->items && PyList_GET_SIZE(conv->items.ptr()) == n &&
            (n == 0 || std::memcmp(items, PySequence_Fast_ITEMS(conv->items.ptr()), n * sizeof(PyObject*)) == 0)) {
            ptr_ = conv->values.data();
            n_ = conv->values.size();
            return;
        }
        if (conv) conv->items = py::object();  // a failed conversion leaves nothing to reuse
        std::vector<double>& out = conv ? conv->values : own_;
        out.resize(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* it = items[i];
            double d;
            if (PyFloat_CheckExact(it)) {
                d = PyFloat_AS_DOUBLE(it);
            } else if (PyLong_CheckExact(it)) {
                d = PyLong_AsDouble(it);
                if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            } else {
                // float() runs Python code that may change a list under us (and move or free
                // its item array): convert from a tuple snapshot from here on.
                if (PyList_Check(fast)) {
                    PyObject* snap = PySequence_Tuple(fast);
                    if (!snap) throw py::error_already_set();
                    keep = py::reinterpret_steal<py::object>(snap);
                    fast = snap;
                    items = PySequence_Fast_ITEMS(fast);
                    it = items[i];
                }
                d = to_float(it);
            }
            out[static_cast<size_t>(i)] = d;
        }
        if (conv) conv->items = cm::steal_or_throw(PySequence_List(fast));
        ptr_ = out.data();
        n_ = out.size();
    }

    const double* data() const { return ptr_; }
    size_t size() const { return n_; }

private:
    void release() {
        if (has_view_) PyBuffer_Release(&view_);
        has_view_ = false;
        owner_ = py::object();
        ptr_ = nullptr;
        n_ = 0;
    }
    Py_buffer view_{};
    bool has_view_ = false;
    py::object owner_;
    std::vector<double> own_;
    const double* ptr_ = nullptr;
    size_t n_ = 0;
};

// ImPlot counts are ints; arrays of different lengths are drawn to the shorter one.
int count_of(size_t a, size_t b = SIZE_MAX, size_t c = SIZE_MAX) {
    size_t n = std::min(a, std::min(b, c));
    return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

// What a series keeps between frames, per plot and series: its converted sequences, and a
// smoothed line resampled only when its input values, the sample count or the mode change.
struct SeriesCache {
    Converted x, y, y2;
    std::vector<double> in_x, in_y, out_x, out_y;
    long long sps = 0;
    bool catmull = false;
    int last_frame = 0;
};

std::unordered_map<std::string, SeriesCache>& series_caches() {
    static auto* m = new std::unordered_map<std::string, SeriesCache>();  // outlives every plot
    return *m;
}

// A smoothed line is resampled at most this many points per pixel column of its plot.
constexpr long long kSmoothPointsPerColumn = 16;
// Scatter series of more points than this are thinned to one mark per pixel.
constexpr int kScatterRaw = 4096;

// Drops caches of plots not drawn for a while, at most once per frame.
void trim_series_caches() {
    static int last_trim = -1;
    const int frame = ImGui::GetFrameCount();
    if (frame == last_trim) return;
    last_trim = frame;
    auto& m = series_caches();
    for (auto it = m.begin(); it != m.end();) {
        if (std::abs(frame - it->second.last_frame) > 120) it = m.erase(it);
        else ++it;
    }
}

bool same_values(const std::vector<double>& cached, const double* p, size_t n) {
    return cached.size() == n && (n == 0 || std::memcmp(cached.data(), p, n * sizeof(double)) == 0);
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Plot.render
//-----------------------------------------------------------------------------

namespace {

struct Utf8 {
    py::str s;
    std::string_view v;
    explicit Utf8(py::handle obj) : s(to_str(obj)), v(utf8(s)) {}
    const char* c() const { return v.data(); }
};

int int_of(py::handle v) {
    long long x = to_int64(v);
    if (x > INT_MAX || x < INT_MIN) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        throw py::error_already_set();
    }
    return static_cast<int>(x);
}

// The series colour pushed for its slots; every completed push is popped on the way out.
class SeriesColours {
public:
    SeriesColours(py::handle color, std::initializer_list<ImPlotCol> slots) {
        if (color.is_none()) return;
        auto c = rgba_of(color);
        const ImVec4 v((float)c[0], (float)c[1], (float)c[2], (float)c[3]);
        for (ImPlotCol s : slots) {
            ImPlot::PushStyleColor(s, v);
            ++pushed_;
        }
        held_.emplace();  // against the series' data and label, which are application code
    }
    ~SeriesColours() noexcept(false) {
        if (pushed_ > 0) imgui_ctx::detail::exit_step(uncaught_, [this] { ImPlot::PopStyleColor(pushed_); });
    }
    SeriesColours(const SeriesColours&) = delete;
    SeriesColours& operator=(const SeriesColours&) = delete;

private:
    int pushed_ = 0;
    int uncaught_ = std::uncaught_exceptions();
    std::optional<fence::PlotHold> held_;  // ends after the pop
};

// The plot's pixel columns and rows under this frame's axis limits, read once per frame.
struct View {
    bool ok = false;       // the limits map to pixels (a degenerate plot draws as given)
    bool fitting = false;  // the axes fit to the data at the end of this frame
    double x0 = 0.0, x1 = 0.0;
    dc::Columns cols, rows;
};

struct FrameData {
    Doubles x, y, y2;
    SeriesCache* cache = nullptr;
    bool view_read = false;
    View view;

    const View& plot_view() {
        if (view_read) return view;
        view_read = true;
        const ImPlotRect lim = ImPlot::GetPlotLimits();  // also ends the setup
        const ImVec2 a = ImPlot::PlotToPixels(lim.X.Min, lim.Y.Min);
        const ImVec2 b = ImPlot::PlotToPixels(lim.X.Max, lim.Y.Max);
        view.fitting = ImPlot::GetCurrentPlot()->FitThisFrame;
        view.x0 = lim.X.Min;
        view.x1 = lim.X.Max;
        view.ok = dc::columns_for(lim.X.Min, lim.X.Max, a.x, b.x, view.cols) &&
                  dc::columns_for(lim.Y.Min, lim.Y.Max, a.y, b.y, view.rows);
        return view;
    }
};

// Points handed to ImPlot in place of a long series; reused, so a frame allocates nothing
// once they have grown to the plot's width.
dc::Points& scratch_points() {
    static auto* p = new dc::Points();
    return *p;
}

// A long series drawn decimated is fitted here, point by point as ImPlot's own fitter does,
// so the axes fit to the whole series and not to the points drawn.
template <class X, class Y>
void fit_points(const X& x, const Y& y, size_t n) {
    ImPlotPlot& plot = *ImPlot::GetCurrentPlot();
    ImPlotAxis& xa = plot.Axes[plot.CurrentX];
    ImPlotAxis& ya = plot.Axes[plot.CurrentY];
    for (size_t i = 0; i < n; ++i) {
        const double px = x(i), py = y(i);
        xa.ExtendFitWith(ya, px, py);
        ya.ExtendFitWith(xa, py, px);
    }
}

bool fits(const View& v, const char* label, int flags) {
    if (!v.fitting || (flags & ImPlotItemFlags_NoFit)) return false;
    const ImPlotItem* item = ImPlot::GetItem(label);  // hidden from the legend: not fitted
    return item == nullptr || item->Show;
}

// More points than this over the range drawn are decimated: below it, decimation saves nothing.
size_t raw_limit(const View& v) { return 4 * static_cast<size_t>(v.cols.count() + 2) + 16; }

// The index range of an index-x series (sample i at x = i) that can show in the view, with one
// sample beyond each edge; the whole series on a frame that fits the axes.
void visible_indices(const View& v, size_t n, size_t& begin, size_t& end) {
    begin = 0;
    end = n;
    if (v.fitting) return;
    const double lo = std::floor(v.x0) - 1.0, hi = std::ceil(v.x1) + 2.0;
    if (lo > 0.0) begin = lo >= static_cast<double>(n) ? n : static_cast<size_t>(lo);
    if (hi < static_cast<double>(n)) end = hi <= 0.0 ? 0 : static_cast<size_t>(hi);
    if (end < begin) end = begin;
}

enum class LineKind { Line, Stairs };

// A line or stairs series of `n` points: x values `px` (null: the index), y values `py`.
// Long ones go to ImPlot as each pixel column's first, lowest, highest and last point.
bool plot_line_points(FrameData& d, LineKind kind, const char* label, const double* px, const double* py, size_t n,
                      int flags) {
    const int all = count_of(n);
    auto raw = [&](size_t begin, size_t end) {
        const int cnt = count_of(end - begin);
        if (kind == LineKind::Line) {
            if (px) ImPlot::PlotLine(label, px + begin, py + begin, cnt, flags, 0);
            else ImPlot::PlotLine(label, py + begin, cnt, 1.0, static_cast<double>(begin), flags, 0);
        } else {
            if (px) ImPlot::PlotStairs(label, px + begin, py + begin, cnt, flags, 0);
            else ImPlot::PlotStairs(label, py + begin, cnt, 1.0, static_cast<double>(begin), flags, 0);
        }
        return cnt > 0;
    };
    // Segments pair their points and Loop joins the last to the first: drawn as given.
    const bool pairs = kind == LineKind::Line && (flags & (ImPlotLineFlags_Segments | ImPlotLineFlags_Loop));
    if (pairs || n <= 64) return raw(0, n);
    const View& v = d.plot_view();
    if (!v.ok) return raw(0, n);
    n = static_cast<size_t>(all);
    size_t begin = 0, end = n;
    if (!px) visible_indices(v, n, begin, end);
    if (end - begin <= raw_limit(v)) return raw(begin, end);
    auto yi = [py](size_t i) { return py[i]; };
    auto xa = [px](size_t i) { return px[i]; };
    auto xn = [](size_t i) { return static_cast<double>(i); };
    if (fits(v, label, flags)) {
        if (px) fit_points(xa, yi, n);
        else fit_points(xn, yi, n);
    }
    dc::Points& out = scratch_points();
    out.clear();
    if (px) dc::decimate_line(xa, yi, begin, end, v.cols, out);
    else dc::decimate_line(xn, yi, begin, end, v.cols, out);
    const int cnt = count_of(out.size());
    if (kind == LineKind::Line)
        ImPlot::PlotLine(label, out.xs.data(), out.ys.data(), cnt, flags | ImPlotItemFlags_NoFit, 0);
    else
        ImPlot::PlotStairs(label, out.xs.data(), out.ys.data(), cnt, flags | ImPlotItemFlags_NoFit, 0);
    return all > 0;
}

// The text of an object that may fail to give one (the error in hand is what matters).
std::string text_or_mark(PyObject* o) {
    if (!o) {
        PyErr_Clear();
        return "?";
    }
    py::object keep = py::reinterpret_steal<py::object>(o);
    return std::string(utf8_replaced(keep));
}

// Raises `type`, caused by the error in hand, with a text that names the series and what of
// it failed: "PlotLine 'sig': ys does not hold numbers: ...".
[[noreturn]] void raise_for_series(py::error_already_set& e, PyObject* type, py::handle item, const char* kind,
                                   const std::string& what) {
    std::string msg = std::string(kind) + " " + text_or_mark(PyObject_Repr(attr(item, N->label).ptr())) + ": " + what;
    msg += ": " + text_or_mark(PyObject_Str(e.value().ptr()));
    py::raise_from(e, type, msg.c_str());
    throw py::error_already_set();
}

// A series' values read for drawing; a value that is not a number, or too large for a float,
// names the series and where its values came from (the field, or the state key that held them).
void read_values(Doubles& dst, py::handle values, Converted* conv, py::handle item, const char* kind,
                 const char* field, const char* key_field, py::handle key) {
    try {
        dst.read(values, conv);
    } catch (py::error_already_set& e) {
        PyObject* type = e.matches(PyExc_OverflowError) ? PyExc_OverflowError
                         : e.matches(PyExc_ValueError)  ? PyExc_ValueError
                         : e.matches(PyExc_TypeError)   ? PyExc_TypeError
                                                        : nullptr;
        if (!type) throw;
        std::string what = key.is_none() ? std::string(field)
                                          : std::string(key_field) + " " + text_or_mark(PyObject_Repr(key.ptr()));
        what += type == PyExc_OverflowError ? " holds a number too large for a float" : " does not hold numbers";
        raise_for_series(e, type, item, kind, what);
    }
}

// Samples per segment of a smoothed line: values below 2 count as 2, however far below.
long long smooth_samples_of(py::handle item) {
    py::object v = attr(item, N->smooth_samples);
    try {
        py::int_ i = to_int(v);
        int overflow = 0;
        const long long s = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
        if (s == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow < 0) return 2;
        if (overflow > 0) {
            PyLong_AsLongLong(i.ptr());  // the host's own OverflowError, to be named below
            throw py::error_already_set();
        }
        return std::max<long long>(2, s);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OverflowError)) throw;
        raise_for_series(e, PyExc_OverflowError, item, "PlotLine", "smooth_samples is too large");
    }
}

// Returns whether points were handed to ImPlot.
bool draw_line(py::handle it, py::handle ctx, FrameData& d) {
    SeriesColours colours(attr(it, N->color), {ImPlotCol_Line});
    py::object x_key = attr(it, N->x_key), y_key = attr(it, N->y_key);
    auto xy = resolve_xy(ctx, attr(it, N->xs), attr(it, N->ys), x_key, y_key);
    if (xy.second.is_none()) return false;
    read_values(d.y, xy.second, &d.cache->y, it, "PlotLine", "ys", "y_key", y_key);
    const bool have_x = !xy.first.is_none();
    if (have_x) read_values(d.x, xy.first, &d.cache->x, it, "PlotLine", "xs", "x_key", x_key);
    const size_t nx = have_x ? d.x.size() : d.y.size();
    const double* px = have_x ? d.x.data() : nullptr;
    static std::vector<double> iota;
    if (truth(attr(it, N->smooth)) && nx >= 2) {
        long long sps = smooth_samples_of(it);
        py::object low = attr(attr(it, N->smooth_mode), N->lower)();
        const bool catmull = !py::reinterpret_borrow<py::object>(low).equal(N->linear);
        if (!px) {
            iota.resize(nx);
            for (size_t i = 0; i < nx; ++i) iota[i] = static_cast<double>(i);
            px = iota.data();
        }
        const size_t n = std::min(nx, d.y.size());
        // More samples than the plot has pixels show nothing more: at most a few per pixel
        // column over the whole line (still at least 2 per segment).
        const View& v = d.plot_view();
        const long long cols = v.ok ? v.cols.count() : static_cast<long long>(ImPlot::GetPlotSize().x);
        const long long budget = kSmoothPointsPerColumn * std::max<long long>(cols, 1);
        const long long segs = static_cast<long long>(n >= 4 && catmull ? n - 3 : (n >= 2 ? n - 1 : 1));
        sps = std::min(sps, std::max<long long>(2, (budget + segs - 1) / segs));
        SeriesCache& sc = *d.cache;
        if (!(sc.sps == sps && sc.catmull == catmull && same_values(sc.in_x, px, n) &&
              same_values(sc.in_y, d.y.data(), n))) {
            sc.sps = 0;  // no match until the resampling below is done (it may run out of memory)
            sc.in_x.assign(px, px + n);
            sc.in_y.assign(d.y.data(), d.y.data() + n);
            const bool resampled = catmull ? pc::catmull_rom(px, d.y.data(), n, sps, sc.out_x, sc.out_y)
                                           : pc::linear_smooth(px, d.y.data(), n, sps, sc.out_x, sc.out_y);
            sc.sps = sps;
            sc.catmull = catmull;
            if (!resampled) {
                sc.out_x = sc.in_x;
                sc.out_y = sc.in_y;
            }
        }
        Utf8 label(attr(it, N->label));
        const int flags = int_of(attr(it, N->flags));
        return plot_line_points(d, LineKind::Line, label.c(), sc.out_x.data(), sc.out_y.data(),
                                std::min(sc.out_x.size(), sc.out_y.size()), flags);
    }
    Utf8 label(attr(it, N->label));
    const int flags = int_of(attr(it, N->flags));
    return plot_line_points(d, LineKind::Line, label.c(), px, d.y.data(), px ? std::min(nx, d.y.size()) : d.y.size(),
                            flags);
}

bool draw_scatter(py::handle it, py::handle ctx, FrameData& d) {
    SeriesColours colours(attr(it, N->color), {ImPlotCol_MarkerOutline, ImPlotCol_MarkerFill});
    py::object x_key = attr(it, N->x_key), y_key = attr(it, N->y_key);
    auto xy = resolve_xy(ctx, attr(it, N->xs), attr(it, N->ys), x_key, y_key);
    if (xy.first.is_none() || xy.second.is_none()) return false;
    read_values(d.x, xy.first, &d.cache->x, it, "PlotScatter", "xs", "x_key", x_key);
    read_values(d.y, xy.second, &d.cache->y, it, "PlotScatter", "ys", "y_key", y_key);
    Utf8 label(attr(it, N->label));
    const int flags = int_of(attr(it, N->flags));
    const int cnt = count_of(d.x.size(), d.y.size());
    const View* v = cnt > kScatterRaw ? &d.plot_view() : nullptr;
    if (!v || !v->ok) {
        ImPlot::PlotScatter(label.c(), d.x.data(), d.y.data(), cnt, flags, 0);
        return cnt > 0;
    }
    // At most one mark per pixel: marks on one pixel draw the same as one mark there.
    const double* px = d.x.data();
    const double* py = d.y.data();
    auto xi = [px](size_t i) { return px[i]; };
    auto yi = [py](size_t i) { return py[i]; };
    const size_t n = static_cast<size_t>(cnt);
    if (fits(*v, label.c(), flags)) fit_points(xi, yi, n);
    const ImPlotStyle& st = ImPlot::GetStyle();
    static auto* thinner = new dc::MarkThinner();
    thinner->reset(v->cols, v->rows, static_cast<long long>(std::ceil(st.MarkerSize + st.MarkerWeight)) + 2);
    dc::Points& out = scratch_points();
    out.clear();
    thinner->thin(xi, yi, 0, n, out);
    ImPlot::PlotScatter(label.c(), out.xs.data(), out.ys.data(), count_of(out.size()), flags | ImPlotItemFlags_NoFit, 0);
    return true;
}

bool draw_bars(py::handle it, py::handle ctx, FrameData& d) {
    SeriesColours colours(attr(it, N->color), {ImPlotCol_Fill});
    py::object x_key = attr(it, N->x_key), y_key = attr(it, N->y_key);
    auto xy = resolve_xy(ctx, attr(it, N->xs), attr(it, N->ys), x_key, y_key);
    if (xy.second.is_none()) return false;
    const double bar = to_float(attr(it, N->bar_size));
    read_values(d.y, xy.second, &d.cache->y, it, "PlotBars", "ys", "y_key", y_key);
    if (xy.first.is_none()) {
        const double shift = to_float(attr(it, N->shift));
        Utf8 label(attr(it, N->label));
        const int flags = int_of(attr(it, N->flags));
        const int cnt = count_of(d.y.size());
        ImPlot::PlotBars(label.c(), d.y.data(), cnt, bar, shift, flags, 0);
        return cnt > 0;
    }
    read_values(d.x, xy.first, &d.cache->x, it, "PlotBars", "xs", "x_key", x_key);
    Utf8 label(attr(it, N->label));
    const int flags = int_of(attr(it, N->flags));
    const int cnt = count_of(d.x.size(), d.y.size());
    ImPlot::PlotBars(label.c(), d.x.data(), d.y.data(), cnt, bar, flags, 0);
    return cnt > 0;
}

bool draw_histogram(py::handle it, py::handle ctx, FrameData& d) {
    SeriesColours colours(attr(it, N->color), {ImPlotCol_Fill});
    py::object key = attr(it, N->key);
    py::object vals = key.is_none() ? resolve(attr(it, N->values), ctx) : state_get(attr(ctx, N->state), key, py::none());
    if (vals.is_none()) return false;
    read_values(d.y, vals, &d.cache->y, it, "PlotHistogram", "values", "key", key);
    Utf8 label(attr(it, N->label));
    const int bins = int_of(attr(it, N->bins));
    const double scale = to_float(attr(it, N->bar_scale));
    const int flags = int_of(attr(it, N->flags));
    // The range comes from the finite data; no finite value means nothing to bin.
    pc::HistogramBins hb;
    if (!pc::histogram_bins(d.y.data(), d.y.size(), bins, hb)) return false;
    ImPlot::PlotHistogram(label.c(), d.y.data(), count_of(d.y.size()), hb.bins, scale, ImPlotRange(hb.lo, hb.hi),
                          flags);
    return true;
}

// A band from y1 to y2 (null y2: the constant yref) over `n` points, x values `px` (null: the
// index). Long ones go to ImPlot as each pixel column's first and last point and its extent.
bool plot_band_points(FrameData& d, const char* label, const double* px, const double* y1, const double* y2,
                      double yref, size_t n, int flags) {
    auto raw = [&](size_t begin, size_t end) {
        const int cnt = count_of(end - begin);
        if (y2) ImPlot::PlotShaded(label, px + begin, y1 + begin, y2 + begin, cnt, flags, 0);
        else if (px) ImPlot::PlotShaded(label, px + begin, y1 + begin, cnt, yref, flags, 0);
        else ImPlot::PlotShaded(label, y1 + begin, cnt, yref, 1.0, static_cast<double>(begin), flags, 0);
        return cnt > 0;
    };
    if (n <= 64) return raw(0, n);
    const View& v = d.plot_view();
    if (!v.ok) return raw(0, n);
    n = static_cast<size_t>(count_of(n));
    size_t begin = 0, end = n;
    if (!px) visible_indices(v, n, begin, end);
    if (end - begin <= raw_limit(v)) return raw(begin, end);
    // An infinite reference level stands for the plot's bottom or top, as ImPlot takes it.
    if (!y2) {
        const bool index_form = !px;
        if (index_form ? !(yref > -DBL_MAX) : yref == -HUGE_VAL) yref = ImPlot::GetPlotLimits().Y.Min;
        if (index_form ? !(yref < DBL_MAX) : yref == HUGE_VAL) yref = ImPlot::GetPlotLimits().Y.Max;
    }
    auto xa = [px](size_t i) { return px[i]; };
    auto xn = [](size_t i) { return static_cast<double>(i); };
    auto a = [y1](size_t i) { return y1[i]; };
    auto b = [y2, yref](size_t i) { return y2 ? y2[i] : yref; };
    const bool fit = fits(v, label, flags);
    dc::Points& out = scratch_points();
    out.clear();
    auto run = [&](const auto& xi) {
        if (fit) {
            fit_points(xi, a, n);
            fit_points(xi, b, n);
        }
        dc::decimate_band(xi, a, b, begin, end, v.cols, out);
    };
    if (px) run(xa);
    else run(xn);
    ImPlot::PlotShaded(label, out.xs.data(), out.ys.data(), out.ys2.data(), count_of(out.size()),
                       flags | ImPlotItemFlags_NoFit, 0);
    return n > 0;
}

bool draw_shaded(py::handle it, py::handle ctx, FrameData& d) {
    SeriesColours colours(attr(it, N->color), {ImPlotCol_Fill});
    py::object x_key = attr(it, N->x_key), y_key = attr(it, N->y_key);
    auto xy = resolve_xy(ctx, attr(it, N->xs), attr(it, N->ys), x_key, y_key);
    py::object y2key = attr(it, N->y2_key);
    py::object ys2 = y2key.is_none() ? resolve(attr(it, N->ys2), ctx) : state_get(attr(ctx, N->state), y2key, py::none());
    if (xy.second.is_none()) return false;
    const bool have_x = !xy.first.is_none();
    if (!have_x && !ys2.is_none()) return false;
    if (have_x) read_values(d.x, xy.first, &d.cache->x, it, "PlotShaded", "xs", "x_key", x_key);
    read_values(d.y, xy.second, &d.cache->y, it, "PlotShaded", "ys", "y_key", y_key);
    if (!ys2.is_none()) {
        read_values(d.y2, ys2, &d.cache->y2, it, "PlotShaded", "ys2", "y2_key", y2key);
        Utf8 label(attr(it, N->label));
        const int flags = int_of(attr(it, N->flags));
        return plot_band_points(d, label.c(), d.x.data(), d.y.data(), d.y2.data(), 0.0,
                                std::min(d.x.size(), std::min(d.y.size(), d.y2.size())), flags);
    }
    const double yref = to_float(attr(it, N->yref));
    Utf8 label(attr(it, N->label));
    const int flags = int_of(attr(it, N->flags));
    if (have_x)
        return plot_band_points(d, label.c(), d.x.data(), d.y.data(), nullptr, yref, std::min(d.x.size(), d.y.size()),
                                flags);
    return plot_band_points(d, label.c(), nullptr, d.y.data(), nullptr, yref, d.y.size(), flags);
}

bool draw_stairs(py::handle it, py::handle ctx, FrameData& d) {
    SeriesColours colours(attr(it, N->color), {ImPlotCol_Line});
    py::object x_key = attr(it, N->x_key), y_key = attr(it, N->y_key);
    auto xy = resolve_xy(ctx, attr(it, N->xs), attr(it, N->ys), x_key, y_key);
    if (xy.second.is_none()) return false;
    read_values(d.y, xy.second, &d.cache->y, it, "PlotStairs", "ys", "y_key", y_key);
    if (xy.first.is_none()) {
        Utf8 label(attr(it, N->label));
        const int flags = int_of(attr(it, N->flags));
        return plot_line_points(d, LineKind::Stairs, label.c(), nullptr, d.y.data(), d.y.size(), flags);
    }
    read_values(d.x, xy.first, &d.cache->x, it, "PlotStairs", "xs", "x_key", x_key);
    Utf8 label(attr(it, N->label));
    const int flags = int_of(attr(it, N->flags));
    return plot_line_points(d, LineKind::Stairs, label.c(), d.x.data(), d.y.data(), std::min(d.x.size(), d.y.size()),
                            flags);
}

void setup_ticks(ImAxis axis, py::handle manual, py::handle labels_obj, py::handle positions) {
    if (!truth(manual) || labels_obj.is_none() || positions.is_none()) return;
    const Py_ssize_t lp = PyObject_Length(positions.ptr());
    if (lp < 0) throw py::error_already_set();
    const Py_ssize_t ll = PyObject_Length(labels_obj.ptr());
    if (ll < 0) throw py::error_already_set();
    const Py_ssize_t n = std::min(lp, ll);
    if (n <= 0) return;
    std::vector<double> vals(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) vals[static_cast<size_t>(i)] = to_float(cm::get_item(positions, i));
    std::vector<py::str> texts;
    std::vector<const char*> ptrs;
    texts.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        texts.push_back(to_str(cm::get_item(labels_obj, i)));
        ptrs.push_back(utf8(texts.back()).data());
    }
    ImPlot::SetupAxisTicks(axis, vals.data(), count_of(static_cast<size_t>(n)), ptrs.data(), false);
}

using helpers::size_component;

constexpr const char* kFitOncePrefix = "__plot_fit_once__:";

const instances::Family& plot_family() {
    static const auto* f = new instances::Family{{kFitOncePrefix}, false, nullptr};
    return *f;
}

void render(py::handle self, py::handle ctx) {
    quiltra::binding::need_frame();
    py::object imgui = attr(ctx, N->imgui);
    py::object implot = getattr_or_none(imgui, "implot");
    if (implot.is_none()) {
        disabled_text("ImPlot not available in this imgui binding.");
        return;
    }
    py::object size = attr(self, N->size);
    const double w = to_float(cm::get_item(size, 0));
    const double h = to_float(cm::get_item(size, 1));
    ImVec2 avail(0.0f, 0.0f);
    if (w <= 0.0 || h <= 0.0) avail = ImGui::GetContentRegionAvail();
    // No window shows more than the display: a larger plot only costs memory and time
    // (its grid and ticks follow its pixel size).
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    auto shown = [](float v, float bound) { return bound > 0.0f && v > bound ? bound : v; };
    const ImVec2 plot_size(shown(size_component(w, avail.x), display.x), shown(size_component(h, avail.y), display.y));

    py::object title = attr(self, N->title);
    py::str title_text = to_str(title);
    py::object entity = to_int(attr(ctx, N->entity));
    const std::string instance = std::string(utf8(to_str(entity))) + ":" + std::string(utf8(title_text));
    const std::string state_key = kFitOncePrefix + instance;
    py::str key_obj(state_key);
    py::object state = attr(ctx, N->state);
    const bool fit_always = truth(attr(self, N->fit_always));
    const bool fit_once = truth(attr(self, N->fit)) && !fit_always;
    const bool fitting = fit_always || (fit_once && !truth(state_get(state, key_obj, py::bool_(false))));
    // ImPlot itself checks for its context only in BeginPlot; the fitting call before it
    // would write through a null context.
    if (!ImPlot::GetCurrentContext()) throw std::runtime_error("No current ImPlot context: call implot.CreateContext() first");
    // This plot's entry and ImPlot's plot go when the tile no longer draws it (a title that
    // changes every frame) or when the tile's entity is freed.
    instances::drawn(state, self, plot_family(), instances::entity_of(entity), py::str(instance),
                     ImGui::GetID(utf8(title_text).data()));
    if (fitting) ImPlot::SetNextAxesToFit();

    const int plot_flags = int_of(attr(self, N->plot_flags));
    if (!ImPlot::BeginPlot(utf8(title_text).data(), plot_size, plot_flags)) return;
    bool drew = false;
    {
        auto end = at_exit([&] {
            ImPlot::EndPlot();
            // The one-time fit is spent only once data was drawn to fit to.
            if (fit_once && drew && !truth(state_get(state, key_obj, py::bool_(false))))
                state_set(state, key_obj, py::bool_(true));
        });
        // The plot is the widget's to end, whatever of application code it reaches before then.
        const fence::PlotHold held;
        int xf = int_of(attr(self, N->x_flags));
        int yf = int_of(attr(self, N->y_flags));
        // A locked axis ignores fitting. On a frame that fits, auto-fit locks the axes against
        // the user's pan and zoom instead and still takes the data's extent; after it, Lock.
        if (!truth(attr(self, N->wheel_zoom))) {
            const int lock = fitting ? ImPlotAxisFlags_AutoFit : ImPlotAxisFlags_Lock;
            xf |= lock;
            yf |= lock;
        }
        Utf8 xl(attr(self, N->x_label)), yl(attr(self, N->y_label));
        ImPlot::SetupAxes(xl.c(), yl.c(), xf, yf);
        const ImPlotCond cond = fit_always ? ImPlotCond_Always : ImPlotCond_Once;
        py::object xlim = attr(self, N->x_limits);
        if (!xlim.is_none())
            ImPlot::SetupAxisLimits(ImAxis_X1, to_float(cm::get_item(xlim, 0)), to_float(cm::get_item(xlim, 1)), cond);
        py::object ylim = attr(self, N->y_limits);
        if (!ylim.is_none())
            ImPlot::SetupAxisLimits(ImAxis_Y1, to_float(cm::get_item(ylim, 0)), to_float(cm::get_item(ylim, 1)), cond);
        setup_ticks(ImAxis_X1, attr(self, N->x_ticks_manual), attr(self, N->x_ticks), attr(self, N->x_tick_positions));
        setup_ticks(ImAxis_Y1, attr(self, N->y_ticks_manual), attr(self, N->y_ticks), attr(self, N->y_tick_positions));

        if (ImPlot::IsPlotHovered()) {
            const float wheel = ImGui::GetIO().MouseWheel;
            if (ImGui::IsMouseDown(0) || ImGui::IsMouseDown(1) || ImGui::IsMouseDown(2) || wheel != 0.0f)
                request_redraw(ctx);
        }

        trim_series_caches();
        FrameData d;
        py::object items = attr(self, N->items);
        py::object iter = cm::steal_or_throw(PyObject_GetIter(items.ptr()));
        size_t index = 0;
        std::string key_buf = state_key + "\n";
        const size_t prefix = key_buf.size();
        while (PyObject* raw = PyIter_Next(iter.ptr())) {
            py::object it = py::reinterpret_steal<py::object>(raw);
            bool shown = false;
            key_buf.resize(prefix);
            key_buf += std::to_string(index);
            d.cache = &series_caches()[key_buf];
            d.cache->last_frame = ImGui::GetFrameCount();
            if (is_instance(it, K->Line)) {
                shown = draw_line(it, ctx, d);
            } else if (is_instance(it, K->Scatter)) {
                shown = draw_scatter(it, ctx, d);
            } else if (is_instance(it, K->Bars)) {
                shown = draw_bars(it, ctx, d);
            } else if (is_instance(it, K->Histogram)) {
                shown = draw_histogram(it, ctx, d);
            } else if (is_instance(it, K->Shaded)) {
                shown = draw_shaded(it, ctx, d);
            } else if (is_instance(it, K->Stairs)) {
                shown = draw_stairs(it, ctx, d);
            }
            drew = drew || shown;
            ++index;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
}

py::object plot_add(py::args args) {
    if (args.size() < 1) throw py::type_error("add() missing 1 required positional argument: 'self'");
    py::object self = args[0];
    py::tuple base = cm::steal_or_throw<py::tuple>(PySequence_Tuple(attr(self, N->items).ptr()));
    py::list all = cm::new_list(base);
    for (size_t i = 1; i < args.size(); ++i) all.append(args[i]);
    py::object replace = py::module_::import("dataclasses").attr("replace");
    return replace(self, py::arg("items") = py::tuple(all));
}

}  // namespace
}  // namespace quiltra::widgets::plot

//-----------------------------------------------------------------------------
// [SECTION] Module init
//-----------------------------------------------------------------------------

namespace {
namespace p = quiltra::widgets::plot;
using quiltra::common::Field;

Field req(const char* name, const char* ann) { return Field(name, ann); }
Field opt(const char* name, const char* ann, py::object def) { return Field(name, ann).def(std::move(def)); }

py::dict ns_render() {
    py::dict ns;
    ns["render"] = quiltra::common::method(py::cpp_function(&p::render, py::arg("self"), py::arg("ctx"), "render(self, ctx: quiltra.widgets.base.WidgetRenderContext) -> None\n\n"
        "Draw the plot and its series for this frame, each series' data resolved anew."));
    return ns;
}

const char* kPlotDoc =
    "ImPlot-based plot container.\n\n"
    "A plot of series (PlotLine, PlotScatter, PlotBars, PlotHistogram, PlotShaded, PlotStairs), drawn\n"
    "in order; `fit` fits the axes to the data once (every frame with `fit_always`).\n\n"
    "Long series are drawn by the plot's pixel columns: a line, stairs or shaded series as each\n"
    "column's first, lowest, highest and last points, a scatter series as one mark per pixel; the\n"
    "picture is the same, and a frame's cost and memory follow the plot's size, not the data's.\n\n"
    "Example:\n"
    "    plot = Plot(\"Signals\").add(\n"
    "        PlotLine(\"sin\", xs=xs, ys=ys_sin),\n"
    "        PlotLine(\"cos\", xs=xs, ys=ys_cos),\n"
    "    )\n";

}  // namespace

QUILTRA_MODULE_INIT(widgets_plot, m) {
    m.doc() = "Plot widget over ImPlot: line, scatter, bar, histogram, shaded and stairs series.";
    p::N = new p::Names();
    p::K = new p::Classes();
    auto& n = *p::N;
    auto I = [](const char* s) { return p::intern(s); };
    n.label = I("label"); n.ys = I("ys"); n.xs = I("xs"); n.y_key = I("y_key"); n.x_key = I("x_key");
    n.flags = I("flags"); n.color = I("color"); n.smooth = I("smooth"); n.smooth_samples = I("smooth_samples");
    n.smooth_mode = I("smooth_mode"); n.bar_size = I("bar_size"); n.shift = I("shift"); n.values = I("values");
    n.key = I("key"); n.bins = I("bins"); n.bar_scale = I("bar_scale"); n.ys2 = I("ys2"); n.y2_key = I("y2_key");
    n.yref = I("yref"); n.title = I("title"); n.items = I("items"); n.size = I("size"); n.x_label = I("x_label");
    n.y_label = I("y_label"); n.fit = I("fit"); n.fit_always = I("fit_always"); n.wheel_zoom = I("wheel_zoom");
    n.plot_flags = I("plot_flags"); n.x_flags = I("x_flags"); n.y_flags = I("y_flags"); n.x_limits = I("x_limits");
    n.y_limits = I("y_limits"); n.x_ticks = I("x_ticks"); n.x_tick_positions = I("x_tick_positions");
    n.y_ticks = I("y_ticks"); n.y_tick_positions = I("y_tick_positions"); n.x_ticks_manual = I("x_ticks_manual");
    n.y_ticks_manual = I("y_ticks_manual"); n.imgui = I("imgui"); n.implot = I("implot"); n.entity = I("entity");
    n.state = I("state"); n.actions = I("actions"); n.request_redraw = I("request_redraw"); n.lower = I("lower");
    n.linear = I("linear");
    p::K->module = py::reinterpret_borrow<py::object>(m);

    m.attr("math") = py::module_::import("math");
    m.attr("replace") = py::module_::import("dataclasses").attr("replace");
    quiltra::common::export_typing_names(m);
    m.attr("WidgetRenderContext") = py::module_::import("quiltra.widgets.base").attr("WidgetRenderContext");
    py::module_ typing = py::module_::import("typing");
    py::object fl = py::reinterpret_borrow<py::object>((PyObject*)&PyFloat_Type);
    py::object any = typing.attr("Any");
    // The series and colour value kinds; field annotations name the public forms below.
    py::object seq_f = typing.attr("Sequence")[fl];
    m.attr("_SeqF") = seq_f;
    m.attr("_SeqFOrFn") = typing.attr("Union")[py::make_tuple(
        seq_f, typing.attr("Callable")[py::make_tuple(py::make_tuple(m.attr("WidgetRenderContext")), seq_f)])];
    m.attr("_Color") = typing.attr("Union")[py::make_tuple(typing.attr("Tuple")[py::make_tuple(fl, fl, fl)],
                                                           typing.attr("Tuple")[py::make_tuple(fl, fl, fl, fl)])];
    try {
        m.attr("_np") = py::module_::import("numpy");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("_np") = py::none();
    }
    // A series is a sequence of numbers (a numpy array too), or a function of the render
    // context that returns one. Public names, since help() and the stubs show them.
    py::object values = seq_f;
    if (!m.attr("_np").is_none())
        values = typing.attr("Union")[py::make_tuple(values, m.attr("_np").attr("ndarray")[py::make_tuple(any, any)])];
    py::object fn = typing.attr("Callable")[py::make_tuple(py::make_tuple(m.attr("WidgetRenderContext")), values)];
    m.attr("SeriesValues") = typing.attr("Union")[py::make_tuple(values, fn)];
    m.attr("PlotColor") = m.attr("_Color");

    m.def("_resolve", &p::resolve, py::arg("v"), py::arg("ctx"));
    m.def("_vec2_xy", &p::vec2_xy, py::arg("v"));
    m.def("_to_double_list", &p::to_double_list, py::arg("imgui"), py::arg("values"));
    m.def("_as_rgba", &p::as_rgba, py::arg("color"));
    m.def("_push_plot_colors", &p::push_plot_colors, py::arg("imgui"), py::arg("implot"), py::arg("cols"),
          py::arg("color"));
    m.def("_pop_plot_colors", &p::pop_plot_colors, py::arg("implot"), py::arg("pushed"));
    m.def("_resolve_xy", &p::resolve_xy_py);
    m.def("_linear_smooth", [](py::handle xs, py::handle ys, py::handle s) { return p::smooth_py(xs, ys, s, false); },
          py::arg("xs"), py::arg("ys"), py::arg("samples_per_seg"));
    m.def("_catmull_rom_spline",
          [](py::handle xs, py::handle ys, py::handle s) { return p::smooth_py(xs, ys, s, true); }, py::arg("xs"),
          py::arg("ys"), py::arg("samples_per_seg"));

    py::object none = py::none();
    auto F = [](double d) { return py::float_(d); };
    auto Z = py::int_(0);
    const char* SF = "Optional[SeriesValues]";
    const char* SK = "Optional[str]";
    const char* C = "Optional[PlotColor]";
    auto rec = [&](const char* name, std::vector<Field> fields, const char* doc = nullptr) {
        return quiltra::common::make_record(m, name, fields, ns_render(), /*frozen=*/true, /*slots=*/true, doc);
    };
    // Series records are drawn by Plot.render, never on their own.
    auto item = [&](const char* name, std::vector<Field> fields, const char* doc) {
        return quiltra::common::make_record(m, name, fields, py::dict(), /*frozen=*/true, /*slots=*/true, doc);
    };
    p::K->Line = item("PlotLine", {req("label", "str"), opt("ys", SF, none), opt("xs", SF, none), opt("y_key", SK, none),
                                   opt("x_key", SK, none), opt("flags", "int", Z), opt("color", C, none),
                                   opt("smooth", "bool", py::bool_(false)), opt("smooth_samples", "int", py::int_(8)),
                                   opt("smooth_mode", "str", py::str("catmull"))},
        "A line series of a Plot. With `smooth`, the line is resampled, `smooth_samples` points per\nsegment: `smooth_mode` \"linear\" (any case) along straight segments, anything else (default\n\"catmull\") as a Catmull-Rom spline through the points; at most 16 samples per pixel column of\nthe plot are made, whatever `smooth_samples` asks for (at least 2 per segment).\n\nData: a sequence of numbers (a numpy array will do), or a function of the render context that\nreturns one, called every frame; or, with a state key such as y_key, the value in ctx.state\nunder that key (the key wins; a missing entry draws nothing). x values default to 0, 1, 2, ...");
    p::K->Scatter = item("PlotScatter", {req("label", "str"), opt("ys", SF, none), opt("xs", SF, none),
                                         opt("y_key", SK, none), opt("x_key", SK, none), opt("flags", "int", Z),
                                         opt("color", C, none)},
        "A scatter series of a Plot: markers at the points.\n\nData: a sequence of numbers (a numpy array will do), or a function of the render context that\nreturns one, called every frame; or, with a state key such as y_key, the value in ctx.state\nunder that key (the key wins; a missing entry draws nothing). x values default to 0, 1, 2, ...");
    p::K->Bars = item("PlotBars", {req("label", "str"), opt("ys", SF, none), opt("xs", SF, none), opt("y_key", SK, none),
                                   opt("x_key", SK, none), opt("bar_size", "float", F(0.67)),
                                   opt("shift", "float", F(0.0)), opt("flags", "int", Z), opt("color", C, none)},
        "A bar series of a Plot: bars `bar_size` wide (in x units), moved by `shift`.\n\nData: a sequence of numbers (a numpy array will do), or a function of the render context that\nreturns one, called every frame; or, with a state key such as y_key, the value in ctx.state\nunder that key (the key wins; a missing entry draws nothing). x values default to 0, 1, 2, ...");
    p::K->Histogram = item("PlotHistogram", {req("label", "str"), opt("values", SF, none), opt("key", SK, none),
                                             opt("bins", "int", py::int_(-2)), opt("bar_scale", "float", F(1.0)),
                                             opt("flags", "int", Z), opt("color", C, none)},
        "A histogram series of a Plot over `values` (or ctx.state[key]): `bins` bins, as many as given up\nto 100000 (a larger count draws 100000), or one of ImPlot's negative binning rules (-1 square root,\n-2, the default: Sturges, -3 Rice, -4 Scott); each bar `bar_scale` times the bin width wide.\n\nData: a sequence of numbers, or a function of the render context that returns one, called every frame.");
    p::K->Shaded = item("PlotShaded", {req("label", "str"), opt("ys", SF, none), opt("xs", SF, none),
                                       opt("ys2", SF, none), opt("y_key", SK, none), opt("x_key", SK, none),
                                       opt("y2_key", SK, none), opt("yref", "float", F(0.0)), opt("flags", "int", Z),
                                       opt("color", C, none)},
        "A shaded series of a Plot: the area between ys and ys2 (or y2_key), or down to the level `yref`\nwhen there is no second boundary.\n\nData: a sequence of numbers (a numpy array will do), or a function of the render context that\nreturns one, called every frame; or, with a state key such as y_key, the value in ctx.state\nunder that key (the key wins; a missing entry draws nothing). x values default to 0, 1, 2, ...");
    p::K->Stairs = item("PlotStairs", {req("label", "str"), opt("ys", SF, none), opt("xs", SF, none),
                                       opt("y_key", SK, none), opt("x_key", SK, none), opt("flags", "int", Z),
                                       opt("color", C, none)},
        "A stairs series of a Plot: a step line through the points.\n\nData: a sequence of numbers (a numpy array will do), or a function of the render context that\nreturns one, called every frame; or, with a state key such as y_key, the value in ctx.state\nunder that key (the key wins; a missing entry draws nothing). x values default to 0, 1, 2, ...");
    py::object plot = rec(
        "Plot",
        {req("title", "str"), opt("items", "Tuple[Any, ...]", py::tuple()),
         opt("size", "Tuple[float, float]", py::make_tuple(0.0, 260.0)), opt("x_label", "str", py::str("x")),
         opt("y_label", "str", py::str("y")), opt("fit", "bool", py::bool_(true)),
         opt("fit_always", "bool", py::bool_(false)), opt("wheel_zoom", "bool", py::bool_(true)),
         opt("plot_flags", "int", Z), opt("x_flags", "int", Z), opt("y_flags", "int", Z),
         opt("x_limits", "Optional[Tuple[float, float]]", none), opt("y_limits", "Optional[Tuple[float, float]]", none),
         opt("x_ticks", "Optional[Sequence[str]]", none), opt("x_tick_positions", "Optional[Sequence[float]]", none),
         opt("y_ticks", "Optional[Sequence[str]]", none), opt("y_tick_positions", "Optional[Sequence[float]]", none),
         opt("x_ticks_manual", "bool", py::bool_(false)), opt("y_ticks_manual", "bool", py::bool_(false))},
        kPlotDoc);
    plot.attr("add") = quiltra::common::method(py::cpp_function(&p::plot_add, "add(self, *items: typing.Any) -> Plot\n\nA copy of the plot with these series appended."));

    m.def("sine_wave", &p::sine_wave_py, "sine_wave(*, n: int, phase: float = 0.0, cycles: float = 1.0) -> tuple[list[float], list[float]]\n\n(xs, ys) of a sine wave sampled at n points, for examples and tests.");
}
