"""Reads while a large flush's rows are being freed on a pool thread: the
release waits for reads in flight, so it overlaps them; answers stay exact,
and a process that exits right after (the release possibly unfinished)
exits cleanly."""

import os
import subprocess
import sys
import textwrap

import korvel

CHILD = textwrap.dedent("""
    import sys, uuid
    import pyarrow as pa, pyarrow.parquet as pq
    import korvel
    root, n = sys.argv[1], int(sys.argv[2])
    ids = [uuid.UUID(int=(7 << 96) + i) for i in range(n)]
    pq.write_table(pa.table({"node_id": pa.array([i.bytes for i in ids], pa.binary(16)),
                             "i": pa.array(range(n), pa.int64())}), f"{root}/p.parquet")
    c = korvel.Client(f"file://{root}/db?ns=t")
    c.cypher("CREATE INDEX FOR (n:P) ON (n.i)")
    c.load_parquet_nodes("P", f"{root}/p.parquet", commit_every=8192)
    c.commit()
    c.flush()
    for j in range(300):
        v = (j * 7919) % (n - 10)
        got = [r["i"] for r in c.cypher("MATCH (p:P) WHERE p.i >= $lo AND p.i < $hi RETURN p.i AS i ORDER BY i",
                                        {"lo": v, "hi": v + 10}).rows()]
        assert got == list(range(v, v + 10)), (v, got)
        got = c.cypher("MATCH (p:P) WHERE id(p) = $id RETURN p.i AS i", {"id": str(ids[v])}).rows()
        assert got == [{"i": v}], (v, got)
    if sys.argv[3] == "delete":
        c.cypher("MATCH (p:P) WHERE p.i < 100 DELETE p")
        assert c.cypher("MATCH (p:P) WHERE p.i < 200 RETURN count(p) AS c").rows() == [{"c": 100}]
    print("ok", flush=True)
""")


def run_child(tmp_path, mode):
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(korvel.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    return subprocess.run([sys.executable, "-c", CHILD, str(tmp_path), "70000", mode], env=env,
                          text=True, capture_output=True, timeout=300)


def test_reads_during_the_release_of_a_large_flush_are_exact_and_exit_is_clean(tmp_path):
    for mode in ("read", "delete"):
        (tmp_path / mode).mkdir()
        done = run_child(tmp_path / mode, mode)
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == "ok"
