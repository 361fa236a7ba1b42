"""Flush of bulk-loaded nodes: a Parquet file of nodes with no declared
property (every property, a 64-float embedding among them, goes to the
overflow text and the exact records) is loaded, committed and flushed, each
run in a fresh child process. Prints each step's wall and CPU seconds and
the child's peak RSS, then the medians over the runs.

    python bench/node_flush_bench.py [--parquet FILE] [--rows N] [--runs R]

Without --parquet, N rows shaped like the comparison's persons are generated
under --work.
"""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

CHILD = r"""
import resource, sys, time, korvel
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF); return r.ru_utime + r.ru_stime
c = korvel.Client("file://" + sys.argv[2] + "?ns=b")
for name, f in [("load", lambda: c.load_parquet_nodes("Person", sys.argv[1])), ("commit", c.commit), ("flush", c.flush)]:
    t, u = time.perf_counter(), cpu(); f()
    print(name, time.perf_counter() - t, cpu() - u, flush=True)
print("rss_mb", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, flush=True)
"""


def generate(path, rows):
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = np.random.default_rng(7)
    emb = rng.normal(0, 0.12, size=(rows, 64)).astype(np.float32)
    words = rng.integers(0, 5000, size=(rows, 8))
    lens = rng.integers(1, 9, size=rows)
    table = pa.table({
        "node_id": pa.array([rng.bytes(16) for _ in range(rows)], pa.binary(16)),
        "name": [f"person-{i}" for i in range(rows)],
        "age": rng.integers(18, 90, size=rows),
        "city": [f"city-{c}" for c in rng.integers(0, 200, size=rows)],
        "embedding": pa.FixedSizeListArray.from_arrays(pa.array(emb.reshape(-1)), 64),
        "text": [" ".join(f"w{w}" for w in words[i, : lens[i]]) for i in range(rows)],
    })
    pq.write_table(table, path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--parquet")
    ap.add_argument("--rows", type=int, default=100000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--work", default=tempfile.gettempdir())
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="node_flush_bench_", dir=args.work)
    try:
        src = args.parquet
        if src is None:
            src = os.path.join(work, "nodes.parquet")
            generate(src, args.rows)
        results = {}
        for run in range(args.runs):
            store = os.path.join(work, f"store{run}")
            os.makedirs(store)
            out = subprocess.run([sys.executable, "-c", CHILD, src, store], check=True, capture_output=True,
                                 text=True).stdout
            for line in out.splitlines():
                name, *values = line.split()
                results.setdefault(name, []).append([float(v) for v in values])
            print(f"run {run}: " + "  ".join(
                f"{k} " + "/".join(f"{v:.2f}" for v in vals[-1]) for k, vals in results.items()), flush=True)
            shutil.rmtree(store)
        for name, vals in results.items():
            cols = list(zip(*vals))
            if name == "rss_mb":
                print(f"median peak RSS {statistics.median(cols[0]):.0f} MB")
            else:
                print(f"median {name:6s} wall {statistics.median(cols[0]):6.2f} s  cpu {statistics.median(cols[1]):6.2f} s")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
