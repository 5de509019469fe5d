// quiltra.core.dispatcher
//
// [SECTION] Keys and small helpers
// [SECTION] Submission, start and stop
// [SECTION] UI lane
// [SECTION] Worker
// [SECTION] Module
//
// Lock discipline: the lanes' mutex is taken with or without the GIL, but the GIL is never
// taken while the mutex is held, and nothing under the mutex touches a Python object beyond
// moving it. The worker releases the GIL around every wait.
//
// Interpreter exit: finalisation frees the thread state of every daemon thread at once, and a
// daemon thread that is just then taking the GIL back reads its freed state. So an atexit hook
// closes every dispatcher and waits, bounded, until each worker has left Python for good: once
// closed, a worker never takes the GIL back after a wait and never returns into Python; it gives
// up the GIL and parks until the process ends (see ExitGate).
//
// A worker still inside a long task when that wait ends is ended by CPython, like any daemon
// thread that wants the GIL back after finalisation has begun, by a forced unwind from wherever
// it waits, deep inside whatever Python code it runs. That unwind must not release a Python
// object (the thread no longer holds the GIL), so while the worker runs Python code it holds its
// references as plain pointers, and what its C++ owners still hold is let go of (leaked) before
// the unwind goes on.
#include "quiltra/core/dispatcher.hpp"

#include <cxxabi.h>

#include <chrono>
#include <climits>
#include <optional>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "common/record.hpp"
#include "quiltra/core/callbacks.hpp"
#include "quiltra/fence.hpp"
#include "quiltra/fenced_call.hpp"

namespace quiltra::core {
namespace {

// [SECTION] Keys and small helpers

using Map = TaskMap;
using Entry = Map::Entry;

constexpr auto kWorkerPoll = std::chrono::milliseconds(200);

// Keys are compared by their code points; lone surrogates are legal in a str and must survive.
std::string key_bytes(py::handle key) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(key.ptr(), &size)) return std::string(utf8, size);
    PyErr_Clear();
    py::object b = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(key.ptr(), "utf-8", "surrogatepass"));
    if (!b) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(b.ptr()), PyBytes_GET_SIZE(b.ptr()));
}

py::str key_text(const std::string& bytes) {
    PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), (Py_ssize_t)bytes.size(), "surrogatepass");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Process-wide and never destroyed: parked workers outlive every static of the library.
ExitGate& exit_gate() {
    static ExitGate* gate = new ExitGate;
    return *gate;
}

// Every live dispatcher, for the exit hook; touched with the GIL held only.
std::vector<CoalescingDispatcher*>& live_dispatchers() {
    static auto* live = new std::vector<CoalescingDispatcher*>;
    return *live;
}

// The worker's end once the exit has closed the gate: it never takes the GIL back or touches its
// thread state again, and sleeps until the process ends. What it still holds is never released.
[[noreturn]] void park_released() {
    exit_gate().leave();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

[[noreturn]] void park() {
    PyEval_SaveThread();
    park_released();
}

// The dispatcher whose worker runs on this thread, if any.
thread_local CoalescingDispatcher* worker_of = nullptr;

// A worker counted at the gate leaves it when `_run` returns or unwinds (a parked one never does).
struct GateSlot {
    GateSlot() = default;
    GateSlot(const GateSlot&) = delete;
    GateSlot& operator=(const GateSlot&) = delete;
    ~GateSlot() { exit_gate().leave(); }
};

// Takes the GIL back after a wait. A thread that the interpreter is tearing down is ended here
// by a forced unwind; the tasks it holds can no longer be released safely, so they are leaked.
void restore_gil(PyThreadState* ts, Map& held) {
    try {
        PyEval_RestoreThread(ts);
    } catch (abi::__forced_unwind&) {
        for (Entry& e : held.entries()) e.second.release();
        throw;
    }
}

// Lets go of the tasks of `entries` from `from` on without releasing them.
void leak_from(std::vector<Entry>& entries, std::size_t from) {
    for (std::size_t i = from; i < entries.size(); ++i) entries[i].second.release();
}

// The error indicator taken out as one (normalized) exception with its traceback, and put back.
PyObject* take_error() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) {
        PyException_SetTraceback(value, tb);
        Py_DECREF(tb);
    }
    Py_XDECREF(type);
    return value;
