/*
 * Unit tests for the node editor's pure edit helpers: dtype matching, align and distribute, grid
 * snapping, note shading and text contrast, canvas layout widths and coordinate clean-up. Each
 * test feeds hand-made node lists or plain numbers and checks exact or near results, so no window
 * or GPU is involved. The two local helpers reduce a node list to its x values or ids so a whole
 * result compares in one assertion.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quiltra/node_editor/widget_edit_core.hpp"

using namespace quiltra::node_editor::edit;

namespace {

// Keeps the result's order, so comparing against a literal vector also checks the order the helper
// returned.
std::vector<double> xs(const std::vector<NodePos>& v) {
    std::vector<double> out;
    for (const auto& n : v) out.push_back(n.x);
    return out;
}
std::vector<int64_t> ids(const std::vector<NodePos>& v) {
    std::vector<int64_t> out;
    for (const auto& n : v) out.push_back(n.id);
    return out;
}

}  // namespace

// Matching is exact text, sensitive to case and trailing spaces; "any", an empty text or a missing
// dtype on one side accepts the other.
TEST(DtypeRule, AnyEmptyAndMissingFitEqualTextsOnly) {
    using O = std::optional<std::string>;
    EXPECT_TRUE(dtype_compatible(O("float"), O("float")));
    EXPECT_FALSE(dtype_compatible(O("float"), O("Float")));
    EXPECT_TRUE(dtype_compatible(O("float"), O("any")));
    EXPECT_TRUE(dtype_compatible(O(""), O("int")));
    EXPECT_TRUE(dtype_compatible(std::nullopt, O("int")));
    EXPECT_FALSE(dtype_compatible(O("int"), O("float ")));
}

TEST(Align, ModesUseOriginsAndMean) {
    // Each NodePos is {id, x, y}. Left and Right take the smallest and largest x (10, 40), Top and
    // Bottom the smallest and largest y (1, 9).
    std::vector<NodePos> n{{1, 10, 5}, {2, 40, 9}, {3, 25, 1}};
    EXPECT_EQ(xs(align(n, AlignMode::Left)), (std::vector<double>{10, 10, 10}));
    EXPECT_EQ(xs(align(n, AlignMode::Right)), (std::vector<double>{40, 40, 40}));
    EXPECT_EQ(align(n, AlignMode::Top)[1].y, 1.0);
    EXPECT_EQ(align(n, AlignMode::Bottom)[2].y, 9.0);
    // CenterX moves every node to the mean x, (0 + 10 + 100) / 3 = 110/3; a single node gives an
    // empty result, meaning nothing to move.
    std::vector<NodePos> c{{1, 0, 0}, {2, 10, 0}, {3, 100, 0}};
    EXPECT_NEAR(align(c, AlignMode::CenterX)[0].x, 110.0 / 3.0, 1e-12);
    EXPECT_TRUE(align({{1, 0, 0}}, AlignMode::Left).empty());
    EXPECT_EQ(align_mode("center_x"), AlignMode::CenterX);
    EXPECT_FALSE(align_mode("Left").has_value());
    EXPECT_FALSE(arrange_align_mode("center_x").has_value());
}

TEST(Distribute, StableSortAndEvenSteps) {
    // Sorted by x the ids run 2, 3, 1 (x 0, 10, 100); the ends stay put and the middle node lands
    // on the even step 50.
    std::vector<NodePos> n{{1, 100, 0}, {2, 0, 0}, {3, 10, 0}};
    auto out = distribute(n, true);
    EXPECT_EQ(ids(out), (std::vector<int64_t>{2, 3, 1}));
    EXPECT_EQ(xs(out), (std::vector<double>{0, 50, 100}));
    // Nodes 2 and 3 tie at x 50; a stable sort keeps their input order, and the step is 100/3.
    std::vector<NodePos> ties{{1, 0, 0}, {2, 50, 0}, {3, 50, 0}, {4, 100, 0}};
    auto t = distribute(ties, true);
    EXPECT_EQ(ids(t), (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_NEAR(t[1].x, 100.0 / 3.0, 1e-12);
    EXPECT_NEAR(t[2].x, 200.0 / 3.0, 1e-12);
    EXPECT_TRUE(distribute({{1, 0, 0}, {2, 9, 0}}, true).empty());
    // a node listed twice is one node: two distinct nodes are too few
    EXPECT_TRUE(distribute(distinct({{1, 0, 0}, {1, 0, 0}, {2, 9, 0}}), true).empty());
}

// Rounding is to the nearest multiple of the step with halves to even: 36/24 = 1.5 goes to 2 (48),
// 60/24 = 2.5 goes to 2 (48), and ±0.5 goes to 0.
TEST(Snap, HalvesToEvenAndDefaultStep) {
    EXPECT_EQ(snap(36, 24), 48);
    EXPECT_EQ(snap(60, 24), 48);
    EXPECT_EQ(snap(12, 24), 0);
    EXPECT_EQ(snap(-12, 24), 0);
    // A zero or negative step falls back to a default that still maps 36 to 48.
    EXPECT_EQ(snap(36, 0), 48);
    EXPECT_EQ(snap(36, -5), 48);
}

// Hover adds 0.04 to the colour (0.2 to 0.24), and the alpha rises to 0.91 on hover and 0.97 when
// selected; out-of-range channels clamp to 0..1 and NaN becomes 0.
TEST(Shades, ClampedIncludingNaN) {
    NoteShades s = note_shades({0.2, 0.2, 0.2, 0.85});
    EXPECT_NEAR(s.hover.r, 0.24, 1e-12);
    EXPECT_NEAR(s.hover.a, 0.91, 1e-12);
    EXPECT_NEAR(s.selected.a, 0.97, 1e-12);
    EXPECT_EQ(s.title.a, 1.0);
    NoteShades o = note_shades({-0.5, 2.0, std::nan(""), 0.85});
    EXPECT_EQ(o.base.r, 0.0);
    EXPECT_EQ(o.base.g, 1.0);
    EXPECT_EQ(o.hover.g, 1.0);
    EXPECT_EQ(o.base.b, 0.0);
}

TEST(Shades, NoteTextStandsOutFromTheNote) {
    const Rgba light_ground{0.988, 0.988, 0.988, 1.0}, dark_ground{0.132, 0.134, 0.148, 1.0};
    const Rgba dark_text{0.12, 0.13, 0.15, 1.0}, light_text{0.936, 0.949, 0.975, 1.0};
    // the default note colour in the light theme: dark text would vanish, so it turns light
    Rgba t = note_text({0.2, 0.2, 0.2, 0.85}, light_ground, dark_text);
    EXPECT_EQ(t.r, 0.95);
    // the theme's own text wherever it already reads well
    t = note_text({0.2, 0.2, 0.2, 0.85}, dark_ground, light_text);
    EXPECT_EQ(t.r, light_text.r);
    t = note_text({1.0, 0.95, 0.6, 1.0}, dark_ground, dark_text);
    EXPECT_EQ(t.r, dark_text.r);
    // a pale note in the dark theme gets dark text; a see-through note reads as its ground
    t = note_text({1.0, 0.95, 0.6, 1.0}, dark_ground, light_text);
    EXPECT_EQ(t.r, 0.08);
    t = note_text({1.0, 1.0, 1.0, 0.0}, dark_ground, light_text);
    EXPECT_EQ(t.r, light_text.r);
}

TEST(Layout, WidthsMinimapAndRenameField) {
    // At 600 the inspector gets 260 and the editor 600 - 260 - 10 = 330; at 1500 it is 460 and
    // 1030; at 200 the editor bottoms out at 10.
    auto w = canvas_widths(600, true);
    EXPECT_EQ(w.inspector, 260);
    EXPECT_EQ(w.editor, 330);
    w = canvas_widths(1500, true);
    EXPECT_EQ(w.inspector, 460);
    EXPECT_EQ(w.editor, 1030);
    w = canvas_widths(200, true);
    EXPECT_EQ(w.editor, 10);
    EXPECT_EQ(canvas_widths(700, false).editor, 700);
    // The minimap fraction clamps to 0.1..0.45, with NaN taken as the upper end.
    EXPECT_EQ(minimap_fraction(0.9), 0.45);
    EXPECT_EQ(minimap_fraction(0.05), 0.1);
    EXPECT_EQ(minimap_fraction(std::nan("")), 0.45);
    EXPECT_EQ(minimap_fraction(-std::numeric_limits<double>::infinity()), 0.1);
    // An empty name still gets 120; wider names grow the field up to 220.
    EXPECT_EQ(rename_field_width(0), 120);
    EXPECT_EQ(rename_field_width(100), 140);
    EXPECT_EQ(rename_field_width(300), 220);
}

TEST(Coords, NonFiniteBecomeCanvasValues) {
    // NaN maps to 0 and infinity to a large but finite canvas value.
    EXPECT_EQ(finite_coord(std::nan("")), 0.0);
    EXPECT_LT(finite_coord(std::numeric_limits<double>::infinity()), 1e39);
}
