// quiltra.core.callbacks: the Callback record and the ui/bg/unwrap helpers.
#include "quiltra/core/callbacks.hpp"

#include "common/errors.hpp"
#include "common/module.hpp"
#include "common/record.hpp"
#include "quiltra/fenced_call.hpp"

namespace quiltra::core {
namespace {

const char* const kCallbackDoc =
    "Wrap a callable with execution policy.\n"
    "\n"
    "By default, callbacks run on the background worker (the \"bg\" policy). Set the \"ui\"\n"
    "policy only for callbacks that must touch ImGui/GLFW state.";

// The Callback class, created once by the module and kept for the life of the process.
PyObject* g_callback_type = nullptr;

py::object callback_type() {
    if (!g_callback_type) {
        // Another module unwraps before anyone imported ours: importing fills the slot.
        py::module_::import("quiltra.core.callbacks");
    }
    return py::reinterpret_borrow<py::object>(g_callback_type);
}

py::object make_callback(py::object fn, const char* thread, py::object key) {
    common::require_exact(key, &PyUnicode_Type, "key", /*allow_none=*/true);
    return callback_type()(py::arg("fn") = fn, py::arg("thread") = thread, py::arg("key") = key);
}

}  // namespace

Unwrapped unwrap(py::handle cb) {
    int is_cb = PyObject_IsInstance(cb.ptr(), callback_type().ptr());
    if (is_cb < 0) throw py::error_already_set();
    if (is_cb) return {cb.attr("fn"), cb.attr("thread"), cb.attr("key")};
    return {py::reinterpret_borrow<py::object>(cb), py::str("bg"), py::none()};
}

void report_unhandled(py::error_already_set& e, py::handle where) {
    // The report formats the exception and the culprit, and runs sys.unraisablehook: all of it
    // the application's code.
    auto report = [&](py::error_already_set& err) {
        fence::quietly([&] { err.discard_as_unraisable(py::reinterpret_borrow<py::object>(where)); });
    };
    report(e);
    // What freeing it leaves behind is put back, and told of as the same code's.
    if (std::optional<py::error_already_set> left = fence::let_go(e)) report(*left);
}

bool is_exit_request(const py::error_already_set& e) { return !e.matches(PyExc_Exception); }

namespace {

// The hooks' own failures, folded per hook as the failures of a timer are.
ReportFold& hook_fold() {
    static auto* fold = new ReportFold();  // touched with the GIL held only; outlives teardown
    return *fold;
}

// Calls the hook with `e`; its own failures are folded per hook, and let go of as the
// callback's are.
void call_hook(py::error_already_set& e, const py::object& hook) {
    const std::string source = std::to_string(reinterpret_cast<std::uintptr_t>(hook.ptr()));
    try {
        // Called wherever the failure was caught, inside a tile or between frames: what the
        // hook leaves (a popup it failed in, a table it began) is put back and is its own
        // failure.
        fence::call_on_ui_thread([&] { hook(e.value()); });
        hook_fold().clean(source);
    } catch (py::error_already_set& hook_err) {
        if (is_exit_request(hook_err)) throw;
        if (hook_fold().first(source, hook_err.value().ptr())) report_unhandled(hook_err, hook);
        else fence::let_go(hook_err);
    }
}

}  // namespace

void hand_to_hook(py::error_already_set& e, py::object hook, py::handle where) {
    if (is_exit_request(e)) {  // the caller's to raise again
        if (!hook.is_none()) call_hook(e, hook);
        return;
    }
    if (hook.is_none()) {
        report_unhandled(e, where);
        return;
    }
    call_hook(e, hook);
    // What freeing it leaves behind is the failing code's too, and reaches the hook as well.
    std::optional<py::error_already_set> left = fence::let_go(e);
    if (!left) return;
    call_hook(*left, hook);
    fence::let_go(*left);
}

std::string exception_key(PyObject* exc) {
    // Any exception object will do: one whose repr fails is keyed by its type.
    std::string what = Py_TYPE(exc)->tp_name;
    what += ':';
    fence::quietly([&] {  // its __repr__ is the application's
        if (PyObject* r = PyObject_Repr(exc)) {
            Py_ssize_t n = 0;
            if (const char* p = PyUnicode_AsUTF8AndSize(r, &n)) what.append(p, static_cast<size_t>(n));
            else PyErr_Clear();
            Py_DECREF(r);
        } else {
            PyErr_Clear();
        }
    });
    return what;
}

bool ReportFold::first(const std::string& source, PyObject* exc) {
    std::string what = exception_key(exc);
    auto it = last_.find(source);
    if (it != last_.end() && it->second == what) return false;
    // Sources that failed once and never ran again (one-shot timers, keys never reused) are
    // forgotten wholesale rather than kept for ever.
    if (it == last_.end() && last_.size() >= 4096) last_.clear();
    last_[source] = std::move(what);
    return true;
}

void hand_to_hook(py::error_already_set& e, py::object hook, py::handle where, ReportFold& fold,
                  const std::string& source) {
    if (hook.is_none() && !is_exit_request(e) && !fold.first(source, e.value().ptr())) {
        fence::let_go(e);  // folded into its first report: what freeing it leaves goes back unsaid
        return;
    }
    hand_to_hook(e, std::move(hook), where);
}

}  // namespace quiltra::core

