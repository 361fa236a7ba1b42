"""Vector top-10 side by side with the peer ANN library on the compare data
set's Person embeddings: index build time, the first search after the build
and after a fresh open, then recall@10 and p50 at several beam widths (ef)
for both systems in one run, and korvel's p50 against the peer's at equal
recall (for each of the peer's ef, the smallest korvel ef whose recall is at
least the peer's).

Usage (korvel importable, PYTHONPATH=python):
  .venv/bin/python bench/compare/vector_side_by_side.py --data DATA --work WORK \
      [--peer-python build/compare-venv/bin/python] [--store ROOT] [--korvel-ef 10,16,...]
--store searches an existing store whose index is built (no load, no build).
The peer's side runs in its own environment as a child (--side usearch)."""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import uuid

import numpy as np
import pyarrow.parquet as pq

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import exact_top10, load_persons, noisy_queries, now, person_vectors  # noqa: E402

QUERIES = 200
RUNS = 3


def search_text(ef):
    return ("CALL search.vector({label: 'Person', property: 'embedding', query: $v, k: 10, ef: %d}) "
            "YIELD node, score RETURN id(node) AS id" % ef)


def queries_and_truth(data, peer):
    """The compare run's queries (stored vectors plus a little noise) and
    their exact top-10 by row."""
    vectors = person_vectors(data, peer)
    queries = noisy_queries(vectors, QUERIES)
    normed = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
    q = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    return vectors, queries, exact_top10(q, normed)


def sweep(efs, search, truth_sets):
    """Per ef: the median over runs of the per-query p50, and recall@10."""
    out = {}
    for ef in efs:
        p50s, hits = [], 0
        for _ in range(RUNS):
            times, hits = [], 0
            for i, want in enumerate(truth_sets):
                t0 = now()
                got = search(ef, i)
                times.append((now() - t0) * 1e6)
                hits += len(want & got)
            p50s.append(statistics.median(times))
        out[ef] = {"p50_us": statistics.median(p50s), "recall": hits / (10 * len(truth_sets))}
    return out


def usearch_side(data, efs, threads):
    from usearch.index import Index
    vectors, queries, truth = queries_and_truth(data, True)
    index = Index(ndim=vectors.shape[1], metric="cos", dtype="f32")
    t0 = now()
    index.add(np.arange(len(vectors), dtype=np.uint64), vectors, threads=threads)
    build = now() - t0

    def search(ef, i):
        index.expansion_search = ef
        return set(index.search(queries[i], 10).keys.tolist())
    return {"build_s": build, "threads": threads,
            "efs": sweep(efs, search, [set(t.tolist()) for t in truth])}


def korvel_open(root):
    import korvel
    return korvel.Client(f"file://{os.path.abspath(root)}?ns=g")


def korvel_side(data, work, store, efs):
    vectors, queries, truth = queries_and_truth(data, False)
    first = [queries[0].tolist()]
    out = {}
    if store is None:
        store = os.path.join(work, "korvel")
        shutil.rmtree(store, ignore_errors=True)
        client = korvel_open(store)
        load_persons(client, data)
        t0 = now()
        client.cypher("CREATE VECTOR INDEX person_emb IF NOT EXISTS ON :Person(embedding) "
                      f"METRIC COSINE DIMENSION {vectors.shape[1]}")
        report = client.compact()
        out["build_s"] = now() - t0
        out["applied"] = bool(report.get("applied"))
        t0 = now()
        client.cypher(search_text(64), {"v": first[0]}).rows()
        out["first_after_build_ms"] = (now() - t0) * 1e3
        del client
    client = korvel_open(store)
    t0 = now()
    client.cypher(search_text(64), {"v": first[0]}).rows()
    out["first_after_open_ms"] = (now() - t0) * 1e3
    ids = pq.read_table(os.path.join(data, "persons.parquet"), columns=["node_id"]).column(0).to_pylist()
    truth_sets = [{str(uuid.UUID(bytes=ids[j])) for j in row} for row in truth]
    lists = [q.tolist() for q in queries]

    def search(ef, i):
        return {r["id"] for r in client.cypher(search_text(ef), {"v": lists[i]}).rows()}
    out["efs"] = sweep(efs, search, truth_sets)
    return out


def efs_of(text):
    return [int(x) for x in text.split(",") if x]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--store", default=None)
    ap.add_argument("--peer-python", default=None)
    ap.add_argument("--korvel-ef", default="10,16,24,32,48,64")
    ap.add_argument("--peer-ef", default="32,48,64,96,128")
    ap.add_argument("--side", choices=["usearch"], default=None)
    # korvel builds on one thread per core the process may run on; the peer
    # gets as many unless told.
    ap.add_argument("--peer-threads", type=int, default=len(os.sched_getaffinity(0)))
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    if a.side == "usearch":
        print(json.dumps(usearch_side(a.data, efs_of(a.peer_ef), a.peer_threads)))
        return
    k = korvel_side(a.data, a.work, a.store, efs_of(a.korvel_ef))
    if "build_s" in k:
        print(f"korvel  build {k['build_s']:.2f} s (applied {k['applied']}), first search after build "
              f"{k['first_after_build_ms']:.1f} ms")
    print(f"korvel  first search after open {k['first_after_open_ms']:.1f} ms")
    for ef, r in k["efs"].items():
        print(f"  korvel  ef {ef:4d}  p50 {r['p50_us']:7.1f} us  recall@10 {r['recall']:.3f}")
    if not a.peer_python:
        return
    out = subprocess.run([a.peer_python, os.path.abspath(__file__), "--data", a.data, "--work", a.work,
                          "--peer-ef", a.peer_ef, "--side", "usearch", "--peer-threads", str(a.peer_threads)],
                         stdout=subprocess.PIPE, text=True, check=True)
    u = json.loads(out.stdout.strip().splitlines()[-1])
    print(f"korvel  threads {len(os.sched_getaffinity(0))} (cores it may run on), usearch threads {u['threads']}")
    print(f"usearch build {u['build_s']:.2f} s" + (f", ratio {k['build_s'] / u['build_s']:.2f}" if "build_s" in k else ""))
    for ef, r in u["efs"].items():
        line = f"  usearch ef {int(ef):4d}  p50 {r['p50_us']:7.1f} us  recall@10 {r['recall']:.3f}"
        # The cheapest korvel beam that reaches the peer's recall.
        match = [(kr["p50_us"], kef) for kef, kr in k["efs"].items() if kr["recall"] >= r["recall"]]
        if match:
            p50, kef = min(match)
            line += f"  | korvel at equal recall: ef {kef}, p50 {p50:.1f} us, ratio {p50 / r['p50_us']:.2f}"
        print(line)


if __name__ == "__main__":
    main()
