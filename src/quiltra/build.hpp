// quiltra.build: a Blueprint turned into the runtime layout through the tile registry.
#pragma once
#include <pybind11/pybind11.h>

namespace quiltra::build {
namespace py = pybind11;

// The RuntimeLayout record type (imports quiltra.build on first use).
py::object runtime_layout_type();

// Splits nested deeper than this are not drawn: each is a child window inside its parent's,
// and Dear ImGui names a child window after all of its parents (names it cuts at 3 KB).
constexpr int kMaxSplitDepth = 128;

// ValueError naming the limit when `layout` (a layout spec) nests more than kMaxSplitDepth
// splits on one path; walks without recursion, so any depth is measured safely.
void check_layout_depth(py::handle layout);

// build_runtime(world=, registry=, blueprint=, env=) for C++ callers; `env` may be None.
py::object build_runtime(py::handle world, py::handle registry, py::handle blueprint, py::handle env);

// Frees what `old_layout` owned (its entities' GPU resources, then the entities) once
// `new_layout` has taken its place; entities the new layout also holds stay. Either may be None.
void release_replaced(py::handle world, py::handle old_layout, py::handle new_layout);

}  // namespace quiltra::build
