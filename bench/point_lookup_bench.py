"""Point lookups by id on a loaded comparison store (bench/compare): p50/p99 per lookup, and what
each lookup reads from the file system (bytes and read calls, from /proc/self/io), cold then warm.

Usage: PYTHONPATH=python .venv/bin/python bench/point_lookup_bench.py DATA_DIR URI [lookups]
Set KORVEL_DECODED_NODE_RG_CACHE_BUDGET_MIB=1 to send lookups through the exact-record sidecar, as
on a store whose row groups do not fit the decoded row-group cache."""

import statistics
import sys
import time
import uuid

import numpy as np
import pyarrow.parquet as pq

import korvel


def io_counters():
    fields = {}
    with open("/proc/self/io") as f:
        for line in f:
            name, value = line.split(":")
            fields[name] = int(value)
    return fields["rchar"], fields["syscr"]


def main():
    data, uri = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 10_000
    client = korvel.Client(uri)
    raw = pq.read_table(f"{data}/persons.parquet", columns=["node_id"]).column(0).to_pylist()
    rng = np.random.default_rng(1)
    picks = [str(uuid.UUID(bytes=raw[i])) for i in rng.choice(len(raw), count + 200, replace=False)]
    # Footers and sidecar headers open on other ids first.
    for i in picks[count:]:
        client.lookup_node("Person", i)
    ids = picks[:count]
    for phase in ("cold", "warm"):
        wall, cpu = [], []
        r0, s0 = io_counters()
        for i in ids:
            t0, c0 = time.perf_counter(), time.thread_time()
            client.lookup_node("Person", i)
            wall.append((time.perf_counter() - t0) * 1e6)
            cpu.append((time.thread_time() - c0) * 1e6)
        r1, s1 = io_counters()
        wall.sort()
        print(f"point lookup {phase}: p50 {statistics.median(wall):6.1f} us  p99 {wall[int(len(wall) * 0.99) - 1]:7.1f} us"
              f"  cpu p50 {statistics.median(cpu):6.1f} us  read {(r1 - r0) / count:8.0f} B/lookup  {(s1 - s0) / count:5.2f} reads/lookup  ({count} ids)")


if __name__ == "__main__":
    main()
