"""Shared by both runners: timing, percentiles, medians of repeated runs, and
the child-process frame that gives each bulk load its own peak RSS."""

import json
import os
import resource
import statistics
import subprocess
import sys
import time
import uuid


# Whole-graph queries both systems run with the same text, timed once per run.
SHARED_QUERIES = {
    "filtered_aggregate": "MATCH (a:Person)-[:KNOWS]->(b) WHERE a.age > 40 RETURN b.city, count(*)",
    "order_by_limit": "MATCH (p:Person) RETURN p.name, p.age ORDER BY p.age DESC, p.name LIMIT 10",
    "exists_subquery": "MATCH (p:Person) WHERE EXISTS { MATCH (p)-[:KNOWS]->(q:Person) WHERE q.age > 60 } "
                       "RETURN count(p) AS n",
    "indegree_top5": "MATCH (p:Person)<-[:KNOWS]-(q) RETURN p.name AS name, count(q) AS deg "
                     "ORDER BY deg DESC, name LIMIT 5",
}
# Queries whose rows come in a defined order: their answers compare as lists.
ORDERED = {"order_by_limit", "indegree_top5"}


def answer_of(name, rows):
    """What compare.py checks between the systems for a shared query: the
    rows themselves when ordered or a single row, else a digest."""
    return [list(r) for r in rows] if name in ORDERED or len(rows) == 1 else answer_digest(rows)


def first_read_id(data):
    """The node every first-read measurement starts from: the source of the
    first knows row, so that its 1-hop is not empty."""
    import pyarrow.parquet as pq
    col = pq.ParquetFile(os.path.join(data, "knows.parquet")).read_row_group(0, columns=["src"]).column(0)
    return str(uuid.UUID(bytes=col[0].as_py()))


def now():
    return time.perf_counter()


def pct(samples, q):
    s = sorted(samples)
    return s[min(len(s) - 1, int(q * len(s)))] if s else float("nan")


def latency(call, args):
    """Per-call latencies in microseconds: p50, p99 and calls/s."""
    times = []
    t_all = now()
    for a in args:
        t0 = now()
        call(a)
        times.append((now() - t0) * 1e6)
    total = now() - t_all
    return {"p50_us": pct(times, 0.5), "p99_us": pct(times, 0.99), "calls_per_s": len(args) / total}


def median_of(runs, fn):
    """Runs fn() `runs` times; each numeric figure is the median over runs."""
    results = [fn() for _ in range(runs)]
    out = {}
    for key in results[0]:
        vals = [r[key] for r in results]
        out[key] = statistics.median(vals) if all(isinstance(v, (int, float)) for v in vals) else vals[-1]
    return out


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def dir_bytes(path):
    total = 0
    for base, _, files in os.walk(path):
        for f in files:
            try:
                total += os.path.getsize(os.path.join(base, f))
            except OSError:
                pass
    return total


def run_child(argv, env=None, strace_calls=None):
    """Runs this interpreter on argv; the child prints one JSON object on its
    last stdout line. With strace_calls, the child runs under strace -c and
    the call counts come back under "syscalls"."""
    cmd = [sys.executable, *argv]
    summary = None
    if strace_calls:
        summary = f"/tmp/compare-strace-{os.getpid()}.txt"
        cmd = ["strace", "-f", "-c", "-o", summary, "-e", f"trace={','.join(strace_calls)}", *cmd]
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({proc.returncode}):\n{proc.stderr[-3000:]}")
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    if summary:
        result["syscalls"] = parse_strace_summary(summary)
        os.unlink(summary)
    return result


def parse_strace_summary(path):
    counts = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            # % time, seconds, usecs/call, calls, [errors], syscall
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                try:
                    counts[parts[-1]] = int(parts[3])
                except ValueError:
                    pass
    return counts


