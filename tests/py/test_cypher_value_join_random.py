"""OPTIONAL MATCH, EXISTS and NOT EXISTS joined to the outer row by equal
property values, which the planner runs as hash joins (OptionalHashJoin,
HashSemiJoin, AntiHashSemiJoin) instead of running the pattern per row;
pattern comprehensions and CALL subqueries joined so, whose pattern is
built once and probed by each outer row (a HashJoin on the Argument).

A table of cases on one small graph pins the equality rules (null and NaN
equal nothing, 1 = 1.0, "1" <> 1, lists by their items, duplicates give a
row each). A randomised differential test compares each query with its
twin carrying one more test, `a.i * 0 = b.i * 0`: always true, but since
arithmetic can fail, the planner keeps the twin's per-row apply. Lists
(comprehensions, collect) must come in the twin's order. Random
graphs with missing, null, float, string, list and NaN keys, flushed or
not, with or without an index on B.k, under every executor; a LIMIT
without order gives any of the twin's rows; some queries fail (division
by zero) and must fail in both forms."""
import math
import random
from collections import Counter

import pytest

from korvel import Client
from test_cypher_random import EXECUTORS, set_executor

# (i, k, j): :A nodes i = 1.. and :B nodes i = 101..; None leaves k unset.
A_NODES = [(1, 1, 1), (2, 1.0, 2), (3, "1", 1), (4, None, 1), (5, [1, 2], 2), (6, math.nan, 1), (7, 7, 1)]
B_NODES = [(101, 1, 1), (102, 1, 2), (103, 1.0, 1), (104, "1", 1), (105, None, 1), (106, [1, 2], 2),
           (107, math.nan, 1), (108, True, 1)]

TABLE = [
    ("MATCH (a:A) OPTIONAL MATCH (b:B) WHERE b.k = a.k RETURN a.i AS a, b.i AS b", "OptionalHashJoin",
     [(1, 101), (1, 102), (1, 103), (2, 101), (2, 102), (2, 103), (3, 104), (4, None), (5, 106),
      (6, None), (7, None)]),
    # The WHERE's other tests decide the optional part alone.
    ("MATCH (a:A) OPTIONAL MATCH (b:B) WHERE a.k = b.k AND b.j = a.j AND a.i < 3 RETURN a.i AS a, b.i AS b",
     "OptionalHashJoin",
     [(1, 101), (1, 103), (2, 102), (3, None), (4, None), (5, None), (6, None), (7, None)]),
    ("MATCH (a:A) OPTIONAL MATCH (b:B) WHERE b.k = a.k RETURN a.i AS a, count(b) AS n", "OptionalHashJoin",
     [(1, 3), (2, 3), (3, 1), (4, 0), (5, 1), (6, 0), (7, 0)]),
    ("MATCH (a:A) WHERE EXISTS { MATCH (b:B) WHERE b.k = a.k AND b.j = 2 } RETURN a.i AS a", "HashSemiJoin",
     [(1,), (2,), (5,)]),
    ("MATCH (a:A) WHERE NOT EXISTS { MATCH (b:B) WHERE b.k = a.k } RETURN a.i AS a", "AntiHashSemiJoin",
     [(4,), (6,), (7,)]),
]


# The subquery forms: the join shows as a HashJoin probed by the Argument.
SUBQUERY_TABLE = [
    ("MATCH (a:A) RETURN a.i AS a, [(b:B) WHERE b.k = a.k | b.i] AS l",
     [(1, [101, 102, 103]), (2, [101, 102, 103]), (3, [104]), (4, []), (5, [106]), (6, []), (7, [])]),
    ("MATCH (a:A) RETURN a.i AS a, [(b:B) WHERE b.k = a.k AND b.j = a.j | [b.i, b.k]] AS l",
     [(1, [[101, 1], [103, 1.0]]), (2, [[102, 1]]), (3, [[104, "1"]]), (4, []), (5, [[106, [1, 2]]]), (6, []),
      (7, [])]),
    # One row per outer row, with the aggregates' values over no rows.
    ("MATCH (a:A) CALL { WITH a MATCH (b:B) WHERE b.k = a.k "
     "RETURN count(b) AS n, collect(b.i) AS l, sum(b.i) AS s, min(b.i) AS lo, avg(b.j) AS m } "
     "RETURN a.i AS a, n, l, s, lo, m",
     [(1, 3, [101, 102, 103], 306, 101, 4 / 3), (2, 3, [101, 102, 103], 306, 101, 4 / 3),
      (3, 1, [104], 104, 104, 1.0), (4, 0, [], 0, None, None), (5, 1, [106], 106, 106, 2.0),
      (6, 0, [], 0, None, None), (7, 0, [], 0, None, None)]),
    # A row per joined pair; none for an outer row nothing joins.
    ("MATCH (a:A) CALL { WITH a MATCH (b:B) WHERE a.k = b.k AND b.j = a.j RETURN b.i AS b } RETURN a.i AS a, b",
     [(1, 101), (1, 103), (2, 102), (3, 104), (5, 106)]),
    ("MATCH (a:A) CALL { WITH a MATCH (b:B) WHERE b.k = a.k RETURN b.i AS b ORDER BY b DESC LIMIT 2 } "
     "RETURN a.i AS a, b",
     [(1, 103), (1, 102), (2, 103), (2, 102), (3, 104), (5, 106)]),
]


