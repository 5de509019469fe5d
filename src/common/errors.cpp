/*
 * Builds and raises the package's Python exceptions: each helper formats a message, sets the
 * Python error indicator and throws error_already_set so pybind11 passes it on. Conversion errors
 * are raised again under their own type with a message that names the subject, and the first error
 * is chained as __cause__ through raise_with_cause. quoted supplies a repr capped at 200
 * characters. as_python_error turns the exception being handled into an error_already_set and must
 * run inside a catch block.
 */
#include "common/errors.hpp"

namespace quiltra::common {

const char* type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

void raise_arg_type(const char* arg, const char* expected, py::handle got) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 arg, expected, type_name(got));
    throw py::error_already_set();
}

namespace {

// The repr of a value the way messages quote it: at most 200 characters.
std::string quoted(py::handle got) {
    PyObject* r = PyObject_Repr(got.ptr());
    // If repr itself raises, that error is cleared so it does not leak into the one being raised,
    // and "<type object>" is shown instead.
    if (!r) {
        PyErr_Clear();
        return std::string("<") + type_name(got) + " object>";
    }
    const char* u = PyUnicode_AsUTF8(r);
    std::string text = u ? u : "";
    if (!u) PyErr_Clear();
    Py_DECREF(r);
    // A 500-character repr becomes its first 200 characters plus "...".
    if (text.size() > 200) text = text.substr(0, 200) + "...";
    return text;
}

[[noreturn]] void raise_with_cause(PyObject* type, const std::string& text, PyObject* cause) {
    PyObject* exc = PyObject_CallOneArg(type, py::str(text).ptr());
    if (!exc) {
        // A type that takes no message: the original error goes on unchanged.
        if (!cause) throw py::error_already_set();
        // Clears the failed construction's error, raises the cause again under its own type, and
        // then drops the reference that was handed in.
        PyErr_Clear();
        PyErr_SetObject((PyObject*)Py_TYPE(cause), cause);
        Py_DECREF(cause);
        throw py::error_already_set();
    }
    if (cause) PyException_SetCause(exc, cause);  // steals
    // exc now owns the cause, so raising it with its type carries the chained cause along.
    PyErr_SetObject(type, exc);
    Py_DECREF(exc);
    throw py::error_already_set();
}

}  // namespace

void raise_conversion(py::error_already_set& e, const std::string& subject, const char* expected, py::handle got) {
    // Only the conversions' own failures are retold; anything else passes as it came.
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw e;
    py::object type = e.type();
    py::object cause = e.value();
    // release() passes the cause's reference to raise_with_cause, which either gives it to the new
    // exception or drops it.
    raise_with_cause(type.ptr(), subject + " must be " + expected + ", got " + quoted(got), cause.release().ptr());
}

void raise_shape(PyObject* type, const std::string& subject, const char* expected, py::handle got) {
    raise_with_cause(type, subject + " must be " + expected + ", got " + quoted(got), nullptr);
}

void raise_class_for_widget(py::handle cls) {
    PyObject* q = PyObject_GetAttrString(cls.ptr(), "__qualname__");
    if (!q) PyErr_Clear();
    const char* u = q && PyUnicode_Check(q) ? PyUnicode_AsUTF8(q) : nullptr;
    if (!u) PyErr_Clear();
    // Falls back to the C type name when __qualname__ is missing or is not text.
    std::string name = u ? u : ((PyTypeObject*)cls.ptr())->tp_name;
    Py_XDECREF(q);
    PyErr_SetString(PyExc_TypeError, (name + " is a class, not a widget: pass an instance, " + name + "(...)").c_str());
    throw py::error_already_set();
}

py::error_already_set as_python_error() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        return std::move(e);
    } catch (py::builtin_exception& e) {
        // pybind11's builtin exceptions set their matching Python error, and any other
        // std::exception becomes a RuntimeError with its what() text. The error_already_set
        // returned below then takes up that error. Exceptions not derived from std::exception are
        // not caught here.
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return py::error_already_set();
}

}  // namespace quiltra::common
