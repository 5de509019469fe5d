// quiltra.ui.texture: ImGui texture handles for OpenGL textures that already exist, cached
// per tile state dictionary.
#pragma once
#include <pybind11/pybind11.h>

#include "imgui.h"

namespace quiltra::ui::texture {
namespace py = pybind11;

// The binding's texture object for `tex_id` at (w, h), made once per state dictionary.
py::object texture_from_gl_id(py::handle tex_id, py::handle w, py::handle h, py::handle state);

// Drops the handles in state["__textures__"] whose OpenGL texture no longer exists (a tile that
// was released or resized deleted it), so that the cache holds only textures that can still be
// drawn. Needs the OpenGL context current; without one nothing changes.
void drop_released(py::handle state);

// The ImTextureID a binding texture object stands for.
ImTextureID texture_id_of(py::handle tex);

}  // namespace quiltra::ui::texture
