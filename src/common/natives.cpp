#include "common/natives.hpp"

#include <string>
#include <vector>

namespace quiltra::common {

namespace {

// pybind11's tp_new, which every class it makes inherits from its base type.
newfunc g_pybind_new = nullptr;

// Reached only by calling the class (type_call): a direct `T.__new__(T)` resolves to the base type's
// __new__, whose safety check refuses a class whose tp_new is not the base's.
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

void seal(PyTypeObject* t, PyTypeObject* base) {
    if (t->tp_new != g_pybind_new) return;  // sealed already (it or its base), or a new of its own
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
