/*
 * Path formatting and keys, the plain tab-tree node constructors, the split and splitter geometry,
 * and the drop-target choice for a dragged tab. drop_target picks the region under the pointer.
 * drop_candidate turns that region and point into an insert or split drop. insertion_line_x and
 * split_preview_rect then draw the preview for that drop.
 */
#include "quiltra/ui/tiles_ui_core.hpp"

namespace quiltra::ui {

void append_path_text(std::string& out, const Path& path) {
    out += '(';
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i) out += ", ";
        out += path[i] == PathStep::First ? "'first'" : "'second'";
    }
    // A one-step path needs the trailing comma to read as a tuple, as in ('first',).
    if (path.size() == 1) out += ',';
    out += ')';
}

std::uint64_t path_key(const Path& path) {
    // Below 63 steps, the leading 1 plus the steps fit in 63 bits, so bit 63 stays clear and
    // cannot collide with the hashed keys. Example: (second, first) gives 1 → 0b11 → 0b110 = 6.
    if (path.size() < 63) {
        std::uint64_t k = 1;
        for (PathStep s : path) k = (k << 1) | (s == PathStep::Second ? 1u : 0u);
        return k;
    }
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a over the steps
    for (PathStep s : path) h = (h ^ (s == PathStep::Second ? 2u : 1u)) * 1099511628211ull;
    return h | (1ull << 63);
}

std::string path_text(const Path& path) {
    std::string s;
    append_path_text(s, path);
    return s;
}

PlainRef PlainNode::group(std::vector<std::int64_t> tabs, std::int64_t active) {
    auto n = std::make_shared<PlainNode>();
    n->tabs = std::move(tabs);
    n->active = active;
    return n;
}

PlainRef PlainNode::make_split(bool axis_y, double ratio, PlainRef first, PlainRef second) {
    auto n = std::make_shared<PlainNode>();
    n->split = true;
    n->axis_y = axis_y;
    n->ratio = ratio;
    n->first = std::move(first);
    n->second = std::move(second);
    return n;
}

double splitter_thickness(double token) {
    // Comparisons are written so NaN falls through the first test and takes 20.
    double t = token < 20.0 ? token : 20.0;
    return t > 2.0 ? t : 2.0;
}

double splitter_line_thickness(double token, double thickness) {
    double l = token < thickness ? token : thickness;
    return l > 1.0 ? l : 1.0;
}

SplitSizes split_sizes(double extent, double ratio, double thickness) {
    const double r = clamp_layout_ratio(ratio);
    const double a = extent * r;
    const double b = extent - a;
    // Each side gives up half the splitter. Example: extent 100, ratio 0.3, thickness 6 gives
    // first 27 and second 67.
    return SplitSizes{host_max(1.0, a - thickness * 0.5), host_max(1.0, b - thickness * 0.5)};
}

double splitter_drag_ratio(double pointer, double origin, double extent) {
    return clamp_layout_ratio((pointer - origin) / host_max(extent, 1e-6));
}

std::optional<std::size_t> drop_target(const Region* regions, std::size_t count, double mx, double my) {
    std::optional<std::size_t> best;
    double best_area = 1e30;
    for (std::size_t i = 0; i < count; ++i) {
        const core::Rect& r = regions[i].rect;
        if (!core::rect_contains(r, mx, my)) continue;
        const double area = r.w * r.h;
        // The strict comparison keeps the earlier region on equal areas, so a nested region wins
        // over its container.
        if (area < best_area) {
            best_area = area;
            best = i;
        }
    }
    return best;
}

Drop drop_candidate(const Region& target, std::size_t target_index, double mx, double my) {
    Drop d;
    d.region = target_index;
    // The tab bar is checked before the zones, so a point there always inserts, even inside a
    // border band.
    if (core::rect_contains(target.tabbar, mx, my)) {
        d.kind = DropKind::Insert;
        d.index = static_cast<std::int64_t>(tab_insertion_index(target.tab_bounds, mx));
        return d;
    }
    switch (drop_zone_from_point(mx, my, target.rect, 0.25)) {
        case DropZone::Center:
            d.kind = DropKind::Insert;
            d.index = static_cast<std::int64_t>(target.tab_entities.size());
            return d;
        case DropZone::Left: d.side_first = true; break;
        // Right leaves both flags false: a horizontal split with the new group second.
        case DropZone::Right: break;
        case DropZone::Top: d.axis_y = true; d.side_first = true; break;
        case DropZone::Bottom: d.axis_y = true; break;
    }
    d.kind = DropKind::Split;
    return d;
}

double insertion_line_x(const Region& t, std::int64_t index) {
    // With no tabs, the line sits 8 units inside the tab bar's left edge.
    if (t.tab_bounds.empty()) return t.tabbar.x + 8.0;
    if (index <= 0) return t.tab_bounds.front().first;
    // An index past the end puts the line at the last tab's second bound.
    if (static_cast<std::size_t>(index) >= t.tab_bounds.size()) return t.tab_bounds.back().second;
    return t.tab_bounds[static_cast<std::size_t>(index)].first;
}

core::Rect split_preview_rect(const core::Rect& r, bool axis_y, bool side_first) {
    // The highlighted quarter lies on the side where the new group will go.
    if (!axis_y) {
        if (side_first) return {r.x, r.y, r.w * 0.25, r.h};
        return {r.x + r.w * 0.75, r.y, r.w * 0.25, r.h};
    }
    if (side_first) return {r.x, r.y, r.w, r.h * 0.25};
    return {r.x, r.y + r.h * 0.75, r.w, r.h * 0.25};
}

}  // namespace quiltra::ui
