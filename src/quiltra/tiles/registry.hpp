// The tile registry and the two context records every tile kind receives.
#pragma once
#include <pybind11/pybind11.h>

namespace quiltra::tiles::registry {
namespace py = pybind11;

struct Types {
    py::object TileRegistry, TileBuildContext, TileRenderContext;
};
// Imports quiltra.tiles.registry on first use.
const Types& types();

// TileRegistry.build and TileRegistry.render for C++ callers (the build step, the layout UI).
py::int_ build(py::handle registry, py::handle ctx);
void render(py::handle registry, py::handle kind, py::handle ctx);

}  // namespace quiltra::tiles::registry
