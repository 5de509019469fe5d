// Label algebra, colours and view geometry of the segment annotator (its decimation: test_decimate_core).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quiltra/widgets/custom/segment_annotator_core.hpp"

namespace sc = quiltra::widgets::segann_core;

TEST(Numbers, FlooredModuloAndRounding) {
    // py_fmod gives its result the divisor's sign: -0.25 mod 1 is 0.75, and -1 mod 1 is a positive
    // zero.
    EXPECT_EQ(sc::py_fmod(-0.25, 1.0), 0.75);
    EXPECT_EQ(sc::py_fmod(1.0, 1.0), 0.0);
    EXPECT_FALSE(std::signbit(sc::py_fmod(-1.0, 1.0)));
    EXPECT_EQ(sc::py_fmod(-1e-20, 1.0), 1.0);  // rounds up to the divisor, as Python does
    // Ties go to the even neighbour (2.5 to 2, 3.5 to 4, -2.5 to -2, 0.5 to 0); other values go to
    // the nearest integer.
    for (auto [x, r] : std::vector<std::pair<double, double>>{{2.5, 2}, {3.5, 4}, {-2.5, -2}, {0.5, 0}, {1.4999, 1}, {-0.6, -1}})
        EXPECT_EQ(sc::round_half_even(x), r) << x;
}

TEST(Numbers, ClampLowerBoundFirst) {
    // The lower bound is tested first. With lo 10 above hi 3, 5 is below lo and becomes 10, while
    // 12 is not below lo but is above hi and becomes 3.
    EXPECT_EQ(sc::clamp_int(5, 0, 10), 5);
    EXPECT_EQ(sc::clamp_int(-3, 0, 10), 0);
    EXPECT_EQ(sc::clamp_int(12, 0, 10), 10);
    EXPECT_EQ(sc::clamp_int(5, 10, 3), 10);
    EXPECT_EQ(sc::clamp_int(12, 10, 3), 3);
}

TEST(Colours, HsvSectors) {
    struct C { double h, s, v, r, g, b; };
    // Hues 1.0 and -1e-20 wrap back to red like 0, and -0.25 gives the same colour as 0.75, so the
    // hue is reduced modulo 1 to a non-negative value.
    for (const C& c : {C{0.0, 1, 1, 1, 0, 0}, C{1.0, 1, 1, 1, 0, 0}, C{0.5, 1, 1, 0, 1, 1}, C{-0.25, 1, 1, 0.5, 0, 1},
                       C{0.75, 1, 1, 0.5, 0, 1}, C{-1e-20, 1, 1, 1, 0, 0}}) {
        double o[3];
        ASSERT_TRUE(sc::hsv_to_rgb(c.h, c.s, c.v, o));
        EXPECT_EQ(o[0], c.r) << c.h;
        EXPECT_EQ(o[1], c.g) << c.h;
        EXPECT_EQ(o[2], c.b) << c.h;
    }
    double o[3];
    // At hue 0, green is v * (1 - s) = 0.95 * 0.2 = 0.19, up to rounding.
    ASSERT_TRUE(sc::hsv_to_rgb(0.0, 0.8, 0.95, o));
    EXPECT_NEAR(o[1], 0.19, 1e-12);
    ASSERT_TRUE(sc::hsv_to_rgb(0.0, 1.5, 1.0, o));
    EXPECT_LT(o[2], 0.0);  // saturation is not clamped
    // A non-finite hue returns false.
    EXPECT_FALSE(sc::hsv_to_rgb(std::nan(""), 1, 1, o));
    EXPECT_FALSE(sc::hsv_to_rgb(INFINITY, 1, 1, o));
}

TEST(Colours, SeriesHues) {
    // Hues advance by about 0.618034 modulo 1 from 0.1: 0.718034, then 0.336068. Index -1 steps
    // back to 0.1 - 0.618034 + 1 = 0.481966.
    const double expect[] = {0.1, 0.71803398875, 0.3360679775, 0.95410196625, 0.572135955, 0.19016994375};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(sc::series_hue(i), expect[i], 1e-12) << i;
    EXPECT_NEAR(sc::series_hue(-1), 0.48196601125, 1e-12);
}

TEST(Colours, HueProbe) {
    std::vector<bool> used(360, false);
    auto is_used = [&](int h) { return bool(used[h]); };
    // With nothing used, 0 comes back as given. With hues 0 and 137 taken, 360 lands on 274, which
    // fits probing from 0 in steps of 137. With all 360 taken, 725 falls back to 725 mod 360 = 5.
    EXPECT_EQ(sc::pick_hue(0, is_used), 0);
    used[0] = used[137] = true;
    EXPECT_EQ(sc::pick_hue(360, is_used), 274);
    std::fill(used.begin(), used.end(), true);
    EXPECT_EQ(sc::pick_hue(725, is_used), 5);  // all taken: back on the hashed hue
}

// Segments as (start, end, label char) with labels compared by value.
struct S { long long a, b; char l; };
using L = std::vector<S>;

