// Declares the init function of one package module inside the bundle.
// Each module file defines `QUILTRA_MODULE_INIT(core_blueprint, m) { ... }` and lists itself
// in src/quiltra/modules.def.
#pragma once
#include <pybind11/pybind11.h>

#define QUILTRA_MODULE_INIT(ident, m) void quiltra_init_##ident(pybind11::module_& m)
