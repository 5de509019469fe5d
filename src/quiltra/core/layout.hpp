// The runtime layout tree as the host sees it: mutable Rect, TabsNode and SplitNode records.
// C++ callers (layout UI, build step) make and read them through these helpers.
#pragma once
#include <pybind11/pybind11.h>

#include "quiltra/core/layout_core.hpp"

namespace quiltra::core::layout {
namespace py = pybind11;

struct Types {
    py::object Rect, TabsNode, SplitNode;
};
// Imports quiltra.core.layout on first use.
const Types& types();

py::object make_rect(const core::Rect& r);
// Reads the four fields through the host's float conversion.
core::Rect rect_from(py::handle rect);

py::object make_tabs_node(py::list tabs, py::object active);
py::object make_split_node(py::object axis, py::object ratio, py::object first, py::object second);

bool is_tabs_node(py::handle node);   // exactly or derived from TabsNode
bool is_split_node(py::handle node);  // exactly or derived from SplitNode

}  // namespace quiltra::core::layout
