"""openCypher's answers through client.cypher for clause semantics: ORDER BY
after aggregation, WITH ... WHERE, pattern predicates, null targets of SET,
REMOVE and DELETE, reserved words as names, UNION columns, bindings used as
nodes and the columns of RETURN *. One table of (query, parameters,
expected rows or error) run by one driver on every executor, over one small
graph committed and the same graph flushed to SSTs."""
import subprocess
import sys

import pytest

from korvel import Client

from cypher_table import EXECUTORS, GRAPH, Ordered, as_tuples, check, graph, set_executor

NAME = "conformance-clauses"

LOWER = ValueError
RUN = RuntimeError
# A name the projection's DISTINCT or aggregation did not keep.
NOT_IN_SCOPE = (LOWER, r"^Cypher lower error: BindingNotFound: UndefinedVariable: binding `\w+` is "
                       r"not in scope after DISTINCT or aggregation")

# (query, parameters, expected): rows as tuples in column order, compared as
# a multiset unless Ordered, or (exception class, message pattern).
CASES = [
    # ORDER BY after aggregation reads a projected aggregate by expression or
    # alias and a grouping expression by its column; another aggregate is
    # computed alongside; a name aggregation drops is out of scope.
    ("MATCH (n)--(m) RETURN n.name AS name, count(*) ORDER BY count(*) DESC, name", None,
     Ordered([("b", 2), ("a", 1), ("c", 1)])),
    ("MATCH (n)--(m) RETURN n.name, COUNT(*) AS c ORDER BY c DESC, n.name DESC", None,
     Ordered([("b", 2), ("c", 1), ("a", 1)])),
    ("MATCH (n)--(m) RETURN n.name AS name, count(*) AS c ORDER BY max(m.name) DESC, name",
     None, Ordered([("b", 2), ("a", 1), ("c", 1)])),
    ("MATCH (n)--(m) RETURN n.name AS name, count(*) AS c ORDER BY c * 10 + size(n.name) DESC",
     None, Ordered([("b", 2), ("a", 1), ("c", 1)])),
    ("MATCH (n)--(m) RETURN count(*) AS c ORDER BY n.name", None, NOT_IN_SCOPE),
    ("MATCH (n)--(m) RETURN n.name AS k, count(*) AS c ORDER BY m.name + count(*)", None,
     NOT_IN_SCOPE),
    # The WHERE of a WITH that neither aggregates nor de-duplicates also sees
    # the names before it; it filters after ORDER BY, SKIP and LIMIT.
    ("MATCH (a) OPTIONAL MATCH (a)-[r:KNOWS]->(c) WITH c WHERE r IS NULL RETURN c", None,
     [(None,), (None,)]),
    ("MATCH (a:A) OPTIONAL MATCH (a)-[r:KNOWS]->(c) WITH c WHERE r IS NULL RETURN c", None, []),
    ("MATCH (a) WITH a.name AS n WHERE a.name > 'a' RETURN n", None, [("b",), ("c",)]),
    ("MATCH (a) WITH a.name AS a WHERE a > 'a' RETURN a", None, [("b",), ("c",)]),
    ("MATCH (a)-[r]->(b) WITH a.name AS n ORDER BY n LIMIT 1 WHERE r.w IS NULL RETURN n", None,
     []),
    ("MATCH (a)-[r]->(b) WITH a.name AS n ORDER BY n DESC LIMIT 1 WHERE r.w IS NULL RETURN n",
     None, [("b",)]),
    ("MATCH (a) WITH count(*) AS c WHERE a.name = 'a' RETURN c", None, NOT_IN_SCOPE),
    # After DISTINCT a repeated projected expression reads its column.
    ("MATCH (a) WITH DISTINCT a.name AS n WHERE a.name = 'a' RETURN n", None, [("a",)]),
    ("MATCH (a) WITH DISTINCT a.name AS n WHERE a.x = 'a' RETURN n", None, NOT_IN_SCOPE),
    # ... but not when its names are columns: a column named as the name it
    # replaces is the new value, in WHERE and in ORDER BY.
    ("UNWIND [2, 3] AS x WITH DISTINCT -x AS x WHERE -x <= 2 RETURN x", None, [(-2,)]),
    ("UNWIND [2, 3] AS x WITH -x AS x, count(*) AS c WHERE -x = 3 RETURN x", None, [(-3,)]),
    ("UNWIND [2, 3] AS x WITH DISTINCT -x AS x ORDER BY -x LIMIT 1 RETURN x", None,
     Ordered([(-2,)])),
    ("UNWIND [2, 3] AS x RETURN DISTINCT -x AS x ORDER BY -x LIMIT 1", None, Ordered([(-2,)])),
    ("UNWIND [2, 3] AS x RETURN -x AS x, count(*) AS c ORDER BY -x", None,
     Ordered([(-2, 1), (-3, 1)])),
    ("UNWIND [2, 3] AS x WITH -x AS x, count(*) AS c ORDER BY -x LIMIT 1 RETURN x", None,
     Ordered([(-2,)])),
    # An alias means its item anywhere in a sort key: inside CASE, indexing
    # and comprehensions too (a comprehension's own variable still wins).
    ("UNWIND [1, 2, 3] AS k WITH k AS n ORDER BY CASE WHEN n > 1 THEN 0 ELSE 1 END, n LIMIT 2 "
     "RETURN n", None, Ordered([(2,), (3,)])),
    ("UNWIND [1, 2, 3] AS k WITH -k AS k ORDER BY CASE WHEN k < -1 THEN 0 ELSE 1 END, k DESC "
     "RETURN k", None, Ordered([(-2,), (-3,), (-1,)])),
    ("UNWIND [1, 2, 3] AS k RETURN k AS x ORDER BY [x, -x][1]", None, Ordered([(3,), (2,), (1,)])),
    ("UNWIND [1, 2, 3] AS k RETURN k AS x ORDER BY [x IN [5] | x] , x DESC", None,
     Ordered([(3,), (2,), (1,)])),
    # Inside an item beside an aggregate the old x is meant: the grouping
    # column stands for it.
    ("UNWIND [2, 3] AS x RETURN -x AS x, count(*) * 10 + -x AS c", None, [(-2, 8), (-3, 7)]),
    ("MATCH (n)--(m) WITH n, count(*) AS c ORDER BY n.name DESC RETURN n.name AS n, c", None,
     Ordered([("c", 1), ("b", 2), ("a", 1)])),
    # Pattern predicates with bound ends, anywhere an expression stands.
    ("MATCH (a:A), (b:B) WHERE (a)-->(b) RETURN a.name AS a", None, [("a",)]),
    ("MATCH (a:A), (c:C) WHERE (a)-->(c) RETURN a.name AS a", None, []),
    ("MATCH (a:A), (c:C) WHERE NOT (a)-->(c) RETURN a.name AS a", None, [("a",)]),
    ("MATCH (a), (b) WHERE (a)-[:KNOWS]->(b) OR b.name = 'a' RETURN a.name AS a, b.name AS b",
     None, [("a", "b"), ("a", "a"), ("b", "a"), ("c", "a")]),
    ("MATCH (a) WHERE NOT ((a)-->() AND (a)<--()) RETURN a.name AS a", None, [("a",), ("c",)]),
    ("MATCH (a) RETURN a.name AS a, (a)-->() AS out, exists((a)<--()) AS inward", None,
     [("a", True, False), ("b", True, True), ("c", False, True)]),
    ("MATCH (a) WHERE exists((a)-[:FRIEND]->()) RETURN a.name AS a", None, [("b",)]),
    ("MATCH (x) WHERE (:A)-->(x) RETURN x.name AS x", None, [("b",)]),
    ("MATCH (x), (y) WHERE EXISTS { MATCH (x)-->(z) WHERE z.name = y.name } "
     "RETURN x.name AS x, y.name AS y", None, [("a", "b"), ("b", "c")]),
    ("MATCH (x), (y) WHERE x.name = 'a' OR EXISTS { (x)-->(y) } RETURN x.name AS x, y.name AS y",
     None, [("a", "a"), ("a", "b"), ("a", "c"), ("b", "c")]),
    ("MATCH (a) RETURN a.name AS a, [(a)-->(b) WHERE (b)-->() | b.name] AS l", None,
     [("a", ["b"]), ("b", []), ("c", [])]),
    ("MATCH (a:A), (c:C) RETURN [(a)-->(b) WHERE (b)-->(c) | b.name + c.name] AS l", None,
     [(["bc"],)]),
    ("MATCH (a) WITH a, (a)-->() AS out WHERE out RETURN a.name AS a", None, [("a",), ("b",)]),
    ("MATCH (a) RETURN count(*) AS n, (a)-->() AS out", None, [(2, True), (1, False)]),
    ("MATCH (a) UNWIND [true, (a)<--()] AS x WITH a, x WHERE NOT x RETURN a.name AS a", None,
     [("a",)]),
    ("MATCH (a) RETURN a.name AS a ORDER BY (a)-[:FRIEND]->() DESC, a.name", None,
     Ordered([("b",), ("a",), ("c",)])),
    ("MATCH (a) WHERE any(x IN [a] WHERE (x)-->()) RETURN a", None,
     (LOWER, r"^Cypher lower error: UnsupportedFeature: a pattern predicate cannot read the "
             r"variable `x` of an enclosing list comprehension or quantifier")),
    # Reserved words are names where only a key, label or type can stand.
    ("RETURN {in: 1, null: 2, end: 3}.end AS x", None, [(3,)]),
    ("MATCH (e:A) RETURN e.end AS x, e.order AS y", None, [(None, None)]),
    ("WITH {tag: {in: ['a']}} AS m RETURN m.tag.in AS x", None, [(["a"],)]),
    ("MATCH ()-[r:IN]->() RETURN r", None, []),
    ("MATCH (n:End) RETURN n", None, []),
    ("RETURN 1 AS end", None, (LOWER, r"^Cypher parse error \[ReservedKeyword\]: `END`")),
    ("MATCH (order) RETURN 1 AS x", None, (LOWER, r"^Cypher parse error \[ReservedKeyword\]")),
    # UNION branches return the same columns, in any order.
    ("RETURN 1 AS a UNION RETURN 2 AS b", None,
     (LOWER, r"^Cypher lower error: InvalidUnion: all UNION branches must return the same "
             r"column names")),
    ("MATCH (n:A) RETURN n.name AS x, 1 AS y UNION ALL MATCH (n:B) RETURN 2 AS y, n.name AS x",
     None, [("a", 1), ("b", 2)]),
    # A binding used as a node must be one: refused before running when the
    # plan knows its kind, else when a row shows it.
    ("WITH 123 AS n MATCH (n) RETURN n", None,
     (LOWER, r"^Cypher lower error: InvalidPattern: VariableTypeConflict: `n` is bound to a value")),
    ("WITH 'x' AS n MATCH (n:A) RETURN n", None,
     (LOWER, r"^Cypher lower error: InvalidPattern: VariableTypeConflict: `n` is bound to a value")),
    ("UNWIND [123] AS n MATCH (n) RETURN n", None,
     (RUN, r"^Cypher execution error: EvalError: a pattern node is bound to INTEGER, not a node")),
    ("UNWIND ['x'] AS n MATCH (n:A) RETURN n", None,
     (RUN, r"^Cypher execution error: EvalError: a pattern node is bound to STRING, not a node")),
    ("UNWIND [1] AS n MATCH (n)-->(m) RETURN m", None,
     (RUN, r"^Cypher execution error: runtime: Expand source `n` is not a Node")),
    ("WITH 1 AS m MATCH (n)-->(m) RETURN n", None,
     (LOWER, r"^Cypher lower error: InvalidPattern: VariableTypeConflict: `m`")),
    ("UNWIND [1] AS m MATCH (n)-->(m) RETURN n", None,
     (RUN, r"^Cypher execution error: runtime: Expand back-reference target `m` is not a Node")),
    ("WITH $p AS n MATCH (n) RETURN n", {"p": [1]},
     (RUN, r"a pattern node is bound to LIST, not a node")),
    ("OPTIONAL MATCH (x:Nope) WITH x MATCH (x) RETURN x", None, []),
    ("MATCH (n:A) WITH n AS m MATCH (m) RETURN m.name AS x", None, [("a",)]),
]