@pytest.fixture(scope="module", params=[False, True], ids=["memtable", "flushed"])
def table_client(request):
    c = Client(f"memory://value-join-table-{int(request.param)}")
    for label, nodes in (("A", A_NODES), ("B", B_NODES)):
        c.cypher(f"UNWIND $rows AS r CREATE (n:{label}) SET n = r",
                 {"rows": [{"i": i, "k": k, "j": j} for i, k, j in nodes]})
    if request.param:
        c.flush()
    return c


@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("query,operator,expected", TABLE, ids=[t[0][:60] for t in TABLE])
def test_value_join_cases(table_client, executor, query, operator, expected, monkeypatch):
    set_executor(monkeypatch, executor)
    plan = table_client.cypher("EXPLAIN " + query).rows()[0]["plan"]
    assert operator in plan and "Apply" not in plan, plan
    result = table_client.cypher(query)
    got = [tuple(r[c] for c in result.columns) for r in result.rows()]
    assert Counter(got) == Counter(expected)


@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("query,expected", SUBQUERY_TABLE, ids=[t[0][:60] for t in SUBQUERY_TABLE])
def test_subquery_value_join_cases(table_client, executor, query, expected, monkeypatch):
    set_executor(monkeypatch, executor)
    plan = table_client.cypher("EXPLAIN " + query).rows()[0]["plan"]
    assert "HashJoin [" in plan and "CrossProduct" not in plan, plan
    result = table_client.cypher(query)
    got = [tuple(r[c] for c in result.columns) for r in result.rows()]
    assert Counter(map(repr, got)) == Counter(map(repr, expected))


KEYS = [0, 1, 2, 1.0, 2.0, -0.0, "1", "a", [1, 2], [1.0, 2], [], True, math.nan]
TWIN = "a.i * 0 = b.i * 0"
FAILS = "division by zero"


def build(rng, client, plain):
    """The same random graph in both clients; B.k indexed in `client` only,
    some of the time (its lookups may then answer per outer row, and a plain
    MATCH's too). Returns whether it is."""
    indexed = rng.random() < 0.25
    if indexed:
        client.cypher("CREATE INDEX FOR (n:B) ON (n.k)")
    statements = []
    rows = {"A": [], "B": [], "C": []}
    for i in range(rng.randint(0, 14)):
        label = rng.choice(["A", "A", "B", "B", "C"])
        props = {"i": i, "v": rng.randint(0, 3)}
        for name in ("k", "j"):
            if rng.random() < 0.75:
                props[name] = rng.choice(KEYS)
        rows[label].append(props)
    for label, props in rows.items():
        if props:
            statements.append((f"UNWIND $rows AS r CREATE (n:{label}) SET n = r", {"rows": props}))
    nodes = [p["i"] for ps in rows.values() for p in ps]
    for _ in range(rng.randint(0, 10)):
        if nodes:
            statements.append(("MATCH (x {i: $s}), (y {i: $t}) CREATE (x)-[:R {w: $w}]->(y)",
                               {"s": rng.choice(nodes), "t": rng.choice(nodes), "w": rng.randint(0, 2)}))
    flush = rng.random() < 0.5
    for c in (client, plain):
        for statement, params in statements:
            c.cypher(statement, params)
        if flush:
            c.flush()
    return indexed


