"""Vector search through Client.cypher on the comparison data set (bench/compare): loads the
persons (with their 64-float embeddings), builds the vector index at its default settings by
compaction and prints the build's points/s, then per run the top-10 query latency (p50, p99,
calls/s, and the CPU time's p50, steadier than wall time on a busy machine) and recall@10 against exact search, as bench/compare/korvel_run.py times them.

Usage: PYTHONPATH=python .venv/bin/python bench/vector_query_bench.py DATA_DIR WORK_DIR [runs] [queries]
An existing store under WORK_DIR is reused (delete it to time the load and build again)."""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # numpy's spinning threads would share the pinned cores

import resource
import statistics
import sys
import time
import uuid

import numpy as np
import pyarrow.parquet as pq

import korvel

QUERY = ("CALL search.vector({label: 'Person', property: 'embedding', query: $v, k: 10}) "
         "YIELD node, score RETURN id(node) AS id")


def exact_top10(queries, vectors):
    norms = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
    q = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    return np.argpartition(-(q @ norms.T), 10, axis=1)[:, :10]


def main():
    data, work = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 200
    root = os.path.join(work, "vector-query")
    fresh = not os.path.exists(root)
    client = korvel.Client(f"file://{os.path.abspath(root)}?ns=g")
    table = pq.read_table(os.path.join(data, "persons.parquet"), columns=["node_id", "embedding"])
    emb = table.column("embedding")
    vectors = np.asarray(emb.combine_chunks().values.to_numpy(zero_copy_only=False),
                         dtype=np.float32).reshape(len(emb), -1)
    if fresh:
        t0 = time.perf_counter()
        client.load_parquet_nodes("Person", os.path.join(data, "persons.parquet"))
        client.commit()
        client.flush()
        client.compact()
        print(f"load + flush + compact: {time.perf_counter() - t0:.1f} s")
        t0 = time.perf_counter()
        client.cypher("CREATE VECTOR INDEX person_emb IF NOT EXISTS ON :Person(embedding) "
                      f"METRIC COSINE DIMENSION {vectors.shape[1]}")
        report = client.compact()
        build_s = time.perf_counter() - t0
        print(f"ann build (compact): {build_s:.2f} s, {len(vectors) / build_s:,.0f} points/s, "
              f"applied {bool(report.get('applied'))}")
    ids = table.column("node_id").to_pylist()
    rng = np.random.default_rng(3)
    queries = vectors[rng.integers(0, len(vectors), count)] + \
        0.05 * rng.standard_normal((count, vectors.shape[1])).astype(np.float32)
    # Recall over the first 200 queries keeps the exact search short.
    truth = exact_top10(queries[:200], vectors)
    want = [{str(uuid.UUID(bytes=ids[j])) for j in row} for row in truth]
    want += [None] * (count - len(want))
    lists = [q.tolist() for q in queries]
    t0 = time.perf_counter()
    client.cypher(QUERY, {"v": lists[0]}).rows()
    print(f"first search after {'build' if fresh else 'open'}: {(time.perf_counter() - t0) * 1e3:.1f} ms")
    for run in range(runs):
        times, cpu, hits = [], [], 0
        t_all = time.perf_counter()
        for q, w in zip(lists, want):
            t0, c0 = time.perf_counter(), time.thread_time()
            rows = client.cypher(QUERY, {"v": q}).rows()
            times.append((time.perf_counter() - t0) * 1e6)
            cpu.append((time.thread_time() - c0) * 1e6)
            if w is not None:
                hits += len(w & {r["id"] for r in rows})
        total = time.perf_counter() - t_all
        times.sort()
        print(f"run {run}: p50 {statistics.median(times):7.1f} us  p99 {times[int(len(times) * 0.99) - 1]:8.1f} us"
              f"  max {times[-1]:8.1f} us  cpu p50 {statistics.median(cpu):6.1f} us  {count / total:7.0f} calls/s  recall@10 {hits / (10 * len(truth)):.3f}")


    print(f"peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB")


if __name__ == "__main__":
    main()
