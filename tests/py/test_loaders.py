"""Bulk loaders: Parquet node and edge files and markdown vaults."""
import datetime
import json
import os
import pathlib
import random
import re
import signal
import subprocess
import sys
import textwrap
import time
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from korvel import Client


def uid(n):
    return uuid.UUID(int=n + 1).bytes


def uid_text(n):
    return str(uuid.UUID(int=n + 1))


def ids(ns):
    return pa.array([None if n is None else uid(n) for n in ns], pa.binary(16))


def write(path, columns, **kwargs):
    pq.write_table(pa.table(columns), path, **kwargs)
    return str(path)


def write_named(path, names, arrays):
    """A file whose columns may share a name, which a dict cannot give."""
    pq.write_table(pa.Table.from_arrays(arrays, names=names), path)
    return str(path)


def file_uri(tmp_path, ns="t"):
    return f"file://{tmp_path}/store?ns={ns}"


def durable_lsns(uri):
    """How many LSNs a fresh client of `uri` finds committed: every loaded
    row takes one, so this counts the rows made durable."""
    probe = Client(uri)
    probe.upsert_node("_probe", str(uuid.uuid4()), {})
    return probe.commit() - 1


def wal_segments(tmp_path, ns="t"):
    wal = tmp_path / "store" / ns / "wal"
    return len(os.listdir(wal)) if wal.exists() else 0


@pytest.fixture
def client():
    return Client("memory://t")


# --- the Python surface -----------------------------------------------------

@pytest.mark.parametrize("name, signature, first_line", [
    ("load_parquet_nodes", "(self, /, label, path, commit_every=0)", "Bulk-load nodes from a Parquet file."),
    ("load_parquet_edges", "(self, /, edge_type, path, commit_every=0)", "Bulk-load edges from a Parquet file."),
    ("load_vault",
     "(self, /, path, label='Note', edge_type='LINKS_TO', commit_every=1000, prune=False, placeholders=False)",
     "Load a directory of markdown notes as a graph."),
])
def test_loader_signatures_and_docstrings(name, signature, first_line):
    import inspect
    method = getattr(Client, name)
    assert str(inspect.signature(method)) == signature
    assert method.__doc__.splitlines()[0] == first_line


@pytest.mark.parametrize("call, error, message", [
    (lambda c, p: c.load_parquet_nodes("P", p, None), TypeError, "argument 'commit_every'"),
    (lambda c, p: c.load_parquet_nodes("P", p, -1), OverflowError, None),
    (lambda c, p: c.load_parquet_nodes("P", p, 1, commit_every=1), TypeError,
     "got multiple values for argument 'commit_every'"),
    (lambda c, p: c.load_parquet_nodes("P", pathlib.Path(p)), TypeError, "argument 'path'"),
    (lambda c, p: c.load_parquet_edges(1, p), TypeError, "argument 'edge_type'"),
    (lambda c, p: c.load_vault(pathlib.Path(p)), TypeError, "argument 'path'"),
    (lambda c, p: c.load_vault(p, prune=1), TypeError, "argument 'prune'"),
    (lambda c, p: c.load_vault(p, commit_every=-5), OverflowError, None),
])
def test_argument_errors_come_before_any_work(client, tmp_path, call, error, message):
    with pytest.raises(error, match=message):
        call(client, str(tmp_path / "none.parquet"))
    assert client.commit() is None


# --- Parquet: failures --------------------------------------------------------

def damaged_page(path):
    """A file whose footer is sound but whose first string page is not."""
    write(path, {"node_id": ids(range(100)), "s": [f"value-{i}" * 3 for i in range(100)]},
          compression="zstd")
    column = pq.ParquetFile(path).metadata.row_group(0).column(1)
    data = bytearray(open(path, "rb").read())
    for i in range(column.data_page_offset + 40, column.data_page_offset + 100):
        data[i] ^= 0x5A
    open(path, "wb").write(data)
    return str(path)


