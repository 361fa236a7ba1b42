"""korvel's side of the comparison. Run with korvel importable (the project's
venv, PYTHONPATH=python); prints one JSON object on its last line.

Each bulk load runs in its own child process so that its peak RSS is its own;
fsyncs per commit come from strace -c over a child that commits."""

import argparse
import json
import os
import shutil
import statistics
import sys
import uuid

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (SHARED_QUERIES, answer_of, cpu_s, dir_bytes, emit, exact_top10, first_read_id,  # noqa: E402
                    latency, median_of, noisy_queries, now, peak_rss_mb, person_vectors, run_child,
                    split_parquet)

import korvel  # noqa: E402

SYNC_CALLS = ("fsync", "fdatasync", "sync_file_range", "msync")


def uri_of(root, ns="g"):
    return f"file://{os.path.abspath(root)}?ns={ns}"


# --- children ---------------------------------------------------------------

def edge_parts(data, work, part_rows):
    """The knows file split into files of at most part_rows rows (made once,
    outside the timed load, under the work folder: the data set may be
    shared and read-only): one batch of 1e7 edges does not fit in memory."""
    return split_parquet(os.path.join(data, "knows.parquet"), work, part_rows)


def load_parts(data, work, part_rows, node_part_rows):
    """The persons parts, then the knows parts, of a split load: its memory
    follows its largest part, not the whole file."""
    return split_parquet(os.path.join(data, "persons.parquet"), work, node_part_rows), edge_parts(data, work, part_rows)


def child_load(data, work, root, part_rows, node_part_rows):
    node_parts, parts = load_parts(data, work, part_rows, node_part_rows)
    shutil.rmtree(root, ignore_errors=True)
    client = korvel.Client(uri_of(root))
    c0, t0 = cpu_s(), now()
    nodes, flush_s = 0, 0.0
    # Every persons part is a part like the edge parts: flushed before the next.
    for part in node_parts:
        nodes += client.load_parquet_nodes("Person", part)
        client.commit()
        t = now()
        client.flush()
        flush_s += now() - t
    edges = 0
    for i, part in enumerate(parts):
        edges += client.load_parquet_edges("KNOWS", part)
        if i + 1 < len(parts):  # bounded memory: each part is flushed before the next
            client.commit()
            t = now()
            client.flush()
            flush_s += now() - t
    client.commit()
    t1 = now()
    client.flush()
    t2 = now()
    flush_s += t2 - t1
    load_rss, flushed = peak_rss_mb(), dir_bytes(root)
    compacted = client.compact()
    t3, c3 = now(), cpu_s()
    rss, raw = peak_rss_mb(), dir_bytes(root)
    # Objects that compaction replaced stay for the orphan grace period (an
    # hour by default); a client opened with no grace and one retained
    # version sweeps them, which gives the size the namespace settles at.
    del client
    os.environ.update(KORVEL_ORPHAN_GRACE_SECONDS="0", KORVEL_MANIFEST_HISTORY="1")
    korvel.Client(uri_of(root)).lookup_node("Person", str(uuid.UUID(int=1)))
    emit({"rows": nodes + edges, "nodes": nodes, "edges": edges, "node_parts": len(node_parts), "edge_parts": len(parts),
          "load_commit_s": t2 - t0 - flush_s, "flush_s": flush_s, "compact_s": t3 - t2, "seconds": t3 - t0,
          "cpu_s": c3 - c0, "rows_per_s": (nodes + edges) / (t2 - t0), "peak_rss_mb": rss, "load_peak_rss_mb": load_rss,
          "bytes_after_flush": flushed, "bytes_on_disk": raw, "bytes_on_disk_swept": dir_bytes(root),
          "compact_applied": bool(compacted.get("applied"))})


def child_open(root):
    t0 = now()
    client = korvel.Client(uri_of(root))
    t1 = now()
    client.lookup_node("Person", str(uuid.UUID(int=1)))
    emit({"open_s": t1 - t0, "open_and_first_read_s": now() - t0})


ONE_HOP_CYPHER = "MATCH (a:Person)-[k:KNOWS]->(b) WHERE id(a) = $id RETURN id(b), k.since"


