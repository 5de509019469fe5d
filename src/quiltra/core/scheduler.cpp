// quiltra.core.scheduler: frame-driven timers (once / every), ticked by the frame loop.
#include <climits>
#include <deque>
#include <optional>
#include <string>

#include "common/errors.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "common/record.hpp"
#include "quiltra/core/callbacks.hpp"
#include "quiltra/core/scheduler_core.hpp"
#include "quiltra/fence.hpp"

namespace quiltra::core {
namespace {

// One scheduler timer: the TimerState fields that core::tick works on, plus the Python callback
// the timer keeps alive.
struct Timer : TimerState {
    py::object callback;
};

double as_double(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// Saturates instead of raising: 2**70 becomes LLONG_MAX and -2**70 becomes LLONG_MIN.
std::int64_t as_int64_clamped(py::handle v) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    // Only an error other than overflow, such as an object that is not an integer, reaches this
    // test; a plain -1 is a valid value.
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return x;
}

using common::truth;

}  // namespace

class Scheduler {
public:
    explicit Scheduler(py::object dispatcher)
        : dispatcher(std::move(dispatcher)), clock(py::module_::import("time").attr("perf_counter")) {}

    py::object every(py::object self, py::handle interval_s, py::object callback, py::handle catch_up,
                     py::handle max_calls_per_tick) {
        // The interval is converted first, so a non-number interval raises before
        // max_calls_per_tick is checked.
        const double interval = as_double(interval_s);
        common::require_exact(max_calls_per_tick, &PyLong_Type, "max_calls_per_tick");
        Timer t;
        t.interval = interval;
        t.catch_up = truth(catch_up);
        // The count is clamped to 64 bits, then passed through stored_max_calls, whose result is
        // what the timer and the _timers records hold.
        t.max_calls_per_tick = stored_max_calls(as_int64_clamped(max_calls_per_tick));
        return add(self, t, std::move(callback));
    }

    // A non-repeating timer whose interval is the delay; catch_up and max_calls_per_tick keep
    // their TimerState defaults.
    py::object once(py::object self, py::handle delay_s, py::object callback) {
        Timer t;
        t.interval = as_double(delay_s);
        t.repeat = false;
        return add(self, t, std::move(callback));
    }

    // Reached through TimerHandle.cancel(), which passes its _id; the id must be an int before any
    // lookup.
    void cancel_by_id(py::handle timer_id) {
        common::require_exact(timer_id, &PyLong_Type, "timer_id");
        int overflow = 0;
        long long id = PyLong_AsLongLongAndOverflow(timer_id.ptr(), &overflow);
        if (overflow) return;  // no timer has such an id
        core::cancel_by_id(timers_, id);
    }

    void tick() {
        // An action run inside tick that calls tick again raises here instead of walking timers_
        // while it is being walked.
        if (ticking_) throw std::runtime_error("Scheduler.tick is not re-entrant");
        // ticking_ is set while the guard is initialised and cleared by its destructor, on a
        // normal return and when the clock or a callback throws.
        struct Guard {
            bool& flag;
            ~Guard() { flag = false; }
        } guard{ticking_ = true};
        // The clock is read once, so every timer due in this tick is judged against the same now.
        const double now = as_double(clock());
        core::tick(timers_, now, [this](Timer& t) { call(t); });
    }

    // Each timer becomes a record of the given type, built positionally in _Timer's field order;
    // later changes to timers_ leave the returned list as it is.
    py::list timers(py::handle record_type) const {
        py::list out;
        for (const Timer& t : timers_)
            out.append(record_type(t.id, t.interval, t.callback, t.next_t, t.repeat, t.cancelled, t.catch_up,
                                   t.max_calls_per_tick));
        return out;
    }

    // Ids start at 1 and only grow, so this scheduler hands out no id twice.
    std::int64_t next_id = 1;
    py::object on_error = py::none();
    py::object dispatcher;
    // Read once per tick and once per new timer; time.perf_counter unless replaced (tests).
    py::object clock;

private:
    py::object add(py::object self, Timer& t, py::object callback) {
        // The first due time counts from now: a clock of 10.0 and every(0.5) give next_t 10.5.
        t.next_t = as_double(clock()) + t.interval;
        t.id = next_id++;
        t.callback = std::move(callback);
        // The filled-in Timer is stored in timers_; the handle below carries only its id.
        timers_.push_back(t);
        py::object handle_type = py::module_::import("quiltra.core.scheduler").attr("TimerHandle");
        // The handle holds the id and self._cancel_by_id, which is why every() and once() receive
        // the Python self.
        return handle_type(t.id, self.attr("_cancel_by_id"));
    }

    // One call of a timer: run it here, or hand it to the lane of its policy. Its errors go to
    // on_error, or are reported (once while they repeat: a timer failing every 10 ms would
    // flood the console); interrupt and exit requests are never kept from the caller. On a
    // lane the dispatcher reports, folded the same way by the timer's key.
    void call(Timer& t) {
        // A new reference to the callback, kept for the error hook below independently of t.
        py::object cb = t.callback;
        // Reports are folded by the timer id as text, such as "7"; on a lane the dispatcher gets
        // "timer:7" unless the callback carries its own key.
        const std::string source = std::to_string(t.id);
        try {
            Unwrapped u = unwrap(cb);
            py::object key = u.key;
            if (!truth(key)) key = py::str("timer:" + std::to_string(t.id));
            py::object d = dispatcher;
            if (d.is_none()) {
                // Fenced as on the UI lane: what it leaves behind is put back and reported.
                if (std::optional<py::error_already_set> err = fence::Fence().run([&] { u.fn(); })) throw std::move(*err);
            } else {
                // Only a thread of "ui" goes to the UI lane; any other value goes to the
                // background lane.
                const char* submit = u.thread.equal(py::str("ui")) ? "submit_ui" : "submit_bg";
                d.attr(submit)(py::str(key), u.fn);
            }
            // Reached only when the call or submission raised nothing, so after a success the next
            // failure of this timer is reported again.
            fold_.clean(source);
        } catch (py::error_already_set& e) {
            // Read before e is given to hand_to_hook.
            const bool exit = is_exit_request(e);
            hand_to_hook(e, on_error, cb, fold_, source);  // and lets go of an ordinary one
            // A one-shot timer cannot fail again, so its fold entry is dropped rather than kept to
            // mute a later report.
            if (!t.repeat) fold_.clean(source);
            if (exit) throw;
        }
    }

