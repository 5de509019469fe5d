#include "common/natives.hpp"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace quiltra::common {

namespace {

// pybind11's tp_new, which every class it makes inherits from its base type.
newfunc g_pybind_new = nullptr;

// The base's own tp_new, before made_as_native stood in for it.
newfunc g_root_new = nullptr;

// The tp_new of pybind11's base type, which a Python class made straight on that base inherits:
// such a class has no native class to be made as, and pybind11 would throw through CPython.
PyObject* made_as_native(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    bool native = false;
    try {
        native = !py::detail::all_type_info(type).empty();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    if (!native) {
        PyErr_Format(PyExc_TypeError, "cannot create '%.200s' instances: no native class is among its bases",
                     type->tp_name);
        return nullptr;
    }
    return g_root_new(type, args, kwargs);
}

// Reached only by calling the class (type_call): `T.__new__` is refused below, and a base type's
// __new__ reached otherwise (`object.__new__(T)`, a subclass's `super().__new__`) has a safety
// check that refuses a class whose tp_new is not the base's.
PyObject* sealed_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) { return g_pybind_new(type, args, kwargs); }

PyObject* refuse_reduce(PyObject* self, PyObject*) {
    // The very text CPython gives protocols 2 and up for these objects.
    PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(self)->tp_name);
    return nullptr;
}

PyObject* reduce_by_state(PyObject* self, PyObject*) {
    PyObject* state = PyObject_CallMethod(self, "__getstate__", nullptr);
    if (!state) return nullptr;
    return Py_BuildValue("(O(N))", (PyObject*)Py_TYPE(self), state);
}

PyMethodDef g_refuse_def = {"__reduce__", &refuse_reduce, METH_NOARGS,
                            "__reduce__(self) -> typing.NoReturn\n\n"
                            "Refused: a native object is neither copied nor pickled."};
PyMethodDef g_state_def = {"__reduce__", &reduce_by_state, METH_NOARGS,
                           "__reduce__(self) -> tuple[typing.Any, ...]\n\n"
                           "Rebuilt by the constructor from __getstate__()."};

// Whether `t` or one of its bases below pybind11's own defines `name`.
bool defines(PyTypeObject* t, PyTypeObject* base, const char* name) {
    for (PyTypeObject* c = t; c && c != base; c = c->tp_base)
        if (PyDict_GetItemString(c->tp_dict, name)) return true;
    return false;
}

// ---- __new__ looked up on a sealed class: refused with what to do instead. CPython's own
// refusal ("pybind11_object.__new__(T) is not safe, use T.__new__()") would send the caller
// back to the call it just made.

getattrofunc g_meta_getattro = nullptr;  // pybind11's, which the metaclass had
PyCFunction g_base_new = nullptr;        // the C function of every type's own `__new__`
PyObject* g_dunder_new = nullptr;        // "__new__", interned

PyObject* refuse_new(PyObject* cls, PyObject* args, PyObject*) {
    PyObject* made = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : cls;
    if (!PyType_Check(made)) made = cls;
    const char* name = ((PyTypeObject*)made)->tp_name;
    PyErr_Format(PyExc_TypeError, "%s.__new__() refused: %s objects are made by calling the class, %s(...)",
                 ((PyTypeObject*)cls)->tp_name, name, name);
    return nullptr;
}

PyMethodDef g_refuse_new_def = {"__new__", (PyCFunction)(void (*)())&refuse_new, METH_VARARGS | METH_KEYWORDS,
                                "__new__($type, *args, **kwargs)\n--\n\n"
                                "Refused: a native object is made by calling its class."};

// The `__new__` of a class that CPython's check refuses to make it with: a base type's own
// `__new__` (a Python subclass may define one of its own), on a class whose tp_new is not
// that base type's (a sealed class, and its subclasses, which inherit the sealed tp_new).
PyObject* sealed_getattro(PyObject* cls, PyObject* name) {
    // Every attribute read of a native class comes here: other names cost a length test.
    if (name == g_dunder_new || (PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) == 7 &&
                                 PyUnicode_Compare(name, g_dunder_new) == 0)) {
        auto* t = (PyTypeObject*)cls;
        PyObject* found = _PyType_Lookup(t, name);  // borrowed
        if (found && PyCFunction_Check(found) && PyCFunction_GET_FUNCTION(found) == g_base_new) {
            PyObject* owner = PyCFunction_GET_SELF(found);
            if (owner && PyType_Check(owner) && ((PyTypeObject*)owner)->tp_new != t->tp_new)
                return PyCFunction_New(&g_refuse_new_def, cls);
        }
    }
    return g_meta_getattro(cls, name);
}

// ---- __class__ assignment: a native object keeps the class it was made as. CPython's layout
// check lets one native class stand for another (they share pybind11's layout), and the object
// then reads its value as the other class's.

// Whether `t` is a class pybind11 made (not a Python subclass of one).
bool is_native(PyTypeObject* t) {
    for (const py::detail::type_info* info : py::detail::all_type_info(t))
        if (info->type == t) return true;
    return false;
}

std::vector<PyTypeObject*> natives_under(PyTypeObject* t) {
    std::vector<PyTypeObject*> out;
    for (const py::detail::type_info* info : py::detail::all_type_info(t)) out.push_back(info->type);
    return out;
}

