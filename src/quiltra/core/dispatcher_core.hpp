// Coalescing lanes of the task dispatcher, free of Python.
//
// [SECTION] CoalescingMap: insertion-ordered key -> task map, newest task wins, key keeps its place
// [SECTION] Lanes: the UI and background maps behind one mutex, the worker's waits
// [SECTION] ExitGate: the interpreter's exit waits for the workers to leave Python for good
//
// The Python layer instantiates these with T = pybind11::object. Nothing under the mutex may
// create or drop a reference: tasks are only moved there, and every task a call displaces is
// handed back to the caller so that it is destroyed after the mutex is released (destroying a
// Python object can run arbitrary code, which may submit again).
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quiltra::core {

// [SECTION] CoalescingMap

template <class T>
class CoalescingMap {
public:
    using Entry = std::pair<std::string, T>;

    // Stores `task` under `key`. A key already present keeps its place and gets the new task;
    // the task it held is returned.
    std::optional<T> put(std::string key, T task) {
        auto it = index_.find(key);
        if (it != index_.end()) {
            std::optional<T> old(std::move(entries_[it->second].second));
            entries_[it->second].second = std::move(task);
            return old;
        }
        index_.emplace(key, entries_.size());
        entries_.emplace_back(std::move(key), std::move(task));
        return std::nullopt;
    }

    // Puts `older` (entries taken from this map earlier and not run) in front of the entries
    // stored since. A key found in both keeps its older place and its newer task; the older task
    // of such a key goes to `displaced`.
    void put_back_front(std::vector<Entry>&& older, std::vector<T>& displaced) {
        if (older.empty()) return;
        std::vector<Entry> newer = std::move(entries_);
        entries_ = std::move(older);
        index_.clear();
        for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
        for (Entry& e : newer) {
            if (std::optional<T> old = put(std::move(e.first), std::move(e.second)))
                displaced.push_back(std::move(*old));
        }
    }

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<Entry>& entries() { return entries_; }

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

// [SECTION] Lanes

enum class Lane { Ui, Bg };

// What the worker is to do after a wait.
enum class WorkerStep {
    Run,    // running: run the batch, then pace
    Final,  // stopped with work pending: run this last batch, then end
    Exit,   // stopped with nothing pending, or a newer worker owns the lane: end now
};

template <class T>
class Lanes {
public:
    using Map = CoalescingMap<T>;
    using Entry = typename Map::Entry;
    using Clock = std::chrono::steady_clock;

    std::optional<T> submit(Lane lane, std::string key, T task) {
        std::optional<T> old;
        {
            std::lock_guard<std::mutex> lock(mu_);
            old = map(lane).put(std::move(key), std::move(task));
            if (lane == Lane::Bg) cv_.notify_one();
        }
        return old;
    }

    // Takes the whole pending map of `lane`, leaving an empty one.
    Map take(Lane lane) {
        std::lock_guard<std::mutex> lock(mu_);
        Map batch;
        std::swap(batch, map(lane));
        return batch;
    }

    // Returns entries of a taken batch that did not run to the front of the lane.
    void put_back_front(Lane lane, std::vector<Entry>&& older, std::vector<T>& displaced) {
        std::lock_guard<std::mutex> lock(mu_);
        map(lane).put_back_front(std::move(older), displaced);
    }

    // Returns the new worker's generation, or nothing when the lanes are started already.
    // `spawn` runs under the mutex, so the new worker's first wait begins after it.
    template <class Spawn>
    std::optional<std::uint64_t> start(Spawn&& spawn) {
        std::lock_guard<std::mutex> lock(mu_);
        if (running_ || closed_) return std::nullopt;
        running_ = true;
        ++generation_;
        try {
            spawn(generation_);
        } catch (...) {
            running_ = false;  // a later start tries again
            throw;
        }
        return generation_;
    }

    void stop() {
        std::lock_guard<std::mutex> lock(mu_);
        running_ = false;
        cv_.notify_all();
    }

    // For good: the worker leaves its waits at once and no later start makes a new one.
    void close() {
        std::lock_guard<std::mutex> lock(mu_);
        closed_ = true;
        running_ = false;
        cv_.notify_all();
    }

    bool closed() const { return closed_.load(std::memory_order_acquire); }

    // A worker that ends on its own (its thread is going away) lets a later start make a new one.
    void worker_gone(std::uint64_t gen) {
        std::lock_guard<std::mutex> lock(mu_);
        if (generation_ == gen) running_ = false;
    }

    bool running() const {
        std::lock_guard<std::mutex> lock(mu_);
        return running_;
    }

    std::uint64_t generation() const {
        std::lock_guard<std::mutex> lock(mu_);
        return generation_;
    }

    std::size_t pending(Lane lane) const {
        std::lock_guard<std::mutex> lock(mu_);
        return lane == Lane::Ui ? ui_.size() : bg_.size();
    }

    // Applies `f` to each pending entry under the mutex; `f` must not reach back into the lanes.
    template <class F>
    void visit(Lane lane, F&& f) const {
        std::lock_guard<std::mutex> lock(mu_);
        for (const Entry& e : (lane == Lane::Ui ? ui_ : bg_).entries()) f(e);
    }

    // The worker of generation `gen` waits for background work (re-checking at least every
    // `poll`) and takes it. Only one worker holds a batch at a time: a newer worker started while
    // an older one still runs its last batch waits until that batch is done (`batch_done`, or
    // the older worker's next wait).
    WorkerStep wait_for_work(std::uint64_t gen, Map& batch, Clock::duration poll) {
        std::unique_lock<std::mutex> lock(mu_);
        release_locked(gen);
        for (;;) {
            if (generation_ != gen || closed_) return WorkerStep::Exit;
            if (!bg_.empty() && holder_ == 0) break;
            if (!running_ && bg_.empty()) return WorkerStep::Exit;
            cv_.wait_for(lock, poll);
        }
        std::swap(batch, bg_);
        holder_ = gen;
        return running_ ? WorkerStep::Run : WorkerStep::Final;
    }

    // The worker of generation `gen` has finished the batch it took (or is ending).
    void batch_done(std::uint64_t gen) {
        std::lock_guard<std::mutex> lock(mu_);
        release_locked(gen);
    }

    // The pacing sleep between two cycles: ends at `deadline`, or early when the worker is to
    // stop. Submissions do not shorten it; they coalesce into the next batch.
    void pace_until(std::uint64_t gen, Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_until(lock, deadline, [&] { return !running_ || generation_ != gen || closed_; });
    }

private:
    Map& map(Lane lane) { return lane == Lane::Ui ? ui_ : bg_; }
    void release_locked(std::uint64_t gen) {
        if (holder_ != gen) return;
        holder_ = 0;
        cv_.notify_all();
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool running_ = false;
    std::atomic<bool> closed_{false};  // written under the mutex, read anywhere
    std::uint64_t generation_ = 0;
    std::uint64_t holder_ = 0;  // generation of the worker running a batch, 0 for none
    Map bg_;
    Map ui_;
};

// [SECTION] ExitGate

// Counts the worker threads that may still take the GIL. Once closed, a worker never takes the
// GIL back after a wait: it parks for good instead, without touching its thread state again.
// The interpreter frees the thread states of daemon threads as soon as its finalisation begins,
// and a thread that is taking the GIL at that moment reads its own state after the interpreter's
// last check for that case; `wait_quiet` keeps the exit from going on while one of ours might.
class ExitGate {
public:
    using Clock = std::chrono::steady_clock;

    void enter() {
        std::lock_guard<std::mutex> lock(mu_);
        ++busy_;
    }

    // The worker is gone, or parked for good.
    void leave() {
        std::lock_guard<std::mutex> lock(mu_);
        --busy_;
        cv_.notify_all();
    }

    // A worker about to take the GIL back after a wait: false once closed (it must park), else
    // the gate counts it until `end_restore`.
    bool begin_restore() {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_) return false;
        ++restoring_;
        return true;
    }

    void end_restore() {
        std::lock_guard<std::mutex> lock(mu_);
        --restoring_;
        cv_.notify_all();
    }

    void close() {
        std::lock_guard<std::mutex> lock(mu_);
        closed_ = true;
    }

    void reopen() {
        std::lock_guard<std::mutex> lock(mu_);
        closed_ = false;
    }

    bool closed() const {
        std::lock_guard<std::mutex> lock(mu_);
        return closed_;
    }

    // Waits until no worker may take the GIL any more, or until `deadline`; a worker taking it
    // back at that moment is waited for even past the deadline (it holds no task, only the wait
    // for the GIL, which the caller has released). True when every worker is gone or parked.
    bool wait_quiet(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mu_);
        if (cv_.wait_until(lock, deadline, [&] { return busy_ == 0; })) return true;
        cv_.wait(lock, [&] { return busy_ == 0 || restoring_ == 0; });
        return busy_ == 0;
    }

    std::size_t busy() const {
        std::lock_guard<std::mutex> lock(mu_);
        return busy_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
    std::size_t busy_ = 0;
    std::size_t restoring_ = 0;
};

// Seconds to sleep after a cycle that began at `t0` and ended at `now`, for a minimum distance
// of `min_interval_s` between cycle starts.
double pacing_remaining(double min_interval_s, double t0, double now);

// The stored rate limit: the interval when it is greater than 0, else 0 (NaN included).
double normalized_interval(double interval_s);

}  // namespace quiltra::core
