#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "quiltra/core/dispatcher_core.hpp"

using quiltra::core::CoalescingMap;
using quiltra::core::ExitGate;
using quiltra::core::Lane;
using quiltra::core::Lanes;
using quiltra::core::WorkerStep;

namespace {

std::vector<std::pair<std::string, int>> flat(const CoalescingMap<int>& m) {
    return {m.entries().begin(), m.entries().end()};
}

using Flat = std::vector<std::pair<std::string, int>>;

}  // namespace

TEST(CoalescingMap, NewestTaskKeepsFirstPlaceAndHandsBackTheOldOne) {
    CoalescingMap<int> m;
    EXPECT_FALSE(m.put("a", 1));
    EXPECT_FALSE(m.put("b", 2));
    std::optional<int> old = m.put("a", 3);
    ASSERT_TRUE(old);
    EXPECT_EQ(*old, 1);
    EXPECT_EQ(flat(m), (Flat{{"a", 3}, {"b", 2}}));
}

TEST(CoalescingMap, PutBackFrontKeepsOlderPlacesAndNewerTasks) {
    CoalescingMap<int> m;
    m.put("c", 30);
    m.put("a", 11);  // "a" was resubmitted while the older batch ran
    std::vector<int> displaced;
    m.put_back_front({{"a", 10}, {"b", 20}}, displaced);
    EXPECT_EQ(flat(m), (Flat{{"a", 11}, {"b", 20}, {"c", 30}}));
    EXPECT_EQ(displaced, std::vector<int>{10});
    // The index stays right after the merge.
    m.put("b", 21);
    EXPECT_EQ(flat(m), (Flat{{"a", 11}, {"b", 21}, {"c", 30}}));
}

TEST(Lanes, TakeHandsOverTheWholeLaneAndLeavesTheOtherAlone) {
    Lanes<int> lanes;
    lanes.submit(Lane::Ui, "k", 1);
    lanes.submit(Lane::Bg, "k", 2);
    CoalescingMap<int> ui = lanes.take(Lane::Ui);
    EXPECT_EQ(flat(ui), (Flat{{"k", 1}}));
    EXPECT_EQ(lanes.pending(Lane::Ui), 0u);
    EXPECT_EQ(lanes.pending(Lane::Bg), 1u);
}

TEST(Lanes, WorkerStepsAfterStop) {
    Lanes<int> lanes;
    auto gen = lanes.start([](std::uint64_t) {});
    ASSERT_TRUE(gen);
    EXPECT_FALSE(lanes.start([](std::uint64_t) {}));  // already started
    lanes.submit(Lane::Bg, "x", 1);
    lanes.stop();
    CoalescingMap<int> batch;
    // Work left at stop is handed out once more, then the worker ends.
    EXPECT_EQ(lanes.wait_for_work(*gen, batch, std::chrono::milliseconds(200)), WorkerStep::Final);
    EXPECT_EQ(flat(batch), (Flat{{"x", 1}}));
    CoalescingMap<int> none;
    EXPECT_EQ(lanes.wait_for_work(*gen, none, std::chrono::milliseconds(200)), WorkerStep::Exit);
}

TEST(Lanes, OlderWorkerEndsOnceANewerOneOwnsTheLane) {
    Lanes<int> lanes;
    auto old_gen = lanes.start([](std::uint64_t) {});
    lanes.stop();
    auto new_gen = lanes.start([](std::uint64_t) {});
    ASSERT_TRUE(old_gen && new_gen);
    lanes.submit(Lane::Bg, "x", 1);
    CoalescingMap<int> batch;
    EXPECT_EQ(lanes.wait_for_work(*old_gen, batch, std::chrono::milliseconds(200)), WorkerStep::Exit);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(lanes.wait_for_work(*new_gen, batch, std::chrono::milliseconds(200)), WorkerStep::Run);
}

