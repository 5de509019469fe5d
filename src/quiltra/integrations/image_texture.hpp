// quiltra.integrations.image_texture: application images into OpenGL textures.
#pragma once
#include <pybind11/pybind11.h>

namespace quiltra::integrations::image_texture {
namespace py = pybind11;

// A texture name to upload into: a new texture for None/0, else int(texture_id); sampling set.
py::int_ ensure_image_texture(py::handle texture_id);
// Uploads `img` into `texture_id` (exactly an int); returns (w, h).
py::tuple upload_image(py::handle texture_id, py::handle img);

}  // namespace quiltra::integrations::image_texture
