#include "quiltra/widgets/custom/segment_annotator_core.hpp"

#include <algorithm>
#include <cfenv>
#include <limits>

namespace quiltra::widgets::segann_core {

//-----------------------------------------------------------------------------
// [SECTION] Numbers with the host's rules
//-----------------------------------------------------------------------------

double py_fmod(double a, double b) {
    double mod = std::fmod(a, b);
    if (mod != 0.0) {
        if ((b < 0.0) != (mod < 0.0)) mod += b;
    } else {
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
    h = py_fmod(h, 1.0);
    const double x = h * 6.0;
    long long i = static_cast<long long>(x);
    const double f = x - static_cast<double>(i);
    const double p = v * (1.0 - s);
    const double q = v * (1.0 - f * s);
    const double t = v * (1.0 - (1.0 - f) * s);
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
    return py_fmod(py_fmod(x * 0.61803398875, 1.0) + 0.1, 1.0);
}

//-----------------------------------------------------------------------------
// [SECTION] Segment label algebra
//-----------------------------------------------------------------------------

void stable_sort_by_start(std::vector<Seg>& segs) {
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
    if (!(width > 2.0)) width = 2.0;
    if (xmin < 0.0) xmin = 0.0;
    xmax = xmin + width;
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
    const double half = span * 0.625;
    ymin = mid - half;
    ymax = half + mid;
}

//-----------------------------------------------------------------------------
// [SECTION] Decimation
//-----------------------------------------------------------------------------

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();

inline void take(double v, double& mn, double& mx) {
    if (v < mn) mn = v;
    if (v > mx) mx = v;
}
}  // namespace

void MinMaxPyramid::build(const double* y, size_t n) {
    y_ = y;
    n_ = n;
    mins_.clear();
    maxs_.clear();
    size_t blocks = n / kBlock;  // whole blocks only; the tail is scanned raw
    if (blocks == 0) return;
    std::vector<double> mn(blocks), mx(blocks);
    for (size_t b = 0; b < blocks; ++b) {
        double lo = kInf, hi = -kInf;
        const double* p = y + b * kBlock;
        for (size_t k = 0; k < kBlock; ++k) take(p[k], lo, hi);
        mn[b] = lo;
        mx[b] = hi;
    }
    mins_.push_back(std::move(mn));
    maxs_.push_back(std::move(mx));
    while (mins_.back().size() >= 2) {
        const std::vector<double>& pm = mins_.back();
        const std::vector<double>& px = maxs_.back();
        const size_t half = pm.size() / 2;
        std::vector<double> nm(half), nx(half);
        for (size_t b = 0; b < half; ++b) {
            nm[b] = std::min(pm[2 * b], pm[2 * b + 1]);
            nx[b] = std::max(px[2 * b], px[2 * b + 1]);
        }
        mins_.push_back(std::move(nm));
        maxs_.push_back(std::move(nx));
    }
}

bool MinMaxPyramid::range(size_t a, size_t b, double& mn_out, double& mx_out) const {
    if (b > n_) b = n_;
    double mn = kInf, mx = -kInf;
    size_t i = a;
    while (i < b && (i % kBlock) != 0) take(y_[i++], mn, mx);
    const size_t levels = mins_.size();
    while (levels > 0 && i + kBlock <= b) {
        const size_t blk = i / kBlock;
        if (blk >= mins_[0].size()) break;
        size_t k = 0;
        while (k + 1 < levels && (blk % (size_t(2) << k)) == 0 && i + (kBlock << (k + 1)) <= b &&
               (blk >> (k + 1)) < mins_[k + 1].size())
            ++k;
        mn = std::min(mn, mins_[k][blk >> k]);
        mx = std::max(mx, maxs_[k][blk >> k]);
        i += kBlock << k;
    }
    while (i < b) take(y_[i++], mn, mx);
    if (mn > mx) return false;  // empty or NaN only
    mn_out = mn;
    mx_out = mx;
    return true;
}

void decimate(const double* y, const MinMaxPyramid& pyr, size_t n, double x0, double x1, int width,
              Decimated& out) {
    out.xs.clear();
    out.ys.clear();
    out.raw = true;
    out.first = out.last = 0;
    if (n == 0 || !(x1 > x0) || !std::isfinite(x0) || !std::isfinite(x1)) return;
    // One sample beyond each edge, so the line runs on past the plot's border.
    const double lo = std::max(0.0, std::floor(x0) - 1.0);
    const double hi = std::min(static_cast<double>(n), std::ceil(x1) + 2.0);
    if (!(hi > lo)) return;
    const size_t first = static_cast<size_t>(lo), last = static_cast<size_t>(hi);
    if (width < 1) width = 1;
    const double spp = (x1 - x0) / width;
    if (spp <= 2.0) {
        out.first = first;
        out.last = last;
        return;
    }
    out.raw = false;
    out.xs.reserve(2 * static_cast<size_t>(width) + 4);
    out.ys.reserve(2 * static_cast<size_t>(width) + 4);
    auto raw_point = [&](size_t i) {
        out.xs.push_back(static_cast<double>(i));
        out.ys.push_back(y[i]);
    };
    const size_t a0 = static_cast<size_t>(std::max(0.0, std::floor(x0)));
    if (a0 > first) raw_point(first);
    double prev = out.ys.empty() ? std::numeric_limits<double>::quiet_NaN() : out.ys.back();
    size_t a = a0;
    for (int c = 0; c < width && a < n; ++c) {
        double edge = std::floor(x0 + (c + 1) * spp);
        size_t b = edge <= 0.0 ? 0 : static_cast<size_t>(std::min(edge, static_cast<double>(n)));
        if (c == width - 1) b = std::min(n, static_cast<size_t>(std::max(0.0, std::ceil(x1))) + 1);
        if (b <= a) continue;
        const double xc = 0.5 * static_cast<double>(a + b - 1);
        double mn, mx;
        if (!pyr.range(a, b, mn, mx)) {
            out.xs.push_back(xc);
            out.ys.push_back(std::numeric_limits<double>::quiet_NaN());
        } else {
            // Enter the column at the end nearer the previous point, so strokes join up.
            const bool max_first = !std::isnan(prev) && std::fabs(prev - mx) < std::fabs(prev - mn);
            out.xs.push_back(xc);
            out.ys.push_back(max_first ? mx : mn);
            out.xs.push_back(xc);
            out.ys.push_back(max_first ? mn : mx);
            prev = out.ys.back();
        }
        a = b;
    }
    if (a < last) raw_point(last - 1);
}

}  // namespace quiltra::widgets::segann_core
