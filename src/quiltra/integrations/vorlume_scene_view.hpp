// quiltra.integrations.vorlume_scene_view: a scene of the 3-D scene library drawn into an
// offscreen framebuffer of a scene view (the scene tile's component).
#pragma once
#include <pybind11/pybind11.h>

namespace quiltra::integrations::vorlume_scene_view {
namespace py = pybind11;

void ensure_scene_fbo(py::handle scene_view, py::handle width, py::handle height);
void render_scene_to_fbo(py::handle scene_view);

}  // namespace quiltra::integrations::vorlume_scene_view
