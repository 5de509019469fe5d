// AppActions: the three app-level actions handed to the layout UI, tiles and widgets.
#pragma once
#include <pybind11/pybind11.h>

namespace quiltra::core::actions {
namespace py = pybind11;

// The AppActions record type (imports quiltra.core.actions on first use).
py::object app_actions_type();

}  // namespace quiltra::core::actions
