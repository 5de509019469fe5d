// quiltra.node_editor.schema: node schemas, definitions and the node registry.
//
// [SECTION] Shared helpers (records, conversions)
// [SECTION] Registry methods
// [SECTION] Module init
#include "quiltra/node_editor/schema.hpp"

#include "common/errors.hpp"
#include "common/hot.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"

namespace quiltra::node_editor {

using common::Field;
using common::method;

// ---------------------------------------------------------------------------------------
// [SECTION] Shared helpers
// ---------------------------------------------------------------------------------------

namespace {

// These are the attributes Python itself writes on an exception when it is raised or chained, so a
// frozen exception record has to accept them.
bool is_exception_bookkeeping(const std::string& name) {
    return name == "__traceback__" || name == "__cause__" || name == "__context__" ||
           name == "__suppress_context__" || name == "__notes__";
}

// The repr quotes the name, so the message reads like: cannot assign to field 'x'.
void frozen_refuse(py::handle name) {
    py::object err = py::module_::import("dataclasses").attr("FrozenInstanceError");
    std::string n = py::repr(name);
    PyErr_SetObject(err.ptr(), py::str("cannot assign to field " + n).ptr());
    throw py::error_already_set();
}

}  // namespace

py::object make_value_record(py::module_& m, const std::string& name, const std::vector<Field>& fields,
                             py::dict ns, py::tuple bases, const char* doc) {
    // Plain records are returned as they are. Only records built on bases, such as exception
    // classes, get the setattr and delattr overrides below, which freeze every field while still
    // letting exception bookkeeping through.
    py::object rec = common::make_record(m, name, fields, ns, true, true, doc, bases);
    if (bases.empty()) return rec;
    rec.attr("__setattr__") = method(py::cpp_function([](py::handle self, py::str n, py::handle v) {
        if (!is_exception_bookkeeping(n)) frozen_refuse(n);
        if (PyObject_GenericSetAttr(self.ptr(), n.ptr(), v.ptr()) < 0) throw py::error_already_set();
    }));
    rec.attr("__delattr__") = method(py::cpp_function([](py::handle self, py::str n) {
        if (!is_exception_bookkeeping(n)) frozen_refuse(n);
        // Passing a null value to the generic setter performs the delete.
        if (PyObject_GenericSetAttr(self.ptr(), n.ptr(), nullptr) < 0) throw py::error_already_set();
    }));
    return rec;
}

namespace {

// Returns false when the value does not fit in int64; out is then -1. For example, 2**63 sets
// overflow to 1 and raises nothing. A real conversion error is told apart by checking
// PyErr_Occurred together with -1.
bool long_of(PyObject* i, int64_t& out) {
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(i, &overflow);
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    out = r;
    return !overflow;
}

}  // namespace

// On true, out holds the id. On false, as_int holds the value as an int object that is too big for
// int64, so the caller can key it by Python equality.
bool narrow_id(py::handle v, int64_t& out, py::object& as_int) {
    if (PyLong_CheckExact(v.ptr())) {
        if (long_of(v.ptr(), out)) return true;
        // An exact int that is out of range is kept as it is, with no conversion.
        as_int = py::reinterpret_borrow<py::object>(v);
        return false;
    }
    // Any other value, including int subclasses, goes through common::to_int first.
    py::object i = common::to_int(v);
    if (long_of(i.ptr(), out)) return true;
    as_int = std::move(i);
    return false;
}

// Ids that fit in int64 go into the native set. Larger ones go into a Python set that is created
// on first need, so most registries never allocate it.
void IdValues::add(py::handle v) {
    int64_t id;
    py::object big;
    if (narrow_id(v, id, big)) {
        narrow_.insert(id);
        return;
    }
    if (!wide_) wide_ = common::steal_or_throw(PySet_New(nullptr));
    if (PySet_Add(wide_.ptr(), big.ptr()) < 0) throw py::error_already_set();
}

// This splits the value the same way add does, so a value is looked for only in the set where add
// would have put it.
bool IdValues::contains(py::handle v) const {
    int64_t id;
    py::object big;
    if (narrow_id(v, id, big)) return narrow_.count(id) > 0;
    // With no wide set, no oversized id was ever added, so the answer is false.
    if (!wide_) return false;
    int r = PySet_Contains(wide_.ptr(), big.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}


namespace {
// This is filled only at the end of the schema module's init.
SchemaTypes g_types;
bool g_types_ready = false;
}  // namespace

const SchemaTypes& schema_types() {
    // Importing the module runs its init, which fills g_types. If the import fails, the exception
    // propagates and g_types stays empty.
    if (!g_types_ready) py::module_::import("quiltra.node_editor.schema");
    return g_types;
}

// ---------------------------------------------------------------------------------------
// [SECTION] Registry methods
// ---------------------------------------------------------------------------------------

namespace {

const common::Name kDefs("_defs");

py::object registry_defs(py::handle self) { return common::attr(self, kDefs); }

// Raises KeyError carrying the type name when the name is missing, in the same way a dict lookup
// would.
py::object lookup_def(py::handle self, py::handle type_name) {
    py::object defs = registry_defs(self);
    PyObject* hit = nullptr;
    // On an exact dict, GetItemWithError returns a borrowed pointer and tells a missing key apart
    // from a raised error. Other mappings fall back to generic containment and indexing.
    if (PyDict_CheckExact(defs.ptr())) {
        hit = PyDict_GetItemWithError(defs.ptr(), type_name.ptr());
        if (!hit && PyErr_Occurred()) throw py::error_already_set();
        if (hit) return py::reinterpret_borrow<py::object>(hit);
    } else if (defs.contains(type_name)) {
        return defs[type_name];
    }
    PyErr_SetObject(PyExc_KeyError, type_name.ptr());
    throw py::error_already_set();
}

py::list sorted_types(py::handle self) {
    py::list names(0);
    for (py::handle k : registry_defs(self)) names.append(k);
    // A sort error, such as on keys that cannot be compared, is raised to the caller.
    if (PyList_Sort(names.ptr()) < 0) throw py::error_already_set();
    return names;
}

// Lazy iterator: the name list is taken on the first step, definitions at each step.
struct RegistryItems {
    // This keeps the registry alive for as long as the iterator lives.
    py::object reg;
    // Taking the name list on the first step means registrations made between items() and the
    // first next() are included.
    py::object names;  // None until the first step
    size_t pos = 0;
};

}  // namespace

// The direct lookup is used only for an exact NodeRegistry with an exact str name. Subclasses, or
// other name types, go through get() so that any override of it is honored.
py::object registry_get(py::handle reg, py::handle type_name) {
    const SchemaTypes& t = schema_types();
    if ((PyObject*)Py_TYPE(reg.ptr()) == t.NodeRegistry.ptr() && PyUnicode_CheckExact(type_name.ptr()))
        return lookup_def(reg, type_name);
    return reg.attr("get")(type_name);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Module init
// ---------------------------------------------------------------------------------------

}  // namespace quiltra::node_editor

// Builds the schema value records and NodeRegistry, then publishes their types for schema_types().
// Everything a record's annotation strings name must be set on the module before that record is
// built.
QUILTRA_MODULE_INIT(node_editor_schema, m) {
    using namespace quiltra::node_editor;
    namespace py = pybind11;
    using quiltra::common::Field;
    using quiltra::common::method;
    using quiltra::common::require_exact;

    export_typing_names(m);
    py::module_ typing = py::module_::import("typing");
    m.attr("SCHEMA_VERSION") = kSchemaVersion;
    // This is set before ParamSchema, whose kind field is annotated with this name.
    m.attr("ParamKind") = typing.attr("Literal")[py::make_tuple("float", "int", "bool", "str", "enum", "vec2", "rgba")];
    py::object none = py::none();

    make_value_record(m, "ParamSchema",
                      {Field("name", "str"), Field("kind", "ParamKind"), Field("default", "Any"),
                       Field("min", "Optional[float]").def(none), Field("max", "Optional[float]").def(none),
                       Field("step", "float").def(py::float_(0.1)),
                       Field("options", "Optional[Sequence[str]]").def(none),
                       Field("multiline", "bool").def(py::bool_(false)), Field("group", "str").def(py::str("")),
                       Field("tooltip", "str").def(py::str("")), Field("readonly", "bool").def(py::bool_(false)),
                       Field("visible_if", "Optional[Callable[[Dict[str, Any]], bool]]").def(none)},
                      py::dict(), py::tuple(),
                      "One parameter of a node type: its name, kind (float, int, bool, str, enum, vec2, rgba) and default,\n"
                      "with the inspector's hints (range, step, enum options, group, tooltip, read-only, and visible_if,\n"
                      "a predicate over the node's params that decides whether the inspector shows it).");
    make_value_record(m, "PortSchema",
                      {Field("name", "str"), Field("dtype", "str").def(py::str("any")),
                       Field("multiple", "bool").def(py::bool_(false)),
                       Field("optional", "bool").def(py::bool_(false))},
                      py::dict(), py::tuple(),
                      "One port of a node type: its name, a dtype tag (\"any\" links with every type), whether an input\n"
                      "takes several links (its value is then the list of all upstream values), and whether it may stay\n"
                      "unconnected without a validation issue.");
    // The NodeSchema type is kept so it can be stored in g_types at the end.
    py::object node_schema = make_value_record(
        m, "NodeSchema",
        {Field("type", "str"), Field("label", "str"), Field("category", "str").def(py::str("")),
         Field("inputs", "Sequence[PortSchema]").def(py::tuple()),
         Field("outputs", "Sequence[PortSchema]").def(py::tuple()),
         Field("params", "Sequence[ParamSchema]").def(py::tuple()), Field("role", "str").def(py::str("node"))},
        py::dict(), py::tuple(),
        "A node type: type name, label, palette category, input and output ports and parameters in order,\n"
        "and a role word the editor draws by (\"note\" for the built-in note).");
    // What the hooks' annotations name, so that typing.get_type_hints resolves them here.
    m.attr("NodeInstance") = py::module_::import("quiltra.node_editor.state").attr("NodeInstance");
    // Both modules have to import at this point, or the whole module init fails.
    m.attr("WidgetRenderContext") = py::module_::import("quiltra.widgets.base").attr("WidgetRenderContext");
    py::object node_def = make_value_record(
        m, "NodeDefinition",
        {Field("schema", "NodeSchema"), Field("on_create", "Optional[Callable[[Any], None]]").def(none),
         Field("render_body", "Optional[Callable[[Any, Any], None]]").def(none),
         Field("render_inspector", "Optional[Callable[[Any, Any], bool]]").def(none),
         Field("can_link", "Optional[Callable[[PortSchema, PortSchema], bool]]").def(none),
         Field("compute", "Optional[Callable[[Any, Dict[str, Any]], Dict[str, Any]]]").def(none)},
        py::dict(), py::tuple(),
        "Node protocol: a schema plus optional hooks for custom behavior.\n\n"
        "- `on_create(instance)`: initialize instance state (params, label, etc.)\n"
        "- `render_body(ctx, instance)`: custom in-node UI rendering\n"
        "- `render_inspector(ctx, instance) -> changed`: custom inspector rendering\n"
        "- `can_link(out_port, in_port) -> bool`: custom link compatibility\n"
        "- `compute(instance, inputs) -> outputs`: optional execution hook\n");

    py::class_<RegistryItems>(m, "_RegistryItems")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](RegistryItems& it) -> py::object {
            // The list comes from types() called as an attribute, so a subclass's override decides
            // both the order and the content.
            if (it.names.is_none()) it.names = it.reg.attr("types")();
            py::list names = it.names;
            // pos stays at the end, so each later call raises StopIteration again.
            if (it.pos >= names.size()) {
                PyErr_SetNone(PyExc_StopIteration);  // bare, as a Python iterator ends
                throw py::error_already_set();
            }
            py::object name = names[it.pos++];
            // Definitions are looked up one step at a time, so a name whose definition is gone by
            // then raises KeyError.
            return lookup_def(it.reg, name);
        });

