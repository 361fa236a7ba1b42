"""Graph procedures from Python at scale: a random graph (default 1e6 nodes,
1e7 edges, weights in [0, 4)) bulk-loaded from Parquet into a flushed file://
namespace, then `CALL algo.pagerank()` and `CALL algo.wcc()` through
Client.cypher. Prints the projection load time, the algorithm time and the
peak RSS, beside python-igraph's time when it is installed.

    python bench/py_algo_bench.py [--nodes N] [--edges M] [--compact] [--runs R]

With --compact the namespace is compacted after the flush (a large edge type
then sits in several SSTs of disjoint key ranges); each call is timed R times
and the median printed.

The projection load time is that of a call of an unknown algo name, which
loads the whole projection before it fails; the algorithm time is a call's
time less that.
"""

import argparse
import os
import resource
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

import korvel


def ids_of(indices):
    # Node i's id: 16 big-endian bytes of i + 1 behind a 0x01 first byte.
    raw = np.zeros((len(indices), 16), dtype=np.uint8)
    raw[:, 0] = 1
    raw[:, 8:] = (np.asarray(indices, dtype=np.uint64) + 1).astype(">u8").view(np.uint8).reshape(-1, 8)
    return pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), len(indices), [None, pa.py_buffer(raw.tobytes())])


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def timed(f):
    t0 = time.perf_counter()
    out = f()
    return time.perf_counter() - t0, out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=10_000_000)
    parser.add_argument("--compact", action="store_true")
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()
    rng = np.random.default_rng(3)
    src = rng.integers(0, args.nodes, args.edges)
    dst = rng.integers(0, args.nodes, args.edges)
    # One edge per (type, src, dst): duplicates would collapse on load.
    pairs = np.unique(src.astype(np.uint64) * np.uint64(args.nodes) + dst.astype(np.uint64))
    src, dst = pairs // np.uint64(args.nodes), pairs % np.uint64(args.nodes)
    weight = rng.random(len(pairs)) * 4.0

    with tempfile.TemporaryDirectory() as root:
        node_path, edge_path = os.path.join(root, "nodes.parquet"), os.path.join(root, "edges.parquet")
        pq.write_table(pa.table({"node_id": ids_of(np.arange(args.nodes))}), node_path)
        pq.write_table(pa.table({"src": ids_of(src), "dst": ids_of(dst), "weight": pa.array(weight)}), edge_path)
        client = korvel.Client(f"file://{root}?ns=bench")
        t, _ = timed(lambda: (client.load_parquet_nodes("N", node_path),
                              client.load_parquet_edges("R", edge_path), client.commit(), client.flush(),
                              args.compact and client.compact()))
        print(f"graph: {args.nodes} nodes, {len(pairs)} edges; load + flush{' + compact' if args.compact else ''} "
              f"{t:.1f} s")

        def median_time(f):
            times = sorted(timed(f)[0] for _ in range(args.runs))
            return times[len(times) // 2]

        def load_only():
            try:
                client.cypher("CALL algo.nope()")
            except RuntimeError:
                pass

        load_only()  # the first call also warms the caches
        load = median_time(load_only)
        print(f"  projection load                      {load:8.3f} s   peak RSS {peak_rss_mib():.0f} MiB")
        for name in ("pagerank", "wcc"):
            result = client.cypher(f"CALL algo.{name}()")
            total = median_time(lambda: client.cypher(f"CALL algo.{name}()"))
            print(f"  algo.{name:<12} call {total:8.3f} s   algorithm ~{total - load:.3f} s   "
                  f"{len(result)} rows, peak RSS {peak_rss_mib():.0f} MiB")

    try:
        import igraph
    except ImportError:
        print("  igraph: not installed")
        return
    g = igraph.Graph(n=args.nodes, edges=np.column_stack([src, dst]).tolist(), directed=True)
    g.es["weight"] = weight.tolist()
    t, _ = timed(lambda: g.pagerank(damping=0.85, weights="weight"))
    print(f"  igraph pagerank                      {t:8.3f} s")
    t, _ = timed(lambda: g.connected_components(mode="weak"))
    print(f"  igraph wcc                           {t:8.3f} s")


if __name__ == "__main__":
    main()
