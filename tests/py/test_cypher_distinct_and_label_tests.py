"""DISTINCT and grouping over nodes that reach a row by different routes,
and label tests on null nodes, with the answers openCypher gives; each case
runs on every executor.

A variable-length hop with lower bound 0 binds its source as its far node
as well, read with other properties than the nodes its edges reach: DISTINCT
still takes a node by its id. A label test in parentheses, `(b:P)`, is the
label test: null on a null node, where a pattern would answer false."""
from collections import Counter

import pytest

from cypher_table import EXECUTORS, set_executor
from korvel import Client


def uid(i):
    return f"00000000-0000-0000-0000-{i:012x}"


def graph(name):
    """Two P nodes: 1 has an R self-loop and an R to 2; 2 has no edges out.
    Each has `v` beside `k`, so that a node read whole differs from one read
    with `k` alone."""
    c = Client(f"memory://distinct-label-{name}")
    c.upsert_node("P", uid(1), {"k": 1, "v": 4})
    c.upsert_node("P", uid(2), {"k": 2, "v": 5})
    c.upsert_edge("R", uid(1), uid(1), {})
    c.upsert_edge("R", uid(1), uid(2), {})
    c.commit()
    return c


def rows(result):
    def hashable(v):
        return tuple(v) if isinstance(v, list) else v
    return [tuple(hashable(r[c]) for c in result.columns) for r in result.rows()]


# Bindings of (a)-[*0..1]->(b): (1,1) by zero hops, (1,1) by the loop,
# (1,2) and (2,2): b takes the two nodes 1 and 2.
DISTINCT_CASES = [
    ("MATCH (a)-[*0..1]->(b) WITH DISTINCT b RETURN b.k AS k", [(1,), (2,)]),
    ("MATCH (a)-[*0..1]->(b) WITH DISTINCT b RETURN count(*) AS n", [(2,)]),
    ("MATCH (a)-[:R*0..2]->(b) WITH DISTINCT b RETURN count(*) AS n", [(2,)]),
    ("MATCH (a)-[*0..1]->(b) WITH DISTINCT a, b RETURN count(*) AS n", [(3,)]),
    ("MATCH ()-[:R*0..2]->(b) WITH DISTINCT b, 1 AS one RETURN b.k AS k", [(1,), (2,)]),
    ("MATCH ()-[:R*0..2]->(b) WITH DISTINCT b, b.v AS v RETURN count(*) AS n", [(2,)]),
    ("MATCH (a)-[*0..1]->(b) WITH DISTINCT b WHERE b.k > 0 RETURN b.k AS k", [(1,), (2,)]),
    ("MATCH (a)-[*0..1]->(b) WITH DISTINCT b ORDER BY b.k DESC RETURN b.k AS k", [(2,), (1,)]),
    ("MATCH (a)-[*0..1]->(b) WITH DISTINCT b MATCH (b)-->(c) RETURN c.k AS k", [(1,), (2,)]),
    ("MATCH p = (a)-[*0..1]->(b) WITH DISTINCT b RETURN count(*) AS n", [(2,)]),
    ("MATCH p = (a)-[*0..1]->(b) WITH DISTINCT last(nodes(p)) AS x RETURN x.k AS k", [(1,), (2,)]),
    ("MATCH (a)-[r*0..1]->(b) UNWIND r AS e WITH DISTINCT e RETURN count(*) AS n", [(2,)]),
    # Nodes inside lists and maps.
    ("MATCH (a)-[*0..1]->(b) WITH DISTINCT [b] AS l RETURN count(*) AS n", [(2,)]),
    ("MATCH (a)-[*0..1]->(b) WITH DISTINCT {n: b} AS m RETURN count(*) AS n", [(2,)]),
    ("MATCH (a)-[*0..1]->(b) WHERE [a] = [b] RETURN count(*) AS n", [(3,)]),
    ("MATCH (a)-[*0..1]->(b) WITH collect(b) AS bs UNWIND bs AS x WITH DISTINCT x RETURN x.k AS k",
     [(1,), (2,)]),
    # The zero-length hop of an OPTIONAL MATCH.
    ("MATCH (a) OPTIONAL MATCH (a)-[*0..1]->(b) WITH DISTINCT b RETURN b.k AS k", [(1,), (2,)]),
    ("MATCH (a) OPTIONAL MATCH (a)-[*0..1]->(b) WITH DISTINCT a, b RETURN count(*) AS n", [(3,)]),
    ("MATCH (a {k: 2}) OPTIONAL MATCH (a)-[*0..1]->(b) WITH DISTINCT b RETURN b.k AS k", [(2,)]),
    # Grouping, DISTINCT aggregates and DISTINCT over properties.
    ("MATCH (a)-[*0..1]->(b) RETURN count(DISTINCT b) AS n", [(2,)]),
    ("MATCH (a)-[*0..1]->(b) WITH collect(DISTINCT b) AS bs RETURN size(bs) AS n", [(2,)]),
    ("MATCH (a)-[*0..1]->(b) WITH a, collect(DISTINCT b) AS bs RETURN a.k AS k, size(bs) AS n",
     [(1, 2), (2, 1)]),
    ("MATCH (a)-[*0..1]->(b) RETURN b.k AS k, count(DISTINCT a) AS n", [(1, 1), (2, 2)]),
    ("MATCH (a)-[*0..1]->(b) WITH b, count(*) AS n RETURN b.k AS k, n", [(1, 2), (2, 2)]),
    ("MATCH (a)-[*0..1]->(b) WITH DISTINCT b.k AS k RETURN count(*) AS n", [(2,)]),
    ("MATCH ()-[:R*0..2]->(b) RETURN DISTINCT b.k AS k, b.v AS v", [(1, 4), (2, 5)]),
    ("MATCH (a)-[*0..1]->(b) RETURN b.k AS k UNION MATCH (b) RETURN b.k AS k", [(1,), (2,)]),
]