    // A str subclass is rejected by require_exact instead of being converted.
    auto type_name_arg = [](const char* fname, const py::args& a, const py::kwargs& k) {
        py::object n = parse_args(fname, a, k, {{"type_name", {}}}, {}, 1)[0];
        require_exact(n, &PyUnicode_Type, "type_name");
        return n;
    };
    py::dict ns;
    ns["has"] = method(py::cpp_function([type_name_arg](py::args a, py::kwargs k) {
        py::object n = type_name_arg("has", a, k);
        // This is a plain containment test on _defs, so an unknown name gives False rather than
        // KeyError.
        return registry_defs(a[0]).contains(n);
    }, "has(self, type_name: str) -> bool\n\nWhether a node type of that name is registered."));
    // A bare NodeSchema is wrapped as NodeDefinition(schema), and all its hooks keep their None
    // defaults. Any other object must expose schema.type, or an AttributeError is raised.
    ns["register"] = method(py::cpp_function([](py::args a, py::kwargs k) {
        py::object node = parse_args("register", a, k, {{"node", {}}}, {}, 1)[0];
        const SchemaTypes& t = schema_types();
        py::object defn = node;
        py::object type_val;
        if (py::isinstance(node, t.NodeSchema)) {
            type_val = node.attr("type");
            defn = py::reinterpret_borrow<py::object>(t.NodeDefinition)(node);
        } else {
            type_val = node.attr("schema").attr("type");
        }
        // The key is the type converted to str, and a second registration under the same key
        // overwrites the first.
        py::object key = to_str(type_val);
        registry_defs(a[0])[key] = defn;
    }, "register(self, node: NodeDefinition | NodeSchema) -> None\n\nRegister a node type (a later registration of the same type name replaces it)."));
    ns["get"] = method(py::cpp_function([type_name_arg](py::args a, py::kwargs k) {
        return lookup_def(a[0], type_name_arg("get", a, k));
    }, "get(self, type_name: str) -> NodeDefinition\n\nThe registered definition of a node type; KeyError when unknown."));
    ns["schema"] = method(py::cpp_function([type_name_arg](py::args a, py::kwargs k) {
        return lookup_def(a[0], type_name_arg("schema", a, k)).attr("schema");
    }, "schema(self, type_name: str) -> NodeSchema\n\nThe schema of a registered node type."));
    ns["types"] = method(py::cpp_function([](py::args a, py::kwargs k) {
        parse_args("types", a, k, {}, {}, 1);
        return sorted_types(a[0]);
    }, "types(self) -> list[str]\n\nThe registered type names, sorted."));
    ns["items"] = method(py::cpp_function([](py::args a, py::kwargs k) {
        parse_args("items", a, k, {}, {}, 1);
        // names starts as None, so nothing is read until the first next().
        return RegistryItems{py::reinterpret_borrow<py::object>(a[0]), py::none()};
    }, "items(self) -> typing.Iterator[NodeDefinition]\n\nThe definitions, in the order of types()."));
    // Giving the dict type as a factory gives each registry a fresh _defs instead of one shared
    // default dict.
    py::object dict_type = py::reinterpret_borrow<py::object>((PyObject*)&PyDict_Type);
    py::object registry = quiltra::common::make_record(
        m, "NodeRegistry", {Field("_defs", "Dict[str, NodeDefinition]").factory(dict_type)}, ns, false, false,
        "The node types a graph may use, by type name: register() a NodeDefinition or a bare NodeSchema.");

    // release() hands the three type references over to g_types for the life of the process. The
    // ready flag is set last, after the types are stored, so schema_types() stops importing only
    // once g_types is filled.
    g_types = SchemaTypes{node_schema.release(), node_def.release(), registry.release()};
    g_types_ready = true;
}
