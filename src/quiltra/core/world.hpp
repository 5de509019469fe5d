// The entity store. World is a plain host class whose state lives in two instance attributes
// (`_next_entity`, `_by_type`), so C++ and Python see one store.
#pragma once
#include <pybind11/pybind11.h>

namespace quiltra::core::world {
namespace py = pybind11;

// The World class (imports quiltra.core.world on first use).
py::object world_type();

py::object create(py::handle world);
void add(py::handle world, py::handle entity, py::handle component);
py::object get(py::handle world, py::handle entity, py::handle component_type);
// None when the entity has no component of exactly that type.
py::object try_get(py::handle world, py::handle entity, py::handle component_type);

}  // namespace quiltra::core::world

namespace quiltra::core::world {
// Drops every component of `entity` (exactly an int); the id is never handed out again.
void remove(py::handle world, py::handle entity);
}  // namespace quiltra::core::world
