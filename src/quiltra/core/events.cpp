/*
 * Builds the event record types handed to application code and keeps them in one process-wide
 * table; the module init fills it, and types() imports the module first when the table is still
 * empty.
 */
#include "quiltra/core/events.hpp"

#include "common/module.hpp"
#include "common/record.hpp"

namespace quiltra::core::events {
namespace {
// Set only as the init's last step, so an init that throws leaves it null.
Types* g_types = nullptr;  // leaked on purpose
}

const Types& types() {
    // The import runs the module init below, which fills g_types.
    if (!g_types) py::module_::import("quiltra.core.events");
    // Reached when the import returned but the init never set the table.
    if (!g_types) throw std::runtime_error("quiltra.core.events failed to initialise");
    return *g_types;
}

}  // namespace quiltra::core::events

QUILTRA_MODULE_INIT(core_events, m) {
    namespace py = pybind11;
    using namespace quiltra::core::events;
    using quiltra::common::Field;
    using quiltra::common::make_record;

    // Puts these typing names in the module's namespace, where the annotation strings below such
    // as Optional[int] name them.
    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"Any", "Optional", "Sequence"}) m.attr(name) = typing.attr(name);

    const py::none none;
    const bool frozen = true, slots = true;
    // Filled completely before it is published through g_types, so no half-built table is ever
    // visible.
    auto* t = new Types;
    // Fields without a default come first; button defaults to None and kind to "move".
    t->MouseEvent = make_record(m, "MouseEvent",
                                {Field("x", "float"), Field("y", "float"),
                                 Field("button", "Optional[int]").def(none), Field("kind", "str").def(py::str("move"))},
                                py::dict(), frozen, slots,
                                "A mouse event for application code: pointer position, the button (None for a move) and what happened.");
    t->KeyEvent = make_record(m, "KeyEvent",
                              {Field("key", "int"), Field("scancode", "int").def(py::int_(0)),
                               Field("mods", "int").def(py::int_(0)), Field("kind", "str").def(py::str("down"))},
                              py::dict(), frozen, slots,
                              "A key event for application code: key code, platform scan code, modifier bits and what happened.");
    t->ImageMouseEvent = make_record(
        m, "ImageMouseEvent",
        {Field("tile", "str"), Field("x", "float"), Field("y", "float"), Field("u", "float"), Field("v", "float"),
         Field("button", "int").def(py::int_(0)), Field("kind", "str").def(py::str("move"))},
        py::dict(), frozen, slots,
        "What an image tile's mouse callbacks receive: the tile id, the pointer in image pixels (x, y) and as a\n"
        "fraction of the shown image (u, v), the button and what happened.");
    t->DropEvent = make_record(m, "DropEvent", {Field("window", "Any"), Field("paths", "Sequence[str]")}, py::dict(),
                               frozen, slots, "What the application's drop handler receives: the window and the dropped paths.");
    g_types = t;
}
