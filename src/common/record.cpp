/*
 * Builds dataclasses from C++ field lists: a plain class is made with `type(name, bases, ns)` and
 * handed to `dataclasses.dataclass`. The result is also set on the module. RecordMaker::bind
 * caches what make() needs from a record class: its generated `__init__`, its interned field names
 * and, for slotted classes, each field's slot offset. make() then fills a fresh instance directly,
 * or calls the class when that shortcut does not hold, so bind() must run before any make().
 */
#include "common/record.hpp"

#include <structmember.h>

namespace quiltra::common {

// Wrapping in an instancemethod makes the builtin bind `self` when read through an instance, which
// a plain builtin function stored on a class does not.
py::object method(py::cpp_function fn) {
    PyObject* m = PyInstanceMethod_New(fn.ptr());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

py::object make_record(py::module_& module, const std::string& name, const std::vector<Field>& fields,
                       py::dict ns, bool frozen, bool slots, const char* doc, py::tuple bases) {
    py::module_ dc = py::module_::import("dataclasses");
    py::dict annotations;
    for (const Field& f : fields) {
        annotations[py::str(f.name)] = py::str(f.annotation);
        // A factory wins over a default when a Field has both.
        if (f.default_factory) {
            ns[py::str(f.name)] = dc.attr("field")(py::arg("default_factory") = f.default_factory);
        } else if (f.default_value) {
            ns[py::str(f.name)] = f.default_value;
        }
    }
    ns["__annotations__"] = annotations;
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = py::str(name);
    if (doc) ns["__doc__"] = py::str(doc);
    // The namespace already carries `__annotations__`, which is where dataclass() finds the
    // fields.
    py::object cls = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type)(py::str(name), bases, ns);
    py::object record;
    try {
        record = dc.attr("dataclass")(cls, py::arg("frozen") = frozen, py::arg("slots") = slots);
    } catch (py::error_already_set& e) {
        // Only a TypeError retries, and the retry drops `slots` but keeps `frozen`; any other
        // error propagates.
        if (!e.matches(PyExc_TypeError)) throw;
        record = dc.attr("dataclass")(cls, py::arg("frozen") = frozen);
    }
    module.attr(name.c_str()) = record;
    return record;
}

}  // namespace quiltra::common

namespace quiltra::common {

void RecordMaker::bind(py::handle cls) {
    cls_ = cls;
    PyTypeObject* t = (PyTypeObject*)cls.ptr();
    // Borrowed and only compared by identity in make(), never called.
    init_ = PyDict_GetItemString(t->tp_dict, "__init__");
    direct_ = init_ && !PyObject_HasAttrString(cls.ptr(), "__post_init__");
    names_.clear();
    py::object fields = py::module_::import("dataclasses").attr("fields")(cls);
    for (py::handle f : fields) {
        PyObject* n = f.attr("name").ptr();
        Py_INCREF(n);
        PyUnicode_InternInPlace(&n);
        names_.push_back(py::reinterpret_steal<py::object>(n));
    }
    // Slotted records: each field's member descriptor gives where its value sits, so a field
    // is set the way the descriptor's own __set__ sets it.
    slots_.clear();
    // A zero dict offset means instances have no `__dict__`. If any field lacks a writable object
    // slot, slots_ is emptied and make() falls back to generic setattr.
    if (t->tp_dictoffset == 0) {
        for (const py::object& n : names_) {
            PyObject* d = PyDict_GetItemWithError(t->tp_dict, n.ptr());
            if (!d || Py_TYPE(d) != &PyMemberDescr_Type || ((PyMemberDescrObject*)d)->d_member->type != T_OBJECT_EX ||
                (((PyMemberDescrObject*)d)->d_member->flags & READONLY)) {
                PyErr_Clear();
                slots_.clear();
                break;
            }
            slots_.push_back(((PyMemberDescrObject*)d)->d_member->offset);
        }
    }
}

py::object RecordMaker::make(std::initializer_list<py::handle> values) const {
    PyTypeObject* t = (PyTypeObject*)cls_.ptr();
    // Comparing `__init__` again sends the call through the class if `__init__` was replaced after
    // bind(). A wrong value count also goes through the class, which raises its usual TypeError.
    if (direct_ && values.size() == names_.size() && PyDict_GetItemString(t->tp_dict, "__init__") == init_) {
        static py::handle empty = py::tuple().release();  // kept for the process: no decref after finalisation
        // tp_new with empty arguments gives an instance whose `__init__` has not run.
        PyObject* o = t->tp_new(t, empty.ptr(), nullptr);
        if (!o) throw py::error_already_set();
        py::object obj = py::reinterpret_steal<py::object>(o);
        size_t i = 0;
        if (!slots_.empty()) {
            for (py::handle v : values) {
                PyObject** at = (PyObject**)((char*)o + slots_[i++]);
                Py_INCREF(v.ptr());
                // Releases any value already in the slot.
                Py_XSETREF(*at, v.ptr());
            }
            return obj;
        }
        for (py::handle v : values)
            if (PyObject_GenericSetAttr(o, names_[i++].ptr(), v.ptr()) < 0) throw py::error_already_set();
        return obj;
    }
    py::tuple args(values.size());
    size_t i = 0;
    for (py::handle v : values) args[i++] = py::reinterpret_borrow<py::object>(v);
    PyObject* r = PyObject_Call(cls_.ptr(), args.ptr(), nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace quiltra::common
