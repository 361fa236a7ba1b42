"""Randomised damage to every stored object of a namespace: bits flipped,
a tail cut off, a page zeroed, or the body traded for an intact object of
the same kind (another namespace's, an older version's, another property's
or level's). A fresh client then runs a fixed set of reads; each read gives
the intact answer or raises an error, and no process crashes or hangs.

KORVEL_DAMAGE_TRIALS sets the number of damaged copies (a longer sweep);
KORVEL_DAMAGE_SEED picks another sequence of damages."""

import json
import os
import random
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

import korvel

TRIALS = int(os.environ.get("KORVEL_DAMAGE_TRIALS", "40"))
SEED = os.environ.get("KORVEL_DAMAGE_SEED", "1")

# Namespaces "a" (damaged) and "b" (a donor of the same shape, other ids and
# values) on one root; "a" as it stood after its first flush is kept beside
# the root as a donor of older versions. Three flushes with a compaction
# after the second leave level-0 and level-1 SSTs; three later commits stay
# in the WAL.
BUILD = """
    import shutil, sys, korvel
    root, old = sys.argv[1], sys.argv[2]
    def ident(i):
        return f"00000000-0000-0000-0000-{i:012x}"
    def build(ns, off, shift):
        c = korvel.Client(f"file://{root}?ns={ns}")
        c.cypher("CREATE INDEX FOR (n:P) ON (n.v)")
        c.cypher("CREATE INDEX FOR (n:P) ON (n.w)")
        c.cypher("CREATE CONSTRAINT FOR (n:P) REQUIRE n.email IS UNIQUE")
        c.cypher("CREATE FULLTEXT INDEX bios ON :P(bio)")
        c.cypher("CREATE VECTOR INDEX embs ON :P(emb) METRIC euclidean DIMENSION 2")
        words = ["apple", "pear", "plum", "fig"]
        for r in range(3):
            for i in range(r * 10, r * 10 + 10):
                n = off + i
                labels = ["P", "Q"] if i % 3 == 0 else ["P"]
                c.upsert_node_with_labels(labels, ident(n), {
                    "name": f"p{i}", "v": (i + shift) % 7, "w": f"w{(i + shift) % 4}", "email": f"e{i}@x",
                    "bio": f"{words[(i + shift) % 4]} {words[(i + r) % 4]} tree",
                    "emb": [float(i + shift), float(i % 5)]})
                c.upsert_node("C", ident(n + 500), {"k": i + shift})
                c.upsert_edge("KNOWS", ident(n), ident(off + (i * 7 + r + shift) % (r * 10 + 10)), {"w": i})
                c.upsert_edge("IN", ident(n), ident(n + 500), {"since": r + shift})
            c.commit()
            c.flush()
            if r == 0 and ns == "a":
                shutil.copytree(f"{root}/{ns}", old)
            if r == 1:
                c.compact()
        for i in range(30, 33):
            c.upsert_node("P", ident(off + i), {"name": f"p{i}", "v": i % 7, "email": f"e{i}@x"})
            c.upsert_edge("KNOWS", ident(off + i), ident(off), {"w": i})
            c.commit()
    build("a", 0, 0)
    build("b", 4096, 1)
"""

