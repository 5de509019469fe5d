#include "quiltra/node_editor/link_segments_core.hpp"

#include <algorithm>
#include <cmath>

namespace quiltra::node_editor::link_segments {

double link_length_bound(const NodeBox& from, const NodeBox& to) {
    // Pins sit on the node's side edges at any height inside it: the longest such pair.
    const double dx = std::fabs(to.x - (from.x + from.w));
    const double dy = std::fabs((to.y + to.h * 0.5) - (from.y + from.h * 0.5)) + (from.h + to.h) * 0.5;
    const double len = dx + dy;
    return std::isfinite(len) ? len : 0.0;
}

float link_segment_density(float preferred, double total_length, size_t links, double budget) {
    if (!(total_length > 0.0) || !(preferred > 0.0f)) return preferred;
    const double room = budget - static_cast<double>(links);
    if (!(room > 0.0)) return 0.0f;  // one segment each, as imnodes never draws fewer
    return static_cast<float>(std::min<double>(preferred, room / total_length));
}

}  // namespace quiltra::node_editor::link_segments
