// Smoothing, the demo sine series, colour scaling and histogram binning, bit for bit where the
// reference values are known.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "quiltra/widgets/plot_core.hpp"

namespace pc = quiltra::widgets::plot_core;
using V = std::vector<double>;

// One smoothing case: catmull selects catmull_rom over linear_smooth, s is the count passed to the
// smoother, resampled is the expected return value, and ox and oy are the expected outputs when
// that value is true.
struct SmoothCase {
    const char* name;
    bool catmull;
    V xs, ys;
    long long s;
    bool resampled;
    V ox, oy;
};

class Smooth : public ::testing::TestWithParam<SmoothCase> {};

TEST_P(Smooth, MatchesReference) {
    const SmoothCase& c = GetParam();
    // Both outputs start as {-7} so a false return can be shown to leave them untouched.
    V ox{-7.0}, oy{-7.0};
    // Only as many points as the shorter of xs and ys are passed, so linear_shorter_ys smooths two
    // points although xs has three.
    const size_t n = std::min(c.xs.size(), c.ys.size());
    const bool r = c.catmull ? pc::catmull_rom(c.xs.data(), c.ys.data(), n, c.s, ox, oy)
                             : pc::linear_smooth(c.xs.data(), c.ys.data(), n, c.s, ox, oy);
    ASSERT_EQ(r, c.resampled);
    if (!r) {
        EXPECT_EQ(ox, V{-7.0});  // copy-through leaves the outputs to the caller
        return;
    }
    EXPECT_EQ(ox, c.ox);  // exact: the same operations in the same order as the reference
    EXPECT_EQ(oy, c.oy);
}