def gen_query(rng):
    """A query, its twin, the operator its plan must show and its kind."""
    outer = rng.choice(["(a:A)", "(a:A)", "(a)", "(a:C)"])
    pattern = rng.choice(["(b:B)", "(b:B)", "(b)", "(b:B)-[r:R]->(c)", "(b:B {v: 1})"])
    with_m = rng.random() < 0.3
    keys = rng.choice([["b.k = a.k"], ["a.k = b.k"], ["b.k = a.j"], ["b.k = a.k", "b.j = a.j"],
                       ["b.j = m"] if with_m else ["b.k = a.k"]])
    extra = rng.sample(["b.v > 1", "b.v < a.v", "a.v <> 1", "b.k IS NOT NULL", "b.j IN [1, 'a']",
                        "b.k STARTS WITH '1'", "a.k <> b.j"], rng.randint(0, 2))
    kind = rng.choice(["optional", "optional", "exists", "not exists", "comma", "comprehension", "call rows",
                       "call aggregate"])
    if rng.random() < 0.2:
        # A test that can fail keeps the apply, which reads it on every pair.
        extra.append("1 / b.v > 0")
    conds = keys + extra
    rng.shuffle(conds)
    head = f"MATCH {outer}" + (" WITH a, a.v AS m" if with_m else "")
    m_item = ", m" if with_m else ""

    def query(where):
        if kind == "optional":
            tail = rng_tail
            return f"{head} OPTIONAL MATCH {pattern} WHERE {where} {tail}"
        if kind == "comma":
            return f"{head} MATCH {pattern} WHERE {where} RETURN a.i AS ai, b.i AS bi{m_item}"
        if kind == "comprehension":
            return f"{head} RETURN a.i AS ai, [{pattern} WHERE {where} | {rng_item}] AS l{m_item}"
        if kind.startswith("call"):
            return f"{head} CALL {{ WITH a{m_item} MATCH {pattern} WHERE {where} {rng_body} }} RETURN a.i AS ai, x"
        neg = "NOT " if kind == "not exists" else ""
        return f"{head} WHERE {neg}EXISTS {{ MATCH {pattern} WHERE {where} }} RETURN a.i AS ai{m_item}"

    rng_tail = rng.choice([f"RETURN a.i AS ai, b.i AS bi{m_item}",
                           "RETURN a.i AS ai, b.i AS bi LIMIT 3",
                           "RETURN a.i AS ai, count(b) AS n",
                           "RETURN count(b) AS n, count(*) AS rows",
                           "WITH a, b WHERE b IS NULL OR b.v <> 2 RETURN a.i AS ai, b.i AS bi"])
    rng_item = rng.choice(["b.i", "b.k", "[b.i, b.k]"])
    rng_body = rng.choice(
        ["RETURN b.i AS x", "RETURN b.k AS x ORDER BY b.i DESC LIMIT 2", "RETURN DISTINCT b.v AS x"]
        if kind == "call rows" else
        ["RETURN count(b) AS x", "RETURN collect(b.k) AS x", "RETURN [sum(b.v), min(b.k), max(b.j)] AS x",
         "RETURN b.v AS v, collect(b.i) AS x"])
    operator = {"optional": "OptionalHashJoin", "exists": "HashSemiJoin",
                "not exists": "AntiHashSemiJoin", "comma": "HashJoin"}.get(kind, "HashJoin")
    return query(" AND ".join(conds)), query(" AND ".join(conds + [TWIN])), operator, kind


def outcome(client, query):
    try:
        result = client.cypher(query)
    except RuntimeError as e:
        assert FAILS in str(e), f"{query}: {e}"
        return FAILS
    # By repr: rows may hold lists, whose order counts.
    return Counter(repr(tuple(r[c] for c in result.columns)) for r in result.rows())


def agrees(got, expected, limit):
    """Equal outcomes; with a LIMIT and no order, any `limit` of the rows."""
    if limit is None or FAILS in (got, expected):
        return got == expected
    return got.total() == min(limit, expected.total()) and not got - expected


def test_value_joins_match_the_per_row_apply(monkeypatch):
    failures = []
    joined = failed = 0
    seeds = 90
    for seed in range(seeds):
        rng = random.Random(5200 + seed)
        client = Client(f"memory://value-join-{seed}")
        plain = Client(f"memory://value-join-plain-{seed}")
        indexed = build(rng, client, plain)
        for _ in range(12):
            query, twin, operator, kind = gen_query(rng)
            if kind == "comma":
                # A plain MATCH: the store without the index is the reference.
                for name in EXECUTORS:
                    set_executor(monkeypatch, name)
                    got, expected = outcome(client, query), outcome(plain, query)
                    if not agrees(got, expected, None):
                        failures.append(f"[{name}] {query}\n  got      {got}\n  expected {expected}")
                continue
            limit = 3 if query.endswith("LIMIT 3") else None
            if limit:
                twin = twin.removesuffix(" LIMIT 3")
            plan = client.cypher("EXPLAIN " + query).rows()[0]["plan"]
            twin_plan = client.cypher("EXPLAIN " + twin).rows()[0]["plan"]
            assert "HashJoin" not in twin_plan, twin_plan
            per_row = any(op in plan for op in ("CrossProduct", "NodeByPropertyValue", "SemiApply", "OptionalApply"))
            joined += operator in plan.split() and not per_row
            assert operator in plan.split() or "1 / b.v" in query or indexed, plan
            for name in EXECUTORS:
                set_executor(monkeypatch, name)
                got, expected = outcome(client, query), outcome(client, twin)
                failed += expected == FAILS
                if not agrees(got, expected, limit):
                    failures.append(f"[{name}] {query}\n  got      {got}\n  expected {expected}")
    assert not failures, "\n".join(failures[:5])
    # Most queries were joined by hash, and some failed in both forms.
    assert joined > seeds * 12 * 0.5
    assert failed > 0


