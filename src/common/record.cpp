#include "common/record.hpp"

namespace quiltra::common {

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
    py::object cls = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type)(py::str(name), bases, ns);
    py::object record;
    try {
        record = dc.attr("dataclass")(cls, py::arg("frozen") = frozen, py::arg("slots") = slots);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        record = dc.attr("dataclass")(cls, py::arg("frozen") = frozen);
    }
    module.attr(name.c_str()) = record;
    return record;
}

}  // namespace quiltra::common
