"""Randomised differential test of OPTIONAL MATCH of one hop with a WHERE,
which the planner runs as an optional Expand carrying the WHERE's tests:
tests on the far node, on the relationship, on both ends and on other
names of the outer row, with random directions, types and labels, and
tests that fail (division by zero) exactly when a row the hop matches
makes them fail. Random graphs written through the client (flushed,
compacted, left in the memtable, with tombstones), counted, collected and
returned as rows under every executor, against a reference over dicts."""
import math
import random
from collections import Counter

from korvel import Client
from test_cypher_closing_hops_random import build
from test_cypher_grouped_end_random import hop_rows
from test_cypher_random import EXECUTORS, set_executor

FAILS = "division by zero"


class DivisionByZero(Exception):
    pass


def div(n, d):
    """Cypher's integer division: truncated, failing on zero."""
    if d == 0:
        raise DivisionByZero
    return math.trunc(n / d)


def gt(x, y):
    return None if x is None or y is None else x > y


def eq(x, y):
    return None if x is None or y is None else x == y


# (WHERE text, test of (g, outer, a, edge, b) giving True, False or None).
# `outer` holds m = a.k % 3, a name the outer row binds beside a.
WHERES = [
    ("b.v > 1", lambda g, m, a, e, b: gt(g.nodes[b][1]["v"], 1)),
    ("r.w = 2", lambda g, m, a, e, b: eq(g.edges[e].get("w"), 2)),
    ("r.w > b.v", lambda g, m, a, e, b: gt(g.edges[e].get("w"), g.nodes[b][1]["v"])),
    ("b.v = a.v", lambda g, m, a, e, b: eq(g.nodes[b][1]["v"], g.nodes[a][1]["v"])),
    ("b.v = m", lambda g, m, a, e, b: eq(g.nodes[b][1]["v"], m)),
    ("b.k > a.k AND r.w IS NOT NULL", lambda g, m, a, e, b: b > a and g.edges[e].get("w") is not None),
    ("1 / (b.v - 1) > 0", lambda g, m, a, e, b: div(1, g.nodes[b][1]["v"] - 1) > 0),
    ("1 / (r.w - b.v) >= 0",
     lambda g, m, a, e, b: None if g.edges[e].get("w") is None
     else div(1, g.edges[e]["w"] - g.nodes[b][1]["v"]) >= 0),
]


