"""Queries openCypher refuses are refused with its error class in the
message, and the valid queries that look like them keep their answers. One
table of each, run on every executor over one small graph committed and the
same graph flushed to SSTs."""
import pytest

from korvel import Client

from cypher_table import EXECUTORS, GRAPH, Ordered, as_tuples, check, graph, set_executor

NAME = "refusals"

LOWER = ValueError
RUN = RuntimeError


def lowered(kind, cls):
    return (LOWER, rf"^Cypher lower error: {kind}: {cls}")


TYPE_CONFLICT = lowered("InvalidPattern", "VariableTypeConflict")
COLUMN_CONFLICT = lowered("DoubleBinding", "ColumnNameConflict")
AGGREGATION = lowered("InvalidPattern", "InvalidAggregation")
AMBIGUOUS = lowered("InvalidPattern", "AmbiguousAggregationExpression")
ALREADY_BOUND = (LOWER, r"^Cypher lower error: \w+: VariableAlreadyBound")
UNDEFINED = lowered("BindingNotFound", r"binding `\w+` is not in scope")
DROPPED = lowered("BindingNotFound", r"UndefinedVariable: binding `\w+` is not in scope after "
                                     r"DISTINCT or aggregation")
MIXED_UNION = (LOWER, r"^Cypher lower error: InvalidUnion: InvalidClauseComposition: a statement "
                      r"may not mix UNION and UNION ALL")
DELETED = (RUN, r"^Cypher execution error: EvalError: DeletedEntityAccess: the (properties|labels) "
                 r"of a (node|relationship) deleted earlier in this statement cannot be read")
PATTERN_READ = lowered("UnsupportedFeature", r"pattern (predicates and pattern )?comprehensions are "
                                              r"not supported in")
NULL_MERGE = (RUN, r"^Cypher execution error: runtime: SemanticError: Cannot merge "
                   r"(node|relationship) using null property value for `\w+`")

VALUES = ["true", "123", "123.4", "'foo'", "[]", "[10]", "{x: 1}", "{x: []}"]

