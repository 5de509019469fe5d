import dataclasses
import sys
import time

import pytest

from quiltra.core.callbacks import bg, ui
from quiltra.core.dispatcher import CoalescingDispatcher
from quiltra.core.scheduler import Scheduler, TimerHandle


class Clock:
    def __init__(self, t=100.0):
        self.t = t

    def __call__(self):
        return self.t


@pytest.fixture
def clock():
    return Clock()


@pytest.fixture
def sched(clock):
    s = Scheduler()
    s._clock = clock
    return s


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
    return seen


def counter():
    calls = []
    return calls, lambda: calls.append(1)


def test_default_clock_is_perf_counter():
    s = Scheduler()
    assert s._clock is time.perf_counter
    before = time.perf_counter()
    s.once(0.0, print)
    assert before <= s._timers[0].next_t <= time.perf_counter()


def test_ids_are_shared_and_never_reused(sched):
    h1 = sched.every(1.0, print)
    h2 = sched.once(1.0, print)
    assert (h1._id, h2._id) == (1, 2)
    h1.cancel()
    sched.tick()
    assert sched.once(1.0, print)._id == 3
    assert [t.id for t in sched._timers] == [2, 3]


def test_timer_record_fields(sched, clock):
    sched.every(0.5, print, catch_up=1, max_calls_per_tick=4)
    t = sched._timers[0]
    assert dataclasses.is_dataclass(t)
    assert (t.id, t.interval, t.callback, t.next_t, t.repeat, t.cancelled, t.catch_up, t.max_calls_per_tick) == (
        1, 0.5, print, clock.t + 0.5, True, False, True, 4)


@pytest.mark.parametrize(
    "catch_up, max_calls, per_tick, next_after_first",
    [(False, 1, [1, 1, 1, 1, 0], 2.0), (True, 3, [3, 1, 0, 0, 0], 4.0), (True, 10, [4, 0, 0, 0, 0], 5.0)],
)
def test_late_timer_keeps_its_phase(sched, clock, catch_up, max_calls, per_tick, next_after_first):
    T = clock.t
    calls, fn = counter()
    sched.every(1.0, fn, catch_up=catch_up, max_calls_per_tick=max_calls)
    seen = []
    for i, dt in enumerate([4.5, 4.52, 4.54, 4.56, 4.58]):
        clock.t = T + dt
        before = len(calls)
        sched.tick()
        seen.append(len(calls) - before)
        if i == 0:
            assert sched._timers[0].next_t == pytest.approx(T + next_after_first)
    assert seen == per_tick
    assert sched._timers[0].next_t == pytest.approx(T + 5)


def test_timer_due_exactly_now_is_called(sched, clock):
    calls, fn = counter()
    sched.once(0.25, fn)
    clock.t += 0.25
    sched.tick()
    assert calls == [1]


@pytest.mark.parametrize("catch_up, max_calls, per_tick", [(False, 1, 1), (True, 3, 3)])
def test_zero_interval_is_due_every_tick(sched, catch_up, max_calls, per_tick):
    calls, fn = counter()
    sched.every(0, fn, catch_up=catch_up, max_calls_per_tick=max_calls)
    for _ in range(3):
        sched.tick()
    assert len(calls) == 3 * per_tick


@pytest.mark.parametrize("given, stored", [(0, 1), (-5, 1), (1, 1), (7, 7), (10**40, sys.maxsize)])
def test_max_calls_below_one_counts_as_one(sched, given, stored):
    sched.every(1.0, print, max_calls_per_tick=given)
    assert sched._timers[0].max_calls_per_tick == stored


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.every(1.0, print, max_calls_per_tick=True),
         "Argument 'max_calls_per_tick' has incorrect type (expected int, got bool)"),
        (lambda s: s.every(1.0, print, max_calls_per_tick=2.0),
         "Argument 'max_calls_per_tick' has incorrect type (expected int, got float)"),
        (lambda s: s._cancel_by_id(True), "Argument 'timer_id' has incorrect type (expected int, got bool)"),
        (lambda s: s._cancel_by_id(None), "Argument 'timer_id' has incorrect type (expected int, got NoneType)"),
    ],
)
def test_exact_int_arguments(sched, call, message):
    with pytest.raises(TypeError) as err:
        call(sched)
    assert str(err.value) == message
    assert sched._timers == [] and sched._next_id == 1


@pytest.mark.parametrize("make", [lambda s: s.every("1", print), lambda s: s.once(None, print),
                                  lambda s: s.every(1.0), lambda s: s.once(1.0, print, catch_up=True)])
def test_bad_calls_create_no_timer(sched, make):
    with pytest.raises(TypeError):
        make(sched)
    assert sched._timers == [] and sched._next_id == 1


def test_cancel_before_due_never_calls(sched, clock):
    calls, fn = counter()
    h = sched.every(1.0, fn)
    h.cancel()
    assert sched._timers[0].cancelled
    clock.t += 5
    sched.tick()
    assert calls == [] and sched._timers == []


