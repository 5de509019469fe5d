/*
 * Builds the Python World class when the module is imported and implements its methods over two
 * instance attributes: `_next_entity`, the next id that create hands out, and `_by_type`, a dict
 * from an exact component type to a dict from entity id to component. add files a component under
 * its own type, get and try_get read it back by the type asked for, and remove deletes the
 * entity's key from every inner dict. The class is made with type() from a namespace holding a
 * C-level __init__ and the wrapped methods, and its pointer is kept in g_world_type for
 * world_type().
 */
#include "quiltra/core/world.hpp"

#include "common/errors.hpp"
#include "common/module.hpp"
#include "common/record.hpp"

namespace quiltra::core::world {
namespace {

// Null until the module init below has run; world_type imports the module to fill it.
PyObject* g_world_type = nullptr;  // leaked on purpose

constexpr const char* kWorldDoc =
    "Minimal ECS-like storage:\n"
    "- entity is an int\n"
    "- components are stored by type";

// Refuses anything that fails PyDict_Check, because every caller uses the PyDict_* API on the
// result.
py::dict by_type(py::handle world) {
    py::object d = world.attr("_by_type");
    if (!PyDict_Check(d.ptr())) throw py::type_error("World._by_type must be a dict");
    return py::reinterpret_borrow<py::dict>(d);
}

// Borrowed reference or null; never creates an inner map.
PyObject* lookup(py::handle world, py::handle entity, py::handle component_type) {
    common::require_exact(entity, &PyLong_Type, "entity");
    py::dict store = by_type(world);
    // A type that has no dict yet gives null with no error set; only an error raised while hashing
    // or comparing the key becomes an exception.
    PyObject* inner = PyDict_GetItemWithError(store.ptr(), component_type.ptr());
    if (!inner) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    if (!PyDict_Check(inner)) throw py::type_error("World._by_type values must be dicts");
    PyObject* v = PyDict_GetItemWithError(inner, entity.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// A real `__init__` (pybind11 reserves that name for its own classes).
PyObject* world_init(PyObject*, PyObject* args, PyObject* kwargs) {
    // args holds self as its first item because the instance method binds it, so exactly one item
    // means the caller passed no arguments.
    if (PyTuple_GET_SIZE(args) != 1 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "World() takes no arguments");
        return nullptr;
    }
    PyObject* self = PyTuple_GET_ITEM(args, 0);
    // PyObject_SetAttrString takes its own references, so both new objects are released whether or
    // not setting succeeded; the && chain stops at the first failure and leaves the Python error
    // set.
    PyObject* one = PyLong_FromLong(1);
    PyObject* store = PyDict_New();
    const bool ok = one && store && PyObject_SetAttrString(self, "_next_entity", one) == 0 &&
                    PyObject_SetAttrString(self, "_by_type", store) == 0;
    Py_XDECREF(one);
    Py_XDECREF(store);
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

// Cast through a plain function pointer type because world_init takes kwargs and so does not match
// the PyCFunction signature.
PyMethodDef kWorldInitDef = {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&world_init)),
                             METH_VARARGS | METH_KEYWORDS, "__init__(self) -> None"};

}  // namespace

py::object world_type() {
    // The import runs the module init below, which fills g_world_type; the second check catches an
    // import that did not fill it.
    if (!g_world_type) py::module_::import("quiltra.core.world");
    if (!g_world_type) throw std::runtime_error("quiltra.core.world failed to initialise");
    return py::reinterpret_borrow<py::object>(g_world_type);
}

// Hands out the stored id and stores the next one: on a new World the first call returns 1 and the
// second returns 2.
py::object create(py::handle world) {
    py::object e = world.attr("_next_entity");
    world.attr("_next_entity") = e + py::int_(1);
    return e;
}

void add(py::handle world, py::handle entity, py::handle component) {
    common::require_exact(entity, &PyLong_Type, "entity");
    py::dict store = by_type(world);
    // The key is the component's exact type, so an instance of a subclass is filed under the
    // subclass, and get with the base type will not find it.
    PyObject* t = reinterpret_cast<PyObject*>(Py_TYPE(component.ptr()));
    PyObject* inner = PyDict_GetItemWithError(store.ptr(), t);
    if (!inner) {
        if (PyErr_Occurred()) throw py::error_already_set();
        py::dict fresh;
        if (PyDict_SetItem(store.ptr(), t, fresh.ptr()) < 0) throw py::error_already_set();
        // PyDict_SetItem took its own reference to fresh, so this borrowed pointer stays valid
        // after fresh goes out of scope.
        inner = fresh.ptr();  // kept alive by the store
    }
    if (PyDict_SetItem(inner, entity.ptr(), component.ptr()) < 0) throw py::error_already_set();
}

py::object get(py::handle world, py::handle entity, py::handle component_type) {
    PyObject* v = lookup(world, entity, component_type);
    // A stored None counts as absent, the same as a missing entry.
    if (!v || v == Py_None) {
        // KeyError's single argument is the type asked for, not the entity.
        PyErr_SetObject(PyExc_KeyError, component_type.ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

py::object try_get(py::handle world, py::handle entity, py::handle component_type) {
    PyObject* v = lookup(world, entity, component_type);
    return v ? py::reinterpret_borrow<py::object>(v) : py::none();
}

void remove(py::handle world, py::handle entity) {
    common::require_exact(entity, &PyLong_Type, "entity");
    py::dict store = by_type(world);
    // A type whose dict lacks the entity raises KeyError, which is cleared; any other error stops
    // the walk with earlier deletions already made. Emptied inner dicts stay, and _next_entity is
    // not touched.
    for (auto kv : store) {
        if (!PyDict_Check(kv.second.ptr())) throw py::type_error("World._by_type values must be dicts");
        if (PyDict_DelItem(kv.second.ptr(), entity.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
        }
    }
}

}  // namespace quiltra::core::world

QUILTRA_MODULE_INIT(core_world, m) {
    namespace py = pybind11;
    namespace w = quiltra::core::world;
    using quiltra::common::method;

    m.attr("T") = py::module_::import("typing").attr("TypeVar")("T");

    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "World";
    ns["__doc__"] = w::kWorldDoc;
    PyObject* init = PyCFunction_NewEx(&w::kWorldInitDef, nullptr, m.attr("__name__").ptr());
    if (!init) throw py::error_already_set();
    // Wrapping the function as an instance method makes it bind the instance as its first
    // argument, as a Python-defined method would, which world_init relies on.
    PyObject* init_method = PyInstanceMethod_New(init);
    Py_DECREF(init);
    if (!init_method) throw py::error_already_set();
    ns["__init__"] = py::reinterpret_steal<py::object>(init_method);
    ns["create"] = method(py::cpp_function([](py::object self) { return w::create(self); }, py::name("create"),
                                           py::arg("self"), "create(self) -> int\n\nA new entity id."));
    ns["add"] = method(py::cpp_function([](py::object self, py::object e, py::object c) { w::add(self, e, c); },
                                        py::name("add"), py::arg("self"), py::arg("entity"), py::arg("component"), "add(self, entity: int, component: typing.Any) -> None\n\nStore a component (one per type and entity; a second one of a type replaces the first)."));
    ns["get"] = method(py::cpp_function(
        [](py::object self, py::object e, py::object t) { return w::get(self, e, t); }, py::name("get"),
        py::arg("self"), py::arg("entity"), py::arg("component_type"), "get(self, entity: int, component_type: type) -> typing.Any\n\nThe entity's component of exactly that type; KeyError when it has none."));
    ns["try_get"] = method(py::cpp_function(
        [](py::object self, py::object e, py::object t) { return w::try_get(self, e, t); }, py::name("try_get"),
        py::arg("self"), py::arg("entity"), py::arg("component_type"), "try_get(self, entity: int, component_type: type) -> typing.Any\n\nThe entity's component of exactly that type, or None when it has none."));
    ns["remove"] = method(py::cpp_function([](py::object self, py::object e) { w::remove(self, e); },
                                           py::name("remove"), py::arg("self"), py::arg("entity"), "remove(self, entity: int) -> None\n\nDrop the entity and all its components."));
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    // Calling type with three arguments builds the class with object as its base; __module__ and
    // __qualname__ in the namespace make it show as defined in this module.
    py::object cls = type("World", py::make_tuple(), ns);
    m.attr("World") = cls;
    // release hands the class's reference over to g_world_type, so the class stays alive for
    // world_type().
    w::g_world_type = cls.release().ptr();
}
