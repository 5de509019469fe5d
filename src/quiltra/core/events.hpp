// Immutable event records handed to application callbacks.
#pragma once
#include <pybind11/pybind11.h>

namespace quiltra::core::events {
namespace py = pybind11;

struct Types {
    py::object MouseEvent, KeyEvent, ImageMouseEvent, DropEvent;
};
// Imports quiltra.core.events on first use.
const Types& types();

}  // namespace quiltra::core::events