// A worker started while an older one still runs its last batch takes no batch until that one
// is done; then it goes on, and the older one takes nothing more.
TEST(Lanes, ANewerWorkerWaitsUntilTheOlderOnesBatchIsDone) {
    for (bool older_waits_again : {false, true}) {
        Lanes<int> lanes;
        auto old_gen = lanes.start([](std::uint64_t) {});
        lanes.submit(Lane::Bg, "a", 1);
        CoalescingMap<int> old_batch;
        ASSERT_EQ(lanes.wait_for_work(*old_gen, old_batch, std::chrono::milliseconds(200)), WorkerStep::Run);
        lanes.stop();
        auto new_gen = lanes.start([](std::uint64_t) {});
        ASSERT_TRUE(new_gen);
        lanes.submit(Lane::Bg, "b", 2);
        std::atomic<bool> took{false};
        CoalescingMap<int> new_batch;
        WorkerStep step = WorkerStep::Exit;
        std::thread newer([&] {
            step = lanes.wait_for_work(*new_gen, new_batch, std::chrono::milliseconds(1));
            took = true;
        });
        // However long the older batch runs, the newer worker only waits.
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_FALSE(took);
        }
        if (older_waits_again) {
            CoalescingMap<int> none;
            EXPECT_EQ(lanes.wait_for_work(*old_gen, none, std::chrono::milliseconds(200)), WorkerStep::Exit);
            EXPECT_TRUE(none.empty());
        } else {
            lanes.batch_done(*old_gen);
        }
        newer.join();
        EXPECT_EQ(step, WorkerStep::Run);
        EXPECT_EQ(flat(new_batch), (Flat{{"b", 2}}));
        lanes.batch_done(*old_gen);  // an ended worker's late word changes nothing
        lanes.submit(Lane::Bg, "c", 3);
        CoalescingMap<int> next;
        EXPECT_EQ(lanes.wait_for_work(*new_gen, next, std::chrono::milliseconds(200)), WorkerStep::Run);
        EXPECT_EQ(flat(next), (Flat{{"c", 3}}));
    }
}

TEST(Lanes, StopCutsThePacingSleepShort) {
    Lanes<int> lanes;
    auto gen = lanes.start([](std::uint64_t) {});
    std::thread stopper([&] { lanes.stop(); });
    // A far deadline: returning at all shows that stop ended the sleep.
    lanes.pace_until(*gen, std::chrono::steady_clock::now() + std::chrono::hours(1));
    stopper.join();
    EXPECT_FALSE(lanes.running());
}

