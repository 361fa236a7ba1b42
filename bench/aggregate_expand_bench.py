"""Whole-graph aggregates over one hop on the comparison's data
(bench/compare/generate.py): for each query, the first run after opening the
store and the median of the warm runs, each executor in a fresh process
(walker KORVEL_FACTORIZE=0, factorised =1; EXECUTORS="0 1" picks them).

Usage: PYTHONPATH=python .venv/bin/python bench/aggregate_expand_bench.py DATA_DIR STORE_DIR [runs]
The store is loaded, flushed and compacted once and reused while it exists
(a finished build leaves a "loaded" mark in the store directory).
Run it pinned (taskset) to compare thread counts: the query reads and counts
on as many threads as the machine has processors."""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "compare"))
from common import compacted_store  # noqa: E402

QUERIES = {
    "filtered aggregate": "MATCH (a:Person)-[:KNOWS]->(b) WHERE a.age > 40 RETURN b.city, count(*)",
    # Tests that can fail stay above the hop; a lenient copy narrows the scan.
    "failing-capable filter": "MATCH (a:Person)-[:KNOWS]->(b) WHERE a.age + 1 > 41 RETURN b.city, count(*)",
    "failing-capable function filter": "MATCH (a:Person)-[:KNOWS]->(b) WHERE toInteger(a.age) > 40 "
                                       "RETURN b.city, count(*)",
    "selective failing-capable filter": "MATCH (a:Person)-[:KNOWS]->(b) WHERE a.age + 1 > 89 RETURN b.city, count(*)",
    "aggregate": "MATCH (a:Person)-[:KNOWS]->(b) RETURN b.city, count(*) AS n, avg(b.age) AS age",
    "in-edges aggregate": "MATCH (a:Person)<-[:KNOWS]-(b) WHERE a.age < 30 RETURN b.city, sum(b.age) AS s",
    "far filter count": "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.age > 60 AND b.age < 25 RETURN count(*)",
    "far filter rows": "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.age > 88 AND b.age < 25 "
                       "RETURN a.name, b.name",
    "degree filter": "MATCH (a:Person)-[:KNOWS]->(b) WITH a, count(b) AS d WHERE d > 25 RETURN count(a)",
    "far degree filter": "MATCH (a:Person)-[:KNOWS]->(b) WITH b, count(*) AS c WHERE c > 100 RETURN count(b)",
    "distinct near by far": "MATCH (a:Person)-[:KNOWS]->(b) WHERE b.age > 80 RETURN count(DISTINCT a)",
    "exists near by far": "MATCH (a:Person) WHERE EXISTS { MATCH (a)-[:KNOWS]->(b) WHERE b.age > 80 } "
                          "RETURN count(a)",
    "distinct far": "MATCH (a:Person)-[:KNOWS]->(b) RETURN DISTINCT b.city",
    "count distinct far": "MATCH (a:Person)-[:KNOWS]->(b) RETURN count(DISTINCT b)",
    "edge filter": "MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.since > 2015 RETURN count(*)",
    "edge property mean": "MATCH (a:Person)-[r:KNOWS]->(b) RETURN avg(r.since)",
    "ends compared": "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.city = b.city RETURN count(*)",
    "both ends grouped": "MATCH (a:Person)-[:KNOWS]->(b) RETURN a.city, b.city, count(*) AS n ORDER BY n DESC LIMIT 5",
    "far end top": "MATCH (a:Person)-[:KNOWS]->(b) RETURN b.name, count(a) AS d ORDER BY d DESC LIMIT 5",
    "far node top": "MATCH (a:Person)-[:KNOWS]->(b) WITH b, count(a) AS d ORDER BY d DESC LIMIT 5 RETURN b.name, d",
    "optional degree top": "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) RETURN a.name, count(b) AS n "
                           "ORDER BY n DESC LIMIT 5",
    "selective far end": "MATCH (a:Person)-[:KNOWS]->(b:Person {name: 'person-7'}) RETURN count(a)",
    "chain to selective end": "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c:Person {name: 'person-7'}) "
                              "RETURN count(DISTINCT a)",
    "selective middle": "MATCH (a:Person)-[:KNOWS]->(b:Person {name: 'person-7'})-[:KNOWS]->(c) RETURN count(*)",
    "optional far filter": "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person) WHERE b.age > 89 "
                           "RETURN count(b)",
    "optional ends filter": "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person) WHERE b.age > a.age + 60 "
                            "RETURN count(b)",
}


def child(queries, uri, name, runs):
    import korvel

    client = korvel.Client(uri)
    query = queries[name]
    t0 = time.perf_counter()
    rows = client.cypher(query).rows()
    first = time.perf_counter() - t0
    warm = []
    for _ in range(runs):
        t0 = time.perf_counter()
        again = client.cypher(query).rows()
        warm.append(time.perf_counter() - t0)
        if again != rows:
            raise SystemExit(f"{name}: rows changed between runs")
    print(f"{first} {statistics.median(warm)} {min(warm)} {len(rows)}")


def main(queries=QUERIES, script=__file__):
    """Runs `queries` as the usage above says; `script` is the file whose
    main() this is, run again as each child."""
    if sys.argv[1] == "--child":
        child(queries, sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    data, root = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    uri = compacted_store(data, root)
    only = os.environ.get("QUERIES")
    names = [n for n in queries if not only or any(w in n for w in only.split(","))]
    for executor in os.environ.get("EXECUTORS", "0 1").split():
        env = dict(os.environ, KORVEL_FACTORIZE=executor)
        for name in names:
            out = subprocess.run([sys.executable, script, "--child", uri, name, str(runs)], env=env,
                                 check=True, capture_output=True, text=True).stdout.split()
            first, median, low, rows = float(out[0]), float(out[1]), float(out[2]), int(out[3])
            print(f"{name:20s} factorize={executor}: first {first * 1e3:8.1f} ms  warm median {median * 1e3:8.1f} ms"
                  f"  min {low * 1e3:8.1f} ms  ({rows} rows)", flush=True)


if __name__ == "__main__":
    main()
