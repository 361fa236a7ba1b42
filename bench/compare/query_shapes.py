"""Common read shapes side by side: label scans with filters and
aggregates, grouped hops, edge-property folds, counts, deep SKIP, EXISTS
and OPTIONAL MATCH, each timed on its first run in a fresh process and
warm, korvel then Ladybug on the same cores, over the stores a `make
compare` run left in its work folder (korvel-load, ladybug-load).

    python bench/compare/query_shapes.py --work build/compare [--only NAME] [--peers-python PY]

Prints one line per shape: korvel's and the peer's first/warm seconds,
their ratios, and DIFF where the answers differ (order-free shapes are
compared as sorted rows; float cells rounded)."""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

SHAPES = {
    "min_max_avg": "MATCH (p:Person) RETURN min(p.age) AS lo, max(p.age) AS hi, avg(p.age) AS av",
    "age_histogram": "MATCH (p:Person) RETURN p.age AS a, count(*) AS n ORDER BY a LIMIT 100",
    "two_keys_top": "MATCH (p:Person) RETURN p.city AS c, p.age AS a, count(*) AS n ORDER BY n DESC, c, a LIMIT 5",
    "distinct_city": "MATCH (p:Person) RETURN DISTINCT p.city AS c ORDER BY c LIMIT 10",
    "case_sum": "MATCH (p:Person) RETURN sum(CASE WHEN p.age > 50 THEN 1 ELSE 0 END) AS n",
    "prefix_count": "MATCH (p:Person) WHERE p.name STARTS WITH 'person-99999' RETURN count(*) AS n",
    "contains_count": "MATCH (p:Person) WHERE p.text CONTAINS 'zebra' RETURN count(*) AS n",
    "deep_skip": "MATCH (p:Person) RETURN p.name AS n ORDER BY p.age DESC, p.name SKIP 10000 LIMIT 10",
    "count_edges": "MATCH ()-[r:KNOWS]->() RETURN count(r) AS n",
    "count_any_edges": "MATCH ()-[r]->() RETURN count(r) AS n",
    "out_degree_top": "MATCH (p:Person)-[:KNOWS]->(q:Person) RETURN p.name AS name, count(q) AS deg "
                      "ORDER BY deg DESC, name LIMIT 5",
    "distinct_sources": "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE b.age > 80 RETURN count(DISTINCT a) AS n",
    "grouped_distinct": "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.age < 20 "
                        "RETURN a.city AS c, count(DISTINCT b) AS n ORDER BY n DESC, c LIMIT 5",
    "hub_filter": "MATCH (a:Person)-[:KNOWS]->(b:Person) WITH b, count(*) AS c WHERE c > 20 RETURN count(b) AS n",
    "same_city": "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.city = b.city RETURN count(*) AS n",
    "edge_filter_count": "MATCH (a:Person)-[r:KNOWS]->(b:Person) WHERE r.since > 2015 RETURN count(*) AS n",
    "edge_avg": "MATCH (a:Person)-[r:KNOWS]->(b:Person) RETURN avg(r.since) AS x",
    "edge_order_limit": "MATCH (a:Person)-[r:KNOWS]->(b:Person) RETURN a.name AS n, r.since AS s "
                        "ORDER BY s DESC, n LIMIT 10",
    "two_hop_filter": "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE a.age = 50 AND c.age = 50 "
                      "RETURN count(*) AS n",
    "optional_none": "MATCH (p:Person) WHERE p.age = 33 OPTIONAL MATCH (p)-[:KNOWS]->(q:Person) WHERE q.age = 99 "
                     "RETURN count(p) AS a, count(q) AS b",
    "not_exists": "MATCH (p:Person) WHERE NOT EXISTS { MATCH (p)-[:KNOWS]->(:Person) } RETURN count(p) AS n",
    "undirected_count": "MATCH (p:Person)-[:KNOWS]-(q:Person) WHERE p.age = 77 RETURN count(*) AS n",
}
# Shapes whose rows come in a defined order.
ORDERED = {"age_histogram", "two_keys_top", "distinct_city", "deep_skip", "out_degree_top", "grouped_distinct",
           "edge_order_limit"}


def child(system, store, name):
    q = SHAPES[name]
    if system == "korvel":
        import korvel
        client = korvel.Client(f"file://{os.path.abspath(store)}?ns=g")
        run = lambda: [list(r.values()) for r in client.cypher(q).rows()]  # noqa: E731
    else:
        import ladybug
        db = ladybug.Database(os.path.join(store, "db"))
        conn = ladybug.Connection(db)
        run = lambda: [list(r) for r in conn.execute(q).get_all()]  # noqa: E731
    out = {}
    for key in ("first", "warm"):
        t = time.perf_counter()
        rows = run()
        out[key] = time.perf_counter() - t
    out["rows"] = rows[:20]
    print(json.dumps(out, default=str))


def measure(python, system, store, name, env):
    p = subprocess.run([python, os.path.abspath(__file__), "--child", system, store, name], capture_output=True,
                       text=True, env=env)
    try:
        return json.loads(p.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return {"error": (p.stderr or p.stdout).strip()[-300:]}


def same(name, a, b):
    def norm(rows):
        rows = [[round(float(x), 6) if isinstance(x, float) or (isinstance(x, str) and x.isdigit()) else x
                 for x in r] for r in rows]
        return rows if name in ORDERED else sorted(rows, key=repr)
    return norm(a) == norm(b)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default=os.path.join(REPO, "build", "compare"))
    ap.add_argument("--peers-python", default=os.path.join(REPO, "build", "compare-venv", "bin", "python"))
    ap.add_argument("--only", help="shapes whose name holds this text")
    ap.add_argument("--child", nargs=3)
    a = ap.parse_args()
    if a.child:
        child(*a.child)
        return
    env = dict(os.environ, PYTHONPATH=os.path.join(REPO, "python"), OPENBLAS_NUM_THREADS="1")
    korvel_store, peer_store = os.path.join(a.work, "korvel-load"), os.path.join(a.work, "ladybug-load")
    print(f"{'shape':20s} {'korvel first/warm s':>20s} {'peer first/warm s':>20s} {'ratio first/warm':>17s}")
    for name in SHAPES:
        if a.only and a.only not in name:
            continue
        k = measure(sys.executable, "korvel", korvel_store, name, env)
        p = measure(a.peers_python, "peer", peer_store, name, env)
        if "error" in k or "error" in p:
            print(f"{name:20s} failed: {k.get('error') or p.get('error')}")
            continue
        note = "" if same(name, k["rows"], p["rows"]) else "  DIFF"
        print(f"{name:20s} {k['first']:9.3f}/{k['warm']:<9.3f} {p['first']:9.3f}/{p['warm']:<9.3f} "
              f"{k['first'] / p['first']:7.2f}/{k['warm'] / p['warm']:<7.2f}{note}", flush=True)


if __name__ == "__main__":
    main()
