/*
 * Resamples a plot series into caller-owned vectors, either by straight lines or by Catmull-Rom
 * curves, builds a sine demo series, normalises colour parts to RGBA and chooses a histogram range
 * and bin count. catmull_rom hands short input to linear_smooth, and both size their output
 * through resampled_size, which throws rather than let the point count wrap. The functions share
 * no state.
 */
#include "quiltra/widgets/plot_core.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace quiltra::widgets::plot_core {

// Evaluates 0.5 * (2p1 + (p2 - p0)t + (2p0 - 5p1 + 4p2 - p3)t² + (-p0 + 3p1 - 3p2 + p3)t³),
// grouped as written; reordering the terms changes the rounding.
double cr(double p0, double p1, double p2, double p3, double t) {
    const double t2 = t * t;
    const double t3 = t2 * t;
    const double a = 2.0 * p1 + (-p0 + p2) * t;
    const double b = (((2.0 * p0 - 5.0 * p1) + 4.0 * p2) - p3) * t2;
    const double c = (((-p0 + 3.0 * p1) - 3.0 * p2) + p3) * t3;
    return 0.5 * ((a + b) + c);
}

namespace {

// Callers pass s > 1, so the cast is exact; the first test stops the product from wrapping and the
// second stops the added extra points from wrapping.
size_t resampled_size(size_t segments, long long s, size_t extra) {
    // segments * s + extra points, or bad_alloc when that many cannot be held: computing the
    // product in size_t would wrap and the loops would write past the end.
    const size_t limit = std::vector<double>().max_size();
    const size_t per = static_cast<size_t>(s);
    if (segments != 0 && (per > limit / segments || segments * per > limit - extra)) throw std::bad_alloc();
    return segments * per + extra;
}

}  // namespace

bool linear_smooth(const double* xs, const double* ys, size_t n, long long s, std::vector<double>& ox,
                   std::vector<double>& oy) {
    if (n < 2 || s <= 1) return false;
    // The n - 1 segments get s points each, plus the final point: n = 3, s = 4 gives 9.
    const size_t total = resampled_size(n - 1, s, 1);
    ox.resize(total);
    oy.resize(total);
    const double fs = static_cast<double>(s);
    size_t o = 0;
    for (size_t i = 0; i + 1 < n; ++i) {
        const double x0 = xs[i], y0 = ys[i], x1 = xs[i + 1], y1 = ys[i + 1];
        for (long long k = 0; k < s; ++k, ++o) {
            // t runs from 0 to (s - 1) / s, so each segment's end is the next segment's start and
            // only the last point is written after the loop.
            const double t = static_cast<double>(k) / fs;
            ox[o] = x0 + (x1 - x0) * t;
            oy[o] = y0 + (y1 - y0) * t;
        }
    }
    ox[o] = xs[n - 1];
    oy[o] = ys[n - 1];
    return true;
}

bool catmull_rom(const double* xs, const double* ys, size_t n, long long s, std::vector<double>& ox,
                 std::vector<double>& oy) {
    if (n < 4 || s <= 1) return linear_smooth(xs, ys, n, s, ox, oy);
    // Curves span only the n - 3 segments between points 1 and n - 2; the first, second-to-last
    // and last points are copied: n = 5, s = 4 gives 2 * 4 + 3 = 11.
    const size_t total = resampled_size(n - 3, s, 3);
    ox.resize(total);
    oy.resize(total);
    const double fs = static_cast<double>(s);
    size_t o = 0;
    ox[o] = xs[0];
    oy[o] = ys[0];
    ++o;
    // Segment i reads points i - 1 through i + 2, so i stops at n - 3.
    for (size_t i = 1; i + 2 < n; ++i) {
        for (long long k = 0; k < s; ++k, ++o) {
            const double t = static_cast<double>(k) / fs;
            ox[o] = cr(xs[i - 1], xs[i], xs[i + 1], xs[i + 2], t);
            oy[o] = cr(ys[i - 1], ys[i], ys[i + 1], ys[i + 2], t);
        }
    }
    // Equals cr at t = 1 of the last segment, written directly.
    ox[o] = xs[n - 2];
    oy[o] = ys[n - 2];
    ++o;
    ox[o] = xs[n - 1];
    oy[o] = ys[n - 1];
    return true;
}

