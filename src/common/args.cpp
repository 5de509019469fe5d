/*
 * Binds a call's positional and keyword arguments to two parameter lists the way CPython binds
 * them, and raises TypeErrors worded like CPython's own. Positional values fill the first slots, a
 * keyword then fills a slot or clashes with a positional value, defaults fill the rest,
 * keyword-only parameters follow, and any keyword left unmatched is rejected. Each error sets the
 * Python error indicator and throws error_already_set. export_typing_names copies typing names
 * into a module so that annotation texts can be evaluated there.
 */
#include "common/args.hpp"

#include <string>

namespace quiltra::common {

std::vector<py::object> parse_args(const char* fname, const py::args& args, const py::kwargs& kwargs,
                                   const std::vector<Param>& pos, const std::vector<Param>& kwonly,
                                   size_t skip) {
    // skip must not exceed args.size(): the subtraction is unsigned, and this count leaves out
    // skipped leading arguments such as self.
    const size_t given = args.size() - skip;
    size_t required = 0;
    for (const Param& p : pos)
        if (!p.def) ++required;
    auto count_error = [&](size_t n) {
        // Says "exactly" when no parameter has a default, otherwise "at most" for too many and "at
        // least" for too few. For example, 3 parameters with 1 default and 1 given report "at
        // least 2 positional arguments (1 given)".
        const char* how = required == pos.size() ? "exactly" : (given > n ? "at most" : "at least");
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", fname, how,
                     (Py_ssize_t)n, n == 1 ? "" : "s", (Py_ssize_t)given);
        throw py::error_already_set();
    };
    if (given > pos.size()) count_error(pos.size());
    std::vector<py::object> out(pos.size() + kwonly.size());
    // Slots from given onward stay null handles until a keyword or a default fills them.
    for (size_t i = 0; i < given; ++i) out[i] = py::reinterpret_borrow<py::object>(args[skip + i]);
    size_t used = 0;
    for (size_t i = 0; i < pos.size(); ++i) {
        PyObject* v = kwargs ? PyDict_GetItemString(kwargs.ptr(), pos[i].name) : nullptr;
        if (v) {
            if (i < given) {
                PyErr_Format(PyExc_TypeError, "argument for %.200s() given by name ('%s') and position (%zd)",
                             fname, pos[i].name, (Py_ssize_t)(i + 1));
                throw py::error_already_set();
            }
            out[i] = py::reinterpret_borrow<py::object>(v);
            ++used;
        } else if (i >= given) {
            // A missing required parameter is reported as a count of the required ones, not by its
            // name.
            if (!pos[i].def) count_error(required);
            out[i] = pos[i].def;
        }
    }
    for (size_t j = 0; j < kwonly.size(); ++j) {
        PyObject* v = kwargs ? PyDict_GetItemString(kwargs.ptr(), kwonly[j].name) : nullptr;
        if (v) {
            out[pos.size() + j] = py::reinterpret_borrow<py::object>(v);
            ++used;
        } else if (kwonly[j].def) {
            out[pos.size() + j] = kwonly[j].def;
        } else {
            PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %s", fname, kwonly[j].name);
            throw py::error_already_set();
        }
    }
    // used counts the keywords that matched, so the scan for unknown names runs only when some
    // keyword matched nothing.
    if (kwargs && used < kwargs.size()) {
        for (auto item : kwargs) {
            std::string k = py::str(item.first);
            bool known = false;
            for (const Param& p : pos) known = known || k == p.name;
            for (const Param& p : kwonly) known = known || k == p.name;
            if (!known) {
                PyErr_Format(PyExc_TypeError, "'%s' is an invalid keyword argument for %.200s()", k.c_str(), fname);
                throw py::error_already_set();
            }
        }
    }
    return out;
}

void export_typing_names(py::module_& m) {
    py::module_ typing = py::module_::import("typing");
    for (const char* n : {"Any", "Callable", "Dict", "Iterable", "Optional", "Sequence", "Tuple", "Union",
                          "List"})
        m.attr(n) = typing.attr(n);
}

}  // namespace quiltra::common
