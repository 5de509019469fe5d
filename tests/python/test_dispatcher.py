import dataclasses
import math
import sys
import threading
import time

import pytest

from quiltra.core.dispatcher import CoalescingDispatcher, DispatchStats


def wait_for(pred, limit=10.0):
    # A safety bound only: the condition is expected long before it.
    end = time.monotonic() + limit
    while not pred():
        if time.monotonic() > end:
            raise AssertionError("condition not reached")
        time.sleep(0.001)


@pytest.fixture
def disp():
    d = CoalescingDispatcher()
    yield d
    d.on_error = None
    d.stop()


@pytest.fixture
def unraisable(monkeypatch):
    """Exceptions reported as unhandled, in order."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
    return seen


def frames_of(exc):
    tb, names = exc.__traceback__, []
    while tb:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


def rec(log, name):
    return lambda: log.append(name)


class StrSub(str):
    pass


# ---- coalescing and order


def test_newest_task_of_a_key_runs_in_the_key_first_place(disp):
    log = []
    disp.submit_ui("a", rec(log, "f1"))
    disp.submit_ui("b", rec(log, "f2"))
    disp.submit_ui("a", rec(log, "f3"))
    assert list(disp._pending_ui) == ["a", "b"]
    disp.drain_ui()
    assert log == ["f3", "f2"]
    assert disp.stats == DispatchStats(bg_executed=0, ui_executed=2)


def test_lanes_are_independent(disp):
    disp.submit_ui("k", rec([], "ui"))
    disp.submit_bg("k", rec([], "bg"))
    assert list(disp._pending_ui) == ["k"] and list(disp._pending_bg) == ["k"]


def test_task_resubmitted_while_its_batch_runs_runs_at_the_next_drain(disp):
    log = []

    def again():
        log.append("a")
        if len(log) == 1:
            disp.submit_ui("a", again)

    disp.submit_ui("a", again)
    disp.drain_ui()
    assert log == ["a"]
    disp.drain_ui()
    assert log == ["a", "a"]


def test_empty_drain_touches_nothing(disp):
    disp.on_error = lambda e: pytest.fail("on_error called")
    disp.drain_ui()
    assert disp.stats == DispatchStats()


def test_keys_with_lone_surrogates_coalesce(disp):
    log = []
    disp.submit_ui("\ud800x", rec(log, 1))
    disp.submit_ui("\ud800x", rec(log, 2))
    assert list(disp._pending_ui) == ["\ud800x"]
    disp.drain_ui()
    assert log == [2]


# ---- the drain bound: the surplus waits for the next drain


@pytest.mark.parametrize(
    "pending, max_tasks, first, second",
    [(1005, 1000, 1000, 5), (3, 0, 1, 1), (3, -7, 1, 1), (3, 2, 2, 1), (2, 10**30, 2, 0)],
)
def test_tasks_over_the_bound_wait_for_the_next_drain(disp, pending, max_tasks, first, second):
    log = []
    for i in range(pending):
        disp.submit_ui(f"k{i}", rec(log, i))
    disp.drain_ui(max_tasks=max_tasks)
    assert log == list(range(first))
    assert disp.stats.ui_executed == first
    disp.drain_ui(max_tasks=max_tasks)
    assert log == list(range(first + second))


def test_leftovers_go_before_tasks_submitted_during_the_drain(disp):
    log = []

    def first():
        log.append("first")
        disp.submit_ui("new", rec(log, "new"))
        disp.submit_ui("left", rec(log, "left-newer"))

    disp.submit_ui("first", first)
    disp.submit_ui("left", rec(log, "left-older"))
    disp.drain_ui(max_tasks=1)
    assert list(disp._pending_ui) == ["left", "new"]
    disp.drain_ui()
    assert log == ["first", "left-newer", "new"]


# ---- argument checks


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda d: d.submit_ui(None, print), "Argument 'key' has incorrect type (expected str, got NoneType)"),
        (lambda d: d.submit_bg(StrSub("k"), print), "Argument 'key' has incorrect type (expected str, got StrSub)"),
        (lambda d: d.submit_bg(1, print), "Argument 'key' has incorrect type (expected str, got int)"),
        (lambda d: d.drain_ui(max_tasks=True), "Argument 'max_tasks' has incorrect type (expected int, got bool)"),
        (lambda d: d.drain_ui(max_tasks=None), "Argument 'max_tasks' has incorrect type (expected int, got NoneType)"),
    ],
)
def test_wrong_types_are_refused_before_anything_happens(disp, call, message):
    calls = []
    disp.on_bg_activity = lambda: calls.append(1)
    disp.submit_ui("keep", print)
    calls.clear()
    with pytest.raises(TypeError) as err:
        call(disp)
    assert str(err.value) == message
    assert calls == []
    assert list(disp._pending_ui) == ["keep"] and disp._pending_bg == {}


@pytest.mark.parametrize("call", [lambda d: d.drain_ui(5), lambda d: d.submit_ui("k"), lambda d: d.start(1)])
def test_bad_calls_raise_type_error(disp, call):
    with pytest.raises(TypeError):
        call(disp)


@pytest.mark.parametrize("value, stored", [(0.05, 0.05), (0, 0.0), (-1, 0.0), (math.nan, 0.0), (3, 3.0)])
def test_interval_is_stored_when_positive(value, stored):
    assert CoalescingDispatcher(bg_thread_interval_s=value)._bg_min_interval_s == stored


def test_interval_must_convert_to_float():
    with pytest.raises(TypeError):
        CoalescingDispatcher(bg_thread_interval_s="0.1")
    with pytest.raises(TypeError):
        CoalescingDispatcher(0.1)


def test_stats_is_a_mutable_record():
    s = DispatchStats()
    s.ui_executed = 3
    assert dataclasses.fields(s)[0].name == "bg_executed"
    assert repr(s) == "DispatchStats(bg_executed=0, ui_executed=3)"


def test_doc():
    assert CoalescingDispatcher.__doc__.startswith("Coalescing task dispatcher with two lanes:")


# ---- UI task failures: reported, never losing the rest of the batch


def boom():
    raise ValueError("boom")


def test_failing_ui_task_goes_to_on_error_and_the_rest_still_run(disp):
    log, errors = [], []
    disp.on_error = errors.append
    for k, fn in [("a", rec(log, "a")), ("b", boom), ("c", rec(log, "c"))]:
        disp.submit_ui(k, fn)
    disp.drain_ui()
    assert log == ["a", "c"]
    assert [str(e) for e in errors] == ["boom"]
    assert disp.stats.ui_executed == 2


def test_failing_ui_task_without_hook_is_reported(disp, unraisable):
    log = []
    disp.submit_ui("b", boom)
    disp.submit_ui("c", rec(log, "c"))
    disp.drain_ui()
    assert log == ["c"]
    assert [type(e) for e in unraisable] == [ValueError]


def test_failing_on_error_is_reported_and_the_rest_still_run(disp, unraisable):
    log = []

    def bad_hook(exc):
        raise RuntimeError("hook")

    disp.on_error = bad_hook
    disp.submit_ui("b", boom)
    disp.submit_ui("c", rec(log, "c"))
    disp.drain_ui()
    assert log == ["c"]
    assert [str(e) for e in unraisable] == ["hook"]


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("with_hook", [True, False])
def test_exit_requests_leave_drain_ui_and_keep_the_rest(disp, exc, with_hook, unraisable):
    log, errors = [], []
    if with_hook:
        disp.on_error = errors.append

    def stop():
        raise exc()

    disp.submit_ui("a", rec(log, "a"))
    disp.submit_ui("b", stop)
    disp.submit_ui("c", rec(log, "c"))
    with pytest.raises(exc):
        disp.drain_ui()
    assert log == ["a"]
    assert [type(e) for e in errors] == ([exc] if with_hook else [])
    assert unraisable == []
    disp.drain_ui()
    assert log == ["a", "c"]


def test_hook_exit_request_replaces_the_task_error(disp):
    def hook(exc):
        raise KeyboardInterrupt

    disp.on_error = hook
    disp.submit_ui("b", boom)
    disp.submit_ui("c", print)
    with pytest.raises(KeyboardInterrupt):
        disp.drain_ui()
    assert list(disp._pending_ui) == ["c"]


# ---- activity hook


def test_activity_hook_fires_per_submission_and_per_background_batch(disp):
    calls = []
    disp.on_bg_activity = lambda: calls.append(threading.current_thread().name)
    gate = threading.Event()
    disp.submit_ui("u", print)
    disp.drain_ui()
    assert calls == ["MainThread"]  # drain_ui never calls it
    disp.submit_bg("x", gate.wait)
    disp.submit_bg("y", print)
    disp.submit_bg("x", gate.wait)
    assert calls == ["MainThread"] * 4
    disp.start()
    gate.set()
    wait_for(lambda: disp.stats.bg_executed == 2)
    wait_for(lambda: len(calls) == 5)
    assert calls[4] == "quiltra-bg"


def test_raising_activity_hook_reaches_the_submitter_after_queueing(disp):
    def hook():
        raise RuntimeError("hook")

    disp.on_bg_activity = hook
    log = []
    with pytest.raises(RuntimeError):
        disp.submit_ui("k", rec(log, 1))
    disp.on_bg_activity = None
    disp.drain_ui()
    assert log == [1]


# ---- the worker


def bg_threads():
    return [t for t in threading.enumerate() if t.name == "quiltra-bg" and t.is_alive()]


def test_worker_is_one_daemon_thread_and_runs_what_was_queued_before_start(disp):
    ran_on = []
    disp.submit_bg("k", lambda: ran_on.append(threading.current_thread()))
    before = len(bg_threads())
    disp.start()
    disp.start()
    assert len(bg_threads()) == before + 1
    assert disp._thread.name == "quiltra-bg" and disp._thread.daemon
    wait_for(lambda: ran_on)
    assert ran_on == [disp._thread]
    assert disp.stats.bg_executed == 1


def test_stop_ends_a_waiting_worker_and_a_later_start_makes_a_new_one(disp):
    disp.start()
    first = disp._thread
    disp.stop()
    assert not first.is_alive()
    assert disp._thread is None and disp._running is False
    log = []
    disp.submit_bg("k", rec(log, 1))  # queued while stopped
    disp.submit_ui("u", rec(log, "u"))
    disp.drain_ui()
    assert log == ["u"]
    disp.start()
    assert disp._thread is not first
    wait_for(lambda: log == ["u", 1])


def test_stop_runs_pending_background_work_and_cuts_the_pacing_short(recwarn):
    d = CoalescingDispatcher(bg_thread_interval_s=600)
    log = []
    d.start()
    d.submit_bg("a", rec(log, "a"))
    wait_for(lambda: log == ["a"])
    # The worker now sleeps out its interval; new work coalesces meanwhile.
    d.submit_bg("b", rec(log, "b-old"))
    d.submit_bg("b", rec(log, "b"))
    time.sleep(0.05)
    assert log == ["a"]
    worker = d._thread
    d.stop()
    assert log == ["a", "b"]
    assert not worker.is_alive()
    assert not [w for w in recwarn if w.category is RuntimeWarning]


def test_stop_while_busy_reports_what_is_not_run():
    d = CoalescingDispatcher()
    gate, started = threading.Event(), threading.Event()
    log = []

    def slow():
        started.set()
        gate.wait(30)

    d.submit_bg("slow", slow)
    d.submit_bg("after", rec(log, "after"))
    d.start()
    started.wait(10)
    d.submit_bg("", rec(log, ""))
    d.submit_bg("later", rec(log, "later"))
    with pytest.warns(RuntimeWarning) as warned:
        d.stop()
    assert [str(w.message) for w in warned] == [
        "quiltra-bg was still busy 1.0 s after stop, running 'slow'; 3 background task(s) not yet run: "
        "'after', '', 'later'"]
    worker_threads = bg_threads()
    gate.set()
    wait_for(lambda: log == ["after", "", "later"])  # the busy worker still finishes its batch, then the rest
    for t in worker_threads:
        t.join(10)
    assert d._pending_bg == {}


def test_stop_from_a_background_task_does_not_wait_for_itself(disp):
    log = []

    def stopper():
        disp.stop()
        log.append("stopped")

    disp.start()
    worker = disp._thread
    disp.submit_bg("s", stopper)
    wait_for(lambda: log == ["stopped"])
    worker.join(10)
    assert not worker.is_alive() and disp._running is False


# start() on one thread while stop() runs on another, or inside a background task: neither call
# fails, and background tasks never run on two workers at once.
@pytest.mark.filterwarnings("ignore:stop left:RuntimeWarning", "ignore:quiltra-bg was still busy:RuntimeWarning")
@pytest.mark.parametrize("stopper", ["another thread", "a background task"])
def test_start_and_stop_racing_never_fail_or_run_two_workers(stopper):
    d = CoalescingDispatcher(bg_thread_interval_s=0)
    lock = threading.Lock()
    running, most, ran, errors = [0], [0], [0], []
    racers = 1 if stopper == "a background task" else 2
    finished = []

    def task():
        with lock:
            running[0] += 1
            most[0] = max(most[0], running[0])
        time.sleep(0.0005)  # widens the window in which a second worker would overlap
        with lock:
            running[0] -= 1
            ran[0] += 1

    def stop_in_task():
        task()
        d.stop()

    def guarded(body):
        def run():
            try:
                body()
            except BaseException as e:  # noqa: BLE001 - reported below
                errors.append(e)
            finally:
                finished.append(body)
        return run

    def starts():
        for _ in range(400):
            d.start()
            time.sleep(0.0002)

    def stops():
        for _ in range(400):
            d.stop()
            time.sleep(0.0002)

    def submits():
        i = 0
        while len(finished) < racers:
            d.submit_bg(f"k{i % 5}", task)
            if stopper == "a background task":
                d.submit_bg("stopper", stop_in_task)
            i += 1
            time.sleep(0)

    threads = [threading.Thread(target=guarded(starts)), threading.Thread(target=submits)]
    if stopper == "another thread":
        threads.append(threading.Thread(target=guarded(stops)))
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not [t for t in threads if t.is_alive()]
    assert errors == []
    assert most[0] == 1 and ran[0] > 0
    # Still a working dispatcher: one worker, which runs what is queued and ends at stop.
    d.stop()
    for t in bg_threads():
        t.join(10)
    log = []
    # The race may leave a stopper task pending, kept for the next start as it should be; a
    # task under its key replaces it in place, so the new worker is not stopped by it.
    d.submit_bg("stopper", rec(log, "stopper"))
    d.start()
    d.submit_bg("last", rec(log, "last"))
    wait_for(lambda: log == ["stopper", "last"])
    wait_for(lambda: not d._pending_bg)
    assert len(bg_threads()) == 1
    d.stop()
    assert bg_threads() == [] and most[0] == 1


def test_stop_from_the_last_task_of_an_older_worker_does_not_wait_for_the_newer_one(recwarn):
    d = CoalescingDispatcher()
    started, go, log = threading.Event(), threading.Event(), []

    def last_task():
        started.set()
        go.wait(30)
        d.stop()            # the newer worker waits for this very task: nothing to join
        log.append("stopped")

    d.submit_bg("t", last_task)
    d.start()
    old = d._thread
    started.wait(10)
    d.submit_bg("after", rec(log, "after"))
    d.stop()                # the task is still running: warned, and the worker left to finish
    d.start()
    assert d._thread is not old
    go.set()
    wait_for(lambda: log == ["stopped", "after"])   # the newer worker runs what is left
    for t in bg_threads():
        t.join(10)
    assert bg_threads() == []
    busy = [str(w.message) for w in recwarn if "still busy" in str(w.message)]
    assert len(busy) == 1, busy


def test_task_submitting_to_its_own_lane_runs_in_a_later_batch(disp):
    batches, log = [], []
    disp.on_bg_activity = lambda: batches.append(list(log))

    def first():
        log.append("first")
        disp.submit_bg("second", rec(log, "second"))

    disp.submit_bg("first", first)
    batches.clear()
    disp.start()
    wait_for(lambda: log == ["first", "second"] and len(batches) >= 3)
    # submission of "second", end of batch 1, end of batch 2
    assert batches[:3] == [["first"], ["first"], ["first", "second"]]


# ---- background failures


def test_failing_background_task_goes_to_on_error_on_the_worker(disp):
    errors, log = [], []
    disp.on_error = lambda e: errors.append((e, threading.current_thread().name))
    disp.submit_bg("a", boom)
    disp.submit_bg("b", rec(log, "b"))
    disp.start()
    wait_for(lambda: log == ["b"])
    assert [(str(e), n) for e, n in errors] == [("boom", "quiltra-bg")]
    assert disp.stats.bg_executed == 1
    disp.submit_bg("c", rec(log, "c"))  # the worker carries on
    wait_for(lambda: log == ["b", "c"])


def test_failing_background_task_without_hook_is_reported(disp, unraisable):
    log = []
    disp.submit_bg("a", boom)
    disp.submit_bg("b", rec(log, "b"))
    disp.start()
    wait_for(lambda: log == ["b"])
    assert [type(e) for e in unraisable] == [ValueError]


# An interrupt or exit request raised on the worker is the application's, not the worker's: the
# worker runs the rest of the batch and what comes later, and the next drain_ui raises it on the
# UI thread (before its UI tasks, which wait for the drain after).
@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("with_hook", [True, False])
def test_exit_request_on_the_worker_is_raised_by_the_next_drain_and_the_worker_goes_on(disp, exc, with_hook,
                                                                                        unraisable):
    errors, log = [], []
    if with_hook:
        disp.on_error = lambda e: errors.append((e, threading.current_thread().name))
    raised = exc("from the worker")

    def leave():
        raise raised

    disp.submit_bg("a", leave)
    disp.submit_bg("b", rec(log, "b"))
    disp.start()
    wait_for(lambda: log == ["b"])
    for i in range(3):             # later work, under the failing key too
        disp.submit_bg("a", rec(log, i))
        wait_for(lambda: log[-1] == i)
    assert disp._running and disp._thread.is_alive()
    assert errors == ([(raised, "quiltra-bg")] if with_hook else [])
    assert unraisable == []
    disp.submit_ui("u", rec(log, "ui"))
    with pytest.raises(exc) as caught:
        disp.drain_ui()
    assert caught.value is raised and "leave" in frames_of(raised)   # where it was raised shows
    assert log[-1] == 2            # the UI task waits for the next drain
    disp.drain_ui()                # raised once
    assert log[-1] == "ui"
    assert disp.stats.bg_executed == 4


def test_the_first_exit_request_is_kept_and_a_hook_s_replaces_the_task_s(disp):
    seen = []

    def hook(e):
        seen.append(e)
        if isinstance(e, ValueError):
            raise KeyboardInterrupt("from the hook")

    def leave():
        raise SystemExit(2)

    disp.on_error = hook
    disp.submit_bg("a", boom)      # its hook's interrupt comes first
    disp.submit_bg("b", leave)
    disp.submit_bg("c", leave)
    disp.start()
    wait_for(lambda: len(seen) == 3)
    with pytest.raises(KeyboardInterrupt, match="from the hook"):
        disp.drain_ui()
    disp.drain_ui()
    assert [type(e) for e in seen] == [ValueError, SystemExit, SystemExit]


def test_exit_request_from_the_activity_hook_on_the_worker_is_raised_by_the_next_drain(disp):
    log = []

    def hook():
        if threading.current_thread().name == "quiltra-bg" and len(log) == 1:
            raise SystemExit(5)

    disp.submit_bg("a", rec(log, "a"))
    disp.on_bg_activity = hook
    disp.start()
    wait_for(lambda: log == ["a"])
    disp.submit_bg("b", rec(log, "b"))   # a later batch: the first one's hook has raised
    wait_for(lambda: log == ["a", "b"])
    with pytest.raises(SystemExit) as caught:
        disp.drain_ui()
    assert caught.value.code == 5


# ---- stress: no deadlock between the lanes' lock and the GIL, nothing newest is lost


# Stops racing with submitters legitimately leave work pending for the next start.
@pytest.mark.filterwarnings("ignore:stop left:RuntimeWarning")
def test_stress_submitters_nested_tasks_drains_and_stop_start():
    import faulthandler

    faulthandler.dump_traceback_later(120, exit=True)
    try:
        d = CoalescingDispatcher(bg_thread_interval_s=0)
        n_threads, per_thread, n_keys = 8, 1500, 23
        last_run = {}
        lock = threading.Lock()
        nested, out_of_order = [], []

        def task(key, value):
            def run():
                with lock:
                    if last_run.get(key, -1) >= value:
                        out_of_order.append((key, value))
                    last_run[key] = value
                if value >= per_thread - n_keys:  # tasks submitting tasks, to both lanes
                    d.submit_bg(f"nested:{key}", lambda: nested.append(key))
                    d.submit_ui(f"nested-ui:{key}", lambda: nested.append(key))
            return run

        def submitter(t):
            for i in range(per_thread):
                key = f"t{t}:{i % n_keys}"
                lane = d.submit_bg if (i % n_keys) % 3 else d.submit_ui  # one lane per key
                lane(key, task(key, i))

        stop_flag = threading.Event()

        def cycler():
            while not stop_flag.is_set():
                d.stop()
                d.start()

        d.start()
        threads = [threading.Thread(target=submitter, args=(t,)) for t in range(n_threads)]
        cyc = threading.Thread(target=cycler)
        for t in threads + [cyc]:
            t.start()
        while any(t.is_alive() for t in threads):
            d.drain_ui()
        stop_flag.set()
        cyc.join()
        for _ in range(3):  # nested work submitted by the last batches of either lane
            while d._pending_ui:
                d.drain_ui()
            d.start()
            wait_for(lambda: not d._pending_bg)
            d.stop()
        assert d._pending_bg == {}
        for t in range(n_threads):
            for k in range(n_keys):
                key = f"t{t}:{k}"
                assert last_run[key] == max(i for i in range(per_thread) if i % n_keys == k), key
        assert nested and out_of_order == []
        assert not [t for t in threading.enumerate() if t.name == "quiltra-bg" and t.is_alive() and t is d._thread]
    finally:
        faulthandler.cancel_dump_traceback_later()


# ---- interpreter exit while the worker is busy: a daemon thread must leave as quietly as a
# plain threading one, whatever its batch is doing at that moment

EXIT_SCRIPTS = {
    "running": """