void sine_wave(long long n, double phase, double cycles, std::vector<double>& xs, std::vector<double>& ys) {
    // At least two samples keep denom nonzero, so x covers 0 and 1 exactly.
    const long long m = n > 2 ? n : 2;
    const double pi = 3.141592653589793;
    const double denom = static_cast<double>(m - 1);
    xs.resize(static_cast<size_t>(m));
    ys.resize(static_cast<size_t>(m));
    for (long long i = 0; i < m; ++i) xs[static_cast<size_t>(i)] = static_cast<double>(i) / denom;
    const double k = (2.0 * pi) * cycles;
    for (size_t i = 0; i < xs.size(); ++i) ys[i] = std::sin(k * xs[i] + phase);
}

std::array<double, 4> as_rgba(const double* parts, size_t count) {
    std::array<double, 4> out{parts[0], parts[1], parts[2], count == 4 ? parts[3] : 1.0};
    double greatest = parts[0];
    for (size_t i = 1; i < count; ++i) greatest = std::max(greatest, parts[i]);
    // The largest given part decides the scale: (255, 0, 0) gives (1, 0, 0, 1); with three parts
    // the default alpha stays 1.0.
    if (greatest > 1.0) {
        for (size_t i = 0; i < count; ++i) out[i] = parts[i] / 255.0;
    }
    return out;
}

bool histogram_bins(const double* values, size_t n, int bins, HistogramBins& out) {
    if (bins == 0) return false;  // the library draws nothing for zero bins
    double lo = 0.0, hi = 0.0, sum = 0.0;
    size_t finite = 0;
    for (size_t i = 0; i < n; ++i) {
        const double v = values[i];
        if (!std::isfinite(v)) continue;
        // The first finite value seeds both bounds.
        lo = finite == 0 ? v : std::min(lo, v);
        hi = finite == 0 ? v : std::max(hi, v);
        sum += v;
        ++finite;
    }
    if (finite == 0) return false;
    // Equal values widen the range: all 3.0 gives [2.5, 3.5].
    if (!(hi > lo)) {
        lo -= 0.5;
        hi += 0.5;
    }
    out.lo = lo;
    out.hi = hi;
    const double cnt = static_cast<double>(finite);
    double b = static_cast<double>(bins);
    switch (bins) {
        case -1: b = std::ceil(std::sqrt(cnt)); break;
        case -3: b = std::ceil(2.0 * std::cbrt(cnt)); break;
        case -4: {
            const double mean = sum / cnt;
            double acc = 0.0;
            for (size_t i = 0; i < n; ++i)
                if (std::isfinite(values[i])) acc += (values[i] - mean) * (values[i] - mean);
            const double sd = finite > 1 ? std::sqrt(acc / (cnt - 1.0)) : 0.0;
            const double width = 3.49 * sd / std::cbrt(cnt);
            // A zero spread, from one value or all equal, gives one bin.
            b = width > 0.0 ? std::round((hi - lo) / width) : 1.0;
            break;
        }
        default:
            // A positive count passes unchanged; any other code uses Sturges: 100 values give
            // ceil(1 + 6.64) = 8.
            if (bins <= 0) b = std::ceil(1.0 + std::log2(cnt));
    }
    if (b > kMaxHistogramBins) b = kMaxHistogramBins;
    // Also catches a Scott rule that rounds down to 0.
    if (!(b >= 1.0)) b = 1.0;
    out.bins = static_cast<int>(b);
    return true;
}

}  // namespace quiltra::widgets::plot_core