# Runs the reads on each root named on the command line, one JSON line per
# root, so that a crash is pinned on the root whose line is missing.
READS = """
    import json, sys, korvel
    def ident(i):
        return f"00000000-0000-0000-0000-{i:012x}"
    ids = [ident(i) for i in (0, 3, 7, 12, 19, 25, 31, 40)]
    def rows(q):
        return c.cypher(q).rows()
    reads = {
        "scan": lambda: [sorted(json.dumps(r, sort_keys=True) for r in c.scan_label(l)) for l in "PQC"],
        "arrow": lambda: sorted(json.dumps(r, sort_keys=True) for r in c.scan_label_arrow("Q").to_pylist()),
        "lookup": lambda: [c.lookup_node(l, i) for i in ids for l in "PQ"] + [c.lookup_node("C", ident(505))],
        "equal": lambda: rows("MATCH (n:P) WHERE n.v = 3 RETURN n.name AS x ORDER BY x"),
        "equal text": lambda: rows("MATCH (n:P) WHERE n.w = 'w1' RETURN n.name AS x ORDER BY x"),
        "range": lambda: rows("MATCH (n:P) WHERE n.v >= 2 AND n.v < 5 RETURN n.name AS x ORDER BY x"),
        "in list": lambda: rows("MATCH (n:P) WHERE n.v IN [1, 6] RETURN count(*) AS x"),
        "unique": lambda: [rows(f"MATCH (n:P {{email: 'e{i}@x'}}) RETURN n.name AS x") for i in (4, 17, 28, 31)],
        "count": lambda: rows("MATCH (n:Q) RETURN count(*) AS x") + rows("MATCH (n:P) WHERE n.v > 0 RETURN count(*) AS x"),
        "out": lambda: [c.out_edges(t, i) for i in ids for t in ("KNOWS", "IN")],
        "in": lambda: [c.in_edges(t, i) for i in ids[:4] + [ident(507)] for t in ("KNOWS", "IN")],
        "edges": lambda: sorted(json.dumps(e, sort_keys=True) for t in ("KNOWS", "IN") for e in c.scan_edge_type(t)),
        "expand": lambda: rows("MATCH (a:P)-[r:KNOWS]->(b:P) RETURN a.name AS a, b.name AS b, r.w AS w ORDER BY a, b, w"),
        "two hops": lambda: rows("MATCH (a:Q)-[:KNOWS]->(:P)-[i:IN]->(x:C) RETURN a.name AS a, count(*) AS n, sum(x.k) AS s ORDER BY a"),
        "bm25": lambda: rows("CALL search.bm25({label: 'P', text_property: 'bio', query: 'plum'}) "
                             "YIELD node, score RETURN node.name AS x, score ORDER BY score, x"),
        "vector": lambda: rows("CALL db.index.vector.queryNodes('embs', 5, [8.2, 1.0], {ef: 100}) "
                               "YIELD node, score RETURN node.name AS x ORDER BY score, x"),
    }
    for root in sys.argv[1:]:
        out = {}
        try:
            c = korvel.Client(f"file://{root}?ns=a")
        except Exception as e:
            out = {name: {"err": f"{type(e).__name__}: {e}"} for name in reads}
        for name, read in reads.items() if not out else ():
            try:
                out[name] = {"ok": json.loads(json.dumps(read()))}
            except Exception as e:
                out[name] = {"err": f"{type(e).__name__}: {e}"}
        c = None
        print(json.dumps(out, sort_keys=True), flush=True)
"""

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}-")


def _family(rel):
    """Objects of one family are alike in kind: an SST sidecar of another
    property, an edge SST of another type or direction, another segment."""
    name = rel.rsplit("/", 1)[-1]
    if rel.startswith("manifest/pointer/"):
        return "pointer"
    if rel.startswith("manifest/"):
        return "mirror" if name == "current.json" else "body"
    if rel.startswith("wal/"):
        return "wal"
    name = UUID.sub("", name)
    name = re.sub(r"\.(eq)?idx_[^.]+\.", r".\1idx.", name)
    return re.sub(r"^edges-(fwd|inv)-[^.]+", "edges", name)


def _objects(ns_dir):
    return sorted(str(p.relative_to(ns_dir)) for p in ns_dir.rglob("*") if p.is_file())


