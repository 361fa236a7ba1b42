"""openCypher's answers through client.cypher: one table of (query,
parameters, expected rows or error) run by one driver on every executor,
over one small graph committed and the same graph flushed to SSTs."""
import pytest

from korvel import Client

from cypher_table import EXECUTORS, GRAPH, Ordered, as_tuples, check, graph, set_executor

NAME = "conformance"

MAX = 9223372036854775807
OVERFLOW = (RuntimeError, r"^Cypher execution error: .*integer overflow")


def error(exc, pattern):
    return (exc, pattern)


# (query, parameters, expected): rows as tuples in column order, compared as
# a multiset, or (exception class, message pattern).
CASES = [
    # Integer arithmetic out of range fails; it never wraps to the other sign.
    ("RETURN 9223372036854775807 + 1 AS x", None, OVERFLOW),
    ("RETURN 9223372036854775807 * 2 AS x", None, OVERFLOW),
    ("RETURN -9223372036854775807 - 2 AS x", None, OVERFLOW),
    ("RETURN -(-9223372036854775807 - 1) AS x", None, OVERFLOW),
    ("RETURN abs(-9223372036854775807 - 1) AS x", None, OVERFLOW),
    ("RETURN (-9223372036854775807 - 1) / -1 AS x", None, OVERFLOW),
    ("RETURN $big + 1 AS x", {"big": MAX}, OVERFLOW),
    ("RETURN (-9223372036854775807 - 1) % -1 AS x", None, [(0,)]),
    ("RETURN 9223372036854775806 + 1 AS x, -9223372036854775807 - 1 AS y", None,
     [(MAX, -MAX - 1)]),
    ("RETURN 9223372036854775807 + 1.0 AS x", None, [(9.223372036854776e18,)]),
    ("UNWIND [9223372036854775807, 1] AS x RETURN sum(x) AS s", None, OVERFLOW),
    ("UNWIND [-9223372036854775807, -2] AS x RETURN sum(x) AS s", None, OVERFLOW),
    # The total is exact whatever the order of the rows.
    ("UNWIND [9223372036854775807, 1, -1] AS x RETURN sum(x) AS s", None, [(MAX,)]),
    ("UNWIND [9223372036854775807, 9223372036854775807] AS x RETURN avg(x) AS a", None,
     [(9.223372036854776e18,)]),
    # Over the graph's rows, grouped or not, through the aggregate paths.
    ("MATCH (n) RETURN sum(9223372036854775807) AS s", None, OVERFLOW),
    ("MATCH (a)-[r]->(b) RETURN sum(9223372036854775807) AS s", None, OVERFLOW),
    ("MATCH (a)-[r]->(b) RETURN a.name AS a, sum(9223372036854775807) AS s", None,
     [("a", MAX), ("b", MAX)]),
    # The remainder takes the dividend's sign, as the float one does.
    ("RETURN -7 % 3 AS a, 7 % -3 AS b, -7 % -3 AS c, 7 % 3 AS d", None, [(-1, 1, -1, 1)]),
    ("RETURN -7.5 % 2 AS a, -7 % 2.0 AS b", None, [(-1.5, -1.0)]),
    # A text subscript reads a property of a node, a relationship or a map.
    ("MATCH (a:A) RETURN a['name'] AS x", None, [("a",)]),
    ("MATCH (a:A) RETURN a[$key] AS x", {"key": "name"}, [("a",)]),
    ("MATCH (a:A)-[r]->(b) RETURN r['w'] AS w, b[$key] AS x", {"key": "name"}, [(1, "b")]),
    ("MATCH ()-[r:FRIEND]->() RETURN r['w'] AS w", None, [(None,)]),
    ("MATCH (a:A) RETURN a['nope'] AS x, a[$nothing] AS y", {"nothing": None}, [(None, None)]),
    ("MATCH (n) WHERE n['name'] = 'b' RETURN n.name AS x", None, [("b",)]),
    ("MATCH (a)-[r]->(b) RETURN a.name AS a, collect(b[$key]) AS l", {"key": "name"},
     [("a", ["b"]), ("b", ["c"])]),
    ("MATCH (n) WHERE n[$key] > 'a' RETURN n.name AS x", {"key": "name"}, [("b",), ("c",)]),
    ("WITH {name: 'm'} AS m RETURN m['name'] AS x, m[$key] AS y", {"key": "name"}, [("m", "m")]),
    # A non-text key gives null, as other type errors of subscripts do.
    ("MATCH (a:A) RETURN a[0] AS x", None, [(None,)]),
    ("WITH {name: 'm'} AS m RETURN m[0] AS x", None, [(None,)]),
    # A label predicate on a relationship tests its type.
    ("MATCH ()-[r]->() RETURN type(r) AS t, r:KNOWS AS k", None,
     [("KNOWS", True), ("FRIEND", False)]),
    ("MATCH (x)-[r]->(y) WHERE r:FRIEND RETURN x.name AS x", None, [("b",)]),
    ("MATCH (x)-[r]->(y) WHERE NOT r:FRIEND RETURN x.name AS x", None, [("a",)]),
    ("MATCH ()-[r]->() RETURN r:KNOWS:FRIEND AS k", None, [(False,), (False,)]),
    ("OPTIONAL MATCH ()-[r:NOPE]->() RETURN r:KNOWS AS k", None, [(None,)]),
    ("MATCH (n) WHERE n:B RETURN n.name AS x", None, [("b",)]),
    # Comparisons chain: a < b < c is a < b AND b < c.
    ("RETURN 1 < 2 < 3 AS a, 1 < 3 < 2 AS b, 3 > 2 > 1 AS c, 1 <= 1 < 2 AS d, 1 = 1 = 1 AS e",
     None, [(True, False, True, True, True)]),
    ("RETURN 2 < 1 < null AS a, 1 < 2 < null AS b, 1 < 2 <> 3 AS c", None, [(False, None, True)]),
    ("MATCH (n) WHERE 'a' < n.name < 'c' RETURN n.name AS x", None, [("b",)]),
    ("MATCH (n) WHERE 'a' <= n.name <= 'b' RETURN n.name AS x", None, [("a",), ("b",)]),
    ("MATCH ()-[r]->() WHERE 0 < r.w < 2 RETURN r.w AS w", None, [(1,)]),
    ("MATCH (n) WHERE 1 < n.x < 3 RETURN n.name AS x", None, []),
    ("UNWIND [1, 2, 3, 4] AS x WITH x WHERE 1 < x < $hi RETURN x", {"hi": 4}, [(2,), (3,)]),
    # Aggregation without grouping keys gives one row, also inside an
    # expression and over no input.
    ("MATCH (n:Nope) RETURN size([x IN collect(n) WHERE x IS NOT NULL]) AS s", None, [(0,)]),
    ("MATCH (n:Nope) RETURN {c: count(n)} AS m", None, [({"c": 0},)]),
    ("MATCH (n:Nope) RETURN count(*) + 1 AS c", None, [(1,)]),
    ("MATCH (n:Nope) RETURN [count(*), max(n.name)] AS l", None, [([0, None],)]),
    ("MATCH (n:Nope) RETURN all(x IN collect(n) WHERE x:A) AS a", None, [(True,)]),
    ("MATCH (n:Nope) WITH {c: count(n)} AS m RETURN m.c AS c", None, [(0,)]),
    ("MATCH (a:Nope)-[r]->(b) RETURN {c: count(r)} AS m", None, [({"c": 0},)]),
    ("MATCH (n) RETURN size([x IN collect(n) WHERE x.name <> 'a']) AS s", None, [(2,)]),
    ("MATCH (n) RETURN [x IN collect(n.name) WHERE x > 'a' | x + '!'] AS l", None,
     [(["b!", "c!"],)]),
    ("MATCH (a)-[r]->(b) RETURN {c: count(r), w: sum(r.w)} AS m", None, [({"c": 2, "w": 1},)]),
    ("MATCH (n) RETURN n.name AS k, {c: count(*)} AS m", None,
     [("a", {"c": 1}), ("b", {"c": 1}), ("c", {"c": 1})]),
    # Every aggregate over UNWIND, scan and expansion inputs, grouped or not.
    # Over no input an aggregation without keys still gives one row, where
    # count and sum are 0, avg, min and max null and collect []; with keys
    # it gives none.
    ("UNWIND [3, 1, null, 2, 1] AS x RETURN count(*) AS n, count(x) AS c, sum(x) AS s, avg(x) AS a, "
     "min(x) AS lo, max(x) AS hi, collect(x) AS l, count(DISTINCT x) AS d, sum(DISTINCT x) AS sd, "
     "avg(DISTINCT x) AS ad, collect(DISTINCT x) AS ld", None,
     [(5, 4, 7, 1.75, 1, 3, [3, 1, 2, 1], 3, 6, 2.0, [3, 1, 2])]),
    ("UNWIND [3, 1, null, 2, 1] AS x RETURN x % 2 AS g, count(*) AS n, count(x) AS c, sum(x) AS s, "
     "avg(x) AS a, min(x) AS lo, max(x) AS hi, collect(x) AS l", None,
     [(1, 3, 3, 5, 5 / 3, 1, 3, [3, 1, 1]), (0, 1, 1, 2, 2.0, 2, 2, [2]),
      (None, 1, 0, 0, None, None, None, [])]),
    ("UNWIND [] AS x RETURN count(*) AS n, count(x) AS c, sum(x) AS s, avg(x) AS a, min(x) AS lo, "
     "max(x) AS hi, collect(x) AS l, count(DISTINCT x) AS d, sum(DISTINCT x) AS sd, "
     "collect(DISTINCT x) AS ld", None, [(0, 0, 0, None, None, None, [], 0, 0, [])]),
    ("UNWIND [null, null] AS x RETURN count(*) AS n, sum(x) AS s, avg(x) AS a, min(x) AS lo, "
     "max(x) AS hi, collect(x) AS l", None, [(2, 0, None, None, None, [])]),
    ("UNWIND [] AS x RETURN x AS g, count(*) AS n, sum(x) AS s, collect(x) AS l", None, []),
    ("UNWIND range(1, 10000) AS x RETURN x % 3 AS g, count(*) AS n, sum(x) AS s, min(x) AS lo, "
     "max(x) AS hi, size(collect(x)) AS l", None,
     [(0, 3333, 16668333, 3, 9999, 3333), (1, 3334, 16671667, 1, 10000, 3334),
      (2, 3333, 16665000, 2, 9998, 3333)]),
    ("UNWIND range(1, 10000) AS x RETURN sum(x * 0.5) AS s, avg(x) AS a, count(DISTINCT x % 7) AS d",
     None, [(25002500.0, 5000.5, 7)]),
    ("MATCH (n) RETURN count(*) AS n, count(n.name) AS c, sum(size(n.name)) AS s, "
     "avg(size(n.name)) AS a, min(n.name) AS lo, max(n.name) AS hi, collect(n.name) AS l", None,
     [(3, 3, 3, 1.0, "a", "c", ["a", "b", "c"])]),
    ("MATCH (n) RETURN labels(n)[0] AS g, count(*) AS n, sum(size(n.name)) AS s, collect(n.name) AS l",
     None, [("A", 1, 1, ["a"]), ("B", 1, 1, ["b"]), ("C", 1, 1, ["c"])]),
    ("MATCH (n:Nope) RETURN count(*) AS n, count(n) AS c, sum(n.v) AS s, avg(n.v) AS a, "
     "min(n.v) AS lo, max(n.v) AS hi, collect(n) AS l", None, [(0, 0, 0, None, None, None, [])]),
    ("MATCH (n:Nope) RETURN n.name AS g, count(*) AS n, sum(n.v) AS s", None, []),
    ("MATCH (a), (b) RETURN count(*) AS n, sum(size(a.name) + size(b.name)) AS s", None, [(9, 18)]),
    ("MATCH (a)-[r]->(b) RETURN count(*) AS n, count(r.w) AS c, sum(r.w) AS s, avg(r.w) AS a, "
     "min(b.name) AS lo, max(b.name) AS hi, collect(type(r)) AS l", None,
     [(2, 1, 1, 1.0, "b", "c", ["KNOWS", "FRIEND"])]),
    ("MATCH (a)-[r]->(b) RETURN a.name AS g, count(*) AS n, sum(r.w) AS s, avg(r.w) AS av, "
     "min(b.name) AS lo, collect(b.name) AS l", None,
     [("a", 1, 1, 1.0, "b", ["b"]), ("b", 1, 0, None, "c", ["c"])]),
    ("MATCH (a)-[:KNOWS|FRIEND]->(b) RETURN b.name AS g, count(*) AS n, sum(size(b.name)) AS s, "
     "max(b.name) AS hi", None, [("b", 1, 1, "b"), ("c", 1, 1, "c")]),
    ("MATCH (a:A)-[*1..2]->(b) RETURN count(*) AS n, collect(b.name) AS l", None, [(2, ["b", "c"])]),
    ("MATCH (n)-[]-(m) RETURN count(*) AS n, count(DISTINCT n) AS d", None, [(4, 3)]),
    ("MATCH (a) OPTIONAL MATCH (a)-[r]->(b) RETURN a.name AS g, count(b) AS n, sum(r.w) AS s, "
     "collect(b.name) AS l", None, [("a", 1, 1, ["b"]), ("b", 1, 0, ["c"]), ("c", 0, 0, [])]),
    ("MATCH (a:A)-[r:NOPE]->(b) RETURN count(*) AS n, count(r) AS c, sum(r.w) AS s, avg(r.w) AS a, "
     "min(b.name) AS lo, max(b.name) AS hi, collect(b) AS l", None, [(0, 0, 0, None, None, None, [])]),
    ("MATCH (a:A)-[r:NOPE]->(b) RETURN a.name AS g, count(*) AS n, collect(b) AS l", None, []),
    # DISTINCT keeps the order of the sort below it, with or without a window.
    ("UNWIND [2, 1, 3, 2] AS x RETURN DISTINCT x ORDER BY x DESC", None,
     Ordered([(3,), (2,), (1,)])),
    ("UNWIND [2, 1, 3, 2] AS x RETURN DISTINCT x ORDER BY x DESC SKIP 1", None,
     Ordered([(2,), (1,)])),
    ("UNWIND [2, 1, 3, 2] AS x RETURN DISTINCT x ORDER BY x LIMIT 2", None, Ordered([(1,), (2,)])),
    ("UNWIND [[1, 'c'], [2, 'b'], [3, 'a'], [1, 'c']] AS p RETURN DISTINCT p[0] AS k, p[1] AS v "
     "ORDER BY v", None, Ordered([(3, "a"), (2, "b"), (1, "c")])),
    ("UNWIND [2, 1, 3, 2] AS x WITH DISTINCT x ORDER BY x DESC RETURN collect(x) AS l", None,
     [([3, 2, 1],)]),
    ("UNWIND [2, 1, 3, 2] AS x WITH DISTINCT x ORDER BY x DESC SKIP 1 RETURN collect(x) AS l",
     None, [([2, 1],)]),
    ("UNWIND [3, 1, 2] AS x RETURN DISTINCT x", None, Ordered([(3,), (1,), (2,)])),
    ("RETURN 2 AS x UNION RETURN 1 AS x UNION RETURN 2 AS x", None, Ordered([(2,), (1,)])),
    # ORDER BY after DISTINCT may repeat a projected expression.
    ("MATCH (n) RETURN DISTINCT n.name ORDER BY n.name LIMIT 1", None, Ordered([("a",)])),
    ("MATCH (n) RETURN DISTINCT n.name ORDER BY n.name DESC", None,
     Ordered([("c",), ("b",), ("a",)])),
    ("MATCH (n) RETURN DISTINCT n.name AS k ORDER BY n.name DESC SKIP 1 LIMIT 1", None,
     Ordered([("b",)])),
    ("MATCH (a)-[r]->(b) RETURN DISTINCT toUpper(b.name) AS u ORDER BY toUpper(b.name) DESC "
     "LIMIT 5", None, Ordered([("C",), ("B",)])),
    # Aggregation and joins above a sort keep its order.
    ("UNWIND [[1, 3], [2, 1], [1, 2], [2, 5]] AS p WITH p[0] AS k, p[1] AS v ORDER BY v DESC "
     "RETURN k, collect(v) AS l", None, [(1, [3, 2]), (2, [5, 1])]),
    ("MATCH (n) WITH n ORDER BY n.name DESC RETURN collect(n.name) AS l", None,
     [(["c", "b", "a"],)]),
    ("UNWIND ['c', 'a', 'b', 'z'] AS x WITH x ORDER BY x DESC MATCH (n) WHERE n.name = x "
     "RETURN collect(n.name) AS l", None, [(["c", "b", "a"],)]),
    ("MATCH (m) WITH m ORDER BY m.name DESC MATCH (n) WHERE n.name = m.name "
     "RETURN collect(n.name) AS l", None, [(["c", "b", "a"],)]),
    # A path equals itself and the same walk; a different walk is unequal.
    ("MATCH p = (:A)-->() RETURN p = p AS a, p IN [p] AS b, p <> p AS c", None,
     [(True, True, False)]),
    ("MATCH p = (:A)-->() MATCH q = (:A)-->() RETURN p = q AS a", None, [(True,)]),
    ("MATCH p = (:A)-->(), q = (:B)-->() RETURN p = q AS a, [p] = [q] AS b", None,
     [(False, False)]),
    # A float on either side of / or % divides as floats do; only integer
    # division by zero fails.
    ("RETURN 5.0 / 0 AS a, -5 / 0.0 AS b, 5 / -0.0 AS c", None,
     [(float("inf"), float("-inf"), float("-inf"))]),
    ("RETURN 0.0 / 0 AS a, 5.0 % 0 AS b, 5 % 0.0 AS c", None,
     [(float("nan"), float("nan"), float("nan"))]),
    ("RETURN 5 / 0 AS x", None, (RuntimeError, r"integer division by zero")),
    ("RETURN 5 % 0 AS x", None, (RuntimeError, r"integer division by zero")),
    # EXPLAIN answers the plan in one row and runs nothing.
    ("EXPLAIN MATCH (n) DETACH DELETE n", None,
     [("DiscardResult\n  DetachDelete [n]\n    NodeScan n\n",)]),
    ("EXPLAIN RAW MATCH (n:A) WHERE n.name = 'a' RETURN n", None,
     [("Project [n AS n]\n  Filter (n.name = 'a')\n    NodeScan n:A\n",)]),
    ("MATCH (n) RETURN count(n) AS n", None, [(3,)]),
]


