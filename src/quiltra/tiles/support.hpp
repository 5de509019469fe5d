// Helpers shared by the tile modules: plain host classes with a C++ __init__, callbacks called
// by their signature, and the one way a tile reports a failure without ending the frame.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace quiltra::tiles {
namespace py = pybind11;

// `s` as an interned str (a new reference, kept for the life of the process); throws the
// Python error when that fails.
PyObject* intern(const char* s);

// A plain host class `name` (not a pybind11 class) whose __init__ is `init` and whose
// namespace holds `ns`.
py::object make_plain_class(py::module_& m, const char* name, const char* doc, PyMethodDef* init, py::dict ns);

// Calls `fn` with `primary` or, when its signature only binds `fallback`, with that; a
// TypeError raised inside the callback is never taken for a wrong arity. Without a readable
// signature the primary form is used.
py::object call_fitting(py::handle fn, const py::tuple& primary, const py::tuple& fallback);

// The state key under which a tile keeps the short text of its last reported failure.
extern const char* const kErrorKey;

// Reports a tile's failure once: to the dispatcher's `on_error` (when `dispatcher` has a
// callable one), else as an unraisable exception (traceback on stderr). The line kept in
// `state` is "<step>: <exception type>: <message>"; the same line is not reported again while
// it stays there. Exit requests are re-raised. Lets go of any other (fence::let_go; `e` is
// empty afterwards), reported or not; what freeing it leaves is reported with it.
void report_tile_error(py::error_already_set& e, py::handle dispatcher, py::handle state, py::handle where,
                       const char* step);

// The line a tile shows for a failure: "<step>: <exception type>: <message>" (the type alone
// when the message is empty or cannot be made), on one line of at most 200 bytes.
std::string tile_error_line(py::error_already_set& e, const char* step);

// Hands a failure to the dispatcher's `on_error` (when `dispatcher` has a callable one), else
// reports it as an unraisable exception against `where`; then lets go of it, as
// core::hand_to_hook does.
void hand_tile_error(py::error_already_set& e, py::handle dispatcher, py::handle where);

// Draws one failure line in the tiles' error colour.
void draw_error_text(std::string_view line);

using common::as_python_error;

// Forgets the failure kept in `state` when it came from `step` (that step worked again).
void clear_tile_error(py::handle state, const char* step);

// Draws the kept failure text, if any, as one line.
void draw_tile_error(py::handle state);

// True when a GLFW OpenGL context is current on this thread.
bool gl_context_current();
// RuntimeError "no current OpenGL context" unless one is current.
void require_gl_context();

}  // namespace quiltra::tiles

namespace quiltra::tiles {
// A component type whose records hold GPU resources, and the function that frees them; a
// tile module registers its own when it is imported. release_entity frees what an entity's
// components hold and then drops the entity from the World.
using ReleaseFn = void (*)(py::handle component);
void add_releaser(py::handle component_type, ReleaseFn fn);
void release_entity(py::handle world, py::handle entity);
}  // namespace quiltra::tiles
