// The kit's node-pack loader (`quiltra.node_editor.packs.loader`) and one small pack of node
// types (`quiltra.node_editor.packs.basic`): numbers, arithmetic, numeric arrays, a generated
// image and a text/JSON value. Both are package modules of the bundle, so an application's own
// top-level `packs` never meets them. The node types are quiltra node schemas with compute
// hooks; the schema module is imported only when a pack registers.
#include <pybind11/pybind11.h>

#include <string>

#include "common/module.hpp"
#include "common/record.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// ---- the basic pack ----------------------------------------------------------------------

py::object param(py::handle node, const char* name, py::object fallback) {
    // Returns the node's stored value only when the key exists in its params dict; a key that is
    // present is returned as stored, even when it holds None, and only an absent key yields the
    // fallback.
    py::dict params = node.attr("params");
    return params.contains(name) ? py::object(params[name]) : fallback;
}

// The inputs object is borrowed as a dict without a type check, so the caller must pass a dict
// keyed by input port name.
py::object input(py::handle inputs, const char* name, py::object fallback) {
    py::dict in = py::reinterpret_borrow<py::dict>(inputs);
    if (!in.contains(name)) return fallback;
    py::object v = in[name];
    // a multiple input arrives as a list; these types take single links
    if (PyList_Check(v.ptr())) return PyList_GET_SIZE(v.ptr()) ? py::object(v[py::int_(0)]) : fallback;
    // An empty list gives the fallback and a longer one its first element, so [3.0, 5.0] reads as
    // 3.0; any non-list value, None included, is returned unchanged.
    return v;
}

// The schema module is imported on each call, not at module load. Each add() call builds one
// NodeSchema in category "Basic" and registers a NodeDefinition carrying its compute hook; every
// hook receives (node, inputs) and returns a dict keyed by output port name.
void register_basic(py::handle reg) {
    py::module_ sc = py::module_::import("quiltra.node_editor.schema");
    py::object NodeSchema = sc.attr("NodeSchema"), PortSchema = sc.attr("PortSchema");
    py::object ParamSchema = sc.attr("ParamSchema"), NodeDefinition = sc.attr("NodeDefinition");
    auto port = [&](const char* n, const char* dtype) { return PortSchema(n, dtype); };
    // Captures the schema classes and the registry by reference, so it is valid only while this
    // function runs.
    auto add = [&](const char* type, const char* label, py::tuple inputs, py::tuple outputs, py::tuple params,
                   py::cpp_function compute) {
        py::object schema = NodeSchema("type"_a = type, "label"_a = label, "category"_a = "Basic",
                                       "inputs"_a = inputs, "outputs"_a = outputs, "params"_a = params);
        reg.attr("register")(NodeDefinition(schema, "compute"_a = compute));
    };

    // The schema default is 1.0, but compute falls back to 0.0 when the node's params lack
    // "value".
    add("basic.number", "Number", py::tuple(), py::make_tuple(port("value", "float")),
        py::make_tuple(ParamSchema("value", "float", 1.0, "step"_a = 0.1)),
        py::cpp_function([](py::handle node, py::handle) {
            // py::float_ converts an int param, so a stored 3 is output as 3.0.
            return py::dict("value"_a = py::float_(param(node, "value", py::float_(0.0))));
        }));
    add("basic.add", "Add", py::make_tuple(port("a", "float"), port("b", "float")), py::make_tuple(port("sum", "float")),
        py::tuple(), py::cpp_function([](py::handle, py::handle inputs) {
            // Unlinked inputs count as 0.0, the identity for addition; the sum uses Python's + on
            // whatever values arrive.
            py::object a = input(inputs, "a", py::float_(0.0)), b = input(inputs, "b", py::float_(0.0));
            return py::dict("sum"_a = a + b);
        }));
    add("basic.multiply", "Multiply", py::make_tuple(port("a", "float"), port("b", "float")),
        py::make_tuple(port("product", "float")), py::tuple(), py::cpp_function([](py::handle, py::handle inputs) {
            // Unlinked inputs count as 1.0, the identity for multiplication, so a lone linked "a"
            // passes through unchanged.
            py::object a = input(inputs, "a", py::float_(1.0)), b = input(inputs, "b", py::float_(1.0));
            return py::dict("product"_a = a * b);
        }));
    add("basic.wave", "Sine Wave", py::make_tuple(port("scale", "float")), py::make_tuple(port("array", "array")),
        py::make_tuple(ParamSchema("n", "int", 256, "min"_a = 2), ParamSchema("cycles", "float", 2.0)),
        py::cpp_function([](py::handle node, py::handle inputs) {
            py::module_ np = py::module_::import("numpy");
            py::object n = py::int_(param(node, "n", py::int_(256)));
            py::object cycles = py::float_(param(node, "cycles", py::float_(2.0)));
            // n points from 0 to cycles·2π, both ends included: n=256 and cycles=2 give two full
            // periods ending at 4π.
            py::object x = np.attr("linspace")(0.0, cycles * py::float_(2.0 * 3.141592653589793), n);
            // The scale input, 1.0 when unlinked, multiplies every sample through numpy.
            return py::dict("array"_a = np.attr("sin")(x) * input(inputs, "scale", py::float_(1.0)));
        }));
    add("basic.gradient", "Gradient Image", py::tuple(), py::make_tuple(port("image", "image")),
        py::make_tuple(ParamSchema("width", "int", 64, "min"_a = 1), ParamSchema("height", "int", 48, "min"_a = 1)),
        py::cpp_function([](py::handle node, py::handle) {
            py::module_ np = py::module_::import("numpy");
            py::object w = py::int_(param(node, "width", py::int_(64)));
            py::object h = py::int_(param(node, "height", py::int_(48)));
            py::object u8 = np.attr("uint8");
            // The image is height by width by 3 channels of uint8, rows first.
            py::object img = np.attr("zeros")(py::make_tuple(h, w, 3), "dtype"_a = u8);
            // Casting to uint8 truncates each step: for w=64 the step is 255/63 ≈ 4.05, so the
            // second value is 4 and the last is 255.
            py::object xs = np.attr("linspace")(0, 255, w).attr("astype")(u8);
            py::object ys = np.attr("linspace")(0, 255, h).attr("astype")(u8);
            py::object all = py::slice(py::none(), py::none(), py::none());
            // Indexing with None gives xs the shape (1, w) and ys the shape (h, 1), so red grows
            // left to right across every row, green grows top to bottom down every column, and
            // blue stays at 128.
            img[py::make_tuple(all, all, 0)] = xs[py::make_tuple(py::none(), all)];
            img[py::make_tuple(all, all, 1)] = ys[py::make_tuple(all, py::none())];
            img[py::make_tuple(all, all, 2)] = py::int_(128);
            return py::dict("image"_a = img);
        }));
    add("basic.json", "JSON Value", py::tuple(), py::make_tuple(port("data", "any"), port("text", "str")),
        py::make_tuple(ParamSchema("text", "str", "{\"name\": \"value\", \"items\": [1, 2, 3]}", "multiline"_a = true)),
        py::cpp_function([](py::handle node, py::handle) {
            // A missing param falls back to "null", which parses to None; malformed text makes
            // json.loads raise out of the compute hook.
            py::object text = py::str(param(node, "text", py::str("null")));
            py::object data = py::module_::import("json").attr("loads")(text);
            return py::dict("data"_a = data, "text"_a = text);
        }));
}

