"""Ctrl-C during long work. Each scenario runs in a fresh interpreter that the
test sends SIGINT 1.5 s after the work started: the work stops with
KeyboardInterrupt within a few seconds, leaves nothing half-staged, and the
same client then answers `RETURN 1` and commits."""

import os
import signal
import subprocess
import sys
import textwrap
import time
import uuid

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import korvel
from korvel import Client

NODES = 20_000
EDGES = 200_000
STOP_WITHIN = 5.0  # seconds from SIGINT to KeyboardInterrupt


def _ids(numbers):
    return pa.array([uuid.UUID(int=int(n) + 1).bytes for n in numbers], pa.binary(16))


@pytest.fixture(scope="module")
def graph_uri(tmp_path_factory):
    """20,000 nodes and 200,000 random edges, committed and flushed."""
    root = tmp_path_factory.mktemp("graph")
    rng = np.random.default_rng(7)
    pq.write_table(pa.table({"node_id": _ids(range(NODES)), "n": pa.array(np.arange(NODES))}),
                   root / "nodes.parquet")
    pq.write_table(pa.table({"src": _ids(rng.integers(0, NODES, EDGES)),
                             "dst": _ids(rng.integers(0, NODES, EDGES))}), root / "edges.parquet")
    uri = f"file://{root}/store?ns=g"
    client = Client(uri)
    client.load_parquet_nodes("P", str(root / "nodes.parquet"))
    client.load_parquet_edges("R", str(root / "edges.parquet"))
    client.flush()
    return uri


CHILD = textwrap.dedent("""
    import os, sys, time
    from korvel import Client

    uri, kind, path = sys.argv[1], sys.argv[2], sys.argv[3]
    client = Client(uri)

    def count(query):
        return client.cypher(query).rows()[0]["c"]

    work = {
        "betweenness": lambda: client.cypher(
            "CALL algo.betweenness() YIELD node_id, score RETURN count(*) AS c"),
        # Every row runs a 2,000-element comprehension: about 20 s in all.
        "unwind": lambda: client.cypher(
            "UNWIND range(1, 100000) AS x WITH x "
            "WHERE size([y IN range(1, 2000) WHERE y = x]) < 0 RETURN count(x) AS c"),
        "write": lambda: client.cypher(
            "UNWIND range(1, 100000) AS i "
            "CREATE (:W {i: i, s: size([y IN range(1, 1000) WHERE y = i])})"),
        "parquet": lambda: client.load_parquet_nodes("L", path, 20_000),
        "fifo": lambda: client.load_parquet_nodes("L", path),
        # An 8 MB request: seconds of lexing, parsing, lowering and planning.
        "parse": lambda: client.cypher("RETURN size([1" + ",1" * 4_000_000 + "]) AS c"),
        "parse_unwind": lambda: client.cypher("UNWIND [1" + ",1" * 4_000_000 + "] AS x RETURN x"),
    }[kind]

    print("ready", flush=True)
    if kind == "fifo":
        work()  # uncaught: the interpreter shows the KeyboardInterrupt itself
    try:
        work()
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    else:
        print("finished", flush=True)
    assert client.cypher("RETURN 1 AS x").rows() == [{"x": 1}]
    if kind == "write":
        assert client.commit() is None
        assert count("MATCH (w:W) RETURN count(w) AS c") == 0
    elif kind == "parquet":
        client.commit()
        # Whole rows only, in file order: n runs 0..count-1 without a gap.
        staged = client.cypher("MATCH (l:L) RETURN count(l) AS c, max(l.n) AS m").rows()[0]
        assert 0 < staged["c"] < 1_000_000 and staged["m"] == staged["c"] - 1, staged
    else:
        assert client.commit() is None
    print("usable", flush=True)
""")


def _interrupt(uri, kind, path="", delay=1.5):
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(korvel.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    proc = subprocess.Popen([sys.executable, "-c", CHILD, uri, kind, path], env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert proc.stdout.readline().strip() == "ready", proc.stderr.read()
        time.sleep(delay)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    return sent, proc.returncode, out.splitlines(), err


@pytest.mark.parametrize("kind", ["betweenness", "unwind", "write", "parquet"])
def test_sigint_stops_long_work_and_the_client_stays_usable(tmp_path, graph_uri, kind):
    uri = graph_uri if kind == "betweenness" else f"file://{tmp_path}/store?ns={kind}"
    path = ""
    if kind == "parquet":
        rows = 1_000_000
        path = str(tmp_path / "big.parquet")
        ids = pa.Array.from_buffers(pa.binary(16), rows, [None, pa.py_buffer(os.urandom(16 * rows))])
        pq.write_table(pa.table({"node_id": ids, "n": pa.array(np.arange(rows))}), path)
    sent, code, lines, err = _interrupt(uri, kind, path)
    assert code == 0, err[-3000:]
    assert lines[0].startswith("interrupted"), lines
    stopped = float(lines[0].split()[1]) - sent
    assert stopped < STOP_WITHIN, f"{kind} ran {stopped:.1f} s after SIGINT"
    assert lines[1:] == ["usable"]


def test_sigint_during_a_blocked_open_is_a_keyboard_interrupt(tmp_path):
    # A FIFO with no writer blocks the open until the signal cuts it short.
    fifo = tmp_path / "pipe.parquet"
    os.mkfifo(fifo)
    sent, code, lines, err = _interrupt(f"file://{tmp_path}/store?ns=f", "fifo", str(fifo))
    assert code == -signal.SIGINT, err[-3000:]
    assert err.rstrip().endswith("KeyboardInterrupt"), err[-3000:]
    assert "lost sys.stderr" not in err and "RuntimeError" not in err, err[-3000:]


# Early in the lexing and parsing, and later, in the lowering and planning.
@pytest.mark.parametrize("kind, delay", [("parse", 0.5), ("parse", 2.5), ("parse_unwind", 1.0),
                                         ("parse_unwind", 3.0)])
def test_sigint_stops_a_huge_request_within_a_second(tmp_path, kind, delay):
    sent, code, lines, err = _interrupt("memory://huge", kind, delay=delay)
    assert code == 0, err[-3000:]
    assert lines[0].startswith("interrupted"), lines
    stopped = float(lines[0].split()[1]) - sent
    assert stopped < 1.5, f"{kind} ran {stopped:.1f} s after SIGINT"
    assert lines[1:] == ["usable"]