REFUSED = [
    # A variable reused as another kind of element or value.
    ("MATCH (r:A) MATCH ()-[r]-() RETURN r", TYPE_CONFLICT),
    ("MATCH (r:A) WITH r MATCH ()-[r]->() RETURN r", TYPE_CONFLICT),
    ("MATCH ()-[r]->() MATCH (r) RETURN r", TYPE_CONFLICT),
    ("MATCH ()-[r]->() MATCH (x)-->(r) RETURN x", TYPE_CONFLICT),
    ("MATCH p = ()-->() MATCH (p) RETURN p", TYPE_CONFLICT),
    ("MATCH p = ()-->() MATCH ()-[p]->() RETURN p", TYPE_CONFLICT),
    ("MATCH ()-[r*]->() MATCH ()-[r]->() RETURN r", TYPE_CONFLICT),
    ("MATCH ()-[r]->() MATCH ()-[r*]->() RETURN r", TYPE_CONFLICT),
    ("MATCH ()-[r]->(r) RETURN r", TYPE_CONFLICT),
    ("MATCH (r)-[r]->() RETURN r", TYPE_CONFLICT),
    ("MATCH ()-[r]->() CREATE (r)-[:T]->(:X)", TYPE_CONFLICT),
    *[(f"WITH {v} AS r MATCH ()-[r]-() RETURN r", TYPE_CONFLICT) for v in VALUES],
    *[(f"WITH {v} AS n MATCH (n) RETURN n", TYPE_CONFLICT) for v in VALUES],
    *[(f"WITH {v} AS n MATCH (n)-->() RETURN n", TYPE_CONFLICT) for v in VALUES],
    # Two columns of one name.
    ("RETURN 1 AS a, 2 AS a", COLUMN_CONFLICT),
    ("WITH 1 AS a, 2 AS a RETURN a", COLUMN_CONFLICT),
    ("MATCH (n) RETURN n.name, n.name", COLUMN_CONFLICT),
    ("MATCH (n) RETURN *, n.name AS n", COLUMN_CONFLICT),
    ("MATCH (n) RETURN n.name AS x, count(*) AS x", COLUMN_CONFLICT),
    # Aggregates where no aggregation happens.
    ("MATCH (n) WHERE count(n) > 1 RETURN n", AGGREGATION),
    ("MATCH (n) WITH n WHERE count(*) > 1 RETURN n", AGGREGATION),
    ("MATCH (n) WITH n.name AS x ORDER BY count(*) RETURN x", AGGREGATION),
    ("MATCH (n) RETURN n ORDER BY max(n.name)", AGGREGATION),
    ("RETURN [x IN [1, 2] | count(x)] AS l", AGGREGATION),
    ("UNWIND [1] AS y RETURN any(x IN [y] WHERE sum(x) > 0) AS a", AGGREGATION),
    # Sort keys over names DISTINCT or aggregation dropped, with and
    # without a window.
    *[(q + window, DROPPED) for q in [
        "MATCH (n) RETURN DISTINCT n.name ORDER BY n.w",
        "MATCH (n) RETURN DISTINCT n.name AS x ORDER BY n.w",
        "MATCH (n) RETURN DISTINCT n.name AS x ORDER BY n.name + n.w",
        "MATCH (n) RETURN DISTINCT n.name AS x ORDER BY head([y IN [1] | n.w])",
        "MATCH (n) RETURN DISTINCT n.name AS x ORDER BY any(y IN [1] WHERE y = n.w)",
        "MATCH (n) RETURN count(*) AS c ORDER BY n.name",
        "MATCH (n) RETURN n.name, count(*) ORDER BY n.w",
        "MATCH (n) RETURN n.name AS k, count(*) AS c ORDER BY c + n.w",
        "MATCH (n) RETURN n.name, count(*) ORDER BY head([y IN [1] | n.w])",
        "MATCH (n) RETURN DISTINCT n.name, count(*) ORDER BY n.w",
    ] for window in ["", " LIMIT 2", " SKIP 1", " SKIP 1 LIMIT 1", " SKIP $s"]],
    ("MATCH (n) WITH DISTINCT n.name AS x ORDER BY n.w RETURN x", DROPPED),
    ("MATCH (n) WITH DISTINCT n.name AS x ORDER BY n.w LIMIT 1 RETURN x", DROPPED),
    ("MATCH (n) WITH n.name AS x, count(*) AS c ORDER BY n.w SKIP 1 RETURN x", DROPPED),
    ("MATCH (n) WITH DISTINCT n.name AS x WHERE [y IN [1] | n.w] = [1] RETURN x", DROPPED),
    ("MATCH (n) WITH n.name AS x, count(*) AS c WHERE n.w > 0 RETURN x", DROPPED),
    # UNION and UNION ALL in one statement.
    ("RETURN 1 AS x UNION RETURN 1 AS x UNION ALL RETURN 1 AS x", MIXED_UNION),
    ("RETURN 1 AS x UNION ALL RETURN 1 AS x UNION RETURN 1 AS x", MIXED_UNION),
    ("MATCH (n) RETURN n.name AS x UNION ALL MATCH (n) RETURN n.name AS x "
     "UNION MATCH (n:A) RETURN n.name AS x", MIXED_UNION),
    ("CALL { RETURN 1 AS x UNION RETURN 2 AS x UNION ALL RETURN 3 AS x } RETURN x", MIXED_UNION),
    # A name read beside an aggregate that is no grouping key.
    ("MATCH (n) RETURN n.name + count(*) AS x", AMBIGUOUS),
    ("MATCH (n) WITH n.name AS k, n.w + count(*) AS x RETURN k", AMBIGUOUS),
    ("MATCH (a)-->(b) RETURN a, b.name + count(*) AS x", AMBIGUOUS),
    # CREATE and MERGE of a bound node.
    ("MATCH (n:A) CREATE (n)", ALREADY_BOUND),
    ("MATCH (n:A) CREATE (n:L)", ALREADY_BOUND),
    ("MATCH (n:A) CREATE (n {k: 1})", ALREADY_BOUND),
    ("MATCH (n:A) MERGE (n)", ALREADY_BOUND),
    ("MATCH (n:A) MERGE (n:A)", ALREADY_BOUND),
    ("CREATE (a:L), (a)", ALREADY_BOUND),
    # A pattern predicate introduces no name.
    ("MATCH (n) WHERE (n)-->(zz) RETURN n", UNDEFINED),
    ("MATCH (n) WHERE (n)-[zz]->() RETURN n", UNDEFINED),
    ("MATCH (n) WHERE (n)-[:KNOWS]->({name: zz}) RETURN n", UNDEFINED),
    ("MATCH (n) WHERE exists((n)-[zz]->()) RETURN n", UNDEFINED),
    ("MATCH (n) RETURN (n)-->(:B {name: zz}) AS x", UNDEFINED),
    # A comprehension's or quantifier's body reads the scope too, refused
    # also where the list is empty or no row comes.
    ("RETURN [x IN [] | zz] AS l", UNDEFINED),
    ("RETURN all(x IN [] WHERE x = zz) AS b", UNDEFINED),
    ("MATCH (n) WHERE any(x IN [n.name] WHERE x = zz) RETURN n", UNDEFINED),
    ("MATCH (n:Missing) RETURN [x IN [1] WHERE zz | x] AS l", UNDEFINED),
    ("MATCH (n) RETURN [x IN [1] | [y IN [x] | y + zz]] AS l", UNDEFINED),
    # So does a sort key.
    ("MATCH (n:Missing) RETURN n ORDER BY zz", UNDEFINED),
    ("MATCH (n:Missing) WITH n ORDER BY zz RETURN n", UNDEFINED),
    ("MATCH (n) RETURN n.name AS k ORDER BY k, zz.name", UNDEFINED),
    # So do property maps and pattern comprehensions.
    ("MATCH (n:Missing) MATCH (n)-[r*1..2 {w: zz}]->(m) RETURN m", UNDEFINED),
    ("MATCH (n:Missing) MATCH (m {name: zz}) RETURN m", UNDEFINED),
    ("MATCH (n:Missing) OPTIONAL MATCH (m {name: zz}) RETURN m", UNDEFINED),
    ("MATCH (n:Missing), (m) MATCH p = shortestPath((n)-[*..2 {w: zz}]->(m)) RETURN p", UNDEFINED),
    ("MATCH (n:Missing) RETURN [(n)-->(m) WHERE zz | m] AS l", UNDEFINED),
    ("MATCH (n:Missing) RETURN [(n)-->(m) | zz] AS l", UNDEFINED),
    ("MATCH (n:Missing) RETURN [(n)-->(m {name: zz}) | m] AS l", UNDEFINED),
    # And the properties CREATE and MERGE write.
    ("CREATE (:X {k: zz})", UNDEFINED),
    ("MATCH (n:Missing) CREATE (:X {k: zz})", UNDEFINED),
    ("MATCH (n:Missing) CREATE (n)-[:T {k: zz}]->(:X)", UNDEFINED),
    ("MATCH (n:Missing) MERGE (:X {k: zz})", UNDEFINED),
    ("MATCH (n:Missing) MERGE (n)-[:T]->(:X {k: zz})", UNDEFINED),
    ("MATCH (n:Missing) FOREACH (x IN [1] | CREATE (:X {k: x + zz}))", UNDEFINED),
    # A pattern read where the write runs no sub-plan for it, rows or not.
    ("MATCH (n:A) CREATE (:X {k: (n)-->()})", PATTERN_READ),
    ("MATCH (n:Missing) CREATE (:X {k: (n)-->()})", PATTERN_READ),
    ("MATCH (n:A) MERGE (:X {k: [(n)-->(m) | m.name]})", PATTERN_READ),
    ("MATCH (n:A) MERGE (m:X {k: 1}) ON CREATE SET m.b = (n)-->()", PATTERN_READ),
    ("MATCH (n:A) DELETE CASE WHEN (n)-->() THEN null END", PATTERN_READ),
    ("MATCH (n:A) FOREACH (x IN [(n)-->(m) | m] | CREATE (:X))", PATTERN_READ),
    ("MATCH (n:A) FOREACH (x IN [1] | SET n.k = (n)-->())", PATTERN_READ),
    ("MATCH (n:A) SET n.k = [(n)-->(m) | m.name]", PATTERN_READ),
    # Properties and labels of what the statement deleted.
    ("MATCH (n:A) DETACH DELETE n RETURN n.name", DELETED),
    ("MATCH (n:A) DETACH DELETE n RETURN n['name'] AS x", DELETED),
    ("MATCH (n:A) DETACH DELETE n RETURN labels(n)", DELETED),
    ("MATCH (n:A) DETACH DELETE n RETURN keys(n)", DELETED),
    ("MATCH (n:A) DETACH DELETE n RETURN properties(n)", DELETED),
    ("MATCH (n:A) DETACH DELETE n RETURN n:A AS x", DELETED),
    ("MATCH (n:A) DETACH DELETE n WITH n WHERE n.name = 'a' RETURN 1 AS x", DELETED),
    ("MATCH (n:A) DETACH DELETE n RETURN n ORDER BY n.name", DELETED),
    ("MATCH (n:A) DETACH DELETE n RETURN collect(n.name) AS l", DELETED),
    ("MATCH (n:A) DETACH DELETE n WITH collect(n) AS l RETURN l[0].name AS x", DELETED),
    ("MATCH p = (n:A)-->() DETACH DELETE n RETURN nodes(p)[0].name AS x", DELETED),
    ("MATCH (n:A) DETACH DELETE n CREATE (:X {k: n.name})", DELETED),
    ("MATCH (n:A) DETACH DELETE n WITH n MATCH (m:B) WHERE m.name > n.name RETURN m", DELETED),
    ("MATCH (n:A) FOREACH (x IN [1] | DETACH DELETE n) RETURN n.name", DELETED),
    ("MATCH (n:A) CALL { WITH n DETACH DELETE n } RETURN n.name", DELETED),
    ("MATCH (a), (b) WHERE a <> b DETACH DELETE a RETURN b.name", DELETED),
    ("MATCH ()-[r:KNOWS]->() DELETE r RETURN r.w", DELETED),
    ("MATCH ()-[r:KNOWS]->() DELETE r RETURN properties(r) AS p", DELETED),
    ("MATCH (n:A)-[r:KNOWS]->() DETACH DELETE n RETURN r.w", DELETED),
    # MERGE by a null property value.
    ("MERGE (n:L {k: null}) RETURN n", NULL_MERGE),
    ("UNWIND [1, null] AS x MERGE (n:M {k: x}) RETURN n.k", NULL_MERGE),
    ("MATCH (a:A) MERGE (a)-[:R {w: null}]->(b:B) RETURN b", NULL_MERGE),
    ("MATCH (a:A) MERGE (a)-[:R]->(b:B {k: null}) RETURN b", NULL_MERGE),
]

