"""Single small durable commits through the Python client on a file:// store:
one upsert_node and commit() per commit, in a fresh namespace for each run.

Usage: PYTHONPATH=python taskset -c CORES .venv/bin/python bench/py_commit_bench.py
           [--commits 1000] [--runs 5] [--dir /tmp]

Prints each run's mean and median ms/commit, then the medians over the runs
and the JSON on the last line. The figures depend on the device's flush
latency: compare builds on the same cores, interleaved, in one session."""

import argparse
import json
import shutil
import statistics
import subprocess
import sys
import tempfile

RUN = r"""
import korvel, statistics, sys, time, uuid
c = korvel.Client(f"file://{sys.argv[1]}?ns=x")
n = int(sys.argv[2])
each = []
start = time.perf_counter()
for i in range(n):
    c.upsert_node("Person", str(uuid.UUID(int=i + 1)), {"name": f"s-{i}", "age": 30 + i % 50})
    t = time.perf_counter()
    c.commit()
    each.append(time.perf_counter() - t)
total = time.perf_counter() - start
print((total / n) * 1e3, statistics.median(each) * 1e3)
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--commits", type=int, default=1000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--dir", default="/tmp")
    args = ap.parse_args()
    means, medians = [], []
    for run in range(args.runs):
        # A fresh interpreter per run: nothing of an earlier run's store stays cached.
        root = tempfile.mkdtemp(dir=args.dir, prefix="korvel-commit-bench-")
        try:
            out = subprocess.run([sys.executable, "-c", RUN, root, str(args.commits)],
                                 check=True, capture_output=True, text=True).stdout.split()
        finally:
            shutil.rmtree(root, ignore_errors=True)
        mean, median = float(out[0]), float(out[1])
        means.append(mean)
        medians.append(median)
        print(f"run {run + 1}: {args.commits} commits, {mean:.3f} ms/commit mean, {median:.3f} median")
    result = {"commits": args.commits, "runs": args.runs,
              "ms_per_commit_median_of_means": statistics.median(means),
              "ms_per_commit_median_of_medians": statistics.median(medians)}
    print(f"median of {args.runs} runs: {result['ms_per_commit_median_of_means']:.3f} ms/commit "
          f"(per-commit median {result['ms_per_commit_median_of_medians']:.3f})")
    print(json.dumps(result))


if __name__ == "__main__":
    main()
