// Argument parsing for C++ functions exposed with (args, kwargs), raising the TypeErrors with
// CPython's own wording.
#pragma once
#include <pybind11/pybind11.h>

#include <vector>

namespace quiltra::common {
namespace py = pybind11;

// One parameter of a callable: a name and, for optional ones, a default.
struct Param {
    const char* name;
    py::object def;  // null handle: required
};

// Parses (args, kwargs) against positional-or-keyword `pos` and keyword-only `kwonly`,
// starting at args[skip] (skip = 1 drops `self`). Result: pos then kwonly, in order.
std::vector<py::object> parse_args(const char* fname, const py::args& args, const py::kwargs& kwargs,
                                   const std::vector<Param>& pos, const std::vector<Param>& kwonly,
                                   size_t skip = 0);

// Puts the typing names that our annotation texts use into a module namespace.
void export_typing_names(py::module_& m);

}  // namespace quiltra::common
