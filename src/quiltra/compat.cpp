/*
 * Registers two functions: dataclass_compat, a decorator factory, and safe_getattr, a guarded
 * attribute read. It also registers the TypeVar T named in the decorator's signature.
 * dataclass_compat captures its frozen and slots objects and returns wrap. Only when wrap is
 * applied to a class does apply_dataclass_compat reduce the options to bools and call
 * dataclasses.dataclass, first with slots and then, if that raises TypeError, once more without
 * the slots key. safe_getattr turns any Exception raised by the read into the given default.
 */
#include "quiltra/compat.hpp"

#include "common/errors.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"

namespace quiltra::compat {
namespace {

using common::truth;

// Calls dataclass(cls, **options); returns a new reference or null with the error set.
PyObject* call_facility(py::handle dataclass, py::handle cls, py::dict options) {
    // The one-item tuple holds its own reference to cls. The options dict goes in as the keyword
    // arguments.
    py::tuple args = py::make_tuple(py::reinterpret_borrow<py::object>(cls));
    return PyObject_Call(dataclass.ptr(), args.ptr(), options.ptr());
}

constexpr const char* kDataclassCompatDoc =
    "dataclass_compat(*, frozen: bool = False, slots: bool = False) -> typing.Callable[[type[T]], type[T]]\n\n"
    "Record-type decorator for host interpreters from Python 3.9 on.\n\n"
    "Applies dataclasses.dataclass with the truth values of `frozen` and `slots`. The slotted\n"
    "form is supported only from Python 3.10 on: when the facility refuses the class with a\n"
    "TypeError, the class is made once more without `slots`. Use the returned type, which may\n"
    "be a new type object.";

}  // namespace

py::object apply_dataclass_compat(py::handle cls, py::handle frozen, py::handle slots) {
    py::object dataclass = py::module_::import("dataclasses").attr("dataclass");
    // Options are reduced to truth values only now, when the decorator is applied.
    const bool frozen_b = truth(frozen);
    // truth runs each time wrap is called, so an object's __bool__ is consulted then, not when
    // dataclass_compat was called.
    const bool slots_b = truth(slots);
    py::dict options, with_slots;
    options["frozen"] = py::bool_(frozen_b);
    with_slots["frozen"] = py::bool_(frozen_b);
    with_slots["slots"] = py::bool_(slots_b);

    // The first attempt always passes the slots key, even when it is False.
    if (PyObject* r = call_facility(dataclass, cls, with_slots)) return py::reinterpret_steal<py::object>(r);
    // Any failure other than TypeError propagates unchanged, without a retry.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();

    PyObject *t1, *v1, *tb1;
    // Fetching clears the error indicator, so the retry can run. Normalising turns the saved error
    // into an exception instance that can later serve as the retry's context.
    PyErr_Fetch(&t1, &v1, &tb1);
    PyErr_NormalizeException(&t1, &v1, &tb1);
    if (tb1) PyException_SetTraceback(v1, tb1);

    // The retry passes only frozen, with no slots key at all.
    PyObject* r = call_facility(dataclass, cls, options);
    if (r) {
        // On success the saved first TypeError is dropped.
        Py_XDECREF(t1);
        Py_XDECREF(v1);
        Py_XDECREF(tb1);
        return py::reinterpret_steal<py::object>(r);
    }
    // Keep the first refusal visible, as a nested `raise` would.
    PyObject *t2, *v2, *tb2;
    PyErr_Fetch(&t2, &v2, &tb2);
    PyErr_NormalizeException(&t2, &v2, &tb2);
    PyException_SetContext(v2, v1);  // steals v1
    // tb1 was already attached to v1, and v1 now belongs to v2's context, so only the type and the
    // traceback references are released here.
    Py_XDECREF(t1);
    Py_XDECREF(tb1);
    // Restoring hands t2, v2 and tb2 back to the error indicator, which error_already_set then
    // takes over.
    PyErr_Restore(t2, v2, tb2);
    throw py::error_already_set();
}

py::object safe_getattr(py::handle obj, py::handle name, py::handle default_value) {
    // name must be exactly a str; a str subclass is rejected.
    common::require_exact(name, &PyUnicode_Type, "name");
    PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (v) return py::reinterpret_steal<py::object>(v);
    // Only Exception subclasses fall back. KeyboardInterrupt and SystemExit propagate. The default
    // object itself is returned.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(default_value);
}

}  // namespace quiltra::compat

QUILTRA_MODULE_INIT(compat, m) {
    namespace py = pybind11;
    using namespace quiltra::compat;

    m.attr("T") = py::module_::import("typing").attr("TypeVar")("T");

    // opts turns off pybind11's generated signatures while it lives, so the registered docstrings
    // start with the hand-written signature.
    py::options opts;
    opts.disable_function_signatures();

    m.def(
        "dataclass_compat",
        [](py::object frozen, py::object slots) {
            // The outer opts has been destroyed by the time the factory runs, so wrap's
            // cpp_function needs its own options object.
            py::options opts;
            opts.disable_function_signatures();
            return py::cpp_function(
                [frozen, slots](py::object cls) { return apply_dataclass_compat(cls, frozen, slots); },
                py::name("wrap"), py::arg("cls"),
                "wrap(cls)\n--\n\nTurn `cls` into a record type; use the returned type.");
        },
        py::kw_only(), py::arg("frozen") = false, py::arg("slots") = false, kDataclassCompatDoc);

    m.def("safe_getattr", &safe_getattr, py::arg("obj"), py::arg("name"), py::arg("default") = py::none(),
          "safe_getattr(obj: typing.Any, name: str, default: typing.Any = None) -> typing.Any\n\n"
          "getattr(obj, name), or `default` when the read raises an ordinary exception.");
}