def spin():
    while True:
        time.sleep(0.001)
d.submit_bg("spin", spin)
d.submit_bg("next", lambda: None)
""",
    "running-python": """
def busy():
    while True:
        sum([i for i in range(200)])
d.submit_bg("busy", busy)
d.submit_bg("next", lambda: [None])
""",
    "pending": """
def spin():
    while True:
        time.sleep(0.001)
d.submit_bg("spin", spin)
for i in range(200):
    d.submit_bg(f"k{i}", lambda: [i])
    d.submit_ui(f"k{i}", lambda: [i])
""",
    "submitting": """
d.on_bg_activity = lambda: [None]
def again(i=0):
    d.submit_bg(f"again{i % 7}", lambda: again(i + 1))
    d.submit_bg(f"other{i % 5}", lambda: [i])
    time.sleep(0.0002)
d.submit_bg("again", again)
""",
    "failing": """
d.on_error = lambda e: [e]
def fail(i=0):
    d.submit_bg("fail", lambda: fail(i + 1))
    d.submit_bg(f"other{i % 5}", lambda: [i])
    raise ValueError(i)
d.submit_bg("fail", fail)
""",
    "failing-unreported": """
import sys
sys.unraisablehook = lambda u: time.sleep(0.0001)
def fail(i=0):
    d.submit_bg("fail", lambda: fail(i + 1))
    raise ValueError(i)
