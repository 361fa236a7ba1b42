"""The first reads after open: open, then the first and second point lookup,
out_edges and Cypher 1-hop count, each in a fresh process, on the comparison
data set (bench/compare) loaded, flushed and compacted once.

Usage: PYTHONPATH=python .venv/bin/python bench/first_read_bench.py
           [--nodes 100000 --edges 1000000] [--work /tmp/korvel-first-read] [--runs 3]

The store is built on the first run and reused while its parameters hold.
Prints one line per figure (median of --runs fresh processes, in ms) and the
JSON on the last line."""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "compare"))

ONE_HOP = "MATCH (a:Person)-[:KNOWS]->(b) WHERE id(a) = $id RETURN count(b) AS n"


def uri_of(root):
    return f"file://{os.path.abspath(root)}?ns=g"


def build(data, root):
    import korvel
    shutil.rmtree(root, ignore_errors=True)
    client = korvel.Client(uri_of(root))
    client.load_parquet_nodes("Person", os.path.join(data, "persons.parquet"))
    client.load_parquet_edges("KNOWS", os.path.join(data, "knows.parquet"))
    client.commit()
    client.flush()
    client.compact()


def child(data, root):
    import pyarrow.parquet as pq
    raw = pq.read_table(os.path.join(data, "persons.parquet"), columns=["node_id"]).column(0)
    ids = [str(uuid.UUID(bytes=raw[i].as_py())) for i in (11, 4242, 777, 31337 % len(raw), 50, 99)]
    import korvel
    out = {}

    def timed(name, fn):
        t0 = time.perf_counter()
        r = fn()
        out[name] = (time.perf_counter() - t0) * 1e3
        return r

    client = timed("open", lambda: korvel.Client(uri_of(root)))
    a = timed("lookup_1", lambda: client.lookup_node("Person", ids[0]))
    b = timed("lookup_2", lambda: client.lookup_node("Person", ids[1]))
    c = timed("out_edges_1", lambda: client.out_edges("KNOWS", ids[2]))
    d = timed("out_edges_2", lambda: client.out_edges("KNOWS", ids[3]))
    e = timed("cypher_1hop_1", lambda: client.cypher(ONE_HOP, {"id": ids[4]}).rows())
    f = timed("cypher_1hop_2", lambda: client.cypher(ONE_HOP, {"id": ids[5]}).rows())
    out["answers"] = [a is not None, b is not None, len(c), len(d), e[0]["n"], f[0]["n"]]
    print(json.dumps(out))


def child_cypher_first(data, root):
    """The Cypher 1-hop as the very first read after open."""
    import pyarrow.parquet as pq
    raw = pq.read_table(os.path.join(data, "persons.parquet"), columns=["node_id"]).column(0)
    i = str(uuid.UUID(bytes=raw[50].as_py()))
    import korvel
    client = korvel.Client(uri_of(root))
    t0 = time.perf_counter()
    n = client.cypher(ONE_HOP, {"id": i}).rows()[0]["n"]
    t1 = time.perf_counter()
    client.cypher(ONE_HOP, {"id": i}).rows()
    print(json.dumps({"cypher_1hop_first_read": (t1 - t0) * 1e3,
                      "cypher_1hop_first_read_again": (time.perf_counter() - t1) * 1e3, "n": n}))


def run_child(kind, data, root):
    env = dict(os.environ)
    proc = subprocess.run([sys.executable, __file__, "--child", kind, data, root], env=env,
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit(proc.stderr[-3000:])
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--edges", type=int, default=1_000_000)
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--work", default="/tmp/korvel-first-read")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--child", nargs=3)
    a = ap.parse_args()
    if a.child:
        kind, data, root = a.child
        {"reads": child, "cypher": child_cypher_first}[kind](data, root)
        return
    from generate import generate
    tag = f"{a.nodes}-{a.edges}-{a.seed}"
    data = os.path.join(a.work, f"data-{tag}")
    root = os.path.join(a.work, f"store-{tag}")
    generate(data, a.nodes, a.edges, a.seed)
    stamp = os.path.join(root, "built")
    if not os.path.exists(stamp):
        t0 = time.perf_counter()
        subprocess.run([sys.executable, "-c", f"import sys; sys.path.insert(0, {HERE!r}); "
                        f"import first_read_bench as b; b.build({data!r}, {root!r})"], check=True)
        open(stamp, "w").close()
        print(f"built {root} in {time.perf_counter() - t0:.1f}s")
    results = [run_child("reads", data, root) | run_child("cypher", data, root) for _ in range(a.runs)]
    out = {}
    for key in results[0]:
        if all(isinstance(r[key], float) for r in results):
            out[key] = statistics.median(r[key] for r in results)
            print(f"{key:<30} {out[key]:9.2f} ms")
        else:
            out[key] = results[-1][key]
    print(json.dumps(out))


if __name__ == "__main__":
    main()