    std::deque<Timer> timers_;
    ReportFold fold_;
    bool ticking_ = false;
};

}  // namespace quiltra::core

QUILTRA_MODULE_INIT(core_scheduler, m) {
    using namespace quiltra;
    using core::Scheduler;
    namespace py = pybind11;

    // The order of these fields matches the positional arguments built in Scheduler::timers.
    std::vector<common::Field> timer_fields = {
        common::Field("id", "int"),
        common::Field("interval", "float"),
        common::Field("callback", "CallbackLike"),
        common::Field("next_t", "float"),
        common::Field("repeat", "bool").def(py::bool_(true)),
        common::Field("cancelled", "bool").def(py::bool_(false)),
        common::Field("catch_up", "bool").def(py::bool_(false)),
        common::Field("max_calls_per_tick", "int").def(py::int_(1)),
    };
    py::object timer_type = common::make_record(m, "_Timer", timer_fields);

    py::dict handle_ns;
    // cancel passes int(self._id) to the stored _cancel, which add() set to the scheduler's bound
    // _cancel_by_id.
    handle_ns["cancel"] = common::method(py::cpp_function(
        [](py::object self) { self.attr("_cancel")(py::int_(self.attr("_id"))); }, py::name("cancel"),
        py::doc("cancel(self) -> None\n\nCancel the timer; cancelling twice, or after its last call, does nothing.")));
    common::make_record(m, "TimerHandle", {common::Field("_id", "int"), common::Field("_cancel", "Callable[[int], None]")},
                        handle_ns, /*frozen=*/true, /*slots=*/false, "Opaque handle of a timer; use cancel().");

    py::class_<Scheduler>(m, "Scheduler", py::dynamic_attr(),
                          "Frame-driven timers: once() after a delay, every() at a fixed rate; tick() runs what is due.")
        .def(py::init<py::object>(), py::kw_only(), py::arg("dispatcher") = py::none(),
             "__init__(self, *, dispatcher: quiltra.core.dispatcher.CoalescingDispatcher | None = None) -> None")
        .def("every",
             [](py::object self, py::handle interval_s, py::object callback, py::handle catch_up,
                py::handle max_calls) {
                 // Bound as a lambda that takes the Python self, so add() can read
                 // self._cancel_by_id for the handle.
                 return self.cast<Scheduler&>().every(self, interval_s, std::move(callback), catch_up, max_calls);
             },
             py::arg("interval_s"), py::arg("callback"), py::kw_only(), py::arg("catch_up") = false,
             py::arg("max_calls_per_tick") = 1, "every(self, interval_s: float, callback: quiltra.core.callbacks.CallbackLike, *, catch_up: bool = False, max_calls_per_tick: int = 1) -> TimerHandle\n\n"
             "Call `callback` every `interval_s` seconds, from the frame loop.\n\n"
             "The rate is fixed: each call moves the due time on by one interval, never to the clock's time.\n"
             "So when ticks stop for a while (the App ticks once a frame: a modal dialog, a long ui() task, a\n"
             "stalled machine) the timer falls behind, and each tick then calls it once until it is due again:\n"
             "after 8 s without frames a 0.1 s timer is called about 80 times, once a frame. With `catch_up`, a\n"
             "tick makes up to `max_calls_per_tick` calls (1 by default, which changes nothing); bound to a\n"
             "dispatcher, as the App's scheduler is, the calls of one tick are submitted under one key and\n"
             "coalesce (a ui() timer's run once; a plain one's may run more than once, when the worker takes its\n"
             "lane between two of them). For one call after a stall, give catch_up=True with a\n"
             "`max_calls_per_tick` larger than any backlog, or let a ui() callback set its own next call with\n"
             "once(), which counts from the time it runs.")
        .def("once",
             [](py::object self, py::handle delay_s, py::object callback) {
                 return self.cast<Scheduler&>().once(self, delay_s, std::move(callback));
             },
             py::arg("delay_s"), py::arg("callback"), "once(self, delay_s: float, callback: quiltra.core.callbacks.CallbackLike) -> TimerHandle\n\nCall `callback` once, `delay_s` seconds from now.")
        .def("tick", &Scheduler::tick, "tick(self) -> None\n\nRun the timers that are due (the App calls it every loop iteration).")
        .def("_cancel_by_id", &Scheduler::cancel_by_id, py::arg("timer_id"))
        .def_readwrite("on_error", &Scheduler::on_error)
        .def_readwrite("_dispatcher", &Scheduler::dispatcher)
        .def_readwrite("_clock", &Scheduler::clock)
        .def_readonly("_next_id", &Scheduler::next_id)
        .def_property_readonly("_timers", [timer_type](const Scheduler& s) { return s.timers(timer_type); });
}
