"""Cypher pattern matching as openCypher answers it: variable-length
relationships, named paths, shortest paths, repeated relationship types and
variables, expansions from null. One table of (query, parameters, expected
rows or error) run through client.cypher on every executor, over a committed
graph and again after it is flushed."""
import re

import pytest

from korvel import Client

GRAPH = "CREATE (a:A {name: 'a'})-[:KNOWS]->(b:B {name: 'b'})-[:FRIEND]->(c:C {name: 'c'})"

EXECUTORS = {
    "walker": {},
    "factorised": {"KORVEL_FACTORIZE": "1"},
    "multiway": {"KORVEL_FACTORIZE": "1", "KORVEL_WCOJ": "1"},
}

# Parameters written "@x" stand for the id of the node named x. Nodes are
# written "(name)", relationships "[:TYPE]", paths as the list of both.
CASES = [
    # A variable-length relationship binds the list of its relationships.
    ("MATCH (a:A)-[r*2]->() RETURN r", None, [(["[:KNOWS]", "[:FRIEND]"],)]),
    ("MATCH (a:A)-[r*1..3]->(x) RETURN x.name, size(r), [e IN r | type(e)], r[0]", None,
     [("b", 1, ["KNOWS"], "[:KNOWS]"), ("c", 2, ["KNOWS", "FRIEND"], "[:KNOWS]")]),
    ("MATCH (a:A)-[r*0..]->(x) RETURN x.name, r", None,
     [("a", []), ("b", ["[:KNOWS]"]), ("c", ["[:KNOWS]", "[:FRIEND]"])]),
    ("MATCH p = (a:A)-[r*0..2]->(x) RETURN x.name, relationships(p) = r", None,
     [("a", True), ("b", True), ("c", True)]),
    ("MATCH (c:C)<-[r*1..2]-(x) RETURN x.name, [e IN r | type(e)]", None,
     [("b", ["FRIEND"]), ("a", ["FRIEND", "KNOWS"])]),
    ("MATCH (a:A) OPTIONAL MATCH (a)-[r:NOPE*1..2]->(x) RETURN r", None, [(None,)]),
    # A named path keeps every hop around its variable-length segments.
    ("MATCH p=(a:A)-[:KNOWS]->(b)-[:FRIEND*1..1]->(c) RETURN length(p), nodes(p)", None,
     [(2, ["(a)", "(b)", "(c)"])]),
    ("MATCH p=(a:A)-[:KNOWS*1..1]->(b)-[:FRIEND]->(c) RETURN length(p), p", None,
     [(2, ["(a)", "[:KNOWS]", "(b)", "[:FRIEND]", "(c)"])]),
    ("MATCH p=(a:A)-[:KNOWS*]->(b)-[:FRIEND*0..1]->(c) "
     "RETURN [n IN nodes(p) | n.name], [x IN relationships(p) | type(x)]", None,
     [(["a", "b"], ["KNOWS"]), (["a", "b", "c"], ["KNOWS", "FRIEND"])]),
    ("MATCH p=(a:A)-[*0..0]->(b)-[:KNOWS]->(c) RETURN p", None,
     [(["(a)", "[:KNOWS]", "(b)"],)]),
    ("MATCH p=(c:C)<-[:FRIEND*]-(b)<-[:KNOWS]-(a) RETURN [n IN nodes(p) | n.name]", None,
     [(["c", "b", "a"],)]),
    ("MATCH p=(a:A)-[:KNOWS*1..1]->(b), q=(b)-[:FRIEND*1..1]->(c) RETURN length(p) + length(q)",
     None, [(2,)]),
    # Shortest paths: a filter on the ends applies to the ends.
    ("MATCH p = shortestPath((a:A)-[*1..6]->(b:C)) WHERE id(a) = $a AND id(b) = $c "
     "RETURN length(p)", {"a": "@a", "c": "@c"}, [(2,)]),
    ("MATCH p = shortestPath((a)-[:KNOWS|FRIEND*1..6]->(b)) WHERE id(a) = $a AND id(b) = $c "
     "RETURN nodes(p)", {"a": "@a", "c": "@c"}, [(["(a)", "(b)", "(c)"],)]),
    ("MATCH p = shortestPath((a:A)-[*1..6]->(b)) WHERE b.name = 'c' RETURN length(p)", None,
     [(2,)]),
    ("MATCH p = shortestPath((a:A)-[*1..6]->(b)) RETURN b.name, length(p)", None,
     [("b", 1), ("c", 2)]),
    ("MATCH p = allShortestPaths((a:A)-[*1..6]-(b)) WHERE id(b) = $c RETURN nodes(p)",
     {"c": "@c"}, [(["(a)", "(b)", "(c)"],)]),
    ("MATCH p = shortestPath((a:A)-[*1..6]->(b)) WHERE id(b) = $a RETURN length(p)",
     {"a": "@a"}, []),
    ("MATCH (a:A), (c:C) MATCH p = shortestPath((a)-[*..6]->(c)) RETURN length(p)", None,
     [(2,)]),
    # Naming a path keeps the start node's filter.
    ("MATCH p = (a:A)-[:KNOWS]->(b)-[:FRIEND]->(c) WHERE id(a) = $a RETURN count(*)",
     {"a": "@a"}, [(1,)]),
    ("MATCH p = (a)-[:KNOWS]->(b)-[:FRIEND]->(c) WHERE id(a) = $b RETURN count(*)",
     {"b": "@b"}, [(0,)]),
    ("MATCH p = (a)-[:KNOWS]->(b) WHERE id(a) = $a RETURN length(p), nodes(p)", {"a": "@a"},
     [(1, ["(a)", "(b)"])]),
    ("MATCH (n) WHERE id(n) = $none RETURN n", {"none": None}, []),
    # A type written twice matches each relationship once.
    ("MATCH (a)-[:KNOWS|KNOWS]->(b) RETURN b.name", None, [("b",)]),
    ("MATCH (a)-[:KNOWS|FRIEND|KNOWS]->(b) RETURN b.name", None, [("b",), ("c",)]),
    ("MATCH (a:A)-[:FRIEND|KNOWS|FRIEND*1..2]->(b) RETURN b.name", None, [("b",), ("c",)]),
    ("MATCH (a:A) RETURN [(a)-[:KNOWS|KNOWS]->(b) | b.name]", None, [(["b"],)]),
    # A relationship bound earlier constrains the pattern that names it again.
    ("MATCH ()-[r:KNOWS]->() MATCH (x)-[r]->(y) RETURN x, y", None, [("(a)", "(b)")]),
    ("MATCH ()-[r:KNOWS]->() MATCH (x)-[r]-(y) RETURN x.name, y.name", None,
     [("a", "b"), ("b", "a")]),
    ("MATCH ()-[r:KNOWS]->() MATCH (x)<-[r]-(y) RETURN x.name, y.name", None, [("b", "a")]),
    ("MATCH ()-[r]->() MATCH (x:B)-[r]->(y) RETURN type(r)", None, [("FRIEND",)]),
    ("MATCH ()-[r:KNOWS]->() MATCH (x)-[r:FRIEND]->(y) RETURN x", None, []),
    ("MATCH ()-[r:KNOWS]->() WITH r MATCH (x)-[r]->(y)-[s]->(z) RETURN z.name", None, [("c",)]),
    ("MATCH (a:A)-[r*2]->() MATCH (x)-[r*2]->(y) RETURN x.name, y.name", None, [("a", "c")]),
    ("OPTIONAL MATCH ()-[r:NOPE]->() MATCH (x)-[r]->(y) RETURN x", None, []),
    ("MATCH (a)-[r]->(b), (c)-[r]->(d) RETURN a", None,
     (ValueError, "DoubleBinding: binding `r` is already in scope")),
    # Expanding from null reaches nothing.
    ("OPTIONAL MATCH (x:Nope) WITH x MATCH (x)-->(y) RETURN y", None, []),
    ("OPTIONAL MATCH (x:Nope) WITH x MATCH (x)-[*0..2]->(y) RETURN y", None, []),
    ("OPTIONAL MATCH (x:Nope) WITH x OPTIONAL MATCH (x)-->(y) RETURN x, y", None,
     [(None, None)]),
]


