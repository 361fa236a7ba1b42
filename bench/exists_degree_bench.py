"""EXISTS subqueries over every person and top-5 in-degree on the comparison's
data (bench/compare/generate.py): median wall time of each query, walker
(KORVEL_FACTORIZE=0) and factorised (=1); EXECUTORS="0 1" picks them. With
FIRST=1 each query's first run after open is timed too, each in a fresh
process (these queries count per source on several threads: run under
`taskset` to fix the cores).

Usage: PYTHONPATH=python .venv/bin/python bench/exists_degree_bench.py DATA_DIR STORE_DIR [runs]
The store is loaded, flushed and compacted once and reused while it exists
(a finished build leaves a "loaded" mark in the store directory)."""

import os
import statistics
import subprocess
import sys
import time

import korvel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "compare"))
from common import compacted_store  # noqa: E402

QUERIES = {
    "exists filtered": "MATCH (p:Person) WHERE EXISTS { MATCH (p)-[:KNOWS]->(q:Person) WHERE q.age > 60 } "
                       "RETURN count(p) AS n",
    "exists pattern": "MATCH (p:Person) WHERE EXISTS { (p)-[:KNOWS]->() } RETURN count(*) AS n",
    "not exists": "MATCH (p:Person) WHERE NOT EXISTS { (p)-[:KNOWS]->() } RETURN count(*) AS n",
    "in-degree top-5": "MATCH (p:Person)<-[:KNOWS]-(q) RETURN p.name AS name, count(q) AS deg "
                       "ORDER BY deg DESC, name LIMIT 5",
    "in-degree top-5 fwd": "MATCH (q)-[:KNOWS]->(p:Person) RETURN p.name, count(*) AS deg "
                           "ORDER BY deg DESC LIMIT 5",
    # The same question written from the source's side.
    "in-degree top-5 from q": "MATCH (q)-[:KNOWS]->(p:Person) RETURN p.name, count(q) AS deg "
                              "ORDER BY deg DESC, p.name LIMIT 5",
    "in-degree top-5 any type": "MATCH (q)-->(p:Person) RETURN p.name, count(*) AS deg "
                                "ORDER BY deg DESC, p.name LIMIT 5",
}


def first_run(uri, name):
    """The query's first run after open, timed in a fresh process."""
    code = ("import sys, time, korvel; c = korvel.Client(sys.argv[1]); t0 = time.perf_counter(); "
            "c.cypher(sys.argv[2]).rows(); print(time.perf_counter() - t0)")
    out = subprocess.run([sys.executable, "-c", code, uri, QUERIES[name]], check=True, capture_output=True,
                         text=True, env=os.environ)
    return float(out.stdout.strip())


def main():
    data, root = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    uri = compacted_store(data, root)
    client = korvel.Client(uri)
    only = os.environ.get("QUERIES")
    names = [n for n in QUERIES if not only or any(w in n for w in only.split(","))]
    # Readers, footers and the adjacency open before the timed runs.
    client.cypher("MATCH (p:Person)-[:KNOWS]->(q) RETURN count(*) AS n")
    for executor in os.environ.get("EXECUTORS", "0 1").split():
        os.environ["KORVEL_FACTORIZE"] = executor
        for name in names:
            if os.environ.get("FIRST") == "1":
                print(f"{name:24s} factorize={executor}: first run after open {first_run(uri, name) * 1e3:9.1f} ms",
                      flush=True)
            times, rows = [], None
            for _ in range(runs):
                t0 = time.perf_counter()
                result = client.cypher(QUERIES[name]).rows()
                times.append(time.perf_counter() - t0)
                if rows is None:
                    rows = result
                elif rows != result:
                    raise SystemExit(f"{name}: rows changed between runs")
            first = rows[0] if rows else None
            print(f"{name:24s} factorize={executor}: median {statistics.median(times) * 1e3:9.1f} ms"
                  f"  min {min(times) * 1e3:9.1f} ms  ({len(rows)} rows, first {first})", flush=True)


if __name__ == "__main__":
    main()
