// How finely the canvas may draw its links. imnodes draws every link, on screen or not, as a
// Bézier of max(1, int(length * LinkLineSegmentsPerLength)) segments, all into the canvas'
// one draw list, whose buffers count in ints: a large graph of long links overflows them and
// crashes. The density is lowered so that all links together stay within a segment budget;
// graphs under the budget draw exactly as before.
#pragma once
#include <cstddef>

namespace quiltra::node_editor::link_segments {

// A node's rectangle on screen.
struct NodeBox {
    double x = 0, y = 0, w = 0, h = 0;
};

// At least the length of a link from an output pin of `from` (on its right edge) to an input
// pin of `to` (on its left edge).
double link_length_bound(const NodeBox& from, const NodeBox& to);

// Segments per pixel of link length: `preferred`, or less when `links` links of `total_length`
// pixels together would take more than `budget` segments (each link takes at least one).
float link_segment_density(float preferred, double total_length, size_t links, double budget);

// Segments the canvas spends on its links in one frame, the minimap's copies included.
constexpr double kLinkSegmentBudget = 500000.0;

}  // namespace quiltra::node_editor::link_segments
