// Column decimation shared by the plot widget and the segment annotator: a long series is
// handed to ImPlot as at most a few points per pixel column of its plot, chosen so that the
// drawn shape stays the same. A line keeps, per column, the first, the lowest, the highest and
// the last of its points there, in their order: the strokes inside a column then cover the same
// pixels, and the strokes between columns are the series' own. A band (shaded series) keeps what
// reaches the column's centre; scatter marks keep one mark per pixel.
// No Python, no ImGui.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quiltra::widgets::decimate_core {

// Where the lowest and the highest value of any index range of a series lie, in O(log n), NaN
// ignored, and where its runs of NaN lie (the gaps a line keeps). For series whose values do
// not change after build(). Level 0 holds blocks of kBlock samples; each further level halves
// the block count.
class MinMaxPyramid {
public:
    static constexpr size_t kBlock = 8;
    void build(const double* y, size_t n);
    // False when [a, b) is empty or holds only NaN; else the positions of a lowest and a
    // highest value (the first such position of a block when values tie).
    bool range(size_t a, size_t b, size_t& imin, size_t& imax) const;
    size_t size() const { return n_; }
    // The maximal runs of NaN, [nan_start()[k], nan_end()[k]), in index order.
    const std::vector<size_t>& nan_start() const { return nan_start_; }
    const std::vector<size_t>& nan_end() const { return nan_end_; }

private:
    const double* y_ = nullptr;
    size_t n_ = 0;
    std::vector<std::vector<size_t>> mins_, maxs_;
    std::vector<size_t> nan_start_, nan_end_;
};

// The points handed to one ImPlot call; ys2 only for bands.
struct Points {
    std::vector<double> xs, ys, ys2;
    void clear() {
        xs.clear();
        ys.clear();
        ys2.clear();
    }
    size_t size() const { return xs.size(); }
    void push(double x, double y) {
        xs.push_back(x);
        ys.push_back(y);
    }
};

// Pixel columns (or rows) of a plot axis: an axis value v lies at pixel origin + v * scale; the
// visible pixels are lo..hi. Values left of the view fall in column lo - 1, right of it hi + 1.
struct Columns {
    double origin = 0.0, scale = 1.0;
    long long lo = 0, hi = -1;
    // v must not be NaN.
    long long of(double v) const {
        const double p = std::floor(origin + v * scale);
        if (!(p >= static_cast<double>(lo))) return lo - 1;
        if (p > static_cast<double>(hi)) return hi + 1;
        return static_cast<long long>(p);
    }
    long long count() const { return hi >= lo ? hi - lo + 1 : 0; }
    // The axis values strictly inside column c, narrowed a little so that of() agrees with
    // them despite rounding: a quick test that a value stays in a column.
    void inner(long long c, double& vlo, double& vhi) const {
        const double inf = HUGE_VAL, left = static_cast<double>(c), right = static_cast<double>(c) + 1.0;
        double a, b;
        if (scale > 0.0) {
            a = c < lo ? -inf : (left - origin) / scale;
            b = c > hi ? inf : (right - origin) / scale;
        } else {
            a = c > hi ? -inf : (right - origin) / scale;
            b = c < lo ? inf : (left - origin) / scale;
        }
        const double pad = 1e-9 * (std::fabs(origin / scale) + 1.0 / std::fabs(scale)) +
                           1e-12 * (std::isinf(a) ? 0.0 : std::fabs(a)) + 1e-12 * (std::isinf(b) ? 0.0 : std::fabs(b));
        vlo = std::isinf(a) ? a : a + pad;
        vhi = std::isinf(b) ? b : b - pad;
    }
};

// The axis range [v0, v1] drawn from pixel p0 to pixel p1 (p1 < p0 on an inverted axis).
// False when the mapping is degenerate (empty, NaN or infinite range or pixels).
bool columns_for(double v0, double v1, double p0, double p1, Columns& out);

// Appends, in index order and each once, the points first, imin, imax and last of one column.
template <class X, class Y>
void emit_column(const X& x, const Y& y, size_t first, size_t imin, size_t imax, size_t last, Points& out) {
    size_t idx[4] = {first, imin, imax, last};
    for (int i = 1; i < 4; ++i)
        for (int j = i; j > 0 && idx[j - 1] > idx[j]; --j) {
            const size_t t = idx[j];
            idx[j] = idx[j - 1];
            idx[j - 1] = t;
        }
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && idx[i] == idx[i - 1]) continue;
        out.push(x(idx[i]), y(idx[i]));
    }
}

