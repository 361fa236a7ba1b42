"""The peers' side of the comparison, run in the separate benchmark
environment (ladybug, igraph, tantivy, usearch from PyPI); prints one JSON
object on its last line. Same data (the *_peer.parquet files carry the id as
UUID text), same workloads, same random samples as korvel_run.py."""

import argparse
import os
import shutil
import sys
import uuid

import numpy as np
import pyarrow.parquet as pq

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (SHARED_QUERIES, answer_of, cpu_s, dir_bytes, emit, exact_top10, first_read_id,  # noqa: E402
                    latency, median_of, noisy_queries, now, peak_rss_mb, person_vectors, run_child)

SYNC_CALLS = ("fsync", "fdatasync", "sync_file_range", "msync")
SCHEMA = (
    "CREATE NODE TABLE Person(id STRING, name STRING, age INT64, city STRING, embedding FLOAT[64], "
    "text STRING, PRIMARY KEY(id))",
    "CREATE REL TABLE KNOWS(FROM Person TO Person, since INT64)",
)


def connect(root):
    import ladybug
    os.makedirs(root, exist_ok=True)
    db = ladybug.Database(os.path.join(root, "db"))
    return db, ladybug.Connection(db)


def child_load(data, root):
    shutil.rmtree(root, ignore_errors=True)
    db, conn = connect(root)
    for s in SCHEMA:
        conn.execute(s)
    c0, t0 = cpu_s(), now()
    conn.execute(f"COPY Person FROM '{os.path.join(data, 'persons_peer.parquet')}'")
    conn.execute(f"COPY KNOWS FROM '{os.path.join(data, 'knows_peer.parquet')}'")
    conn.execute("CHECKPOINT")
    dt, cpu = now() - t0, cpu_s() - c0
    nodes = conn.execute("MATCH (p:Person) RETURN count(*)").get_all()[0][0]
    edges = conn.execute("MATCH ()-[k:KNOWS]->() RETURN count(*)").get_all()[0][0]
    emit({"rows": nodes + edges, "nodes": nodes, "edges": edges, "load_commit_s": dt, "seconds": dt, "cpu_s": cpu,
          "rows_per_s": (nodes + edges) / dt,
          "peak_rss_mb": peak_rss_mb(), "bytes_on_disk": dir_bytes(root)})


def child_open(root):
    t0 = now()
    db, conn = connect(root)
    t1 = now()
    conn.execute("MATCH (p:Person) WHERE p.id = $id RETURN p.name", {"id": str(uuid.UUID(int=1))}).get_all()
    emit({"open_s": t1 - t0, "open_and_first_read_s": now() - t0})


POINT = "MATCH (p:Person) WHERE p.id = $id RETURN p.*"
HOP = "MATCH (a:Person)-[k:KNOWS]->(b:Person) WHERE a.id = $id RETURN b.id, k.since"


def child_first(data, root, kind):
    """One read as the first thing a fresh process does after opening."""
    node = first_read_id(data)
    db, conn = connect(root)
    q = POINT if kind == "lookup" else HOP
    t0 = now()
    rows = conn.execute(q, {"id": node}).get_all()
    t1 = now()
    conn.execute(q, {"id": node}).get_all()
    emit({f"{kind}_ms": (t1 - t0) * 1e3, f"{kind}_again_ms": (now() - t1) * 1e3,
          f"{kind}_answer": len(rows)})


def child_tx(root, count, ns):
    root = os.path.join(root, ns)
    shutil.rmtree(root, ignore_errors=True)
    db, conn = connect(root)
    for s in SCHEMA:
        conn.execute(s)
    add_nodes = "UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name, age: r.age})"
    add_edges = ("UNWIND $rows AS r MATCH (a:Person {id: r.src}), (b:Person {id: r.dst}) "
                 "CREATE (a)-[:KNOWS {since: 2020}]->(b)")
    rng = np.random.default_rng(7)
    t0 = now()
    for t in range(count):
        ids = [str(uuid.UUID(bytes=rng.bytes(16))) for _ in range(10)]
        conn.execute("BEGIN TRANSACTION")
        conn.execute(add_nodes, {"rows": [{"id": n, "name": f"tx-{t}-{i}", "age": 30 + i} for i, n in enumerate(ids)]})
        conn.execute(add_edges, {"rows": [{"src": n, "dst": ids[(i + 1) % 10]} for i, n in enumerate(ids)]})
        conn.execute("COMMIT")
    dt = now() - t0
    emit({"tx": count, "tx_per_s": count / dt if dt > 0 else 0.0})


def child_single(root, count, ns):
    """Single-node transactions, each committed durably on its own."""
    root = os.path.join(root, ns)
    shutil.rmtree(root, ignore_errors=True)
    db, conn = connect(root)
    for s in SCHEMA:
        conn.execute(s)
    add = "CREATE (:Person {id: $id, name: $name, age: $age})"
    t0 = now()
    for i in range(count):
        conn.execute(add, {"id": str(uuid.UUID(int=i + 1)), "name": f"single-{i}", "age": 30 + i % 50})
    dt = now() - t0
    emit({"commits": count, "seconds": dt, "commits_per_s": count / dt if dt > 0 else 0.0})


