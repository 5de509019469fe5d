// crossfiledialog: the native file-dialog module the toolkit imports at a Browse click.
//
// open_file / choose_folder / save_file return the chosen path (str) or None when nothing was
// chosen. On a desktop session they run zenity or kdialog (arguments as a list, never through a
// shell); with no display, or neither program on PATH, they raise DialogUnavailableError, whose
// message says why, so that a Browse click never passes in silence. Tests queue answers instead: `_queue_answer(value)` makes the
// next call return `value` (an exception instance is raised), and `_calls` records each call as
// (function name, keyword arguments) so a test can see what the toolkit asked for.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common/natives.hpp"

namespace py = pybind11;

namespace {

// Queued answers and the call log live as module attributes (Python lists), so they are
// plain Python state, reset by `_reset()`.
py::module_& self_module() {
    static py::module_* m = nullptr;
    if (!m) m = new py::module_(py::module_::import("crossfiledialog"));
    return *m;
}

bool take_queued(py::object& out) {
    py::list q = self_module().attr("_answers");
    if (q.empty()) return false;
    out = q.attr("pop")(0);
    if (PyExceptionInstance_Check(out.ptr())) {
        PyErr_SetObject((PyObject*)Py_TYPE(out.ptr()), out.ptr());
        throw py::error_already_set();
    }
    return true;
}

void log_call(const char* fn, py::dict kwargs) {
    py::list calls = self_module().attr("_calls");
    calls.append(py::make_tuple(fn, kwargs));
}

const char* const kNoDisplay = "No display for a file dialog: DISPLAY and WAYLAND_DISPLAY are unset.";
const char* const kNoProgram = "No file dialog program found: install zenity or kdialog.";

PyObject* unavailable_type = nullptr;  // DialogUnavailableError, made at module init

[[noreturn]] void unavailable(const char* why) {
    PyErr_SetString(unavailable_type, why);
    throw py::error_already_set();
}

bool on_desktop() {
    py::object env = py::module_::import("os").attr("environ");
    return py::bool_(env.attr("get")("DISPLAY")) || py::bool_(env.attr("get")("WAYLAND_DISPLAY"));
}

py::object which(const char* prog) { return py::module_::import("shutil").attr("which")(prog); }

// Patterns of one filter entry as a space-separated list.
std::string patterns_text(py::handle v) {
    if (PyUnicode_Check(v.ptr())) return py::str(v);
    std::string out;
    for (py::handle p : v) {
        if (!out.empty()) out += ' ';
        out += std::string(py::str(p));
    }
    return out;
}

// (label, patterns) pairs from a dict, a list of patterns, or one pattern string.
std::vector<std::pair<std::string, std::string>> filter_entries(py::handle filter) {
    std::vector<std::pair<std::string, std::string>> out;
    if (filter.is_none()) return out;
    if (PyDict_Check(filter.ptr())) {
        for (auto kv : py::reinterpret_borrow<py::dict>(filter))
            out.emplace_back(std::string(py::str(kv.first)), patterns_text(kv.second));
    } else {
        std::string p = patterns_text(filter);
        out.emplace_back(p, p);
    }
    return out;
}

enum class Kind { Open, Folder, Save };

// Runs the dialog program; None on cancel.
py::object run_dialog(Kind kind, py::handle title, py::handle start_dir, py::handle filter) {
    if (!on_desktop()) unavailable(kNoDisplay);
    std::vector<std::string> argv;
    std::string t = title.is_none() ? std::string() : std::string(py::str(title));
    std::string dir = start_dir.is_none() ? std::string() : std::string(py::str(start_dir));
    if (!which("zenity").is_none()) {
        argv = {"zenity", "--file-selection"};
        if (!t.empty()) argv.push_back("--title=" + t);
        if (kind == Kind::Folder) argv.push_back("--directory");
        if (kind == Kind::Save) {
            argv.push_back("--save");
            argv.push_back("--confirm-overwrite");
        }
        if (!dir.empty()) argv.push_back("--filename=" + dir + "/");
        for (auto& [label, pats] : filter_entries(filter)) argv.push_back("--file-filter=" + label + " | " + pats);
    } else if (!which("kdialog").is_none()) {
        argv = {"kdialog"};
        if (!t.empty()) {
            argv.push_back("--title");
            argv.push_back(t);
        }
        argv.push_back(kind == Kind::Folder ? "--getexistingdirectory"
                       : kind == Kind::Save ? "--getsavefilename"
                                            : "--getopenfilename");
        argv.push_back(dir.empty() ? "." : dir);
        if (kind != Kind::Folder) {
            std::string spec;
            for (auto& [label, pats] : filter_entries(filter)) {
                if (!spec.empty()) spec += "\n";
                spec += label + " (" + pats + ")";
            }
            if (!spec.empty()) argv.push_back(spec);
        }
    } else {
        unavailable(kNoProgram);
    }
    py::list args;
    for (auto& a : argv) args.append(a);
    py::object sp = py::module_::import("subprocess");
    py::object r = sp.attr("run")(args, py::arg("stdout") = sp.attr("PIPE"), py::arg("stderr") = sp.attr("DEVNULL"),
                                  py::arg("text") = true, py::arg("check") = false);
    if (r.attr("returncode").cast<int>() != 0) return py::none();
    py::object out = r.attr("stdout").attr("strip")();
    if (!py::bool_(out)) return py::none();
    return out;
}

py::object answer(const char* fn, Kind kind, py::object title, py::object start_dir, py::object filter) {
    py::dict kw;
    kw["title"] = title;
    kw["start_dir"] = start_dir;
    if (kind != Kind::Folder) kw["filter"] = filter;
    log_call(fn, kw);
    py::object queued;
    if (take_queued(queued)) return queued;
    return run_dialog(kind, title, start_dir, filter);
}

}  // namespace

