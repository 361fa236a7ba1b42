import json
import os
import subprocess
import sys
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import korvel
from korvel import Client


def node(i):
    return str(uuid.UUID(int=i + 1))


def names(path):
    return sorted(p.name for p in path.rglob("*") if p.is_file())


def test_history_and_sweep_keep_a_file_namespace_bounded(tmp_path, monkeypatch):
    monkeypatch.setenv("KORVEL_MANIFEST_HISTORY", "4")
    monkeypatch.setenv("KORVEL_ORPHAN_GRACE_SECONDS", "0")
    c = Client(f"file://{tmp_path}?ns=acme")
    for i in range(120):
        c.upsert_node("P", node(i), {"i": i})
        c.commit()
        if i % 10 == 9:
            c.flush()
    report = c.compact()
    assert set(report) == {"applied", "manifest_version_before", "manifest_version_after", "l0_before",
                           "l0_after", "source_ssts_removed", "new_ssts_written", "bloom_sidecars_written"}
    for i in range(120, 130):
        c.upsert_node("P", node(i), {"i": i})
        c.commit()
    c.compact()
    manifests = names(tmp_path / "acme" / "manifest")
    assert len([n for n in manifests if n.startswith("v")]) <= 4 + 8
    assert "p0000000000000000.json" in manifests
    assert len(names(tmp_path / "acme" / "wal")) <= 11
    assert len(names(tmp_path / "acme" / "sst")) < 12 * 3
    del c
    c = Client(f"file://{tmp_path}?ns=acme")
    assert len(c.scan_label("P")) == 130


def test_a_reader_whose_objects_were_swept_is_told_to_reopen(tmp_path, monkeypatch):
    monkeypatch.setenv("KORVEL_MANIFEST_HISTORY", "1")
    monkeypatch.setenv("KORVEL_ORPHAN_GRACE_SECONDS", "0")
    uri = f"file://{tmp_path}?ns=acme"
    w = Client(uri)
    for i in range(20):
        w.upsert_node("P", node(i), {"i": i})
    w.commit()
    w.flush()
    reader = Client(uri)
    w = Client(uri)
    for i in range(20, 40):
        w.upsert_node("P", node(i), {"i": i})
    w.commit()
    w.flush()
    w.compact()
    Client(uri)  # its opening sweep takes what the reader's version listed
    for read in (lambda: reader.cypher("MATCH (p:P) RETURN sum(p.i) AS s").rows(),
                 lambda: reader.scan_label("P")):
        with pytest.raises(RuntimeError) as e:
            read()
        assert "not found" in str(e.value) and "open a new Client" in str(e.value)


def test_memory_namespace_sweeps_with_no_grace():
    c = Client("memory://space")
    for i in range(300):
        c.upsert_node("P", node(i), {"i": i})
        c.commit()
        if i % 50 == 49:
            c.flush()
    c.compact()
    for i in range(300, 340):
        c.upsert_node("P", node(i), {"i": i})
        c.commit()
    c.compact()
    assert len(c.scan_label("P")) == 340
    assert c.lookup_node("P", node(7))["properties"] == {"i": 7}


def wal_objects(root, ns):
    return len(names(root / ns / "wal"))


def test_flushes_release_wal_segments_as_they_go(tmp_path, monkeypatch):
    # Every commit writes a segment: each flush's sweep takes those it released.
    monkeypatch.setenv("KORVEL_ORPHAN_GRACE_SECONDS", "0")
    c = Client(f"file://{tmp_path}?ns=acme")
    commits, every = 450, 150
    for i in range(commits):
        c.upsert_node("P", node(i), {"i": i})
        c.commit()
        if (i + 1) % every == 0:
            c.flush()
            assert wal_objects(tmp_path, "acme") <= 2, f"after the flush at commit {i + 1}"
    c.compact()
    assert wal_objects(tmp_path, "acme") <= 2
    del c
    c = Client(f"file://{tmp_path}?ns=acme")
    assert len(c.scan_label("P")) == commits