def child_first_query(root, name):
    """A whole-graph query as the first thing a fresh process does after open."""
    db, conn = connect(root)
    t0 = now()
    rows = conn.execute(SHARED_QUERIES[name]).get_all()
    emit({"first_s": now() - t0, "first_answer": answer_of(name, rows)})


def sample_ids(data, count, seed):
    col = pq.read_table(os.path.join(data, "persons.parquet"), columns=["node_id"]).column(0)
    raw = col.to_pylist()
    rng = np.random.default_rng(seed)
    return [str(uuid.UUID(bytes=raw[i])) for i in rng.integers(0, len(raw), count)]


def ladybug_reads(root, data, runs, results):
    db, conn = connect(root)
    lookups = sample_ids(data, 10_000, 1)
    starts = sample_ids(data, 1_000, 2)
    point, hop = POINT, HOP
    two = ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE a.id = $id "
           "RETURN count(DISTINCT c) AS n")
    results["point_lookup"] = median_of(runs, lambda: latency(lambda i: conn.execute(point, {"id": i}).get_all(), lookups))
    results["one_hop"] = median_of(runs, lambda: latency(lambda i: conn.execute(hop, {"id": i}).get_all(), starts))
    results["two_hop"] = median_of(runs, lambda: latency(lambda i: conn.execute(two, {"id": i}).get_all(), starts[:100]))
    # What compare.py checks against korvel's answers.
    results["point_lookup"]["answer"] = sum(len(conn.execute(point, {"id": i}).get_all()) for i in lookups[:100])
    results["one_hop"]["answer"] = sum(len(conn.execute(hop, {"id": i}).get_all()) for i in starts[:100])
    results["two_hop"]["answer"] = [conn.execute(two, {"id": i}).get_all()[0][0] for i in starts[:10]]
    for name, q in SHARED_QUERIES.items():
        got = []

        def once(q=q, got=got):
            t0 = now()
            got.append(conn.execute(q).get_all())
            return {"seconds": now() - t0}
        results[name] = median_of(runs, once)
        results[name]["answer"] = answer_of(name, got[-1])


def child_algos(data, runs):
    results = {}
    igraph_algos_here(data, runs, results)
    emit(results)


def igraph_algos(me, base, results):
    """igraph's PageRank (PRPACK) uses OpenMP, whose threads spin against
    each other on a busy machine (400x slower at 3e3 nodes with 8 threads
    under load 14). Each algorithm is timed in a process with OpenMP's
    default threads and in one with a single thread; the peer keeps its
    better time."""
    env1 = dict(os.environ, OMP_NUM_THREADS="1")
    tries = {"default": run_child([me, *base, "--child", "algos"]), "1": run_child([me, *base, "--child", "algos"], env=env1)}
    for name in ("pagerank", "wcc"):
        threads, best = min(tries.items(), key=lambda kv: kv[1][name]["seconds"])
        results[name] = dict(best[name], omp_threads=threads,
                             seconds_by_omp_threads={t: r[name]["seconds"] for t, r in tries.items()})


def igraph_algos_here(data, runs, results):
    import igraph
    import pyarrow.compute as pc
    ids = pq.read_table(os.path.join(data, "persons_peer.parquet"), columns=["id"]).column(0)
    knows = pq.read_table(os.path.join(data, "knows_peer.parquet"), columns=["src", "dst"])
    # Row numbers of the endpoints, vectorised: 1e7 edges as Python tuples of
    # strings would not fit the memory the run may use.
    ends = np.stack([pc.index_in(knows.column(c), value_set=ids).to_numpy() for c in ("src", "dst")], axis=1)
    del knows
    g = igraph.Graph(n=len(ids), edges=ends, directed=True)
    del ends

    def pagerank():
        t0 = now()
        scores = g.pagerank(damping=0.85)
        return {"seconds": now() - t0, "answer": len(scores)}

    def wcc():
        t0 = now()
        components = g.connected_components(mode="weak")
        return {"seconds": now() - t0, "answer": len(components)}
    results["pagerank"] = median_of(runs, pagerank)
    results["wcc"] = median_of(runs, wcc)


def tantivy_index(data, work):
    """The persons' texts indexed by tantivy under work/tantivy: the index
    and the build's seconds."""
    import tantivy
    texts = pq.read_table(os.path.join(data, "persons_peer.parquet"), columns=["id", "text"])
    ids, docs = texts.column(0).to_pylist(), texts.column(1).to_pylist()
    path = os.path.join(work, "tantivy")
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    sb = tantivy.SchemaBuilder()
    sb.add_text_field("id", stored=True, tokenizer_name="raw")
    sb.add_text_field("text", stored=False)
    schema = sb.build()
    t0 = now()
    index = tantivy.Index(schema, path=path)
    writer = index.writer()
    for i, d in zip(ids, docs):
        writer.add_document(tantivy.Document(id=i, text=d))
    writer.commit()
    writer.wait_merging_threads()
    return index, now() - t0