def child_first(data, root, kind):
    """One read as the first thing a fresh process does after opening."""
    node = first_read_id(data)
    client = korvel.Client(uri_of(root))
    read = {"lookup": lambda: [client.lookup_node("Person", node)],
            "one_hop": lambda: client.out_edges("KNOWS", node),
            "one_hop_cypher": lambda: client.cypher(ONE_HOP_CYPHER, {"id": node}).rows()}[kind]
    t0 = now()
    rows = read()
    t1 = now()
    read()
    emit({f"{kind}_ms": (t1 - t0) * 1e3, f"{kind}_again_ms": (now() - t1) * 1e3,
          f"{kind}_answer": sum(r is not None for r in rows)})


def child_tx(root, count, ns):
    shutil.rmtree(os.path.join(root, ns), ignore_errors=True)
    client = korvel.Client(uri_of(root, ns))
    rng = np.random.default_rng(7)
    t0 = now()
    for t in range(count):
        ids = [str(uuid.UUID(bytes=rng.bytes(16))) for _ in range(10)]
        for i, node in enumerate(ids):
            client.upsert_node("Person", node, {"name": f"tx-{t}-{i}", "age": 30 + i})
        for i, node in enumerate(ids):
            client.upsert_edge("KNOWS", node, ids[(i + 1) % 10], {"since": 2020})
        client.commit()
    dt = now() - t0
    emit({"tx": count, "tx_per_s": count / dt if dt > 0 else 0.0})


def child_single(root, count, ns):
    """Single-node transactions, each committed durably on its own."""
    shutil.rmtree(os.path.join(root, ns), ignore_errors=True)
    client = korvel.Client(uri_of(root, ns))
    t0 = now()
    for i in range(count):
        client.upsert_node("Person", str(uuid.UUID(int=i + 1)), {"name": f"single-{i}", "age": 30 + i % 50})
        client.commit()
    dt = now() - t0
    emit({"commits": count, "seconds": dt, "commits_per_s": count / dt if dt > 0 else 0.0})


def child_first_query(root, name):
    """A whole-graph query as the first thing a fresh process does after open."""
    client = korvel.Client(uri_of(root))
    t0 = now()
    rows = client.cypher(SHARED_QUERIES[name]).rows()
    emit({"first_s": now() - t0, "first_answer": answer_of(name, [list(r.values()) for r in rows])})