def exact_top10(queries, vectors):
    """Indexes of each query's 10 nearest vectors by inner product, one query
    at a time: the whole score matrix does not fit in memory at 1e6 points."""
    import numpy as np
    out = np.empty((len(queries), 10), dtype=np.int64)
    for i, q in enumerate(queries):
        scores = vectors @ q
        top = np.argpartition(-scores, 10)[:10]
        out[i] = top[np.argsort(-scores[top])]
    return out


def answer_digest(rows):
    """A short, order-independent summary of a result's rows (lists of
    values), the same for both systems when their answers agree."""
    import hashlib
    canon = sorted(json.dumps(list(r), default=str) for r in rows)
    return {"rows": len(rows), "sha1": hashlib.sha1("\n".join(canon).encode()).hexdigest()[:12]}


def emit(obj):
    print(json.dumps(obj))


def cpu_s():
    """CPU seconds (user + system, all threads) this process has used."""
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def split_parquet(path, folder, part_rows):
    """The file cut into files of at most part_rows rows, made once under
    folder (the data set may be shared and read-only); the file itself when
    part_rows is 0 or not smaller than it."""
    import pyarrow.parquet as pq
    if part_rows <= 0 or pq.ParquetFile(path).metadata.num_rows <= part_rows:
        return [path]
    folder = os.path.join(folder, f"{os.path.basename(path)}-{part_rows}")
    done = os.path.join(folder, "done")
    if not os.path.exists(done):
        os.makedirs(folder, exist_ok=True)
        writer, count, index = None, 0, 0
        for batch in pq.ParquetFile(path).iter_batches(batch_size=65536):
            while batch.num_rows:
                if writer is None or count >= part_rows:
                    if writer:
                        writer.close()
                    writer = pq.ParquetWriter(os.path.join(folder, f"part-{index:04d}.parquet"), batch.schema)
                    count, index = 0, index + 1
                take = min(batch.num_rows, part_rows - count)
                writer.write_batch(batch.slice(0, take))
                batch, count = batch.slice(take), count + take
        writer.close()
        open(done, "w").close()
    return sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".parquet"))


def load_persons(client, data):
    """The persons file loaded into a korvel client, flushed and compacted:
    the store a search-index build starts from."""
    client.load_parquet_nodes("Person", os.path.join(data, "persons.parquet"))
    client.commit()
    client.flush()
    client.compact()


def person_vectors(data, peer=False):
    """The Person embeddings as a float32 matrix, one row per person in file
    order (the peers' copy of the file with peer)."""
    import numpy as np
    import pyarrow.parquet as pq
    name = "persons_peer.parquet" if peer else "persons.parquet"
    emb = pq.read_table(os.path.join(data, name), columns=["embedding"]).column(0)
    return np.asarray(emb.combine_chunks().values.to_numpy(zero_copy_only=False),
                      dtype=np.float32).reshape(len(emb), -1)


def noisy_queries(vectors, count=200):
    """The compare run's vector queries: stored vectors plus a little noise."""
    import numpy as np
    rng = np.random.default_rng(3)
    return vectors[rng.integers(0, len(vectors), count)] + \
        0.05 * rng.standard_normal((count, vectors.shape[1])).astype(np.float32)


def compacted_store(data, root):
    """The store at `root` holding the data set's persons and knows edges,
    committed, flushed and compacted; built once (a "loaded" mark tells a
    finished build). Gives the store's URI. The knows edges are loaded in
    parts of 2e6 rows, each committed and flushed before the next, as the
    comparison loads them: a whole file of 3e7 edges in one transaction
    holds them all in the memtable."""
    import korvel

    uri = f"file://{os.path.abspath(root)}?ns=g"
    if not os.path.exists(os.path.join(root, "loaded")):
        client = korvel.Client(uri)
        client.load_parquet_nodes("Person", os.path.join(data, "persons.parquet"))
        client.commit()
        client.flush()
        for part in split_parquet(os.path.join(data, "knows.parquet"), os.path.join(root, "parts"), 2_000_000):
            client.load_parquet_edges("KNOWS", part)
            client.commit()
            client.flush()
        client.compact()
        del client
        open(os.path.join(root, "loaded"), "w").close()
    return uri