#endif
}

void put_error(PyObject* exc) {  // steals `exc`
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyErr_Restore(Py_NewRef((PyObject*)Py_TYPE(exc)), exc, PyException_GetTraceback(exc));
#endif
}

// Interrupts and exit requests (anything outside the `Exception` family) are never swallowed.
bool is_exit_request(PyObject* exc) { return !PyErr_GivenExceptionMatches(exc, PyExc_Exception); }

// Reports the exception `exc` (stolen) as unhandled in `where`, as report_unhandled does.
void write_unraisable(PyObject* exc, PyObject* where) {
    fence::quietly([&] {  // the report is the application's code too (its text, the hook)
        put_error(exc);
        PyErr_WriteUnraisable(where);
    });
}

std::vector<Entry> rest_of(std::vector<Entry>& entries, std::size_t from) {
    std::vector<Entry> rest;
    rest.reserve(entries.size() - from);
    for (std::size_t i = from; i < entries.size(); ++i) rest.push_back(std::move(entries[i]));
    return rest;
}

}  // namespace

CoalescingDispatcher::CoalescingDispatcher(double bg_thread_interval_s)
    : min_interval_s_(normalized_interval(bg_thread_interval_s)) {
    stats = py::module_::import("quiltra.core.dispatcher").attr("DispatchStats")();
    if (exit_gate().closed()) lanes_.close();
    live_dispatchers().push_back(this);
}

CoalescingDispatcher::~CoalescingDispatcher() {
    std::vector<CoalescingDispatcher*>& live = live_dispatchers();
    for (auto it = live.begin(); it != live.end(); ++it) {
        if (*it == this) {
            live.erase(it);
            break;
        }
    }
}

void CoalescingDispatcher::close_all_for_exit() {
    ExitGate& gate = exit_gate();
    gate.close();
    for (CoalescingDispatcher* d : live_dispatchers()) d->lanes_.close();
    const auto deadline = ExitGate::Clock::now() + std::chrono::duration_cast<ExitGate::Clock::duration>(
                                                       std::chrono::duration<double>(kJoinTimeoutS));
    py::gil_scoped_release nogil;  // the workers finish their tasks meanwhile
    gate.wait_quiet(deadline);
}

void CoalescingDispatcher::add_stat(const char* name, std::size_t n) {
    if (n == 0) return;
    py::object s = stats;
    py::object cur = s.attr(name);
    s.attr(name) = cur + py::int_(n);
}

// [SECTION] Submission, start and stop

void CoalescingDispatcher::submit(Lane lane, py::handle key, py::object fn) {
    common::require_exact(key, &PyUnicode_Type, "key");
    std::optional<py::object> replaced = lanes_.submit(lane, key_bytes(key), std::move(fn));
    // Dropped here, after the mutex: its finalizer may submit again. Both it and the hook may
    // run Python code on the worker, so neither is released by a destructor (see the top).
    if (replaced) Py_XDECREF(replaced->release().ptr());
    PyObject* hook = on_bg_activity.ptr();
    if (hook == Py_None) return;
    py::object held = py::reinterpret_borrow<py::object>(hook);
    // Submitted in a frame, from inside a widget and whatever scopes are open around it: an
    // application's own hook stands in a fence there, its errors still the submitter's.
    fence::call_in_frame([&] { common::steal_or_throw(PyObject_CallNoArgs(held.ptr())); });
}