@pytest.mark.parametrize("grace", ["0", None])
def test_a_flush_sweep_keeps_what_a_reopen_needs(tmp_path, monkeypatch, grace):
    if grace is None:
        monkeypatch.delenv("KORVEL_ORPHAN_GRACE_SECONDS", raising=False)
    else:
        monkeypatch.setenv("KORVEL_ORPHAN_GRACE_SECONDS", grace)
    monkeypatch.setenv("KORVEL_MANIFEST_HISTORY", "2")
    uri = f"file://{tmp_path}?ns=acme"
    expected = {}
    for rnd in range(3):
        c = Client(uri)
        for i in range(12):
            n = rnd * 100 + i
            c.upsert_node("P", node(n), {"i": n})
            if i:
                c.upsert_edge("E", node(n - 1), node(n), {"w": n})
            c.commit()
            expected[node(n)] = n
            if i == 7:
                c.flush()  # the last four commits of the round stay in the WAL
        del c
        c = Client(uri)
        got = {r["id"]: r["properties"]["i"] for r in c.scan_label("P")}
        assert got == expected, f"round {rnd}"
        assert len(c.out_edges("E", node(rnd * 100 + 10))) == 1
        del c


def test_loads_keep_manifest_history_bounded_and_release_their_segments(tmp_path, monkeypatch):
    monkeypatch.setenv("KORVEL_ORPHAN_GRACE_SECONDS", "0")
    rows = 2000
    path = tmp_path / "n.parquet"
    ids = pa.array([uuid.UUID(int=i + 1).bytes for i in range(rows)], pa.binary(16))
    pq.write_table(pa.table({"node_id": ids, "i": list(range(rows))}), path)
    root = tmp_path / "store"
    c = Client(f"file://{root}?ns=acme")
    assert c.load_parquet_nodes("P", str(path), commit_every=10) == rows
    bodies = [n for n in names(root / "acme" / "manifest") if n.startswith("v")]
    assert len(bodies) <= 32 + 8, "a load of 200 commits keeps the history at its bound"
    assert wal_objects(root, "acme") == rows // 10
    c.flush()
    assert wal_objects(root, "acme") == 1
    del c
    assert len(Client(f"file://{root}?ns=acme").scan_label("P")) == rows


FENCED_WRITER = """
import json, sys, time, uuid
from korvel import Client
root, rounds = sys.argv[1], int(sys.argv[2])
for r in range(rounds):
    c = Client(f"file://{root}?ns=r{r}")
    failures, i = [], 0
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        c.upsert_node("P", str(uuid.UUID(int=i + 1)), {"i": i})
        try:
            c.commit()
        except RuntimeError as e:
            failures.append(str(e))
            break
        i += 1
        if i == 5:
            print("ready", flush=True)
    for _ in range(3):
        c.upsert_node("P", str(uuid.UUID(int=10**6 + i)), {"i": i})
        try:
            c.commit()
        except RuntimeError as e:
            failures.append(str(e))
        except Exception as e:
            failures.append(repr(e))
    print(json.dumps(failures), flush=True)
    del c
"""


def test_a_writer_fenced_while_it_commits_is_told_so(tmp_path):
    # The fenced writer commits in its own process: the engine keeps the GIL,
    # so two clients of one interpreter never commit at the same moment.
    rounds = 40
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(korvel.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    env.pop("KORVEL_ORPHAN_GRACE_SECONDS", None)
    child = subprocess.Popen([sys.executable, "-c", FENCED_WRITER, str(tmp_path), str(rounds)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for r in range(rounds):
            line = child.stdout.readline()
            assert line == "ready\n", (line, child.stderr.read()[-2000:] if not line else "")
            newer = Client(f"file://{tmp_path}?ns=r{r}")
            failures = json.loads(child.stdout.readline())
            del newer
            assert len(failures) == 4, f"round {r}: {failures}"
            for text in failures:
                assert text.startswith("korvel storage error: writer fenced: "), f"round {r}: {text}"
        assert child.wait(timeout=60) == 0, child.stderr.read()[-2000:]
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
