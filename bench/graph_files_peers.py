"""Peer side of bench_graph_files.py (runs in the peers' virtual environment): orjson's load and
save of the same graph file. Prints one JSON object of median seconds."""
import json
import os
import statistics
import sys
import time

import orjson


def median(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    path, repeat = sys.argv[1], int(sys.argv[2])
    raw = open(path, "rb").read()
    obj = orjson.loads(raw)
    opts = orjson.OPT_INDENT_2 | orjson.OPT_SORT_KEYS
    out_path = path + ".orjson"

    def save():
        # Written as safely as ours: flushed to disk before it counts as saved.
        with open(out_path, "wb") as f:
            f.write(orjson.dumps(obj, option=opts))
            f.flush()
            os.fsync(f.fileno())

    print(json.dumps({
        "loads": median(lambda: orjson.loads(raw), repeat),
        "dumps": median(lambda: orjson.dumps(obj, option=opts), repeat),
        "load_file": median(lambda: orjson.loads(open(path, "rb").read()), repeat),
        "save_file": median(save, repeat),
        "same_bytes": orjson.dumps(obj, option=opts) == raw,
    }))


if __name__ == "__main__":
    main()