void CoalescingDispatcher::start(py::object self) {
    // The thread is made after the mutex is released: its bootstrap needs the GIL, and the GIL
    // is never awaited under the mutex.
    std::optional<std::uint64_t> gen = lanes_.start([](std::uint64_t) {});
    if (!gen) return;
    // Counted from here, so that an exit right after start also waits for the new thread.
    exit_gate().enter();
    ++start_tokens_;
    py::object t;
    try {
        py::object threading = py::module_::import("threading");
        t = threading.attr("Thread")(py::arg("target") = self.attr("_run"), py::arg("args") = py::make_tuple(*gen),
                                     py::arg("name") = "quiltra-bg", py::arg("daemon") = true);
        t.attr("start")();
    } catch (...) {
        if (start_tokens_ > 0) {  // else the thread did start and holds its count itself
            --start_tokens_;
            exit_gate().leave();
        }
        lanes_.worker_gone(*gen);  // a later start tries again
        throw;
    }
    // Published only once started, so that a stop on another thread never joins a thread that
    // has not started; a start that lost a race to a newer one leaves that one's thread in place.
    if (*gen >= thread_gen_) {
        thread = t;
        thread_gen_ = *gen;
    }
}

std::string key_list(const std::vector<std::string>& keys) {
    std::string out;
    for (const std::string& k : keys) {
        if (!out.empty()) out += ", ";
        out += py::repr(key_text(k)).cast<std::string>();
    }
    return out;
}

Undone CoalescingDispatcher::stop_quietly() {
    lanes_.stop();
    Undone undone;
    py::object t = thread;
    if (t.is_none()) return undone;
    // A start on another thread while this one waits publishes its own thread, which stays.
    auto forget = [&] {
        if (thread.is(t)) thread = py::none();
    };
    if (exit_gate().closed()) {  // the worker is parked or parks at its next step: nothing to join
        forget();
        return undone;
    }
    // Called from a task on a worker of this dispatcher (also an older one still running its last
    // batch, which a newer worker waits for): joining would only wait for ourselves.
    bool on_worker = worker_of == this || py::module_::import("threading").attr("current_thread")().is(t);
    bool still_busy = false;
    if (!on_worker) {
        t.attr("join")(kJoinTimeoutS);
        still_busy = t.attr("is_alive")().cast<bool>();
    }
    forget();
    if (on_worker) return undone;  // the worker finishes its batch and ends at its next test
    // The worker touches what it holds only with the GIL, which this thread holds now.
    undone.still_busy = still_busy;
    if (still_busy) {
        if (running_key_) undone.running = *running_key_;
        if (batch_)
            for (std::size_t i = batch_next_; i < batch_->size(); ++i) undone.not_run.push_back((*batch_)[i].first);
    }
    lanes_.visit(Lane::Bg, [&](const Entry& e) { undone.not_run.push_back(e.first); });
    return undone;
}

void CoalescingDispatcher::begin_quiet_stops() {
    quiet_stops_ = true;
    quiet_undone_ = Undone();
}

Undone CoalescingDispatcher::end_quiet_stops() {
    quiet_stops_ = false;
    return std::exchange(quiet_undone_, Undone());
}

void CoalescingDispatcher::stop() {
    Undone undone = stop_quietly();
    if (quiet_stops_) {
        quiet_undone_ = std::move(undone);
        return;
    }
    if (undone.not_run.empty()) return;
    const std::string count = std::to_string(undone.not_run.size());
    std::string msg;
    if (undone.still_busy) {
        char head[64];
        std::snprintf(head, sizeof head, "quiltra-bg was still busy %.1f s after stop", kJoinTimeoutS);
        msg = head;
        if (undone.running) msg += ", running " + key_list({*undone.running});
        msg += "; " + count + " background task(s) not yet run: ";
    } else {
        msg = "stop left " + count + " background task(s) pending until the next start: ";
    }
    msg += key_list(undone.not_run);
    // warnings.showwarning may be the application's: it runs fenced.
    fence::call_on_ui_thread([&] {
        if (PyErr_WarnEx(PyExc_RuntimeWarning, msg.c_str(), 1) < 0) throw py::error_already_set();
    });
}

// [SECTION] UI lane

