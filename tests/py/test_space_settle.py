"""What a flush or a compaction releases goes at once when the session that
released it also wrote it; what an earlier session wrote, or what another
process may still read, waits out the grace period (an hour by default).
Every step runs in a fresh process, as separate programs would."""

import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import korvel

ROWS = 2000
EVERY = 10

STEPS = """
import json, os, sys, uuid
from korvel import Client
root, parquet, steps = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
c = Client(f"file://{root}?ns=acme")
for step in steps:
    if step == "load":
        c.load_parquet_nodes("P", parquet, commit_every=%d)
    elif step.startswith("round"):
        r = int(step[5:])
        for i in range(3):
            c.upsert_node("Q", str(uuid.UUID(int=10**6 + r * 10 + i)), {"r": r})
            c.commit()
        c.flush()
    elif step == "flush":
        c.flush()
    elif step == "compact":
        print(json.dumps({"applied": c.compact()["applied"]}), flush=True)
    elif step == "hold":
        print("ready", flush=True)
        sys.stdin.readline()
    elif step == "count":
        print(json.dumps({"P": len(c.scan_label("P")), "Q": len(c.scan_label("Q"))}), flush=True)
""" % EVERY


def env_for(grace=None, history=None):
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(korvel.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    env.pop("KORVEL_ORPHAN_GRACE_SECONDS", None)
    if grace is not None:
        env["KORVEL_ORPHAN_GRACE_SECONDS"] = grace
    env.pop("KORVEL_MANIFEST_HISTORY", None)
    if history is not None:
        env["KORVEL_MANIFEST_HISTORY"] = history
    return env


def steps(root, parquet, *names, grace=None, history=None):
    done = subprocess.run([sys.executable, "-c", STEPS, str(root), str(parquet), ",".join(names)],
                          env=env_for(grace, history), text=True, capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]


def files(path):
    return sorted(p for p in path.iterdir() if p.is_file()) if path.is_dir() else []


def current_manifest(ns):
    pointer = json.loads((ns / "manifest" / "current.json").read_text())
    return json.loads((ns.parent / pointer["manifest_path"]).read_text())


def sst_objects(ns):
    """(objects under sst/, objects whose id the current version lists)"""
    listed = {os.path.basename(d["path"])[:36] for d in current_manifest(ns)["ssts"]}
    objects = [p for p in (ns / "sst").rglob("*") if p.is_file()]
    return len(objects), len([p for p in objects if p.name[:36] in listed])


@pytest.fixture
def parquet(tmp_path):
    path = tmp_path / "n.parquet"
    ids = pa.array([uuid.UUID(int=i + 1).bytes for i in range(ROWS)], pa.binary(16))
    pq.write_table(pa.table({"node_id": ids, "i": list(range(ROWS))}), path)
    return path


@pytest.mark.parametrize("programs, wal_left, highest_emptied", [
    # One process loads and flushes: the highest segment keeps only its name.
    ([("load", "flush")], 1, True),
    # Another process opened in between: the segments the first one wrote wait.
    ([("load",), ("flush",)], ROWS // EVERY, False),
    # The second process's own segments go at once, the first one's wait.
    ([("load",), ("load", "flush")], ROWS // EVERY + 1, True),
], ids=["one process", "another process opened in between", "both"])
def test_a_flush_frees_at_once_only_what_its_process_wrote(tmp_path, parquet, programs, wal_left,
                                                            highest_emptied):
    root = tmp_path / "store"
    ns = root / "acme"
    for program in programs:
        steps(root, parquet, *program)
    wal = files(ns / "wal")
    assert len(wal) == wal_left
    assert (wal[-1].stat().st_size < 64) == highest_emptied, "a released highest segment keeps only its name"
    assert steps(root, parquet, "count") == [{"P": ROWS, "Q": 0}]
    # With no grace period the next open takes what waited.
    assert steps(root, parquet, "count", grace="0") == [{"P": ROWS, "Q": 0}]
    assert len(files(ns / "wal")) == 1


def test_a_compaction_frees_at_once_the_ssts_its_process_made(tmp_path, parquet):
    root = tmp_path / "store"
    ns = root / "acme"
    assert steps(root, parquet, "round0", "round1", "round2", "round3", "compact") == [{"applied": True}]
    objects, listed = sst_objects(ns)
    assert objects == listed
    assert steps(root, parquet, "count") == [{"P": 0, "Q": 12}]


def test_a_reader_in_another_process_keeps_its_ssts_through_a_compaction(tmp_path, parquet):
    root = tmp_path / "store"
    ns = root / "acme"
    reader = subprocess.Popen([sys.executable, "-c", STEPS, str(root), str(parquet),
                               "round0,round1,round2,round3,count,hold,count"],
                              env=env_for(), text=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    try:
        assert json.loads(reader.stdout.readline()) == {"P": 0, "Q": 12}
        assert reader.stdout.readline() == "ready\n"
        # A newer process claims the namespace and compacts the reader's SSTs away.
        assert steps(root, parquet, "compact") == [{"applied": True}]
        objects, listed = sst_objects(ns)
        assert objects > listed, "the replaced SSTs wait out the grace period"
        out, err = reader.communicate("\n", timeout=60)
        assert reader.returncode == 0, err[-3000:]
        assert json.loads(out.splitlines()[-1]) == {"P": 0, "Q": 12}
    finally:
        if reader.poll() is None:
            reader.kill()
            reader.wait()
    assert steps(root, parquet, "count", grace="0", history="1") == [{"P": 0, "Q": 12}]
    objects, listed = sst_objects(ns)
    assert objects == listed


KILLED_LOADER = """
import os, sys, uuid
import pyarrow as pa, pyarrow.parquet as pq
from korvel import Client
root, first = sys.argv[1], int(sys.argv[2])
c = Client(f"file://{root}?ns=acme")
for chunk in range(first, first + 1000):
    path = os.path.join(root, f"chunk-{chunk}.parquet")
    ids = [uuid.UUID(int=chunk * 1000 + i + 1).bytes for i in range(200)]
    pq.write_table(pa.table({"node_id": pa.array(ids, pa.binary(16)), "chunk": [chunk] * 200}), path)
    c.load_parquet_nodes("P", path, commit_every=20)
    print(chunk, flush=True)
    c.flush()
    if chunk % 3 == 2:
        c.compact()
"""

COUNT_CHUNKS = """
import json, sys
from korvel import Client
c = Client(f"file://{sys.argv[1]}?ns=acme")
counts = {}
for r in c.scan_label("P"):
    counts[r["properties"]["chunk"]] = counts.get(r["properties"]["chunk"], 0) + 1
print(json.dumps(counts))
"""


def test_a_kill_while_a_flush_or_compaction_frees_loses_nothing(tmp_path):
    # The loader frees what it wrote at once; a kill at any moment of it
    # leaves at most what a later sweep takes.
    root = tmp_path / "store"
    root.mkdir()
    ns = root / "acme"
    rng = random.Random()
    acknowledged, first = set(), 0
    deadline = time.monotonic() + 20
    for rnd in range(12):
        if rnd >= 4 and time.monotonic() > deadline:
            break
        child = subprocess.Popen([sys.executable, "-c", KILLED_LOADER, str(root), str(first)], env=env_for(),
                                 text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = child.stdout.readline()
        assert line, child.stderr.read()[-3000:]
        acknowledged.add(int(line))
        time.sleep(rng.random() * 1.5)
        child.send_signal(signal.SIGKILL)
        out, _ = child.communicate(timeout=60)
        acknowledged.update(int(x) for x in out.split())
        done = subprocess.run([sys.executable, "-c", COUNT_CHUNKS, str(root)], env=env_for(), text=True,
                              capture_output=True, timeout=120)
        assert done.returncode == 0, done.stderr[-3000:]
        counts = {int(k): v for k, v in json.loads(done.stdout).items()}
        for chunk in acknowledged:
            assert counts.get(chunk) == 200, f"round {rnd}: acknowledged chunk {chunk} lost"
        first = max(counts) + 1
    done = subprocess.run([sys.executable, "-c", COUNT_CHUNKS, str(root)], env=env_for("0", "1"), text=True,
                          capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    listed = len(current_manifest(ns)["wal_segments"])
    assert len(files(ns / "wal")) <= listed + 1
    objects, in_current = sst_objects(ns)
    assert objects == in_current
