/*
 * Tests the tiles UI layout tree. The cases cover paths of first and second steps with their text
 * and key forms, get and set by path, pre-order walks, simplification, the tab edits (activate,
 * resize, move, split drop, close), and the geometry of splits, title bars and drop targets. Trees
 * are built with the helpers G, X and Y and compared as the text that show prints. Edits are
 * checked to return a new root when they change something, to leave the given tree as it stood,
 * and to return the same root when nothing changes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <cctype>
#include <functional>
#include <set>
#include <string>

#include "quiltra/ui/tiles_ui_core.hpp"

namespace {

using namespace quiltra::ui;
using quiltra::core::Rect;

// Short aliases for the two path steps, so paths read as {F, S}.
const PathStep F = PathStep::First;
const PathStep S = PathStep::Second;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// G builds a tab group from entity ids and an active index. X and Y build a split along x or y,
// with a default ratio of 0.5.
PlainRef G(std::vector<std::int64_t> tabs, std::int64_t active = 0) { return PlainNode::group(std::move(tabs), active); }
PlainRef X(PlainRef a, PlainRef b, double r = 0.5) { return PlainNode::make_split(false, r, std::move(a), std::move(b)); }
PlainRef Y(PlainRef a, PlainRef b, double r = 0.5) { return PlainNode::make_split(true, r, std::move(a), std::move(b)); }

// "x0.5(y0.5([1*]|[2*])|[3* 4])": * marks the active tab.
std::string show(const PlainRef& n) {
    // A split prints its axis letter, ratio and both children. A group lists its tabs and stars
    // the one at the active index, so an active index outside the tabs stars nothing.
    std::ostringstream o;
    if (n->split) {
        o << (n->axis_y ? 'y' : 'x') << n->ratio << '(' << show(n->first) << '|' << show(n->second) << ')';
        return o.str();
    }
    o << '[';
    for (std::size_t i = 0; i < n->tabs.size(); ++i)
        o << (i ? " " : "") << n->tabs[i] << (static_cast<std::int64_t>(i) == n->active ? "*" : "");
    o << ']';
    return o.str();
}

// Root: x split of (y split of [1] and [2]) and [3 4].
PlainRef sample() { return X(Y(G({1}), G({2})), G({3, 4})); }

TEST(LayoutPaths, TextIsTheHostTupleForm) {
    // path_text writes a path as a Python-style tuple of step names, with the trailing comma for a
    // single element.
    EXPECT_EQ(path_text({}), "()");
    EXPECT_EQ(path_text({F}), "('first',)");
    EXPECT_EQ(path_text({F, S}), "('first', 'second')");
}

// Every path up to a depth past the 62 steps a key holds exactly, and a few far deeper ones: no
// two share a key (records filed under one path are never taken for another's).
TEST(LayoutPaths, KeysTellEveryPathApart) {
    // All 4095 paths of depth 0 to 11 are keyed, then 20 deeper variants, and every key must be
    // distinct.
    std::set<std::uint64_t> keys;
    std::size_t n = 0;
    std::vector<Path> paths{{}};
    for (std::size_t depth = 0; depth < 12; ++depth) {
        std::vector<Path> longer;
        for (const Path& p : paths) {
            keys.insert(path_key(p));
            ++n;
            for (PathStep s : {F, S}) {
                longer.push_back(p);
                longer.back().push_back(s);
            }
        }
        paths = std::move(longer);
    }
    for (std::size_t depth : {61u, 62u, 63u, 64u, 200u}) {
        for (int variant = 0; variant < 4; ++variant) {
            Path p(depth, F);
            // Odd variants set the last step to second and even ones the first step; variants 2
            // and 3 also set the middle step.
            p[variant % 2 ? depth - 1 : 0] = S;
            if (variant >= 2) p[depth / 2] = S;
            keys.insert(path_key(p));
            ++n;
        }
    }
    EXPECT_EQ(keys.size(), n);
}

TEST(LayoutGetSet, AddressingAndSharing) {
    PlainRef root = sample();
    // get_node returns the stored node itself, so the pointers compare equal. A path running past
    // a group throws PathError from get_node and yields an empty optional from try_get_node.
    EXPECT_EQ(PlainOps::get_node(root, {}), root);
    EXPECT_EQ(PlainOps::get_node(root, {F}), root->first);  // a path may end at a split
    EXPECT_EQ(PlainOps::get_node(root, {S}), root->second);
    EXPECT_THROW(PlainOps::get_node(root, {S, F}), PathError);
    EXPECT_FALSE(PlainOps::try_get_node(root, {S, F}).has_value());

    PlainRef fresh = G({9});
    PlainRef out = PlainOps::set_node(root, {F, S}, fresh);
    EXPECT_EQ(show(out), "x0.5(y0.5([1*]|[9*])|[3* 4])");
    EXPECT_EQ(show(root), "x0.5(y0.5([1*]|[2*])|[3* 4])");  // the given tree is untouched
    EXPECT_EQ(out->second, root->second);                   // off-path subtrees are shared
    EXPECT_EQ(out->first->first, root->first->first);
    // An empty path replaces the whole tree and returns the given node itself.
    EXPECT_EQ(PlainOps::set_node(root, {}, fresh), fresh);
}

TEST(LayoutWalk, PreOrder) {
    Path scratch;
    std::vector<std::string> seen;
    // The callback returns true every time. walk reuses scratch as the path buffer and visits each
    // split before its first and then its second subtree.
    PlainOps::walk(sample(), scratch, [&](const Path& p, const PlainRef&) {
        seen.push_back(path_text(p));
        return true;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"()", "('first',)", "('first', 'first')", "('first', 'second')",
                                              "('second',)"}));
}

TEST(LayoutSimplify, EmptyGroupsVanish) {
    PlainRef b = G({5});
    // A split with one empty side is replaced by the other side's very node; with both sides
    // empty, one empty group remains.
    PlainRef one_sided = X(G({}), b);
    EXPECT_EQ(PlainOps::simplify(one_sided), b);  // the other side itself
    EXPECT_EQ(show(PlainOps::simplify(X(G({}), G({})))), "[]");
    // Group [5 6] asks for active index 7, and simplify clamps it to 1, the last tab, on the
    // shared group object.
    PlainRef full = X(G({5, 6}, 7), G({1}));
    PlainRef s = PlainOps::simplify(full);
    EXPECT_NE(s, full);  // every split is rebuilt
    EXPECT_EQ(show(s), "x0.5([5 6*]|[1*])");
    EXPECT_EQ(full->first->active, 1);  // groups are shared and clamped in place
}

// A named edit, applied to a fresh tree from tree(), with want as the expected show text.
struct OpCase {
    const char* name;
    std::function<PlainRef(const PlainRef&)> op;
    PlainRef (*tree)();
    const char* want;
};

// abcd is group [1 2 3 4] split beside group [9]; three is one group of three tabs.
PlainRef abcd() { return X(G({1, 2, 3, 4}, 0), G({9})); }
PlainRef three() { return G({1, 2, 3}); }

class LayoutChanges : public ::testing::TestWithParam<OpCase> {};

TEST_P(LayoutChanges, Result) {
    const OpCase& c = GetParam();
    PlainRef root = c.tree();
    const std::string before = show(root);
    PlainRef out = c.op(root);
    EXPECT_EQ(show(out), c.want) << c.name;
    // An edit that returns the root itself has made no new tree to compare against.
    if (out == root) return;
    // A change builds a new tree; splits of the given tree are never modified.
    EXPECT_EQ(show(root), before) << c.name;
}

// Active indices 99 and -2 clamp into the tabs. Resize ratios clamp to [0.05, 0.95], with NaN
// stored as 0.95, and an edit aimed at the wrong kind of node returns the tree unchanged. A move
// slot counts positions before the tab is taken out, so tab 1 of [1 2 3 4] to slot 3 lands before
// 4, and slot 4 or 99 lands last. The moved tab is active in its new group, and a group left with
// one tab collapses its split.
std::vector<OpCase> op_cases() {
    using O = PlainOps;
    // A split drop makes a new split of the tab and its target, with the tab on the side_first
    // side and the ratio clamped, 2.0 to 0.95. Dropping an only tab onto itself changes nothing.
    // Closing an absent id changes nothing, and closing the last tab leaves an empty group. An id
    // held by two groups leaves only the first in pre-order, and a group emptied by a close
    // collapses its parent.
    return {
        {"active 99 clamps to last", [](auto& r) { return O::set_active_tab(r, {}, 99); }, three, "[1 2 3*]"},
        {"active -2 clamps to first", [](auto& r) { return O::set_active_tab(r, {}, -2); }, three, "[1* 2 3]"},
        {"active on a split is a no-op", [](auto& r) { return O::set_active_tab(r, {}, 1); }, sample,
         "x0.5(y0.5([1*]|[2*])|[3* 4])"},
        {"resize 1.0 stores 0.95", [](auto& r) { return O::resize_split(r, {}, 1.0); }, sample,
         "x0.95(y0.5([1*]|[2*])|[3* 4])"},
        {"resize 0 stores 0.05", [](auto& r) { return O::resize_split(r, {F}, 0.0); }, sample,
         "x0.5(y0.05([1*]|[2*])|[3* 4])"},
        {"resize NaN stores 0.95", [](auto& r) { return O::resize_split(r, {}, kNaN); }, sample,
         "x0.95(y0.5([1*]|[2*])|[3* 4])"},
        {"resize of a group is a no-op", [](auto& r) { return O::resize_split(r, {S}, 0.3); }, sample,
         "x0.5(y0.5([1*]|[2*])|[3* 4])"},
        {"A to slot 3", [](auto& r) { return O::move_tab(r, {F}, 0, {F}, 3); }, abcd, "x0.5([2 3 1* 4]|[9*])"},
        {"A to slot 4", [](auto& r) { return O::move_tab(r, {F}, 0, {F}, 4); }, abcd, "x0.5([2 3 4 1*]|[9*])"},
        {"A to slot 99", [](auto& r) { return O::move_tab(r, {F}, 0, {F}, 99); }, abcd, "x0.5([2 3 4 1*]|[9*])"},
        {"D to slot 0", [](auto& r) { return O::move_tab(r, {F}, 3, {F}, 0); }, abcd, "x0.5([4* 1 2 3]|[9*])"},
        {"move before the active one keeps it", [](auto& r) { return O::move_tab(r, {}, 0, {}, 1); },
         [] { return X(G({1, 2, 3}, 2), G({9})); }, "x0.5([1 2 3*]|[9*])"},
        {"move out before active", [](auto& r) { return O::move_tab(r, {F}, 0, {S}, 1); },
         [] { return X(G({1, 2, 3}, 2), G({9})); }, "x0.5([2 3*]|[9 1*])"},
        {"move out the active one", [](auto& r) { return O::move_tab(r, {F}, 1, {S}, 0); },
         [] { return X(G({1, 2, 3}, 1), G({9})); }, "x0.5([1 3*]|[2* 9])"},
        {"move out the active last one", [](auto& r) { return O::move_tab(r, {F}, 2, {S}, 0); },
         [] { return X(G({1, 2, 3}, 2), G({9})); }, "x0.5([1 2*]|[3* 9])"},
        {"moving the only tab collapses", [](auto& r) { return O::move_tab(r, {F, F}, 0, {S}, 0); }, sample,
         "x0.5([2*]|[1* 3 4])"},
        {"source index out of range", [](auto& r) { return O::move_tab(r, {S}, 2, {F, F}, 0); }, sample,
         "x0.5(y0.5([1*]|[2*])|[3* 4])"},
        {"split drop of the first of three", [](auto& r) { return O::split_drop_tab(r, {}, 0, {}, false, 0.5, true); },
         three, "x0.5([1*]|[2* 3])"},
        {"split drop side second, axis y",
         [](auto& r) { return O::split_drop_tab(r, {}, 0, {}, true, 0.3, false); }, three, "y0.3([2* 3]|[1*])"},
        {"split drop of an only tab on itself",
         [](auto& r) { return O::split_drop_tab(r, {F, F}, 0, {F, F}, false, 0.5, true); }, sample,
         "x0.5(y0.5([1*]|[2*])|[3* 4])"},
        {"split drop onto a whole subtree",
         [](auto& r) { return O::split_drop_tab(r, {S}, 1, {F}, true, 2.0, false); }, sample,
         "x0.5(y0.95(y0.5([1*]|[2*])|[4*])|[3*])"},
        {"close absent entity", [](auto& r) { return O::close_tab(r, 42); }, sample, "x0.5(y0.5([1*]|[2*])|[3* 4])"},
        {"close last tab leaves an empty group", [](auto& r) { return O::close_tab(r, 1); }, [] { return G({1}); }, "[]"},
        {"close first pre-order holder only", [](auto& r) { return O::close_tab(r, 7); },
         [] { return X(G({7, 1}), G({7})); }, "x0.5([1*]|[7*])"},
        {"close collapses the parent", [](auto& r) { return O::close_tab(r, 2); }, sample, "x0.5([1*]|[3* 4])"},
    };
}

INSTANTIATE_TEST_SUITE_P(Table, LayoutChanges, ::testing::ValuesIn(op_cases()),
                         [](const auto& info) {
                             std::string n;
                             // Each character that is not a letter or digit becomes an underscore,
                             // for valid test names.
                             for (const char* p = info.param.name; *p; ++p) n += std::isalnum(*p) ? *p : '_';
                             return n;
                         });

TEST(LayoutChanges, UnchangedRequestsReturnTheSameRoot) {
    PlainRef root = sample();
    // A request that changes nothing returns the very same root pointer. A source path that runs
    // past a group throws PathError.
    EXPECT_EQ(PlainOps::set_active_tab(root, {F}, 0), root);
    EXPECT_EQ(PlainOps::close_tab(root, 77), root);
    EXPECT_EQ(PlainOps::move_tab(root, {F}, 0, {S}, 0), root);  // source is a split
    EXPECT_THROW(PlainOps::move_tab(root, {S, F}, 0, {S}, 0), PathError);
}

TEST(SplitGeometry, Sizes) {
    // Each child gets its share of the extent less half the splitter thickness: 600 * 0.5 - 2 =
    // 298. Ratio 0.01 counts as 0.05, so 100 gives 5 - 2 = 3 and 95 - 2 = 93. For extent 3, 3 *
    // 0.5 - 2 is raised to 1, and a NaN ratio counts as 0.95.
    const SplitSizes half = split_sizes(600, 0.5, 4);
    EXPECT_DOUBLE_EQ(half.first, 298.0);
    EXPECT_DOUBLE_EQ(half.second, 298.0);
    const SplitSizes low = split_sizes(100, 0.01, 4);  // ratio counts as 0.05
    EXPECT_DOUBLE_EQ(low.first, 3.0);
    EXPECT_DOUBLE_EQ(low.second, 93.0);
    const SplitSizes tiny = split_sizes(3, 0.5, 4);  // children never below 1
    EXPECT_DOUBLE_EQ(tiny.first, 1.0);
    EXPECT_DOUBLE_EQ(tiny.second, 1.0);
    const SplitSizes nan = split_sizes(100, kNaN, 4);
    EXPECT_DOUBLE_EQ(nan.first, 93.0);
}

TEST(SplitGeometry, Tokens) {
    // splitter_thickness keeps its input within 2 to 20 and maps NaN to 20.
    // splitter_line_thickness keeps it between 1 and the second argument, and maps NaN to that
    // argument.
    EXPECT_EQ(splitter_thickness(1), 2.0);
    EXPECT_EQ(splitter_thickness(50), 20.0);
    EXPECT_EQ(splitter_thickness(kNaN), 20.0);
    EXPECT_EQ(splitter_line_thickness(10, 4), 4.0);
    EXPECT_EQ(splitter_line_thickness(0.5, 4), 1.0);
    EXPECT_EQ(splitter_line_thickness(kNaN, 4), 4.0);
}

TEST(SplitGeometry, DragRatio) {
    // The ratio is (position - start) / extent, clamped to [0.05, 0.95]: (300 - 100) / 400 = 0.5,
    // and 90 or 520 clamp to the ends. A NaN position gives 0.95.
    EXPECT_DOUBLE_EQ(splitter_drag_ratio(300, 100, 400), 0.5);
    EXPECT_DOUBLE_EQ(splitter_drag_ratio(90, 100, 400), 0.05);
    EXPECT_DOUBLE_EQ(splitter_drag_ratio(520, 100, 400), 0.95);
    EXPECT_DOUBLE_EQ(splitter_drag_ratio(101, 100, 0), 0.95);  // an extent of 0 counts as 1e-6
    EXPECT_DOUBLE_EQ(splitter_drag_ratio(kNaN, 100, 400), 0.95);
}

TEST(TitleBar, Height) {
    // The height is the wanted height, capped by the available one and at least 1. A NaN wanted
    // height gives the whole available height.
    EXPECT_EQ(title_bar_height(600, 26), 26.0);
    EXPECT_EQ(title_bar_height(10, 26), 10.0);
    EXPECT_EQ(title_bar_height(0.2, 26), 1.0);
    EXPECT_EQ(title_bar_height(600, kNaN), 600.0);
}

Region region(Path p, Rect r, TabBounds b = {}, std::vector<std::int64_t> e = {}) {
    // The title bar is the top 26 units of r, and the tab bounds and id list are passed as given.
    return Region{std::move(p), r, Rect{r.x, r.y, r.w, 26}, std::move(b), std::move(e)};
}

TEST(DropTargets, SmallestContainingRegionWins) {
    const std::vector<Region> rs{region({}, Rect{0, 0, 200, 200}), region({F}, Rect{0, 0, 100, 100}),
                                 region({S}, Rect{100, 0, 100, 100})};
    // (150, 150) lies only in the root. (50, 50) is in the root and the first child, and the
    // smaller area wins. On x = 100 both children contain the point, and the earlier one wins the
    // tie. (300, 50) lies in no region.
    EXPECT_EQ(drop_target(rs.data(), rs.size(), 150, 150), 0u);
    EXPECT_EQ(drop_target(rs.data(), rs.size(), 50, 50), 1u);
    EXPECT_EQ(drop_target(rs.data(), rs.size(), 100, 50), 1u);  // shared edge: equal areas, first registered
    EXPECT_FALSE(drop_target(rs.data(), rs.size(), 300, 50).has_value());
}

struct CandidateCase {
    double x, y;
    DropKind kind;
    std::int64_t index;
    bool axis_y, side_first;
};

class DropCandidates : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(DropCandidates, ZoneToDrop) {
    const CandidateCase c = GetParam();
    // A 400 by 400 region with a 26 high bar and two tabs spanning x 0 to 60 and 60 to 120. The
    // given index 3 is copied into the result.
    const Region r = region({S}, Rect{0, 0, 400, 400}, {{0, 60}, {60, 120}}, {5, 6});
    const Drop d = drop_candidate(r, 3, c.x, c.y);
    EXPECT_EQ(d.region, 3u);
    EXPECT_EQ(d.kind, c.kind) << c.x << "," << c.y;
    EXPECT_EQ(d.index, c.index);
    if (c.kind == DropKind::Split) {
        EXPECT_EQ(d.axis_y, c.axis_y);
        EXPECT_EQ(d.side_first, c.side_first);
    }
}

// In the bar the index is the tab slot at the pointer, 2 past the last tab, and the centre inserts
// at the end. Points near an edge ask for a split on that side, with side_first true for left and
// top and index -1. The top zone is probed at y 50, below the bar.
INSTANTIATE_TEST_SUITE_P(
    EveryZone, DropCandidates,
    ::testing::Values(CandidateCase{10, 10, DropKind::Insert, 0, false, false},    // over the tab bar
                      CandidateCase{100, 20, DropKind::Insert, 2, false, false},   // bar, after the last tab
                      CandidateCase{200, 200, DropKind::Insert, 2, false, false},  // centre appends
                      CandidateCase{20, 200, DropKind::Split, -1, false, true},    // left
                      CandidateCase{390, 200, DropKind::Split, -1, false, false},  // right
                      CandidateCase{200, 50, DropKind::Split, -1, true, true},     // top (below the bar)
                      CandidateCase{200, 390, DropKind::Split, -1, true, false})); // bottom

TEST(DropPreview, InsertionLineAndQuarter) {
    Region r = region({}, Rect{10, 0, 400, 400}, {{10, 60}, {60, 120}}, {5, 6});
    // Slot 0 is the first tab's left edge, each later slot the right edge of the tab before it.
    EXPECT_EQ(insertion_line_x(r, 0), 10.0);
    EXPECT_EQ(insertion_line_x(r, 1), 60.0);
    EXPECT_EQ(insertion_line_x(r, 2), 120.0);
    r.tab_bounds.clear();
    // With no tab bounds, slot 1 gives 18, 8 past the region's left edge at 10.
    EXPECT_EQ(insertion_line_x(r, 1), 18.0);
    // The preview is the quarter of the rect on the drop side: the right quarter for x with side
    // second, and the top 50 of 200 for y with side first.
    const Rect q = split_preview_rect(Rect{0, 0, 400, 200}, false, false);
    EXPECT_EQ(q, (Rect{300, 0, 100, 200}));
    EXPECT_EQ(split_preview_rect(Rect{0, 0, 400, 200}, true, true), (Rect{0, 0, 400, 50}));
}

}  // namespace
