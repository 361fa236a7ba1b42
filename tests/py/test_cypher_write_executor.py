"""Write statements through Client.cypher: keys staged by earlier rows,
composite keys declared out of byte order, FOREACH, DETACH DELETE, the
newest version under SET when a node comes from an id alone, and MERGE rows
that read what earlier rows changed."""
import pytest

from korvel import Client

from cypher_table import EXECUTORS, set_executor


@pytest.fixture
def client():
    return Client("memory://w")


def rows(client, query, params=None):
    return client.cypher(query, params).rows()


def test_batched_merge_matches_keys_staged_by_earlier_rows(client):
    client.cypher("CREATE CONSTRAINT FOR (n:P) REQUIRE n.email IS UNIQUE")
    client.cypher("CREATE (:P {email: 'a', hits: 0})")
    got = rows(client, "UNWIND $es AS e MERGE (p:P {email: e}) "
                       "ON CREATE SET p.hits = 0 ON MATCH SET p.hits = p.hits + 1 "
                       "RETURN e, p.hits AS hits", {"es": ["a", "b", "a", "b", "c"]})
    assert got == [{"e": "a", "hits": 1}, {"e": "b", "hits": 0}, {"e": "a", "hits": 2},
                   {"e": "b", "hits": 1}, {"e": "c", "hits": 0}]
    assert sorted(n["properties"]["email"] for n in client.scan_label("P")) == ["a", "b", "c"]


def test_composite_key_declared_out_of_byte_order(client):
    client.cypher("CREATE CONSTRAINT FOR (n:Book) REQUIRE (n.title, n.isbn) IS UNIQUE")
    client.cypher("CREATE (:Book {title: 't', isbn: 'i', n: 1})")
    assert rows(client, "MERGE (b:Book {isbn: 'i', title: 't'}) RETURN b.n AS n") == [{"n": 1}]
    with pytest.raises(RuntimeError, match=r"composite unique constraint on Book"):
        client.cypher("CREATE (:Book {isbn: 'i', title: 't'})")
    assert len(client.scan_label("Book")) == 1


def test_relationship_merge_over_bound_pairs(client):
    client.cypher("UNWIND range(1, 3) AS i CREATE (:A {i: i}), (:B {i: i})")
    client.cypher("MATCH (a:A {i: 1}), (b:B {i: 1}) CREATE (a)-[:R {w: 5}]->(b)")
    got = rows(client, "MATCH (a:A), (b:B) WHERE a.i = b.i MERGE (a)-[r:R]->(b) "
                       "ON CREATE SET r.w = 0 RETURN a.i AS i, r.w AS w ORDER BY i")
    assert got == [{"i": 1, "w": 5}, {"i": 2, "w": 0}, {"i": 3, "w": 0}]
    assert len(client.scan_edge_type("R")) == 3


def test_foreach_and_detach_delete(client):
    client.cypher("CREATE (h:Hub) FOREACH (i IN range(1, 4) | CREATE (h)-[:E {i: i}]->(:Leaf {i: i}))")
    assert len(client.scan_edge_type("E")) == 4
    client.cypher("MATCH (h:Hub) DETACH DELETE h")
    assert client.scan_label("Hub") == []
    assert client.scan_edge_type("E") == []
    assert len(client.scan_label("Leaf")) == 4


def test_set_by_id_keeps_other_labels_and_properties(client):
    client.cypher("CREATE (:P:Q {name: 'a', x: 1})")
    [node] = client.scan_label("P")
    client.cypher("MATCH (n) WHERE id(n) = $id SET n.pr = 0.5", {"id": node["id"]})
    [after] = client.scan_label("P")
    assert after["labels"] == ["P", "Q"]
    assert after["properties"] == {"name": "a", "x": 1, "pr": 0.5}


def test_failure_part_way_leaves_nothing(client):
    client.cypher("CREATE CONSTRAINT FOR (n:P) REQUIRE n.email IS UNIQUE")
    client.cypher("CREATE (:P {email: 'taken'})")
    with pytest.raises(RuntimeError, match=r"already exists \(unique constraint\)"):
        client.cypher("UNWIND ['a', 'b', 'taken', 'c'] AS e CREATE (:P {email: e})")
    assert [n["properties"]["email"] for n in client.scan_label("P")] == ["taken"]
    client.cypher("CREATE (:P {email: 'a'})")
    assert len(client.scan_label("P")) == 2


@pytest.mark.parametrize("executor", EXECUTORS)
def test_merge_rows_read_what_earlier_rows_changed(executor, monkeypatch):
    # Under a uniqueness rule MERGE prepares every row's key at once; the ON
    # CREATE and ON MATCH items, and a key that reads a node they change,
    # still see the rows before.
    set_executor(monkeypatch, executor)
    c = Client(f"memory://merge-reads-{executor}")
    c.cypher("CREATE CONSTRAINT FOR (n:U) REQUIRE n.e IS UNIQUE")
    c.cypher("CREATE (:C {n: 0})")
    got = rows(c, "MATCH (c:C) UNWIND ['x', 'y', 'x'] AS e MERGE (u:U {e: e}) "
                  "ON CREATE SET u.seq = c.n, c.n = c.n + 1 ON MATCH SET u.again = c.n "
                  "RETURN e, u.seq AS s, u.again AS a")
    assert got == [{"e": "x", "s": 0, "a": None}, {"e": "y", "s": 1, "a": None},
                   {"e": "x", "s": 0, "a": 2}]
    got = rows(c, "MATCH (c:C) UNWIND [1, 2] AS i MERGE (u:U {e: toString(c.n)}) "
                  "ON CREATE SET c.n = c.n + 1 RETURN u.e AS e")
    assert got == [{"e": "2"}, {"e": "3"}]
    assert rows(c, "MATCH (c:C) RETURN c.n AS n") == [{"n": 4}]
