"""2-hop distinct count from random start nodes on the comparison's data
(bench/compare/generate.py): p50/p99 per query, walker and factorised.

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

QUERY_ID = "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE id(a) = $id RETURN count(DISTINCT c) AS n"


def main():
    data, root = sys.argv[1], sys.argv[2]
    starts = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    uri = f"file://{root}?ns=g"
    if not os.path.exists(os.path.join(root, "loaded")):
        client = korvel.Client(uri)
        client.load_parquet_nodes("Person", os.path.join(data, "persons.parquet"))
        client.load_parquet_edges("KNOWS", os.path.join(data, "knows.parquet"))
        client.commit()
        client.flush()
        client.compact()
        open(os.path.join(root, "loaded"), "w").close()
    client = korvel.Client(uri)
    raw = pq.read_table(os.path.join(data, "persons.parquet"), columns=["node_id"]).column(0).to_pylist()
    rng = np.random.default_rng(2)
    ids = [str(uuid.UUID(bytes=raw[i])) for i in rng.integers(0, len(raw), starts)]
    for executor in ("0", "1"):
        os.environ["KORVEL_FACTORIZE"] = executor
        for name, q in (("id()", QUERY_ID),):
            for i in ids[:10]:
                client.cypher(q, {"id": i})
            lat = []
            for i in ids:
                t0 = time.perf_counter()
                client.cypher(q, {"id": i})
                lat.append((time.perf_counter() - t0) * 1e6)
            lat.sort()
            print(f"2-hop distinct count {name:5} factorize={executor}: p50 {statistics.median(lat):8.0f} us"
                  f"  p99 {lat[int(len(lat) * 0.99) - 1]:8.0f} us  ({starts} starts)")


if __name__ == "__main__":
    main()
