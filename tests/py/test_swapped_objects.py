"""SST bodies swapped or replaced behind korvel's back: each object's own
checksums hold, but it is not the object its catalog entry names. A read
gives the intact namespace's answer or an error naming one of the objects,
never another object's rows. Every namespace opens in a fresh interpreter."""

import json
import os
import random
import shutil
import subprocess
import sys
import textwrap

import pytest

import korvel

# The tail of a read script: each read's answer, or its error, as JSON.
RUN_READS = """
    out = {}
    for name, read in reads.items():
        try:
            out[name] = {"ok": read()}
        except Exception as e:
            out[name] = {"err": f"{type(e).__name__}: {e}"}
    print(json.dumps(out, sort_keys=True))
"""


# Namespace "g": nodes and edges of one compacted SST each, then of a flushed
# one, with a built vector index; namespace "h": another vector index.
BUILD = """
    import sys, korvel
    def ident(i):
        return f"00000000-0000-0000-0000-{i:012x}"
    def build(ns, sizes):
        c = korvel.Client(f"file://{sys.argv[1]}?ns=" + ns)
        c.cypher("CREATE VECTOR INDEX embs ON :P(emb) METRIC euclidean DIMENSION 2")
        first = 0
        for r, n in enumerate(sizes):
            for i in range(first, first + n):
                # Later rounds under another label: the index stays current.
                c.upsert_node("Q" if r else "P", ident(i), {"name": f"p{i}", "emb": [float(i), 1.0]})
                c.upsert_node("C", ident(1000 + i), {"k": i})
                c.upsert_edge("KNOWS", ident(i), ident((i * 7 + r) % (first + n)), {"w": i})
                c.upsert_edge("IN", ident(i), ident(1000 + i // 2), {})
            first += n
            c.flush()
            if r == 0:
                c.compact()
    build("g", [14, 10])
    build("h", [5])
"""

READ = """
    import json, sys, korvel
    def ident(i):
        return f"00000000-0000-0000-0000-{i:012x}"
    ids = [ident(i) for i in range(24)] + [ident(1000 + i) for i in range(24)]
    c = korvel.Client(f"file://{sys.argv[1]}?ns=g")
    reads = {
        "scan": lambda: sorted(json.dumps(r, sort_keys=True) for l in "PQ" for r in c.scan_label(l)),
        "lookup": lambda: [c.lookup_node(l, i) for i in ids for l in ("P", "Q", "C")],
        "out": lambda: [c.out_edges(t, i) for i in ids for t in ("KNOWS", "IN")],
        "in": lambda: [c.in_edges(t, i) for i in ids for t in ("KNOWS", "IN")],
        "edges": lambda: c.scan_edge_type("KNOWS") + c.scan_edge_type("IN"),
        "vector": lambda: c.cypher("CALL db.index.vector.queryNodes('embs', 5, [8.2, 1.0], {ef: 100}) "
                                   "YIELD node, score RETURN id(node) AS i ORDER BY score, i").rows(),
    }
""" + RUN_READS


def _python(code, *args, adjacency="1"):
    env = dict(os.environ, KORVEL_ADJACENCY=adjacency)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(korvel.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], env=env,
                          text=True, capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    root = tmp_path_factory.mktemp("pristine")
    _python(BUILD, root)
    return root


def _bodies(root, ns, suffix):
    return sorted(str(p.relative_to(root)) for p in (root / ns / "sst").rglob("*" + suffix))


# (object of "g" by name ending, object it trades places with by name ending
# and namespace, KORVEL_ADJACENCY); an object of "h" only replaces g's.
CASES = [
    ("nodes.parquet", "nodes.parquet", "g", "1"),
    ("edges-fwd-KNOWS.ep.csr", "edges-fwd-IN.ep.csr", "g", "1"),
    ("edges-inv-KNOWS.csr", "edges-inv-IN.csr", "g", "1"),
    ("edges-fwd-KNOWS.ep.csr", "edges-fwd-KNOWS.ep.csr", "g", "0"),
    ("edges-inv-IN.csr", "edges-inv-IN.csr", "h", "0"),
    ("vector-graph-embs.vg", "vector-graph-embs.vg", "h", "1"),
]


