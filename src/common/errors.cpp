#include "common/errors.hpp"

namespace quiltra::common {

const char* type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

void raise_arg_type(const char* arg, const char* expected, py::handle got) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 arg, expected, type_name(got));
    throw py::error_already_set();
}

}  // namespace quiltra::common
