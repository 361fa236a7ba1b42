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

# Namespaces "a" and "s" (damaged; "s" reopens from its memtable snapshot
# object) and "b" (a donor of the same shape, other ids and values) on one
# root; "a" as it stood after its first flush is kept beside the root as a
# donor of older versions. Three flushes with a compaction after the second
# leave level-0 and level-1 SSTs; three later commits stay in the WAL.
BUILD = """
    import os, shutil, sys, korvel
    root, old = sys.argv[1], sys.argv[2]
    def ident(i):
        return f"00000000-0000-0000-0000-{i:012x}"
    def build(ns, off, shift):
        c = korvel.Client(f"file://{root}?ns={ns}")
        c.cypher("CREATE INDEX FOR (n:P) ON (n.v)")
        c.cypher("CREATE INDEX FOR (n:P) ON (n.w)")
        # Keys too long for a paged form: reads of t use the plain form.
        c.cypher("CREATE INDEX FOR (n:P) ON (n.t)")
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
                    "emb": [float(i + shift), float(i % 5)],
                    "t": "x" * 4100 if (i + shift) % 5 == 0 else f"t{(i + shift) % 3}"})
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
    os.environ["KORVEL_MEMTABLE_SNAPSHOT_EVERY"] = "1"
    build("s", 0, 2)
"""

# Runs the reads on each "root namespace" pair on the command line, one
# JSON line per pair, so that a crash is pinned on the pair whose line is
# missing.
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
        "plain form": lambda: rows("MATCH (n:P) WHERE n.t = 't1' RETURN n.name AS x ORDER BY x")
                              + rows(f"MATCH (n:P) WHERE n.t = '{'x' * 4100}' RETURN count(*) AS x"),
        "unique": lambda: [rows(f"MATCH (n:P {{email: 'e{i}@x'}}) RETURN n.name AS x") for i in (4, 17, 28, 31)],
        "count": lambda: rows("MATCH (n:Q) RETURN count(*) AS x") + rows("MATCH (n:P) WHERE n.v > 0 RETURN count(*) AS x"),
        "out": lambda: [c.out_edges(t, i) for i in ids for t in ("KNOWS", "IN")],
        "in": lambda: [c.in_edges(t, i) for i in ids[:4] + [ident(507)] for t in ("KNOWS", "IN")],
        "edge point": lambda: [rows(f"MATCH (a)-[r:IN]->(b) WHERE id(a) = '{ident(i)}' AND id(b) = '{ident(500 + j)}' "
                                    "RETURN r.since AS x") for i, j in ((3, 3), (12, 12), (25, 25), (3, 4))],
        "edges": lambda: sorted(json.dumps(e, sort_keys=True) for t in ("KNOWS", "IN") for e in c.scan_edge_type(t)),
        "expand": lambda: rows("MATCH (a:P)-[r:KNOWS]->(b:P) RETURN a.name AS a, b.name AS b, r.w AS w ORDER BY a, b, w"),
        "two hops": lambda: rows("MATCH (a:Q)-[:KNOWS]->(:P)-[i:IN]->(x:C) RETURN a.name AS a, count(*) AS n, sum(x.k) AS s ORDER BY a"),
        "bm25": lambda: rows("CALL search.bm25({label: 'P', text_property: 'bio', query: 'plum'}) "
                             "YIELD node, score RETURN node.name AS x, score ORDER BY score, x"),
        "vector": lambda: rows("CALL db.index.vector.queryNodes('embs', 5, [8.2, 1.0], {ef: 100}) "
                               "YIELD node, score RETURN node.name AS x ORDER BY score, x"),
    }
    for pair in sys.argv[1:]:
        root, ns = pair.split(" ")
        out = {}
        try:
            c = korvel.Client(f"file://{root}?ns={ns}")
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


def _python(code, *args, timeout, adjacency="1"):
    env = dict(os.environ, KORVEL_ADJACENCY=adjacency)
    env.pop("KORVEL_MEMTABLE_SNAPSHOT_EVERY", None)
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