NODE_FAILURES = [
    ("missing file", lambda p: str(p) + ".nope",
     r"^korvel storage error: invariant violation: open parquet file .*\.nope: No such file or directory$"),
    ("NUL in the path", lambda p: (write(p, {"node_id": ids([0])}), str(p) + "\0.x")[1],
     r"^korvel storage error: invariant violation: open parquet file .*: Invalid argument$"),
    ("not parquet", lambda p: (p.write_bytes(b"plain text, no footer"), str(p))[1],
     r"^korvel storage error: invariant violation: open parquet reader: "),
    ("damaged page", damaged_page,
     r"^korvel storage error: invariant violation: read parquet batch: "),
    ("no node_id", lambda p: write(p, {"id": ids([0])}),
     r"^korvel storage error: invariant violation: parquet schema is missing required 'node_id' column$"),
    ("node_id as text", lambda p: write(p, {"node_id": ["x"]}),
     r"'node_id' column must be FixedSizeBinary\(16\), got "),
    ("node_id width 8", lambda p: write(p, {"node_id": pa.array([b"12345678"], pa.binary(8))}),
     r"'node_id' FixedSizeBinary width must be 16, got 8$"),
    ("lsn column", lambda p: write(p, {"node_id": ids([0]), "lsn": pa.array([None], pa.int64())}),
     r"parquet column 'lsn' collides with engine-managed column$"),
    ("tombstone column", lambda p: write(p, {"tombstone": [True], "node_id": ids([0])}),
     r"parquet column 'tombstone' collides with engine-managed column$"),
    ("null id", lambda p: write(p, {"node_id": ids([None, 0])}),
     r"row 0: 'node_id' is null; null ids are not allowed$"),
    ("uint64", lambda p: write(p, {"node_id": ids([0]), "u": pa.array([1], pa.uint64())}),
     r"column 'u': unsupported Arrow type "),
    ("timestamp ms", lambda p: write(p, {"node_id": ids([0]),
                                         "t": pa.array([1], pa.timestamp("ms"))}),
     r"column 't': unsupported Arrow type "),
    ("list of float", lambda p: write(p, {"node_id": ids([0]),
                                          "v": pa.array([[1.0]], pa.list_(pa.float32()))}),
     r"column 'v': unsupported Arrow type "),
    ("vector of float64", lambda p: write(p, {"node_id": ids([0]),
                                              "v": pa.array([[1.0]], pa.list_(pa.float64(), 1))}),
     r"column 'v' FixedSizeList element must be Float32, got "),
    ("null vector element", lambda p: write(p, {"node_id": ids([0]),
                                                "v": pa.array([[1.0, None]], pa.list_(pa.float32(), 2))}),
     r"column 'v' FixedSizeList element is null$"),
    ("non-finite vector element", lambda p: write(p, {"node_id": ids([0]),
                                                      "v": pa.array([[float("inf")]], pa.list_(pa.float32(), 1))}),
     r"^korvel storage error: core error: type error: property 'v': "),
    ("column named twice", lambda p: write_named(p, ["node_id", "x", "x"],
                                                 [ids([0]), pa.array([1]), pa.array(["s"])]),
     r"parquet column 'x' appears more than once$"),
    ("node_id named twice", lambda p: write_named(p, ["node_id", "node_id"], [ids([0]), ids([1])]),
     r"parquet column 'node_id' appears more than once$"),
    ("text that is not UTF-8", lambda p: write(p, {"node_id": ids([0]),
                                                   "s": pa.array([b"\xc3("], pa.binary()).cast(pa.string(), safe=False)}),
     r"^korvel storage error: core error: type error: property 's': "),
]


@pytest.mark.parametrize("case, make, message", NODE_FAILURES, ids=[c[0] for c in NODE_FAILURES])
def test_node_load_failures(client, tmp_path, case, make, message):
    path = make(tmp_path / "f.parquet")
    with pytest.raises(RuntimeError, match=message):
        client.load_parquet_nodes("P", path)
    assert client.commit() is None, "a failure on the first row stages nothing"


EDGE_FAILURES = [
    ("no src or dst", {"x": ids([0])}, r"parquet schema is missing required 'src' column$"),
    ("no dst", {"src": ids([0])}, r"parquet schema is missing required 'dst' column$"),
    ("null dst", {"src": ids([0, 1]), "dst": ids([None, 2])},
     r"row 0: edge 'src'/'dst' endpoints must be non-null$"),
    ("dst width", {"src": ids([0]), "dst": pa.array([b"1234"], pa.binary(4))},
     r"'dst' FixedSizeBinary width must be 16, got 4$"),
    ("tombstone", {"src": ids([0]), "dst": ids([1]), "tombstone": [False]},
     r"parquet column 'tombstone' collides with engine-managed column$"),
    ("column named twice", (["src", "dst", "w", "w"], [ids([0]), ids([1]), pa.array([1]), pa.array([2.5])]),
     r"parquet column 'w' appears more than once$"),
    ("dst named twice", (["src", "dst", "dst"], [ids([0]), ids([1]), ids([2])]),
     r"parquet column 'dst' appears more than once$"),
]