void CoalescingDispatcher::drain_ui(py::handle max_tasks_obj) {
    common::require_exact(max_tasks_obj, &PyLong_Type, "max_tasks");
    int overflow = 0;
    long long max_tasks = PyLong_AsLongLongAndOverflow(max_tasks_obj.ptr(), &overflow);
    if (overflow) max_tasks = overflow > 0 ? LLONG_MAX : LLONG_MIN;
    raise_kept_exit_request();  // before any UI task, which stays for the next drain

    Map batch = lanes_.take(Lane::Ui);
    if (batch.empty()) return;
    std::vector<Entry>& entries = batch.entries();
    std::size_t next = 0, ok = 0;
    long long count = 0;
    // Whatever the batch did not run goes back in front of the lane, for the next drain.
    auto put_back = [&] {
        std::vector<py::object> displaced;
        lanes_.put_back_front(Lane::Ui, rest_of(entries, next), displaced);
    };
    try {
        while (next < entries.size()) {
            const std::string& key = entries[next].first;
            py::object task = std::move(entries[next].second);
            ++next;
            try {
                // What the task leaves behind or changes (in Dear ImGui, ImPlot, imnodes, the
                // current contexts) is put back after it and reported against it, like its errors.
                if (std::optional<py::error_already_set> err = fence::Fence().run([&] { task(); })) throw std::move(*err);
                ++ok;
                ui_fold_.clean(key);
            } catch (py::error_already_set& e) {
                const bool exit = is_exit_request(e);
                hand_to_hook(e, on_error, task, ui_fold_, key);  // and lets go of an ordinary one
                if (exit) throw;
            }
            if (++count >= max_tasks) break;
        }
    } catch (...) {
        put_back();
        add_stat("ui_executed", ok);
        throw;
    }
    put_back();
    add_stat("ui_executed", ok);
}

py::dict CoalescingDispatcher::pending(Lane lane) const {
    std::vector<std::pair<std::string, py::object>> copy;
    lanes_.visit(lane, [&](const Entry& e) { copy.emplace_back(e.first, e.second); });
    py::dict out;
    for (auto& kv : copy) out[key_text(kv.first)] = kv.second;
    return out;
}

// [SECTION] Worker

void CoalescingDispatcher::call_activity_hook_on_worker() {
    PyObject* hook = on_bg_activity.ptr();
    if (hook == Py_None) return;
    Py_INCREF(hook);
    PyObject* r = PyObject_CallNoArgs(hook);
    if (r) {
        Py_DECREF(r);
        Py_DECREF(hook);
        return;
    }
    PyObject* exc = take_error();
    if (is_exit_request(exc)) {
        keep_exit_request(exc);
    } else {
        write_unraisable(exc, hook);
    }
    Py_DECREF(hook);
}

// An exit request on the worker is the application's wish to end, not the worker's: the worker
// goes on running what is submitted, and the next drain_ui raises it on the UI thread, where it
// ends the frame loop as a UI task's would.
void CoalescingDispatcher::keep_exit_request(PyObject* exc) {
    if (bg_exit_) {
        Py_DECREF(exc);  // the first one is raised; the hook, when set, has seen each
        return;
    }
    bg_exit_ = py::reinterpret_steal<py::object>(exc);
}

void CoalescingDispatcher::raise_kept_exit_request() {
    if (!bg_exit_) return;
    put_error(bg_exit_.release().ptr());
    throw py::error_already_set();
}

TaskOutcome CoalescingDispatcher::run_task(PyObject* task, const std::string& key) {
    PyObject* r = PyObject_CallNoArgs(task);
    if (r) {
        Py_DECREF(r);
        Py_DECREF(task);
        bg_fold_.clean(key);
        return TaskOutcome::Ok;
    }
    // To on_error, or reported against the task. An exit request is left set for the UI thread:
    // the task's own, or one the hook raised in its place (as drain_ui lets the hook's leave).
    PyObject* exc = take_error();
    bool exit_request = is_exit_request(exc);
    PyObject* hook = on_error.ptr();
    if (hook != Py_None) {
        Py_INCREF(hook);
        PyObject* hr = PyObject_CallOneArg(hook, exc);
        if (hr) {
            Py_DECREF(hr);
        } else {
            PyObject* hook_exc = take_error();
            if (is_exit_request(hook_exc)) {
                exit_request = true;
                Py_SETREF(exc, hook_exc);
            } else {
                write_unraisable(hook_exc, hook);
            }
        }
        Py_DECREF(hook);
    } else if (!exit_request && bg_fold_.first(key, exc)) {
        write_unraisable(Py_NewRef(exc), task);
    }
    Py_DECREF(task);
    if (!exit_request) {
        Py_DECREF(exc);
        return TaskOutcome::Failed;
    }
    put_error(exc);
    return TaskOutcome::Exit;
}