def _read_all(pairs, adjacency):
    """Each (root, namespace) pair's answers, or "crash: ..." / "hang" for
    the pairs whose reads did not finish."""
    out, pending = {}, list(pairs)
    while pending:
        try:
            done = _python(READS, *(f"{r} {ns}" for r, ns in pending), timeout=60 + 20 * len(pending),
                           adjacency=adjacency)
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
    """(namespace, object, note, bytes) per trial; the same seed, the same
    plan."""
    root = pristine / "root"
    pool = {}
    for base in (root / "a", root / "b", root / "s", pristine / "old"):
        for rel in _objects(base):
            pool.setdefault(_family(rel), []).append(base / rel)
    rnd = random.Random(seed)

    def plan(ns, rel, how=None):
        data = (root / ns / rel).read_bytes()
        donors = [p for p in pool.get(_family(rel), []) if p.read_bytes() != data]
        how = how or rnd.choice(["flip", "truncate", "zero"] + (["swap", "swap"] if donors else []))
        if data and (how != "swap" or donors):
            damaged, note = _damage(rnd, data, how, donors)
            plans.append((ns, rel, note, damaged))

    plans = []
    # One trade per family first, so that every kind meets a well-formed
    # impostor in every run.
    objects = {ns: _objects(root / ns) for ns in ("a", "s")}
    families = {}
    for ns, rels in objects.items():
        for rel in rels:
            families.setdefault(_family(rel), []).append((ns, rel))
    for family in sorted(families):
        plan(*rnd.choice(families[family]), "swap")
    while len(plans) < trials:
        ns = rnd.choice(("a", "s"))
        plan(ns, rnd.choice(objects[ns]))
    return plans


def test_damaged_objects_give_intact_answers_or_errors(pristine, tmp_path):
    intact = tmp_path / "intact"
    shutil.copytree(pristine / "root", intact)
    want = {}
    for adjacency in "01":
        got = _read_all([(intact, ns) for ns in "as"], adjacency)
        for ns in "as":
            assert not isinstance(got[(intact, ns)], str), got[(intact, ns)]
            assert all("ok" in v for v in got[(intact, ns)].values()), got[(intact, ns)]
            want[(ns, adjacency)] = got[(intact, ns)]

    plans = _plan(pristine, TRIALS, SEED)
    roots = []
    for t, (ns, rel, _, damaged) in enumerate(plans):
        root = tmp_path / f"t{t}"
        shutil.copytree(pristine / "root" / ns, root / ns)
        (root / ns / rel).write_bytes(damaged)
        roots.append((root, ns))
    # Half the copies are read with the adjacency cache, half without.
    got = {}
    for adjacency in "01":
        got.update({(pair, adjacency): answers
                    for pair, answers in _read_all(roots[int(adjacency)::2], adjacency).items()})

    faults = []
    for t, (ns, rel, note, _) in enumerate(plans):
        adjacency = "01"[t % 2]
        answers = got[(roots[t], adjacency)]
        if isinstance(answers, str):
            faults.append(f"{ns}/{rel} ({note}): {answers}")
            continue
        for read, answer in answers.items():
            if "ok" in answer and answer != want[(ns, adjacency)][read]:
                faults.append(f"{ns}/{rel} ({note}, adjacency {adjacency}): read {read!r} answered otherwise")
            elif "err" in answer and not answer["err"].startswith(("RuntimeError: ", "ValueError: ")):
                faults.append(f"{ns}/{rel} ({note}): read {read!r} raised {answer['err']}")
    assert not faults, "\n".join(faults)


def _one(base, pattern):
    """The object of `base` whose path matches `pattern` (there is one)."""
    found = [rel for rel in _objects(base) if re.search(pattern, rel)]
    assert len(found) == 1, (pattern, found)
    return found[0]


# Trades that are well-formed at every level an object checks by itself:
# (namespace, object, donor folder, donor object). "s" holds a's ids with
# other values, so its objects and a's are alike in size and key range.
TRADES = [
    ("a", r"level0/.*eqidx_v\.pidx", "root/b", r"level0/.*eqidx_v\.pidx"),
    ("a", r"level1/.*eqidx_email\.pidx", "root/b", r"level1/.*eqidx_email\.pidx"),
    ("a", r"level0/.*eqidx_w\.pidx", "old", r"level0/.*eqidx_w\.pidx"),
    ("a", r"level0/.*eqidx_v\.pidx", "root/a", r"level1/.*eqidx_v\.pidx"),
    ("a", r"level1/.*eqidx_w\.pidx", "root/a", r"level1/.*eqidx_v\.pidx"),
    ("a", r"wal/0+6\.wal", "root/b", r"wal/0+6\.wal"),
    ("a", r"level1/.*eqidx_t\.bin", "root/s", r"level1/.*eqidx_t\.bin"),
    ("s", r"level0/.*nloc2", "root/b", r"level0/.*nloc2"),
    ("s", r"level0/.*edges-fwd-IN\.ep\.csr", "root/a", r"level0/.*edges-fwd-IN\.ep\.csr"),
    ("s", r"level1/.*edges-inv-IN\.csr", "root/a", r"level1/.*edges-inv-IN\.csr"),
    ("s", r"level1/.*edges-fwd-KNOWS\.ep\.csr", "root/a", r"level1/.*edges-fwd-KNOWS\.ep\.csr"),
]


