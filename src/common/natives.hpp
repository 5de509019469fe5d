// The native (pybind11) classes of a module: an instance exists only once its constructor ran,
// and a copy or a pickle of one is refused with TypeError at every protocol.
//
// pybind11 gives a class made with `T.__new__(T)` (or `copyreg.__newobj__`, or a subclass's
// `super().__new__`) an instance whose C++ object was never built; its first method call
// allocates raw memory for it and works on that. seal_native_classes() gives each class its own
// tp_new, which forwards to pybind11's: `T()` is unchanged, while CPython's own safety check on
// `__new__` (the one that refuses `object.__new__(dict)`) now refuses every direct `__new__` of
// the class and of its Python subclasses, which inherit the sealed tp_new.
//
// Pickling at protocols 0 and 1 goes through copyreg, which calls pybind11's base type and ends
// the process. A sealed class gets a `__reduce__` that raises the TypeError protocols 2 and up
// raise today ("cannot pickle 'T' object"). A class with a `__getstate__` and a `__setstate__`
// of its own (pybind11's enums) is rebuilt by its constructor from that state instead, since
// `__new__` is refused; a class with its own `__reduce__` or `__reduce_ex__` keeps it.
//
// `T.__new__` of a sealed class raises TypeError saying the class is made by calling it. And a
// native object keeps the class it was made as: `obj.__class__ = Other` raises TypeError when
// either class is native, or when the two are Python subclasses of different native classes
// (CPython would take it: every native class has pybind11's layout).
#pragma once
#include <pybind11/pybind11.h>

namespace quiltra::common {
namespace py = pybind11;

// Seals every native class defined by `m` or by one of its submodules (their `__module__` is
// the module's name, or starts with it and a dot), nested classes and unexported ones included.
// Run once a module is initialised; a class sealed already is left as it is.
void seal_native_classes(py::module_& m);

}  // namespace quiltra::common