void CoalescingDispatcher::reacquire(PyThreadState* ts, Map& held) {
    ExitGate& gate = exit_gate();
    if (!gate.begin_restore()) park_released();
    try {
        restore_gil(ts, held);
    } catch (...) {
        gate.end_restore();
        throw;
    }
    gate.end_restore();
    if (gate.closed()) park();
}

void CoalescingDispatcher::run_worker(std::optional<std::uint64_t> started_as) {
    ExitGate& gate = exit_gate();
    if (start_tokens_ > 0)
        --start_tokens_;
    else
        gate.enter();
    GateSlot slot;
    if (gate.closed()) park();
    // The generation `start` made this worker for: a stop and a newer start may already have
    // come in between, and then this worker ends at its first wait.
    const std::uint64_t gen = started_as ? *started_as : lanes_.generation();
    // However the worker ends, the batch it holds is done, and a newer worker may go on.
    struct BatchHold {
        Lanes<py::object>& lanes;
        std::uint64_t gen;
        ~BatchHold() { lanes.batch_done(gen); }
    } hold{lanes_, gen};
    struct OnWorker {
        explicit OnWorker(CoalescingDispatcher* d) { worker_of = d; }
        ~OnWorker() { worker_of = nullptr; }
    } on_worker(this);
    for (;;) {
        const double t0 = seconds_now();
        Map batch;
        PyThreadState* ts = PyEval_SaveThread();
        WorkerStep step;
        try {
            step = lanes_.wait_for_work(gen, batch, kWorkerPoll);
        } catch (...) {
            reacquire(ts, batch);
            throw;
        }
        reacquire(ts, batch);
        if (step == WorkerStep::Exit) return;

        std::vector<Entry>& entries = batch.entries();
        std::size_t next = 0, ok = 0;
        // What this worker holds, for a stop whose join times out to name. Let go of however the
        // batch ends (on a forced unwind without the GIL, but then the exit has closed the gate
        // and no stop looks).
        struct Held {
            CoalescingDispatcher& d;
            ~Held() {
                d.batch_ = nullptr;
                d.running_key_ = nullptr;
            }
        } held{*this};
        batch_ = &entries;
        batch_next_ = 0;
        try {
            while (next < entries.size()) {
                PyObject* task = entries[next].second.release().ptr();
                const std::string& key = entries[next].first;
                batch_next_ = ++next;
                running_key_ = &key;
                const TaskOutcome outcome = run_task(task, key);
                running_key_ = nullptr;
                if (outcome == TaskOutcome::Exit) keep_exit_request(take_error());
                if (gate.closed()) park();  // the rest of the batch stays unrun
                if (outcome == TaskOutcome::Ok) ++ok;
            }
            add_stat("bg_executed", ok);
            call_activity_hook_on_worker();
        } catch (abi::__forced_unwind&) {
            leak_from(entries, next);
            throw;
        }
        if (step == WorkerStep::Final) {
            if (gate.closed()) park();
            return;
        }

        const double remaining = pacing_remaining(min_interval_s_, t0, seconds_now());
        if (remaining > 0.0) {
            auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(remaining));
            Map none;
            ts = PyEval_SaveThread();
            lanes_.pace_until(gen, deadline);
            reacquire(ts, none);
        }
    }
}

}  // namespace quiltra::core

// [SECTION] Module

namespace {
const char* const kDispatcherDoc =
    "Coalescing task dispatcher with two lanes:\n"
    "\n"
    "- UI lane: tasks run in drain_ui(), on the thread that calls it (the UI thread).\n"
    "- Background lane: tasks run on one worker thread, \"quiltra-bg\".\n"
    "\n"
    "Each lane maps a coalescing key to its pending task: submitting under a key that is still\n"
    "pending replaces the task (newest wins). The worker takes its tasks in batches and is\n"
    "lightly rate-limited per batch (bg_thread_interval_s).";
}  // namespace

