"""Randomised differential test of counts that only ask whether a node has a
passing hop: count(DISTINCT a) over one filtered hop (which the planner
turns into a semi-join on a), and counts grouped per node under a filter on
the count (`WITH b, count(*) AS c WHERE c > 2`), which the executors answer
from per-node counts. Random graphs with hubs, self-loops, nodes of two
labels, missing properties, tombstones and edges to deleted nodes, flushed,
compacted and in the memtable; each query under every executor against a
reference over plain dicts, near misses included, and the semi-join checked
to be in the plan exactly where it may be."""
import random
from collections import Counter

from korvel import Client
from test_cypher_closing_hops_random import build
from test_cypher_grouped_end_random import hop_rows
from test_cypher_random import EXECUTORS, set_executor, uid


class Fails(Exception):
    pass


def trunc_div(x, y):
    if y == 0:
        raise Fails()
    q = abs(x) // abs(y)
    return q if (x >= 0) == (y > 0) else -q


def cmp(x, op, y):
    if x is None or y is None:
        return None
    return {"<": x < y, ">": x > y, "=": x == y, "<>": x != y}[op]


# Filters on the far node b: text, value per b's properties (None is null),
# and whether it can fail on some row.
FAR_FILTERS = [
    ("b.v > 1", lambda p: cmp(p.get("v"), ">", 1), False),
    ("b.v IN [0, 2]", lambda p: None if p.get("v") is None else p["v"] in (0, 2), False),
    ("b.v IS NULL", lambda p: p.get("v") is None, False),
    ("b.k % 3 = 0", lambda p: p["k"] % 3 == 0, True),
    ("b.k / (b.v - 1) > 0",
     lambda p: None if p.get("v") is None else trunc_div(p["k"], p["v"] - 1) > 0, True),
]
NEAR_FILTERS = [
    # Reading a or the relationship as well: no semi-join on a alone.
    ("b.v > a.v", lambda a, r, b: cmp(b.get("v"), ">", a.get("v"))),
    ("r.w > 1", lambda a, r, b: cmp(r.get("w"), ">", 1)),
]
SOURCE_FILTERS = [
    ("a.v < 2", lambda p: cmp(p.get("v"), "<", 2)),
    ("a.v <> 1", lambda p: cmp(p.get("v"), "<>", 1)),
]


def drop_some_v(client, rng, g):
    """Rewrites a few nodes without `v`, so that filters meet nulls."""
    for k in rng.sample(sorted(g.nodes), min(4, len(g.nodes))):
        labels, props = g.nodes[k]
        props = {"k": props["k"]}
        client.upsert_node_with_labels(labels, uid(k), props)
        g.nodes[k] = (labels, props)
    client.commit()


def pattern(a_label, types, direction, b_label):
    t = (":" + "|".join(types)) if types else ""
    rel = {">": f"-[r{t}]->", "<": f"<-[r{t}]-", "-": f"-[r{t}]-"}[direction]
    return f"(a{':' + a_label if a_label else ''}){rel}(b{':' + b_label if b_label else ''})"


def run(client, query, params=None):
    try:
        return [tuple(r.values()) for r in client.cypher(query, params).rows()]
    except Exception:  # noqa: BLE001 - the reference only knows that it fails
        return "error"


def distinct_source_query(rng, g):
    """(query, expected, whether the semi-join must be planned)."""
    a_label = rng.choice([None, "P", "P", "Q"])
    b_label = rng.choice([None, None, "P", "Q"])
    types = rng.choice([["R"], ["S"], ["R", "S"], []])
    direction = rng.choice([">", ">", "<", "-"])
    rows = hop_rows(g, a_label, types, direction, b_label)
    props = lambda n: g.nodes[n][1]  # noqa: E731
    conds, tests = [], []
    source = rng.choice([None, None] + SOURCE_FILTERS)
    if source:
        conds.append(source[0])
        rows = [row for row in rows if source[1](props(row[0])) is True]
    far = rng.choice([None] + FAR_FILTERS)
    # A failing filter beside another: which one AND tests first would
    # decide whether the error shows.
    near = None if far and "/" in far[0] else rng.choice([None] * 4 + NEAR_FILTERS)
    if far:
        conds.append(far[0])
        tests.append(lambda a, r, b, f=far[1]: f(props(b)))
    if near:
        conds.append(near[0])
        tests.append(lambda a, r, b, f=near[1]: f(props(a), g.edges[r], props(b)))
    what = rng.choice(["count(DISTINCT a)"] * 4 + ["count(a)", "count(DISTINCT b)"])
    text = f"MATCH {pattern(a_label, types, direction, b_label)}"
    if conds:
        text += " WHERE " + " AND ".join(conds)
    text += f" RETURN {what} AS n"
    try:
        kept = [row for row in rows if all(t(*row) is True for t in tests)]
    except Fails:
        return text, "error", None
    value = {"count(DISTINCT a)": len({a for a, _, _ in kept}), "count(a)": len(kept),
             "count(DISTINCT b)": len({b for _, _, b in kept})}[what]
    planned = what == "count(DISTINCT a)" and near is None and not (source and far and far[2])
    return text, [(value,)], planned