@pytest.mark.parametrize("executor", EXECUTORS)
def test_joined_lists_keep_the_order_of_index_lookups(executor, monkeypatch):
    # A few outer rows keep their lookups per row; many probe a built scan
    # of :B. Equal keys of both kinds, some flushed: the lists agree.
    set_executor(monkeypatch, executor)
    c = Client(f"memory://value-join-order-{executor}")
    c.cypher("CREATE INDEX FOR (n:B) ON (n.k)")
    for i, k in enumerate([1.0, 1, 2, 1.0, 1, 1, 2.0, 1]):
        c.cypher("CREATE (:B {i: $i, k: $k})", {"i": i, "k": k})
        if i == 3:
            c.flush()
    c.cypher("UNWIND range(100, 2100) AS i CREATE (:B {i: i, k: 'x'})")
    c.cypher("UNWIND range(1, 300) AS i CREATE (:A {i: i, k: i % 3})")
    c.cypher("UNWIND [2.0, 1.0] AS k CREATE (:A {i: 0, k: k})")
    expected = {0: "[]", 1: "[0, 1, 3, 4, 5, 7]", 2: "[2, 6]"}
    for where, operator in (("WHERE a.i = 0", "NodeByPropertyValue"), ("", "HashJoin")):
        for query in (f"MATCH (a:A) {where} RETURN a.k AS k, [(b:B) WHERE b.k = a.k | b.i] AS l",
                      f"MATCH (a:A) {where} CALL {{ WITH a MATCH (b:B) WHERE b.k = a.k RETURN collect(b.i) AS l }} "
                      "RETURN a.k AS k, l"):
            assert operator in c.cypher("EXPLAIN " + query).rows()[0]["plan"], query
            rows = c.cypher(query).rows()
            assert {repr(r["l"]) for r in rows if r["k"] == 1} == {expected[1]}
            assert all(repr(r["l"]) == expected[r["k"]] for r in rows), query


@pytest.mark.parametrize("executor", EXECUTORS)
def test_value_join_under_a_write(executor, monkeypatch):
    # The write executor runs the join: each :A gets its count of equal :B.
    set_executor(monkeypatch, executor)
    c = Client(f"memory://value-join-write-{executor}")
    for label, nodes in (("A", A_NODES), ("B", B_NODES)):
        c.cypher(f"UNWIND $rows AS r CREATE (n:{label}) SET n = r",
                 {"rows": [{"i": i, "k": k, "j": j} for i, k, j in nodes]})
    query = ("MATCH (a:A) OPTIONAL MATCH (b:B) WHERE b.k = a.k WITH a, count(b) AS n SET a.n = n "
             "RETURN a.i AS a, n")
    assert "OptionalHashJoin" in c.cypher("EXPLAIN " + query).rows()[0]["plan"]
    expected = {(1, 3), (2, 3), (3, 1), (4, 0), (5, 1), (6, 0), (7, 0)}
    assert {(r["a"], r["n"]) for r in c.cypher(query).rows()} == expected
    assert {(r["a"], r["n"]) for r in c.cypher("MATCH (a:A) RETURN a.i AS a, a.n AS n").rows()} == expected


@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("query", [
    "MATCH (a:A) CALL { WITH a MATCH (b:B) WHERE b.k = a.k RETURN count(b) AS n } SET a.n = n RETURN a.i AS a, n",
    "MATCH (a:A) WITH a, [(b:B) WHERE b.k = a.k | b.i] AS l SET a.n = size(l) RETURN a.i AS a, size(l) AS n",
])
def test_subquery_value_join_under_a_write(executor, query, monkeypatch):
    set_executor(monkeypatch, executor)
    c = Client(f"memory://value-join-write-sub-{executor}-{len(query)}")
    for label, nodes in (("A", A_NODES), ("B", B_NODES)):
        c.cypher(f"UNWIND $rows AS r CREATE (n:{label}) SET n = r",
                 {"rows": [{"i": i, "k": k, "j": j} for i, k, j in nodes]})
    assert "HashJoin [" in c.cypher("EXPLAIN " + query).rows()[0]["plan"]
    expected = {(1, 3), (2, 3), (3, 1), (4, 0), (5, 1), (6, 0), (7, 0)}
    assert {(r["a"], r["n"]) for r in c.cypher(query).rows()} == expected
    assert {(r["a"], r["n"]) for r in c.cypher("MATCH (a:A) RETURN a.i AS a, a.n AS n").rows()} == expected
