"""The Parquet loaders against the ordinary write path on random inputs: the
same rows loaded from Parquet and staged through merge_nodes/merge_edges
give the same store, before a flush, after it, after compaction and in a
fresh client; what the Cypher write path adds (dates, nested values, more
labels, tombstones) goes through the same flush beside them."""
import datetime
import os
import random
import struct
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from korvel import Client

NODES = 20_000  # more than one node batch of a flush
EDGES = 6_000


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


# (column, Arrow type, random cell, the property the loader stores for it)
COLUMNS = [
    ("b", pa.bool_(), lambda r: r.random() < 0.5, lambda v: v),
    ("i8", pa.int8(), lambda r: r.randint(-128, 127), lambda v: v),
    ("i32", pa.int32(), lambda r: r.randint(-2**31, 2**31 - 1), lambda v: v),
    ("i64", pa.int64(), lambda r: r.randint(-2**63, 2**63 - 1), lambda v: v),
    ("u32", pa.uint32(), lambda r: r.randint(0, 2**32 - 1), lambda v: v),
    ("f32", pa.float32(), lambda r: f32(r.uniform(-1e6, 1e6)), lambda v: v),
    ("f64", pa.float64(), lambda r: r.choice([r.uniform(-1e300, 1e300), 0.1, -0.0, 5e-324]), lambda v: v),
    ("ts", pa.timestamp("us", tz="UTC"), lambda r: r.randint(-2**50, 2**50), lambda v: v),
    ("d", pa.date32(), lambda r: r.randint(-100_000, 100_000), lambda v: v),
    ("s", pa.string(), lambda r: "".join(r.choice("ab\"\\\n\u00e9\u4e2d\U0001f600") for _ in range(r.randint(0, 12))),
     lambda v: v),
    ("ls", pa.large_string(), lambda r: "x" * r.randint(0, 300), lambda v: v),
    ("bin", pa.binary(), lambda r: bytes(r.randint(0, 255) for _ in range(r.randint(0, 9))), lambda v: v),
    ("v", pa.list_(pa.float32(), 4), lambda r: [f32(r.uniform(-2, 2)) for _ in range(4)], lambda v: v),
]


def node_id(n):
    return uuid.UUID(int=n + 1)


