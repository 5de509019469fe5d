/*
 * Defines AppActions, a frozen record of three callable fields, and gives C++ code its type
 * through app_actions_type. The module init stores the type in g_type. app_actions_type imports
 * the module when g_type is still unset, which runs that init, and throws if the pointer is unset
 * even afterwards.
 */
#include "quiltra/core/actions.hpp"

#include "common/module.hpp"
#include "common/record.hpp"

namespace quiltra::core::actions {
namespace {
PyObject* g_type = nullptr;  // leaked on purpose

}  // namespace

py::object app_actions_type() {
    if (!g_type) py::module_::import("quiltra.core.actions");
    if (!g_type) throw std::runtime_error("quiltra.core.actions failed to initialise");
    return py::reinterpret_borrow<py::object>(g_type);
}

}  // namespace quiltra::core::actions

QUILTRA_MODULE_INIT(core_actions, m) {
    namespace py = pybind11;
    using quiltra::common::Field;
    using quiltra::common::make_record;

    m.attr("Callable") = py::module_::import("typing").attr("Callable");
    // Imported for the annotation of `set_theme`, so typing.get_type_hints resolves it.
    m.attr("Theme") = py::module_::import("quiltra.theme").attr("Theme");

    py::object cls = make_record(m, "AppActions",
                                 {Field("request_redraw", "Callable[[], None]"),
                                  Field("reset_layout", "Callable[[], None]"),
                                  Field("set_theme", "Callable[[Theme], None]")},
                                 py::dict(), /*frozen=*/true, /*slots=*/false,
                                 "App-level actions: ask for a frame, reset the layout, switch the theme.");
    // release hands the type's reference to g_type, and nothing ever drops it.
    quiltra::core::actions::g_type = cls.release().ptr();
}
