/*
 * Reproduces Python's float rules (floored modulo, half-to-even rounding) and builds on them to
 * produce hues and colours, stable label hashes and the x and y view windows of the segment
 * annotator. Labels get a hue from a hash that is the same in every process, while series hues
 * come from golden-ratio steps. zoom_view_x always finishes with clamp_view_x, so the x window
 * stays inside [0, n]. The y window is never clamped to the data.
 */
#include "quiltra/widgets/custom/segment_annotator_core.hpp"

#include <algorithm>
#include <cfenv>
#include <limits>

namespace quiltra::widgets::segann_core {

//-----------------------------------------------------------------------------
// [SECTION] Numbers with the host's rules
//-----------------------------------------------------------------------------

double py_fmod(double a, double b) {
    // std::fmod keeps the dividend's sign, so a nonzero result whose sign differs from b is moved
    // into b's range by adding b: fmod(-1, 3) is -1, which becomes 2.
    double mod = std::fmod(a, b);
    if (mod != 0.0) {
        if ((b < 0.0) != (mod < 0.0)) mod += b;
    } else {
        // An exact multiple gives a zero signed like the divisor, so fmod(-3, 3) gives +0.0 and
        // fmod(3, -3) gives -0.0.
        mod = std::copysign(0.0, b);
    }
    return mod;
}

double round_half_even(double x) {
    // nearbyint follows the current rounding mode, which is round-to-nearest-even by default.
    return std::nearbyint(x);
}

//-----------------------------------------------------------------------------
// [SECTION] Colours
//-----------------------------------------------------------------------------

bool hsv_to_rgb(double h, double s, double v, double out[3]) {
    if (!std::isfinite(h)) return false;
    // After the floored modulo h lies in [0, 1) even for negative hues, so x is at least 0 and
    // truncation to i acts as floor.
    h = py_fmod(h, 1.0);
    const double x = h * 6.0;
    long long i = static_cast<long long>(x);
    const double f = x - static_cast<double>(i);
    const double p = v * (1.0 - s);
    const double q = v * (1.0 - f * s);
    const double t = v * (1.0 - (1.0 - f) * s);
    // h just below 1.0 can round h * 6.0 up to exactly 6.0, and the modulo sends that sector back
    // to 0 (red) instead of reading past the table.
    i %= 6;
    const double* r;
    double rgb[6][3] = {{v, t, p}, {q, v, p}, {p, v, t}, {p, q, v}, {t, p, v}, {v, p, q}};
    r = rgb[i];
    out[0] = r[0];
    out[1] = r[1];
    out[2] = r[2];
    return true;
}

uint64_t stable_label_hash(std::string_view type_name, std::string_view text) {
    uint64_t h = 14695981039346656037ull;
    auto feed = [&h](unsigned char c) {
        h ^= c;
        h *= 1099511628211ull;
    };
    for (char c : type_name) feed(static_cast<unsigned char>(c));
    // The NUL between the two parts keeps ("ab", "c") and ("a", "bc") from hashing alike.
    feed(0);
    for (char c : text) feed(static_cast<unsigned char>(c));
    // FNV's low bits mix poorly (labels that differ in a digit would crowd a few hues):
    // MurmurHash3's 64-bit finaliser spreads every input bit over the low 32.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

double series_hue(long long idx) {
    const double x = static_cast<double>(idx);
    // idx 1 gives 0.618... + 0.1, about 0.718; idx 2 gives 1.236 mod 1 + 0.1, about 0.336. The
    // outer modulo wraps sums of 1.0 or more back below 1.
    return py_fmod(py_fmod(x * 0.61803398875, 1.0) + 0.1, 1.0);
}

//-----------------------------------------------------------------------------
// [SECTION] Segment label algebra
//-----------------------------------------------------------------------------

void stable_sort_by_start(std::vector<Seg>& segs) {
    // Stability keeps segments with equal starts in their input order, so merge_adjacent sees them
    // in a fixed order.
    std::stable_sort(segs.begin(), segs.end(), [](const Seg& a, const Seg& b) { return a.start < b.start; });
}

//-----------------------------------------------------------------------------
// [SECTION] View window
//-----------------------------------------------------------------------------

void clamp_view_x(double n, double& xmin_io, double& xmax_io) {
    if (n <= 0.0) {
        xmin_io = 0.0;
        xmax_io = 1.0;
        return;
    }
    double xmin = xmin_io, xmax = xmax_io;
    if (xmin >= xmax) xmax = xmin + 1.0;
    double width = xmax - xmin;
    if (width > n) width = n;
    // The negated test also replaces a NaN width with 2. For n below 2 the shift below still
    // narrows the window to [0, n].
    if (!(width > 2.0)) width = 2.0;
    if (xmin < 0.0) xmin = 0.0;
    xmax = xmin + width;
    // n = 100 with [95, 110] gives width 15 and becomes [85, 100].
    if (xmax > n) {
        xmax = n;
        xmin = n - width;
        if (xmin < 0.0) xmin = 0.0;
    }
    xmin_io = xmin;
    xmax_io = xmax;
}

void zoom_view_x(double n, double mouse, double wheel, double& xmin, double& xmax) {
    if (wheel == 0.0) return;
    const double scale = std::pow(0.85, wheel);
    // The point under the mouse stays put: mouse 50 over [0, 100] with wheel 1 gives [7.5, 92.5];
    // a negative wheel widens instead.
    const double lo = mouse - (mouse - xmin) * scale;
    const double hi = mouse + (xmax - mouse) * scale;
    xmin = lo;
    xmax = hi;
    clamp_view_x(n, xmin, xmax);
}

bool zoom_view_y(double mouse, double wheel, double& ymin, double& ymax) {
    if (wheel == 0.0) return false;
    const double scale = std::pow(0.85, wheel);
    const double lo = mouse - (mouse - ymin) * scale;
    const double hi = mouse + (ymax - mouse) * scale;
    // A scale that underflows to 0 collapses both ends onto the mouse, and the window is refused.
    if (lo >= hi) return false;
    ymin = lo;
    ymax = hi;
    return true;
}

void fit_view_y(bool any, double lo, double hi, double& ymin, double& ymax) {
    if (!any) {
        lo = -1.0;
        hi = 1.0;
    }
    const double mid = (hi + lo) * 0.5;
    const double d = hi - lo;
    const double span = d > 1e-9 ? d : 1e-9;
    // 0.625 of the span on each side gives 1.25 times the range: data in [0, 8] gives [-1, 9].
    const double half = span * 0.625;
    ymin = mid - half;
    ymax = half + mid;
}

}  // namespace quiltra::widgets::segann_core
