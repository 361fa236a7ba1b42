"""Whole-label Cypher reads of the comparison: ORDER BY ... LIMIT over every
person, the filtered one-hop aggregate, and filters, counts, groups and
LIMIT over the persons alone, on the comparison data set
(bench/compare) loaded, flushed and compacted once.

Usage: PYTHONPATH=python .venv/bin/python bench/scan_query_bench.py
           [--large | --data DIR] [--store DIR] [--work /tmp/korvel-scan-query] [--runs 5]

--large reads /work/data/large (1e6 persons, ~1e7 edges) instead of
/work/data/default (1e5, ~1e6); --data names another data set made by
bench/compare/generate.py. The store is built on the first run and
reused while the data set's parameters hold; --store reads a store built
earlier instead (namespace "g", opened for reads only). Prints, per query,
its first run as the first read of a fresh process after open (cold
caches), its first run after the queries before it in this process, and
the median of --runs warm runs, in seconds, and the JSON on the last
line."""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "compare"))
from korvel_run import edge_parts, uri_of  # noqa: E402


QUERIES = {
    "order_by_limit": "MATCH (p:Person) RETURN p.name, p.age ORDER BY p.age DESC, p.name LIMIT 10",
    "filtered_aggregate": "MATCH (a:Person)-[:KNOWS]->(b) WHERE a.age > 40 RETURN b.city, count(*)",
    # One label's nodes alone: what passes a filter is read as columns.
    "filtered_count": "MATCH (p:Person) WHERE p.age > 40 RETURN count(*)",
    "grouped_count": "MATCH (p:Person) WHERE p.age > 40 RETURN p.city, count(*)",
    "scalar_aggregates": "MATCH (p:Person) RETURN avg(p.age), max(p.name)",
    "filtered_limit": "MATCH (p:Person) WHERE p.age > 40 RETURN p.name LIMIT 10",
    "selective_filter": "MATCH (p:Person) WHERE p.age = 33 RETURN p.name",
    "filtered_order_by_limit": "MATCH (p:Person) WHERE p.age > 40 RETURN p.name ORDER BY p.age DESC, p.name LIMIT 10",
    "with_filter_count": "MATCH (p:Person) WITH p WHERE p.age > 40 RETURN count(*)",
    "distinct_values": "MATCH (p:Person) RETURN DISTINCT p.city",
}


def build(data, root, work):
    import korvel

    shutil.rmtree(root, ignore_errors=True)
    client = korvel.Client(uri_of(root))
    client.load_parquet_nodes("Person", os.path.join(data, "persons.parquet"))
    parts = edge_parts(data, work, 2_000_000)
    for i, part in enumerate(parts):
        client.load_parquet_edges("KNOWS", part)
        client.commit()
        if i + 1 < len(parts):
            client.flush()
    client.flush()
    client.compact()
    if parts[0] != os.path.join(data, "knows.parquet"):
        shutil.rmtree(os.path.dirname(parts[0]), ignore_errors=True)


def child_first(root, name):
    """One query as the first read of a fresh process after open."""
    import korvel

    client = korvel.Client(uri_of(root))
    t0 = time.perf_counter()
    rows = client.cypher(QUERIES[name]).rows()
    print(json.dumps({"first_s": time.perf_counter() - t0, "rows": len(rows)}))


def first_after_open(root, name):
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", root, name],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit(proc.stderr[-3000:])
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--large", action="store_true")
    ap.add_argument("--data")
    ap.add_argument("--store")
    ap.add_argument("--work", default="/tmp/korvel-scan-query")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--child", nargs=2)
    args = ap.parse_args()
    if args.child:
        child_first(*args.child)
        return
    data = args.data or ("/work/data/large" if args.large else "/work/data/default")
    with open(os.path.join(data, "params.json")) as f:
        params = json.load(f)
    root = args.store or os.path.join(args.work, os.path.basename(os.path.normpath(data)))
    stamp = os.path.join(root, "params.json")
    if args.store is None and (not os.path.exists(stamp) or json.load(open(stamp)) != params):
        t0 = time.perf_counter()
        build(data, root, args.work)
        with open(stamp, "w") as f:
            json.dump(params, f)
        print(f"built store in {time.perf_counter() - t0:.1f} s")

    import korvel
    client = korvel.Client(uri_of(root))
    out = {"nodes": params["nodes"], "edges": params.get("edges_written", params["edges"])}
    for name, q in QUERIES.items():
        fresh = first_after_open(root, name)
        t0 = time.perf_counter()
        rows = client.cypher(q).rows()
        first = time.perf_counter() - t0
        warm = []
        for _ in range(args.runs):
            t0 = time.perf_counter()
            again = client.cypher(q).rows()
            warm.append(time.perf_counter() - t0)
            if again != rows:
                raise SystemExit(f"{name}: answers differ between runs")
        if fresh["rows"] != len(rows):
            raise SystemExit(f"{name}: a fresh process answers {fresh['rows']} rows, not {len(rows)}")
        out[name] = {"first_after_open_s": fresh["first_s"], "first_s": first,
                     "median_s": statistics.median(warm), "rows": len(rows)}
        print(f"{name:24s} first after open {fresh['first_s']:8.4f} s   first {first:8.4f} s   "
              f"median {statistics.median(warm):8.4f} s   rows {len(rows)}")
    print(json.dumps(out))


if __name__ == "__main__":
    main()