def test_distinct_sources_of_a_hop_match_reference(monkeypatch, tmp_path):
    failures = []
    planned = unplanned = 0
    for seed in range(10):
        rng = random.Random(3000 + seed)
        client = Client(f"file://{tmp_path}/s{seed}?ns=distinct")
        g = build(client, rng)
        drop_some_v(client, rng, g)
        for _ in range(25):
            query, expected, semi = distinct_source_query(rng, g)
            for name in EXECUTORS:
                set_executor(monkeypatch, name)
                if semi is not None:
                    plan = client.cypher("EXPLAIN " + query).rows()[0]["plan"]
                    joined = "HashSemiJoin [a._id = a._id]" in plan
                    # A far end expected to be much smaller may drive the
                    # hop instead (and be semi-joined itself).
                    from_far = "NodeScan b" in plan
                    if joined != semi and not (semi and from_far):
                        failures.append(f"[{name}] semi-join {'missing' if semi else 'unexpected'}: {query}\n{plan}")
                    planned += joined
                    unplanned += not semi
                got = run(client, query)
                if got != expected:
                    failures.append(f"[{name}] {query}\n  got      {got}\n  expected {expected}")
    assert not failures, "\n".join(failures[:5])
    assert planned > 100 and unplanned > 50


def count_filter_query(rng, g):
    """(query, params, expected, ordered)."""
    a_label = rng.choice([None, "P", "P", "Q"])
    b_label = rng.choice([None, None, "P", "Q"])
    types = rng.choice([["R"], ["S"], ["R", "S"], []])
    direction = rng.choice([">", ">", "<", "-"])
    rows = hop_rows(g, a_label, types, direction, b_label)
    end = rng.choice(["b", "b", "a"])
    groups = {}
    for row in rows:
        groups.setdefault(row[2] if end == "b" else row[0], []).append(row)
    what = rng.choice(["count(*)", "count(a)", "count(b)", "count(r)", "count(DISTINCT a)"])
    count = (lambda rs: len({a for a, _, _ in rs})) if what == "count(DISTINCT a)" else len
    m = rng.randint(0, 4)
    preds = [
        ("c > $m", lambda c, n: c > m),
        ("c >= 2 AND c <= $m + 2", lambda c, n: 2 <= c <= m + 2),
        ("c % 2 = 0", lambda c, n: c % 2 == 0),
        ("c IN [1, 3, $m]", lambda c, n: c in (1, 3, m)),
        ("10 / (c - 2) > 1", lambda c, n: trunc_div(10, c - 2) > 1),
        # Near miss: the predicate reads the node too.
        ("c > n.v", lambda c, n: cmp(c, ">", g.nodes[n][1].get("v"))),
    ]
    pred_text, pred = rng.choice(preds)
    pred_text = pred_text.replace("n.v", "x.v")
    key = rng.choice(["x", "x.k AS k, c"])
    text = (f"MATCH {pattern(a_label, types, direction, b_label)} "
            f"WITH {end} AS x, {what} AS c WHERE {pred_text} RETURN ")
    try:
        kept = [(n, count(rs)) for n, rs in groups.items() if pred(count(rs), n) is True]
    except Fails:
        return text + "count(x) AS n", {"m": m}, "error", False
    if key == "x":
        return text + "count(x) AS n", {"m": m}, [(len(kept),)], False
    text += "x.k AS k, c ORDER BY k"
    return text, {"m": m}, sorted((g.nodes[n][1]["k"], c) for n, c in kept), True


def test_counts_per_node_under_a_count_filter_match_reference(monkeypatch, tmp_path):
    failures = []
    for seed in range(10):
        rng = random.Random(4000 + seed)
        client = Client(f"file://{tmp_path}/s{seed}?ns=filtered")
        g = build(client, rng)
        drop_some_v(client, rng, g)
        for _ in range(25):
            query, params, expected, ordered = count_filter_query(rng, g)
            for name in EXECUTORS:
                set_executor(monkeypatch, name)
                got = run(client, query, params)
                same = got == expected if ordered or got == "error" or expected == "error" else \
                    Counter(got) == Counter(expected)
                if not same:
                    failures.append(f"[{name}] {query} {params}\n  got      {got}\n  expected {expected}")
    assert not failures, "\n".join(failures[:5])


# An EXISTS whose tests can fail is answered for the outer rows alone: P
# node 7 (v = 0), which no Q reaches, never meets them.
EXISTS_FAILING = [
    ("MATCH (x:Q)-[:R]->(a:P) WHERE EXISTS { (a)-[:R]->(b) WHERE b.k / a.v > 0 } RETURN a.k", [(0,)]),
    ("MATCH (x:Q)-[:R]->(a:P) WHERE EXISTS { (a)-[:R]->(b)-[:R]->(c) WHERE 1 / c.v > 0 } RETURN a.k", [(0,)]),
    ("MATCH (x:Q)-[:R]->(a:P) WHERE NOT EXISTS { MATCH (a)-[:R]->(b) WHERE 1 / a.v > 0 } RETURN a.k", []),
    ("MATCH (x:Q)-[:R]->(a:P) WITH a WHERE EXISTS { MATCH (a) WHERE 1 / a.v > 0 } RETURN count(*)", [(1,)]),
]


def test_exists_with_tests_that_can_fail_meets_outer_rows_only(monkeypatch):
    client = Client("memory://exists-failing")
    client.cypher("CREATE (:Q {k: 50, v: 1})-[:R]->(:P {k: 0, v: 1})-[:R]->(:P {k: 1, v: 1})-[:R]->(:P {k: 2, v: 1}), "
                  "(:P {k: 7, v: 0})-[:R]->(:P {k: 9, v: 0})-[:R]->(:P {k: 10, v: 0})")
    for name in EXECUTORS:
        set_executor(monkeypatch, name)
        for query, expected in EXISTS_FAILING:
            assert [tuple(r.values()) for r in client.cypher(query).rows()] == expected, (name, query)