def tantivy_bm25(data, work, runs, results):
    index, build_s = tantivy_index(data, work)
    results["bm25_index_build"] = {"seconds": build_s}
    words = [f"w{i}" for i in (3, 17, 60, 250, 900)]
    t0 = now()
    index.reload()
    searcher = index.searcher()

    def query(w):
        hits = searcher.search(index.parse_query(w, ["text"]), 10).hits
        return [searcher.doc(addr)["id"][0] for _, addr in hits]
    query(words[0])
    first_ms = (now() - t0) * 1e3
    results["bm25_top10"] = median_of(runs, lambda: latency(query, words * 20))
    results["bm25_top10"]["first_ms"] = first_ms
    results["bm25_top10"]["answer"] = [query(w) for w in words]


def usearch_vectors(data, runs, results):
    from usearch.index import Index
    vectors = person_vectors(data, peer=True)
    keys = np.arange(len(vectors), dtype=np.uint64)
    built = {}

    def build():
        index = Index(ndim=vectors.shape[1], metric="cos", dtype="f32")
        t0 = now()
        index.add(keys, vectors, threads=os.cpu_count())
        dt = now() - t0
        built["index"] = index
        return {"seconds": dt, "points_per_s": len(vectors) / dt, "threads": os.cpu_count()}
    results["ann_build"] = median_of(runs, build)
    index = built["index"]
    queries = noisy_queries(vectors)
    truth = exact_top10(queries, vectors)
    t0 = now()
    index.search(queries[0], 10)
    first_ms = (now() - t0) * 1e3
    for q in queries:  # untimed, as on korvel's side
        index.search(q, 10)
    found = []
    stats = median_of(runs, lambda: latency(lambda q: found.append(index.search(q, 10).keys), queries))
    hits = sum(len(set(f.tolist()) & set(t.tolist())) for f, t in zip(found[:len(queries)], truth))
    stats["recall_at_10"] = hits / (10 * len(queries))
    stats["first_ms"] = first_ms
    results["vector_top10"] = stats


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--child", nargs="*")
    a = ap.parse_args()
    if a.child:
        kind, *rest = a.child
        {"load": lambda: child_load(a.data, rest[0]), "open": lambda: child_open(rest[0]),
         "tx": lambda: child_tx(rest[0], int(rest[1]), rest[2]),
         "first": lambda: child_first(a.data, rest[0], rest[1]),
         "single": lambda: child_single(rest[0], int(rest[1]), rest[2]),
         "query": lambda: child_first_query(rest[0], rest[1]),
         "algos": lambda: child_algos(a.data, a.runs)}[kind]()
        return
    me = os.path.abspath(__file__)
    base = ["--data", a.data, "--work", a.work]
    store = os.path.join(a.work, "ladybug-load")
    lb, notes = {}, []
    lb["bulk_load"] = median_of(a.runs, lambda: run_child([me, *base, "--child", "load", store]))
    lb["open_after_compact"] = median_of(a.runs, lambda: run_child([me, *base, "--child", "open", store]))
    lb["first_read"] = {}
    for kind in ("lookup", "one_hop"):
        lb["first_read"].update(median_of(a.runs, lambda: run_child([me, *base, "--child", "first", store, kind])))
    firsts = {name: median_of(a.runs, lambda: run_child([me, *base, "--child", "query", store, name]))
              for name in ("filtered_aggregate", "order_by_limit")}
    txroot = os.path.join(a.work, "ladybug-tx")
    lb["durable_tx"] = median_of(a.runs, lambda: run_child([me, *base, "--child", "tx", txroot, "1000", "tx"]))
    lb["single_commits"] = median_of(a.runs, lambda: run_child([me, *base, "--child", "single", txroot, "1000", "single"]))
    counts = {}
    for n in (0, 200):
        sys_counts = run_child([me, *base, "--child", "single", txroot, str(n), f"s{n}"],
                               strace_calls=SYNC_CALLS)["syscalls"]
        counts[n] = sum(sys_counts.get(c, 0) for c in SYNC_CALLS)
    lb["single_commits"]["fsyncs_per_commit"] = (counts[200] - counts[0]) / 200
    ladybug_reads(store, a.data, a.runs, lb)
    for name, first in firsts.items():
        lb[name] = {**lb.get(name, {}), **first}
    other = {}
    for name, fn in (("igraph", lambda: igraph_algos(me, [*base, "--runs", str(a.runs)], other)),
                     ("tantivy", lambda: tantivy_bm25(a.data, a.work, a.runs, other)),
                     ("usearch", lambda: usearch_vectors(a.data, a.runs, other))):
        try:
            fn()
        except Exception as exc:
            notes.append(f"{name}: {type(exc).__name__}: {exc}")
    emit({"ladybug": lb, "other": other, "notes": notes})


if __name__ == "__main__":
    main()
