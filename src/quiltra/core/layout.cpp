/*
 * Builds the Rect, TabsNode and SplitNode records at module init and gives C++ callers typed
 * access to them. Init creates each record with its methods, then publishes all three types
 * through g_types, which types() reads, importing the module first when needed. Rect's methods
 * work on the Python fields with the host's own arithmetic, while rect_from turns a Rect into the
 * plain-double core::Rect used by layout_core. The node helpers construct and recognise nodes
 * through the same published types.
 */
#include "quiltra/core/layout.hpp"

#include "common/module.hpp"
#include "common/pyops.hpp"
#include "common/record.hpp"

namespace quiltra::core::layout {
namespace {

using namespace pybind11::literals;

// Set only at the end of module init, once all three records exist; types() reads null as not yet
// imported.
Types* g_types = nullptr;  // leaked on purpose

double as_double(py::handle v) {
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

bool is_instance(py::handle obj, const py::object& cls) {
    const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Field arithmetic stays the host's: fields are not converted, so an int x stays an int and
// any number type the application stored keeps its own operators.
bool rect_contains_py(py::object self, py::object px_in, py::object py_in) {
    // The point goes through the host's float conversion, so a non-number raises here before any
    // field is read.
    py::float_ px(as_double(px_in));
    py::float_ py_(as_double(py_in));
    py::object x = self.attr("x");
    // Each test is a Python comparison; with float fields a NaN coordinate fails it, so the point
    // counts as outside.
    if (!(x <= px)) return false;
    if (!(px <= x + self.attr("w"))) return false;
    py::object y = self.attr("y");
    if (!(y <= py_)) return false;
    return py_ <= y + self.attr("h");
}

py::tuple rect_split_x(py::object self, py::object ratio) {
    // The ratio is clamped by the same rule as layout_core, then multiplied with the host's w: w =
    // 100 and ratio 0.25 give w1 = 25.0 and a second Rect at x + 25.0 with width 75.0.
    py::float_ r(core::clamp_split_ratio(as_double(ratio)));
    py::object x = self.attr("x"), y = self.attr("y"), w = self.attr("w"), h = self.attr("h");
    py::object w1 = w * r;
    return py::make_tuple(types().Rect(x, y, w1, h), types().Rect(x + w1, y, w - w1, h));
}

py::tuple rect_split_y(py::object self, py::object ratio) {
    py::float_ r(core::clamp_split_ratio(as_double(ratio)));
    py::object x = self.attr("x"), y = self.attr("y"), w = self.attr("w"), h = self.attr("h");
    py::object h1 = h * r;
    return py::make_tuple(types().Rect(x, y, w, h1), types().Rect(x, y + h1, w, h - h1));
}

void tabs_clamp_active(py::object self) {
    py::object tabs = self.attr("tabs");
    // An empty tabs resets active to 0 without reading it, so a non-int active raises nothing in
    // that case.
    if (!common::truth(tabs)) {
        self.attr("active") = py::int_(0);
        return;
    }
    // PyObject_Size returns -1 with an error set for an object without a length.
    const Py_ssize_t n = PyObject_Size(tabs.ptr());
    if (n < 0) throw py::error_already_set();
    py::object a = common::to_int(self.attr("active"));
    // Compared as host integers: an index of any size clamps correctly.
    py::object last = py::int_(n - 1);
    // min then max: with 3 tabs, active 7 becomes 2 and active -4 becomes 0, the same rule as
    // clamp_active_index but without 64-bit limits.
    py::object m = (last < a) ? last : a;
    py::object zero = py::int_(0);
    self.attr("active") = (m > zero) ? m : zero;
}

// Builds the namespace dict handed to make_record, each function wrapped by common::method under
// its name.
py::dict methods_ns(std::initializer_list<std::pair<const char*, py::cpp_function>> fns) {
    py::dict ns;
    for (auto& [name, fn] : fns) ns[name] = common::method(fn);
    return ns;
}

}  // namespace

const Types& types() {
    // Importing the module runs its init, which sets g_types; the second check covers an import
    // that returned without setting it.
    if (!g_types) py::module_::import("quiltra.core.layout");
    if (!g_types) throw std::runtime_error("quiltra.core.layout failed to initialise");
    return *g_types;
}

py::object make_rect(const core::Rect& r) { return types().Rect(r.x, r.y, r.w, r.h); }

// PyFloat_AsDouble accepts ints and objects with __float__, so this yields plain doubles, unlike
// the Rect methods, which keep the host's number types.
core::Rect rect_from(py::handle rect) {
    return core::Rect{as_double(rect.attr("x")), as_double(rect.attr("y")), as_double(rect.attr("w")),
                      as_double(rect.attr("h"))};
}

py::object make_tabs_node(py::list tabs, py::object active) { return types().TabsNode(tabs, active); }

py::object make_split_node(py::object axis, py::object ratio, py::object first, py::object second) {
    return types().SplitNode(axis, ratio, first, second);
}

bool is_tabs_node(py::handle node) { return is_instance(node, types().TabsNode); }
bool is_split_node(py::handle node) { return is_instance(node, types().SplitNode); }

}  // namespace quiltra::core::layout

QUILTRA_MODULE_INIT(core_layout, m) {
    namespace py = pybind11;
    using namespace quiltra::core::layout;
    using quiltra::common::Field;
    using quiltra::common::make_record;

    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"List", "Literal", "Tuple", "Union"}) m.attr(name) = typing.attr(name);

