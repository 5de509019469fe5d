"""Dispatcher overheads: submit + drain on the UI lane, and background round trips.

Prints medians of several runs, with a plain-Python peer (dict + threading.Lock) for the UI lane.
Run with the build's python/ folder on sys.path (QUILTRA_PYDIR).
"""
import os
import statistics
import sys
import threading
import time

if os.environ.get("QUILTRA_PYDIR"):
    sys.path.insert(0, os.environ["QUILTRA_PYDIR"])

from quiltra.core.dispatcher import CoalescingDispatcher  # noqa: E402

N_KEYS, N_SUBMITS, RUNS = 100, 20_000, 7


def noop():
    pass


def ui_lane(d):
    t0 = time.perf_counter()
    for i in range(N_SUBMITS):
        d.submit_ui(f"k{i % N_KEYS}", noop)
        if i % N_KEYS == N_KEYS - 1:
            d.drain_ui()
    return time.perf_counter() - t0


class PeerLane:
    def __init__(self):
        self.lock = threading.Lock()
        self.pending = {}

    def submit_ui(self, key, fn):
        with self.lock:
            self.pending[key] = fn

    def drain_ui(self):
        with self.lock:
            batch, self.pending = self.pending, {}
        for fn in batch.values():
            fn()


def bg_round_trips(d, n=2000):
    done = threading.Event()
    t0 = time.perf_counter()
    for _ in range(n):
        done.clear()
        d.submit_bg("rt", done.set)
        done.wait()
    return (time.perf_counter() - t0) / n


def main():
    ours = statistics.median(ui_lane(CoalescingDispatcher()) for _ in range(RUNS))
    peer = statistics.median(ui_lane(PeerLane()) for _ in range(RUNS))
    print(f"ui lane, {N_SUBMITS} submits over {N_KEYS} keys: {ours * 1e3:.2f} ms (peer {peer * 1e3:.2f} ms, "
          f"ratio {ours / peer:.2f})")
    d = CoalescingDispatcher(bg_thread_interval_s=0)
    d.start()
    try:
        rt = statistics.median(bg_round_trips(d) for _ in range(RUNS))
    finally:
        d.stop()
    print(f"bg round trip (submit -> run on quiltra-bg -> wake submitter): {rt * 1e6:.1f} us")


if __name__ == "__main__":
    main()