// ---- the loader --------------------------------------------------------------------------

const char* const kBasicModule = "quiltra.node_editor.packs.basic";

// Set by the loader module's init, which must run before discover is called; the inc_ref there
// adds a reference that is never dropped, so this global's destructor at process exit cannot free
// the type.
py::object g_pack_type;

py::list discover() {
    py::list out;
    // Arguments go positionally in the order id, label, register, matching the field list given to
    // make_record.
    out.append(g_pack_type("basic", "Basic nodes", py::module_::import(kBasicModule).attr("register")));
    return out;
}

// A pack module is any importable module with register(registry).
void load(py::handle a, py::handle b) {
    // The two callers of the kit pass (name, registry) and (registry, name): take the text.
    py::handle name = PyUnicode_Check(a.ptr()) ? a : b;
    // If neither argument is a str, the name becomes b and the check below raises TypeError; if
    // both are strings, the first is taken as the name.
    py::handle reg = PyUnicode_Check(a.ptr()) ? b : a;
    if (!PyUnicode_Check(name.ptr())) throw py::type_error("load_pack() needs a module name (str)");
    std::string n = py::str(name);
    if (n.empty()) throw py::value_error("load_pack(): the module name is empty");
    // An unknown module name raises the import error from importlib unchanged.
    py::object mod = py::module_::import("importlib").attr("import_module")(name);
    // A missing register attribute becomes None here, so both an absent and a non-callable
    // register give the same ValueError.
    py::object fn = py::getattr(mod, "register", py::none());
    if (fn.is_none() || !PyCallable_Check(fn.ptr()))
        throw py::value_error("node pack module '" + n + "' has no register(registry) function");
    fn(reg);
}

}  // namespace

// Exposes register(registry), which adds all five basic node types.
QUILTRA_MODULE_INIT(node_editor_packs_basic, m) {
    m.doc() = "Numbers, arithmetic, arrays, a generated image and a JSON value";
    m.def("register", [](py::handle reg) { register_basic(reg); }, "registry"_a,
          "Adds the basic node types to a NodeRegistry.");
}

QUILTRA_MODULE_INIT(node_editor_packs_loader, m) {
    m.doc() = "Finds and loads node packs";
    py::dict ns;
    // The repr shows only the id, e.g. Pack(id='basic').
    ns["__repr__"] = quiltra::common::method(py::cpp_function([](py::handle self) {
        return py::str("Pack(id={!r})").format(self.attr("id"));
    }, "self"_a));
    using quiltra::common::Field;
    g_pack_type = quiltra::common::make_record(
        m, "Pack", {Field("id", "str"), Field("label", "str"), Field("register", "Callable[[Any], None]")}, ns,
        /*frozen=*/true, /*slots=*/true,
        "A node pack: its id, its label, and register(registry), which adds its node types to a NodeRegistry.");
    g_pack_type.inc_ref();
    // Returns a new list on each call, holding only the basic pack.
    m.def("discover_builtin_packs", &discover, "discover_builtin_packs() -> list[Pack]\n\nThe packs that ship with the kit.");
    // The documented order is (module, registry), but load accepts the two arguments either way
    // round.
    m.def("load_pack", &load, "module"_a, "registry"_a, "load_pack(module: str, registry: quiltra.node_editor.schema.NodeRegistry) -> None\n\nImports a pack module and registers its node types.");
}