@pytest.mark.parametrize("flushed", [False, True], ids=["committed", "flushed"])
@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("query, params, expected", CASES, ids=[c[0] for c in CASES])
def test_cases(query, params, expected, executor, flushed, monkeypatch):
    set_executor(monkeypatch, executor)
    check(graph(NAME, flushed), query, params, expected)


# --- result columns -------------------------------------------------------------

@pytest.mark.parametrize("query, columns", [
    # Generated names never reach the columns; `*` lists the named ones
    # alphabetically.
    ("MATCH p = (a:A)-[r]->(b) RETURN *", ["a", "b", "p", "r"]),
    ("MATCH p = (a:A)-->() RETURN *", ["a", "p"]),
    ("MATCH (z:A), (a:B) WITH * RETURN *", ["a", "z"]),
    ("MATCH (a:A) RETURN [(a)-->(b) | b.name]", ["[(a)-->(b) | b.name]"]),
    ("MATCH (a:A) RETURN a.name AS n, (a)-->()", ["n", "exists((a)-->())"]),
    # An unaliased item is named by korvel's text of it, not the query's.
    ("MATCH (a:A) RETURN coUnt( dIstInct a ), a.name+'x', a.name IS  null",
     ["coUnt(DISTINCT a)", "(a.name + 'x')", "(a.name IS NULL)"]),
    # A UNION keeps its first branch's order, with or without rows.
    ("RETURN 2 AS b, 1 AS a UNION RETURN 3 AS a, 4 AS b", ["b", "a"]),
    ("MATCH (n:Nope) RETURN n AS y, n AS x UNION MATCH (m:Nope) RETURN m AS x, m AS y", ["y", "x"]),
])
def test_columns(query, columns):
    assert graph(NAME, False).cypher(query).columns == columns