def child_commit_growth(root, total):
    """Single-row commits since the last flush: latency around commits 1,
    1,000 and 5,000 (median of the ten commits ending there)."""
    shutil.rmtree(os.path.join(root, "growth"), ignore_errors=True)
    client = korvel.Client(uri_of(root, "growth"))
    lat = []
    for i in range(total):
        client.upsert_node("Person", str(uuid.UUID(int=i + 1)), {"n": i})
        t0 = now()
        client.commit()
        lat.append((now() - t0) * 1e3)
    out = {}
    for mark in (1, 1000, 5000):
        if mark <= total:
            window = sorted(lat[max(0, mark - 10):mark])
            out[f"commit_{mark}_ms"] = window[len(window) // 2]
    emit(out)


# --- the parent -------------------------------------------------------------

class Progress(dict):
    """Results that are also written to a file as each one lands, so a run
    stopped midway (a long read at 1e7 edges) still leaves its figures."""

    def __init__(self, path):
        super().__init__()
        self.path = path

    def __setitem__(self, key, value):
        super().__setitem__(key, value)
        with open(self.path, "w") as f:
            json.dump(self, f, indent=1)


def sample_ids(data, count, seed):
    col = pq.read_table(os.path.join(data, "persons.parquet"), columns=["node_id"]).column(0)
    raw = col.to_pylist()
    rng = np.random.default_rng(seed)
    return [str(uuid.UUID(bytes=raw[i])) for i in rng.integers(0, len(raw), count)]


def has_cypher(client):
    return hasattr(client, "cypher")


def try_cypher(client, text, params=None):
    try:
        return client.cypher(text, params) if params is not None else client.cypher(text)
    except Exception as exc:  # a workload that is not built yet reports why
        return exc


def timed_query(client, text, params=None):
    t0 = now()
    r = try_cypher(client, text, params)
    if isinstance(r, Exception):
        raise r
    return now() - t0, r


def reads(root, data, runs, index_nodes, results, notes):
    client = korvel.Client(uri_of(root))
    lookups = sample_ids(data, 10_000, 1)
    starts = sample_ids(data, 1_000, 2)
    results["point_lookup"] = median_of(runs, lambda: latency(lambda i: client.lookup_node("Person", i), lookups))
    results["one_hop"] = median_of(runs, lambda: latency(lambda i: client.out_edges("KNOWS", i), starts))
    two = starts[:100]
    if has_cypher(client):
        q = "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE id(a) = $id RETURN count(DISTINCT c) AS n"
        t0 = now()
        probe = try_cypher(client, q, {"id": two[0]})
        if isinstance(probe, Exception):
            notes.append(f"two_hop cypher: {probe}")
        else:
            # A slow plan gets fewer starts rather than stalling the run.
            starts_now = two if now() - t0 < 1 else two[:10]
            results["two_hop"] = median_of(runs, lambda: latency(lambda i: client.cypher(q, {"id": i}), starts_now))
            results["two_hop"]["starts"] = len(starts_now)
            results["two_hop"]["answer"] = [client.cypher(q, {"id": i}).rows()[0]["n"] for i in two[:10]]
    if "two_hop" not in results:
        def py_two_hop(i):
            seen = set()
            for e in client.out_edges("KNOWS", i):
                seen.update(x["dst"] for x in client.out_edges("KNOWS", e["dst"]))
            return len(seen)
        results["two_hop"] = median_of(runs, lambda: latency(py_two_hop, two))
        results["two_hop"]["via"] = "out_edges from Python (no cypher yet)"
        results["two_hop"]["answer"] = [py_two_hop(i) for i in two[:10]]
    # What compare.py checks against the peer's answers.
    results["point_lookup"]["answer"] = sum(client.lookup_node("Person", i) is not None for i in lookups[:100])
    results["one_hop"]["answer"] = sum(len(client.out_edges("KNOWS", i)) for i in starts[:100])
    if not has_cypher(client):
        notes.append("Client.cypher is not built yet: aggregate, ORDER BY, algorithms and search skipped")
        return
    single = {
        **SHARED_QUERIES,
        "pagerank": "CALL algo.pagerank() YIELD node_id, score RETURN count(*)",
        "wcc": "CALL algo.wcc() YIELD node_id, component RETURN count(DISTINCT component)",
    }
    for name, q in single.items():
        t0 = now()
        probe = try_cypher(client, q)
        first = now() - t0
        if isinstance(probe, Exception):
            notes.append(f"{name}: {type(probe).__name__}: {str(probe)[:200]}")
            continue
        # A query slower than a minute is reported from its one run.
        results[name] = median_of(runs, lambda: {"seconds": timed_query(client, q)[0]}) if first < 60 else {"seconds": first}
        rows = [list(r.values()) for r in probe.rows()]
        results[name]["answer"] = answer_of(name, rows) if name in SHARED_QUERIES else rows[0][0]
    index_lookups(client, os.path.dirname(root), index_nodes, results, notes)
    search(client, root, data, runs, results, notes)


INDEX_STATEMENTS = {
    "id": "MATCH (p:P) WHERE id(p) = $id RETURN p.i AS i",
    "eq": "MATCH (p:P) WHERE p.i = $v RETURN p.i AS i",
    "range": "MATCH (p:P) WHERE p.i >= $lo AND p.i < $hi RETURN p.i AS i",
    "small_label": "MATCH (m:M {k: $k}) RETURN m.k AS k",
}
INDEX_ROWS = {"id": 1, "eq": 1, "range": 10, "small_label": 1}


def index_lookups(client, work, count, results, notes):
    """Lookups through a range index beside the loaded graph, whose labels
    are big and unrelated: P holds `count` nodes, M 60, both indexed. Each
    is timed in the memtable, flushed and compacted against the lookup of a
    P node by id (median of 30 lookups, each with a new value, after one
    untimed). Each stage and statement draws values of its own, so that no
    lookup finds the rows an earlier one read in the node cache, as a user's
    lookup of a value not asked before would not. The figures with the
    values every stage and statement used before (the id lookup's nodes
    again, the memtable stage's again after the flush) are kept beside as
    *_reused_us."""
    rng = np.random.default_rng(5)
    ids = [uuid.UUID(bytes=rng.bytes(16), version=4) for _ in range(count)]
    folder = os.path.join(work, "index-lookup")
    os.makedirs(folder, exist_ok=True)
    pq.write_table(pa.table({"node_id": pa.array([i.bytes for i in ids], pa.binary(16)),
                             "i": pa.array(range(count), pa.int64())}), os.path.join(folder, "p.parquet"))
    pq.write_table(pa.table({"node_id": pa.array([uuid.UUID(int=(1 << 100) + k).bytes for k in range(60)],
                                                 pa.binary(16)),
                             "k": pa.array(range(60), pa.int64())}), os.path.join(folder, "m.parquet"))
    for text in ("CREATE INDEX FOR (n:P) ON (n.i)", "CREATE INDEX FOR (n:M) ON (n.k)"):
        made = try_cypher(client, text)
        if isinstance(made, Exception):
            notes.append(f"index lookup: {text}: {made}")
            return
    client.load_parquet_nodes("P", os.path.join(folder, "p.parquet"), commit_every=8192)
    client.load_parquet_nodes("M", os.path.join(folder, "m.parquet"), commit_every=8192)
    client.commit()
    out = {}

    def stage(name, number):
        # The reused values first, so that the fresh ones run as before.
        for suffix, spread in (("_reused", None), ("", number)):
            for k, (kind, text) in enumerate(INDEX_STATEMENTS.items()):
                # 7919 apart, each stage and statement 1000 further on: no
                # two draws (ranges of 10 included) meet below count.
                shift = 0 if spread is None else 1000 * (1 + spread * len(INDEX_STATEMENTS) + k)
                times = []
                for j in range(31):
                    if j == 6 and statistics.median(times[1:]) > 0.05:
                        break  # a scan of the label: five runs tell as much
                    v = (j * 7919 + shift) % max(1, count - 10)
                    params = {"id": {"id": str(ids[v])}, "eq": {"v": v}, "range": {"lo": v, "hi": v + 10},
                              "small_label": {"k": (j * 7 + (0 if spread is None else k + spread)) % 60}}[kind]
                    t0 = now()
                    rows = client.cypher(text, params).rows()
                    times.append(now() - t0)
                    if len(rows) != min(INDEX_ROWS[kind], count):
                        notes.append(f"index lookup {name} {kind} {params}: {len(rows)} rows")
                out[f"{name}_{kind}{suffix}_us"] = statistics.median(times[1:]) * 1e6

    stage("memtable", 0)
    # Starts at once: the flushed rows are still being freed on a pool thread.
    client.flush()
    stage("flushed", 1)
    client.compact()
    stage("compacted", 2)
    out["nodes"] = count
    results["index_lookup"] = out


def search(client, root, data, runs, results, notes):
    t0 = now()
    made = try_cypher(client, "CREATE FULLTEXT INDEX person_text IF NOT EXISTS ON :Person(text)")
    if isinstance(made, Exception):
        notes.append(f"bm25 index: {made}")  # the search still runs, by scan
    else:
        # The schema command only records the index; the next compaction pass
        # finds it without a build and writes its object. Until then a search
        # scans the label.
        report = client.compact()
        results["bm25_index_build"] = {"seconds": now() - t0, "compact_applied": bool(report.get("applied"))}
        if not report.get("applied"):
            notes.append("bm25 index: compact() after CREATE FULLTEXT INDEX did not run; the search scans")
    failed = []
    stats = bm25_queries(client, runs, failed)
    if stats is None:
        stats = raised_cache(data, root, runs, "bm25", failed)
    notes.extend(failed)
    if stats:
        results["bm25_top10"] = stats
    vectors = person_vectors(data)
    t0 = now()
    # The index settings are the defaults (r 64, l_build 128, alpha 1.2), as
    # usearch's side runs with its own.
    made = try_cypher(client, "CREATE VECTOR INDEX person_emb IF NOT EXISTS ON :Person(embedding) "
                      f"METRIC COSINE DIMENSION {vectors.shape[1]}")
    if isinstance(made, Exception):
        notes.append(f"vector index: {made}")
        return
    # As with the text index, the next compaction builds the graph; the
    # pass also rewrites the label's nodes, so this bounds the build time.
    report = client.compact()
    build_s = now() - t0
    results["ann_build"] = {"seconds": build_s, "points_per_s": len(vectors) / build_s,
                                  "compact_applied": bool(report.get("applied"))}
    if not report.get("applied"):
        notes.append("vector index: compact() after CREATE VECTOR INDEX did not run; the search scans")
    failed = []
    stats = vector_queries(client, data, vectors, runs, failed)
    if stats is None:
        stats = raised_cache(data, root, runs, "vector", failed)
    notes.extend(failed)
    if stats:
        results["vector_top10"] = stats


BM25 = "CALL search.bm25({label: 'Person', text_property: 'text', query: $q, k: 10}) YIELD node, score RETURN id(node) AS id, score"
WORDS = [f"w{i}" for i in (3, 17, 60, 250, 900)]


def bm25_queries(client, runs, notes):
    t0 = now()
    probe = try_cypher(client, BM25, {"q": WORDS[0]})
    first_ms = (now() - t0) * 1e3
    if isinstance(probe, Exception):
        notes.append(f"bm25: {probe}")
        return None
    t0 = now()
    client.cypher(BM25, {"q": WORDS[1]})
    # As many queries as tantivy's side runs, unless each is a scan.
    repeat = 20 if now() - t0 < 0.1 else 2
    stats = median_of(runs, lambda: latency(lambda w: client.cypher(BM25, {"q": w}), WORDS * repeat))
    stats["first_ms"] = first_ms
    stats["default_cache"] = 1
    stats["answer"] = [[r["id"] for r in client.cypher(BM25, {"q": w}).rows()] for w in WORDS]
    return stats


def raised_cache(data, root, runs, kind, notes):
    """A search the default cache cannot answer, measured in a process given
    the room, as a user of that size would: the figures are kept, and
    default_cache says 0."""
    env = dict(os.environ, KORVEL_CACHE_MAX_BYTES=str(8 << 30), KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES=str(6 << 30))
    try:
        stats = run_child([os.path.abspath(__file__), "--data", data, "--work", os.path.dirname(root),
                           "--runs", str(runs), "--child", "search", root, kind], env=env)
    except RuntimeError as e:
        notes.append(f"{kind} search with the raised cache: {str(e)[-300:]}")
        return {"default_cache": 0}
    notes.append(f"{kind} search: measured with KORVEL_CACHE_MAX_BYTES 8 GiB and KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES "
                 "6 GiB, over the default cap (its first_ms is the first search after open)")
    return dict(stats, default_cache=0)


def child_search(data, root, runs, kind):
    client = korvel.Client(uri_of(root))
    notes = []
    if kind == "bm25":
        stats = bm25_queries(client, runs, notes)
    else:
        stats = vector_queries(client, data, person_vectors(data), runs, notes)
    if stats is None:
        raise RuntimeError("; ".join(notes))
    emit(stats)


def vector_queries(client, data, vectors, runs, notes):
    q = "CALL search.vector({label: 'Person', property: 'embedding', query: $v, k: 10}) YIELD node, score RETURN id(node) AS id"
    queries = noisy_queries(vectors)
    t0 = now()
    probe = try_cypher(client, q, {"v": queries[0].tolist()})
    first_ms = (now() - t0) * 1e3
    if isinstance(probe, Exception):
        notes.append(f"vector search: {probe}")
        return None
    t0 = now()
    client.cypher(q, {"v": queries[1].tolist()})
    if now() - t0 > 0.1:  # an exact scan: fewer queries keep the run short
        queries = queries[:20]
    ids = pq.read_table(os.path.join(data, "persons.parquet"), columns=["node_id"]).column(0).to_pylist()
    truth = exact_top10(queries, vectors)
    # One untimed pass first, as on the peers' side: the timed figure is the
    # warm one (the graph is read back from disk when its pages were evicted;
    # first_ms shows that cost).
    for v in queries:
        client.cypher(q, {"v": v.tolist()})
    got = []
    stats = median_of(runs, lambda: latency(lambda v: got.append(client.cypher(q, {"v": v.tolist()}).rows()), queries))
    hits = 0
    for rows, want in zip(got[:len(queries)], truth):
        want_ids = {str(uuid.UUID(bytes=ids[j])) for j in want}
        hits += len(want_ids & {r["id"] for r in rows})
    stats["recall_at_10"] = hits / (10 * len(queries))
    stats["first_ms"] = first_ms
    stats["default_cache"] = 1
    return stats


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--growth-commits", type=int, default=5000)
    ap.add_argument("--part-rows", type=int, default=2_000_000, help="rows per knows part")
    # A person (64-float embedding, text) stages about four times the bytes
    # of a knows row: half a million of them weigh what two million edges do
    # (bench/load_rss_bench.py splits so, to bound the load's memory). Each
    # further persons part costs a node merge at compaction (+~30 s at 3e6 in
    # parts of a million), so the timed load takes the persons file whole.
    ap.add_argument("--node-part-rows", type=int, default=0, help="rows per persons part; 0: the file in one part")
    ap.add_argument("--index-nodes", type=int, default=300_000, help="nodes of the indexed label P")
    ap.add_argument("--child", nargs="*")
    a = ap.parse_args()
    if a.child:
        kind, *rest = a.child
        {"load": lambda: child_load(a.data, a.work, rest[0], a.part_rows, a.node_part_rows), "open": lambda: child_open(rest[0]),
         "tx": lambda: child_tx(rest[0], int(rest[1]), rest[2]),
         "first": lambda: child_first(a.data, rest[0], rest[1]),
         "search": lambda: child_search(a.data, rest[0], a.runs, rest[1]),
         "single": lambda: child_single(rest[0], int(rest[1]), rest[2]),
         "query": lambda: child_first_query(rest[0], rest[1]),
         "growth": lambda: child_commit_growth(rest[0], int(rest[1]))}[kind]()
        return
    me = os.path.abspath(__file__)
    base = ["--data", a.data, "--work", a.work, "--part-rows", str(a.part_rows),
            "--node-part-rows", str(a.node_part_rows)]
    store = os.path.join(a.work, "korvel-load")
    results, notes = Progress(os.path.join(a.work, "korvel-partial.json")), []
    load_parts(a.data, a.work, a.part_rows, a.node_part_rows)  # outside the loads' CPU time
    results["bulk_load"] = median_of(a.runs, lambda: run_child([me, *base, "--child", "load", store]))
    results["open_after_compact"] = median_of(a.runs, lambda: run_child([me, *base, "--child", "open", store]))
    first = {}
    for kind in ("lookup", "one_hop", "one_hop_cypher"):
        first.update(median_of(a.runs, lambda: run_child([me, *base, "--child", "first", store, kind])))
    results["first_read"] = first
    firsts = {name: median_of(a.runs, lambda: run_child([me, *base, "--child", "query", store, name]))
              for name in ("filtered_aggregate", "order_by_limit")}
    txroot = os.path.join(a.work, "korvel-tx")
    results["durable_tx"] = median_of(a.runs, lambda: run_child([me, *base, "--child", "tx", txroot, "1000", "tx"]))
    results["single_commits"] = median_of(
        a.runs, lambda: run_child([me, *base, "--child", "single", txroot, "1000", "single"]))
    counts = {}
    for n in (0, 200):
        sys_counts = run_child([me, *base, "--child", "single", txroot, str(n), f"s{n}"],
                               strace_calls=SYNC_CALLS)["syscalls"]
        counts[n] = sum(sys_counts.get(c, 0) for c in SYNC_CALLS)
    results["single_commits"]["fsyncs_per_commit"] = (counts[200] - counts[0]) / 200
    if a.growth_commits:
        results["commit_growth"] = run_child([me, *base, "--child", "growth", txroot, str(a.growth_commits)])
    reads(store, a.data, a.runs, a.index_nodes, results, notes)
    for name, first in firsts.items():
        results[name] = {**results.get(name, {}), **first}
    results["notes"] = notes
    emit(results)


if __name__ == "__main__":
    main()