// Every segment gets its own entry in labels, so equal label chars still have distinct indices and
// equality can only be seen through the callback. The last Seg field is the segment's input
// position i.
static std::vector<sc::Seg> to_segs(const L& l, std::vector<char>& labels) {
    std::vector<sc::Seg> out;
    for (size_t i = 0; i < l.size(); ++i) {
        labels.push_back(l[i].l);
        out.push_back({l[i].a, l[i].b, int(labels.size() - 1), long(i)});
    }
    return out;
}

// a and b are the requested range, label the new label, and n the sample count; result and out are
// the expected return value and segment list.
struct ApplyCase {
    const char* name;
    L in;
    long long a, b;
    char label;
    long long n;
    sc::Applied result;
    L out;
};

class ApplyLabel : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyLabel, Table) {
    const ApplyCase& c = GetParam();
    std::vector<char> labels;
    auto segs = to_segs(c.in, labels);
    // The new label goes last, so its index is labels.size() - 1.
    labels.push_back(c.label);
    std::vector<sc::Seg> out;
    auto r = sc::apply_label(segs, c.a, c.b, int(labels.size() - 1), c.n,
                             [&](int x, int y) { return labels[x] == labels[y]; }, out);
    ASSERT_EQ(r, c.result);
    ASSERT_EQ(out.size(), c.out.size());
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].start, c.out[i].a) << i;
        EXPECT_EQ(out[i].end, c.out[i].b) << i;
        EXPECT_EQ(labels[out[i].label], c.out[i].l) << i;
    }
}

