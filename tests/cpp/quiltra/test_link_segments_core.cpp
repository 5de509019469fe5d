// The canvas' link density: unchanged under the segment budget, lowered so that all links
// together stay within it, never below one segment per link.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "quiltra/node_editor/link_segments_core.hpp"

namespace ls = quiltra::node_editor::link_segments;

TEST(LinkSegments, LengthBoundCoversEveryPinPair) {
    const ls::NodeBox from{0, 0, 100, 60}, to{300, 200, 80, 40};
    const double bound = ls::link_length_bound(from, to);
    // the farthest pins: top of the output side, bottom of the input side
    EXPECT_GE(bound, std::hypot(300.0 - 100.0, 240.0 - 0.0));
    EXPECT_GE(ls::link_length_bound(to, from), std::hypot(0.0 - 380.0, 60.0 - 200.0));
    EXPECT_EQ(ls::link_length_bound(from, ls::NodeBox{NAN, 0, 1, 1}), 0.0);
}

struct DensityCase {
    const char* name;
    double total;
    size_t links;
    float density;
};

class Density : public ::testing::TestWithParam<DensityCase> {};

TEST_P(Density, StaysWithinTheBudget) {
    const DensityCase& c = GetParam();
    const float d = ls::link_segment_density(0.1f, c.total, c.links, 500000.0);
    EXPECT_FLOAT_EQ(d, c.density);
    // imnodes' count per link is max(1, int(length * d)); the sum is at most this, and never
    // less than one segment per link
    EXPECT_LE(double(c.links) + c.total * d, std::max(500000.0, double(c.links)) * 1.0001);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Density,
    ::testing::Values(DensityCase{"small_graph_unchanged", 5000 * 300.0, 5000, 0.1f},
                      DensityCase{"at_the_budget_unchanged", 4.9e6, 10000, 0.1f},
                      DensityCase{"long_links_lowered", 1e9, 10000, float(490000.0 / 1e9)},
                      DensityCase{"more_links_than_budget", 1e9, 600000, 0.0f},
                      DensityCase{"no_length", 0.0, 3, 0.1f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinkSegments, APreferredDensityOfZeroOrLessIsKept) {
    EXPECT_EQ(ls::link_segment_density(0.0f, 1e9, 10, 100.0), 0.0f);
    EXPECT_EQ(ls::link_segment_density(-1.0f, 1e9, 10, 100.0), -1.0f);
}
