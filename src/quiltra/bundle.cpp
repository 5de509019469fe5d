// The bundle: one extension library that holds every quiltra.* module.
//
// Importing `quiltra` runs PyInit_quiltra below, which turns the top-level module into a
// package and installs BundleImporter on sys.meta_path. The importer answers every dotted name
// of the module table (and every parent package of one) by calling the module's init function
// on a fresh module object. `python -m quiltra.X` works for modules that define `main`:
// get_code hands runpy a two-line stub that calls it, since extension modules have no code.
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>

#include "common/module.hpp"
#include "common/signature.hpp"

namespace py = pybind11;

#define QUILTRA_MODULE(ident, name) QUILTRA_MODULE_INIT(ident, m);
#include "quiltra/modules.def"
#undef QUILTRA_MODULE

namespace {

using InitFn = void (*)(py::module_&);
struct ModuleEntry {
    const char* name;
    InitFn init;
};

const ModuleEntry kModules[] = {
#define QUILTRA_MODULE(ident, name) {name, &quiltra_init_##ident},
#include "quiltra/modules.def"
#undef QUILTRA_MODULE
    {nullptr, nullptr}};

const ModuleEntry* find_entry(const std::string& name) {
    for (const ModuleEntry* e = kModules; e->name; ++e)
        if (name == e->name) return e;
    return nullptr;
}

// A package is any dotted prefix of a table entry.
bool is_package_name(const std::string& name) {
    const std::string prefix = name + ".";
    for (const ModuleEntry* e = kModules; e->name; ++e)
        if (std::strncmp(e->name, prefix.c_str(), prefix.size()) == 0) return true;
    return false;
}

bool is_ours(const std::string& name) {
    return name.rfind("quiltra.", 0) == 0 && (find_entry(name) || is_package_name(name));
}

struct BundleImporter {};

}  // namespace

PYBIND11_MODULE(quiltra, m) {
    m.attr("__path__") = py::list();

    py::class_<BundleImporter>(m, "_BundleImporter")
        .def(py::init<>())
        .def("find_spec",
             [](py::object self, const std::string& fullname, py::object, py::object) -> py::object {
                 if (!is_ours(fullname)) return py::none();
                 py::module_ machinery = py::module_::import("importlib.machinery");
                 return machinery.attr("ModuleSpec")(fullname, self,
                                                     py::arg("is_package") = is_package_name(fullname));
             },
             py::arg("fullname"), py::arg("path") = py::none(), py::arg("target") = py::none())
        .def("create_module", [](py::object, py::object) { return py::none(); })
        .def("exec_module",
             [](py::object, py::object module) {
                 const std::string name = py::str(module.attr("__name__"));
                 if (const ModuleEntry* e = find_entry(name)) {
                     py::module_ mod = py::reinterpret_borrow<py::module_>(module);
                     e->init(mod);
                     quiltra::common::finish_module(mod);
                 }
             })
        .def("is_package", [](py::object, const std::string& name) { return is_package_name(name); })
        .def("get_source", [](py::object, py::object) { return py::none(); })
        .def("get_code", [](py::object, const std::string& name) -> py::object {
            py::object mod = py::module_::import("importlib").attr("import_module")(name);
            if (!py::hasattr(mod, "main")) {
                PyErr_Format(PyExc_ImportError, "No code object available for %s", name.c_str());
                throw py::error_already_set();
            }
            std::string src = "import sys\nfrom " + name + " import main as _main\nsys.exit(_main())\n";
            py::object compile = py::module_::import("builtins").attr("compile");
            return compile(src, "<" + name + ">", "exec");
        });

    if (const ModuleEntry* e = find_entry("quiltra")) e->init(m);

    py::list meta_path = py::module_::import("sys").attr("meta_path");
    meta_path.insert(0, m.attr("_BundleImporter")());
}