# Valid queries that look like the refused ones.
ANSWERED = [
    ("MATCH (n) WITH n MATCH (n)-->(m) RETURN m.name AS m", [("b",), ("c",)]),
    ("MATCH ()-[r:KNOWS]->() MATCH (x)-[r]->(y) RETURN x.name AS x, y.name AS y", [("a", "b")]),
    ("MATCH ()-[r:KNOWS]->() WITH r MATCH ()-[r]-(y) RETURN y.name AS y", [("a",), ("b",)]),
    ("MATCH ()-[r*2]->() WITH r MATCH ()-[r*2]->(y) RETURN y.name AS y", [("c",)]),
    ("MATCH (n:A) WITH n AS m MATCH (m)-->(x) RETURN x.name AS x", [("b",)]),
    ("OPTIONAL MATCH ()-[r:NOPE]->() WITH r MATCH ()-[r]->() RETURN r", []),
    ("RETURN 1 AS a, 2 AS b", [(1, 2)]),
    ("MATCH (n) RETURN n.name AS name, n.name AS again ORDER BY name LIMIT 1", [("a", "a")]),
    ("MATCH (n) WITH n, count(*) AS c WHERE c > 0 RETURN n.name AS x", [("a",), ("b",), ("c",)]),
    ("MATCH (n) WITH n.name AS x, count(*) AS c ORDER BY count(*), x RETURN x",
     Ordered([("a",), ("b",), ("c",)])),
    ("MATCH (n) RETURN [x IN collect(n.name) WHERE x > 'a'] AS l", [(["b", "c"],)]),
    ("MATCH (n) RETURN DISTINCT n.name AS x ORDER BY x DESC LIMIT 2", Ordered([("c",), ("b",)])),
    ("MATCH (n) RETURN DISTINCT n.name AS x ORDER BY n.name", Ordered([("a",), ("b",), ("c",)])),
    ("MATCH (n) RETURN DISTINCT n.name ORDER BY n.name DESC SKIP 1", Ordered([("b",), ("a",)])),
    ("MATCH (n) RETURN DISTINCT n.name AS x ORDER BY head([y IN [1] | n.name]) DESC LIMIT 2",
     Ordered([("c",), ("b",)])),
    ("MATCH (n) RETURN DISTINCT n.name AS x ORDER BY head([n IN ['z'] | n]), x DESC LIMIT 2",
     Ordered([("c",), ("b",)])),
    ("MATCH (n) RETURN n.name, count(*) ORDER BY n.name DESC LIMIT 2",
     Ordered([("c", 1), ("b", 1)])),
    ("MATCH (n) RETURN n.name AS k, count(*) AS c ORDER BY k DESC SKIP 1",
     Ordered([("b", 1), ("a", 1)])),
    ("MATCH (n) RETURN n.name AS k, count(*) AS c ORDER BY head([y IN [1] | n.name]) DESC",
     Ordered([("c", 1), ("b", 1), ("a", 1)])),
    ("MATCH (n) RETURN n.name AS x ORDER BY n.w, x LIMIT 2", Ordered([("a",), ("b",)])),
    ("MATCH (n) WITH DISTINCT n.name AS x WHERE [y IN [1] | n.name] = ['b'] RETURN x", [("b",)]),
    ("RETURN 1 AS x UNION RETURN 1 AS x UNION RETURN 2 AS x", [(1,), (2,)]),
    ("RETURN 1 AS x UNION ALL RETURN 1 AS x UNION ALL RETURN 2 AS x", [(1,), (1,), (2,)]),
    ("CALL { RETURN 1 AS x UNION ALL RETURN 1 AS x } RETURN x", [(1,), (1,)]),
    ("MATCH (n) WITH n.name AS k, size(n.name) + count(*) AS x RETURN k, x",
     [("a", 2), ("b", 2), ("c", 2)]),
    ("MATCH (n) RETURN DISTINCT n ORDER BY n.name LIMIT 1", None),
    ("MATCH (n) RETURN n.name AS k, n.name + count(*) AS x", [("a", "a1"), ("b", "b1"), ("c", "c1")]),
    ("MATCH (n) RETURN n, size(n.name) + count(*) AS x", None),
    ("MATCH (n) RETURN n.name AS k, [x IN collect(n) | x.name + n.name] AS l",
     [("a", ["aa"]), ("b", ["bb"]), ("c", ["cc"])]),
    ("MATCH (n) RETURN n.name AS k, count(*) + 1 AS c", [("a", 2), ("b", 2), ("c", 2)]),
    ("MATCH (n) WHERE EXISTS { (n)-->(zz) } RETURN n.name AS x", [("a",), ("b",)]),
    ("MATCH (a) RETURN a.name AS a, [(a)-->(b) | b.name] AS l",
     [("a", ["b"]), ("b", ["c"]), ("c", [])]),
    ("MATCH (a), (b) WHERE (a)-->(b) RETURN a.name AS a, b.name AS b", [("a", "b"), ("b", "c")]),
    ("MATCH (n:A) RETURN [x IN [1] | [x IN [n.name] | x]] AS l", [([["a"]],)]),
    ("MATCH (n:A) WITH n.name AS y RETURN [x IN ['b'] | any(z IN [x] WHERE z > y)] AS l",
     [([True],)]),
    ("MATCH (n) RETURN n.name AS k ORDER BY head([x IN [k] | x + n.name]) DESC LIMIT 1", [("c",)]),
    ("UNWIND [1] AS i MATCH (a:A)-[:KNOWS*1..1 {w: i}]->(b) RETURN b.name AS b", [("b",)]),
    ("MATCH (a:A) RETURN [(a)-[r]->(b) WHERE r.w = 1 | b.name + a.name] AS l", [(["ba"],)]),
    ("MATCH (a:A)-->(b {name: a.name + ''}) RETURN b.name AS b", []),
]


