"""Seeded power-law social graph written as Parquet, the same data for korvel
and for the peers.

persons.parquet        node_id FixedSizeBinary(16) (a UUID), name, age, city,
                       embedding FixedSizeList<float32, 64>, text
knows.parquet          src, dst FixedSizeBinary(16), since
persons_peer.parquet   the same rows with the id as UUID text (`id`), the
knows_peer.parquet     form the peers' Parquet readers take for a key

Out- and in-degrees follow power laws (rank^-0.8 and rank^-0.5 weights over
two independent permutations of the nodes); duplicate (src, dst) pairs are
dropped, so every system stores the same edge set.
"""

import argparse
import json
import os
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

DIM = 64
CITIES = 200
WORDS = 5000
CLUSTERS = 256


def parse_count(text):
    """A positive whole count written as 20000, 2e4, 1e6 or 3e6."""
    try:
        value = float(str(text).replace("_", ""))
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a count: {text!r}") from None
    if value < 1 or value != int(value):
        raise argparse.ArgumentTypeError(f"not a positive whole count: {text!r}")
    return int(value)


def _uuids(rng, n):
    raw = np.frombuffer(rng.bytes(16 * n), dtype=np.uint8).reshape(n, 16).copy()
    raw[:, 6] = (raw[:, 6] & 0x0F) | 0x40  # version 4
    raw[:, 8] = (raw[:, 8] & 0x3F) | 0x80  # RFC 4122 variant
    return raw


def uuid_text(raw):
    """UUID text of each 16-byte row, vectorised (1e6 rows in about a second)."""
    hexed = np.frombuffer(raw.tobytes().hex().encode(), dtype="S32")
    out = []
    for h in hexed.tolist():
        s = h.decode()
        out.append(f"{s[:8]}-{s[8:12]}-{s[12:16]}-{s[16:20]}-{s[20:]}")
    return out


def _fixed16(raw):
    return pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), len(raw), [None, pa.py_buffer(raw.tobytes())])


def _power_law_draw(rng, n, m, exponent):
    weights = np.arange(1, n + 1, dtype=np.float64) ** -exponent
    cdf = np.cumsum(weights)
    cdf /= cdf[-1]
    ranks = np.searchsorted(cdf, rng.random(m), side="right")
    return rng.permutation(n)[np.minimum(ranks, n - 1)]


def _texts(rng, n):
    vocab = np.array([f"w{i}" for i in range(WORDS)], dtype=object)
    words = _power_law_draw(rng, WORDS, n * 8, 1.0).reshape(n, 8)
    lengths = rng.integers(4, 9, n)
    return [" ".join(vocab[row[:k]]) for row, k in zip(words, lengths)]


def generate(root, nodes, edges, seed=42):
    """Writes the four files under root (reused when already there for the
    same parameters) and returns their paths."""
    os.makedirs(root, exist_ok=True)
    paths = {k: os.path.join(root, f"{k}.parquet") for k in ("persons", "knows", "persons_peer", "knows_peer")}
    stamp = os.path.join(root, "params.json")
    params = {"nodes": nodes, "edges": edges, "seed": seed, "version": 1}
    if os.path.exists(stamp) and all(os.path.exists(p) for p in paths.values()):
        with open(stamp) as f:
            stored = json.load(f)
            if {k: stored.get(k) for k in params} == params:
                return paths
    t0 = time.perf_counter()
    rng = np.random.default_rng(seed)
    ids = _uuids(rng, nodes)
    texts_id = uuid_text(ids)
    centers = rng.standard_normal((CLUSTERS, DIM)).astype(np.float32)
    emb = centers[rng.integers(0, CLUSTERS, nodes)] + 0.35 * rng.standard_normal((nodes, DIM)).astype(np.float32)
    emb /= np.linalg.norm(emb, axis=1, keepdims=True)
    city_names = [f"city-{i}" for i in range(CITIES)]
    props = {
        "name": pa.array([f"person-{i}" for i in range(nodes)]),
        "age": pa.array(rng.integers(18, 91, nodes), pa.int64()),
        "city": pa.array([city_names[c] for c in _power_law_draw(rng, CITIES, nodes, 1.0)]),
        "embedding": pa.FixedSizeListArray.from_arrays(pa.array(emb.reshape(-1)), DIM),
        "text": pa.array(_texts(rng, nodes)),
    }
    pq.write_table(pa.table({"node_id": _fixed16(ids), **props}), paths["persons"], row_group_size=65536)
    pq.write_table(pa.table({"id": pa.array(texts_id), **props}), paths["persons_peer"], row_group_size=65536)

    src = _power_law_draw(rng, nodes, edges, 0.8)
    dst = _power_law_draw(rng, nodes, edges, 0.5)
    keep = src != dst
    pairs = np.unique(src[keep].astype(np.int64) * nodes + dst[keep])
    pairs = pairs[rng.permutation(len(pairs))]
    src, dst = pairs // nodes, pairs % nodes
    since = rng.integers(2000, 2026, len(src))
    text_arr = np.array(texts_id, dtype=object)
    chunk = 1_000_000
    writers = {}
    for start in range(0, len(src), chunk):
        s, d, y = src[start:start + chunk], dst[start:start + chunk], since[start:start + chunk]
        for key, table in (
            ("knows", pa.table({"src": _fixed16(ids[s]), "dst": _fixed16(ids[d]), "since": pa.array(y, pa.int64())})),
            ("knows_peer", pa.table({"src": pa.array(text_arr[s].tolist()), "dst": pa.array(text_arr[d].tolist()),
                                     "since": pa.array(y, pa.int64())})),
        ):
            if key not in writers:
                writers[key] = pq.ParquetWriter(paths[key], table.schema)
            writers[key].write_table(table, row_group_size=65536)
    for w in writers.values():
        w.close()
    params["edges_written"] = int(len(src))
    with open(stamp, "w") as f:
        json.dump(params, f)
    print(f"generated {nodes:,} persons / {len(src):,} knows in {time.perf_counter() - t0:.1f}s under {root}")
    return paths


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("root")
    ap.add_argument("--size", type=parse_count, help="persons (1e6, 3e6 ...); knows edges are ten times as many")
    ap.add_argument("--nodes", type=parse_count)
    ap.add_argument("--edges", type=parse_count)
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--dry-run", action="store_true", help="print the sizes and write nothing")
    a = ap.parse_args()
    nodes = a.nodes or a.size or 100_000
    edges = a.edges or 10 * nodes
    if a.dry_run:
        print(f"would write {nodes:,} persons / {edges:,} knows (seed {a.seed}) under {a.root}")
        return
    generate(a.root, nodes, edges, a.seed)


if __name__ == "__main__":
    main()