@pytest.mark.parametrize("flushed", [False, True], ids=["committed", "flushed"])
@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("query, params, expected", CASES, ids=[c[0] for c in CASES])
def test_cases(query, params, expected, executor, flushed, monkeypatch):
    set_executor(monkeypatch, executor)
    check(graph(NAME, flushed), query, params, expected)


# --- EXPLAIN ------------------------------------------------------------------

WRITES = [
    "MATCH (n) DETACH DELETE n",
    "MATCH (n:A) DELETE n",
    "CREATE (:A {name: 'z'})",
    "MERGE (n:Z {name: 'z'}) RETURN n",
    "MATCH (n) SET n.name = 'x'",
    "MATCH (n) REMOVE n.name",
    "MATCH (a:A), (c:C) CREATE (a)-[:KNOWS]->(c)",
    "UNWIND [1, 2] AS i CREATE (:Q {i: i})",
    "MATCH (n) FOREACH (x IN [1] | SET n.k = x)",
]

SHAPE = ("MATCH (n) OPTIONAL MATCH (n)-[r]->(m) "
         "RETURN labels(n) AS l, n.name AS name, r.w AS w, type(r) AS t, m.name AS m")


def snapshot(client):
    return sorted(map(repr, as_tuples(client.cypher(SHAPE))))


