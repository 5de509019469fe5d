// Column decimation shared by the plot widget and the segment annotator: each pixel column of
// the decimated series covers the same values as the full series there, and the strokes
// between columns are the series' own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "quiltra/widgets/decimate_core.hpp"

namespace dc = quiltra::widgets::decimate_core;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Extent {
    double lo = INFINITY, hi = -INFINITY;
    void take(double v) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    bool operator==(const Extent& o) const { return lo == o.lo && hi == o.hi; }
};

// Per column: the extent of the finite values that land in it.
std::map<long long, Extent> column_extents(const std::vector<double>& x, const std::vector<double>& y,
                                           const dc::Columns& c) {
    std::map<long long, Extent> out;
    for (size_t i = 0; i < x.size(); ++i)
        if (!std::isnan(x[i]) && !std::isnan(y[i])) out[c.of(x[i])].take(y[i]);
    return out;
}

// The sequence of column changes a polyline makes (NaN points as -1000000): the strokes that
// leave one column for another.
std::vector<std::pair<double, double>> crossings(const std::vector<double>& x, const std::vector<double>& y,
                                                 const dc::Columns& c) {
    std::vector<std::pair<double, double>> out;
    for (size_t i = 1; i < x.size(); ++i) {
        const bool nan0 = std::isnan(x[i - 1]) || std::isnan(y[i - 1]), nan1 = std::isnan(x[i]) || std::isnan(y[i]);
        if (nan0 && nan1) continue;
        if (nan0 || nan1 || c.of(x[i - 1]) != c.of(x[i])) {
            out.push_back({nan0 ? -1e6 : y[i - 1], nan1 ? -1e6 : y[i]});
        }
    }
    return out;
}

}  // namespace

// The pyramid finds where the extremes of any range lie, as a scan does; NaN is skipped.
TEST(Pyramid, MatchesAScan) {
    std::mt19937 rng(11);
    std::vector<double> y(10007);
    for (double& v : y) v = double(rng() % 1000) - 500.0;
    y[1234] = kNaN;
    std::fill(y.begin() + 4000, y.begin() + 4100, kNaN);
    dc::MinMaxPyramid pyr;
    pyr.build(y.data(), y.size());
    for (int t = 0; t < 3000; ++t) {
        size_t a = rng() % y.size(), b = std::min(y.size(), a + rng() % 3000);
        if (t % 7 == 0) b = std::min(y.size(), a + rng() % 9);
        Extent e;
        for (size_t i = a; i < b; ++i)
            if (!std::isnan(y[i])) e.take(y[i]);
        size_t imin = 0, imax = 0;
        const bool any = pyr.range(a, b, imin, imax);
        ASSERT_EQ(any, e.lo <= e.hi) << a << " " << b;
        if (!any) continue;
        ASSERT_TRUE(imin >= a && imin < b && imax >= a && imax < b);
        ASSERT_EQ(y[imin], e.lo) << a << " " << b;
        ASSERT_EQ(y[imax], e.hi) << a << " " << b;
    }
}

// An index series decimated to 50 columns keeps every column's extent, a one-sample spike and
// its first and last samples; few samples per column are drawn as they are.
TEST(Indexed, KeepsEachColumnsShape) {
    std::mt19937 rng(5);
    std::vector<double> y(10007);
    for (double& v : y) v = double(rng() % 1000) - 500.0;
    y[7777] = 1e6;
    y[2000] = kNaN;
    dc::MinMaxPyramid pyr;
    pyr.build(y.data(), y.size());
    dc::Decimated d;
    dc::decimate_indexed(y.data(), pyr, y.size(), 0.0, double(y.size()), 50, d);
    ASSERT_FALSE(d.raw);
    EXPECT_LE(d.pts.size(), 4u * 50 + 2);
    EXPECT_NE(std::find(d.pts.ys.begin(), d.pts.ys.end(), 1e6), d.pts.ys.end());
    EXPECT_EQ(d.pts.xs.front(), 0.0);
    EXPECT_EQ(d.pts.ys.front(), y[0]);
    EXPECT_EQ(d.pts.ys.back(), y.back());
    for (size_t i = 1; i < d.pts.size(); ++i) ASSERT_LT(d.pts.xs[i - 1], d.pts.xs[i]);
    for (size_t i = 0; i < d.pts.size(); ++i) {
        const double want = y[size_t(d.pts.xs[i])];
        ASSERT_TRUE(d.pts.ys[i] == want || (std::isnan(d.pts.ys[i]) && std::isnan(want))) << i;
    }
    dc::decimate_indexed(y.data(), pyr, y.size(), 100.0, 160.0, 50, d);
    ASSERT_TRUE(d.raw);
    EXPECT_EQ(d.first, 99u);
    EXPECT_EQ(d.last, 162u);
}