# --- writes -----------------------------------------------------------------------

SHAPE = ("MATCH (n) OPTIONAL MATCH (n)-[r]->(m) "
         "RETURN labels(n) AS l, properties(n) AS p, type(r) AS t, properties(r) AS rp, "
         "m.name AS m")


def snapshot(client):
    return sorted(map(repr, as_tuples(client.cypher(SHAPE))))


@pytest.mark.parametrize("flushed", [False, True], ids=["committed", "flushed"])
@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("query", [
    "OPTIONAL MATCH (x:Nope) SET x.a = 1",
    "OPTIONAL MATCH (x:Nope) SET x:L",
    "OPTIONAL MATCH (x:Nope) SET x += {a: 1}",
    "OPTIONAL MATCH (x:Nope) SET x = {a: 1}",
    "OPTIONAL MATCH (x:Nope) REMOVE x.name",
    "OPTIONAL MATCH (x:Nope) REMOVE x:A",
    "OPTIONAL MATCH (x:Nope) DELETE x",
    "OPTIONAL MATCH (x:Nope) DETACH DELETE x",
    "MATCH (a:A) OPTIONAL MATCH (a)-[r:NOPE]->(b) SET r.w = 2, b.name = 'z' REMOVE b.name, r.w",
    "MATCH (a:A) OPTIONAL MATCH (a)<--(b) SET b:L, b += {x: 1} REMOVE b:A DETACH DELETE b",
])
def test_null_targets_are_left_alone(query, executor, flushed, monkeypatch):
    set_executor(monkeypatch, executor)
    c = Client("memory://null-targets")
    c.cypher(GRAPH)
    if flushed:
        c.flush()
    before = snapshot(c)
    c.cypher(query)
    assert snapshot(c) == before
    assert as_tuples(c.cypher(query + " RETURN 1 AS done")) == [(1,)]
    assert snapshot(c) == before