def test_one_shot_runs_once_and_late_cancels_do_nothing(sched, clock):
    calls, fn = counter()
    h = sched.once(1.0, fn)
    assert isinstance(h, TimerHandle)
    clock.t += 2
    sched.tick()
    sched.tick()
    assert calls == [1] and sched._timers == []
    h.cancel()
    h.cancel()


def test_handle_is_frozen(sched):
    h = sched.once(1.0, print)
    with pytest.raises(dataclasses.FrozenInstanceError):
        h._id = 5


def test_cancel_from_own_call_ends_the_turn(sched):
    calls = []
    handle = None

    def fn():
        calls.append(1)
        handle.cancel()

    handle = sched.every(0, fn, catch_up=True, max_calls_per_tick=5)
    sched.tick()
    assert calls == [1] and sched._timers == []


# ---- failures


def test_errors_without_hook_are_reported_and_the_schedule_goes_on(sched, clock, unraisable):
    def boom():
        raise ValueError("boom")

    sched.every(1.0, boom)
    sched.once(1.0, boom)
    calls, fn = counter()
    sched.every(1.0, fn)
    clock.t += 1
    sched.tick()
    assert [str(e) for e in unraisable] == ["boom", "boom"]
    assert calls == [1]
    assert [t.id for t in sched._timers] == [1, 3]
    assert sched._timers[0].next_t == clock.t + 1


def test_a_timer_run_in_place_is_fenced(sched, clock, unraisable):
    # Without a dispatcher a timer runs inside tick(), fenced as on the UI lane: what it changes
    # in Dear ImGui goes back, and its report is folded while it repeats.
    imgui = pytest.importorskip("imgui")
    before = imgui.GetCurrentContext()
    ctx = imgui.CreateContext()
    imgui.SetCurrentContext(ctx)
    try:
        def spoil():
            imgui.GetStyle().Alpha = float("nan")
            imgui.GetIO().FontGlobalScale = 0.0
        sched.every(1.0, spoil)
        for _ in range(3):
            clock.t += 1
            sched.tick()
            assert (imgui.GetStyle().Alpha, imgui.GetIO().FontGlobalScale) == (1.0, 1.0)
        assert [str(e) for e in unraisable] == ["left GetStyle().Alpha, GetIO().FontGlobalScale changed"]
    finally:
        imgui.DestroyContext(ctx)
        imgui.SetCurrentContext(before)


def test_error_goes_to_on_error_and_a_failing_hook_is_reported(sched, clock, unraisable):
    got = []

    def hook(exc):
        got.append(exc)
        raise RuntimeError("hook")

    sched.on_error = hook
    sched.once(0, 42)  # not callable
    calls, fn = counter()
    sched.once(0, fn)
    sched.tick()
    assert [type(e) for e in got] == [TypeError]
    assert [str(e) for e in unraisable] == ["hook"]
    assert calls == [1] and sched._timers == []


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("hooked", [True, False])
def test_exit_requests_leave_tick(sched, exc, hooked):
    got = []
    if hooked:
        sched.on_error = got.append

    def leave():
        raise exc()

    calls, fn = counter()
    sched.once(0, leave)
    sched.once(0, fn)
    with pytest.raises(exc):
        sched.tick()
    assert [type(e) for e in got] == ([exc] if hooked else [])
    assert calls == []
    # Nothing was dropped: the timer that raised is due again, the other one still waits.
    assert [t.id for t in sched._timers] == [1, 2]
    assert not sched._timers[0].cancelled


def test_hook_exit_request_leaves_tick(sched):
    def hook(exc):
        raise KeyboardInterrupt

    sched.on_error = hook
    sched.once(0, 42)
    with pytest.raises(KeyboardInterrupt):
        sched.tick()
    assert len(sched._timers) == 1


# ---- timers made inside a tick


def test_zero_delay_self_rescheduling_runs_once_per_tick(sched):
    calls = []

    def again():
        calls.append(1)
        sched.once(0, again)

    sched.once(0, again)
    sched.tick()
    assert calls == [1]
    sched.tick()
    assert calls == [1, 1]
    assert len(sched._timers) == 1


def test_timer_made_during_a_tick_is_kept_and_runs_next_tick(sched, clock):
    log = []
    sched.once(0, lambda: sched.every(0.5, lambda: log.append("new")))
    sched.tick()
    assert log == [] and [t.id for t in sched._timers] == [2]
    clock.t += 0.5
    sched.tick()
    assert log == ["new"]


def test_tick_is_not_reentrant(sched):
    got = []
    sched.on_error = got.append
    sched.once(0, sched.tick)
    sched.tick()
    assert [type(e) for e in got] == [RuntimeError]


