// Pure geometry of the runtime layout tree: rectangles of panes and the
// tab-index clamp. No Python here; the layout UI calls these from C++ and
// the Python records of quiltra.core.layout follow the same formulas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace quiltra::core {

struct Rect {
    double x = 0.0;
    double y = 0.0;
    double w = 0.0;
    double h = 0.0;

    friend bool operator==(const Rect& a, const Rect& b) {
        return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
    }
};

// Closed rectangle: all four edges count as inside. A negative width or
// height contains nothing.
bool rect_contains(const Rect& r, double px, double py);

// Ratio clamped into [0, 1]; NaN counts as 1 (it fails the "< 1" test).
double clamp_split_ratio(double ratio);

// Left part then the rest. The rest starts exactly where the first part ends
// and keeps w - w1, so the two widths always add up to w.
std::pair<Rect, Rect> split_x(const Rect& r, double ratio);
// Top part (smaller y) then the rest.
std::pair<Rect, Rect> split_y(const Rect& r, double ratio);

// max(0, min(active, n - 1)); 0 for an empty group.
std::int64_t clamp_active_index(std::size_t n, std::int64_t active);

enum class PathStep { First, Second };

std::string_view path_step_name(PathStep step);
std::optional<PathStep> parse_path_step(std::string_view text);

}  // namespace quiltra::core
