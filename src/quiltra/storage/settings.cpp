// quiltra.storage.settings: the one small file that outlives a run (window position, window
// size, base theme name) and its reader and writer.
//
// [SECTION] Record conversions (to_dict, from_dict)
// [SECTION] Reading and writing the file
// [SECTION] Module init
//
// The file is outside input: only a regular file is read, with a size and nesting limit before
// the JSON decoder sees it, a value that cannot be read loses only itself, members we do not
// know are written back as they were, and every write replaces the regular file (or creates
// it) atomically and refuses anything else at the path (common/fileio).
#include <errno.h>

#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/json.hpp"
#include "common/args.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "common/record.hpp"

namespace py = pybind11;

namespace quiltra::storage {
namespace {

constexpr std::size_t kMaxFileBytes = 1 << 20;  // a settings file is a few hundred bytes
constexpr int kMaxDepth = 32;

const char* const kKeys[3] = {"window_pos", "window_size", "theme_name"};

py::object module_attr(const char* name) { return py::module_::import("quiltra.storage.settings").attr(name); }

// ---- [SECTION] Record conversions ---------------------------------------------------------

// A 2-sequence has each element raised to `floor` (generic comparison, no conversion).
py::object clamp_pair(py::handle v, long floor) {
    if (v.is_none()) return py::reinterpret_borrow<py::object>(v);
    if (py::len(v) != 2) return py::reinterpret_borrow<py::object>(v);
    py::int_ f(floor);
    py::object a = common::get_item(v, 0), b = common::get_item(v, 1);
    auto lt = [&](py::handle e) {
        const int r = PyObject_RichCompareBool(f.ptr(), e.ptr(), Py_GT);
        if (r < 0) throw py::error_already_set();
        return r != 0;
    };
    return py::make_tuple(lt(a) ? py::object(f) : a, lt(b) ? py::object(f) : b);
}

py::object list_or_none(py::handle v) {
    if (v.is_none()) return py::none();
    return common::new_list(v);
}

py::dict to_dict(py::object self) {
    self.attr("window_pos") = clamp_pair(self.attr("window_pos"), 0);
    self.attr("window_size") = clamp_pair(self.attr("window_size"), 100);
    py::dict d;
    d["window_pos"] = list_or_none(self.attr("window_pos"));
    d["window_size"] = list_or_none(self.attr("window_size"));
    d["theme_name"] = self.attr("theme_name");
    return d;
}

// A pair of integers, or None. An element that int() refuses drops this value only: one bad
// entry must not cost the rest of the file.
py::object read_pair(py::handle v) {
    if (!v || v.is_none()) return py::none();
    if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr())) return py::none();
    if (py::len(v) != 2) return py::none();
    try {
        return py::make_tuple(common::to_int(common::get_item(v, 0)), common::to_int(common::get_item(v, 1)));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError)) return py::none();
        throw;
    }
}

py::object from_dict(py::handle d) {
    common::require_exact(d, &PyDict_Type, "d");
    PyObject* pos = PyDict_GetItemString(d.ptr(), "window_pos");
    PyObject* size = PyDict_GetItemString(d.ptr(), "window_size");
    PyObject* name = PyDict_GetItemString(d.ptr(), "theme_name");
    py::object theme = py::none();
    if (name && PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) > 0) theme = common::to_str(name);
    return module_attr("AppSettings")(py::arg("window_pos") = read_pair(pos), py::arg("window_size") = read_pair(size),
                                      py::arg("theme_name") = theme);
}

// ---- [SECTION] Reading and writing the file -----------------------------------------------

