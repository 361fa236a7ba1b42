"""Statements whose answer stays small however large the store: small labels
beside the comparison's persons (bench/compare/generate.py), point reads, a
LIMIT over the large label, either end of a range index on it (alone, before
a second key, under a range of the same property), the same over the
numeric age, edge counts, equalities through range indexes on a text and on
a number, hops and a shortest path between persons named through the index,
a DISTINCT under a LIMIT, with the store compacted, again after a few
thousand single-node commits, flushed once, with a memtable left behind, and
after as many commits that delete and rewrite nodes and edges.
Each query runs in a fresh process: its first run after opening and the
median of its warm runs. Run it at two sizes: each figure should stay put.

Usage: PYTHONPATH=python .venv/bin/python bench/small_answer_bench.py DATA_DIR STORE_DIR [runs] [--old DIR]
The compacted store is built once and reused (bench/compare/common.py); the
copies beside it, STORE_DIR-fresh and STORE_DIR-churned, are made anew each
run. With --old DIR (a folder holding another build's korvel package), each
query also runs under that build, the two alternating on copies of one
store, and both figures print side by side."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "compare"))
from common import compacted_store, first_read_id  # noqa: E402


def uid(kind, i):
    return str(uuid.uuid5(uuid.NAMESPACE_DNS, f"{kind}-{i}"))


QUERIES = {
    "ids in list": "MATCH (n:Person) WHERE id(n) IN [$a, $b] RETURN n.name",
    "scan limit": "MATCH (n:Person) RETURN n.name LIMIT 10",
    "filter limit": "MATCH (n:Person) WHERE n.age > 20 RETURN n.name LIMIT 10",
    "small label count": "MATCH (c:City) RETURN count(c)",
    "small label aggregate": "MATCH (t:Tag) RETURN t.w, count(*) AS n, min(t.name) AS first",
    "small to large hop count": "MATCH (t:Tag)-[:TAGGED]->(p:Person) RETURN count(*)",
    "index order asc": "MATCH (n:Person) RETURN n.name ORDER BY n.name LIMIT 10",
    "index order desc": "MATCH (n:Person) RETURN n.name ORDER BY n.name DESC LIMIT 10",
    "index order desc skip": "MATCH (n:Person) RETURN n.name ORDER BY n.name DESC SKIP 20 LIMIT 10",
    "index order two keys": "MATCH (p:Person) RETURN p.name, p.age ORDER BY p.name DESC, p.age LIMIT 10",
    "index order range": "MATCH (n:Person) WHERE n.name >= 'person-5' RETURN n.name ORDER BY n.name LIMIT 10",
    "index order range desc": "MATCH (n:Person) WHERE n.name < 'person-5' RETURN n.name ORDER BY n.name DESC LIMIT 10",
    "numeric order": "MATCH (n:Person) RETURN n.age ORDER BY n.age LIMIT 10",
    "numeric order desc": "MATCH (n:Person) RETURN n.age ORDER BY n.age DESC LIMIT 10",
    "numeric order two keys": "MATCH (p:Person) RETURN p.name, p.age ORDER BY p.age DESC, p.name LIMIT 10",
    "edge type count": "MATCH ()-[r:KNOWS]->() RETURN count(r)",
    "edge count": "MATCH ()-[r]->() RETURN count(*)",
    "edge count by type": "MATCH ()-[r]->() RETURN type(r), count(*)",
    "indexed number equality": "MATCH (n:Person) WHERE n.age = 40 RETURN count(*)",
    "names in list": "MATCH (n:Person) WHERE n.name IN $names RETURN n.age",
    "named hop count": "MATCH (a:Person {name: $x})-[:KNOWS]->(b) RETURN count(b)",
    "named shortest path": "MATCH p = shortestPath((a:Person {name: $x})-[:KNOWS*..4]->(b:Person {name: $y})) "
                           "RETURN length(p)",
    "distinct limit": "MATCH (n:Person) RETURN DISTINCT n.city LIMIT 5",
    "labels count": "MATCH (n) RETURN labels(n), count(*)",
}


def add_small_labels(client, person):
    # The ordered reads go through range indexes on the large label.
    client.cypher("CREATE INDEX IF NOT EXISTS FOR (n:Person) ON (n.name)")
    client.cypher("CREATE INDEX IF NOT EXISTS FOR (n:Person) ON (n.age)")
    for i in range(50):
        client.upsert_node("City", uid("city", i), {"name": f"c{i}"})
    for i in range(200):
        client.upsert_node("Tag", uid("tag", i), {"name": f"t{i}", "w": i % 7})
        client.upsert_edge("TAGGED", uid("tag", i), person, {})
    client.commit()


def fresh_copy(root, person):
    """The compacted store plus 2,000 single-node commits, flushed, and 200
    more left in the memtable."""
    import korvel

    fresh = root.rstrip("/") + "-fresh"
    shutil.rmtree(fresh, ignore_errors=True)
    shutil.copytree(root, fresh)
    client = korvel.Client(f"file://{os.path.abspath(fresh)}?ns=g")
    for i in range(2200):
        client.upsert_node("Tag" if i % 2 else "Person", uid("fresh", i), {"name": f"f{i}", "w": i % 7, "age": 30})
        client.commit()
        if i == 1999:
            client.flush()
    return f"file://{os.path.abspath(fresh)}?ns=g"


def churned_copy(root, data):
    """The compacted store plus 2,000 single commits that delete and rewrite
    persons and add, delete and dangle knows edges, flushed, and 200 more
    left in the memtable: what the fresh sources of a live store change."""
    import random

    import korvel
    import pyarrow.parquet as pq

    churned = root.rstrip("/") + "-churned"
    shutil.rmtree(churned, ignore_errors=True)
    shutil.copytree(root, churned)
    ids = [str(uuid.UUID(bytes=b)) for b in pq.ParquetFile(os.path.join(data, "persons.parquet"))
           .read_row_group(0, columns=["node_id"]).column(0).to_pylist()[:20000]]
    knows = pq.ParquetFile(os.path.join(data, "knows.parquet")).read_row_group(0, columns=["src", "dst"])
    edges = list(zip(knows.column(0).to_pylist()[:5000], knows.column(1).to_pylist()[:5000]))
    rng = random.Random(7)
    client = korvel.Client(f"file://{os.path.abspath(churned)}?ns=g")
    for i in range(2200):
        op = i % 10
        if op == 0:
            client.tombstone_node("Person", rng.choice(ids))
        elif op < 4:
            client.upsert_edge("KNOWS", rng.choice(ids), rng.choice(ids), {})
        elif op == 4:
            src, dst = rng.choice(edges)
            client.tombstone_edge("KNOWS", str(uuid.UUID(bytes=src)), str(uuid.UUID(bytes=dst)))
        elif op == 5:
            client.upsert_edge("KNOWS", rng.choice(ids), uid("absent", i), {})
        else:
            client.upsert_node("Person", rng.choice(ids), {"name": f"g{i}", "age": 31})
        client.commit()
        if i == 1999:
            client.flush()
    return f"file://{os.path.abspath(churned)}?ns=g"


def child(uri, name, runs, params):
    import korvel

    client = korvel.Client(uri)
    query = QUERIES[name]
    params = {k: v for k, v in params.items() if "$" + k in query}
    t0 = time.perf_counter()
    rows = client.cypher(query, params).rows()
    first = time.perf_counter() - t0
    warm = []
    for _ in range(runs):
        t0 = time.perf_counter()
        client.cypher(query, params).rows()
        warm.append(time.perf_counter() - t0)
    print(f"{first} {statistics.median(warm)} {len(rows)}")


def run_child(at, name, runs, params, pythonpath=None):
    env = dict(os.environ)
    if pythonpath is not None:
        env["PYTHONPATH"] = pythonpath
    out = subprocess.run([sys.executable, __file__, "--child", at, name, str(runs), json.dumps(params)],
                         check=True, capture_output=True, text=True, env=env).stdout.split()
    return float(out[0]), float(out[1]), int(out[2])


def main():
    if sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]), json.loads(sys.argv[5]))
        return
    import korvel

    args = sys.argv[1:]
    old = None
    if "--old" in args:
        at = args.index("--old")
        old = os.path.abspath(args[at + 1])
        del args[at:at + 2]
    data, root = args[0], args[1]
    runs = int(args[2]) if len(args) > 2 else 5
    uri = compacted_store(data, root)
    person = first_read_id(data)
    if not os.path.exists(os.path.join(root, "small-labels-indexed")):
        client = korvel.Client(uri)
        add_small_labels(client, person)
        client.flush()
        client.compact()
        del client
        open(os.path.join(root, "small-labels-indexed"), "w").close()
    client = korvel.Client(uri)
    # Equality on a number reads the label's column: that type keeps no
    # equality sidecar.
    client.cypher("CREATE INDEX IF NOT EXISTS FOR (n:Person) ON (n.age)")
    client.commit()
    other = client.out_edges("KNOWS", person)[0]["dst"]
    far = (client.out_edges("KNOWS", other) or [{"dst": other}])[0]["dst"]
    name = lambda node: client.lookup_node("Person", node)["properties"]["name"]  # noqa: E731
    params = {"a": person, "b": other, "x": name(person), "y": name(far),
              "names": [name(person), name(other), "person-22", "nobody"]}
    del client
    stores = {"compacted": uri, "fresh": fresh_copy(root, person), "churned": churned_copy(root, data)}
    for state, at in stores.items():
        if old is not None:
            # Opening a store writes its catalog anew, in the opening build's
            # form: the old build reads a copy of its own.
            path = at[len("file://"):].split("?")[0]
            shutil.rmtree(path + "-old", ignore_errors=True)
            shutil.copytree(path, path + "-old")
            at_old = f"file://{path}-old?ns=g"
        for name in QUERIES:
            if old is None:
                first, median, rows = run_child(at, name, runs, params)
                print(f"{name:26s} {state:9s}: first {first * 1e3:8.2f} ms  warm median {median * 1e3:8.2f} ms"
                      f"  ({rows} rows)", flush=True)
                continue
            # Old and new alternate, twice each; the better of each pair.
            figures = {"old": [], "new": []}
            for _ in range(2):
                figures["old"].append(run_child(at_old, name, runs, params, old))
                figures["new"].append(run_child(at, name, runs, params))
            o = (min(f[0] for f in figures["old"]), min(f[1] for f in figures["old"]))
            n = (min(f[0] for f in figures["new"]), min(f[1] for f in figures["new"]))
            print(f"{name:26s} {state:9s}: first old {o[0] * 1e3:8.2f} new {n[0] * 1e3:8.2f} ms  "
                  f"warm median old {o[1] * 1e3:8.2f} new {n[1] * 1e3:8.2f} ms  ({figures['new'][0][2]} rows)",
                  flush=True)


if __name__ == "__main__":
    main()