@pytest.mark.parametrize("case, columns, message", EDGE_FAILURES, ids=[c[0] for c in EDGE_FAILURES])
def test_edge_load_failures(client, tmp_path, case, columns, message):
    path = (write_named(tmp_path / "e.parquet", *columns) if isinstance(columns, tuple)
            else write(tmp_path / "e.parquet", columns))
    with pytest.raises(RuntimeError, match=message):
        client.load_parquet_edges("R", path)
    assert client.commit() is None


# --- Parquet: what loads ------------------------------------------------------

def test_an_empty_file_loads_nothing_and_examines_no_column(client, tmp_path):
    path = write(tmp_path / "e.parquet", {"x": pa.array([], pa.int64())})
    assert client.load_parquet_nodes("P", path) == 0
    assert client.commit() is None


def test_every_supported_arrow_type_loads(client, tmp_path):
    columns = {
        "node_id": ids([0, 1]),
        "b": pa.array([True, None]),
        "i8": pa.array([-1, None], pa.int8()), "i16": pa.array([-2, None], pa.int16()),
        "i32": pa.array([-3, None], pa.int32()), "i64": pa.array([-4, None], pa.int64()),
        "u8": pa.array([1, None], pa.uint8()), "u16": pa.array([2, None], pa.uint16()),
        "u32": pa.array([3, None], pa.uint32()),
        "f32": pa.array([0.5, None], pa.float32()), "f64": pa.array([0.25, None], pa.float64()),
        "ts": pa.array([5, None], pa.timestamp("us", tz="UTC")),
        "d": pa.array([datetime.date(1970, 1, 1), None], pa.date32()),
        "s": pa.array(["x", None]), "ls": pa.array(["y", None], pa.large_string()),
        "bin": pa.array([b"\x00", None]), "lbin": pa.array([b"\x01", None], pa.large_binary()),
        "v": pa.array([[1.0, 2.0, 3.0], None], pa.list_(pa.float32(), 3)),
        # Only null cells: the column's type is never examined.
        "u64": pa.array([None, None], pa.uint64()),
        "LSN": pa.array([1, None]), "src": pa.array([2, None]),
    }
    assert client.load_parquet_nodes("P", write(tmp_path / "n.parquet", columns)) == 2
    assert client.commit() == 2
    first = client.lookup_node("P", uid_text(0))["properties"]
    assert first == {
        "b": True, "i8": -1, "i16": -2, "i32": -3, "i64": -4, "u8": 1, "u16": 2, "u32": 3,
        "f32": 0.5, "f64": 0.25, "ts": 5, "d": 0, "s": "x", "ls": "y", "bin": b"\x00",
        "lbin": b"\x01", "v": [1.0, 2.0, 3.0], "LSN": 1, "src": 2,
    }
    assert client.lookup_node("P", uid_text(1))["properties"] == {}


def test_edges_load_without_their_endpoints(client, tmp_path):
    path = write(tmp_path / "e.parquet", {"src": ids([0, 1]), "dst": ids([1, 9]), "w": [0.5, None]})
    assert client.load_parquet_edges("R", path, commit_every=2) == 2
    assert client.commit() is None, "the batch of two reached commit_every"


@pytest.mark.parametrize("commit_every, rows, row_group, durable, commits", [
    (0, 3000, None, 0, 0),
    (1000, 2500, None, 2000, 2),
    (8192, 8192, None, 8192, 1),
    (8193, 20000, None, 16384, 1),
    (10000, 20000, None, 16384, 1),
    (3, 10, 4, 9, 3),
])
def test_commits_fall_on_batch_boundaries(tmp_path, commit_every, rows, row_group, durable, commits):
    path = write(tmp_path / "n.parquet", {"node_id": ids(range(rows))}, row_group_size=row_group)
    uri = file_uri(tmp_path)
    loader = Client(uri)
    assert loader.load_parquet_nodes("P", path, commit_every) == rows
    assert wal_segments(tmp_path) == commits
    del loader  # the rows after the last commit were only staged
    assert durable_lsns(uri) == durable