QUILTRA_MODULE_INIT(core_callbacks, m) {
    using namespace quiltra;
    namespace py = pybind11;
    py::module_ typing = py::module_::import("typing");

    m.attr("Thread") = typing.attr("Literal")[py::make_tuple("bg", "ui")];

    std::vector<common::Field> fields = {
        common::Field("fn", "Callable[..., Any]"),
        common::Field("thread", "Thread").def(py::str("bg")),
        common::Field("key", "Optional[str]").def(py::none()),
    };
    py::object cls = common::make_record(m, "Callback", fields, py::dict(), /*frozen=*/true,
                                         /*slots=*/false, core::kCallbackDoc);
    if (!core::g_callback_type) core::g_callback_type = cls.inc_ref().ptr();

    py::object callable_any = typing.attr("Callable")[py::make_tuple(py::ellipsis(), typing.attr("Any"))];
    m.attr("CallbackLike") = typing.attr("Union")[py::make_tuple(callable_any, cls)];

    m.def("ui", [](py::object fn, py::object key) { return core::make_callback(fn, "ui", key); },
          py::arg("fn"), py::kw_only(), py::arg("key") = py::none(),
          "ui(fn: typing.Callable[[], typing.Any], *, key: str | None = None) -> Callback\n"
          "ui(fn: typing.Callable[[quiltra.widgets.base.WidgetRenderContext], typing.Any], *, key: str | None = None) -> Callback\n"
          "ui(fn: typing.Callable[[quiltra.widgets.base.WidgetRenderContext, typing.Any], typing.Any], *, key: str | None = None) -> Callback\n"
          "ui(fn: typing.Callable[[typing.Any], typing.Any], *, key: str | None = None) -> Callback\n"
          "ui(fn: typing.Callable[[typing.Any, typing.Any], typing.Any], *, key: str | None = None) -> Callback\n\n"
          "Wrap `fn` to run on the UI thread (inside the frame loop).\nFor type checkers, a lambda of one parameter gets the render context (as on_click does), of\n"
          "two the context and the new value (as a two-parameter on_change does).");
    m.def("bg", [](py::object fn, py::object key) { return core::make_callback(fn, "bg", key); },
          py::arg("fn"), py::kw_only(), py::arg("key") = py::none(),
          "bg(fn: typing.Callable[[], typing.Any], *, key: str | None = None) -> Callback\n"
          "bg(fn: typing.Callable[[quiltra.widgets.base.WidgetRenderContext], typing.Any], *, key: str | None = None) -> Callback\n"
          "bg(fn: typing.Callable[[quiltra.widgets.base.WidgetRenderContext, typing.Any], typing.Any], *, key: str | None = None) -> Callback\n"
          "bg(fn: typing.Callable[[typing.Any], typing.Any], *, key: str | None = None) -> Callback\n"
          "bg(fn: typing.Callable[[typing.Any, typing.Any], typing.Any], *, key: str | None = None) -> Callback\n\n"
          "Wrap `fn` to run on the background worker.\nFor type checkers, a lambda of one parameter gets the render context (as on_click does), of\n"
          "two the context and the new value (as a two-parameter on_change does).");
    m.def("unwrap",
          [](py::object cb) {
              core::Unwrapped u = core::unwrap(cb);
              return py::make_tuple(u.fn, u.thread, u.key);
          },
          py::arg("cb"), "unwrap(cb: CallbackLike) -> tuple[typing.Callable[..., typing.Any], Thread, str | None]\n\nSplit a callback into (function, lane, key).");
    m.attr("__all__") = py::make_tuple("Thread", "Callback", "CallbackLike", "ui", "bg", "unwrap");
}
