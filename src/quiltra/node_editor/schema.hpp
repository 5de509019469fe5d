// Node types and their registry, plus the small helpers every graph module shares:
// value-record construction (frozen, slotted, optionally with a base such as Exception)
// and argument parsing with CPython's own wording.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "common/record.hpp"

namespace quiltra::node_editor {
namespace py = pybind11;

// Frozen, slotted dataclass with optional bases. Exception records still accept the
// interpreter's own bookkeeping (__traceback__, __notes__, ...), which a frozen
// __setattr__ would otherwise refuse when the error passes a context manager.
py::object make_value_record(py::module_& m, const std::string& name,
                             const std::vector<common::Field>& fields, py::dict ns = py::dict(),
                             py::tuple bases = py::tuple(), const char* doc = nullptr);

// Puts the typing names that our annotation texts use into a module namespace.
void export_typing_names(py::module_& m);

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

// Integer conversion through int(); ids beyond 64 bits raise OverflowError.
int64_t to_id(py::handle v);
py::object to_text(py::handle v);  // str(v), the value itself when it already is exactly str

// Class handles of the schema module, valid after its import.
struct SchemaTypes {
    py::handle NodeSchema, NodeDefinition, NodeRegistry;
};
const SchemaTypes& schema_types();

// reg.get(type_name), with a direct dictionary look-up for our own registry.
py::object registry_get(py::handle reg, py::handle type_name);

}  // namespace quiltra::node_editor
