"""openCypher's answers for write clauses, checked on the graph they leave:
every case runs on every executor over a small graph (committed, or flushed
to SSTs first), then the returned rows and the whole graph are compared
after the commit, after a flush and in a client that reopens the store. A
write that is lost, applied twice or applied to another entity shows in the
graph even where the rows look right."""
import gc

import pytest

from korvel import Client

from cypher_table import EXECUTORS, as_tuples, set_executor

SETUP = ("CREATE (a:P {name: 'a', k: 1})-[:R {w: 1}]->(b:P {name: 'b', k: 2})"
         "-[:R {w: 2}]->(c:P {name: 'c', k: 3})")

# The setup graph as the dump below shows it.
NODES = [(["P"], {"k": 1, "name": "a"}), (["P"], {"k": 2, "name": "b"}),
         (["P"], {"k": 3, "name": "c"})]
RELS = [("R", "a", "b", {"w": 1}), ("R", "b", "c", {"w": 2})]


def graph_with(nodes=None, rels=None, drop=(), add=()):
    """The setup graph with the nodes named in `drop` gone (with their
    relationships) and `add` appended; `nodes`/`rels` replace it whole."""
    drop = set(drop)
    n = [x for x in (NODES if nodes is None else nodes) if x[1].get("name") not in drop]
    r = [x for x in (RELS if rels is None else rels) if x[1] not in drop and x[2] not in drop]
    return (sorted(repr((sorted(l), sorted(p.items()))) for l, p in n + list(add)),
            sorted(repr((t, a, b, sorted(p.items()))) for t, a, b, p in r))


def dump(client):
    nodes = as_tuples(client.cypher("MATCH (n) RETURN labels(n) AS l, properties(n) AS p"))
    rels = as_tuples(client.cypher("MATCH (a)-[r]->(b) RETURN type(r) AS t, a.name AS a, "
                                   "b.name AS b, properties(r) AS p"))
    return (sorted(repr((sorted(l), sorted(p.items()))) for l, p in nodes),
            sorted(repr((t, a, b, sorted(p.items()))) for t, a, b, p in rels))


def renamed(k):
    return [(["P"], {"k": k + i, "name": n}) for i, n in enumerate("abc")]


# (write query, expected rows as a multiset, expected graph afterwards).
CASES = [
    # A clause after the write that drops rows (LIMIT, SKIP, WHERE) or folds
    # them (aggregation) changes the answer, never what was written.
    ("MATCH (n:P) SET n.k = n.k + 10 RETURN n LIMIT 0", [], graph_with(nodes=renamed(11))),
    ("MATCH (n:P) SET n:Seen RETURN n.name AS n SKIP 3", [],
     graph_with(nodes=[(["P", "Seen"], p) for _, p in NODES])),
    ("MATCH (n:P) REMOVE n.k WITH n WHERE n.name = 'b' RETURN n.name AS n", [("b",)],
     graph_with(nodes=[(["P"], {"name": n}) for n in "abc"])),
    ("MATCH ()-[r:R]->() SET r.w = 0 RETURN r SKIP 1 LIMIT 0", [],
     graph_with(rels=[("R", "a", "b", {"w": 0}), ("R", "b", "c", {"w": 0})])),
    ("MATCH (n:P) DETACH DELETE n RETURN 1 AS x SKIP 2", [(1,)], graph_with(drop="abc")),
    ("UNWIND [1, 2, 3] AS i CREATE (:Q {i: i}) WITH i WHERE i = 2 RETURN i", [(2,)],
     graph_with(add=[(["Q"], {"i": i}) for i in (1, 2, 3)])),
    ("MATCH (n:P) SET n.k = n.k * 2 WITH sum(n.k) AS s RETURN s", [(12,)],
     graph_with(nodes=[(["P"], {"k": 2 * i, "name": n}) for i, n in zip((1, 2, 3), "abc")])),
    # Entities reached through lists and maps are the ones written.
    ("MATCH (n:P) WITH n ORDER BY n.name WITH collect(n) AS ns DETACH DELETE ns[$i]", [],
     graph_with(drop="b")),
    ("MATCH ()-[r:R]->(c {name: 'c'}) WITH {e: {l: collect(r)}} AS m DELETE m.e.l[0]", [],
     graph_with(rels=RELS[:1])),
    ("MATCH (n:P {name: 'c'}) WITH {x: n} AS m DETACH DELETE m.x", [], graph_with(drop="c")),
    # An undirected match meets each relationship from both ends: it is
    # deleted once and both rows count.
    ("MATCH (a)-[r]-(b) DELETE r RETURN count(*) AS c", [(4,)], graph_with(rels=[])),
    ("MATCH (a:P)-[*]-(b:P) DETACH DELETE a, b RETURN count(*) AS c", [(6,)],
     graph_with(drop="abc")),
    # An alias still names the node it was given: nothing new is created.
    ("MATCH (n:P {name: 'a'}) WITH n AS x, n AS y CREATE (x)-[:S]->(y) "
     "WITH x AS u CREATE (u)-[:T]->(u) RETURN u.name AS u", [("a",)],
     graph_with(rels=RELS + [("S", "a", "a", {}), ("T", "a", "a", {})])),
    # MERGE never matches what the statement deleted, and sees what it
    # created on earlier rows.
    ("MATCH (n:P) DETACH DELETE n MERGE (m:P {name: 'new'}) RETURN m.k AS k", [(None,)] * 3,
     graph_with(drop="abc", add=[(["P"], {"name": "new"})])),
    ("MATCH (a:P {name: 'a'})-[r:R]->(b) DELETE r MERGE (a)-[s:R]->(b) ON CREATE SET s.w = -1 "
     "ON MATCH SET s.w = 99 RETURN s.w AS w", [(-1,)],
     graph_with(rels=[("R", "a", "b", {"w": -1}), RELS[1]])),
    ("UNWIND [0, 1] AS x UNWIND [0, 1] AS y MERGE (:G {x: x, y: y + 1}) MERGE (:G {x: x, y: y}) "
     "RETURN count(*) AS c", [(4,)],
     graph_with(add=[(["G"], {"x": x, "y": y}) for x in (0, 1) for y in (0, 1, 2)])),
    ("FOREACH (x IN ['u', 'v', 'u'] | MERGE (:Q {name: x}))", [],
     graph_with(add=[(["Q"], {"name": "u"}), (["Q"], {"name": "v"})])),
]


def reopen(uri):
    gc.collect()
    return Client(uri)


@pytest.mark.parametrize("flushed", [False, True], ids=["committed", "flushed"])
@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("query, expected, after", CASES, ids=[c[0] for c in CASES])
def test_writes(query, expected, after, executor, flushed, monkeypatch, tmp_path):
    set_executor(monkeypatch, executor)
    uri = f"file://{tmp_path}?ns=w"
    c = Client(uri)
    c.cypher(SETUP)
    assert dump(c) == graph_with()
    if flushed:
        c.flush()
    got = as_tuples(c.cypher(query, {"i": 1}))
    assert sorted(map(repr, got)) == sorted(map(repr, expected))
    assert dump(c) == after
    c.flush()
    assert dump(c) == after
    del c
    assert dump(reopen(uri)) == after
