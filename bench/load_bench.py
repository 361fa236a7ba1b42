"""Bulk-load throughput: a generated Parquet graph (power-law out-degrees, a
few property columns) loaded with several commit_every values, and a
generated markdown vault. Prints rows/s, peak RSS and commit/flush times.

    python bench/load_bench.py [--nodes N] [--edges M] [--notes K]

Defaults are small; the full run is --nodes 1000000 --edges 10000000 --notes 10000.
Each load runs in a fresh child process so that its peak RSS is its own.

    python bench/load_bench.py --dataset /work/data/default --dataset /work/data/large

instead loads each comparison data set (bench/compare/generate.py) the way
bench/compare/korvel_run.py does (nodes, then the edges in parts, each part
committed and flushed, then compact) and prints its time, peak RSS and bytes
on disk after the flushes, after compact and after a sweep with no grace
period, with the bytes per kind of object. The
edge parts are written once under --work, not beside the data.
"""

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq


def ids_of(indices):
    # Node i's id: 16 big-endian bytes of i + 1.
    raw = np.zeros((len(indices), 16), dtype=np.uint8)
    raw[:, 8:] = (np.asarray(indices, dtype=np.uint64) + 1).astype(">u8").view(np.uint8).reshape(-1, 8)
    return pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), len(indices), [None, pa.py_buffer(raw.tobytes())])


def generate(root, nodes, edges):
    rng = np.random.default_rng(7)
    node_path = os.path.join(root, "nodes.parquet")
    edge_path = os.path.join(root, "edges.parquet")
    idx = np.arange(nodes)
    pq.write_table(pa.table({
        "node_id": ids_of(idx),
        "name": pa.array([f"node-{i}" for i in idx]),
        "score": pa.array(rng.random(nodes)),
        "rank": pa.array(rng.integers(0, 1000, nodes)),
    }), node_path)
    # Power-law out-degrees: sources drawn from a Zipf law over the nodes.
    src = (rng.zipf(1.8, edges) - 1) % nodes
    dst = rng.integers(0, nodes, edges)
    writer = None
    chunk = 1_000_000
    for start in range(0, edges, chunk):
        end = min(edges, start + chunk)
        table = pa.table({
            "src": ids_of(src[start:end]),
            "dst": ids_of(dst[start:end]),
            "weight": pa.array(rng.random(end - start), pa.float32()),
        })
        writer = writer or pq.ParquetWriter(edge_path, table.schema)
        writer.write_table(table)
    if writer:
        writer.close()
    return node_path, edge_path


def generate_vault(root, notes):
    rng = np.random.default_rng(11)
    vault = os.path.join(root, "vault")
    for i in range(notes):
        folder = os.path.join(vault, f"d{i % 50}")
        os.makedirs(folder, exist_ok=True)
        links = " ".join(f"[[note {int(t)}]]" for t in (rng.zipf(1.6, 5) - 1) % notes)
        tags = " ".join(f"#topic/{int(t)}" for t in rng.integers(0, 40, 2))
        with open(os.path.join(folder, f"note {i}.md"), "w") as f:
            f.write(f"---\ntitle: Note {i}\naliases: [n{i}]\n---\n# Note {i}\n\n"
                    f"Some text about {i}. {links}\n\n![[note {(i + 1) % notes}]] {tags}\n")
    return vault


CHILD = r"""
import json, resource, sys, time
from korvel import Client
kind, uri, path, commit_every = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
client = Client(uri)
out = {}
t0 = time.perf_counter()
if kind == "vault":
    report = client.load_vault(path, commit_every=commit_every)
    out["rows"] = report["notes_loaded"]
    out["commits"] = report["commit_batches"]
else:
    load = client.load_parquet_nodes if kind == "nodes" else client.load_parquet_edges
    out["rows"] = load("N" if kind == "nodes" else "E", path, commit_every)
out["load_s"] = time.perf_counter() - t0
t1 = time.perf_counter()
client.commit()
out["final_commit_s"] = time.perf_counter() - t1
if hasattr(client, "flush"):
    t2 = time.perf_counter()
    client.flush()
    out["flush_s"] = time.perf_counter() - t2
out["peak_rss_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps(out))
"""