# What a statement deleted keeps its identity: the value itself, id(),
# type(), count(), and what was read before the DELETE.
DELETE_ANSWERED = [
    ("MATCH (n:A) DETACH DELETE n RETURN id(n) IS NOT NULL AS i, count(n) AS c", [(True, 1)]),
    ("MATCH (n:A) DETACH DELETE n RETURN n._id = id(n) AS i", [(True,)]),
    ("MATCH (n:A)-[r]->(m) DETACH DELETE n RETURN type(r) AS t, m.name AS m", [("KNOWS", "b")]),
    # Plain DELETE of a node keeps its relationships.
    ("MATCH (n:A)-[r]->() DELETE n RETURN r.w AS w", [(1,)]),
    ("MATCH (n:A) WITH n, n.name AS name DETACH DELETE n RETURN name", [("a",)]),
    ("MATCH (n:A) DETACH DELETE n WITH count(*) AS c MATCH (m) RETURN m.name AS m",
     [("b",), ("c",)]),
    ("MATCH ()-[r:KNOWS]->() DELETE r RETURN type(r) AS t", [("KNOWS",)]),
    ("MATCH (n:A) DETACH DELETE n RETURN n IS NULL AS x", [(False,)]),
]


@pytest.mark.parametrize("flushed", [False, True], ids=["committed", "flushed"])
@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("query, expected", REFUSED, ids=[c[0] for c in REFUSED])
def test_refused(query, expected, executor, flushed, monkeypatch):
    set_executor(monkeypatch, executor)
    c = Client(f"memory://refused-{executor}-{int(flushed)}")
    c.cypher(GRAPH)
    if flushed:
        c.flush()
    check(c, query, None, expected)
    # A refused statement lands nothing.
    assert as_tuples(c.cypher("MATCH (n) OPTIONAL MATCH (n)-[r]->() "
                              "RETURN count(DISTINCT n) AS n, count(r) AS r")) == [(3, 2)]