# Node 2 has no edges out, so b is null; a parenthesised expression is the
# expression inside it, and a label test on null is null.
LABEL_TEST_CASES = [
    ("MATCH (a {k: 2}) OPTIONAL MATCH (a)-->(b) RETURN (b:P) AS x", [(None,)]),
    ("MATCH (a {k: 2}) OPTIONAL MATCH (a)-->(b) RETURN (b:P) IS NULL AS x", [(True,)]),
    ("MATCH (a {k: 2}) OPTIONAL MATCH (a)-->(b) WITH a, b WHERE NOT (b:P) RETURN a.k AS k", []),
    ("MATCH (a {k: 2}) OPTIONAL MATCH (a)-->(b) WITH a, b WHERE (b:P) RETURN a.k AS k", []),
    ("MATCH (a {k: 2}) OPTIONAL MATCH (a)-->(b) RETURN (b:P:Q) AS x, (b:P XOR true) AS y, ((b:P)) AS z",
     [(None, None, None)]),
    ("MATCH (a {k: 2}) OPTIONAL MATCH (a)-->(b) RETURN CASE WHEN (b:P) THEN 1 ELSE 0 END AS x", [(0,)]),
    ("MATCH (a {k: 2}) OPTIONAL MATCH (a)-->(b) RETURN b:P AS x", [(None,)]),
    ("MATCH (a {k: 2}) OPTIONAL MATCH (a)-->(b) WITH a, b WHERE NOT b:P RETURN a.k AS k", []),
    ("MATCH (a) RETURN a.k AS k, (a:P) AS x, (a:Q) AS y, NOT (a:Q) AS z", [(1, True, False, True),
                                                                          (2, True, False, True)]),
    ("MATCH (a) WHERE (a:P XOR true) RETURN count(*) AS n", [(0,)]),
    ("MATCH (a) WHERE (a:P) AND a.k = 1 RETURN a.k AS k", [(1,)]),
    # A parenthesised first item is an expression, not a pattern comprehension.
    ("MATCH (a) RETURN a.k AS k, [(1 + 2), 3] AS l, [(a:P), (a.k)] AS m", [(1, (3, 3), (True, 1)),
                                                                            (2, (3, 3), (True, 2))]),
    ("MATCH (a) RETURN a.k AS k, [(a)-->(b) | 1] AS ones", [(1, (1, 1)), (2, ())]),
    ("MATCH (a) WHERE NOT (EXISTS { MATCH (a)-->(c) }) RETURN a.k AS k", [(2,)]),
    ("MATCH (a) WHERE (EXISTS { (a)-->(c) }) RETURN a.k AS k", [(1,)]),
    # With a relationship it stays a pattern predicate.
    ("MATCH (a) WHERE (a:P)-->(:P {k: 2}) RETURN a.k AS k", [(1,)]),
    ("MATCH (a) WHERE NOT (a)-[:R]->(a) RETURN a.k AS k", [(2,)]),
]


@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("query,expected", DISTINCT_CASES + LABEL_TEST_CASES)
def test_read_answers_as_opencypher(query, expected, executor, monkeypatch):
    set_executor(monkeypatch, executor)
    c = graph(executor)
    assert Counter(rows(c.cypher(query))) == Counter(expected)
