/*
 * Pure geometry behind the layout tree: rectangle containment, splitting a rectangle by a clamped
 * ratio, clamping a tab index, and the text names of path steps.
 */
#include "quiltra/core/layout_core.hpp"

namespace quiltra::core {

bool rect_contains(const Rect& r, double px, double py) {
    return r.x <= px && px <= r.x + r.w && r.y <= py && py <= r.y + r.h;
}

double clamp_split_ratio(double ratio) {
    double r = ratio < 1.0 ? ratio : 1.0;
    return r > 0.0 ? r : 0.0;
}

std::pair<Rect, Rect> split_x(const Rect& r, double ratio) {
    // With w = 100 and ratio 1.5, the clamp gives 1, so w1 = 100 and the second part has width 0.
    const double w1 = r.w * clamp_split_ratio(ratio);
    return {Rect{r.x, r.y, w1, r.h}, Rect{r.x + w1, r.y, r.w - w1, r.h}};
}

std::pair<Rect, Rect> split_y(const Rect& r, double ratio) {
    const double h1 = r.h * clamp_split_ratio(ratio);
    return {Rect{r.x, r.y, r.w, h1}, Rect{r.x, r.y + h1, r.w, r.h - h1}};
}

std::int64_t clamp_active_index(std::size_t n, std::int64_t active) {
    if (n == 0) return 0;
    const auto last = static_cast<std::int64_t>(n - 1);
    // n = 3 with active 7 gives 2; active -4 gives 0 after the max below.
    const std::int64_t m = last < active ? last : active;
    return m > 0 ? m : 0;
}

std::string_view path_step_name(PathStep step) {
    return step == PathStep::First ? "first" : "second";
}

std::optional<PathStep> parse_path_step(std::string_view text) {
    if (text == "first") return PathStep::First;
    if (text == "second") return PathStep::Second;
    return std::nullopt;
}

}  // namespace quiltra::core