def shown(value):
    if isinstance(value, list):
        return [shown(v) for v in value]
    if isinstance(value, dict) and value.get("_kind") == "node":
        return f"({value['properties']['name']})"
    if isinstance(value, dict) and value.get("_kind") == "rel":
        return f"[:{value['edge_type']}]"
    return value


@pytest.fixture(scope="module")
def clients():
    """A client per store state, with the ids of its nodes by name."""
    out = {}
    for flushed in (False, True):
        c = Client(f"memory://patterns-{int(flushed)}")
        c.cypher(GRAPH)
        if flushed:
            c.flush()
        ids = {r["name"]: r["id"] for r in
               c.cypher("MATCH (n) RETURN n.name AS name, id(n) AS id").rows()}
        out[flushed] = (c, ids)
    return out


def sort_key(row):
    return repr(row)


@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("flushed", [False, True], ids=["committed", "flushed"])
@pytest.mark.parametrize("query, params, expected", CASES, ids=[c[0] for c in CASES])
def test_pattern_answers(clients, monkeypatch, executor, flushed, query, params, expected):
    for var in ("KORVEL_FACTORIZE", "KORVEL_WCOJ"):
        monkeypatch.delenv(var, raising=False)
    for var, value in EXECUTORS[executor].items():
        monkeypatch.setenv(var, value)
    client, ids = clients[flushed]
    if params:
        params = {k: ids[v[1:]] if isinstance(v, str) and v.startswith("@") else v
                  for k, v in params.items()}
    if isinstance(expected, tuple):
        exc, message = expected
        with pytest.raises(exc, match=re.escape(message)):
            client.cypher(query, params)
        return
    result = client.cypher(query, params)
    got = [tuple(shown(row[c]) for c in result.columns) for row in result.rows()]
    assert sorted(got, key=sort_key) == sorted(expected, key=sort_key)
