// Python signatures for the package's C++ callables.
//
// pybind11 functions carry no __text_signature__: inspect.signature() fails on them, and help()
// lists "f(self: object, x: object) -> object" as a "method of pybind11_detail_function_record..."
// instance. finish_module() runs once a module is initialised. It puts in place of each public
// function of the module and of its classes (and of each `__init__`) a forwarding builtin whose
// documentation starts with a text signature (parameter names and defaults, which inspect reads),
// then the typed signature line, then the docstring, and whose __self__ is a module, as for any
// function of an extension module. A class gets the text signature of its `__init__`.
//
// The typed line is pybind11's own, or the first line of the binding's docstring when that line
// is a signature of the same function ("name(a: int, *, b: str = '') -> None"): bindings that
// parse their own arguments, or whose parameters are py::object, say their types there. The stub
// generator (scripts/make_stubs.py) reads the typed line.
//
// A method stays the same object in its class (the function inside its instancemethod is
// swapped), so code that recognises a class's own method by identity keeps working.
//
// Last, it seals the module's native classes (common/natives.hpp).
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common/args.hpp"

namespace quiltra::common {
namespace py = pybind11;

void finish_module(py::module_& m);

// "(a: int, b: str = 'x') -> None" -> "(a, b='x')": the annotations and the result dropped.
// False when the line is no signature of `name` (an empty name matches any).
bool text_signature(const std::string& line, const std::string& name, std::string* out);

// The typed line of a method that parses its own arguments with parse_args (types unknown):
// "name(self, a: typing.Any, *, b: typing.Any = 1) -> typing.Any".
std::string parsed_signature(const char* name, const std::vector<Param>& pos, const std::vector<Param>& kwonly);

}  // namespace quiltra::common
