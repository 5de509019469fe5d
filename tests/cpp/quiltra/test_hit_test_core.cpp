/*
 * Checks the docking hit tests: which drop zone of a rectangle a point falls in for a given edge
 * fraction, where a dragged tab is inserted among tab spans, and how a strip splits into equal
 * tabs. The tables fix the edge rules, including NaN, negative and oversized fractions, points
 * outside the rectangle and rectangles with no area.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "quiltra/ui/hit_test_core.hpp"

namespace {

using quiltra::core::Rect;
using quiltra::ui::drop_zone_from_point;
using quiltra::ui::drop_zone_name;

struct ZoneCase {
    double px, py, edge;
    const char* zone;
};

class DropZones : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(DropZones, Square) {
    const ZoneCase c = GetParam();
    EXPECT_EQ(drop_zone_name(drop_zone_from_point(c.px, c.py, Rect{0, 0, 100, 100}, c.edge)), c.zone)
        << c.px << "," << c.py << " edge " << c.edge;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// On the 100 by 100 square an edge of 0.25 makes 25-wide bands whose inner boundary counts as
// centre. Where bands overlap, left or right wins: (10,10) is left, and (90,95) is right though
// nearer the bottom. An edge of 0.7 behaves like 0.5 here, so x 49 is left and x 50 falls to
// bottom. An edge of -1 puts even the corners in the centre.
INSTANTIATE_TEST_SUITE_P(
    EveryZoneAndEdge, DropZones,
    ::testing::Values(ZoneCase{10, 50, 0.25, "left"}, ZoneCase{90, 50, 0.25, "right"}, ZoneCase{50, 10, 0.25, "top"},
                      ZoneCase{50, 90, 0.25, "bottom"}, ZoneCase{50, 50, 0.25, "center"},
                      ZoneCase{10, 10, 0.25, "left"}, ZoneCase{90, 95, 0.25, "right"},
                      ZoneCase{25, 50, 0.25, "center"},   // on the band's inner boundary
                      ZoneCase{75, 50, 0.25, "center"}, ZoneCase{50, 25, 0.25, "center"},
                      ZoneCase{0, 50, 0.25, "left"}, ZoneCase{100, 50, 0.25, "right"},
                      ZoneCase{-5, 50, 0.25, "left"}, ZoneCase{50, 150, 0.25, "bottom"},
                      ZoneCase{49, 80, 0.7, "left"}, ZoneCase{50, 80, 0.7, "bottom"}, ZoneCase{50, 50, 0.7, "center"},
                      ZoneCase{0, 0, -1, "center"}, ZoneCase{100, 100, -1, "center"}, ZoneCase{-1, 50, 0, "left"},
                      ZoneCase{49, 50, kNaN, "left"},  // NaN edge counts as 0.5
                      ZoneCase{kNaN, 50, 0.25, "center"}, ZoneCase{50, kNaN, 0.25, "center"}));

// Zero, negative or NaN sizes give centre for every point, inside or out.
TEST(DropZones, RectanglesWithoutAreaAreAllCentre) {
    for (const Rect& r : {Rect{0, 0, 0, 100}, Rect{0, 0, 100, -1}, Rect{0, 0, -5, -5}, Rect{0, 0, kNaN, 10}})
        for (double px : {-10.0, 0.0, 1.0, 50.0})
            EXPECT_EQ(drop_zone_name(drop_zone_from_point(px, 1.0, r)), "center") << r.w << "x" << r.h << " at " << px;
}

TEST(TabInsertion, CentresDecide) {
    // Two tabs spanning 0..100 and 100..200, with centres 50 and 150.
    const quiltra::ui::TabBounds b{{0, 100}, {100, 200}};
    // An x below a tab's centre inserts before that tab, and an x on a centre inserts after it: 40
    // gives 0, 50 gives 1, 150 gives 2; with no tabs the index is 0.
    const std::pair<double, std::size_t> cases[] = {{40, 0}, {50, 1}, {120, 1}, {150, 2}, {400, 2}, {-1e9, 0}};
    for (const auto& [x, want] : cases) EXPECT_EQ(quiltra::ui::tab_insertion_index(b, x), want) << x;
    EXPECT_EQ(quiltra::ui::tab_insertion_index({}, 5.0), 0u);
}

TEST(EqualTabs, Slices) {
    // The rectangle is 90 wide from x 10, so three 30-wide spans give 10..40, 40..70 and 70..100.
    const auto b = quiltra::ui::tab_bounds_from_equal_width(Rect{10, 0, 90, 5}, 3);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0], std::make_pair(10.0, 40.0));
    EXPECT_EQ(b[2], std::make_pair(70.0, 100.0));
    // A count of zero or below, or a zero width, gives no spans.
    EXPECT_TRUE(quiltra::ui::tab_bounds_from_equal_width(Rect{10, 0, 90, 5}, 0).empty());
    EXPECT_TRUE(quiltra::ui::tab_bounds_from_equal_width(Rect{10, 0, 90, 5}, -2).empty());
    EXPECT_TRUE(quiltra::ui::tab_bounds_from_equal_width(Rect{10, 0, 0, 5}, 3).empty());
}

}  // namespace
