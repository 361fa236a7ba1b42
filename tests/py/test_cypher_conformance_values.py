"""openCypher's answers through client.cypher for values: null in operators,
three-valued logic, arithmetic, text and list functions, conversions, CASE,
the order across kinds of ORDER BY, min and max, and number equality in
property lookups through scans, indexes and unique constraints. Tables of
(query, parameters, expected rows or error) run by one driver on every
executor, over a graph committed and the same graph flushed to SSTs."""
import pytest

from cypher_table import EXECUTORS, Ordered, check, graph, set_executor

NAN = float("nan")
INF = float("inf")
RUN = RuntimeError

# (query, parameters, expected): rows as tuples in column order, compared as
# a multiset unless Ordered, or (exception class, message pattern).
CASES = [
    # Null in an operator gives null; AND, OR and XOR are three-valued and a
    # decided side wins over an unknown one.
    ("RETURN 1 + null AS a, null * 2 AS b, 'a' + null AS c, null / 0 AS d, -null AS e", None,
     [(None, None, None, None, None)]),
    ("RETURN 1 = null AS a, null = null AS b, null <> null AS c, null < 1 AS d", None,
     [(None, None, None, None)]),
    ("RETURN true AND null AS a, false AND null AS b, null OR true AS c, false OR null AS d, "
     "true XOR null AS e, NOT null AS f", None, [(None, False, True, None, None, None)]),
    ("WITH [true, false, null] AS v UNWIND v AS a UNWIND v AS b "
     "RETURN collect([a AND b, a OR b, a XOR b]) AS t", None,
     [([[True, True, False], [False, True, True], [None, True, None],
        [False, True, True], [False, False, False], [False, None, None],
        [None, True, None], [False, None, None], [None, None, None]],)]),
    ("RETURN 1 IN [1, null] AS a, 2 IN [1, null] AS b, null IN [1] AS c, 2 IN [] AS d, "
     "[1] IN [[1], null] AS e", None, [(True, None, None, False, True)]),
    ("MATCH (a:A) RETURN a.nope IS NULL AS a, a.name IS NOT NULL AS b, a.nope = null AS c", None,
     [(True, True, None)]),
    ("MATCH (n) WHERE NOT n.nope = 1 RETURN count(*) AS c", None, [(0,)]),
    ("MATCH (n) WHERE NOT (n.name > 'a' OR n.nope = 1) RETURN count(*) AS c", None, [(0,)]),
    ("MATCH (n) WHERE n.name >= 'b' XOR n.name = 'c' RETURN n.name AS x", None, [("b",)]),
    # Integer division truncates; int and float mix as floats.
    ("RETURN 7 / 2 AS a, -7 / 2 AS b, 7 / -2 AS c, 7 / 2.0 AS d, 1 + 1.5 AS e, 2 ^ 3 AS f", None,
     [(3, -3, -3, 3.5, 2.5, 8.0)]),
    ("RETURN 1 / 0.0 AS a, -1 / 0.0 AS b, 4000000000 * 2000000000 AS c", None,
     [(INF, -INF, 8000000000000000000)]),
    ("RETURN 4000000000 * 4000000000 AS x", None, (RUN, r"integer overflow")),
    # Text predicates and regular expressions: null or a non-text side is
    # unknown; =~ matches the whole text.
    ("RETURN 'abc' STARTS WITH 'a' AS a, 'abc' ENDS WITH null AS b, null CONTAINS 'a' AS c, "
     "'abc' CONTAINS '' AS d, 1 STARTS WITH '1' AS e", None, [(True, None, None, True, None)]),
    ("RETURN 'abc' =~ 'a.*' AS a, 'abc' =~ 'b' AS b, 'abc' =~ null AS c, 'aBc' =~ '(?i)abc' AS d",
     None, [(True, False, None, True)]),
    ("RETURN 'abc' =~ '[' AS x", None, (RUN, r"invalid regular expression")),
    # Text functions at their edges.
    ("RETURN substring('hello', 1, 3) AS a, substring('hello', 10) AS b, "
     "substring('hello', 1, 100) AS c, left('hi', 10) AS d, right('hello', 2) AS e, "
     "substring(null, 1) AS f", None, [("ell", "", "ello", "hi", "lo", None)]),
    ("RETURN substring('hello', -1) AS x", None, (RUN, r"start must be non-negative")),
    ("RETURN split('a,b,,c', ',') AS a, split('', ',') AS b, replace('aaa', 'a', 'b') AS c, "
     "toUpper('héllo ß') AS d, toLower('ÀÉÎ') AS e, trim('  a b  ') AS f, reverse('héllo') AS g",
     None, [(["a", "b", "", "c"], [""], "bbb", "HÉLLO SS", "àéî", "a b", "olléh")]),
    # Lists: negative and out-of-range indexes, slices, range, and the
    # functions over empty lists and null.
    ("RETURN [1, 2, 3][-1] AS a, [1, 2, 3][3] AS b, [1, 2, 3][-4] AS c, [1, 2, 3][-2..] AS d, "
     "[1, 2, 3][5..10] AS e, [1, 2, 3][2..1] AS f", None, [(3, None, None, [2, 3], [], [])]),
    ("RETURN range(5, 1, -2) AS a, range(0, 10, 3) AS b, range(1, 0) AS c, range(1, null) AS d",
     None, [([5, 3, 1], [0, 3, 6, 9], [], None)]),
    ("RETURN range(1, 5, 0) AS x", None, (RUN, r"step must be non-zero")),
    ("RETURN size([]) AS a, head([]) AS b, last([]) AS c, tail([]) AS d, reverse([]) AS e, "
     "head(null) AS f, size(null) AS g", None, [(0, None, None, [], [], None, None)]),
    ("RETURN [x IN [1, 2, 3, 4] WHERE x % 2 = 0 | x * 10] AS a, "
     "any(x IN [1, null] WHERE x = 2) AS b, all(x IN [1, null] WHERE x = 1) AS c, "
     "all(x IN [2, null] WHERE x = 1) AS d, none(x IN [1, null] WHERE x = 1) AS e", None,
     [([20, 40], None, None, False, False)]),
    # Conversions of odd inputs.
    ("RETURN toInteger(' 42 ') AS a, toInteger('1.5') AS b, toInteger(-1.9) AS c, "
     "toFloat(' 2 ') AS d, toFloat('x') AS e, toBoolean(' TRUE ') AS f, toBoolean('yes') AS g",
     None, [(42, None, -1, 2.0, None, True, None)]),
    # CASE and coalesce with nulls: a null test is not a match.
    ("RETURN CASE null WHEN null THEN 'n' ELSE 'e' END AS a, CASE 1 WHEN 1.0 THEN 'f' END AS b, "
     "CASE WHEN null THEN 1 WHEN false THEN 2 ELSE 3 END AS c, CASE 3 WHEN 1 THEN 'a' END AS d, "
     "coalesce(null, 1, 2) AS e", None, [("e", "f", 3, None, 1)]),
    ("RETURN properties(null) AS a, keys(null) AS b, labels(null) AS c, type(null) AS d", None,
     [(None, None, None, None)]),
    # ORDER BY across kinds: texts, then booleans, then numbers; null last
    # ascending and first descending, also under a top-N window.
    ("UNWIND [1, 'z', 2.5, 'a', true, null, 0, false] AS x RETURN x ORDER BY x", None,
     Ordered([("a",), ("z",), (False,), (True,), (0,), (1,), (2.5,), (None,)])),
    ("UNWIND [1, 'z', 2.5, 'a', true, null, 0, false] AS x RETURN x ORDER BY x DESC LIMIT 4",
     None, Ordered([(None,), (2.5,), (1,), (0,)])),
    ("UNWIND [[1, 'b'], ['z', 2], [2.5, 'a'], ['z', 1]] AS p "
     "RETURN DISTINCT p[0] AS a, p[1] AS b ORDER BY a DESC, b", None,
     Ordered([(2.5, "a"), (1, "b"), ("z", 1), ("z", 2)])),
    ("UNWIND [1, 0.0 / 0.0, -1, null] AS x RETURN toString(x) AS s ORDER BY x DESC", None,
     Ordered([(None,), ("NaN",), ("1",), ("-1",)])),
    ("MATCH (n) RETURN n.name AS x ORDER BY CASE n.name WHEN 'b' THEN 0 ELSE n.name END", None,
     Ordered([("a",), ("c",), ("b",)])),
    # min and max follow the same order whatever the order of the rows.
    ("UNWIND [['a', 3, 1], [1, 3, 'a'], [true, 'a', 2], [0.0 / 0.0, 1, -1]] AS l "
     "UNWIND l AS x RETURN l[0] AS k, min(x) AS lo, max(x) AS hi", None,
     [("a", "a", 3), (1, "a", 3), (True, "a", 2), (NAN, -1, NAN)]),
    ("MATCH (n) RETURN min(CASE n.name WHEN 'b' THEN 2 ELSE n.name END) AS lo, "
     "max(CASE n.name WHEN 'a' THEN true ELSE n.name END) AS hi", None, [("a", True)]),
]


