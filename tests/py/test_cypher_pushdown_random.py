"""Random WHERE predicates on a node property of mixed kinds (integers beside
equal floats, -0.0, NaN, integers past 2^53, texts, booleans, lists, null),
through a label scan, a range index and a unique constraint, committed and
flushed: each answers what the same predicate answers when it reads the
property through a list subscript, which no scan, index or lookup takes."""
import random

import pytest

from cypher_table import EXECUTORS, set_executor
from korvel import Client

VALUES = [1, 1.0, 2, 2.5, -1, 0, -0.0, "a", "b", "ab", "", True, False, None, [1], [1, 2],
          float("nan"), float("inf"), 2**53 + 1, 2**53, float(2**53)]
LITERALS = ["1", "1.0", "2", "2.5", "0", "-0.0", "'a'", "'ab'", "''", "true", "false", "null",
            "[1]", "9007199254740992.0", "9007199254740992", "9007199254740993", "-1", "1e308"]
LISTS = ["['a', 1]", "[1.0]", "[]", "['a', null]", "[true, 2.5]", "[9007199254740992.0]"]


def atoms():
    out = []
    for op in ["=", "<>", "<", "<=", ">", ">="]:
        for lit in LITERALS:
            out += [f"n.x {op} {lit}", f"{lit} {op} n.x"]
    out += [f"n.x IN {lit}" for lit in LISTS]
    out += ["n.x IS NULL", "n.x IS NOT NULL", "n.x STARTS WITH 'a'", "n.x ENDS WITH 'b'",
            "n.x CONTAINS 'b'"]
    return out


def predicates(rng, count):
    base = atoms()
    out = list(base)
    for _ in range(count):
        a, b = rng.sample(base, 2)
        out.append(rng.choice([f"{a} AND {b}", f"{a} OR {b}", f"NOT ({a})",
                               f"NOT ({a}) AND {b}", f"{a} XOR {b}"]))
    return out


SETUPS = {
    "scan": [],
    "index": ["CREATE INDEX FOR (n:P) ON (n.x)"],
    "unique": ["CREATE CONSTRAINT FOR (p:P) REQUIRE p.x IS UNIQUE"],
}


@pytest.mark.parametrize("flushed", [False, True], ids=["committed", "flushed"])
@pytest.mark.parametrize("setup", SETUPS)
@pytest.mark.parametrize("executor", EXECUTORS)
def test_pushed_down_predicates_answer_as_evaluated(executor, setup, flushed, monkeypatch):
    set_executor(monkeypatch, executor)
    c = Client(f"memory://pushdown-{setup}-{int(flushed)}")
    for statement in SETUPS[setup]:
        c.cypher(statement)
    for k, v in enumerate(VALUES):
        c.cypher("CREATE (:P {k: $k, x: $x})", {"k": k, "x": v})
    c.cypher("CREATE (:P {k: 99}), (:Q {k: 98, x: 1})")
    if flushed:
        c.flush()
    for p in predicates(random.Random(7), 200):
        pushed = f"MATCH (n:P) WHERE {p} RETURN n.k AS k"
        evaluated = f"MATCH (n:P) WHERE {p.replace('n.x', '[n.x][0]')} RETURN n.k AS k"
        got = sorted(r["k"] for r in c.cypher(pushed).rows())
        assert got == sorted(r["k"] for r in c.cypher(evaluated).rows()), pushed


# Tests that can fail stay on the rows the query as written gives them: node
# 9 (v = 0) has no relationship, so no row of a hop, join or EXISTS reaches
# a test on it, while every row of an OPTIONAL MATCH and of a WHERE before
# the test does.
FAILING_TESTS = [
    ("MATCH (a:P)-[:R]->(b) WHERE 1 / a.v > 0 RETURN a.k, b.k", [(0, 1)]),
    ("MATCH (a:P)-[:R]->(b) WITH a, count(*) AS n WHERE 1 / a.v > 0 RETURN a.k, n", [(0, 1)]),
    ("MATCH (a:P)-[:R]->(b) WITH DISTINCT a WHERE 1 / a.v > 0 RETURN a.k", [(0,)]),
    ("MATCH (a:P), (n:Nope) WHERE 1 / a.v > 0 RETURN a.k", []),
    ("MATCH (a:P), (b:P) WHERE a.k = b.v + 100 WITH a, b WHERE 1 / a.v > 0 RETURN a.k", []),
    ("MATCH (a:P) WHERE (a)-[:R]->() WITH a WHERE 1 / a.v > 0 RETURN a.k", [(0,)]),
    ("MATCH (a:P) WHERE EXISTS { (a)-[:R]->() } WITH a WHERE 1 / a.v > 0 RETURN a.k LIMIT 3", [(0,)]),
    ("MATCH (a:P) WITH a WHERE a.k < 2 WITH a WHERE 1 / a.v > 0 RETURN a.k", [(0,), (1,)]),
    ("WITH 0 AS z UNWIND [] AS x WITH z, x WHERE 1 / z > 0 RETURN z", []),
    ("MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b) WITH a, b WHERE 1 / a.v > 0 RETURN a.k", "division by zero"),
    ("MATCH (a:P) WHERE 1 / a.v > 0 WITH a WHERE a.k = 0 RETURN a.k", "division by zero"),
]


@pytest.mark.parametrize("query,expected", FAILING_TESTS)
def test_pushdown_keeps_tests_that_can_fail_on_their_rows(query, expected, monkeypatch):
    c = Client("memory://pushdown-failing")
    c.cypher("CREATE (:P {k: 0, v: 1})-[:R]->(:P {k: 1, v: 1}), (:P {k: 9, v: 0})")
    for executor in EXECUTORS:
        set_executor(monkeypatch, executor)
        if isinstance(expected, str):
            with pytest.raises(RuntimeError, match=expected):
                c.cypher(query).rows()
        else:
            got = sorted(tuple(r.values()) for r in c.cypher(query).rows())
            assert got == expected, (executor, query)
