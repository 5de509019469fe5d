// Drop-zone geometry of a pane: which of five zones a point lies in, and where a dragged tab
// would be inserted among a tab bar's buttons. Pure functions on plain numbers; the layout UI
// asks them every frame of a tab drag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "quiltra/core/layout_core.hpp"

namespace quiltra::ui {

enum class DropZone { Left, Right, Top, Bottom, Center };

std::string_view drop_zone_name(DropZone z);

using TabBounds = std::vector<std::pair<double, double>>;

// A rectangle without area is all "center". Otherwise each border band is `edge` of the
// extent wide, `edge` first limited to at most 0.5 and then to at least 0 (NaN gives 0.5);
// the tests are strict and run left, right, top, bottom, so a corner belongs to its side band.
// Points outside the rectangle are classified the same way (left of it is "left").
DropZone drop_zone_from_point(double px, double py, const core::Rect& rect, double edge = 0.25);

// Index of the first tab whose centre lies strictly right of px; the tab count when none does.
std::size_t tab_insertion_index(const TabBounds& bounds, double px);

// `tab_count` equal slices of the rectangle's x extent; empty for a count of 0 or less or a
// width of 0 or less.
TabBounds tab_bounds_from_equal_width(const core::Rect& rect, std::int64_t tab_count);

}  // namespace quiltra::ui
