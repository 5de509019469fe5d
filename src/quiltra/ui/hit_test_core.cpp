/*
 * Pure functions behind the drop-zone bindings. drop_zone_from_point turns the point into
 * fractions of the rectangle and tests them against the clamped border band. The two tab functions
 * use the same (x0, x1) bounds: one makes them and the other searches them.
 */
#include "quiltra/ui/hit_test_core.hpp"

namespace quiltra::ui {

std::string_view drop_zone_name(DropZone z) {
    switch (z) {
        case DropZone::Left: return "left";
        case DropZone::Right: return "right";
        case DropZone::Top: return "top";
        case DropZone::Bottom: return "bottom";
        // Center falls through to the shared return, so any value outside the enum also gives
        // "center".
        case DropZone::Center: break;
    }
    return "center";
}

DropZone drop_zone_from_point(double px, double py, const core::Rect& r, double edge) {
    // Written as comparisons, not std::min/max: NaN must land on a documented value.
    if (!(r.w > 0.0) || !(r.h > 0.0)) return DropZone::Center;
    // Example: with r.x=0, r.w=200 and px=30, rx is 0.15, which is below e=0.25, so the result is
    // Left.
    const double rx = (px - r.x) / r.w;
    const double ry = (py - r.y) / r.h;
    double e = edge < 0.5 ? edge : 0.5;
    e = e > 0.0 ? e : 0.0;
    if (rx < e) return DropZone::Left;
    if (rx > 1.0 - e) return DropZone::Right;
    if (ry < e) return DropZone::Top;
    if (ry > 1.0 - e) return DropZone::Bottom;
    return DropZone::Center;
}

std::size_t tab_insertion_index(const TabBounds& bounds, double px) {
    for (std::size_t i = 0; i < bounds.size(); ++i)
        if (px < (bounds[i].first + bounds[i].second) * 0.5) return i;
    return bounds.size();
}

TabBounds tab_bounds_from_equal_width(const core::Rect& r, std::int64_t tab_count) {
    TabBounds out;
    const std::int64_t n = tab_count > 0 ? tab_count : 0;
    if (n == 0 || !(r.w > 0.0)) return out;
    const double w = r.w / static_cast<double>(n);
    out.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
        out.emplace_back(r.x + w * static_cast<double>(i), r.x + w * static_cast<double>(i + 1));
    return out;
}

}  // namespace quiltra::ui