PyObject* get_class(PyObject* self, void*) { return Py_NewRef((PyObject*)Py_TYPE(self)); }

int set_class(PyObject* self, PyObject* value, void*) {
    static PyGetSetDef* object_class = [] {
        for (PyGetSetDef* g = PyBaseObject_Type.tp_getset; g && g->name; ++g)
            if (std::strcmp(g->name, "__class__") == 0) return g;
        return (PyGetSetDef*)nullptr;
    }();
    if (value && PyType_Check(value)) {
        auto* from = Py_TYPE(self);
        auto* to = (PyTypeObject*)value;
        auto* base = (PyTypeObject*)py::detail::get_internals().instance_base;
        // Its own class again changes nothing; between Python subclasses over the same native
        // classes it is CPython's to decide.
        const bool same = to == from || (PyType_IsSubtype(to, base) && !is_native(from) && !is_native(to) &&
                                         natives_under(from) == natives_under(to));
        if (!same) {
            PyErr_Format(PyExc_TypeError,
                         "__class__ assignment: a '%s' object cannot become '%s': a native object keeps the class "
                         "it was made as",
                         from->tp_name, to->tp_name);
            return -1;
        }
    }
    return object_class->set(self, value, object_class->closure);
}

PyGetSetDef g_class_def = {"__class__", &get_class, &set_class,
                           "The object's class; a native object keeps the class it was made as.", nullptr};

// Once for all the modules (each holds its own copy of this file): pybind11's base type and
// metaclass are shared by every class, and the `__class__` of the base marks them done.
void seal_base(PyTypeObject* base) {
    if (PyDict_GetItemString(base->tp_dict, "__class__")) return;
    auto* meta = py::detail::get_internals().default_metaclass;
    // Looked up, not read from tp_dict: a static builtin type has none from CPython 3.12 on.
    auto own_new = py::reinterpret_steal<py::object>(PyObject_GetAttrString((PyObject*)&PyBaseObject_Type, "__new__"));
    if (!own_new || !PyCFunction_Check(own_new.ptr())) throw std::runtime_error("object.__new__ is not a builtin function");
    g_base_new = PyCFunction_GET_FUNCTION(own_new.ptr());
    py::object descr = py::reinterpret_steal<py::object>(PyDescr_NewGetSet(base, &g_class_def));
    if (!descr || PyDict_SetItemString(base->tp_dict, "__class__", descr.ptr()) < 0) throw py::error_already_set();
    PyType_Modified(base);
    g_dunder_new = PyUnicode_InternFromString("__new__");
    if (!g_dunder_new) throw py::error_already_set();
    g_meta_getattro = meta->tp_getattro;
    meta->tp_getattro = &sealed_getattro;
    PyType_Modified(meta);
    // Classes made from here on inherit it, those made before keep the base's own (seal takes
    // both); sealed_new goes on calling the base's own.
    g_root_new = base->tp_new;
    base->tp_new = &made_as_native;
    PyType_Modified(base);
}

void seal(PyTypeObject* t, PyTypeObject* base) {
    // Sealed already (it or its base), or a new of its own; a class made after the base's tp_new
    // was stood in for inherits that one.
    if (t->tp_new != g_pybind_new && t->tp_new != base->tp_new) return;
    const PyMethodDef* reduce = nullptr;
    if (!defines(t, base, "__reduce__") && !defines(t, base, "__reduce_ex__"))
        reduce = defines(t, base, "__getstate__") && defines(t, base, "__setstate__") ? &g_state_def : &g_refuse_def;
    if (reduce) {
        py::object descr = py::reinterpret_steal<py::object>(PyDescr_NewMethod(t, const_cast<PyMethodDef*>(reduce)));
        if (!descr || PyObject_SetAttrString((PyObject*)t, "__reduce__", descr.ptr()) < 0) throw py::error_already_set();
    }
    t->tp_new = &sealed_new;
    PyType_Modified(t);
}

bool in_module(PyTypeObject* t, const std::string& name) {
    PyObject* mod = PyDict_GetItemString(t->tp_dict, "__module__");
    if (!mod || !PyUnicode_Check(mod)) return false;
    const char* s = PyUnicode_AsUTF8(mod);
    if (!s) {
        PyErr_Clear();
        return false;
    }
    const std::string own = s;
    return own == name || (own.size() > name.size() && own.compare(0, name.size(), name) == 0 && own[name.size()] == '.');
}

void collect(py::handle t, std::vector<py::object>* out) {
    py::list subs = t.attr("__subclasses__")();
    for (py::handle s : subs) {
        out->push_back(py::reinterpret_borrow<py::object>(s));
        collect(s, out);
    }
}

}  // namespace

void seal_native_classes(py::module_& m) {
    auto* base = (PyTypeObject*)py::detail::get_internals().instance_base;
    if (!g_pybind_new) g_pybind_new = base->tp_new;
    seal_base(base);
    const std::string name = py::str(m.attr("__name__"));
    // Every pybind11 class descends from that base, whether the module exports it or not.
    std::vector<py::object> classes;
    collect((PyObject*)base, &classes);
    for (const py::object& c : classes) {
        auto* t = (PyTypeObject*)c.ptr();
        if (in_module(t, name)) seal(t, base);
    }
}

}  // namespace quiltra::common