def test_a_later_batch_failing_keeps_commits_and_staged_rows(tmp_path):
    node_ids = list(range(25))
    node_ids[15] = None
    path = write(tmp_path / "n.parquet", {"node_id": ids(node_ids)})
    uri = file_uri(tmp_path)
    loader = Client(uri)
    with pytest.raises(RuntimeError, match=r"row 5: 'node_id' is null"):
        loader.load_parquet_nodes("P", path, commit_every=10)
    assert durable_lsns(uri) == 10
    loader = Client(uri)  # the staged rows of the dropped client are gone
    with pytest.raises(RuntimeError, match=r"row 5: 'node_id' is null"):
        loader.load_parquet_nodes("P", path, commit_every=10)
    # Reads see the committed batch only, never the rows staged after it.
    assert len(loader.scan_label("P")) == 10
    assert loader.commit() == 1 + 10 + 15
    assert len(loader.scan_label("P")) == 15
    assert durable_lsns(uri) == 1 + 10 + 15


@pytest.mark.parametrize("kind", ["nodes", "edges"])
def test_a_damaged_batch_fails_after_the_batches_before_it(tmp_path, kind):
    # Batches are read and converted ahead of staging; a batch that cannot
    # be read still fails the load only once every batch before it is in.
    rows, group, bad = 800, 100, 6
    first = "node_id" if kind == "nodes" else "src"
    columns = {first: ids(range(rows)), "s": [f"value-{i}" * 3 for i in range(rows)]}
    if kind == "edges":
        columns = {"src": ids(range(rows)), "dst": ids(range(1, rows + 1)), "s": columns["s"]}
    path = write(tmp_path / "n.parquet", columns, compression="zstd", row_group_size=group)
    chunk = pq.ParquetFile(path).metadata.row_group(bad).column(len(columns) - 1)
    data = bytearray(open(path, "rb").read())
    for i in range(chunk.data_page_offset + 40, chunk.data_page_offset + 100):
        data[i] ^= 0x5A
    open(path, "wb").write(data)
    uri = file_uri(tmp_path)
    loader = Client(uri)
    load = loader.load_parquet_nodes if kind == "nodes" else loader.load_parquet_edges
    with pytest.raises(RuntimeError, match=r"read parquet batch: "):
        load("P" if kind == "nodes" else "R", path, commit_every=group)
    assert durable_lsns(uri) == bad * group


KILLED_LOAD = textwrap.dedent("""
    import sys
    from korvel import Client
    client = Client(sys.argv[1])
    print("ready", flush=True)
    client.load_parquet_nodes("P", sys.argv[2], commit_every=int(sys.argv[3]))
    print("done", flush=True)
""")


