"""2-hop distinct count from random start nodes on the comparison's data
(bench/compare/generate.py): p50/p99 per query, walker (KORVEL_FACTORIZE=0) and factorised (=1),
cold node caches then warm; EXECUTORS="0 1" picks them.

Usage: PYTHONPATH=python .venv/bin/python bench/two_hop_bench.py DATA_DIR STORE_DIR [starts]
The store is loaded, flushed and compacted once and reused while it exists."""

import os
import statistics
import sys
import time
import uuid

import numpy as np
import pyarrow.parquet as pq

import korvel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "compare"))
from common import compacted_store  # noqa: E402

QUERY_ID = "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE id(a) = $id RETURN count(DISTINCT c) AS n"


def main():
    data, root = sys.argv[1], sys.argv[2]
    starts = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    uri = compacted_store(data, root)
    client = korvel.Client(uri)
    raw = pq.read_table(os.path.join(data, "persons.parquet"), columns=["node_id"]).column(0).to_pylist()
    rng = np.random.default_rng(2)
    executors = os.environ.get("EXECUTORS", "0 1").split()
    picks = [str(uuid.UUID(bytes=raw[i])) for i in rng.choice(len(raw), starts * (len(executors) + 1), replace=False)]
    # Readers, footers and the adjacency open on other starts first.
    for i in picks[:starts]:
        client.cypher(QUERY_ID, {"id": i})
    for n, executor in enumerate(executors):
        os.environ["KORVEL_FACTORIZE"] = executor
        ids = picks[(n + 1) * starts:(n + 2) * starts]
        # Each executor starts from its own nodes, whose records no cache
        # holds yet; the second pass repeats them warm.
        for phase in ("cold", "warm"):
            wall, cpu = [], []
            for i in ids:
                t0, c0 = time.perf_counter(), time.process_time()
                client.cypher(QUERY_ID, {"id": i})
                wall.append((time.perf_counter() - t0) * 1e6)
                cpu.append((time.process_time() - c0) * 1e6)
            wall.sort()
            print(f"2-hop distinct count factorize={executor} {phase}: p50 {statistics.median(wall):6.0f} us"
                  f"  p99 {wall[int(len(wall) * 0.99) - 1]:7.0f} us  cpu p50 {statistics.median(cpu):6.0f} us"
                  f"  ({starts} starts)")

if __name__ == "__main__":
    main()