def _python(code, *args, timeout):
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(korvel.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], env=env,
                          text=True, capture_output=True, timeout=timeout)


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    base = tmp_path_factory.mktemp("sweep")
    done = _python(BUILD, base / "root", base / "old", timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    return base


def _read_all(roots):
    """Each root's answers, or "crash: ..." / "hang" for the roots whose
    reads did not finish."""
    out, pending = {}, list(roots)
    while pending:
        try:
            done = _python(READS, *pending, timeout=60 + 20 * len(pending))
            lines, tail = done.stdout.splitlines(), done.stderr[-600:]
        except subprocess.TimeoutExpired as e:
            lines, tail = (e.stdout or b"").decode().splitlines(), "hang"
        for line in lines:
            out[pending.pop(0)] = json.loads(line)
        if pending:
            out[pending.pop(0)] = f"crash: {tail}" if tail != "hang" else "hang"
    return out


def _damage(rnd, data, how, donors):
    """The damaged bytes and a note of what was done."""
    if how == "flip":
        data = bytearray(data)
        spots = sorted(rnd.randrange(len(data)) for _ in range(rnd.choice((1, 1, 2, 5))))
        for at in spots:
            data[at] ^= 1 << rnd.randrange(8)
        return bytes(data), f"flip at {spots}"
    if how == "truncate":
        keep = rnd.randrange(len(data))
        return data[:keep], f"cut to {keep}"
    if how == "zero":
        start = rnd.randrange(0, len(data), 4096) if len(data) > 4096 else 0
        end = min(len(data), start + 4096)
        return data[:start] + bytes(end - start) + data[end:], f"zero [{start}, {end})"
    donor = rnd.choice(donors)
    return donor.read_bytes(), f"traded for {donor}"


def _plan(pristine, trials, seed):
    """(object, damage, note, bytes) per trial; the same seed, the same plan."""
    ns = pristine / "root" / "a"
    objects = _objects(ns)
    pool = {}
    for base in (ns, pristine / "root" / "b", pristine / "old"):
        for rel in _objects(base):
            pool.setdefault(_family(rel), []).append(base / rel)
    rnd = random.Random(seed)

    def plan(rel, how=None):
        data = (ns / rel).read_bytes()
        donors = [p for p in pool.get(_family(rel), []) if p.read_bytes() != data]
        how = how or rnd.choice(["flip", "truncate", "zero"] + (["swap", "swap"] if donors else []))
        if data and (how != "swap" or donors):
            damaged, note = _damage(rnd, data, how, donors)
            plans.append((rel, how, note, damaged))

    plans = []
    # One trade per family first, so that every kind meets a well-formed
    # impostor in every run.
    families = {}
    for rel in objects:
        families.setdefault(_family(rel), []).append(rel)
    for family in sorted(families):
        plan(rnd.choice(families[family]), "swap")
    while len(plans) < trials:
        plan(rnd.choice(objects))
    return plans


def test_damaged_objects_give_intact_answers_or_errors(pristine, tmp_path):
    intact = tmp_path / "intact"
    shutil.copytree(pristine / "root", intact)
    want = _read_all([intact])[intact]
    assert not isinstance(want, str), want
    assert all("ok" in v for v in want.values()), want

    plans = _plan(pristine, TRIALS, SEED)
    roots = []
    for t, (rel, _, _, damaged) in enumerate(plans):
        root = tmp_path / f"t{t}"
        shutil.copytree(pristine / "root", root, ignore=shutil.ignore_patterns("b"))
        (root / "a" / rel).write_bytes(damaged)
        roots.append(root)
    got = _read_all(roots)

    faults = []
    for root, (rel, how, note, _) in zip(roots, plans):
        answers = got[root]
        if isinstance(answers, str):
            faults.append(f"{rel} ({note}): {answers}")
            continue
        for read, answer in answers.items():
            if "ok" in answer and answer != want[read]:
                faults.append(f"{rel} ({note}): read {read!r} answered otherwise")
            elif "err" in answer and not answer["err"].startswith(("RuntimeError: ", "ValueError: ")):
                faults.append(f"{rel} ({note}): read {read!r} raised {answer['err']}")
    assert not faults, "\n".join(faults)
