// quiltra.chrome.providers: the structural contracts of the menu, status and title bars.
// Any object with these methods serves; deriving from a protocol is optional and inherits the
// empty methods below.
#include "common/args.hpp"
#include "common/module.hpp"
#include "common/record.hpp"

namespace py = pybind11;

namespace {

// Builds the class the way a class statement would: it calls Protocol's own metaclass with the
// name, the bases (Protocol,) and the namespace. __module__ and __qualname__ are set so the class
// reports m as its module. The class is bound on m and also returned.
py::object protocol(py::module_& m, const char* name, const char* doc, py::dict ns) {
    py::object proto = py::module_::import("typing").attr("Protocol");
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(name);
    ns["__doc__"] = py::str(doc);
    // Py_TYPE of typing.Protocol is its metaclass. Borrowing adds a reference, so meta owns one
    // for as long as it lives.
    py::object meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(proto.ptr())));
    py::object cls = meta(py::str(name), py::make_tuple(proto), ns);
    m.attr(name) = cls;
    return cls;
}

// A stub method that takes self, imgui and ctx and returns None. A class deriving from a protocol
// inherits these stubs, so a height it does not override returns None, not a number.
py::object two_args(const char* name, const char* doc) {
    return quiltra::common::method(py::cpp_function([](py::handle, py::handle, py::handle) { return py::none(); },
                                                    py::name(name), py::arg("self"), py::arg("imgui"), py::arg("ctx"),
                                                    py::doc(doc)));
}

}  // namespace

QUILTRA_MODULE_INIT(chrome_providers, m) {
    quiltra::common::export_typing_names(m);
    m.attr("ChromeContext") = py::module_::import("quiltra.chrome.context").attr("ChromeContext");

    py::dict menu;
    menu["render"] = two_args("render", "render(self, imgui: types.ModuleType, ctx: ChromeContext) -> None\n\nDraw the menu bar's menus.");
    // Each protocol gets its own namespace dict, which protocol() fills with the module, qualname
    // and doc entries before building the class.
    protocol(m, "MenuProvider", "What draws the menu bar each frame: any object with this render method.", menu);

    py::dict status;
    status["height"] = two_args("height", "height(self, imgui: types.ModuleType, ctx: ChromeContext) -> float\n\nThe bar's height in pixels.");
    // render_bar needs its own five-parameter stub, because w and h follow py::kw_only() and so
    // cannot be passed positionally.
    status["render_bar"] = quiltra::common::method(py::cpp_function(
        [](py::handle, py::handle, py::handle, py::handle, py::handle) { return py::none(); }, py::name("render_bar"),
        py::arg("self"), py::arg("imgui"), py::arg("ctx"), py::kw_only(), py::arg("w"), py::arg("h"),
        "render_bar(self, imgui: types.ModuleType, ctx: ChromeContext, *, w: float, h: float) -> None\n\nDraw the status bar into a w x h region."));
    protocol(m, "StatusBarProvider",
             "What draws the status bar each frame: any object with these height and render_bar methods.", status);

    py::dict title;
    // The title bar's height and render stubs come from the same two_args helper as the other
    // providers, so both return None unless overridden.
    title["height"] = two_args("height", "height(self, imgui: types.ModuleType, ctx: ChromeContext) -> float\n\nThe title bar's height in pixels.");
    title["render"] = two_args("render", "render(self, imgui: types.ModuleType, ctx: ChromeContext) -> None\n\nDraw the title bar.");
    protocol(m, "TitleBarProvider", "What draws a title bar: any object with these height and render methods.", title);
    m.attr("__all__") = py::make_tuple("MenuProvider", "StatusBarProvider", "TitleBarProvider");
}
