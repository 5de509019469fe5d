/*
 * Checks the layout core's small rectangle and path helpers with gtest. It covers point
 * containment in a closed rectangle, splitting a rectangle by a ratio along x and along y,
 * clamping an active index into a tab count, and the name round trip of path steps. Each test
 * calls one core function directly and shares no state with the others; parameterised cases hold
 * the inputs and the expected results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quiltra/core/layout_core.hpp"

namespace {

using quiltra::core::Rect;

// One probe point tested against the 10 by 10 rectangle at the origin, with the expected answer.
struct ContainsCase {
    double px, py;
    bool inside;
};

class RectContains : public ::testing::TestWithParam<ContainsCase> {};

TEST_P(RectContains, ClosedRectangle) {
    const ContainsCase c = GetParam();
    EXPECT_EQ(quiltra::core::rect_contains(Rect{0, 0, 10, 10}, c.px, c.py), c.inside) << c.px << "," << c.py;
}

// Corners and edges count as inside on every side, a point half a unit past an edge does not, and
// a NaN coordinate is outside.
INSTANTIATE_TEST_SUITE_P(Edges, RectContains,
                         ::testing::Values(ContainsCase{0, 0, true}, ContainsCase{10, 10, true},
                                           ContainsCase{10, 0, true}, ContainsCase{5, 10, true},
                                           ContainsCase{10.5, 5, false}, ContainsCase{5, -0.5, false},
                                           ContainsCase{std::nan(""), 5, false}));

TEST(RectContains, NegativeSizeContainsNothing) {
    EXPECT_FALSE(quiltra::core::rect_contains(Rect{0, 0, -1, 5}, 0, 0));
}

// w1 is the expected first width, and the first height in the y split, out of an extent of 100:
// ratio 0.25 gives 25, 1.5 clamps to 100, and -2 clamps to 0.
struct SplitCase {
    double ratio;
    double w1;
};

class RectSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(RectSplit, ClampsAndKeepsTotal) {
    const SplitCase c = GetParam();
    const Rect r{10, 20, 100, 50};
    auto [a, b] = quiltra::core::split_x(r, c.ratio);
    EXPECT_EQ(a, (Rect{10, 20, c.w1, 50}));
    EXPECT_EQ(b, (Rect{10 + c.w1, 20, 100 - c.w1, 50}));
    auto [top, bottom] = quiltra::core::split_y(Rect{20, 10, 50, 100}, c.ratio);
    EXPECT_EQ(top, (Rect{20, 10, 50, c.w1}));
    EXPECT_EQ(bottom, (Rect{20, 10 + c.w1, 50, 100 - c.w1}));
}

// A NaN ratio is expected to give the whole extent, like a ratio of 1, and each infinity clamps to
// its own end.
INSTANTIATE_TEST_SUITE_P(Ratios, RectSplit,
                         ::testing::Values(SplitCase{0.25, 25}, SplitCase{1.5, 100}, SplitCase{-2, 0},
                                           SplitCase{std::nan(""), 100},
                                           SplitCase{std::numeric_limits<double>::infinity(), 100},
                                           SplitCase{-std::numeric_limits<double>::infinity(), 0}));

TEST(ClampActive, IntoRange) {
    using quiltra::core::clamp_active_index;
    // The first argument is the tab count and the second the index: a count of 0 gives 0, index 9
    // of 3 tabs gives the last index 2, -4 gives 0, and 1 stays 1.
    EXPECT_EQ(clamp_active_index(0, 3), 0);
    EXPECT_EQ(clamp_active_index(3, 9), 2);
    EXPECT_EQ(clamp_active_index(3, -4), 0);
    EXPECT_EQ(clamp_active_index(3, 1), 1);
}

TEST(PathStep, RoundTrip) {
    using quiltra::core::PathStep;
    for (PathStep s : {PathStep::First, PathStep::Second})
        EXPECT_EQ(quiltra::core::parse_path_step(quiltra::core::path_step_name(s)), s);
    // An unknown name yields an empty optional, not a step.
    EXPECT_FALSE(quiltra::core::parse_path_step("third").has_value());
}

}  // namespace