@pytest.mark.parametrize("suffix, other, donor, adjacency", CASES,
                         ids=[f"{c[0]}-{c[1]}-{c[2]}-{c[3]}" for c in CASES])
def test_traded_body_is_named_or_harmless(pristine, tmp_path, suffix, other, donor, adjacency):
    intact = tmp_path / "intact"
    shutil.copytree(pristine, intact)
    want = json.loads(_python(READ, intact, adjacency=adjacency))
    assert all("ok" in v for v in want.values()), want

    rnd = random.Random(f"{suffix} {other} {donor}")
    for trial in range(3):
        root = tmp_path / f"t{trial}"
        shutil.copytree(pristine, root)
        a = rnd.choice(_bodies(root, "g", suffix))
        b = rnd.choice([o for o in _bodies(root, donor, other) if o != a])
        da, db = (root / a).read_bytes(), (root / b).read_bytes()
        assert len(da) != len(db)
        (root / a).write_bytes(db)
        if donor == "g":
            (root / b).write_bytes(da)
        got = json.loads(_python(READ, root, adjacency=adjacency))
        for read, answer in got.items():
            if "ok" in answer:
                assert answer == want[read], (read, a, b)
            else:
                assert answer["err"].startswith("RuntimeError: "), answer
                assert "disagrees with manifest size" in answer["err"], answer
                assert a in answer["err"] or (donor == "g" and b in answer["err"]), answer


# Two flushes of edges of one shape: their edge SSTs are alike in size, and
# only their keys tell them apart.
TWINS = """
    import sys, korvel
    def ident(i):
        return f"00000000-0000-0000-0000-{i:012x}"
    c = korvel.Client(f"file://{sys.argv[1]}?ns=s")
    for r in range(2):
        for i in range(r * 12, r * 12 + 12):
            c.upsert_edge("IN", ident(i), ident(1000 + i), {"r": "ab"[r]})
        c.flush()
"""

READ_TWINS = """
    import json, sys, korvel
    def ident(i):
        return f"00000000-0000-0000-0000-{i:012x}"
    c = korvel.Client(f"file://{sys.argv[1]}?ns=s")
    reads = {
        "out": lambda: [c.out_edges("IN", ident(i)) for i in range(24)],
        "in": lambda: [c.in_edges("IN", ident(1000 + i)) for i in range(24)],
        "scan": lambda: c.scan_edge_type("IN"),
        "match": lambda: c.cypher("MATCH (a)-[r:IN]->(b) RETURN count(*) AS n").rows(),
    }
""" + RUN_READS


@pytest.mark.parametrize("suffix", ["edges-fwd-IN.ep.csr", "edges-inv-IN.csr"])
@pytest.mark.parametrize("adjacency", ["0", "1"])
def test_traded_edge_body_of_equal_size_is_named_or_harmless(tmp_path, suffix, adjacency):
    pristine = tmp_path / "pristine"
    _python(TWINS, pristine)
    want = json.loads(_python(READ_TWINS, pristine, adjacency=adjacency))
    assert all("ok" in v for v in want.values()), want
    root = tmp_path / "traded"
    shutil.copytree(pristine, root)
    a, b = _bodies(root, "s", suffix)
    da, db = (root / a).read_bytes(), (root / b).read_bytes()
    assert len(da) == len(db)
    (root / a).write_bytes(db)
    (root / b).write_bytes(da)
    got = json.loads(_python(READ_TWINS, root, adjacency=adjacency))
    for read, answer in got.items():
        if "ok" in answer:
            assert answer == want[read], read
        else:
            assert answer["err"].startswith("RuntimeError: "), answer
            assert "lie outside the catalog's range" in answer["err"], answer
            assert a in answer["err"] or b in answer["err"], answer
