/*
 * Module init sets the _version module's __version__ attribute to quiltra::kVersion.
 */
#include "quiltra/_version.hpp"

#include "common/module.hpp"

QUILTRA_MODULE_INIT(_version, m) { m.attr("__version__") = quiltra::kVersion; }