def gen_case(rng, g):
    """A query and its expected outcome: ("rows", list, ordered),
    ("limit", list, n) or ("fails", None, None)."""
    a_label = rng.choice([None, "P", "P", "Q"])
    b_label = rng.choice([None, None, "P", "Q"])
    types = rng.choice([["R"], ["S"], ["R", "S"], []])
    direction = rng.choice([">", ">", "<", "-"])
    t = (":" + "|".join(types)) if types else ""
    # A relationship property map is a test run before the WHERE's.
    rel_map = rng.random() < 0.25
    rel = f"r{t}" + (" {w: 2}" if rel_map else "")
    arrow = {">": f"-[{rel}]->", "<": f"<-[{rel}]-", "-": f"-[{rel}]-"}[direction]
    where, test = rng.choice(WHERES)
    a_pat = f"(a{':' + a_label if a_label else ''})"
    b_pat = f"(b{':' + b_label if b_label else ''})"
    # Without the WITH, a LIMIT could read a prefix of the scan alone.
    with_m = " m" in where or rng.random() < 0.4
    head = (f"MATCH {a_pat}{' WITH a, a.k % 3 AS m' if with_m else ''} "
            f"OPTIONAL MATCH (a){arrow}{b_pat} WHERE {where}")
    m_item, m_name = (", m", ", m") if with_m else (", a.k % 3 AS m", "")

    sources = sorted(k for k in g.nodes if a_label is None or a_label in g.nodes[k][0])
    by_a = {a: [] for a in sources}
    for a, e, b in hop_rows(g, a_label, types, direction, b_label):
        by_a[a].append((e, b))
    rows = []  # (a, edge or None, b or None)
    try:
        for a in sources:
            kept = []
            for e, b in by_a[a]:
                if rel_map and g.edges[e].get("w") != 2:
                    continue
                if test(g, a % 3, a, e, b) is True:
                    kept.append((e, b))
            rows.extend((a, e, b) for e, b in kept) if kept else rows.append((a, None, None))
    except DivisionByZero:
        failing = True
    else:
        failing = False

    kind = rng.choice(["count", "count", "collect", "rows", "limit"])
    if kind == "count":
        query = f"{head} RETURN a.k AS ak, count(b) AS nb, count(r) AS nr, count(*) AS n"
        per = {}
        for a, e, b in rows:
            nb, nr, n = per.get(a, (0, 0, 0))
            per[a] = (nb + (b is not None), nr + (e is not None), n + 1)
        expected = [(a,) + c for a, c in per.items()]
        outcome = ("rows", expected, False)
        # Counts of the far node alone, which may fold per source.
        nb = Counter(a for a, _, b in rows if b is not None)
        shape = rng.choice(["all", "node", "key", "top", None, None])
        if shape == "all":
            query = f"{head} RETURN count(b) AS nb"
            outcome = ("rows", [(sum(nb.values()),)], False)
        elif shape == "node":
            query = f"{head} WITH a, count(b) AS nb RETURN a.k AS ak, nb"
            outcome = ("rows", [(a, nb[a]) for a in sources], False)
        elif shape == "key":
            query = f"{head} RETURN a.k AS ak, count(b) AS nb"
            outcome = ("rows", [(a, nb[a]) for a in sources], False)
        elif shape == "top":
            query = f"{head} RETURN a.v AS x, count(b) AS nb ORDER BY nb DESC, x LIMIT 2"
            by_v = Counter()
            for a in sources:
                by_v[g.nodes[a][1]["v"]] += nb[a]
            outcome = ("rows", sorted(by_v.items(), key=lambda r: (-r[1], r[0]))[:2], True)
    elif kind == "collect":
        query = f"{head} WITH a, b ORDER BY b.k RETURN a.k AS ak, collect(b.k) AS ks"
        per = {}
        for a, e, b in rows:
            per.setdefault(a, [])
            if b is not None:
                per[a].append(b)
        expected = [(a, tuple(sorted(ks))) for a, ks in per.items()]
        outcome = ("rows", expected, False)
    elif kind == "rows":
        query = f"{head} RETURN a.k AS ak, b.k AS bk, r.w AS w{m_item}"
        if rng.random() < 0.3:
            # A test of the outer row after the hop: the hop's tests still
            # see the rows it drops.
            query = f"{head} WITH a, b, r{m_name} WHERE a.v <> 1 RETURN a.k AS ak, b.k AS bk, r.w AS w{m_item}"
            rows = [(a, e, b) for a, e, b in rows if g.nodes[a][1]["v"] != 1]
        expected = [(a, b, None if e is None else g.edges[e].get("w"), a % 3) for a, e, b in rows]
        if rng.random() < 0.4:
            query += " ORDER BY ak, bk, w LIMIT 6"
            none_last = lambda x: (x is None, x if x is not None else 0)  # noqa: E731
            expected = sorted(expected, key=lambda r: (r[0], none_last(r[1]), none_last(r[2])))[:6]
            outcome = ("rows", expected, True)
        else:
            outcome = ("rows", expected, False)
    else:
        # Cut without an order: any 2 of the rows, and a failing test fails
        # however few rows are asked for.
        query = f"{head} RETURN a.k AS ak, b.k AS bk LIMIT 2"
        outcome = ("limit", [(a, b) for a, _, b in rows], 2)
    if failing:
        outcome = ("fails", None, None)
    return query, outcome


def check(got, outcome):
    kind, expected, extra = outcome
    if kind == "limit":
        return len(got) == min(extra, len(expected)) and not (Counter(got) - Counter(expected))
    return got == expected if extra else Counter(got) == Counter(expected)


def frozen(row):
    return tuple(tuple(sorted(v)) if isinstance(v, list) else v for v in row.values())


def test_optional_hop_where_matches_reference(monkeypatch, tmp_path):
    failures = []
    planned = failing = 0
    for seed in range(12):
        rng = random.Random(3100 + seed)
        client = Client(f"file://{tmp_path}/s{seed}?ns=optwhere")
        g = build(client, rng)
        for _ in range(25):
            query, outcome = gen_case(rng, g)
            plan = client.cypher("EXPLAIN " + query).rows()[0]["plan"]
            planned += "OptionalExpand" in plan and " where " in plan and "Apply" not in plan
            failing += outcome[0] == "fails"
            for name in EXECUTORS:
                set_executor(monkeypatch, name)
                try:
                    got = [frozen(r) for r in client.cypher(query).rows()]
                except Exception as e:  # noqa: BLE001 - reported with the query
                    if outcome[0] != "fails" or FAILS not in str(e):
                        failures.append(f"[{name}] {query}: {type(e).__name__}: {e}")
                    continue
                if outcome[0] == "fails":
                    failures.append(f"[{name}] {query}: gave {got}, expected {FAILS}")
                elif not check(got, outcome):
                    failures.append(f"[{name}] {query}\n  got      {got}\n  expected {outcome[1]}")
    assert not failures, "\n".join(failures[:5])
    # The hops ran as optional Expands, and some tests failed.
    assert planned == 12 * 25
    assert failing > 10