// Runs of NaN of every length and place (inside a column, across a column's edge, longer than
// a column, at either end) break the decimated line where they break the full one: each run
// in view gives one NaN point, and no stroke joins two samples that have NaN between them.
TEST(Indexed, BreaksAtEveryRunOfNaN) {
    std::mt19937 rng(7);
    std::normal_distribution<double> g;
    std::vector<double> y(100003);
    double walk = 0.0;
    for (double& v : y) v = walk += g(rng);
    for (int k = 0; k < 300; ++k) {
        const size_t at = rng() % (y.size() - 10);
        std::fill(y.begin() + at, y.begin() + at + 1 + k % 5, kNaN);
    }
    std::fill(y.begin() + 40000, y.begin() + 43000, kNaN);
    y.front() = y.back() = kNaN;
    std::vector<size_t> nans(y.size() + 1, 0);  // NaN samples before each index
    for (size_t i = 0; i < y.size(); ++i) nans[i + 1] = nans[i] + (std::isnan(y[i]) ? 1 : 0);
    dc::MinMaxPyramid pyr;
    pyr.build(y.data(), y.size());
    const struct { double x0, x1; int width; } views[] = {
        {0.0, double(y.size()), 97}, {5000.5, 9000.25, 300}, {39000.0, 44000.0, 400}, {-50.0, 2000.0, 100}};
    for (const auto& v : views) {
        dc::Decimated d;
        dc::decimate_indexed(y.data(), pyr, y.size(), v.x0, v.x1, v.width, d);
        ASSERT_FALSE(d.raw);
        const auto& xs = d.pts.xs;
        const auto& ys = d.pts.ys;
        const size_t first = size_t(xs.front()), last = size_t(xs.back()) + 1;
        size_t runs = 0;
        for (size_t i = first; i < last; ++i)
            if (std::isnan(y[i]) && (i == first || !std::isnan(y[i - 1]))) ++runs;
        size_t nan_points = 0;
        for (size_t i = 0; i < xs.size(); ++i) {
            const size_t at = size_t(xs[i]);
            if (i > 0) ASSERT_LT(xs[i - 1], xs[i]) << v.x0;
            if (std::isnan(ys[i])) {
                ++nan_points;
                ASSERT_TRUE(std::isnan(y[at]));
                ASSERT_TRUE(i == 0 || !std::isnan(ys[i - 1]));
                continue;
            }
            ASSERT_EQ(ys[i], y[at]);
            if (i > 0 && !std::isnan(ys[i - 1])) ASSERT_EQ(nans[at], nans[size_t(xs[i - 1])]) << v.x0 << " " << at;
        }
        EXPECT_EQ(nan_points, runs) << v.x0;
        EXPECT_LE(xs.size(), 4u * size_t(v.width) + 9u * runs + 2u);
    }
}

// Lines of every kind of x (the index, sorted, unsorted, with NaN gaps) keep, column by
// column, the extent of the full line, and make the same strokes between columns; sorted
// ones end up with at most four points a column.
struct LineCase {
    const char* name;
    int kind;  // 0 index, 1 sorted with repeats, 2 unsorted walk, 3 random x, 4 with NaN
    size_t n;
};

