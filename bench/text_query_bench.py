"""BM25 search through Client.cypher over N short texts (5-10 words from a Zipf-like
vocabulary of 50,000 words), with the default caches. `build` loads the nodes, declares the
full-text index, builds it by compaction and times the first search after the build in the
same client; `query` opens the store in this (fresh) process and prints the first search
after opening, the warm top-10 p50 and p99 over the queries, and the process's peak RSS.
`hits` prints every query's top 10 (for comparing two builds).

Usage: PYTHONPATH=python .venv/bin/python bench/text_query_bench.py build|query|hits WORK_DIR [N] [queries]"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # numpy's spinning threads would share the pinned cores

import resource
import statistics
import sys
import time
import uuid

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

import korvel

VOCABULARY = 50_000
SEARCH = ("CALL search.bm25({label: 'Doc', text_property: 'body', query: $q, k: 10}) "
          "YIELD node, score RETURN id(node) AS id, score")


def word(i):
    out = ""
    v = i + 1
    while v > 0:
        out += chr(ord("a") + v % 26)
        v //= 26
    return out


def draw(rng, n):
    return (np.power(float(VOCABULARY), rng.random(n)) - 1).astype(np.int64)


def generate(path, n):
    rng = np.random.default_rng(7)
    words = [word(i) for i in range(VOCABULARY)]
    lengths = rng.integers(5, 11, n)
    picks = draw(rng, int(lengths.sum()))
    bodies, at = [], 0
    for length in lengths:
        bodies.append(" ".join(words[j] for j in picks[at:at + length]))
        at += length
    ids = [uuid.UUID(int=(1 << 64) + i).bytes for i in range(n)]
    table = pa.table({"node_id": pa.array(ids, pa.binary(16)), "body": pa.array(bodies)})
    pq.write_table(table, path, row_group_size=65536)


def queries(count):
    rng = np.random.default_rng(11)
    picks = draw(rng, 2 * count)
    return [f"{word(picks[2 * i])} {word(picks[2 * i + 1])}" for i in range(count)]


def timed_search(client, q):
    t0 = time.perf_counter()
    rows = client.cypher(SEARCH, {"q": q}).rows()
    return time.perf_counter() - t0, rows


def main():
    mode, work = sys.argv[1], sys.argv[2]
    n = int(float(sys.argv[3])) if len(sys.argv) > 3 else 1_000_000
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 200
    root = os.path.join(work, f"text-{n}")
    client = korvel.Client(f"file://{os.path.abspath(root)}?ns=g")
    qs = queries(count)
    if mode == "build":
        data = os.path.join(work, f"text-{n}.parquet")
        if not os.path.exists(data):
            generate(data, n)
        t0 = time.perf_counter()
        client.load_parquet_nodes("Doc", data)
        client.commit()
        client.flush()
        client.compact()
        print(f"load + flush + compact: {time.perf_counter() - t0:.1f} s")
        client.cypher("CREATE FULLTEXT INDEX doc_body IF NOT EXISTS ON :Doc(body)")
        client.flush()
        t0 = time.perf_counter()
        client.compact()
        print(f"index build (compact): {time.perf_counter() - t0:.2f} s")
        seconds, rows = timed_search(client, qs[0])
        print(f"first search after build: {seconds * 1e3:.1f} ms ({len(rows)} hits)")
    elif mode == "query":
        seconds, rows = timed_search(client, qs[0])
        print(f"first search after open: {seconds * 1e3:.1f} ms ({len(rows)} hits)")
        times = [timed_search(client, q)[0] for q in qs]
        times.sort()
        print(f"warm top-10 p50 {statistics.median(times) * 1e6:.0f} us, "
              f"p99 {times[int(0.99 * (len(times) - 1))] * 1e6:.0f} us over {len(times)} queries")
        print(f"peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB")
    elif mode == "hits":
        for q in qs:
            rows = client.cypher(SEARCH, {"q": q}).rows()
            print(q, [(r["id"], repr(r["score"])) for r in rows])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
