/*
 * Reduces a long sampled series to a few points per screen column for plotting.
 * MinMaxPyramid::build indexes the positions of block minima and maxima level by level and records
 * the NaN runs. It keeps only the pointer y, so the array must outlive it and stay unchanged, and
 * build must run before range or decimate_indexed. decimate_indexed walks the pixel columns of the
 * visible x range, queries the pyramid for each NaN-free stretch and marks each gap with a single
 * NaN point. columns_for maps values to pixel columns, and MarkThinner uses that mapping to keep
 * at most one mark per pixel cell.
 */
#include "quiltra/widgets/decimate_core.hpp"

#include <algorithm>
#include <limits>

namespace quiltra::widgets::decimate_core {

namespace {
// Marks "no index yet", which happens for an all-NaN block or an empty range.
constexpr size_t kNone = std::numeric_limits<size_t>::max();

// Keeps the positions of the lowest and highest values seen; NaN compares false and is skipped.
struct Extremes {
    const double* y;
    size_t mn = kNone, mx = kNone;
    // The strict comparisons keep the earliest position when values tie.
    void take(size_t i) {
        const double v = y[i];
        if (std::isnan(v)) return;
        if (mn == kNone || v < y[mn]) mn = i;
        if (mx == kNone || v > y[mx]) mx = i;
    }
    void take_pair(size_t a, size_t b) {  // a block's own extremes (either may be kNone)
        if (a != kNone && (mn == kNone || y[a] < y[mn])) mn = a;
        if (b != kNone && (mx == kNone || y[b] > y[mx])) mx = b;
    }
};
}  // namespace

void MinMaxPyramid::build(const double* y, size_t n) {
    y_ = y;
    n_ = n;
    mins_.clear();
    maxs_.clear();
    nan_start_.clear();
    nan_end_.clear();
    // For y = [1, NaN, NaN, 2] this records one run, with start 1 and end 3; the outer ++i then
    // steps past the non-NaN value that ended the run.
    for (size_t i = 0; i < n; ++i) {
        if (!std::isnan(y[i])) continue;
        nan_start_.push_back(i);
        while (i < n && std::isnan(y[i])) ++i;
        nan_end_.push_back(i);
    }
    const size_t blocks = n / kBlock;  // whole blocks only; the tail is scanned raw
    if (blocks == 0) return;
    std::vector<size_t> mn(blocks), mx(blocks);
    for (size_t b = 0; b < blocks; ++b) {
        Extremes e{y};
        for (size_t k = 0; k < kBlock; ++k) e.take(b * kBlock + k);
        mn[b] = e.mn;
        mx[b] = e.mx;
    }
    mins_.push_back(std::move(mn));
    maxs_.push_back(std::move(mx));
    // Each level pairs neighbours from the level below. An odd last entry is left out of the next
    // level, which is why range checks each level's size.
    while (mins_.back().size() >= 2) {
        const std::vector<size_t>& pm = mins_.back();
        const std::vector<size_t>& px = maxs_.back();
        const size_t half = pm.size() / 2;
        std::vector<size_t> nm(half), nx(half);
        for (size_t b = 0; b < half; ++b) {
            Extremes e{y};
            e.take_pair(pm[2 * b], px[2 * b]);
            e.take_pair(pm[2 * b + 1], px[2 * b + 1]);
            nm[b] = e.mn;
            nx[b] = e.mx;
        }
        mins_.push_back(std::move(nm));
        maxs_.push_back(std::move(nx));
    }
}

// Takes the scalar head up to a block boundary, then the largest aligned pyramid entries that fit
// inside [a, b), then the scalar tail. imin and imax are written only when it returns true, and a
// >= b returns false.
bool MinMaxPyramid::range(size_t a, size_t b, size_t& imin, size_t& imax) const {
    if (b > n_) b = n_;
    Extremes e{y_};
    size_t i = a;
    while (i < b && (i % kBlock) != 0) e.take(i++);
    const size_t levels = mins_.size();
    while (levels > 0 && i + kBlock <= b) {
        const size_t blk = i / kBlock;
        // Past the last whole block the rest is the raw tail.
        if (blk >= mins_[0].size()) break;
        size_t k = 0;
        // Climbing to level k + 1 needs blk aligned to 2^(k+1) blocks, the whole span inside b,
        // and that entry present; with four level-0 blocks and a level 2, a range [0, 4 blocks) is
        // one lookup.
        while (k + 1 < levels && (blk % (size_t(2) << k)) == 0 && i + (kBlock << (k + 1)) <= b &&
               (blk >> (k + 1)) < mins_[k + 1].size())
            ++k;
        e.take_pair(mins_[k][blk >> k], maxs_[k][blk >> k]);
        i += kBlock << k;
    }
    while (i < b) e.take(i++);
    if (e.mn == kNone) return false;  // empty or NaN only
    imin = e.mn;
    imax = e.mx;
    return true;
}

// Builds the linear map pixel = origin + value * scale. v0 = 0, v1 = 10, p0 = 100, p1 = 200 gives
// scale 10, origin 100 and columns 100 to 199; a reversed axis (p0 > p1) gets the same bounds
// through min and max.
bool columns_for(double v0, double v1, double p0, double p1, Columns& out) {
    if (!(v1 > v0) || !std::isfinite(v0) || !std::isfinite(v1) || !std::isfinite(p0) || !std::isfinite(p1) ||
        p0 == p1)
        return false;
    out.scale = (p1 - p0) / (v1 - v0);
    out.origin = p0 - v0 * out.scale;
    if (!std::isfinite(out.scale) || !std::isfinite(out.origin) || out.scale == 0.0) return false;
    const double a = std::min(p0, p1), b = std::max(p0, p1);
    // The pixels whose area the range covers; at most a display's worth in practice.
    const double lo = std::floor(a), hi = std::ceil(b) - 1.0;
    // The negated comparison also rejects a NaN difference.
    if (!(hi - lo < 1.0e7)) return false;
    out.lo = static_cast<long long>(lo);
    // std::max keeps hi at or above lo.
    out.hi = static_cast<long long>(std::max(lo, hi));
    return true;
}

// Must run before take; the grid covers the columns and rows plus margin cells on every side, with
// one bit per cell rounded up to whole 64-bit words.
void MarkThinner::reset(const Columns& cx, const Columns& cy, long long margin) {
    cx_ = cx;
    cy_ = cy;
    margin_ = margin < 0 ? 0 : margin;
    w_ = cx.count() + 2 * margin_;
    h_ = cy.count() + 2 * margin_;
    const size_t cells = static_cast<size_t>(w_) * static_cast<size_t>(h_);
    bits_.assign((cells + 63) / 64, 0);
}

bool MarkThinner::take(double x, double y) {
    // Subtracting lo - margin puts pixel lo - margin at cell 0, so marks up to margin pixels
    // outside the range still count.
    const double px = std::floor(cx_.origin + x * cx_.scale) - static_cast<double>(cx_.lo - margin_);
    const double py = std::floor(cy_.origin + y * cy_.scale) - static_cast<double>(cy_.lo - margin_);
    if (!(px >= 0.0 && px < static_cast<double>(w_) && py >= 0.0 && py < static_cast<double>(h_))) return false;
    const size_t cell = static_cast<size_t>(py) * static_cast<size_t>(w_) + static_cast<size_t>(px);
    uint64_t& word = bits_[cell / 64];
    const uint64_t bit = uint64_t(1) << (cell % 64);
    // Only the first mark in a cell returns true; repeats and out-of-grid points return false.
    if (word & bit) return false;
    word |= bit;
    return true;
}

void decimate_indexed(const double* y, const MinMaxPyramid& pyr, size_t n, double x0, double x1, int width,
                      Decimated& out) {
    // Inputs that are empty or non-finite leave raw set with first == last, that is, nothing to
    // draw.
    out.pts.clear();
    out.raw = true;
    out.first = out.last = 0;
    if (n == 0 || !(x1 > x0) || !std::isfinite(x0) || !std::isfinite(x1)) return;
    // One sample beyond each edge, so the line runs on past the plot's border.
    const double lo = std::max(0.0, std::floor(x0) - 1.0);
    // The ceil + 2 bound is exclusive, so the last sample taken is ceil(x1) + 1.
    const double hi = std::min(static_cast<double>(n), std::ceil(x1) + 2.0);
    if (!(hi > lo)) return;
    const size_t first = static_cast<size_t>(lo), last = static_cast<size_t>(hi);
    if (width < 1) width = 1;
    const double spp = (x1 - x0) / width;
    if (spp <= 4.0) {  // a column keeps up to four points: few samples are drawn as they are
        // In raw mode the caller draws samples [first, last) itself and pts stays empty.
        out.first = first;
        out.last = last;
        return;
    }
    out.raw = false;
    auto xi = [](size_t i) { return static_cast<double>(i); };
    auto yi = [y](size_t i) { return y[i]; };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<size_t>& gap_start = pyr.nan_start();
    const std::vector<size_t>& gap_end = pyr.nan_end();
    bool last_nan = false;  // a run of NaN gives one point
    // Used for the single edge samples, which may fall inside a NaN run.
    auto point = [&](size_t i) {
        if (std::isnan(y[i])) {
            if (!last_nan) out.pts.push(xi(i), nan);
            last_nan = true;
        } else {
            out.pts.push(xi(i), y[i]);
            last_nan = false;
        }
    };
    // pyr.range cannot fail on a non-empty NaN-free range, so the p fallbacks are never the only
    // values.
    auto part = [&](size_t p, size_t q) {  // [p, q) holds no NaN
        size_t imin = p, imax = p;
        pyr.range(p, q, imin, imax);
        emit_column(xi, yi, p, imin, imax, q - 1, out.pts);
        last_nan = false;
    };
    const size_t a0 = static_cast<size_t>(std::max(0.0, std::floor(x0)));
    // The sample left of the view, at floor(x0) - 1, when x0 is past 0.
    if (a0 > first) point(first);
    // The first gap that ends past a0; the columns walk the gaps forward.
    size_t g = static_cast<size_t>(std::upper_bound(gap_end.begin(), gap_end.end(), a0) - gap_end.begin());
    size_t a = a0;
    for (int c = 0; c < width && a < n; ++c) {
        // Column c ends at floor(x0 + (c + 1) * spp), so columns hold whole samples. For negative
        // x0 the leading edges fall at or below 0 and those columns are skipped.
        const double edge = std::floor(x0 + (c + 1) * spp);
        size_t b = edge <= 0.0 ? 0 : static_cast<size_t>(std::min(edge, static_cast<double>(n)));
        // The last column reaches ceil(x1) inclusive, whatever the rounding of the edges.
        if (c == width - 1) b = std::min(n, static_cast<size_t>(std::max(0.0, std::ceil(x1))) + 1);
        if (b <= a) continue;
        size_t p = a;
        // Each gap that starts before b splits the column: the NaN-free part before it, one NaN
        // point, and the rest after its end.
        while (g < gap_start.size() && gap_start[g] < b) {
            const size_t s = std::max(gap_start[g], p);
            if (s > p) part(p, s);
            if (!last_nan) out.pts.push(xi(s), nan);
            last_nan = true;
            // When a gap runs on into the next column, g stays put. That column then starts inside
            // the gap and adds no second NaN point, because last_nan is still set.
            p = std::min(gap_end[g], b);
            if (gap_end[g] > b) break;  // the gap goes on into the next column
            ++g;
        }
        if (p < b) part(p, b);
        a = b;
    }
    // The sample beyond the right edge, at ceil(x1) + 1, is added here when it exists.
    if (a < last) point(last - 1);
}

}  // namespace quiltra::widgets::decimate_core
