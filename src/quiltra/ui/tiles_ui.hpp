// quiltra.ui.tiles_ui: the split-and-tabs layout UI (TilesUI), its layout controller (tree
// operations and tab drag and drop) and the records they exchange.
#pragma once
#include <pybind11/pybind11.h>

#include "quiltra/ui/tiles_ui_core.hpp"

namespace quiltra::ui {
namespace py = pybind11;

// The steps of a host path (any sequence); "first" by equality, every other step is second.
Path to_path(py::handle seq);
// The host tuple of a path, steps as interned "first"/"second".
py::tuple path_tuple(const Path& path);

}  // namespace quiltra::ui