class Flaky:
    """A timer body that fails with `error` (None: runs cleanly) and counts its calls."""

    def __init__(self):
        self.error, self.calls, self.ended = ValueError("boom"), 0, 0

    def __call__(self):
        self.calls += 1
        try:
            if self.error is not None:
                raise self.error
        finally:
            self.ended += 1


def test_a_repeating_failure_is_reported_once_until_the_timer_runs_cleanly(sched, clock, unraisable):
    a, b = Flaky(), Flaky()
    sched.every(1.0, a)
    sched.every(1.0, b)                       # another timer's failure is its own
    steps = [None, None, None, "clean", None, "other", "other"]
    for step in steps:
        if step == "clean":
            a.error = None
        elif step == "other":
            a.error = KeyError("x")
        else:
            a.error = a.error or ValueError("boom")
        clock.t += 1
        sched.tick()
    assert a.calls == b.calls == len(steps)
    assert [(type(e).__name__, str(e)) for e in unraisable] == [
        ("ValueError", "boom"), ("ValueError", "boom"), ("ValueError", "boom"), ("KeyError", "'x'")]


def test_on_error_still_sees_every_failure(sched, clock, unraisable):
    got = []
    sched.on_error = got.append
    sched.every(1.0, Flaky())
    for _ in range(4):
        clock.t += 1
        sched.tick()
    assert len(got) == 4 and unraisable == []


# ---- with a dispatcher


@pytest.fixture
def disp_sched(clock):
    d = CoalescingDispatcher()
    s = Scheduler(dispatcher=d)
    s._clock = clock
    return d, s


def test_lane_and_key_follow_the_callback(disp_sched):
    d, s = disp_sched
    f = print
    s.once(0, f)
    s.once(0, ui(f, key="k"))
    s.once(0, ui(f, key=""))
    s.once(0, bg(f, key="b"))
    s.tick()
    assert d._pending_bg == {"timer:1": f, "b": f}
    assert d._pending_ui == {"k": f, "timer:3": f}


def test_cancelling_after_submission_does_not_stop_the_task(disp_sched):
    d, s = disp_sched
    calls, fn = counter()
    h = s.once(0, ui(fn))
    s.tick()
    h.cancel()
    d.drain_ui()
    assert calls == [1]


def test_catch_up_calls_coalesce_on_a_lane(disp_sched, clock):
    d, s = disp_sched
    calls, fn = counter()
    s.every(1.0, ui(fn), catch_up=True, max_calls_per_tick=10)
    clock.t += 4.5
    s.tick()
    assert s._timers[0].next_t == pytest.approx(clock.t + 0.5)
    d.drain_ui()
    assert calls == [1]


def test_submission_errors_go_to_on_error(disp_sched):
    d, s = disp_sched
    got = []
    s.on_error = got.append

    def hook():
        raise RuntimeError("activity")

    d.on_bg_activity = hook
    s.once(0, print)
    s.tick()
    assert [str(e) for e in got] == ["activity"]
    assert list(d._pending_bg) == ["timer:1"]


@pytest.mark.parametrize("lane", [ui, bg])
def test_a_timer_failing_on_a_lane_is_reported_once_while_it_repeats(clock, unraisable, lane):
    d = CoalescingDispatcher(bg_thread_interval_s=0.0)
    s = Scheduler(dispatcher=d)
    s._clock = clock
    body = Flaky()
    s.every(1.0, lane(body))
    if lane is bg:
        d.start()

    def one(error):
        body.error = error
        calls = body.calls
        clock.t += 1
        s.tick()
        if lane is ui:
            d.drain_ui()
        # Until the call has ended on the worker: the next error must not reach this one.
        deadline = time.monotonic() + 10
        while body.ended == calls and time.monotonic() < deadline:
            time.sleep(0.002)
        assert body.calls == body.ended == calls + 1
    try:
        for error in [ValueError("boom")] * 5 + [None] + [ValueError("boom")] * 3:
            one(error)
        time.sleep(0.05)   # a report on the worker follows its call
    finally:
        d.stop()
    assert [str(e) for e in unraisable] == ["boom", "boom"]


# A plain timer (run on the worker) that asks to exit keeps its turns; the request reaches the
# UI thread through the next drain, once.
@pytest.mark.parametrize("exc", [SystemExit, KeyboardInterrupt])
def test_a_plain_timer_asking_to_exit_keeps_ticking_and_the_drain_raises_it(clock, exc):
    d = CoalescingDispatcher(bg_thread_interval_s=0.0)
    s = Scheduler(dispatcher=d)
    s._clock = clock
    calls = []

    def leave():
        calls.append(1)
        raise exc()

    s.every(1.0, leave)
    d.start()
    try:
        for n in range(1, 11):
            clock.t += 1
            s.tick()
            deadline = time.monotonic() + 10
            while len(calls) < n and time.monotonic() < deadline:
                time.sleep(0.002)
            assert len(calls) == n
    finally:
        d.stop()
    with pytest.raises(exc):
        d.drain_ui()
    d.drain_ui()