@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("form", ["EXPLAIN", "EXPLAIN RAW", "EXPLAIN VERBOSE", "explain raw verbose"])
def test_explain_of_a_write_changes_nothing(form, executor, monkeypatch, tmp_path):
    set_executor(monkeypatch, executor)
    uri = f"file://{tmp_path}?ns=g"
    c = Client(uri)
    c.cypher(GRAPH)
    before = snapshot(c)
    assert len(before) == 3
    for query in WRITES:
        # Twice: a text planned before must not run from the plan cache.
        for _ in range(2):
            r = c.cypher(f"{form} {query}")
            assert r.columns == ["plan"]
            [row] = r.rows()
            assert isinstance(row["plan"], str) and row["plan"].endswith("\n")
        assert snapshot(c) == before, query
    c.flush()
    assert snapshot(c) == before
    del c
    assert snapshot(Client(uri)) == before


def test_explain_forms():
    c = Client("memory://explain-forms")
    c.cypher(GRAPH)
    q = "MATCH (n:A) WHERE n.name = 'a' RETURN n.name AS x"
    plain = c.cypher("EXPLAIN " + q).rows()[0]["plan"]
    raw = c.cypher("EXPLAIN RAW " + q).rows()[0]["plan"]
    verbose = c.cypher("EXPLAIN VERBOSE " + q).rows()[0]["plan"]
    # The optimiser pushed the equality into the scan; RAW shows the plan
    # as lowered.
    assert "NodeScan n:A predicates=[name = Utf8 'a']" in plain
    assert "predicates=" not in raw and "  Filter (n.name = 'a')\n" in raw
    # VERBOSE: the same operators, each with its estimate.
    lines = verbose.splitlines()
    assert len(lines) == len(plain.splitlines())
    assert all(" estimated_rows=" in line for line in lines)
    # Parameters need no values to be planned.
    assert c.cypher("EXPLAIN RETURN $x + 1 AS y").rows() == [{"plan": "Project [($x + 1) AS y]\n  Empty\n"}]



