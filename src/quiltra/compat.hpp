// The record-type decorator of the package and a guarded attribute read.
#pragma once
#include <pybind11/pybind11.h>

namespace quiltra::compat {
namespace py = pybind11;

// What `dataclass_compat(frozen=..., slots=...)(cls)` does: the record facility with the
// truth values of both options; on TypeError one retry without `slots` at all, whose own
// failure carries the first TypeError as its context.
py::object apply_dataclass_compat(py::handle cls, py::handle frozen, py::handle slots);

// getattr(obj, name) where any ordinary exception of the read yields `default_value`
// itself; `name` must be exactly a str.
py::object safe_getattr(py::handle obj, py::handle name, py::handle default_value);

}  // namespace quiltra::compat