TEST(Lanes, SubmissionsDoNotCutThePacingSleepShort) {
    Lanes<int> lanes;
    auto gen = lanes.start([](std::uint64_t) {});
    lanes.submit(Lane::Bg, "x", 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    lanes.pace_until(*gen, deadline);
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
}

TEST(Lanes, CloseEndsTheWaitsForGoodAndHandsOutNoMoreWork) {
    Lanes<int> lanes;
    auto gen = lanes.start([](std::uint64_t) {});
    ASSERT_TRUE(gen);
    lanes.submit(Lane::Bg, "x", 1);
    std::thread closer([&] { lanes.close(); });
    lanes.pace_until(*gen, std::chrono::steady_clock::now() + std::chrono::hours(1));
    closer.join();
    CoalescingMap<int> batch;
    EXPECT_EQ(lanes.wait_for_work(*gen, batch, std::chrono::hours(1)), WorkerStep::Exit);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(lanes.pending(Lane::Bg), 1u);
    EXPECT_FALSE(lanes.running());
    EXPECT_FALSE(lanes.start([](std::uint64_t) {}));  // no new worker after the close
    EXPECT_TRUE(lanes.closed());
}

TEST(ExitGate, ClosedGateRefusesToLetAWorkerTakeTheGilBack) {
    ExitGate gate;
    gate.enter();
    ASSERT_TRUE(gate.begin_restore());
    gate.end_restore();
    gate.close();
    EXPECT_FALSE(gate.begin_restore());
    gate.leave();
    EXPECT_TRUE(gate.wait_quiet(ExitGate::Clock::now()));
    gate.reopen();
    EXPECT_TRUE(gate.begin_restore());
    gate.end_restore();
}

TEST(ExitGate, WaitEndsWhenTheLastWorkerLeaves) {
    ExitGate gate;
    gate.enter();
    gate.enter();
    gate.close();
    std::thread a([&] { gate.leave(); });
    std::thread b([&] { gate.leave(); });
    // A far deadline: returning true shows that both leaves ended the wait.
    EXPECT_TRUE(gate.wait_quiet(ExitGate::Clock::now() + std::chrono::hours(1)));
    a.join();
    b.join();
    EXPECT_EQ(gate.busy(), 0u);
}

TEST(ExitGate, PastTheDeadlineAWorkerTakingTheGilBackIsStillAwaited) {
    ExitGate gate;
    gate.enter();  // stays busy: a worker inside a long task
    gate.enter();
    ASSERT_TRUE(gate.begin_restore());  // this one is taking the GIL back
    std::atomic<bool> restored{false};
    std::thread w([&] {
        restored = true;
        gate.end_restore();
        gate.leave();  // and parks
    });
    // The deadline has passed already; the wait still lasts until the restore has ended.
    EXPECT_FALSE(gate.wait_quiet(ExitGate::Clock::now()));
    EXPECT_TRUE(restored);
    w.join();
    EXPECT_EQ(gate.busy(), 1u);
}

// Many submitters, one worker, a drainer and a stop/start cycler: every key's newest value is
// the one that runs last, and nothing is left behind.
TEST(Lanes, ConcurrentSubmittersLoseNoNewestTask) {
    Lanes<int> lanes;
    constexpr int kThreads = 6, kPerThread = 4000, kKeys = 37;
    std::map<std::string, int> seen_bg, seen_ui;
    std::mutex seen_mu;
    std::atomic<bool> done{false};

    auto run_batch = [&](CoalescingMap<int>& batch, std::map<std::string, int>& seen) {
        std::lock_guard<std::mutex> lock(seen_mu);
        for (auto& e : batch.entries()) {
            auto it = seen.find(e.first);
            if (it != seen.end()) EXPECT_LT(it->second, e.second) << e.first;  // never older than a run one
            seen[e.first] = e.second;
        }
    };
    std::atomic<std::uint64_t> gen{*lanes.start([](std::uint64_t) {})};
    std::thread worker([&] {
        while (!done) {
            CoalescingMap<int> batch;
            WorkerStep step = lanes.wait_for_work(gen, batch, std::chrono::milliseconds(5));
            run_batch(batch, seen_bg);
            if (step != WorkerStep::Run) {
                lanes.batch_done(gen);  // the last batch of this generation is done
                while (!done && !lanes.running()) std::this_thread::yield();
                gen = lanes.generation();
            }
        }
    });
    std::thread drainer([&] {
        while (!done) {
            CoalescingMap<int> batch = lanes.take(Lane::Ui);
            run_batch(batch, seen_ui);
        }
    });
    std::thread cycler([&] {
        for (int i = 0; i < 50 && !done; ++i) {
            lanes.stop();
            std::this_thread::yield();
            lanes.start([](std::uint64_t) {});
        }
    });
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t)
        submitters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                std::string key = "t" + std::to_string(t) + ":" + std::to_string(i % kKeys);
                lanes.submit(i % 2 ? Lane::Bg : Lane::Ui, key, i);
            }
        });
    for (auto& s : submitters) s.join();
    cycler.join();
    lanes.start([](std::uint64_t) {});
    // Let both consumers catch up, then stop them.
    while (lanes.pending(Lane::Bg) || lanes.pending(Lane::Ui)) std::this_thread::yield();
    done = true;
    lanes.stop();
    worker.join();
    drainer.join();
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kKeys; ++k) {
            std::string key = "t" + std::to_string(t) + ":" + std::to_string(k);
            int last = k;
            while (last + kKeys < kPerThread) last += kKeys;
            auto& seen = last % 2 ? seen_bg : seen_ui;
            ASSERT_TRUE(seen.count(key)) << key;
            EXPECT_EQ(seen[key], last) << key;
        }
}
