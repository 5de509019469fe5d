// Conversions the layout UI shares with quiltra.ui.hit_test.
#pragma once
#include <pybind11/pybind11.h>

#include "quiltra/ui/hit_test_core.hpp"

namespace quiltra::ui {
namespace py = pybind11;

// The host's float conversion of a real number (TypeError for anything else).
double as_double(py::handle v);

// The interned zone name ("left", ..., "center").
py::str zone_str(DropZone z);

// A sequence of (x0, x1) pairs with the host's unpacking errors; every entry is read.
TabBounds read_tab_bounds(py::handle seq);

}  // namespace quiltra::ui