@pytest.mark.parametrize("rows, commit_every, pad, level0", [
    (200_000, 1000, 0, "0"),
    # Commit points whose segments are written in several chunks.
    (120_000, 16_384, 400, "0"),
    # Commit points written as level-0 SSTs, each set over the last.
    (120_000, 16_384, 400, "16384"),
])
def test_a_killed_load_leaves_a_prefix_ending_at_a_commit_point(tmp_path, rows, commit_every, pad, level0):
    columns = {"node_id": ids(range(rows)), "n": pa.array(range(rows), pa.int64())}
    if pad:
        columns["pad"] = pa.array([f"{i:08d}" * (pad // 8) for i in range(rows)])
    path = write(tmp_path / "n.parquet", columns)
    rng = random.Random(22)
    seen = set()
    for attempt in range(3):
        uri = file_uri(tmp_path, ns=f"k{attempt}")
        child = subprocess.Popen([sys.executable, "-c", KILLED_LOAD, uri, path, str(commit_every)],
                                 stdout=subprocess.PIPE, text=True,
                                 env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path),
                                      "KORVEL_LEVEL0_COMMIT_ENTRIES": level0})
        assert child.stdout.readline().strip() == "ready"
        time.sleep(rng.uniform(0.05, 1.0))
        child.send_signal(signal.SIGKILL)
        child.wait()
        durable = durable_lsns(uri)
        assert durable % commit_every == 0 and 0 <= durable <= rows
        seen.add(durable)
        present = sorted(node["properties"]["n"] for node in Client(uri).scan_label("P"))
        assert present == list(range(durable))
    assert any(0 < d < rows for d in seen), "some load was killed midway"


@pytest.mark.parametrize("level0", ["0", "100"])
def test_rules_and_counts_hold_over_a_load_committed_to_level0(tmp_path, monkeypatch, level0):
    monkeypatch.setenv("KORVEL_LEVEL0_COMMIT_ENTRIES", level0)
    path = write(tmp_path / "n.parquet", {"node_id": ids(range(500)), "email": [f"e{i}" for i in range(500)]})
    client = Client(file_uri(tmp_path))
    client.cypher("CREATE CONSTRAINT FOR (p:P) REQUIRE p.email IS UNIQUE")
    client.upsert_node("Q", uid_text(9999), {})
    client.commit()
    client.flush()
    segments = wal_segments(tmp_path)
    assert client.load_parquet_nodes("P", path) == 500
    assert client.commit() == 501
    assert (wal_segments(tmp_path) == segments) == (level0 != "0")
    with pytest.raises(ValueError, match="already exists"):
        client.upsert_node("P", uid_text(1000), {"email": "e5"})
    rows = client.cypher("MATCH (p) RETURN labels(p)[0] AS l, count(p) AS c ORDER BY l").rows()
    assert rows == [{"l": "P", "c": 500}, {"l": "Q", "c": 1}]
    assert client.cypher("MATCH (p:P {email: 'e7'}) RETURN id(p) AS i").rows() == [{"i": uid_text(7)}]


# --- vaults -------------------------------------------------------------------

REPORT_KEYS = [
    "notes_loaded", "links_resolved", "links_dangling", "embeds_resolved", "embeds_dangling",
    "name_collisions", "aliases_registered", "notes_pruned", "links_pruned", "embeds_pruned",
    "placeholders_created", "tags_loaded", "tag_links", "tags_pruned", "tag_links_pruned",
    "subtag_edges", "subtag_edges_pruned", "commit_batches",
]


def make_vault(root, files):
    for rel, content in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
    return str(root)


def counters(report, **nonzero):
    assert list(report) == REPORT_KEYS
    assert {k: v for k, v in report.items() if v} == nonzero


VAULT = {
    "a.md": "Links [[b]], [[Bee]], [[a]] and [[nowhere]]; ![[b]] #x/y/z\n",
    "sub/b.md": "---\naliases: [Bee]\n---\nBack to [[A]].\n",
    ".hidden/c.md": "skipped\n",
    "_templates/t.md": "skipped\n",
    "notes.txt": "not a note\n",
}


@pytest.mark.parametrize("options, expected", [
    ({}, dict(notes_loaded=2, links_resolved=3, links_dangling=1, embeds_resolved=1,
              aliases_registered=1, tags_loaded=3, tag_links=1, subtag_edges=2)),
    ({"placeholders": True}, dict(notes_loaded=2, links_resolved=3, links_dangling=1,
                                  embeds_resolved=1, aliases_registered=1,
                                  placeholders_created=1, tags_loaded=3, tag_links=1,
                                  subtag_edges=2)),
    # 2 notes, 3 links, 1 embed, 3 tags, 1 tag edge, 2 subtag edges.
    ({"commit_every": 1}, dict(notes_loaded=2, links_resolved=3, links_dangling=1,
                               embeds_resolved=1, aliases_registered=1, tags_loaded=3,
                               tag_links=1, subtag_edges=2, commit_batches=12)),
])
def test_vault_report(tmp_path, options, expected):
    vault = make_vault(tmp_path / "vault", VAULT)
    uri = file_uri(tmp_path)
    report = Client(uri).load_vault(vault, **options)
    counters(report, **expected)
    writes = 12 + report["placeholders_created"] + (1 if options.get("placeholders") else 0)
    assert durable_lsns(uri) == writes, "the load is durable when it returns"


def test_vault_edge_cases(tmp_path):
    vault = make_vault(tmp_path / "vault", {
        "a/Foo.md": "first\n", "b/foo.md": "second [[foo]]\n",
        "c.md": "#Idea #idea #/x #a//b\n",
    })
    report = Client("memory://t").load_vault(vault, label="Doc", edge_type="REFS", commit_every=0)
    # Tags: Idea, idea, /x, a//b with its parents a/ and a.
    counters(report, notes_loaded=3, name_collisions=1, links_resolved=1, tags_loaded=6,
             tag_links=4, subtag_edges=2)


def test_an_empty_vault_still_commits_what_was_staged(tmp_path):
    client = Client(file_uri(tmp_path))
    client.upsert_node("X", uid_text(1), {})
    counters(client.load_vault(make_vault(tmp_path / "vault", {"readme.txt": "x"})))
    assert client.commit() is None


@pytest.mark.parametrize("files, suffix, reason", [
    ({"ok.md": "fine\n", "bad.md": b"\xff\xfe not utf-8\n"}, "",
     "reading {vault}/bad.md: stream did not contain valid UTF-8: "
     "invalid utf-8 sequence of 1 bytes from index 0"),
    ({}, "/missing", "listing {vault}: No such file or directory"),
    ({"ok.md": "fine\n"}, "\0/elsewhere", "listing {vault}: path contains a NUL byte"),
])
def test_a_vault_that_cannot_be_read_fails_and_stages_nothing(client, tmp_path, files, suffix,
                                                               reason):
    vault = make_vault(tmp_path / "vault", files) + suffix
    message = f"vault load failed: walking vault at {vault}: {reason.format(vault=vault)}"
    with pytest.raises(RuntimeError) as raised:
        client.load_vault(vault)
    assert str(raised.value) == message
    assert client.commit() is None


# Loads the vault in a fresh interpreter, so a load that blocks (a FIFO
# opened for reading) fails the test through the timeout instead of
# hanging the suite.
BAD_ENTRY_LOAD = textwrap.dedent("""
    import json, sys
    from korvel import Client
    client = Client("memory://v")
    try:
        report = client.load_vault(sys.argv[1])
    except Exception as e:
        print(json.dumps({"error": type(e).__name__, "message": str(e),
                          "staged": client.commit() is not None}))
    else:
        notes = {n["properties"]["path"]: n["properties"]["body"] for n in client.scan_label("Note")}
        print(json.dumps({"report": report, "notes": notes}))
""")


def make_bad_entry(kind, path):
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "link to fifo":
        os.mkfifo(path.parent / "pipe")
        os.symlink("pipe", path)
    elif kind == "dangling link":
        os.symlink("missing.md", path)
    elif kind == "directory":
        path.mkdir()
    elif kind == "unreadable":
        path.write_text("secret\n")
        path.chmod(0)
    else:
        path.write_bytes(kind)


NUL_TEXT = b"\x00\x01 binary yet UTF-8 \x00 [[a]]\n"


@pytest.mark.parametrize("kind, reason", [
    (b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00", "stream did not contain valid UTF-8: "
     "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"\xff\xfe abc", "stream did not contain valid UTF-8: invalid utf-8 sequence of 1 bytes "
     "from index 0"),
    (b"text then \xc3", "stream did not contain valid UTF-8: incomplete utf-8 byte sequence "
     "from index 10"),
    ("fifo", "not a regular file"),
    ("link to fifo", "not a regular file"),
    ("dangling link", "No such file or directory"),
    pytest.param("unreadable", "Permission denied", marks=pytest.mark.skipif(
        os.geteuid() == 0, reason="root reads a file whatever its mode")),
    # Loaded: NUL bytes are valid UTF-8 text, and a directory is walked.
    (NUL_TEXT, None),
    ("directory", None),
])
def test_one_bad_entry_beside_good_notes(tmp_path, kind, reason):
    vault = make_vault(tmp_path / "vault", {"a.md": "A\n", "sub/b.md": "B [[a]]\n"})
    bad = tmp_path / "vault" / "x.md"
    make_bad_entry(kind, bad)
    done = subprocess.run([sys.executable, "-c", BAD_ENTRY_LOAD, vault], capture_output=True,
                          text=True, timeout=60,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    if reason is not None:
        assert out == {"error": "RuntimeError", "staged": False,
                       "message": f"vault load failed: walking vault at {vault}: "
                                  f"reading {bad}: {reason}"}
        return
    want = {"a.md": "A\n", "sub/b.md": "B [[a]]\n"}
    if kind == NUL_TEXT:
        want["x.md"] = NUL_TEXT.decode()
    assert out["notes"] == want
    counters(out["report"], notes_loaded=len(want), links_resolved=len(want) - 1)


def test_links_leaving_the_vault_are_not_followed(client, tmp_path):
    secret = tmp_path / "secret.md"
    secret.write_text("secret\n")
    vault = make_vault(tmp_path / "vault", {"a.md": "x\n"})
    os.symlink(secret, tmp_path / "vault" / "outside.md")
    counters(client.load_vault(vault), notes_loaded=1)


# --- vault prune ----------------------------------------------------------------

def graph(client, label="Note"):
    """Note keys, Tag names and the edges among them, by kind."""
    names = {}
    for node in client.scan_label(label):
        names[node["id"]] = node["properties"].get("key")
    for node in client.scan_label("Tag"):
        names[node["id"]] = "#" + node["properties"]["name"]
    edges = {}
    for kind in ("LINKS_TO", "EMBEDS", "TAGGED", "SUBTAG_OF"):
        edges[kind] = sorted((names.get(e["src"]), names.get(e["dst"])) for e in client.scan_edge_type(kind))
    return sorted(n for n in names.values() if n is not None), edges


def test_a_prune_load_mirrors_deleted_notes_and_tags(tmp_path):
    root = tmp_path / "vault"
    make_vault(root, {
        "a.md": "[[b]] [[c]] ![[c]] #keep #old/sub\n",
        "b.md": "[[a]] #keep\n",
        "c.md": "#old\n",
    })
    client = Client(file_uri(tmp_path))
    first = client.load_vault(str(root), prune=True)
    counters(first, notes_loaded=3, links_resolved=3, embeds_resolved=1, tags_loaded=3,
             tag_links=4, subtag_edges=1)
    # An unchanged vault prunes nothing.
    again = client.load_vault(str(root), prune=True)
    assert again == first
    (root / "c.md").unlink()
    (root / "a.md").write_text("[[b]] [[c]] #keep\n")
    report = client.load_vault(str(root), prune=True)
    counters(report, notes_loaded=2, links_resolved=2, links_dangling=1, notes_pruned=1,
             links_pruned=1, embeds_pruned=1, tags_loaded=1, tag_links=2, tags_pruned=2,
             tag_links_pruned=2, subtag_edges_pruned=1)
    nodes, edges = graph(client)
    assert nodes == ["#keep", "a", "b"]
    assert edges == {"LINKS_TO": [("a", "b"), ("b", "a")], "EMBEDS": [],
                     "TAGGED": [("a", "#keep"), ("b", "#keep")], "SUBTAG_OF": []}


def test_prune_with_placeholders_keeps_the_placeholder_node(tmp_path):
    root = tmp_path / "vault"
    make_vault(root, {"a.md": "[[b]]\n", "b.md": "x\n"})
    client = Client(file_uri(tmp_path))
    client.load_vault(str(root), prune=True)
    (root / "b.md").unlink()
    report = client.load_vault(str(root), prune=True, placeholders=True)
    counters(report, notes_loaded=1, links_dangling=1, placeholders_created=1)
    nodes, edges = graph(client)
    assert nodes == ["a", "b"] and edges["LINKS_TO"] == [("a", "b")]
    # Without placeholders the stub and its link go too.
    report = client.load_vault(str(root), prune=True)
    counters(report, notes_loaded=1, links_dangling=1, notes_pruned=1, links_pruned=1)


def test_prune_takes_whole_kinds_but_only_committed_state(tmp_path):
    root = tmp_path / "vault"
    make_vault(root, {"a.md": "x\n"})
    client = Client(file_uri(tmp_path))
    stranger = uid_text(99)
    client.upsert_node("Note", stranger, {})
    client.upsert_edge("EMBEDS", stranger, stranger, {})
    client.commit()
    staged = uid_text(98)
    client.upsert_node("Note", staged, {})
    report = client.load_vault(str(root), prune=True, commit_every=1)
    counters(report, notes_loaded=1, notes_pruned=1, embeds_pruned=1, commit_batches=3)
    assert client.lookup_node("Note", stranger) is None
    assert client.lookup_node("Note", staged) is not None, "staged before the load: not seen, now durable"


def test_changing_the_edge_type_leaves_the_old_edges(tmp_path):
    root = tmp_path / "vault"
    make_vault(root, {"a.md": "[[b]]\n", "b.md": "x\n"})
    client = Client(file_uri(tmp_path))
    client.load_vault(str(root), prune=True)
    report = client.load_vault(str(root), prune=True, edge_type="REFS")
    counters(report, notes_loaded=2, links_resolved=1)
    assert len(client.scan_edge_type("LINKS_TO")) == 1
