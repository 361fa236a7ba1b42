"""Statements whose answer stays small however large the store: small labels
beside the comparison's persons (bench/compare/generate.py), point reads, a
LIMIT over the large label, either end of a range index on it, edge counts,
equalities through range indexes on a text and on a number, hops and a
shortest path between persons named through the index, a DISTINCT under a
LIMIT, with the store compacted, again after a few thousand single-node commits,
flushed once, with a memtable left behind, and after as many commits that
delete and rewrite nodes and edges.
Each query runs in a fresh process: its first run after opening and the
median of its warm runs. Run it at two sizes: each figure should stay put.

Usage: PYTHONPATH=python .venv/bin/python bench/small_answer_bench.py DATA_DIR STORE_DIR [runs]
The compacted store is built once and reused (bench/compare/common.py); the
copies beside it, STORE_DIR-fresh and STORE_DIR-churned, are made anew each
run."""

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
    "edge type count": "MATCH ()-[r:KNOWS]->() RETURN count(r)",
    "edge count": "MATCH ()-[r]->() RETURN count(*)",
    "indexed number equality": "MATCH (n:Person) WHERE n.age = 40 RETURN count(*)",
    "names in list": "MATCH (n:Person) WHERE n.name IN $names RETURN n.age",
    "named hop count": "MATCH (a:Person {name: $x})-[:KNOWS]->(b) RETURN count(b)",
    "named shortest path": "MATCH p = shortestPath((a:Person {name: $x})-[:KNOWS*..4]->(b:Person {name: $y})) "
                           "RETURN length(p)",
    "distinct limit": "MATCH (n:Person) RETURN DISTINCT n.city LIMIT 5",
    "labels count": "MATCH (n) RETURN labels(n), count(*)",
}


def add_small_labels(client, person):
    # The ordered reads go through a range index on the large label.
    client.cypher("CREATE INDEX IF NOT EXISTS FOR (n:Person) ON (n.name)")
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


def main():
    if sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]), json.loads(sys.argv[5]))
        return
    import korvel

    data, root = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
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
        for name in QUERIES:
            out = subprocess.run([sys.executable, __file__, "--child", at, name, str(runs), json.dumps(params)],
                                 check=True, capture_output=True, text=True).stdout.split()
            first, median, rows = float(out[0]), float(out[1]), int(out[2])
            print(f"{name:26s} {state:9s}: first {first * 1e3:8.2f} ms  warm median {median * 1e3:8.2f} ms"
                  f"  ({rows} rows)", flush=True)


if __name__ == "__main__":
    main()
