"""Read queries whose answers differed from openCypher's, found by comparing
korvel with another graph database over random graphs and queries. Each case
is the smallest graph and query that still shows the difference, with the
answer openCypher gives; each runs on every executor."""
from collections import Counter

import pytest

from korvel import Client

EXECUTORS = {
    "walker": {},
    "factorised": {"KORVEL_FACTORIZE": "1"},
    "multiway": {"KORVEL_FACTORIZE": "1", "KORVEL_WCOJ": "1"},
}


def uid(i):
    return f"00000000-0000-0000-0000-{i:012x}"


def graph(name):
    """Two P nodes: 1 has an R self-loop and an R to 2; 2 has no edges out.
    (With `k` alone and no `v` the first case below answers right.)"""
    c = Client(f"memory://diff-found-{name}")
    c.upsert_node("P", uid(1), {"k": 1, "v": 4})
    c.upsert_node("P", uid(2), {"k": 2, "v": 5})
    c.upsert_edge("R", uid(1), uid(1), {})
    c.upsert_edge("R", uid(1), uid(2), {})
    c.commit()
    return c


def rows(result):
    return [tuple(r[c] for c in result.columns) for r in result.rows()]


DISTINCT_ZERO_LENGTH = ("WITH DISTINCT over the far node of a variable-length relationship whose lower "
                        "bound is 0 keeps duplicate nodes")
NULL_LABEL_IN_PARENS = ("a label test written in parentheses, (b:P), is read as a pattern and answers false "
                        "for a null node instead of null")

CASES = [
    # Bindings of (a)-[*0..1]->(b): (1,1) by zero hops, (1,1) by the loop,
    # (1,2) and (2,2): b takes the two nodes 1 and 2.
    pytest.param("MATCH (a)-[*0..1]->(b) WITH DISTINCT b RETURN b.k AS k", [(1,), (2,)],
                 marks=pytest.mark.xfail(strict=True, reason=DISTINCT_ZERO_LENGTH), id="distinct-far-node"),
    pytest.param("MATCH (a)-[*0..1]->(b) WITH DISTINCT b RETURN count(*) AS n", [(2,)],
                 marks=pytest.mark.xfail(strict=True, reason=DISTINCT_ZERO_LENGTH), id="distinct-far-node-count"),
    pytest.param("MATCH (a)-[:R*0..2]->(b) WITH DISTINCT b RETURN count(*) AS n", [(2,)],
                 marks=pytest.mark.xfail(strict=True, reason=DISTINCT_ZERO_LENGTH), id="distinct-far-node-typed"),
    pytest.param("MATCH (a)-[*0..1]->(b) WITH DISTINCT a, b RETURN count(*) AS n", [(3,)],
                 marks=pytest.mark.xfail(strict=True, reason=DISTINCT_ZERO_LENGTH), id="distinct-both-ends"),
    # Other columns beside the node do not help.
    pytest.param("MATCH ()-[:R*0..2]->(b) WITH DISTINCT b, 1 AS one RETURN b.k AS k", [(1,), (2,)],
                 marks=pytest.mark.xfail(strict=True, reason=DISTINCT_ZERO_LENGTH), id="distinct-node-and-constant"),
    pytest.param("MATCH ()-[:R*0..2]->(b) WITH DISTINCT b, b.v AS v RETURN count(*) AS n", [(2,)],
                 marks=pytest.mark.xfail(strict=True, reason=DISTINCT_ZERO_LENGTH), id="distinct-node-and-property"),
    # Node 2 has no edges out, so b is null; a parenthesised expression is
    # the expression inside it, and a label test on null is null.
    pytest.param("MATCH (a {k: 2}) OPTIONAL MATCH (a)-->(b) RETURN (b:P) AS x", [(None,)],
                 marks=pytest.mark.xfail(strict=True, reason=NULL_LABEL_IN_PARENS), id="null-label-parens"),
    pytest.param("MATCH (a {k: 2}) OPTIONAL MATCH (a)-->(b) RETURN (b:P) IS NULL AS x", [(True,)],
                 marks=pytest.mark.xfail(strict=True, reason=NULL_LABEL_IN_PARENS), id="null-label-parens-is-null"),
    pytest.param("MATCH (a {k: 2}) OPTIONAL MATCH (a)-->(b) WITH a, b WHERE NOT (b:P) RETURN a.k AS k", [],
                 marks=pytest.mark.xfail(strict=True, reason=NULL_LABEL_IN_PARENS), id="null-label-parens-not"),
]


@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("query,expected", CASES)
def test_read_answers_as_opencypher(query, expected, executor, monkeypatch):
    for var in ("KORVEL_FACTORIZE", "KORVEL_WCOJ"):
        monkeypatch.delenv(var, raising=False)
    for var, value in EXECUTORS[executor].items():
        monkeypatch.setenv(var, value)
    c = graph(executor)
    assert Counter(rows(c.cypher(query))) == Counter(expected)


@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("query,expected", [
    # The forms the failing cases above differ from, answered right today.
    ("MATCH (a)-[*0..1]->(b) RETURN count(DISTINCT b) AS n", [(2,)]),
    ("MATCH (a)-[*0..1]->(b) WITH DISTINCT b.k AS k RETURN count(*) AS n", [(2,)]),
    ("MATCH ()-[:R*0..2]->(b) RETURN DISTINCT b.k AS k, b.v AS v", [(1, 4), (2, 5)]),
    ("MATCH (a {k: 2}) OPTIONAL MATCH (a)-->(b) RETURN b:P AS x", [(None,)]),
    ("MATCH (a {k: 2}) OPTIONAL MATCH (a)-->(b) WITH a, b WHERE NOT b:P RETURN a.k AS k", []),
])
def test_neighbouring_forms_answer_as_opencypher(query, expected, executor, monkeypatch):
    for var in ("KORVEL_FACTORIZE", "KORVEL_WCOJ"):
        monkeypatch.delenv(var, raising=False)
    for var, value in EXECUTORS[executor].items():
        monkeypatch.setenv(var, value)
    c = graph(f"n-{executor}")
    assert Counter(rows(c.cypher(query))) == Counter(expected)