def random_inputs(rng):
    """A node table (ids repeat, so later rows replace earlier ones), an edge
    table, and the rows the ordinary path stages for them."""
    ids = [rng.randrange(NODES * 3 // 4) for _ in range(NODES)]
    columns = {"node_id": pa.array([node_id(n).bytes for n in ids], pa.binary(16))}
    rows = [{"id": str(node_id(n))} for n in ids]
    for name, arrow_type, cell, stored in COLUMNS:
        null_share = rng.choice([0.0, 0.1, 0.9])
        values = [None if rng.random() < null_share else cell(rng) for _ in ids]
        if arrow_type == pa.date32():
            arrow_values = [None if v is None else datetime.date(1970, 1, 1) + datetime.timedelta(days=v)
                            for v in values]
        else:
            arrow_values = values
        columns[name] = pa.array(arrow_values, arrow_type)
        for row, v in zip(rows, values):
            if v is not None:  # a null cell stores no property
                row[name] = stored(v)
    src = [rng.randrange(NODES) for _ in range(EDGES)]
    dst = [rng.randrange(NODES) for _ in range(EDGES)]
    weights = [None if rng.random() < 0.2 else rng.uniform(-1, 1) for _ in range(EDGES)]
    edges = {"src": pa.array([node_id(n).bytes for n in src], pa.binary(16)),
             "dst": pa.array([node_id(n).bytes for n in dst], pa.binary(16)),
             "w": pa.array(weights, pa.float64()),
             "tag": pa.array([rng.choice(["a", "b", None]) for _ in src])}
    edge_rows = []
    for s, d, w, t in zip(src, dst, weights, edges["tag"].to_pylist()):
        row = {"src": str(node_id(s)), "dst": str(node_id(d))}
        if w is not None:
            row["w"] = w
        if t is not None:
            row["tag"] = t
        edge_rows.append(row)
    return pa.table(columns), pa.table(edges), rows, edge_rows


def cypher_writes(client, rng):
    """Values only Cypher writes: dates, datetimes, nested maps and lists,
    more labels, tombstones and property removal."""
    for n in rng.sample(range(NODES * 3 // 4), 40):
        client.cypher(
            "MATCH (p:Person) WHERE id(p) = $id SET p.day = date('2021-03-04'), "
            "p.at = datetime('2020-01-01T10:00:00.123456Z'), p.m = {a: [1, {b: 'x', c: null}], d: 2.5}, "
            "p.l = [1, 'a', null], p:Extra REMOVE p.s", {"id": str(node_id(n))})
    for n in rng.sample(range(NODES * 3 // 4), 20):
        client.cypher("MATCH (p:Person) WHERE id(p) = $id DETACH DELETE p", {"id": str(node_id(n))})


INDEXED = ("s", "i8")


def ids_of(client, query, params=None):
    return [row["i"] for row in client.cypher(query + " RETURN id(p) AS i ORDER BY i", params).rows()]


def contents(client):
    """Every node and edge as the scans return them, and what Cypher reads
    through the label and equality indexes."""
    nodes = sorted(client.scan_label("Person") + client.scan_label("Extra"), key=lambda n: (n["id"], n["label"]))
    edges = sorted(client.scan_edge_type("KNOWS"), key=lambda e: (e["src"], e["dst"]))
    probes = [ids_of(client, f"MATCH (p:{label})") for label in ("Person", "Extra")]
    sample = random.Random(7).sample(nodes, 25)
    for name in INDEXED:
        for value in sorted({n["properties"].get(name) for n in sample} - {None}):
            probes.append(ids_of(client, f"MATCH (p:Person) WHERE p.{name} = $v", {"v": value}))
    return nodes, edges, probes


def without_schema_version(nodes):
    return [{k: v for k, v in n.items() if k != "schema_version"} for n in nodes]


# level0: the smallest commit the loading client writes straight to level-0
# SSTs ("0": never), so that its commits land as SST sets over SST sets.
@pytest.mark.parametrize("seed, commit_every, level0", [
    (1, 0, "0"), (2, 3000, "0"), (3, 8192, "0"), (4, 0, "1000"), (5, 3000, "1000"),
])
def test_loaded_and_merged_rows_give_the_same_store(tmp_path, monkeypatch, seed, commit_every, level0):
    rng = random.Random(seed)
    node_table, edge_table, rows, edge_rows = random_inputs(rng)
    pq.write_table(node_table, tmp_path / "n.parquet", row_group_size=rng.choice([777, 5000, 20000]))
    pq.write_table(edge_table, tmp_path / "e.parquet")
    uris = {kind: f"file://{tmp_path}/{kind}?ns=g" for kind in ("bulk", "merged")}
    monkeypatch.setenv("KORVEL_LEVEL0_COMMIT_ENTRIES", level0)
    bulk = Client(uris["bulk"])
    monkeypatch.setenv("KORVEL_LEVEL0_COMMIT_ENTRIES", "0")
    merged = Client(uris["merged"])
    for client in (bulk, merged):
        for name in INDEXED:
            client.cypher(f"CREATE INDEX FOR (n:Person) ON (n.{name})")

    assert bulk.load_parquet_nodes("Person", str(tmp_path / "n.parquet"), commit_every) == NODES
    assert bulk.load_parquet_edges("KNOWS", str(tmp_path / "e.parquet"), commit_every) == EDGES
    assert merged.merge_nodes("Person", rows) == NODES
    assert merged.merge_edges("KNOWS", edge_rows) == EDGES
    assert bulk.commit() is not None or commit_every
    merged.commit()
    wal = tmp_path / "bulk" / "g" / "wal"
    assert (level0 != "0") == (not wal.exists() or not os.listdir(wal))
    writes = random.Random(seed + 100)
    cypher_writes(bulk, writes)
    cypher_writes(merged, random.Random(seed + 100))

    staged = contents(bulk)
    staged_nodes, staged_edges, staged_probes = staged
    assert {n["schema_version"] for n in staged_nodes if "m" not in n["properties"]} == {1}
    assert len(staged_edges) > 0 and any("day" in n["properties"] for n in staged_nodes)
    assert len(staged_probes[1]) > 0 and sum(map(len, staged_probes[2:])) >= 25
    other_nodes, other_edges, other_probes = contents(merged)
    assert without_schema_version(staged_nodes) == without_schema_version(other_nodes)
    assert (staged_edges, staged_probes) == (other_edges, other_probes)

    for step in (Client.flush, Client.compact):
        step(bulk)
        step(merged)
        assert contents(bulk) == staged, step.__name__
        nodes, edges, probes = contents(merged)
        assert without_schema_version(nodes) == without_schema_version(staged_nodes)
        assert (edges, probes) == (staged_edges, staged_probes), step.__name__
    assert contents(Client(uris["bulk"])) == staged