    // Filled record by record and published to g_types only after all three exist, so types() sees
    // either null or a complete block.
    auto* t = new Types;
    t->Rect = make_record(
        m, "Rect", {Field("x", "float"), Field("y", "float"), Field("w", "float"), Field("h", "float")},
        methods_ns({{"contains", py::cpp_function(&rect_contains_py, py::name("contains"), py::arg("self"),
                                                  py::arg("px"), py::arg("py"),
                                                  "Whether the point (px, py) lies inside, edges included.")},
                    {"split_x", py::cpp_function(&rect_split_x, py::name("split_x"), py::arg("self"),
                                                 py::arg("ratio"),
                                                 "split_x(self, ratio: float) -> tuple[Rect, Rect]\n\n"
                                                 "Two new Rects side by side: the left one `ratio` (clamped to 0..1) of the width, then the rest.")},
                    {"split_y", py::cpp_function(&rect_split_y, py::name("split_y"), py::arg("self"),
                                                 py::arg("ratio"),
                                                 "split_y(self, ratio: float) -> tuple[Rect, Rect]\n\n"
                                                 "Two new Rects one above the other: the top one `ratio` (clamped to 0..1) of the height, then the rest.")}}),
        false, false, "Axis-aligned rectangle; edges count as inside.");
    t->TabsNode = make_record(
        m, "TabsNode", {Field("tabs", "List[int]"), Field("active", "int").def(py::int_(0))},
        methods_ns({{"clamp_active",
                     py::cpp_function(&tabs_clamp_active, py::name("clamp_active"), py::arg("self"),
                                      "Bring `active` into the range of `tabs` (0 when there are none).")}}),
        false, false, "A pane: the entity ids of its tabs and the index of the tab shown.");
    // The children are annotated by the string "LayoutNode", a name bound only after both node
    // records exist.
    t->SplitNode = make_record(m, "SplitNode",
                               {Field("axis", "Literal['x', 'y']"), Field("ratio", "float"),
                                Field("first", "LayoutNode"), Field("second", "LayoutNode")},
                               py::dict(), false, false, "Divides its area between two children along `axis`.");
    g_types = t;

    // A PathStep names one child of a SplitNode; NodePath is a tuple of any length of them,
    // matching path_step_name and parse_path_step.
    py::object path_step = typing.attr("Literal")[py::make_tuple("first", "second")];
    m.attr("LayoutNode") = typing.attr("Union")[py::make_tuple(t->TabsNode, t->SplitNode)];
    m.attr("PathStep") = path_step;
    m.attr("NodePath") = typing.attr("Tuple")[py::make_tuple(path_step, py::ellipsis())];

    py::list all;
    // The typing names copied onto the module above are left out of __all__.
    for (const char* name : {"Rect", "TabsNode", "SplitNode", "LayoutNode", "PathStep", "NodePath"}) all.append(name);
    m.attr("__all__") = all;
}