d.submit_bg("fail", fail)
""",
}

EXIT_PRELUDE = """
import time
from quiltra.core.dispatcher import CoalescingDispatcher
d = CoalescingDispatcher(bg_thread_interval_s=0)
d.start()
"""


@pytest.mark.parametrize("body", EXIT_SCRIPTS.values(), ids=EXIT_SCRIPTS.keys())
def test_interpreter_exit_while_the_worker_is_busy(body):
    import os
    import subprocess

    # Each child ends at a different point of the worker's cycle; the fault, when there is
    # one, is a crash or a fatal error of the child in most runs.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    script = EXIT_PRELUDE + body + "time.sleep(0.03)\n"
    children = [subprocess.Popen([sys.executable, "-X", "dev", "-c", script], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for _ in range(12)]
    results = [(c.wait(60), c.communicate()[1]) for c in children]
    assert [rc for rc, _ in results] == [0] * len(children), [err[-800:] for _, err in results if err]
    assert [err for _, err in results if err] == []


def _exit_child(script, cwd, *args):
    import os
    import subprocess

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.Popen([sys.executable, "-X", "dev", "-c", script, *args], env=env, cwd=cwd,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_interpreter_exit_with_failing_tasks_on_a_loaded_machine(tmp_path):
    import os
    import subprocess

    # The fault shows only when the worker loses its CPU at one precise step of taking the GIL
    # back while the interpreter finalises: more busy processes than cores make that happen in
    # some of the runs (about one in a thousand before the fix). Counted by the cores this process
    # may run on, not by the machine's: under an affinity mask the machine's count would bury the
    # children under as many hogs as a machine of that size needs.
    script = EXIT_PRELUDE + EXIT_SCRIPTS["failing"] + "time.sleep(0.03)\n"
    hogs = len(os.sched_getaffinity(0)) + 2
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(hogs)]
    bad = []
    try:
        for _ in range(50):
            children = [_exit_child(script, tmp_path) for _ in range(12)]
            for c in children:
                _, err = c.communicate(timeout=120)
                if c.returncode != 0 or err:
                    bad.append((c.returncode, err[-800:]))
    finally:
        for b in busy:
            b.kill()
            b.wait()
    assert bad == []


def test_interpreter_exit_lets_the_running_task_finish_and_starts_no_other(tmp_path):
    # The exit closes the dispatcher: the task under way finishes, what it submits stays unrun,
    # and a stop made later at exit (an atexit hook registered before the import runs after the
    # dispatcher's own) has no worker left to wait for.
    script = """
import atexit, pathlib, sys, threading, time
atexit.register(lambda: d.stop())
from quiltra.core.dispatcher import CoalescingDispatcher
out = pathlib.Path(sys.argv[1])
d = CoalescingDispatcher(bg_thread_interval_s=0)
started = threading.Event()
def task():
    started.set()
    while d._running:
        time.sleep(0.001)
    (out / "finished").write_text("")
    d.submit_bg("after", lambda: (out / "after").write_text(""))
d.submit_bg("task", task)
d.start()
started.wait()
"""
    child = _exit_child(script, tmp_path, str(tmp_path))
    _, err = child.communicate(timeout=60)
    assert (child.returncode, err) == (0, "")
    assert (tmp_path / "finished").exists()
    assert not (tmp_path / "after").exists()