def _estimates(client, query):
    plan = client.cypher("EXPLAIN VERBOSE " + query).rows()[0]["plan"]
    return [line.strip() for line in plan.splitlines()]


@pytest.mark.parametrize("executor", EXECUTORS)
def test_explain_verbose_counts_nodes_not_yet_flushed(executor, monkeypatch, tmp_path):
    set_executor(monkeypatch, executor)
    c = Client(f"file://{tmp_path}?ns=g")
    c.cypher("UNWIND range(1, 1000) AS i CREATE (:P {i: i})")
    c.cypher("UNWIND range(1, 10) AS i CREATE (:Q {i: i})")
    cases = [
        ("MATCH (p:P) RETURN p", ["Project [p AS p] estimated_rows=1000",
                                  "NodeScan p:P estimated_rows=1000"]),
        ("MATCH (q:Q) RETURN q", ["Project [q AS q] estimated_rows=10",
                                  "NodeScan q:Q estimated_rows=10"]),
        ("MATCH (n) RETURN n", ["Project [n AS n] estimated_rows=1010",
                                "NodeScan n estimated_rows=1010"]),
    ]
    for query, expected in cases:
        assert _estimates(c, query) == expected, query
    # A later commit counts too; deleted nodes stop counting.
    c.cypher("MATCH (q:Q) WHERE q.i > 5 DELETE q")
    assert _estimates(c, "MATCH (q:Q) RETURN q")[-1] == "NodeScan q:Q estimated_rows=5"
    # The memtable's rows and the flushed SSTs' rows give the same answer.
    c.flush()
    assert _estimates(c, "MATCH (q:Q) RETURN q")[-1] == "NodeScan q:Q estimated_rows=5"
    assert _estimates(c, "MATCH (p:P) RETURN p")[-1] == "NodeScan p:P estimated_rows=1000"