PYBIND11_MODULE(crossfiledialog, m) {
    m.doc() = "Native file dialogs: open_file, choose_folder, save_file.";
    unavailable_type = PyErr_NewExceptionWithDoc(
        "crossfiledialog.DialogUnavailableError",
        "No dialog can be shown: no display, or no dialog program (zenity, kdialog) on PATH.", PyExc_RuntimeError,
        nullptr);
    if (!unavailable_type) throw py::error_already_set();
    m.attr("DialogUnavailableError") = py::handle(unavailable_type);
    m.attr("_answers") = py::list();
    m.attr("_calls") = py::list();
    m.def("open_file",
          [](py::object title, py::object start_dir, py::object filter) {
              return answer("open_file", Kind::Open, title, start_dir, filter);
          },
          py::arg("title") = py::none(), py::arg("start_dir") = py::none(), py::arg("filter") = py::none(),
          "Ask for one existing file; its path, or None when cancelled (DialogUnavailableError when no\n"
          "dialog can be shown).");
    m.def("choose_folder",
          [](py::object title, py::object start_dir) {
              return answer("choose_folder", Kind::Folder, title, start_dir, py::none());
          },
          py::arg("title") = py::none(), py::arg("start_dir") = py::none(),
          "Ask for a folder; its path, or None when cancelled (DialogUnavailableError when no dialog can\n"
          "be shown).");
    m.def("save_file",
          [](py::object title, py::object start_dir, py::object filter) {
              return answer("save_file", Kind::Save, title, start_dir, filter);
          },
          py::arg("title") = py::none(), py::arg("start_dir") = py::none(), py::arg("filter") = py::none(),
          "Ask for a file name to save to; its path, or None when cancelled (DialogUnavailableError when\n"
          "no dialog can be shown).");
    m.def("_queue_answer", [](py::object value) { py::list(self_module().attr("_answers")).append(value); },
          py::arg("value"), "Test hook: the next dialog call returns `value` (raises it when it is an exception).");
    m.def("_reset",
          []() {
              self_module().attr("_answers") = py::list();
              self_module().attr("_calls") = py::list();
          },
          "Test hook: forget queued answers and recorded calls.");
    quiltra::common::seal_native_classes(m);
}
