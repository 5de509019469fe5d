// Frame-driven timers, free of Python: the per-tick walk over the timer list.
//
// Timers live in a std::deque so that a call may append timers (or cancel them) while the walk
// holds a reference to the timer being called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace quiltra::core {

struct TimerState {
    std::int64_t id = 0;
    double interval = 0.0;
    double next_t = 0.0;
    bool repeat = true;
    bool cancelled = false;
    bool catch_up = false;
    std::int64_t max_calls_per_tick = 1;
};

// The stored bound: values below 1 count as 1.
inline std::int64_t stored_max_calls(std::int64_t given) { return given > 1 ? given : 1; }

// One timer's turn at `now` (the timer is due): `call(timer)` once per call, moving the
// fixed-rate schedule on by one interval per call. Returns the number of calls.
template <class Timer, class Call>
std::int64_t run_turn(Timer& t, double now, Call&& call) {
    std::int64_t count = 0;
    while (now >= t.next_t && !t.cancelled) {
        call(t);
        ++count;
        if (!t.repeat) {
            t.cancelled = true;
            break;
        }
        t.next_t += t.interval;
        if (!t.catch_up || count >= t.max_calls_per_tick) break;
    }
    return count;
}

// One tick at `now`: every due timer has its turn, in list order. Timers appended during the
// tick are kept but not called before the next tick, so a timer that re-creates itself with no
// delay cannot keep one tick busy forever. Cancelled and finished timers leave the list.
// When `call` throws, the list is left as it stands (nothing is dropped) and the exception
// leaves `tick`.
template <class Timer, class Call>
void tick(std::deque<Timer>& timers, double now, Call&& call) {
    const std::size_t existing = timers.size();
    std::vector<bool> keep;
    keep.reserve(existing);
    for (std::size_t i = 0; i < timers.size(); ++i) {
        Timer& t = timers[i];
        if (t.cancelled) {
            keep.push_back(false);
        } else if (i >= existing || now < t.next_t) {
            keep.push_back(true);
        } else {
            run_turn(t, now, call);
            keep.push_back(t.repeat && !t.cancelled);
        }
    }
    std::deque<Timer> kept;
    for (std::size_t i = 0; i < timers.size(); ++i)
        if (i >= keep.size() || keep[i]) kept.push_back(std::move(timers[i]));
    timers.swap(kept);
}

// Marks every timer of `id` cancelled; the next tick drops it.
template <class Timer>
void cancel_by_id(std::deque<Timer>& timers, std::int64_t id) {
    for (Timer& t : timers)
        if (t.id == id) t.cancelled = true;
}

}  // namespace quiltra::core