// With s 4 over one interval, linear_two_points gives 5 evenly spaced points from (0,0) to (2,4).
// An s of 1 or less, or fewer than two points, returns false. catmull_four_points with s 2 gives
// (4 - 3) * 2 + 3 = 5 outputs.
INSTANTIATE_TEST_SUITE_P(
    Table, Smooth,
    ::testing::Values(
        SmoothCase{"linear_two_points", false, {0, 2}, {0, 4}, 4, true, {0.0, 0.5, 1.0, 1.5, 2.0}, {0.0, 1.0, 2.0, 3.0, 4.0}},
        SmoothCase{"linear_shorter_ys", false, {0, 1, 2}, {5, 6}, 2, true, {0.0, 0.5, 1.0}, {5.0, 5.5, 6.0}},
        SmoothCase{"linear_one_sample", false, {0, 1, 2}, {0, 1, 2}, 1, false, {}, {}},
        SmoothCase{"linear_zero_samples", false, {0, 1}, {0, 1}, 0, false, {}, {}},
        SmoothCase{"linear_negative_samples", false, {0, 1}, {0, 1}, -3, false, {}, {}},
        SmoothCase{"linear_one_point", false, {3}, {4, 5}, 8, false, {}, {}},
        SmoothCase{"catmull_four_points", true, {0, 1, 2, 3}, {0, 1, 0, 1}, 2, true, {0.0, 1.0, 1.5, 2.0, 3.0},
                   {0.0, 1.0, 0.5, 0.0, 1.0}},
        SmoothCase{"catmull_three_points_is_linear", true, {0, 1, 2}, {0, 2, 0}, 2, true, {0.0, 0.5, 1.0, 1.5, 2.0},
                   {0.0, 1.0, 2.0, 1.0, 0.0}},
        SmoothCase{"catmull_one_sample", true, {0, 1, 2, 3}, {0, 1, 0, 1}, 1, false, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Smooth, CatmullFivePointsShape) {
    V xs{0, 1, 2, 3, 4}, ys{3, -1, 4, 1, 5}, ox, oy;
    ASSERT_TRUE(pc::catmull_rom(xs.data(), ys.data(), 5, 4, ox, oy));
    ASSERT_EQ(ox.size(), 11u);  // (n - 3) * s + 3
    EXPECT_EQ(ox.front(), 0.0);
    EXPECT_EQ(oy.front(), 3.0);
    // The last two outputs are the final two input points, (3,1) and (4,5), exactly.
    EXPECT_EQ(ox[9], 3.0);
    EXPECT_EQ(oy[9], 1.0);
    EXPECT_EQ(ox[10], 4.0);
    EXPECT_EQ(oy[10], 5.0);
}

TEST(Smooth, SplineStartsOnP1) {
    // With the last argument 0, the result must equal the second control point bit for bit,
    // whatever its magnitude.
    for (double p1 : {0.1, -3.7, 1e300, 123456.789}) EXPECT_EQ(pc::cr(2.0, p1, -5.0, 9.0, 0.0), p1);
}

TEST(SineWave, ReferenceValues) {
    V xs, ys;
    pc::sine_wave(5, 0.0, 1.0, xs, ys);
    EXPECT_EQ(xs, (V{0.0, 0.25, 0.5, 0.75, 1.0}));
    // The expected values are sin(2 * pi * x) as computed in double, so the crossings at x 0.5 and
    // 1 keep their tiny rounding residue instead of 0.
    EXPECT_EQ(ys, (V{0.0, 1.0, 1.2246467991473532e-16, -1.0, -2.4492935982947064e-16}));
    // A count of 1 or less still gives the two end points x 0 and 1. The second argument acts as
    // the phase and the third as the frequency.
    for (long long n : {1LL, 0LL, -4LL}) {
        pc::sine_wave(n, 0.5, 2.0, xs, ys);
        EXPECT_EQ(xs, (V{0.0, 1.0}));
        EXPECT_EQ(ys, (V{std::sin(0.5), std::sin(2.0 * 3.141592653589793 * 2.0 + 0.5)}));
    }
}

TEST(AsRgba, Scales) {
    struct C { V in; std::array<double, 4> out; };
    // In these cases, a colour with any component above 1 has every component divided by 255 (128
    // gives 0.50196...), and a colour within [0, 1] is kept. A missing alpha becomes 1, and an
    // alpha of 2.0 alone scales the whole colour.
    for (const C& c : {C{{1, 0, 0}, {1.0, 0.0, 0.0, 1.0}}, C{{255, 128, 0}, {1.0, 0.5019607843137255, 0.0, 1.0}},
                       C{{255, 0, 0, 255}, {1.0, 0.0, 0.0, 1.0}}, C{{1, 1, 1}, {1.0, 1.0, 1.0, 1.0}},
                       C{{0.5, 0.5, 0.5, 2.0}, {0.5 / 255.0, 0.5 / 255.0, 0.5 / 255.0, 2.0 / 255.0}}})
        EXPECT_EQ(pc::as_rgba(c.in.data(), c.in.size()), c.out);
}

TEST(HistogramBins, NeverDegenerate) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    pc::HistogramBins hb;
    // NaN and the infinities are skipped. With no finite value, or no values at all, there is
    // nothing to bin and the call returns false.
    V none{nan, inf, -inf};
    EXPECT_FALSE(pc::histogram_bins(none.data(), none.size(), -2, hb));
    EXPECT_FALSE(pc::histogram_bins(nullptr, 0, -2, hb));
    // Every finite value is 3, so the range is widened by 0.5 on each side to 2.5 to 3.5. Each
    // listed rule, the negative codes and 5, must give at least one bin.
    V flat{3, 3, 3, nan};
    for (int rule : {-1, -2, -3, -4, -9, 5}) {
        ASSERT_TRUE(pc::histogram_bins(flat.data(), flat.size(), rule, hb)) << rule;
        EXPECT_EQ(hb.lo, 2.5);
        EXPECT_EQ(hb.hi, 3.5);
        EXPECT_GE(hb.bins, 1) << rule;
    }
    V spread{0, 1, 2, 3, 4, 5, 6, 7, inf};
    ASSERT_TRUE(pc::histogram_bins(spread.data(), spread.size(), -2, hb));
    EXPECT_EQ(hb.lo, 0.0);
    EXPECT_EQ(hb.hi, 7.0);
    EXPECT_EQ(hb.bins, 4);  // Sturges over the 8 finite values: ceil(1 + log2 8)
    // The same finite values with rule 0 are refused.
    EXPECT_FALSE(pc::histogram_bins(spread.data(), spread.size(), 0, hb));
}

TEST(HistogramBins, CountIsUsedAsGivenUpToTheBound) {
    struct C { size_t values; int asked; int bins; };
    // A positive rule is used as the bin count as given, capped at kMaxHistogramBins even for the
    // largest int.
    for (const C& c : {C{3, 1000, 1000}, C{3, 10, 10}, C{1000, 5, 5}, C{3, pc::kMaxHistogramBins, pc::kMaxHistogramBins},
                       C{3, pc::kMaxHistogramBins + 1, pc::kMaxHistogramBins},
                       C{3, 2147483647, pc::kMaxHistogramBins}}) {
        V vals;
        for (size_t i = 0; i < c.values; ++i) vals.push_back(double(i));
        pc::HistogramBins hb;
        ASSERT_TRUE(pc::histogram_bins(vals.data(), vals.size(), c.asked, hb));
        EXPECT_EQ(hb.bins, c.bins) << c.values << " values, " << c.asked << " asked";
    }
}

TEST(Smooth, CountsWhoseOutputCannotBeHeldThrowBadAlloc) {
    V xs{0, 1, 2, 3, 4}, ys{0, 1, 0, 1, 0};
    // With five points, each of these counts asks for more output than can be held. Both smoothers
    // must report this by throwing std::bad_alloc.
    for (long long s : {1LL << 62, (1LL << 62) + 1, std::numeric_limits<long long>::max(), 1LL << 61, 1LL << 60}) {
        for (bool catmull : {false, true}) {
            V ox{-7.0}, oy{-7.0};
            EXPECT_THROW(catmull ? pc::catmull_rom(xs.data(), ys.data(), xs.size(), s, ox, oy)
                                 : pc::linear_smooth(xs.data(), ys.data(), xs.size(), s, ox, oy),
                         std::bad_alloc)
                << s << (catmull ? " catmull" : " linear");
        }
    }
}
