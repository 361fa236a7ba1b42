"""Equality and range lookups through a range index and labelled scans, over
random stores whose versions sit in the memtable, level-0 SSTs and
compacted SSTs (relabels, nodes of two labels, values changed by SET over
flushed versions, tombstones, integers beside equal floats, texts and
booleans beside numbers, an index made before or after the first flush or
not at all): every answer equals the one a model of the writes gives, on
each executor."""
import math
import operator
import random
import uuid

import pytest

from cypher_table import EXECUTORS, set_executor
from korvel import Client

VALUES = [0, 1, 2, 2.0, 1.5, -1, -0.0, "1", "2", True, False, 2**53 + 1, float(2**53)]
LABELS = ["A", "B"]


def cypher_equal(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return isinstance(a, bool) and isinstance(b, bool) and a == b
    if isinstance(a, str) or isinstance(b, str):
        return isinstance(a, str) and isinstance(b, str) and a == b
    return float(a) == float(b) if isinstance(a, float) or isinstance(b, float) else a == b


RANGE_VALUES = VALUES + [-5, 3.5, -2.5, 10**18, float("inf"), float("-inf"), 5e-324, -5e-324,
                        "", "a", "ab", "b", "i:", "f:8", "\u00e9", "zz"]
OPS = {"<": operator.lt, "<=": operator.le, ">": operator.gt, ">=": operator.ge}
FLIPPED = {"<": ">", "<=": ">=", ">": "<", ">=": "<="}


def cypher_compare(op, a, b):
    """`a op b` under the query language's ordering: True, False or None."""
    if a is None or b is None:
        return None
    if isinstance(a, bool) or isinstance(b, bool):
        return OPS[op](a, b) if isinstance(a, bool) and isinstance(b, bool) else None
    if isinstance(a, str) or isinstance(b, str):
        return OPS[op](a, b) if isinstance(a, str) and isinstance(b, str) else None
    if isinstance(a, float) or isinstance(b, float):
        a, b = float(a), float(b)
        if math.isnan(a) or math.isnan(b):
            return None
    return OPS[op](a, b)


FLUSHES = (1, 3, 4)


def write_nodes(c, rng, model, ids, count=40):
    """`count` random writes over `ids`, mirrored in `model`: tombstones, SETs over
    the newest version, upserts that relabel and change values."""
    for _ in range(count):
        node = rng.choice(ids)
        roll = rng.random()
        if roll < 0.15:
            c.tombstone_node(rng.choice(LABELS), node)
            model[node] = None
        elif roll < 0.3:
            # A SET over whatever version is newest, flushed or not.
            x = rng.choice(RANGE_VALUES + [None])
            c.cypher("MATCH (n) WHERE id(n) = $id SET n.v = $x", {"id": node, "x": x})
            if model.get(node) is not None:
                props = dict(model[node][1])
                if x is None:
                    props.pop("v", None)
                else:
                    props["v"] = x
                model[node] = (model[node][0], props)
        else:
            labels = rng.sample(LABELS + ["Z"], 2) if roll < 0.45 else [rng.choice(LABELS + ["Z"])]
            props = {} if roll < 0.5 else {"v": rng.choice(RANGE_VALUES)}
            # A second property on some nodes, drawn from the id so
            # that the draws above stay as they were.
            if int(node[:2], 16) % 3 == 0:
                props["w"] = int(node[2:4], 16) if roll < 0.7 else node[4:8]
            c.upsert_node_with_labels(labels, node, props)
            model[node] = (set(labels), props)


def query_writes(c, rng, model, ids, count):
    """`count` random writes through queries, mirrored in `model`: deletions,
    values set and removed, labels added and removed, nodes created."""
    for _ in range(count):
        node = rng.choice(ids)
        roll = rng.random()
        found = model.get(node)
        if roll < 0.1:
            c.cypher("MATCH (n) WHERE id(n) = $id DETACH DELETE n", {"id": node})
            model[node] = None
        elif roll < 0.8 and found is not None:
            labels, props = set(found[0]), dict(found[1])
            if roll < 0.5:
                x = rng.choice(RANGE_VALUES + [None])
                c.cypher("MATCH (n) WHERE id(n) = $id SET n.v = $x", {"id": node, "x": x})
                if x is None:
                    props.pop("v", None)
                else:
                    props["v"] = x
            elif roll < 0.7:
                c.cypher("MATCH (n) WHERE id(n) = $id SET n:A", {"id": node})
                labels.add("A")
            else:
                c.cypher("MATCH (n) WHERE id(n) = $id REMOVE n:A", {"id": node})
                labels.discard("A")
            model[node] = (labels, props)
        elif roll >= 0.8:
            x = rng.choice(RANGE_VALUES)
            made = c.cypher("CREATE (n:A {v: $x}) RETURN id(n) AS id", {"x": x}).rows()[0]["id"]
            model[made] = ({"A"}, {"v": x})


def build(rng, name, index_at=0, flushes=FLUSHES):
    c = Client(f"memory://{name}")
    model = {}  # id -> (labels, props) or None for a tombstone
    ids = [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(60)]
    for step in range(6):
        if step == index_at:
            c.cypher("CREATE INDEX FOR (n:A) ON (n.v)")
        # Many nodes of another label, holding the property too: an SST then
        # holds few rows of A or B, which scans find through its label index.
        for k in range(800):
            node = str(uuid.UUID(int=rng.getrandbits(128)))
            c.upsert_node("Z", node, {"v": k % 7})
            model[node] = ({"Z"}, {"v": k % 7})
        write_nodes(c, rng, model, ids)
        c.commit()
        if step in flushes:
            c.flush()
        if step == 3 and flushes:
            c.compact()
    return c, model


@pytest.mark.parametrize("executor", list(EXECUTORS))
@pytest.mark.parametrize("seed,flushes", [(0, FLUSHES), (1, FLUSHES), (2, FLUSHES), (3, FLUSHES), (4, ())])
def test_index_lookups_and_label_scans_equal_the_model(monkeypatch, executor, seed, flushes):
    set_executor(monkeypatch, executor)
    rng = random.Random(seed)
    c, model = build(rng, f"idx-{executor}-{seed}", flushes=flushes)
    live = {i: n for i, n in model.items() if n is not None}
    for label in LABELS:
        want = sorted(i for i, (labs, _) in live.items() if label in labs)
        for query in (f"MATCH (n:{label}) RETURN id(n) AS id",
                      f"MATCH (n:{label}) RETURN id(n) AS id, n.v AS v",
                      f"MATCH (n:{label}) RETURN n.v AS v, n AS n"):
            rows = c.cypher(query).rows()
            got = sorted(r["id"] if "id" in r else r["n"]["id"] for r in rows)
            assert got == want, query
        counts = c.cypher(f"MATCH (n:{label}) RETURN count(n) AS c, count(n.v) AS cv").rows()
        assert counts == [{"c": len(want), "cv": sum(1 for i in want if "v" in live[i][1])}], label
    for value in VALUES + [3, float("nan")]:
        for query in ("MATCH (n:A {v: $x}) RETURN id(n) AS id",
                      "MATCH (n:A) WHERE n.v = $x RETURN id(n) AS id"):
            got = sorted(r["id"] for r in c.cypher(query, {"x": value}).rows())
            want = sorted(i for i, (labs, props) in live.items()
                          if "A" in labs and "v" in props and cypher_equal(props["v"], value))
            assert got == want, (query, value)
        got = sorted(r["id"] for r in c.cypher("MATCH (n {v: $x}) RETURN id(n) AS id", {"x": value}).rows())
        assert got == sorted(i for i, (labs, props) in live.items()
                             if "v" in props and cypher_equal(props["v"], value)), value
        got = c.cypher("MATCH (n:A) WHERE n.v = $x RETURN count(n) AS c", {"x": value}).rows()
        assert got[0]["c"] == sum(1 for labs, props in live.values()
                                  if "A" in labs and "v" in props and cypher_equal(props["v"], value))


@pytest.mark.parametrize("executor", list(EXECUTORS))
@pytest.mark.parametrize("seed,index_at,flushes",
                         [(0, 0, FLUSHES), (1, 0, FLUSHES), (2, 2, FLUSHES), (3, None, FLUSHES), (4, 0, FLUSHES),
                          (5, 4, FLUSHES), (6, 0, ())])
def test_range_filters_equal_the_model(monkeypatch, executor, seed, index_at, flushes):
    set_executor(monkeypatch, executor)
    rng = random.Random(100 + seed)
    c, model = build(rng, f"range-{executor}-{seed}", index_at, flushes)
    members = {i: props for i, n in model.items() if n is not None for labs, props in [n] if "A" in labs}

    def want(*tests):
        return sorted(i for i, props in members.items()
                      if "v" in props and all(cypher_compare(op, props["v"], x) is True for op, x in tests))

    def ids(query, params):
        return sorted(r["id"] for r in c.cypher(query, params).rows())

    bounds = RANGE_VALUES + [3, None, float("nan"), 1.25, -0.5, 2**60]
    for x in bounds:
        for op in OPS:
            got = ids(f"MATCH (n:A) WHERE n.v {op} $x RETURN id(n) AS id", {"x": x})
            assert got == want((op, x)), (op, x)
            got = ids(f"MATCH (n:A) WHERE $x {FLIPPED[op]} n.v RETURN id(n) AS id", {"x": x})
            assert got == want((op, x)), (op, x, "flipped")
            if x is not None:
                got = ids(f"MATCH (n:A) WHERE n.v {op} {literal(x)} RETURN id(n) AS id", {})
                assert got == want((op, x)), (op, x, "literal")
        count = c.cypher("MATCH (n:A) WHERE n.v < $x RETURN count(n) AS c", {"x": x}).rows()[0]["c"]
        assert count == len(want(("<", x))), x
        got = sorted(r["v"] for r in c.cypher("MATCH (n:A) WHERE n.v >= $x RETURN n.v AS v", {"x": x}).rows()
                     if not isinstance(r["v"], float) or not math.isnan(r["v"]))
        assert len(got) == len(want((">=", x))), x
    for _ in range(40):
        lo, hi = rng.choice(bounds), rng.choice(bounds)
        lo_op, hi_op = rng.choice([">", ">="]), rng.choice(["<", "<="])
        got = ids(f"MATCH (n:A) WHERE n.v {lo_op} $lo AND n.v {hi_op} $hi AND n.v IS NOT NULL RETURN id(n) AS id",
                  {"lo": lo, "hi": hi})
        assert got == want((lo_op, lo), (hi_op, hi)), (lo_op, lo, hi_op, hi)
        got = ids(f"MATCH (n:A) WHERE n.v {lo_op} {literal(lo)} AND n.v {hi_op} {literal(hi)} RETURN id(n) AS id", {})
        assert got == want((lo_op, lo), (hi_op, hi)), (lo_op, lo, hi_op, hi, "literals")
        got = ids(f"MATCH (n:A) WHERE n.v {lo_op} $lo AND n.v {hi_op} $hi RETURN id(n) AS id", {"lo": lo, "hi": hi})
        assert got == want((lo_op, lo), (hi_op, hi)), (lo_op, lo, hi_op, hi, "parameters")
        # The values and labels come back as stored, of their own kinds.
        rows = c.cypher(f"MATCH (n:A) WHERE n.v {lo_op} $lo AND n.v {hi_op} $hi "
                        "RETURN id(n) AS id, n.v AS v, labels(n) AS labels", {"lo": lo, "hi": hi}).rows()
        got = sorted((r["id"], repr(r["v"]), sorted(r["labels"])) for r in rows)
        assert got == sorted((i, repr(members[i]["v"]), sorted(model[i][0]))
                             for i in want((lo_op, lo), (hi_op, hi))), (lo_op, lo, hi_op, hi, "values")
        # Properties alone, one of them absent from some nodes: no node's
        # value may show in another's row.
        rows = c.cypher(f"MATCH (n:A) WHERE n.v {lo_op} $lo AND n.v {hi_op} $hi RETURN n.w AS w, n.v AS v",
                        {"lo": lo, "hi": hi}).rows()
        got = sorted((repr(r["v"]), repr(r["w"])) for r in rows)
        assert got == sorted((repr(members[i]["v"]), repr(members[i].get("w")))
                             for i in want((lo_op, lo), (hi_op, hi))), (lo_op, lo, hi_op, hi, "two properties")
    # Integer bounds on both sides, as parameters and mixed with literals,
    # over stored integers, floats equal to them, texts and booleans.
    for lo in (-5, -1, 0, 1, 2, 3, 2**53):
        for hi in (0, 1, 2, 3, 10**18):
            for lo_op, hi_op in ((">=", "<"), (">", "<=")):
                got = ids(f"MATCH (n:A) WHERE n.v {lo_op} $lo AND n.v {hi_op} $hi RETURN id(n) AS id",
                          {"lo": lo, "hi": hi})
                assert got == want((lo_op, lo), (hi_op, hi)), (lo_op, lo, hi_op, hi)
                got = ids(f"MATCH (n:A) WHERE $hi {FLIPPED[hi_op]} n.v AND n.v {lo_op} {lo} AND n.v {hi_op} $hi "
                          "RETURN id(n) AS id", {"hi": hi})
                assert got == want((lo_op, lo), (hi_op, hi)), (lo_op, lo, hi_op, hi, "mixed")
    for prefix in ["", "a", "i:", "f:", "\u00e9", "zz", "\u00ff"]:
        got = ids("MATCH (n:A) WHERE n.v STARTS WITH $p RETURN id(n) AS id", {"p": prefix})
        assert got == sorted(i for i, props in members.items()
                             if isinstance(props.get("v"), str) and props["v"].startswith(prefix)), prefix
    # Writes of queries over committed and flushed versions alike are the
    # newest versions the ranges read.
    query_writes(c, rng, model, sorted(members) + rng.sample(sorted(model), 30), 80)
    members = {i: props for i, n in model.items() if n is not None for labs, props in [n] if "A" in labs}
    for _ in range(30):
        lo, hi = rng.choice(bounds), rng.choice(bounds)
        lo_op, hi_op = rng.choice([">", ">="]), rng.choice(["<", "<="])
        rows = c.cypher(f"MATCH (n:A) WHERE n.v {lo_op} $lo AND n.v {hi_op} $hi RETURN id(n) AS id, n.v AS v",
                        {"lo": lo, "hi": hi}).rows()
        got = sorted((r["id"], repr(r["v"])) for r in rows)
        assert got == sorted((i, repr(members[i]["v"])) for i in want((lo_op, lo), (hi_op, hi))), \
            (lo_op, lo, hi_op, hi, "after query writes")
    # A range read later in the statement that writes sees those writes.
    for _ in range(15):
        node, x = rng.choice(sorted(members)), rng.choice(RANGE_VALUES)
        lo, hi = rng.choice(bounds), rng.choice(bounds)
        rows = c.cypher("MATCH (n) WHERE id(n) = $id SET n.v = $x WITH count(*) AS written "
                        "MATCH (m:A) WHERE m.v >= $lo AND m.v < $hi RETURN id(m) AS id, m.v AS v",
                        {"id": node, "x": x, "lo": lo, "hi": hi}).rows()
        members[node] = {**members[node], "v": x}
        model[node] = (model[node][0], members[node])
        got = sorted((r["id"], repr(r["v"])) for r in rows)
        assert got == sorted((i, repr(members[i]["v"])) for i in want((">=", lo), ("<", hi))), \
            (node, x, lo, hi, "in the statement")


def literal(x):
    if x is None:
        return "null"
    if isinstance(x, bool):
        return "true" if x else "false"
    if isinstance(x, str):
        return "'" + x + "'"
    if isinstance(x, float):
        if math.isnan(x):
            return "(0.0 / 0.0)"
        if math.isinf(x):
            return "(1.0 / 0.0)" if x > 0 else "(-1.0 / 0.0)"
        return repr(x)
    return str(x)


@pytest.mark.parametrize("executor", list(EXECUTORS))
@pytest.mark.parametrize("seed", range(3))
def test_label_aggregates_over_relabelled_memtable_nodes(monkeypatch, executor, seed):
    """A label most nodes of the SSTs carry, aggregated while the memtable
    relabels, deletes and changes some of them: the newer versions hide the
    flushed ones."""
    set_executor(monkeypatch, executor)
    rng = random.Random(200 + seed)
    c = Client(f"memory://agg-{executor}-{seed}")
    model = {}
    ids = [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(300)]
    for node in ids:
        labels = ["A", "B"] if rng.random() < 0.2 else ["A"]
        props = {"v": rng.randrange(100)}
        c.upsert_node_with_labels(labels, node, props)
        model[node] = (set(labels), props)
    c.commit()
    c.flush()
    if seed == 1:
        c.compact()

    for _ in range(80):
        node = rng.choice(ids)
        roll = rng.random()
        if roll < 0.2:
            c.tombstone_node("A", node)
            model[node] = None
        elif roll < 0.6:
            labels = [rng.choice(["A", "B", "Z"])]
            props = {"v": rng.randrange(100)}
            c.upsert_node_with_labels(labels, node, props)
            model[node] = (set(labels), props)
        elif model[node] is not None:
            x = rng.randrange(100)
            c.cypher("MATCH (n) WHERE id(n) = $id SET n.v = $x", {"id": node, "x": x})
            model[node] = (model[node][0], {"v": x})
    c.commit()
    for label in ("A", "B", "Z"):
        live = [p["v"] for n in model.values() if n is not None for labs, p in [n] if label in labs]
        got = c.cypher(f"MATCH (n:{label}) RETURN count(n) AS c, sum(n.v) AS s").rows()
        assert got == [{"c": len(live), "s": sum(live)}], label
        got = sorted(r["v"] for r in c.cypher(f"MATCH (n:{label}) WHERE n.v >= 50 RETURN n.v AS v").rows())
        assert got == sorted(v for v in live if v >= 50), label


@pytest.mark.parametrize("executor", list(EXECUTORS))
@pytest.mark.parametrize("seed", range(6))
def test_ranges_over_one_label_sidecars_equal_the_model(monkeypatch, executor, seed):
    """Ranges over an index whose SSTs list nodes of one label only, whose
    keys may then stand for the nodes: versions changed, deleted or
    relabelled later in the memtable or a newer SST, compacted and
    overlapping SSTs, and (by seed) texts shaped like other kinds' keys
    ("i:8000000000000003" shares the key of 3), nodes of two labels and
    nodes of another label holding the property."""
    set_executor(monkeypatch, executor)
    rng = random.Random(300 + seed)
    c = Client(f"memory://keys-{executor}-{seed}")
    c.cypher("CREATE INDEX FOR (n:A) ON (n.v)")
    model = {}
    ids = [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(400)]
    shaped = ["i:8000000000000003", "b:1", "i:", "x"]

    def check(stage):
        members = {i: n for i, n in model.items() if n is not None and "A" in n[0]}
        for lo, hi in [(-5, 40), (0, 1), (3, 4), (2, 9), (-100, -5), (10, 30), (3, 3)]:
            want = sorted((i, repr(p["v"]), sorted(labs)) for i, (labs, p) in members.items()
                          if cypher_compare(">=", p.get("v"), lo) is True and cypher_compare("<", p.get("v"), hi) is True)
            rows = c.cypher("MATCH (n:A) WHERE n.v >= $lo AND n.v < $hi "
                            "RETURN id(n) AS id, n.v AS v, labels(n) AS labels", {"lo": lo, "hi": hi}).rows()
            assert sorted((r["id"], repr(r["v"]), sorted(r["labels"])) for r in rows) == want, (stage, lo, hi)
            rows = c.cypher("MATCH (n:A) WHERE n.v >= $lo AND n.v < $hi RETURN n.v AS v", {"lo": lo, "hi": hi}).rows()
            assert sorted(repr(r["v"]) for r in rows) == sorted(v for _, v, _ in want), (stage, lo, hi, "values")
            got = c.cypher("MATCH (n:A) WHERE $hi > n.v AND n.v >= $lo RETURN count(n) AS c",
                           {"lo": lo, "hi": hi}).rows()[0]["c"]
            assert got == len(want), (stage, lo, hi, "count")
        for prefix in ["i:", "b", "x"]:
            got = sorted(r["v"] for r in c.cypher("MATCH (n:A) WHERE n.v STARTS WITH $p RETURN n.v AS v",
                                                  {"p": prefix}).rows())
            assert got == sorted(p["v"] for _, p in members.values()
                                 if isinstance(p.get("v"), str) and p["v"].startswith(prefix)), (stage, prefix)

    for step in range(5):
        for _ in range(150 if step == 0 else 60):
            node = rng.choice(ids)
            roll = rng.random()
            if roll < 0.1 and step > 0:
                c.tombstone_node("A", node)
                model[node] = None
            elif roll < 0.25 and model.get(node) is not None:
                x = rng.choice([rng.randrange(-5, 40), None, 2.5, True])
                c.cypher("MATCH (n) WHERE id(n) = $id SET n.v = $x", {"id": node, "x": x})
                props = {k: v for k, v in model[node][1].items() if k != "v"}
                if x is not None:
                    props["v"] = x
                model[node] = (model[node][0], props)
            else:
                labels = ["A"]
                spice = rng.random()
                if seed % 3 == 1 and spice < 0.05:
                    labels = ["A", "B"]
                elif seed % 3 == 2 and spice < 0.05:
                    labels = ["Z"]
                value = rng.randrange(-5, 40)
                if seed % 2 == 1 and rng.random() < 0.05:
                    value = rng.choice(shaped)
                c.upsert_node_with_labels(labels, node, {"v": value})
                model[node] = (set(labels), {"v": value})
        # Nodes of another label without the property share the SSTs.
        for k in range(30):
            node = str(uuid.UUID(int=rng.getrandbits(128)))
            c.upsert_node("B", node, {"w": k})
            model[node] = ({"B"}, {"w": k})
        c.commit()
        check(f"step {step} memtable")
        if step in (0, 1, 3):
            c.flush()
            check(f"step {step} flushed")
        if step == 2:
            c.compact()
            check(f"step {step} compacted")


# `id(n) = v` looked up by id finds what `=` finds: only the id's own text,
# and nothing (not an error) for another kind or text that names no id.
ID_FORMS = [
    (lambda i: i, [0]),
    (lambda i: i.upper(), []),
    (lambda i: i.replace("-", ""), []),
    (lambda i: "{" + i + "}", []),
    (lambda i: "urn:uuid:" + i, []),
    (lambda i: "nope", []),
    (lambda i: 5, []),
    (lambda i: [i], []),
    (lambda i: None, []),
]


@pytest.mark.parametrize("form,expected", ID_FORMS)
def test_id_equality_lookup_finds_what_equality_finds(form, expected, monkeypatch):
    c = Client("memory://id-equality")
    c.cypher("CREATE (:A {k: 0})-[:R]->(:A {k: 1})")
    node = c.cypher("MATCH (n:A {k: 0}) RETURN id(n) AS i").rows()[0]["i"]
    queries = ["MATCH (n:A) WHERE id(n) = $v RETURN n.k",
               "MATCH (n) WHERE $v = id(n) RETURN n.k",
               "MATCH (n:A) WITH n, id(n) AS i WHERE i = $v RETURN n.k",
               "MATCH p = shortestPath((m:A {k: 1})-[:R*..3]-(n:A)) WHERE id(n) = $v RETURN n.k"]
    for executor in EXECUTORS:
        set_executor(monkeypatch, executor)
        for q in queries:
            got = [r["n.k"] for r in c.cypher(q, {"v": form(node)}).rows()]
            assert got == expected, (executor, q)


@pytest.mark.parametrize("query", [
    "MATCH (n:A) WHERE n.v = -3 RETURN n.v",
    "MATCH (n:A) WHERE n.v >= -3 AND n.v <= -2.5 RETURN n.v",
    "MATCH (n:A) WHERE n.v IN [-3, -7] RETURN n.v",
    "MATCH (n:A {v: -3}) RETURN n.v",
    "MATCH (n:B) WHERE n.w < -3 RETURN n.w",
    "MATCH (n:B) WHERE -2.5 > n.w RETURN count(*)",
])
def test_negative_literals_plan_as_constants(query):
    """A negated number is the constant it spells: its plan is the one the
    same positive number gets (index lookups, ranges, scan predicates)."""
    c = Client("memory://negative-literals")
    c.cypher("CREATE INDEX FOR (n:A) ON (n.v)")
    c.cypher("UNWIND range(-10, 10) AS i CREATE (:A {v: i}), (:B {w: i * 0.5})")
    positive = query.replace("-", "")
    plans = [c.cypher("EXPLAIN " + q).rows()[0]["plan"] for q in (query, positive)]
    assert plans[0].replace("-", "") == plans[1]
    got = sorted(map(repr, (tuple(r.values()) for r in c.cypher(query).rows())))
    params = {"a": -3, "b": -7, "f": -2.5}
    as_params = (query.replace("-3", "$a").replace("-7", "$b").replace("-2.5", "$f"))
    assert got == sorted(map(repr, (tuple(r.values()) for r in c.cypher(as_params, params).rows())))
    assert got