// A line (or stairs) over points [begin, end): every run of consecutive points that fall in
// one pixel column becomes the run's first, lowest, highest and last point. A point with a NaN
// coordinate ends the run and is kept (a run of them as one), so the gaps it makes stay. Works
// for unsorted x too (then a run is as long as the line stays in one column).
template <class X, class Y>
void decimate_line(const X& x, const Y& y, size_t begin, size_t end, const Columns& cols, Points& out) {
    bool open = false, last_nan = false;
    long long col = 0;
    double inner_lo = 0.0, inner_hi = 0.0;  // x values surely inside the open column
    size_t first = 0, last = 0, imin = 0, imax = 0;
    double vmin = 0.0, vmax = 0.0;
    auto flush = [&] {
        if (open) emit_column(x, y, first, imin, imax, last, out);
        open = false;
    };
    for (size_t i = begin; i < end; ++i) {
        const double xi = x(i), yi = y(i);
        if (std::isnan(xi) || std::isnan(yi)) {
            flush();
            if (!last_nan) out.push(xi, yi);
            last_nan = true;
            continue;
        }
        last_nan = false;
        if (!open || !((xi > inner_lo && xi < inner_hi) || cols.of(xi) == col)) {
            flush();
            open = true;
            col = cols.of(xi);
            cols.inner(col, inner_lo, inner_hi);
            first = last = imin = imax = i;
            vmin = vmax = yi;
            continue;
        }
        last = i;
        if (yi < vmin) {
            vmin = yi;
            imin = i;
        }
        if (yi > vmax) {
            vmax = yi;
            imax = i;
        }
    }
    flush();
}

// A band between y1 and y2 over points [begin, end). A band of many points per column fills,
// in each column, what lies between the curves at the column's centre: the only stretch
// between two neighbouring points that reaches a pixel centre is the one across the centre.
// So every run of consecutive points in one pixel column becomes its first point, each pair of
// neighbours on either side of the column's centre, and its last point. NaN points as for lines.
template <class X, class Y1, class Y2>
void decimate_band(const X& x, const Y1& y1, const Y2& y2, size_t begin, size_t end, const Columns& cols,
                   Points& out) {
    bool open = false, last_nan = false;
    long long col = 0;
    double centre = 0.0;
    size_t prev = 0, pushed = static_cast<size_t>(-1);
    auto point = [&](size_t i) {
        if (i == pushed) return;
        out.push(x(i), y1(i));
        out.ys2.push_back(y2(i));
        pushed = i;
    };
    for (size_t i = begin; i < end; ++i) {
        const double xi = x(i), a = y1(i), b = y2(i);
        if (std::isnan(xi) || std::isnan(a) || std::isnan(b)) {
            if (open) point(prev);
            open = false;
            if (!last_nan) point(i);
            last_nan = true;
            continue;
        }
        last_nan = false;
        const long long c = cols.of(xi);
        if (!open || c != col) {
            if (open) point(prev);
            open = true;
            col = c;
            centre = (static_cast<double>(c) + 0.5 - cols.origin) / cols.scale;
            prev = i;
            point(i);
            continue;
        }
        const double xp = x(prev);
        if ((xp < centre) != (xi < centre)) {
            point(prev);
            point(i);
        }
        prev = i;
    }
    if (open) point(prev);
}

// One scatter mark per pixel: the first point that lands on each pixel of the view widened by
// `margin` pixels on every side (a mark just outside still shows in part). Points beyond that,
// or with a NaN coordinate, draw nothing and are dropped. Memory: one bit per pixel.
class MarkThinner {
public:
    // Resets the pixel grid for the columns and rows of this frame's plot.
    void reset(const Columns& cx, const Columns& cy, long long margin);
    template <class X, class Y>
    void thin(const X& x, const Y& y, size_t begin, size_t end, Points& out) {
        for (size_t i = begin; i < end; ++i) {
            const double xi = x(i), yi = y(i);
            if (std::isnan(xi) || std::isnan(yi)) continue;
            if (take(xi, yi)) out.push(xi, yi);
        }
    }

private:
    bool take(double x, double y);
    Columns cx_, cy_;
    long long margin_ = 0, w_ = 0, h_ = 0;
    std::vector<uint64_t> bits_;
};

// What to draw of an index-x series (sample i at x = i) over the visible window [x0, x1] in
// `width` pixel columns: a raw slice [first, last) of the samples when they are few per
// column, else `pts`, each column's first, lowest, highest and last sample (through the
// pyramid, so the cost follows the width, not the samples shown). A run of NaN breaks the
// line as decimate_line breaks it: the part of a column before it and the part after are
// drawn apart, with one NaN point between them.
struct Decimated {
    bool raw = true;
    size_t first = 0, last = 0;
    Points pts;
};
void decimate_indexed(const double* y, const MinMaxPyramid& pyr, size_t n, double x0, double x1, int width,
                      Decimated& out);

}  // namespace quiltra::widgets::decimate_core
