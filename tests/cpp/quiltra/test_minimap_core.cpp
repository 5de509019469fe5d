// The minimap's merged pixels: what each pixel shows, how many runs a row takes, which nodes
// keep their outline and which links are left out.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <utility>

#include "quiltra/node_editor/minimap_core.hpp"

namespace mm = quiltra::node_editor::minimap;

namespace {

// pixel -> kind, from the runs
std::map<std::pair<int, int>, mm::Kind> pixels(const mm::Plan& p) {
    std::map<std::pair<int, int>, mm::Kind> out;
    // The emplace check fails the test whenever two runs cover the same pixel, so a plan's runs
    // must never overlap.
    for (const mm::Run& r : p.runs)
        for (int x = r.x0; x < r.x1; ++x) EXPECT_TRUE(out.emplace(std::make_pair(x, r.y), r.kind).second);
    return out;
}

// Builds a node from its corner coordinates; selected defaults to false.
mm::Node node(float x0, float y0, float x1, float y1, bool selected = false) {
    return mm::Node{mm::Box{x0, y0, x1, y1}, selected};
}

}  // namespace

TEST(MiniMap, ManyNodesInOnePixelAreOneRun) {
    std::vector<mm::Node> nodes;
    // 20000 identical nodes lie inside pixel (3, 4). They are expected to merge into one run one
    // pixel wide, with none kept as a whole outline.
    for (int i = 0; i < 20000; ++i) nodes.push_back(node(3.1f, 4.2f, 3.3f, 4.25f));
    const mm::Plan p = mm::plan(10, 10, nodes, {});
    ASSERT_EQ(p.runs.size(), 1u);
    EXPECT_EQ(p.runs[0].x0, 3);
    EXPECT_EQ(p.runs[0].x1, 4);
    EXPECT_EQ(p.runs[0].y, 4);
    EXPECT_EQ(p.runs[0].kind, mm::kNode);
    EXPECT_TRUE(p.whole_nodes.empty());
}

TEST(MiniMap, EveryRowOfACoveredMinimapIsOneRunHoweverManyNodesCoverIt) {
    std::vector<mm::Node> nodes;
    for (int i = 0; i < 20000; ++i) nodes.push_back(node(-5.0f, -5.0f, 300.0f, 300.0f));  // past every side
    // Nodes reaching past every edge are clipped to the 200 by 120 map, so each of the 120 rows is
    // one full-width run.
    const mm::Plan p = mm::plan(200, 120, nodes, {});
    EXPECT_TRUE(p.whole_nodes.empty());  // more than the pixels can show apart
    ASSERT_EQ(p.runs.size(), 120u);
    for (const mm::Run& r : p.runs) EXPECT_TRUE(r.x0 == 0 && r.x1 == 200 && r.kind == mm::kNode);
}

TEST(MiniMap, ASelectedNodeWinsItsPixelsAndLinksLieUnderNodes) {
    // In row 0 the plain node covers x 0 to 3 and the selected one x 1 to 2, so pixel 1 shows
    // selected. The link from x 0.5 to 6.5 shows only where no node is, pixels 3 to 6, and row 1
    // stays empty.
    const std::vector<mm::Node> nodes{node(0, 0, 3, 1), node(1, 0, 2, 1, true)};
    const std::vector<mm::Segment> links{{0.5f, 0.5f, 6.5f, 0.5f}};
    const auto px = pixels(mm::plan(8, 2, nodes, links));
    EXPECT_EQ(px.at({0, 0}), mm::kNode);
    EXPECT_EQ(px.at({1, 0}), mm::kSelected);
    EXPECT_EQ(px.at({2, 0}), mm::kNode);
    for (int x = 3; x <= 6; ++x) EXPECT_EQ(px.at({x, 0}), mm::kLink) << x;
    EXPECT_EQ(px.count({7, 0}), 0u);
    EXPECT_EQ(px.count({0, 1}), 0u);
}

namespace {
struct MiniMapLinkCase {
    const char* name;
    mm::Segment s;
    size_t pixels;  // pixels the link shows on
};

class MiniMapLinks : public ::testing::TestWithParam<MiniMapLinkCase> {};
}  // namespace

TEST_P(MiniMapLinks, ShowWithinTheMinimapAndNotBelowTheirSize) {
    // The 'short' link is about 1.6 long and shows on no pixel. The horizontal, diagonal and
    // far-reaching links each touch 10 pixels of the 10 by 10 map, and a link above the map or
    // with a NaN end shows nowhere.
    EXPECT_EQ(pixels(mm::plan(10, 10, {}, {GetParam().s})).size(), GetParam().pixels);
}

INSTANTIATE_TEST_SUITE_P(Cases, MiniMapLinks,
                         ::testing::Values(MiniMapLinkCase{"short", {2.0f, 2.0f, 3.5f, 2.5f}, 0},
                                           MiniMapLinkCase{"across", {0.5f, 5.5f, 9.5f, 5.5f}, 10},
                                           MiniMapLinkCase{"diagonal", {0.5f, 0.5f, 9.5f, 9.5f}, 10},
                                           MiniMapLinkCase{"clipped", {-100.0f, 5.5f, 100.0f, 5.5f}, 10},
                                           MiniMapLinkCase{"outside", {-100.0f, -5.0f, 100.0f, -5.0f}, 0},
                                           MiniMapLinkCase{"not a number", {NAN, 1.0f, 5.0f, 1.0f}, 0}),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             // Test names may hold only letters, digits and underscores, so the
                             // spaces in 'not a number' become underscores.
                             for (char& c : n) if (c == ' ') c = '_';
                             return n;
                         });

TEST(MiniMap, NodesLargeEnoughKeepTheirOutlineWhileThePixelsCanShowThem) {
    // The 8 by 6 and 10 by 10 nodes, indices 0 and 1, are kept as outlines. The 1 by 1 node at x
    // 40 is merged into one pixel, and the node with a NaN corner appears nowhere.
    const std::vector<mm::Node> nodes{node(0, 0, 8, 6), node(20, 0, 30, 10), node(40, 0, 41, 1), node(NAN, 0, 5, 5)};
    const mm::Plan p = mm::plan(64, 16, nodes, {});
    EXPECT_EQ(p.whole_nodes, (std::vector<int>{0, 1}));
    const auto px = pixels(p);
    EXPECT_EQ(px.size(), 1u);  // only the small one is merged; the one with no position is left out
    EXPECT_EQ(px.count({40, 0}), 1u);

    std::vector<mm::Node> crowd(200, node(0, 0, 8, 8));  // 200 outlines where 64 could show apart
    const mm::Plan merged = mm::plan(64, 16, crowd, {});
    EXPECT_TRUE(merged.whole_nodes.empty());
    // The 200 merged 8 by 8 nodes fill rows 0 to 7, one run each.
    EXPECT_EQ(merged.runs.size(), 8u);
}

TEST(MiniMap, AnEmptyOrOversizedMinimapIsBounded) {
    // A zero or negative side gives no runs. A width of 1 << 20 is capped at kMaxSidePx, so the
    // one very wide node yields a single run ending there.
    EXPECT_TRUE(mm::plan(0, 10, {node(0, 0, 1, 1)}, {}).runs.empty());
    EXPECT_TRUE(mm::plan(10, -1, {node(0, 0, 1, 1)}, {}).runs.empty());
    const mm::Plan p = mm::plan(1 << 20, 2, {node(0, 0, 1e9f, 1)}, {});
    ASSERT_EQ(p.runs.size(), 1u);
    EXPECT_EQ(p.runs[0].x1, mm::kMaxSidePx);
}