def test_traded_objects_give_intact_answers_or_name_the_object(pristine, tmp_path):
    intact = tmp_path / "intact"
    shutil.copytree(pristine / "root", intact)
    cases = []
    for t, (ns, pattern, donor_dir, donor_pattern) in enumerate(TRADES):
        root = tmp_path / f"t{t}"
        shutil.copytree(pristine / "root" / ns, root / ns)
        rel = _one(root / ns, pattern)
        donor = pristine / donor_dir
        (root / ns / rel).write_bytes((donor / _one(donor, donor_pattern)).read_bytes())
        cases.append(((root, ns), f"{ns}/{rel}"))
    for adjacency in "01":
        want = _read_all([(intact, ns) for ns in "as"], adjacency)
        got = _read_all([pair for pair, _ in cases], adjacency)
        faults = []
        for pair, key in cases:
            for read, answer in got[pair].items():
                if "ok" in answer and answer != want[(intact, pair[1])][read]:
                    faults.append(f"{key}: read {read!r} answered otherwise")
                elif "err" in answer and key not in answer["err"]:
                    faults.append(f"{key}: read {read!r} raised {answer['err']}")
        assert not faults, f"adjacency {adjacency}:\n" + "\n".join(faults)


# Written before objects were bound to their catalog entries (no marks in
# the paged indexes, no footer checksums in the catalog): read, compacted and
# read again by this build, the namespace answers as one this build writes.
UNMARKED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "unmarked_objects")

WRITE_LIKE_UNMARKED = """
    import sys, korvel
    def ident(i):
        return f"00000000-0000-0000-0000-{i:012x}"
    c = korvel.Client(f"file://{sys.argv[1]}?ns=old")
    c.cypher("CREATE INDEX FOR (n:P) ON (n.v)")
    for r in range(2):
        for i in range(r * 8, r * 8 + 8):
            c.upsert_node("P", ident(i), {"name": f"p{i}", "v": i % 3})
            c.upsert_edge("KNOWS", ident(i), ident((i * 5 + 1) % (r * 8 + 8)), {"w": i})
        c.commit()
        c.flush()
        if r == 0:
            c.compact()
    c.upsert_node("P", ident(99), {"name": "tail", "v": 1})
    c.upsert_edge("KNOWS", ident(99), ident(0), {"w": 99})
    c.commit()
"""

READ_UNMARKED = """
    import json, sys, korvel
    def ident(i):
        return f"00000000-0000-0000-0000-{i:012x}"
    def answers():
        c = korvel.Client(f"file://{sys.argv[1]}?ns=old")
        return {
            "scan": sorted(json.dumps(r, sort_keys=True) for r in c.scan_label("P")),
            "lookup": [c.lookup_node("P", ident(i)) for i in (0, 5, 12, 99)],
            "equal": c.cypher("MATCH (n:P) WHERE n.v = 1 RETURN n.name AS x ORDER BY x").rows(),
            "range": c.cypher("MATCH (n:P) WHERE n.v >= 1 RETURN count(*) AS x").rows(),
            "out": [c.out_edges("KNOWS", ident(i)) for i in (0, 3, 9, 99)],
            "in": [c.in_edges("KNOWS", ident(i)) for i in (0, 1, 6)],
            "edge point": c.cypher(f"MATCH (a)-[r:KNOWS]->(b) WHERE id(a) = '{ident(3)}' AND id(b) = '{ident(0)}' "
                                   "RETURN r.w AS w").rows(),
        }
    before = answers()
    c = korvel.Client(f"file://{sys.argv[1]}?ns=old")
    c.upsert_node("P", ident(100), {"name": "late", "v": 2})
    c.commit()
    c.flush()
    assert c.compact()["applied"]
    print(json.dumps([before, answers()], sort_keys=True))
"""


def test_objects_written_before_the_marks_still_read(tmp_path):
    old, new = tmp_path / "old", tmp_path / "new"
    shutil.copytree(UNMARKED, old)
    done = _python(WRITE_LIKE_UNMARKED, new, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    got = {}
    for root in (old, new):
        done = _python(READ_UNMARKED, root, timeout=300)
        assert done.returncode == 0, done.stderr[-2000:]
        got[root] = json.loads(done.stdout)
    assert got[old] == got[new]
