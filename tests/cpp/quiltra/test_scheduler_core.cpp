/*
 * Tests the scheduler's tick over a deque of TimerState. The cases cover a late repeating timer
 * catching up at a fixed rate within its per-tick call limit, timers added by a callback waiting
 * for the next tick, cancelled and finished timers leaving the list, and a throwing callback
 * leaving the list as it stood. Each test sets up its timers by hand, then calls tick with the
 * current time and a callback that counts or records the calls.
 */
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <vector>

#include "quiltra/core/scheduler_core.hpp"

using quiltra::core::TimerState;

namespace {

// catch_up and max_calls configure the timer. calls_per_tick is the expected call count at each of
// the five ticks, and next_t_after_first is the due time after the first tick.
struct CatchUpCase {
    bool catch_up;
    std::int64_t max_calls;
    std::vector<int> calls_per_tick;  // at T+4.5, 4.52, 4.54, 4.56, 4.58
    double next_t_after_first;
};

class TimerCatchUp : public ::testing::TestWithParam<CatchUpCase> {};

}  // namespace

// A 1 s timer made at T=0 and first ticked 4.5 s late.
TEST_P(TimerCatchUp, LateTimerCatchesUpAtFixedRate) {
    const CatchUpCase& c = GetParam();
    std::deque<TimerState> timers(1);
    TimerState& t = timers[0];
    t.id = 1;
    t.interval = 1.0;
    t.next_t = 1.0;
    t.catch_up = c.catch_up;
    t.max_calls_per_tick = quiltra::core::stored_max_calls(c.max_calls);
    std::vector<int> calls;
    for (double now : {4.5, 4.52, 4.54, 4.56, 4.58}) {
        int n = 0;
        quiltra::core::tick(timers, now, [&](TimerState&) { ++n; });
        calls.push_back(n);
        if (calls.size() == 1) EXPECT_DOUBLE_EQ(timers[0].next_t, c.next_t_after_first);
    }
    EXPECT_EQ(calls, c.calls_per_tick);
    EXPECT_DOUBLE_EQ(timers[0].next_t, 5.0);
}

// Without catch-up, each tick makes one call and moves next_t by one interval: 2, 3, 4, then 5, so
// the tick at 4.58 is early. With catch-up and limit 3, the first tick runs the dues at 1, 2 and
// 3, leaving 4. Limit 10 runs all four at once, and limit 0 acts as limit 1. Each case ends due at
// 5, on the 1 s grid from T=0.
INSTANTIATE_TEST_SUITE_P(TimerSchedules, TimerCatchUp,
                         ::testing::Values(CatchUpCase{false, 1, {1, 1, 1, 1, 0}, 2.0},
                                           CatchUpCase{true, 3, {3, 1, 0, 0, 0}, 4.0},
                                           CatchUpCase{true, 10, {4, 0, 0, 0, 0}, 5.0},
                                           CatchUpCase{true, 0, {1, 1, 1, 1, 0}, 2.0}));

TEST(SchedulerTick, TimersMadeDuringATickWaitForTheNext) {
    std::deque<TimerState> timers(1);
    timers[0].id = 1;
    timers[0].repeat = false;
    int calls = 0;
    auto reschedule = [&](TimerState&) {
        ++calls;
        TimerState again;
        again.id = calls + 1;
        again.repeat = false;
        again.next_t = 0.0;  // due at once
        timers.push_back(again);
    };
    // The callback appends a timer due at 0, yet this tick does not call it. The finished one-shot
    // timer is removed, and the next tick runs the new timer.
    quiltra::core::tick(timers, 0.0, reschedule);
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].id, 2);
    quiltra::core::tick(timers, 0.0, reschedule);
    EXPECT_EQ(calls, 2);
}

TEST(SchedulerTick, CancelledAndFinishedTimersLeaveTheList) {
    std::deque<TimerState> timers(3);
    for (int i = 0; i < 3; ++i) timers[i].id = i + 1;
    timers[1].repeat = false;
    // Timer 3 is cancelled before the tick and never called. One-shot timer 2 is called once and
    // then dropped, so only the repeating timer 1 remains.
    quiltra::core::cancel_by_id(timers, 3);
    std::vector<std::int64_t> called;
    quiltra::core::tick(timers, 0.0, [&](TimerState& t) { called.push_back(t.id); });
    EXPECT_EQ(called, (std::vector<std::int64_t>{1, 2}));
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].id, 1);
}

TEST(SchedulerTick, ACallThatThrowsLeavesTheListAsItStands) {
    std::deque<TimerState> timers(2);
    timers[0].id = 1;
    timers[0].cancelled = true;
    timers[1].id = 2;
    // The cancelled first timer is skipped and the second one throws. Afterwards both entries are
    // still in the list.
    EXPECT_THROW(quiltra::core::tick(timers, 0.0, [](TimerState&) -> void { throw std::runtime_error("stop"); }),
                 std::runtime_error);
    ASSERT_EQ(timers.size(), 2u);
    EXPECT_DOUBLE_EQ(timers[1].next_t, 0.0);  // not moved on: due again at the next tick
}