@pytest.mark.parametrize("flushed", [False, True], ids=["committed", "flushed"])
@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("query, expected", [
    # A pattern predicate after a write sees the node as the write left it.
    ("MATCH (a:A) REMOVE a:A WITH a WHERE (a)-->() RETURN a.name AS a", [("a",)]),
    # FOREACH leaves its changes in the rows after it.
    ("MATCH (a:A) FOREACH (i IN [1, 2] | SET a.k = i) RETURN a.k AS k", [(2,)]),
    # A row sees the writes of the rows before it, also to a node it did not
    # write.
    ("MATCH (a:A), (b) SET b.k = 1 RETURN a.k AS k, b.name AS b",
     [(1, "a"), (1, "b"), (1, "c")]),
    # A write reads a node another row changed before it, not its binding's
    # old copy: each x takes the count the earlier rows left on a.
    ("MATCH (a:A), (x) WITH a, x ORDER BY x.name "
     "SET x.seq = a.n, a.n = coalesce(a.n, 0) + 1 RETURN x.name AS x, x.seq AS s",
     [("a", None), ("b", 1), ("c", 2)]),
    # A later write clause reads what the whole earlier clause wrote, and
    # an earlier one nothing of a later one.
    ("MATCH (a:A), (x) CREATE (x)-[:SEEN {at: a.n}]->(:L) SET a.n = coalesce(a.n, 0) + 1 "
     "WITH x MATCH (x)-[s:SEEN]->() RETURN s.at AS at", [(None,), (None,), (None,)]),
    ("MATCH (a:A), (x) SET a.n = coalesce(a.n, 0) + 1 "
     "CREATE (x)-[:SEEN {at: a.n}]->(:L) WITH x MATCH (x)-[s:SEEN]->() RETURN s.at AS at",
     [(3,), (3,), (3,)]),
    ("MATCH (a:A), (x) WITH a, x ORDER BY x.name SET a.n = coalesce(a.n, 0) + 1 "
     "FOREACH (i IN range(1, a.n) | SET x.m = i) RETURN x.name AS x, x.m AS m",
     [("a", 3), ("b", 3), ("c", 3)]),
    # A CREATE of a relationship or node the statement changed before
    # replaces what the rows show of it.
    ("MATCH (a:A)-[r:KNOWS]->(b) SET r.w = 5 CREATE (a)-[s:KNOWS {w: 7}]->(b) "
     "RETURN r.w AS r, s.w AS s", [(7, 7)]),
    ("MATCH (a:A) SET a.v = 1 DETACH DELETE a CREATE (m:M {_id: id(a), name: 'm'}) "
     "RETURN labels(m) AS l, m.name AS n, m.v AS v", [(["M"], "m", None)]),
])
def test_reads_after_writes(query, expected, executor, flushed, monkeypatch):
    set_executor(monkeypatch, executor)
    c = Client("memory://reads-after-writes")
    c.cypher(GRAPH)
    if flushed:
        c.flush()
    check(c, query, None, expected)