QUILTRA_MODULE_INIT(core_dispatcher, m) {
    using namespace quiltra;
    using core::CoalescingDispatcher;
    using core::Lane;
    namespace py = pybind11;

    std::vector<common::Field> fields = {
        common::Field("bg_executed", "int").def(py::int_(0)),
        common::Field("ui_executed", "int").def(py::int_(0)),
    };
    common::make_record(m, "DispatchStats", fields, py::dict(), false, false,
                        "How many tasks the dispatcher has run on the background worker and on the UI thread.");

    // Before finalisation begins, the workers leave Python for good (see dispatcher.cpp). A new
    // interpreter in the same process opens the gate again.
    core::exit_gate().reopen();
    py::module_::import("atexit").attr("register")(py::cpp_function(&CoalescingDispatcher::close_all_for_exit));

    py::class_<CoalescingDispatcher>(m, "CoalescingDispatcher", py::dynamic_attr(), kDispatcherDoc)
        .def(py::init([](py::handle interval) {
                 double v = PyFloat_AsDouble(interval.ptr());
                 if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                 return new CoalescingDispatcher(v);
             }),
             py::kw_only(), py::arg("bg_thread_interval_s") = 0.002)
        .def("start", [](py::object self) { self.cast<CoalescingDispatcher&>().start(self); }, "start(self) -> None\n\nStart the background worker thread.")
        .def("stop", &CoalescingDispatcher::stop, "stop(self) -> None\n\n"
             "Stop the worker: background tasks still pending run as its final batch; it is joined for at\n"
             "most 1 s, and what has not run by then waits for a later start() (a RuntimeWarning names their\n"
             "keys, and the key of the task still running).")
        .def("submit_bg",
             [](CoalescingDispatcher& d, py::handle key, py::object fn) { d.submit(Lane::Bg, key, std::move(fn)); },
             py::arg("key"), py::arg("fn"), "submit_bg(self, key: str, fn: typing.Callable[[], typing.Any]) -> None\n\nQueue `fn` for the worker; a pending task under the same key is replaced.")
        .def("submit_ui",
             [](CoalescingDispatcher& d, py::handle key, py::object fn) { d.submit(Lane::Ui, key, std::move(fn)); },
             py::arg("key"), py::arg("fn"), "submit_ui(self, key: str, fn: typing.Callable[[], typing.Any]) -> None\n\n"
             "Queue `fn` for the next drain_ui on the UI thread; a pending task under the same key is replaced.\n"
             "Safe from any thread: code on a thread of the application's own uses the App's, app._dispatcher.")
        .def("drain_ui", &CoalescingDispatcher::drain_ui, py::kw_only(), py::arg("max_tasks") = 1000, "drain_ui(self, *, max_tasks: int = 1000) -> None\n\nRun queued UI tasks (the App does at the start of every frame). An interrupt or exit request that\na background task raised (the worker goes on) is raised here first, on the UI thread.")
        .def("_run", [](CoalescingDispatcher& d, py::object gen) {
            d.run_worker(gen.is_none() ? std::nullopt : std::optional<std::uint64_t>(gen.cast<std::uint64_t>()));
        }, py::arg("gen") = py::none())
        .def_readwrite("stats", &CoalescingDispatcher::stats)
        .def_readwrite("on_error", &CoalescingDispatcher::on_error)
        .def_readwrite("on_bg_activity", &CoalescingDispatcher::on_bg_activity)
        .def_readonly("_thread", &CoalescingDispatcher::thread)
        .def_property_readonly("_running", &CoalescingDispatcher::running)
        .def_property_readonly("_bg_min_interval_s", &CoalescingDispatcher::min_interval_s)
        .def_property_readonly("_pending_bg", [](const CoalescingDispatcher& d) { return d.pending(Lane::Bg); })
        .def_property_readonly("_pending_ui", [](const CoalescingDispatcher& d) { return d.pending(Lane::Ui); });
}
