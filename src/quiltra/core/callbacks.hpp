// Callback records with a thread policy, as the other modules consume them.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <unordered_map>

namespace quiltra::core {
namespace py = pybind11;

// (function, lane, key) of anything accepted as a callback.
struct Unwrapped {
    py::object fn;
    py::object thread;
    py::object key;
};

Unwrapped unwrap(py::handle cb);

// Reports an exception that no hook took, as an unhandled thread exception would be: its
// traceback goes to sys.unraisablehook (stderr by default), naming `where`. Then lets go of it
// (fence::let_go; `e` is empty afterwards): what freeing it leaves behind is reported the same
// way, naming `where`.
void report_unhandled(py::error_already_set& e, py::handle where);

// True for the interrupt and exit requests (anything outside the `Exception` family), which
// are never swallowed.
bool is_exit_request(const py::error_already_set& e);

// Hands a failed callback's exception to `hook` (None: reported against `where` unless it is
// an exit request). An exit request raised by the hook leaves this function; a hook's other
// errors are reported against the hook. An exit request in `e` is left to the caller to raise
// again; any other failure is let go of here (fence::let_go: `e` is empty afterwards), and what
// freeing it leaves behind is handed on in the same way.
void hand_to_hook(py::error_already_set& e, py::object hook, py::handle where);

// Folds repeated reports of a source that runs again and again (a timer, a task under one
// key), as the App folds frame errors: while the source fails the same way (type and repr of
// the exception), only the first failure is reported; a clean run ends the repeat. Touched
// with the GIL held only.
// What tells one failure from another when repeats are folded: the exception's type name and
// repr (its type alone when the repr fails).
std::string exception_key(PyObject* exc);

class ReportFold {
public:
    // True when this failure of `source` is to be reported.
    bool first(const std::string& source, PyObject* exc);
    void clean(const std::string& source) {
        if (!last_.empty()) last_.erase(source);
    }

private:
    std::unordered_map<std::string, std::string> last_;
};

// hand_to_hook, with the report (never the hook call) folded by `fold` for `source`; a failure
// folded into an earlier report is let go of all the same.
void hand_to_hook(py::error_already_set& e, py::object hook, py::handle where, ReportFold& fold,
                  const std::string& source);

}  // namespace quiltra::core