// Relabelling 3 to 6 inside A splits A in three, and relabelling that middle back to A merges them
// again. Ranges are clamped to [0, n), so -5 to 100 covers everything. A reversed range, or one
// that is empty after clamping, returns Unchanged, and n of 0 returns Empty. With no input the
// range alone becomes the list, and a leading empty segment stays in place.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplyLabel,
    ::testing::Values(
        ApplyCase{"split_inside", {{0, 10, 'A'}}, 3, 6, 'B', 10, sc::Applied::Relabelled, {{0, 3, 'A'}, {3, 6, 'B'}, {6, 10, 'A'}}},
        ApplyCase{"heal_back", {{0, 3, 'A'}, {3, 6, 'B'}, {6, 10, 'A'}}, 3, 6, 'A', 10, sc::Applied::Relabelled, {{0, 10, 'A'}}},
        ApplyCase{"cover_clamped", {{0, 3, 'A'}, {3, 6, 'B'}, {6, 10, 'A'}}, -5, 100, 'C', 10, sc::Applied::Relabelled, {{0, 10, 'C'}}},
        ApplyCase{"same_label_inside", {{0, 10, 'A'}}, 2, 4, 'A', 10, sc::Applied::Relabelled, {{0, 10, 'A'}}},
        ApplyCase{"reversed", {{0, 10, 'A'}}, 6, 3, 'B', 10, sc::Applied::Unchanged, {}},
        ApplyCase{"beyond_end", {{0, 10, 'A'}}, 10, 20, 'B', 10, sc::Applied::Unchanged, {}},
        ApplyCase{"below_zero", {{0, 10, 'A'}}, -9, 0, 'B', 10, sc::Applied::Unchanged, {}},
        ApplyCase{"no_samples", {{0, 10, 'A'}}, 0, 5, 'B', 0, sc::Applied::Empty, {}},
        ApplyCase{"empty_input", {}, 2, 4, 'B', 10, sc::Applied::Relabelled, {{2, 4, 'B'}}},
        ApplyCase{"covers_several", {{0, 2, 'A'}, {2, 4, 'B'}, {4, 6, 'C'}, {6, 9, 'D'}}, 1, 7, 'E', 9,
                  sc::Applied::Relabelled, {{0, 1, 'A'}, {1, 7, 'E'}, {7, 9, 'D'}}},
        ApplyCase{"stable_with_empty_kept", {{0, 0, 'A'}, {0, 5, 'B'}}, 0, 2, 'C', 5, sc::Applied::Relabelled,
                  {{0, 0, 'A'}, {0, 2, 'C'}, {2, 5, 'B'}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Any sequence of relabellings keeps the list valid: non-empty, contiguous, covering [0, n),
// no equal neighbours.
TEST(ApplyLabel, RandomSequencesStayValid) {
    // The fixed seed makes failures repeatable. Ends fall in -30 to 229, so many ranges spill past
    // both ends of [0, 200), and only four label values make equal neighbours common.
    std::mt19937 rng(5);
    const long long n = 200;
    std::vector<int> labels{0};
    std::vector<sc::Seg> segs{{0, n, 0, 0}};
    auto eq = [&](int x, int y) { return labels[x] == labels[y]; };
    for (int step = 0; step < 5000; ++step) {
        long long a = static_cast<long long>(rng() % 260) - 30, b = static_cast<long long>(rng() % 260) - 30;
        labels.push_back(int(rng() % 4));
        std::vector<sc::Seg> out;
        // Only a Relabelled result replaces the list.
        if (sc::apply_label(segs, a, b, int(labels.size() - 1), n, eq, out) == sc::Applied::Relabelled) segs = out;
        ASSERT_FALSE(segs.empty());
        ASSERT_EQ(segs.front().start, 0);
        ASSERT_EQ(segs.back().end, n);
        for (size_t i = 0; i < segs.size(); ++i) {
            ASSERT_LT(segs[i].start, segs[i].end);
            if (i) {
                ASSERT_EQ(segs[i].start, segs[i - 1].end);
                ASSERT_NE(labels[segs[i].label], labels[segs[i - 1].label]);
            }
        }
    }
}

TEST(View, ClampTable) {
    // n, the view start and end, then the expected start and end.
    struct C { double n, x0, x1, e0, e1; };
    // The view stays within [0, n] and at least 2 wide. With n 100: zero-width 10 becomes 10 to
    // 12, reversed 30 to 20 becomes 30 to 32, 90 to 130 shifts back to 60 to 100 keeping its
    // width, and 0 to 500 becomes 0 to 100. An n of 0 or 1 gives 0 to 1.
    for (const C& c : {C{0, 5, 9, 0, 1}, C{1, 3, 40, 0, 1}, C{100, 10, 10, 10, 12}, C{100, 30, 20, 30, 32},
                       C{100, 50, 51, 50, 52}, C{100, -5, 20, 0, 25}, C{100, 90, 130, 60, 100},
                       C{100, 99.5, 100.5, 98, 100}, C{100, 0, 500, 0, 100}}) {
        double a = c.x0, b = c.x1;
        sc::clamp_view_x(c.n, a, b);
        EXPECT_EQ(a, c.e0) << c.n << " " << c.x0 << " " << c.x1;
        EXPECT_EQ(b, c.e1) << c.n << " " << c.x0 << " " << c.x1;
    }
}

TEST(View, Zoom) {
    double a = 0, b = 100;
    // Each wheel step about the centre 50 scales the width by 0.85: 100 becomes 85 (7.5 to 92.5),
    // and two steps give 72.25. Step -1 widens to 100 / 0.85, which is then shifted to start at 0.
    // With n 100 the widened view is clamped to 0 to 100.
    sc::zoom_view_x(1000, 50, 1, a, b);
    EXPECT_EQ(a, 7.5);
    EXPECT_EQ(b, 92.5);
    a = 0, b = 100;
    sc::zoom_view_x(1000, 50, 2, a, b);
    EXPECT_NEAR(a, 13.875, 1e-12);
    EXPECT_NEAR(b, 86.125, 1e-12);
    a = 0, b = 100;
    sc::zoom_view_x(1000, 50, -1, a, b);
    EXPECT_EQ(a, 0.0);
    EXPECT_NEAR(b, 117.6470588235294, 1e-9);
    a = 0, b = 100;
    sc::zoom_view_x(100, 50, -1, a, b);
    EXPECT_EQ(a, 0.0);
    EXPECT_EQ(b, 100.0);
    a = -50, b = 5000;
    sc::zoom_view_x(100, 50, 0, a, b);  // no wheel: untouched, not even clamped
    EXPECT_EQ(a, -50.0);
    double lo = -1, hi = 1;
    // zoom_view_y scales about its first argument by 0.85 per step. A step count so large that the
    // scale reaches 0 returns false and leaves the window unchanged.
    EXPECT_TRUE(sc::zoom_view_y(0, 1, lo, hi));
    EXPECT_EQ(lo, -0.85);
    EXPECT_EQ(hi, 0.85);
    lo = -1, hi = 1;
    EXPECT_TRUE(sc::zoom_view_y(0, -1, lo, hi));
    EXPECT_EQ(lo, -1.1764705882352942);
    EXPECT_EQ(hi, 1.1764705882352942);
    lo = -1, hi = 1;
    EXPECT_FALSE(sc::zoom_view_y(0, 1e6, lo, hi));  // scale 0: an empty window is refused
    EXPECT_EQ(lo, -1.0);
}

TEST(View, FitY) {
    double a, b;
    // The range is padded by an eighth of its span on each side, so 0 to 5 gives -0.625 to 5.625.
    // When the first argument is false, -1 to 1 is used and gives -1.25 to 1.25. A flat range at 7
    // is first widened to 1e-9, giving 7 ± 6.25e-10.
    sc::fit_view_y(true, 0, 5, a, b);
    EXPECT_EQ(a, -0.625);
    EXPECT_EQ(b, 5.625);
    sc::fit_view_y(false, 0, 0, a, b);
    EXPECT_EQ(a, -1.25);
    EXPECT_EQ(b, 1.25);
    sc::fit_view_y(true, 7, 7, a, b);
    EXPECT_EQ(a, 7 - 6.25e-10);
    EXPECT_EQ(b, 7 + 6.25e-10);
}
