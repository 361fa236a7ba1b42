"""Lookups through a range index against a lookup by id, in the memtable,
after a flush and after a compaction: `P` holds many nodes, `M` 60, both
with an indexed integer property. Equality lookups, ranges (a few nodes of
`P`, any share of `M`) and a scan of `M` alone, whose cost must not follow
the size of `P`. Prints the median of each statement in microseconds and
its ratio to the lookup by id; every run of every stage and statement
draws P values of its own (7919 apart, each stage and statement 1000 further
on), so that no lookup finds the nodes an earlier one read in the node
cache. Then the steady cost of ranges that keep coming.

With a second count, an unrelated label `Q` of that many nodes is loaded,
flushed and compacted first, as a big graph beside the indexed labels: the
lookups of `P` and `M` must not follow its size.

Usage: PYTHONPATH=python .venv/bin/python bench/index_lookup_bench.py [P nodes, default 300000] [Q nodes, default 0]"""

import os
import statistics
import sys
import tempfile
import time
import uuid

import pyarrow as pa
import pyarrow.parquet as pq

import korvel

STATEMENTS = [
    ("id lookup", "MATCH (p:P) WHERE id(p) = $id RETURN p.i AS i"),
    ("P.i = $v", "MATCH (p:P) WHERE p.i = $v RETURN p.i AS i"),
    ("P {i: $v}", "MATCH (p:P {i: $v}) RETURN p.i AS i"),
    ("M {k: $v}", "MATCH (m:M {k: $v}) RETURN m.k AS k"),
    ("MERGE M {k: $v}", "MERGE (m:M {k: $v}) RETURN m.k AS k"),
    ("M.k < $v count", "MATCH (m:M) WHERE m.k < $v RETURN count(m) AS c"),
    ("M.k >= $v", "MATCH (m:M) WHERE m.k >= $v RETURN m.k AS k"),
    ("P.i in [lo, hi)", "MATCH (p:P) WHERE p.i >= $lo AND p.i < $hi RETURN p.i AS i"),
    ("P.i < $v count", "MATCH (p:P) WHERE p.i < $v RETURN count(p) AS c"),
    ("P.i > $f (float)", "MATCH (p:P) WHERE p.i > $f RETURN p.i AS i"),
    ("M scan sum(k)", "MATCH (m:M) RETURN sum(m.k) AS s"),
]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 300_000
    others = int(float(sys.argv[2])) if len(sys.argv) > 2 else 0
    d = tempfile.mkdtemp()
    ids = [uuid.uuid4().bytes for _ in range(n)]
    pq.write_table(pa.table({"node_id": pa.array(ids, pa.binary(16)), "i": list(range(n))}), f"{d}/p.parquet")
    pq.write_table(pa.table({"node_id": pa.array([uuid.uuid4().bytes for _ in range(60)], pa.binary(16)),
                             "k": list(range(60))}), f"{d}/m.parquet")
    c = korvel.Client(f"file://{os.path.abspath(d)}/db?ns=bench")
    if others:
        pq.write_table(pa.table({"node_id": pa.array([uuid.uuid4().bytes for _ in range(others)], pa.binary(16)),
                                 "age": [k % 90 for k in range(others)],
                                 "name": [f"name {k}" for k in range(others)]}), f"{d}/q.parquet")
        c.load_parquet_nodes("Q", f"{d}/q.parquet", commit_every=65536)
        c.commit()
        c.flush()
        c.compact()
    c.cypher("CREATE INDEX FOR (n:P) ON (n.i)")
    c.cypher("CREATE INDEX FOR (n:M) ON (n.k)")
    c.load_parquet_nodes("P", f"{d}/p.parquet", commit_every=8192)
    c.load_parquet_nodes("M", f"{d}/m.parquet", commit_every=8192)
    c.commit()

    def run(stage, number):
        base = None
        for k, (name, query) in enumerate(STATEMENTS):
            times = []
            shift = 1000 * (1 + number * len(STATEMENTS) + k)
            for j in range(30):
                lo = (j * 7919 + shift) % (n - 10)
                # Equality lookups of P draw from all its values; the rest
                # (M, and counts below a bound) stay small.
                v = lo if "p.i = $v" in query or "{i: $v}" in query else (j * 7 + k + number) % 60
                params = {"id": str(uuid.UUID(bytes=ids[lo])), "v": v,
                          "lo": lo, "hi": lo + 10, "f": n - 10.5 - j - 40 * number}
                if "$id" not in query:
                    del params["id"]
                t0 = time.perf_counter()
                c.cypher(query, params).rows()
                times.append(time.perf_counter() - t0)
            us = statistics.median(times[1:]) * 1e6
            base = base or us
            print(f"{stage:10s} {name:16s} {us:10.1f} us  {us / base:8.1f}x id lookup")

    run("memtable", 0)
    # The flushed rows are freed on a pool thread after flush() returns; the
    # stage starts at once, so it times lookups during that release too.
    c.flush()
    run("flushed", 1)
    c.compact()
    run("compacted", 2)
    # Lookups that keep coming: once they have read as much as the label's
    # SST holds, its row groups stay decoded and answer them.
    times = []
    for j in range(1500):
        lo = (j * 7919 + 13) % (n - 10)
        t0 = time.perf_counter()
        c.cypher(STATEMENTS[7][1], {"lo": lo, "hi": lo + 10}).rows()
        times.append(time.perf_counter() - t0)
    print(f"{'steady':10s} {STATEMENTS[7][0]:16s} {statistics.median(times[-300:]) * 1e6:10.1f} us"
          "  (median of the last 300 of 1500 ranges)")


if __name__ == "__main__":
    main()
