// quiltra.core.dispatcher: the coalescing dispatcher with its UI lane and background worker.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quiltra/core/callbacks.hpp"
#include "quiltra/core/dispatcher_core.hpp"

namespace quiltra::core {
namespace py = pybind11;

enum class TaskOutcome { Ok, Failed, Exit };
using TaskMap = CoalescingMap<py::object>;

// How long stop waits for the worker to end.
inline constexpr double kJoinTimeoutS = 1.0;

// What a stop left undone once its join was over: whether the worker was still busy, the key of
// the task it was still running (none when it was between tasks), and the keys of the tasks that
// had not started, in the order they would have run.
struct Undone {
    bool still_busy = false;
    std::optional<std::string> running;
    std::vector<std::string> not_run;
    bool any() const { return running || !not_run.empty(); }
};

// "'a', 'b', ''": keys as Python writes them, so that an empty key shows too.
std::string key_list(const std::vector<std::string>& keys);

class CoalescingDispatcher {
public:
    explicit CoalescingDispatcher(double bg_thread_interval_s);
    ~CoalescingDispatcher();
    CoalescingDispatcher(const CoalescingDispatcher&) = delete;
    CoalescingDispatcher& operator=(const CoalescingDispatcher&) = delete;

    // At interpreter exit (an atexit hook): closes every dispatcher's background lane for good
    // and waits, at most about the stop time-out, until no worker may take the GIL again.
    static void close_all_for_exit();

    // `self` is the Python object that owns this dispatcher (the worker's target is its `_run`).
    void start(py::object self);
    void stop();
    // For a caller that tells of what is left undone itself: the stops made until the matching
    // end_quiet_stops() give no warning, and the last one's report is returned there.
    void begin_quiet_stops();
    Undone end_quiet_stops();
    void submit(Lane lane, py::handle key, py::object fn);
    void drain_ui(py::handle max_tasks);
    // `started_as`: the generation start() made the worker for (else the current one).
    void run_worker(std::optional<std::uint64_t> started_as = std::nullopt);

    py::dict pending(Lane lane) const;
    bool running() const { return lanes_.running(); }
    double min_interval_s() const { return min_interval_s_; }

    py::object thread = py::none();
    py::object stats;
    py::object on_error = py::none();
    py::object on_bg_activity = py::none();

private:
    void add_stat(const char* name, std::size_t n);
    void call_activity_hook_on_worker();
    // Runs one background task and drops it (`task` is stolen); a failure goes to on_error or
    // is reported (once while the task under `key` keeps failing the same way). Exit leaves the
    // exit request set as the error. Plain references only.
    TaskOutcome run_task(PyObject* task, const std::string& key);
    // Keeps an interrupt or exit request raised on the worker (`exc`, stolen) for the UI thread.
    void keep_exit_request(PyObject* exc);
    // Raises, on the UI thread, the exit request the worker kept.
    void raise_kept_exit_request();
    Undone stop_quietly();
    // Takes the GIL back after a wait, or parks the worker for good once the exit has closed.
    void reacquire(PyThreadState* ts, TaskMap& held);

    Lanes<py::object> lanes_;
    // A task submitted again and again under one key (a timer's, a widget's) that fails the
    // same way each time is reported once, per lane, until it runs cleanly.
    ReportFold ui_fold_, bg_fold_;
    double min_interval_s_;
    // The first interrupt or exit request raised on the worker that no drain_ui has raised yet
    // (touched with the GIL held only): the worker goes on, and the UI thread ends its loop.
    py::object bg_exit_;
    // The batch the worker holds, the index of its first task not yet started, and the key of
    // the task it runs (touched with the GIL held only; null while it holds none).
    const std::vector<TaskMap::Entry>* batch_ = nullptr;
    std::size_t batch_next_ = 0;
    const std::string* running_key_ = nullptr;
    // Between begin_quiet_stops and end_quiet_stops (touched with the GIL held only).
    bool quiet_stops_ = false;
    Undone quiet_undone_;
    // Workers that `start` has counted at the exit gate and that have not yet entered `_run`
    // (touched with the GIL held only).
    std::size_t start_tokens_ = 0;
    // Generation of the worker `thread` holds (touched with the GIL held only).
    std::uint64_t thread_gen_ = 0;
};

}  // namespace quiltra::core
