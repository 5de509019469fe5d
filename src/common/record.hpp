// Record types built from C++ as real dataclasses, through the standard `dataclasses`
// machinery, so fields(), replace(), is_dataclass(), frozen errors and hashing behave exactly
// as Python users expect.
#pragma once
#include <pybind11/pybind11.h>
#include <initializer_list>
#include <string>
#include <vector>

namespace quiltra::common {
namespace py = pybind11;

struct Field {
    std::string name;
    std::string annotation = "object";  // metadata only, never enforced
    py::object default_value;            // null handle: no default
    py::object default_factory;          // null handle: no factory

    Field(std::string n, std::string ann = "object") : name(std::move(n)), annotation(std::move(ann)) {}
    Field& def(py::object v) { default_value = std::move(v); return *this; }
    Field& factory(py::object f) { default_factory = std::move(f); return *this; }
};

// Makes the dataclass `name` in `module` (also set as a module attribute). `ns` may hold
// methods (wrap C++ functions with method()), properties, class attributes, __post_init__.
// With `slots`, a TypeError from the slotted form falls back to the plain form, as
// dataclass_compat does. `bases` are the class's bases (none: object).
py::object make_record(py::module_& module, const std::string& name, const std::vector<Field>& fields,
                       py::dict ns = py::dict(), bool frozen = false, bool slots = false,
                       const char* doc = nullptr, py::tuple bases = py::tuple());

// A C++ function usable as an instance method in a class namespace (binds `self`).
py::object method(py::cpp_function fn);

}  // namespace quiltra::common

namespace quiltra::common {

// Makes instances of one record class on hot paths: the fields are set in declaration order
// with object.__setattr__, exactly as the generated __init__ does, while the class still has
// that __init__ and no __post_init__; otherwise the class itself is called.
class RecordMaker {
public:
    void bind(py::handle cls);
    // One value per field, in declaration order.
    py::object make(std::initializer_list<py::handle> values) const;

private:
    py::handle cls_;
    PyObject* init_ = nullptr;
    bool direct_ = false;
    std::vector<py::object> names_;  // interned field names
    std::vector<Py_ssize_t> slots_;  // slot offsets when every field is a plain slot, else empty
};

}  // namespace quiltra::common