class Lines : public ::testing::TestWithParam<LineCase> {};

TEST_P(Lines, KeepColumnExtentsAndCrossings) {
    const LineCase& c = GetParam();
    std::mt19937 rng(3);
    std::normal_distribution<double> g;
    std::vector<double> x(c.n), y(c.n);
    double walk = 0.0, xs = 0.0;
    for (size_t i = 0; i < c.n; ++i) {
        walk += g(rng);
        y[i] = walk;
        switch (c.kind) {
            case 0: x[i] = double(i); break;
            case 1: xs += (rng() % 3) * 0.5; x[i] = xs; break;
            case 2: xs += g(rng); x[i] = xs; break;
            case 3: x[i] = double(rng() % 100000) / 10.0; break;
            default: x[i] = double(i); if (rng() % 500 == 0) (rng() % 2 ? x[i] : y[i]) = kNaN;
        }
    }
    double lo = INFINITY, hi = -INFINITY;
    for (double v : x)
        if (!std::isnan(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    dc::Columns cols;
    // A view on the middle half, 300 px wide from pixel 17.
    ASSERT_TRUE(dc::columns_for(lo + (hi - lo) * 0.25, lo + (hi - lo) * 0.75, 17.0, 317.0, cols));
    EXPECT_EQ(cols.lo, 17);
    EXPECT_EQ(cols.hi, 316);
    dc::Points out;
    dc::decimate_line([&](size_t i) { return x[i]; }, [&](size_t i) { return y[i]; }, 0, c.n, cols, out);
    EXPECT_EQ(column_extents(out.xs, out.ys, cols), column_extents(x, y, cols));
    EXPECT_EQ(crossings(out.xs, out.ys, cols), crossings(x, y, cols));
    if (c.kind <= 1) EXPECT_LE(out.size(), 4u * (cols.count() + 2));
    // Every kept point is a point of the series.
    std::map<std::pair<double, double>, int> have;
    for (size_t i = 0; i < c.n; ++i) have[{x[i], y[i]}] = 1;
    for (size_t i = 0; i < out.size(); ++i)
        if (!std::isnan(out.xs[i]) && !std::isnan(out.ys[i])) ASSERT_TRUE(have.count({out.xs[i], out.ys[i]})) << i;
}

INSTANTIATE_TEST_SUITE_P(Kinds, Lines,
                         ::testing::Values(LineCase{"index", 0, 200000}, LineCase{"sorted", 1, 100000},
                                           LineCase{"walk", 2, 100000}, LineCase{"random", 3, 20000},
                                           LineCase{"nan", 4, 100000}, LineCase{"tiny", 0, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a band fills at each column's centre: the stretch between neighbouring points that
// crosses it (one for sorted x), as (lower, upper) at the centre.
std::map<long long, std::vector<std::pair<double, double>>> centre_fill(const std::vector<double>& x,
                                                                        const std::vector<double>& a,
                                                                        const std::vector<double>& b,
                                                                        const dc::Columns& c) {
    std::map<long long, std::vector<std::pair<double, double>>> out;
    for (size_t i = 1; i < x.size(); ++i) {
        const double x0 = x[i - 1], x1 = x[i];
        const long long lo = std::min(c.of(x0), c.of(x1)), hi = std::max(c.of(x0), c.of(x1));
        for (long long col = std::max(lo, c.lo); col <= std::min(hi, c.hi); ++col) {
            const double xc = (double(col) + 0.5 - c.origin) / c.scale;
            if ((x0 < xc) == (x1 < xc)) continue;
            const double t = (xc - x0) / (x1 - x0);
            const double u = a[i - 1] + (a[i] - a[i - 1]) * t, v = b[i - 1] + (b[i] - b[i - 1]) * t;
            out[col].push_back({std::round(std::min(u, v) * 1e6), std::round(std::max(u, v) * 1e6)});
        }
    }
    return out;
}

// A band fills each column's centre as the full band does and keeps its first and last points.
TEST(Band, FillsEachColumnsCentreAsTheFullBand) {
    std::mt19937 rng(9);
    std::normal_distribution<double> g;
    const size_t n = 50000;
    std::vector<double> x(n), a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
        x[i] = double(i) * 0.01 + (i % 7) * 0.001;
        a[i] = std::sin(x[i]) + g(rng) * 0.1;
        b[i] = (i % 3000 < 1500) ? 0.0 : a[i] + g(rng);
    }
    dc::Columns cols;
    ASSERT_TRUE(dc::columns_for(50.0, 450.0, 0.0, 200.0, cols));
    dc::Points out;
    dc::decimate_band([&](size_t i) { return x[i]; }, [&](size_t i) { return a[i]; }, [&](size_t i) { return b[i]; },
                      0, n, cols, out);
    ASSERT_EQ(out.ys2.size(), out.size());
    EXPECT_LE(out.size(), 4u * (cols.count() + 2));
    EXPECT_EQ(centre_fill(out.xs, out.ys, out.ys2, cols), centre_fill(x, a, b, cols));
    EXPECT_EQ(out.xs.front(), x.front());
    EXPECT_EQ(out.xs.back(), x.back());
    EXPECT_EQ(out.ys.back(), a.back());
}

// Scatter marks: one per pixel of the view and its margin, every such pixel that had a mark
// still has one; marks beyond the margin or with NaN are dropped.
TEST(Marks, OnePerPixel) {
    std::mt19937 rng(1);
    std::normal_distribution<double> g;
    dc::Columns cx, cy;
    ASSERT_TRUE(dc::columns_for(-1.0, 1.0, 10.0, 110.0, cx));
    ASSERT_TRUE(dc::columns_for(-1.0, 1.0, 80.0, 0.0, cy));  // y grows upwards on screen
    dc::MarkThinner t;
    t.reset(cx, cy, 3);
    std::vector<double> x(100000), y(100000);
    for (size_t i = 0; i < x.size(); ++i) x[i] = g(rng) * 0.6, y[i] = g(rng) * 0.6;
    x[5] = kNaN;
    dc::Points out;
    t.thin([&](size_t i) { return x[i]; }, [&](size_t i) { return y[i]; }, 0, x.size(), out);
    auto pix = [&](double px, double py) {
        return std::make_pair((long long)std::floor(cx.origin + px * cx.scale), (long long)std::floor(cy.origin + py * cy.scale));
    };
    std::map<std::pair<long long, long long>, int> full, kept;
    for (size_t i = 0; i < x.size(); ++i) {
        if (std::isnan(x[i])) continue;
        auto p = pix(x[i], y[i]);
        if (p.first >= 7 && p.first < 113 && p.second >= -3 && p.second < 83) full[p]++;
    }
    for (size_t i = 0; i < out.size(); ++i) kept[pix(out.xs[i], out.ys[i])]++;
    EXPECT_EQ(kept.size(), out.size());  // one mark per pixel
    EXPECT_EQ(kept.size(), full.size());
    for (auto& [p, cnt] : kept) ASSERT_TRUE(full.count(p));
    EXPECT_LT(out.size(), x.size() / 5);
}

TEST(Columns, DegenerateViewsAreRefused) {
    dc::Columns c;
    EXPECT_FALSE(dc::columns_for(1.0, 1.0, 0.0, 100.0, c));
    EXPECT_FALSE(dc::columns_for(0.0, kNaN, 0.0, 100.0, c));
    EXPECT_FALSE(dc::columns_for(0.0, INFINITY, 0.0, 100.0, c));
    EXPECT_FALSE(dc::columns_for(0.0, 1.0, 5.0, 5.0, c));
    ASSERT_TRUE(dc::columns_for(0.0, 1.0, 100.0, 0.0, c));  // an inverted axis
    EXPECT_EQ(c.of(0.999), 0);
    EXPECT_EQ(c.of(0.001), 99);
    EXPECT_EQ(c.of(-5.0), 100);
    EXPECT_EQ(c.of(5.0), -1);
}