// Refuses nesting deeper than kMaxDepth before the decoder recurses into it.
void check_depth(const std::string& text) {
    int depth = 0;
    bool in_str = false, esc = false;
    for (char c : text) {
        if (in_str) {
            if (esc) esc = false;
            else if (c == '\\') esc = true;
            else if (c == '"') in_str = false;
            continue;
        }
        if (c == '"') in_str = true;
        else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) throw py::value_error("settings file nests deeper than 32 levels");
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

py::object make_path(py::handle path) { return py::module_::import("pathlib").attr("Path")(path); }

// The decoded file, or None when nothing is there. Raises for unreadable, too large, too deep
// or invalid content; a FIFO, device or folder at the path is refused unread (OSError).
py::object read_json(py::object p) {
    py::object text;
    try {
        text = common::read_text_bounded(p, kMaxFileBytes);
    } catch (py::error_already_set& e) {
        // What Path.exists() counts as nothing there.
        if (e.matches(PyExc_OSError)) {
            py::object err = e.value().attr("errno");
            if (!err.is_none()) {
                const int n = err.cast<int>();
                if (n == ENOENT || n == ENOTDIR || n == EBADF || n == ELOOP) return py::none();
            }
        }
        throw;
    }
    check_depth(text.cast<std::string>());
    return py::module_::import("json").attr("loads")(text);
}

py::object load(py::handle /*self*/, py::handle path) {
    py::object data = read_json(make_path(path));
    if (data.is_none() || !PyDict_Check(data.ptr())) return module_attr("AppSettings")();
    return from_dict(py::dict(data));
}

void save(py::handle self, py::handle path, py::object settings) {
    py::object p = make_path(path);
    py::dict d = settings.attr("to_dict")();
    // Members written by someone else stay, after ours.
    try {
        py::object old = read_json(p);
        if (!old.is_none() && PyDict_Check(old.ptr())) {
            for (auto item : py::dict(old)) {
                bool ours = false;
                for (const char* k : kKeys) ours = ours || py::str(item.first).equal(py::str(k));
                if (!ours && !d.contains(item.first)) d[item.first] = item.second;
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // an unreadable old file only loses its extras
    }
    py::object text = py::module_::import("json").attr("dumps")(
        d, py::arg("ensure_ascii") = false, py::arg("indent") = common::to_int(self.attr("indent")));
    py::str body(text);
    py::object os_linesep = py::module_::import("os").attr("linesep");
    if (!os_linesep.equal(py::str("\n"))) body = body.attr("replace")("\n", os_linesep);
    std::string utf8;
    common::json_text_utf8(body, utf8);  // a theme name or an old file's member may hold lone surrogates
    common::write_file_atomic(p, py::bytes(utf8.data(), utf8.size()));
}

}  // namespace
}  // namespace quiltra::storage

QUILTRA_MODULE_INIT(storage_settings, m) {
    using namespace quiltra;
    using common::Field;
    namespace st = quiltra::storage;
    py::module_ typing = py::module_::import("typing");
    common::export_typing_names(m);
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("PathLike") = typing.attr("Union")[py::make_tuple(py::module_::import("builtins").attr("str"),
                                                             m.attr("Path"))];
    py::object staticmethod = py::module_::import("builtins").attr("staticmethod");

    py::dict ns;
    ns["to_dict"] = common::method(py::cpp_function(&st::to_dict, py::arg("self"),
                                                        "to_dict(self) -> dict[str, typing.Any]\n\n"
                                                        "The settings as the JSON-ready dictionary the settings file holds."));
    ns["from_dict"] = staticmethod(py::cpp_function(&st::from_dict, py::arg("d"),
                                                        "AppSettings from such a dictionary; an entry that is missing or of the wrong shape gives None."));
    common::make_record(m, "AppSettings",
                        {Field("window_pos", "Optional[Tuple[int, int]]").def(py::none()),
                         Field("window_size", "Optional[Tuple[int, int]]").def(py::none()),
                         Field("theme_name", "Optional[str]").def(py::none())},
                        ns, /*frozen=*/false, /*slots=*/false,
                        "Window position and size and the base theme name, kept between runs.");

    py::dict sns;
    sns["load"] = common::method(py::cpp_function(&st::load, py::arg("self"), py::arg("path"),
                                                   "The settings in the JSON file at `path`; all None when there is no file or it holds no JSON object."));
    sns["save"] = common::method(py::cpp_function(&st::save, py::arg("self"), py::arg("path"), py::arg("settings"),
                                                   "Write the settings to `path` (through a temporary sibling renamed over the old file)."));
    common::make_record(m, "SettingsStorage", {Field("indent", "int").def(py::int_(2))}, sns, false, false,
                        "Reads and writes AppSettings as a small JSON file.");
    m.attr("__all__") = py::make_tuple("PathLike", "AppSettings", "SettingsStorage");
}
