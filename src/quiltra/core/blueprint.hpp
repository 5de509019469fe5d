// Declarative screen description: tile specs, tab and split specs, tile shorthands,
// the Blueprint class and the layout builders.
#pragma once
#include <pybind11/pybind11.h>

namespace quiltra::core::blueprint {
namespace py = pybind11;

// The record types of quiltra.core.blueprint (imports the module on first use).
struct Types {
    py::object TileSpec, TabsSpec, SplitSpec;
    py::object WidgetTile, TextTile, SceneTile, ImageTile;
    py::object Blueprint;
};
const Types& types();

// A TileSpec as is; otherwise the result of a callable `to_spec`; otherwise TypeError.
py::object coerce_tile_spec(py::handle tile);

py::object normalize_child(py::handle child);
py::object create_layout(py::handle axis, py::handle children, py::handle ratios);
py::object build_splits(py::handle axis, py::handle layouts, py::handle ratios);

}  // namespace quiltra::core::blueprint