@pytest.mark.parametrize("flushed", [False, True], ids=["committed", "flushed"])
@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("query, params, expected", CASES, ids=[c[0] for c in CASES])
def test_value_semantics(query, params, expected, executor, flushed, monkeypatch):
    set_executor(monkeypatch, executor)
    check(graph("conformance-values", flushed), query, params, expected)


NUMBERS = ("CREATE (:P {k: 0, x: 1}), (:P {k: 1, x: 1.0}), (:P {k: 2, x: 0}), "
           "(:P {k: 3, x: -0.0}), (:P {k: 4, x: 9007199254740993}), "
           "(:P {k: 5, x: 9007199254740992.0}), (:P {k: 6, x: 'a'}), (:P {k: 7, x: true}), "
           "(:P {k: 8, x: 2.5}), (:P {k: 9})")

# The same numbers read through a scan, a range index and a unique
# constraint (which keeps 1 and 1.0 apart as values).
SETUPS = {
    "scan": (NUMBERS,),
    "index": ("CREATE INDEX FOR (p:P) ON (p.x)", NUMBERS),
    "unique": ("CREATE CONSTRAINT FOR (p:P) REQUIRE p.x IS UNIQUE", NUMBERS),
}

# An integer equals a float when it converts to it, so one number may find
# several nodes; an integer past 2^53 equals the float it rounds to.
LOOKUPS = [
    ("MATCH (n:P) WHERE n.x = 1 RETURN n.k AS k", None, [(0,), (1,)]),
    ("MATCH (n:P {x: 0.0}) RETURN n.k AS k", None, [(2,), (3,)]),
    ("MATCH (n:P) WHERE n.x = $v RETURN n.k AS k", {"v": 1.0}, [(0,), (1,)]),
    ("UNWIND [1, 2.5, 'a', 3] AS v MATCH (n:P {x: v}) RETURN v, n.k AS k", None,
     [(1, 0), (1, 1), (2.5, 8), ("a", 6)]),
    ("MATCH (n:P) WHERE n.x = 9007199254740992.0 RETURN n.k AS k", None, [(4,), (5,)]),
    ("MATCH (n:P) WHERE 9007199254740993 = n.x RETURN n.k AS k", None, [(4,), (5,)]),
    ("MATCH (n:P) WHERE n.x IN [9007199254740992.0, 'a'] RETURN n.k AS k", None,
     [(4,), (5,), (6,)]),
    ("MATCH (n:P) RETURN n.k AS k ORDER BY n.x DESC, n.k", None,
     Ordered([(9,), (4,), (5,), (8,), (0,), (1,), (2,), (3,), (7,), (6,)])),
    ("MATCH (n:P) RETURN n.k AS k ORDER BY n.x, n.k LIMIT 3", None, Ordered([(6,), (7,), (2,)])),
    # One key under a LIMIT: the index's first texts are the first rows.
    ("MATCH (n:P) RETURN n.k AS k ORDER BY n.x LIMIT 1", None, Ordered([(6,)])),
    ("MATCH (n:P) WHERE n.k >= 6 RETURN min(n.x) AS lo, max(n.x) AS hi", None, [("a", 2.5)]),
]


@pytest.mark.parametrize("flushed", [False, True], ids=["committed", "flushed"])
@pytest.mark.parametrize("setup", SETUPS)
@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("query, params, expected", LOOKUPS, ids=[c[0] for c in LOOKUPS])
def test_number_lookups(query, params, expected, executor, setup, flushed, monkeypatch):
    set_executor(monkeypatch, executor)
    check(graph(f"conformance-numbers-{setup}", flushed, SETUPS[setup]), query, params, expected)
