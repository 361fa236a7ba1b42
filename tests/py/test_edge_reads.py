import hashlib
import os
import random
import uuid

import pytest

from korvel import Client

A = "00000000-0000-0000-0000-00000000000a"
B = "00000000-0000-0000-0000-00000000000b"
C = "00000000-0000-0000-0000-00000000000c"

HAS_FLUSH = hasattr(Client, "flush")


@pytest.fixture
def client():
    return Client("memory://edges")


@pytest.mark.parametrize("name, signature, doc", [
    ("out_edges", "(self, /, edge_type, src)", "All outgoing edges of `(edge_type, src)`."),
    ("in_edges", "(self, /, edge_type, dst)", "All incoming edges of `(edge_type, dst)`."),
    ("scan_edge_type", "(self, /, edge_type)",
     "All edges of `edge_type` (memtable + SSTs, last-write-wins)."),
    ("scan_label_arrow", "(self, /, label)", "Scan every node under `label`"),
])
def test_signatures_and_docstrings(name, signature, doc):
    import inspect
    method = getattr(Client, name)
    assert str(inspect.signature(method)) == signature
    assert method.__doc__.startswith(doc)


@pytest.mark.parametrize("method, args, kwargs, exc, message", [
    ("out_edges", ("T",), {}, TypeError,
     r"^Client\.out_edges\(\) missing 1 required positional argument: 'src'$"),
    ("out_edges", ("T", A, A), {}, TypeError,
     r"^Client\.out_edges\(\) takes 2 positional arguments but 3 were given$"),
    ("out_edges", ("T", None), {}, TypeError,
     r"^argument 'src': 'NoneType' object cannot be converted to 'str'$"),
    ("out_edges", (1, "bad"), {}, TypeError, r"^argument 'edge_type': "),
    ("out_edges", ("T", "bad"), {}, ValueError, r"^invalid UUID 'bad': "),
    ("in_edges", ("T",), {"src": A}, TypeError,
     r"^Client\.in_edges\(\) got an unexpected keyword argument 'src'$"),
    ("in_edges", ("T", 5), {}, TypeError, r"^argument 'dst': 'int' object"),
    ("in_edges", ("T", "zz"), {}, ValueError, r"^invalid UUID 'zz': "),
    ("scan_edge_type", (), {}, TypeError,
     r"^Client\.scan_edge_type\(\) missing 1 required positional argument: 'edge_type'$"),
    ("scan_edge_type", (b"T",), {}, TypeError, r"^argument 'edge_type': 'bytes' object"),
    ("scan_label_arrow", (None,), {}, TypeError, r"^argument 'label': 'NoneType' object"),
    ("scan_label_arrow", ("L",), {"label": "M"}, TypeError,
     r"^Client\.scan_label_arrow\(\) got multiple values for argument 'label'$"),
])
def test_argument_errors(client, method, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        getattr(client, method)(*args, **kwargs)
    assert type(info.value) is exc
    assert info.match(message)


def test_edge_dicts_keys_order_and_values(client):
    client.upsert_edge("KNOWS", A, C, {"since": 2020, "Z": "up", "a": [1.5]})
    client.upsert_edge("KNOWS", A, B, {})
    client.upsert_edge("KNOWS", B, A, {"w": True})
    assert client.out_edges("KNOWS", A) == []  # staged writes are not read
    lsn = client.commit()
    out = client.out_edges("KNOWS", A)
    assert [e["dst"] for e in out] == [B, C]
    assert list(out[1]) == ["edge_type", "src", "dst", "lsn", "properties"]
    assert out[1]["edge_type"] == "KNOWS" and out[1]["src"] == A
    assert list(out[1]["properties"]) == ["Z", "a", "since"]
    assert out[1]["properties"] == {"Z": "up", "a": [1.5], "since": 2020}
    assert out[1]["lsn"] <= lsn
    inc = client.in_edges("KNOWS", A)
    assert [(e["src"], e["dst"]) for e in inc] == [(B, A)]
    scan = client.scan_edge_type("KNOWS")
    assert [(e["src"], e["dst"]) for e in scan] == [(A, B), (A, C), (B, A)]
    assert client.scan_edge_type("NOPE") == [] and client.in_edges("KNOWS", C) == [
        e for e in scan if e["dst"] == C]


def test_tombstones_and_self_loops(client):
    client.upsert_edge("T", A, A, {"x": 1})
    client.upsert_edge("T", A, B, {})
    client.commit()
    assert [e["dst"] for e in client.out_edges("T", A)] == [A, B]
    assert [e["src"] for e in client.in_edges("T", A)] == [A]
    client.tombstone_edge("T", A, A)
    client.commit()
    assert [e["dst"] for e in client.out_edges("T", A)] == [B]
    assert client.in_edges("T", A) == []
    assert len(client.scan_edge_type("T")) == 1


def _model_check(client, model, nodes, types):
    for t in types:
        live = sorted((s, d, p) for (tt, s, d), p in model.items() if tt == t and p is not None)
        got = client.scan_edge_type(t)
        assert [(e["src"], e["dst"], e["properties"]) for e in got] == live
        for n in nodes:
            out = [(s, d, p) for (s, d, p) in live if s == n]
            assert [(e["src"], e["dst"], e["properties"]) for e in client.out_edges(t, n)] == out
            inc = sorted(((s, d, p) for (s, d, p) in live if d == n), key=lambda x: x[0])
            assert [(e["src"], e["dst"], e["properties"]) for e in client.in_edges(t, n)] == inc


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("adjacency", [None, "0"])
@pytest.mark.parametrize("cache_bytes", [None, 0])
def test_random_edges_agree_with_a_model(tmp_path, monkeypatch, seed, adjacency, cache_bytes):
    if adjacency is not None:
        monkeypatch.setenv("KORVEL_ADJACENCY", adjacency)
    rng = random.Random(seed)
    client = Client(f"file://{tmp_path}?ns=m{seed}", cache_bytes)
    nodes = sorted(str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(5))
    types = ["A", "AB"]
    committed, pending = {}, {}
    for step in range(80):
        op = rng.randrange(10)
        t, s = rng.choice(types), rng.choice(nodes)
        d = s if rng.randrange(5) == 0 else rng.choice(nodes)
        if op < 5:
            props = {"w": rng.randrange(100)}
            client.upsert_edge(t, s, d, props)
            pending[(t, s, d)] = props
        elif op < 7:
            client.tombstone_edge(t, s, d)
            pending[(t, s, d)] = None
        elif op < 9 or not HAS_FLUSH:
            client.commit()
            committed.update(pending)
            pending.clear()
        else:
            client.flush()
            committed.update(pending)
            pending.clear()
        if step % 4 == 0:
            _model_check(client, committed, nodes, types)
    _model_check(client, committed, nodes, types)


@pytest.mark.parametrize("flush", [False, True])
def test_scan_label_arrow_columns_and_types(client, flush):
    if flush and not HAS_FLUSH:
        pytest.skip("needs Client.flush")
    pa = pytest.importorskip("pyarrow")
    first, second = A, B
    client.upsert_node_with_labels(["Person", "Admin"], first,
                                   {"name": "ann", "born": 1990.5})
    client.upsert_node("Person", second, {"age": 41, "Zed": [1.0, 2.0]})
    client.upsert_node("Other", C, {"name": "x"})
    client.commit()
    if flush:
        client.flush()
    table = client.scan_label_arrow("Person")
    assert table.column_names == ["id", "label", "labels", "lsn", "schema_version",
                                  "Zed", "age", "born", "name"]
    rows = table.to_pylist()
    assert [r["id"] for r in rows] == [first, second]
    assert rows[0]["label"] == "Admin" and rows[0]["labels"] == ["Admin", "Person"]
    assert rows[0]["age"] is None and rows[1]["name"] is None
    assert table.schema.field("id").type == pa.string()
    assert table.schema.field("labels").type == pa.list_(pa.string())
    assert table.schema.field("lsn").type == pa.int64()
    assert table.schema.field("age").type == pa.int64()
    assert table.schema.field("born").type == pa.float64()
    assert table.schema.field("Zed").type == pa.list_(pa.float64())
    assert table.to_pandas().shape == (2, 9)
    polars = pytest.importorskip("polars")
    assert polars.from_arrow(table).shape == (2, 9)


def test_scan_label_arrow_of_an_empty_label(client):
    pa = pytest.importorskip("pyarrow")
    table = client.scan_label_arrow("Nobody")
    assert table.num_rows == 0
    assert table.column_names == ["id", "label", "labels", "lsn", "schema_version"]
    # The node columns keep the types a scan with nodes gives them.
    assert table.schema.types == [pa.string(), pa.string(), pa.list_(pa.string()), pa.int64(),
                                  pa.int64()]


def test_scan_label_arrow_refuses_mixed_types_naming_the_column(client):
    pa = pytest.importorskip("pyarrow")
    client.upsert_node("P", A, {"v": 1})
    client.upsert_node("P", B, {"v": "one"})
    client.commit()
    with pytest.raises(ValueError, match="^column `v` of label `P` holds values that Arrow "
                                         "cannot put in one column ") as raised:
        client.scan_label_arrow("P")
    # pyarrow's own error stays attached as the cause.
    assert isinstance(raised.value.__cause__, pa.lib.ArrowException)


@pytest.mark.parametrize("name", ["id", "label", "labels", "lsn", "schema_version"])
def test_scan_label_arrow_refuses_a_property_named_like_a_node_column(client, name):
    pytest.importorskip("pyarrow")
    # Writes take the name; only the table, which could not tell the two
    # columns apart, refuses it.
    client.upsert_node("Person", A, {name: "user value", "other": 1})
    client.upsert_node("Person", B, {"other": 2})
    client.commit()
    message = (f"property `{name}` of label `Person` collides with the scan's own `{name}` column; "
               "read it with scan_label() or Cypher")
    with pytest.raises(ValueError) as info:
        client.scan_label_arrow("Person")
    assert str(info.value) == message
    assert client.lookup_node("Person", A)["properties"][name] == "user value"
    assert client.cypher(f"MATCH (n:Person) WHERE n.`{name}` IS NOT NULL RETURN n.`{name}` AS v").rows() == [
        {"v": "user value"}]
    # Other labels still scan.
    client.upsert_node("Plain", C, {"identity": 1})
    client.commit()
    assert client.scan_label_arrow("Plain").column_names[-1] == "identity"


@pytest.mark.skipif(not HAS_FLUSH, reason="needs Client.flush")
def test_a_missing_sst_raises_a_storage_error_and_the_client_stays_usable(tmp_path):
    client = Client(f"file://{tmp_path}?ns=gone")
    client.upsert_edge("T", A, B, {"w": 1})
    client.flush()
    for root, _dirs, files in os.walk(tmp_path):
        for f in files:
            if "edges-fwd" in f and not f.endswith(".bloom"):
                os.remove(os.path.join(root, f))
    for read in (lambda: client.scan_edge_type("T"), lambda: client.out_edges("T", A)):
        with pytest.raises(RuntimeError, match=r"^korvel storage error: "):
            read()
    assert client.scan_edge_type("U") == []
    assert [e["src"] for e in client.in_edges("T", B)] == [A]  # the inverse SST is intact


@pytest.mark.skipif(not HAS_FLUSH, reason="needs Client.flush")
def test_edge_ssts_too_large_for_the_reader_cache_answer_as_cached_ones(tmp_path, monkeypatch):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    rng = random.Random(23)

    def uid(n):
        # Spread ids, so partner blocks are wide (dense) rather than small deltas.
        return hashlib.md5(str(n).encode()).digest()

    # Past 65536 keys the forward SST gets its fence index; the hubs give
    # wide partner blocks both ways.
    src = list(range(70000)) * 2 + [5] * 1500 + [70001] * 1500
    dst = [n + 100000 for n in range(200)] * 350 + [rng.randrange(200) + 100200 for _ in range(70000)] + \
          list(range(200000, 201500)) + list(range(300000, 301500))
    since = [None if rng.random() < 0.1 else rng.randrange(1990, 2025) for _ in src]
    path = str(tmp_path / "knows.parquet")
    pq.write_table(pa.table({"src": pa.array([uid(n) for n in src], pa.binary(16)),
                             "dst": pa.array([uid(n) for n in dst], pa.binary(16)),
                             "since": pa.array(since, pa.int64())}), path)
    uri = f"file://{tmp_path}/store?ns=g"
    writer = Client(uri)
    assert writer.load_parquet_edges("KNOWS", path) == len(src)
    writer.commit()
    writer.flush()
    # A deleted edge leaves a tombstone in the next SST.
    text = lambda n: str(uuid.UUID(bytes=uid(n)))
    writer.tombstone_edge("KNOWS", text(7), text(dst[7]))
    writer.tombstone_edge("KNOWS", text(7), text(dst[70007]))
    writer.tombstone_edge("KNOWS", text(5), text(200003))
    writer.commit()
    writer.flush()

    probes = [5, 7, 70001, 0, 69999, 123456] + [rng.randrange(70000) for _ in range(40)]
    outs = [text(n) for n in probes]
    ins = [text(n) for n in [100000, 100199, 100200, 200000, 200003, 301499, 5, 999999]]
    expected = ([writer.out_edges("KNOWS", i) for i in outs],
                [writer.in_edges("KNOWS", i) for i in ins])
    assert len(expected[0][0]) == 1501 and expected[0][1] == [] and expected[1][4] == []
    assert any("since" in e["properties"] for e in expected[0][0])
    del writer

    # Both SSTs outweigh the reader budget; their parsed parts do not.
    monkeypatch.setenv("KORVEL_EDGE_READER_CACHE_BUDGET_MIB", "2")
    monkeypatch.setenv("KORVEL_EDGE_STREAM_CACHE_BUDGET_MIB", "1")
    reader = Client(uri, cache_bytes=1 << 20)
    for _ in range(2):  # a miss, then the cached reader
        assert [reader.out_edges("KNOWS", i) for i in outs] == expected[0]
        assert [reader.in_edges("KNOWS", i) for i in ins] == expected[1]


COMPACT_WRITER = r"""
import json, sys, hashlib, uuid
import pyarrow as pa, pyarrow.parquet as pq
from korvel import Client
root, path = sys.argv[1], sys.argv[2]
uid = lambda n: hashlib.md5(str(n).encode()).digest()
src = [n // 3 for n in range(9000)] + [4] * 400
dst = [10000 + (n * 7919) % 5000 for n in range(9000)] + list(range(20000, 20400))
pq.write_table(pa.table({"src": pa.array([uid(n) for n in src], pa.binary(16)),
                         "dst": pa.array([uid(n) for n in dst], pa.binary(16)),
                         "since": pa.array([1990 + n % 30 for n in range(len(src))], pa.int64())}), path)
c = Client(root)
c.load_parquet_edges("KNOWS", path)
c.commit()
c.flush()
text = lambda n: str(uuid.UUID(bytes=uid(n)))
c.tombstone_edge("KNOWS", text(1), text(dst[3]))
c.commit()
probes = [text(n) for n in (0, 1, 4, 1500, 2999, 77777)]
before = [c.out_edges("KNOWS", p) for p in probes]
report = c.compact()
print(json.dumps({"probes": probes, "before": before, "applied": report["applied"]}))
"""

COMPACT_READER = r"""
import json, sys
from korvel import Client
c = Client(sys.argv[1])
probes = json.loads(sys.argv[2])
print(json.dumps([c.out_edges("KNOWS", p) for p in probes]))
"""


@pytest.mark.skipif(not HAS_FLUSH, reason="needs Client.flush")
def test_compaction_gives_a_large_forward_sst_edge_point_indexes_read_first_in_a_fresh_process(tmp_path):
    pytest.importorskip("pyarrow")
    import json
    import subprocess
    import sys
    uri = f"file://{tmp_path}/store?ns=g"
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    # A limit the flushed SST's index passes, so the flush writes none and
    # compaction cuts its output into SSTs that each keep theirs.
    wrote = subprocess.run([sys.executable, "-c", COMPACT_WRITER, uri, str(tmp_path / "e.parquet")],
                           capture_output=True, text=True, timeout=300,
                           env={**env, "KORVEL_EDGE_POINT_MAX_SST_BYTES": "200000"})
    assert wrote.returncode == 0, wrote.stderr
    out = json.loads(wrote.stdout)
    assert out["applied"]
    assert len(out["before"][2]) == 403 and len(out["before"][1]) == 2 and out["before"][5] == []
    levels = sorted(p for p in (tmp_path / "store" / "g" / "sst").iterdir() if p.name != "level0")
    fwd = [f.name for lv in levels for f in lv.iterdir() if "-edges-fwd-" in f.name and f.name.endswith("csr")]
    assert len(fwd) >= 2 and all(f.endswith(".ep.csr") for f in fwd), fwd
    names = {f.name for lv in levels for f in lv.iterdir()}
    assert all(f[:-len(".ep.csr")] + ".epidx" in names for f in fwd)
    read = subprocess.run([sys.executable, "-c", COMPACT_READER, uri, json.dumps(out["probes"])],
                          capture_output=True, text=True, timeout=120, env=env)
    assert read.returncode == 0, read.stderr
    assert json.loads(read.stdout) == out["before"]


WALK_WRITER = r"""
import json, sys, hashlib, uuid
import pyarrow as pa, pyarrow.parquet as pq
from korvel import Client
root, path = sys.argv[1], sys.argv[2]
uid = lambda n: hashlib.md5(str(n).encode()).digest()
text = lambda n: str(uuid.UUID(bytes=uid(n)))
pairs = sorted({(n // 3, (n * 7919) % 10000) for n in range(30000)})
pq.write_table(pa.table({"src": pa.array([uid(s) for s, _ in pairs], pa.binary(16)),
                         "dst": pa.array([uid(d) for _, d in pairs], pa.binary(16))}), path)
pq.write_table(pa.table({"node_id": pa.array([uid(n) for n in range(10000)], pa.binary(16))}), path + ".nodes")
c = Client(root)
c.load_parquet_nodes("P", path + ".nodes")
c.load_parquet_edges("KNOWS", path)
c.commit()
c.flush()
c.tombstone_edge("KNOWS", text(pairs[0][0]), text(pairs[0][1]))
c.commit()
c.flush()
assert c.compact()["applied"]
# Versions over the compacted SSTs, replayed by the reader from the log.
c.tombstone_edge("KNOWS", text(pairs[5][0]), text(pairs[5][1]))
c.upsert_edge("KNOWS", text(pairs[5][1]), text(9999), {})
c.commit()
edges = {(text(s), text(d)) for s, d in pairs} - {(text(pairs[0][0]), text(pairs[0][1])),
                                                   (text(pairs[5][0]), text(pairs[5][1]))}
edges.add((text(pairs[5][1]), text(9999)))
touched = [text(pairs[0][0]), text(pairs[5][0]), text(pairs[5][1])]
touched += [s for s, d in sorted(edges) if d in touched]
print(json.dumps({"edges": sorted(edges), "touched": touched}))
"""

WALK_READER = r"""
import json, sys
from korvel import Client
c = Client(sys.argv[1])
out = []
for p in json.loads(sys.argv[2]):
    rows = c.cypher("MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(x) WHERE id(a) = $p RETURN id(b) AS b, id(x) AS x",
                    {"p": p}).rows()
    out.append(sorted([r["b"], r["x"]] for r in rows))
print(json.dumps(out))
"""


@pytest.mark.skipif(not HAS_FLUSH, reason="needs Client.flush")
def test_walks_read_through_edge_point_indexes_in_a_fresh_process_equal_the_model(tmp_path):
    """The first walks after open take each hop's partners from the
    compacted SSTs' edge-point indexes, later ones from the opened SSTs:
    both give every live edge, with the newer versions laid over them."""
    pytest.importorskip("pyarrow")
    import json
    import subprocess
    import sys
    uri = f"file://{tmp_path}/store?ns=g"
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    wrote = subprocess.run([sys.executable, "-c", WALK_WRITER, uri, str(tmp_path / "e.parquet")],
                           capture_output=True, text=True, timeout=300, env=env)
    assert wrote.returncode == 0, wrote.stderr
    written = json.loads(wrote.stdout)
    edges = [tuple(e) for e in written["edges"]]
    out = {}
    for s, d in edges:
        out.setdefault(s, []).append(d)
    starts = written["touched"] + sorted(out)[::331]
    read = subprocess.run([sys.executable, "-c", WALK_READER, uri, json.dumps(starts)],
                          capture_output=True, text=True, timeout=120, env=env)
    assert read.returncode == 0, read.stderr
    want = [sorted([b, x] for b in out.get(a, []) for x in out.get(b, [])) for a in starts]
    assert json.loads(read.stdout) == want