def run(kind, uri, path, commit_every, level0=None):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    if level0 is not None:
        env["KORVEL_LEVEL0_COMMIT_ENTRIES"] = level0
    done = subprocess.run([sys.executable, "-c", CHILD, kind, uri, path, str(commit_every)],
                          capture_output=True, text=True, env=env, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def show(label, r):
    rate = r["rows"] / r["load_s"] if r["load_s"] else float("inf")
    flush = f"  flush {r['flush_s']:.2f}s" if "flush_s" in r else "  flush n/a"
    print(f"{label:32s} {r['rows']:>10d} rows  {rate:>12,.0f} rows/s  load {r['load_s']:.2f}s  "
          f"closing commit {r['final_commit_s']:.2f}s{flush}  peak RSS {r['peak_rss_mib']:.0f} MiB")


def kind_of(name):
    """The kind of a stored object, from its file name: what follows the
    object's UUID ("nodes.nloc2", "edges-fwd-KNOWS.csr"), "wal" or "manifest"."""
    if name.endswith(".wal"):
        return "wal"
    if name.endswith(".json"):
        return "manifest"
    return name[37:] if len(name) > 37 and name[36] == "-" else name


def sizes_by_kind(root):
    out = {}
    for base, _, files in os.walk(root):
        for f in files:
            k = kind_of(f)
            out[k] = out.get(k, 0) + os.path.getsize(os.path.join(base, f))
    return out


def compare_load(data, work, part_rows, runs):
    """korvel_run.py's bulk load of one data set, median of `runs`."""
    name = os.path.basename(os.path.normpath(data))
    staged = os.path.join(work, f"data-{name}")
    os.makedirs(staged, exist_ok=True)
    for f in ("persons.parquet", "knows.parquet"):
        link = os.path.join(staged, f)
        if not os.path.exists(link):
            os.symlink(os.path.abspath(os.path.join(data, f)), link)
    here = os.path.dirname(os.path.abspath(__file__))
    runner = os.path.join(here, "compare", "korvel_run.py")
    store = os.path.join(work, f"store-{name}")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    results = []
    for _ in range(runs):
        done = subprocess.run([sys.executable, runner, "--data", staged, "--work", work, "--part-rows",
                               str(part_rows), "--child", "load", store],
                              capture_output=True, text=True, env=env, check=True)
        results.append(json.loads(done.stdout.strip().splitlines()[-1]))
    kinds = sizes_by_kind(store)
    shutil.rmtree(store, ignore_errors=True)
    pick = lambda key: sorted(r[key] for r in results)[len(results) // 2]  # noqa: E731
    total = pick("load_commit_s") + pick("flush_s") + pick("compact_s")
    print(f"{name}: {results[0]['rows']:,} rows in {results[0]['edge_parts']} edge parts, median of {runs}: "
          f"load + flush + compact {total:.2f}s (loader {pick('load_commit_s'):.2f}s, flush {pick('flush_s'):.2f}s, "
          f"compact {pick('compact_s'):.2f}s)  CPU {pick('cpu_s'):.1f}s  peak RSS {pick('peak_rss_mb'):,.0f} MiB  "
          f"on disk after the flushes {pick('bytes_after_flush') / 2**20:,.0f} MiB, after compact "
          f"{pick('bytes_on_disk') / 2**20:,.0f} MiB, after the sweep {pick('bytes_on_disk_swept') / 2**20:,.0f} MiB")
    print("    after the sweep, by kind: " + ", ".join(
        f"{k} {v / 2**20:,.1f} MiB" for k, v in sorted(kinds.items(), key=lambda kv: -kv[1])))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--notes", type=int, default=1_000)
    parser.add_argument("--dataset", action="append", default=[],
                        help="a comparison data set to load as korvel_run.py does (repeatable)")
    parser.add_argument("--work", help="where --dataset keeps its edge parts and stores (default: a temporary folder)")
    parser.add_argument("--part-rows", type=int, default=2_000_000)
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()
    if args.dataset:
        work = args.work or tempfile.mkdtemp(prefix="load-bench-")
        for data in args.dataset:
            compare_load(data, work, args.part_rows, args.runs)
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
        return
    with tempfile.TemporaryDirectory() as root:
        t0 = time.perf_counter()
        node_path, edge_path = generate(root, args.nodes, args.edges)
        print(f"generated {args.nodes} nodes, {args.edges} edges in {time.perf_counter() - t0:.1f}s")
        # A whole load committed at once goes straight to level-0 SSTs; the
        # "(WAL)" rows send the same commit through a WAL segment and a flush.
        runs = [("nodes", 0, None), ("nodes", 0, "0"), ("nodes", 8192, None), ("nodes", 1_000_000, None),
                ("edges", 0, None), ("edges", 0, "0"), ("edges", 8192, None), ("edges", 1_000_000, None)]
        for n, (kind, every, level0) in enumerate(runs):
            uri = f"file://{os.path.abspath(root)}/store?ns=r{n}"
            path = node_path if kind == "nodes" else edge_path
            label = f"{kind} commit_every={every}" + (" (WAL)" if level0 == "0" else "")
            show(label, run(kind, uri, path, every, level0))
        vault = generate_vault(root, args.notes)
        show(f"vault {args.notes} notes", run("vault", f"file://{os.path.abspath(root)}/store?ns=vault", vault, 1000))


if __name__ == "__main__":
    main()
