// quiltra.tiles.registry: TileRegistry (kind -> build and render functions) and the records
// TileBuildContext and TileRenderContext.
//
// render() runs for every visible tile in every frame: names are interned once and the lookup
// is one attribute read and one dict probe.
#include "quiltra/tiles/registry.hpp"

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "common/record.hpp"
#include "quiltra/fenced_call.hpp"
#include "quiltra/tiles/support.hpp"

namespace quiltra::tiles::registry {
namespace {

// Set only as the module init's final step, so types() sees it only after every type is made.
Types* g_types = nullptr;  // leaked on purpose
// Interned names of the two per-instance dicts, _build and _render, and of the spec and kind
// attributes read by build().
PyObject* s_build = nullptr;
PyObject* s_render = nullptr;
PyObject* s_spec = nullptr;
PyObject* s_kind = nullptr;

// Reads one of a registry's kind dicts, raising TypeError when the attribute has been replaced by
// something other than a dict.
py::dict kind_map(py::handle registry, PyObject* name) {
    PyObject* d = PyObject_GetAttr(registry.ptr(), name);
    if (!d) throw py::error_already_set();
    py::object map = py::reinterpret_steal<py::object>(d);
    if (!PyDict_Check(d)) {
        PyErr_Format(PyExc_TypeError, "TileRegistry.%U must be a dict", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::dict>(map);
}

// Raises KeyError with the kind shown as text.
[[noreturn]] void unknown_kind(py::handle kind) {
    py::str text(std::string("Unknown tile kind: ") + std::string(py::str(common::to_str(kind))));
    PyErr_SetObject(PyExc_KeyError, text.ptr());
    throw py::error_already_set();
}

// The function stored for `kind`, or null when nothing (or None) is stored.
PyObject* lookup(const py::dict& map, py::handle kind) {
    // GetItemWithError separates "not present" (null, no error) from a failed lookup such as an
    // unhashable kind (null, error set).
    PyObject* fn = PyDict_GetItemWithError(map.ptr(), kind.ptr());
    if (!fn) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    // A stored None counts as unregistered, so the caller raises the unknown-kind KeyError.
    return fn == Py_None ? nullptr : fn;
}

// Raw __init__: args holds only self, and anything more is a TypeError. Each instance gets fresh
// _build and _render dicts, so registries never share kinds.
PyObject* registry_init(PyObject*, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) != 1 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "TileRegistry() takes no arguments");
        return nullptr;
    }
    PyObject* self = PyTuple_GET_ITEM(args, 0);
    for (PyObject* name : {s_build, s_render}) {
        PyObject* d = PyDict_New();
        if (!d) return nullptr;
        const int r = PyObject_SetAttr(self, name, d);
        // The attribute now holds its own reference, so the local one is dropped even when the set
        // failed.
        Py_DECREF(d);
        if (r < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

// Cast through void(*)() because a METH_KEYWORDS function takes three arguments, not PyCFunction's
// two.
PyMethodDef kInitDef = {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&registry_init)),
                        METH_VARARGS | METH_KEYWORDS, "__init__(self) -> None"};

// kind must be exactly str (common::require_exact). build and render are written to both dicts
// unchecked, and registering a kind again replaces both.
void register_kind(py::args args, py::kwargs kwargs) {
    auto a = common::parse_args("register", args, kwargs, {{"kind", {}}}, {{"build", {}}, {"render", {}}}, 1);
    py::handle self = args[0];
    common::require_exact(a[0], &PyUnicode_Type, "kind");
    py::dict b = kind_map(self, s_build);
    py::dict r = kind_map(self, s_render);
    b[a[0]] = a[1];
    r[a[0]] = a[2];
}

// A tile's entity is an integer, or a text of one, parsed as int() parses it (so "12" is 12
// and "twelve" raises ValueError). A float would be truncated onto some other entity and
// draw the wrong tile without a word.
py::int_ entity_of(py::handle result) {
    // Text goes through int() rules, so "12" becomes 12 and "twelve" raises ValueError.
    if (PyUnicode_Check(result.ptr())) return common::to_int(result);
    if (PyFloat_Check(result.ptr()) || !PyIndex_Check(result.ptr())) {
        PyErr_Format(PyExc_TypeError, "a tile build function must return an int entity, not %.200s",
                     Py_TYPE(result.ptr())->tp_name);
        throw py::error_already_set();
    }
    return common::to_int(result);
}

}  // namespace

// The first call imports the module, whose init sets g_types; if the import returns and it is
// still null, a runtime_error is raised.
const Types& types() {
    if (!g_types) py::module_::import("quiltra.tiles.registry");
    if (!g_types) throw std::runtime_error("quiltra.tiles.registry failed to initialise");
    return *g_types;
}

// Looks up ctx.spec.kind in _build and calls that function on the UI thread through
// fence::call_on_ui_thread. Unlike render(), the kind is not checked to be exactly str here.
py::int_ build(py::handle registry, py::handle ctx) {
    PyObject* spec = PyObject_GetAttr(ctx.ptr(), s_spec);
    if (!spec) throw py::error_already_set();
    py::object spec_o = py::reinterpret_steal<py::object>(spec);
    PyObject* kind = PyObject_GetAttr(spec, s_kind);
    if (!kind) throw py::error_already_set();
    py::object kind_o = py::reinterpret_steal<py::object>(kind);
    PyObject* fn = lookup(kind_map(registry, s_build), kind_o);
    if (!fn) unknown_kind(kind_o);
    py::object f = py::reinterpret_borrow<py::object>(fn);
    // A kind's build is application code the App runs while it takes a blueprint (also after a
    // frame, for one asked for inside it): what it pushes, sets or leaves current is put back,
    // and is its failure.
    py::object e;
    fence::call_on_ui_thread([&] { e = f(ctx); });
    return entity_of(e);
}

// Per-frame path: a kind that must be exactly str, one dict probe, one call. The render function
// is called without a fence here, and its exception propagates as error_already_set; its return
// value is discarded.
void render(py::handle registry, py::handle kind, py::handle ctx) {
    common::require_exact(kind, &PyUnicode_Type, "kind");
    PyObject* fn = lookup(kind_map(registry, s_render), kind);
    if (!fn) unknown_kind(kind);
    // PyObject_CallOneArg calls with one argument without building an argument tuple.
    PyObject* r = PyObject_CallOneArg(fn, ctx.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

}  // namespace quiltra::tiles::registry

QUILTRA_MODULE_INIT(tiles_registry, m) {
    namespace py = pybind11;
    namespace reg = quiltra::tiles::registry;
    namespace cm = quiltra::common;
    using cm::Field;
    m.doc() = "Tile kinds: build and render functions by kind, and the contexts they receive.";
    cm::export_typing_names(m);
    reg::s_build = quiltra::tiles::intern("_build");
    reg::s_render = quiltra::tiles::intern("_render");
    reg::s_spec = quiltra::tiles::intern("spec");
    reg::s_kind = quiltra::tiles::intern("kind");

    // dict used as a factory, so each TileBuildContext gets its own env dict.
    py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
    auto* t = new reg::Types;
    t->TileBuildContext = cm::make_record(
        m, "TileBuildContext",
        {Field("world", "World"), Field("spec", "TileSpec"), Field("env", "Dict[str, Any]").factory(dict_type)},
        py::dict(), false, false, "What a tile kind's build function is given for one tile spec.");
    t->TileRenderContext = cm::make_record(
        m, "TileRenderContext",
        {Field("world", "World"), Field("entity", "int"), Field("tile_id", "Optional[str]"), Field("imgui", "Any"),
         Field("window", "Any"), Field("available", "Tuple[float, float]"), Field("state", "Dict[str, Any]"),
         Field("theme", "Theme"), Field("actions", "Optional[AppActions]").def(py::none()),
         Field("dispatcher", "Optional[CoalescingDispatcher]").def(py::none()),
         Field("input_blocked", "bool").def(py::bool_(false))},
        py::dict(), false, true, "What a tile kind's render function is given for one tile in one frame.");

    // Methods collected here become TileRegistry's class namespace in make_plain_class.
    py::dict ns;
    ns["register"] = cm::method(py::cpp_function(&reg::register_kind, py::name("register"), "register(self, kind: str, *, build: typing.Callable[[TileBuildContext], int], render: typing.Callable[[TileRenderContext], None]) -> None\n\nAdd (or replace) a tile kind."));
    ns["build"] = cm::method(py::cpp_function([](py::object self, py::object ctx) { return reg::build(self, ctx); },
                                              py::name("build"), py::arg("self"), py::arg("ctx"), "build(self, ctx: TileBuildContext) -> int\n\nBuild one tile through its kind's build function; the new entity."));
    ns["render"] = cm::method(py::cpp_function(
        [](py::object self, py::object kind, py::object ctx) { reg::render(self, kind, ctx); }, py::name("render"),
        py::arg("self"), py::arg("kind"), py::arg("ctx"), "render(self, kind: str, ctx: TileRenderContext) -> None\n\n"
        "Draw one tile for this frame through the render function of its kind."));
    t->TileRegistry = quiltra::tiles::make_plain_class(
        m, "TileRegistry", "Tile kinds by name: a build function and a render function for each.", &reg::kInitDef,
        ns);
    // Each alias subscripts the module's Callable with ([argument type], return type), e.g.
    // TileBuildFn = Callable[[TileBuildContext], int].
    py::object callable = m.attr("Callable");
    py::list build_args, render_args;
    build_args.append(t->TileBuildContext);
    render_args.append(t->TileRenderContext);
    py::object int_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));
    m.attr("TileBuildFn") = callable[py::make_tuple(build_args, int_type)];
    m.attr("TileRenderFn") = callable[py::make_tuple(render_args, py::none())];
    // Assigned last, so types() never returns a partly filled Types.
    reg::g_types = t;
}
