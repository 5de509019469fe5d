#include "quiltra/core/actions.hpp"

#include "common/module.hpp"
#include "common/record.hpp"

namespace quiltra::core::actions {
namespace {
PyObject* g_type = nullptr;  // leaked on purpose

// `Theme` only names the annotation of `set_theme`; it is resolved when first asked for, so
// this module loads whatever order the package's modules are imported in.
py::object module_getattr(py::str name) {
    if (std::string(name) == "Theme") {
        py::object theme = py::module_::import("quiltra.theme").attr("Theme");
        py::module_::import("quiltra.core.actions").attr("Theme") = theme;
        return theme;
    }
    PyErr_Format(PyExc_AttributeError, "module 'quiltra.core.actions' has no attribute '%U'", name.ptr());
    throw py::error_already_set();
}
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
    m.def("__getattr__", &quiltra::core::actions::module_getattr, py::arg("name"));

    py::object cls = make_record(m, "AppActions",
                                 {Field("request_redraw", "Callable[[], None]"),
                                  Field("reset_layout", "Callable[[], None]"),
                                  Field("set_theme", "Callable[[Theme], None]")},
                                 py::dict(), /*frozen=*/true, /*slots=*/false,
                                 "App-level actions: ask for a frame, reset the layout, switch the theme.");
    quiltra::core::actions::g_type = cls.release().ptr();
}