@pytest.mark.parametrize("flushed", [False, True], ids=["committed", "flushed"])
@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("query, expected", DELETE_ANSWERED, ids=[c[0] for c in DELETE_ANSWERED])
def test_deleted_identity(query, expected, executor, flushed, monkeypatch):
    set_executor(monkeypatch, executor)
    c = Client(f"memory://deleted-{executor}-{int(flushed)}")
    c.cypher(GRAPH)
    if flushed:
        c.flush()
    check(c, query, None, expected)


@pytest.mark.parametrize("flushed", [False, True], ids=["committed", "flushed"])
@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("query, expected", ANSWERED, ids=[c[0] for c in ANSWERED])
def test_answered(query, expected, executor, flushed, monkeypatch):
    set_executor(monkeypatch, executor)
    client = graph(NAME, flushed)
    if expected is None:
        assert client.cypher(query).rows()
    else:
        check(client, query, None, expected)


@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("query", [
    "MATCH (n:A) CREATE (n)-[:R]->(m:M) RETURN m.name AS m",
    "MATCH (n:A), (b:B) MERGE (n)-[:R]->(b) RETURN b.name AS m",
    "MATCH (n:A) MERGE (n)-[:R]->(m:M {k: 1}) RETURN m.name AS m",
])
def test_writes_from_bound_nodes(query, executor, monkeypatch):
    set_executor(monkeypatch, executor)
    c = Client(f"memory://bound-writes-{executor}")
    c.cypher(GRAPH)
    assert len(as_tuples(c.cypher(query))) == 1