@pytest.mark.parametrize("executor", EXECUTORS)
def test_writes_with_pattern_predicates_and_reserved_names(executor, monkeypatch):
    set_executor(monkeypatch, executor)
    c = Client("memory://reserved-names")
    c.cypher("CREATE (:End {order: 1})-[:IN {end: 2}]->(:Case {null: 3})")
    c.flush()
    c.cypher("MATCH (a:End) SET a.end = a.order + 1, a:Order REMOVE a.order")
    rows = c.cypher("MATCH (a:Order:End)-[r:IN]->(b:Case) "
                    "RETURN a.end AS e, a.order AS o, r.end AS r, b.null AS n").rows()
    assert rows == [{"e": 2, "o": None, "r": 2, "n": 3}]
    c.cypher("MATCH (n) SET n.linked = (n)-[:IN]->() OR exists((n)<-[:IN]-())")
    c.cypher("MATCH (x) SET x.alone = NOT (x)--()")
    assert sorted(as_tuples(c.cypher("MATCH (n) RETURN labels(n) AS l, n.linked AS k, "
                                     "n.alone AS a"))) == [
        (["Case"], True, False), (["End", "Order"], True, False)]


def test_pattern_predicate_in_a_fresh_interpreter():
    # The hoisted sub-plans run and tear down outside pytest's process too.
    code = (
        "from korvel import Client\n"
        f"c = Client('memory://fresh')\nc.cypher({GRAPH!r})\n"
        "r = c.cypher(\"MATCH (a) RETURN a.name AS a, (a)-->() OR a.name = 'c' AS x "
        "ORDER BY a\")\n"
        "print(r.rows())\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == ("[{'a': 'a', 'x': True}, {'a': 'b', 'x': True}, "
                                  "{'a': 'c', 'x': True}]")
