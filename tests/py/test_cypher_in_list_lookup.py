"""`id(n) IN [...]` and an indexed `n.p IN [...]` answer from lookups of the
listed items, not a scan of the label: the plan says so, and the rows are
those the test keeps, each node once."""
import pytest

from korvel import Client

A = "00000000-0000-4000-8000-00000000000a"
B = "00000000-0000-4000-8000-00000000000b"
C = "00000000-0000-4000-8000-00000000000c"


@pytest.fixture(scope="module")
def client():
    c = Client("memory://in-list")
    c.cypher("CREATE INDEX FOR (n:P) ON (n.k)")
    c.upsert_node("P", A, {"k": 1, "name": "a"})
    c.upsert_node_with_labels(["P", "Q"], B, {"k": 2.0, "name": "b"})
    c.upsert_node("Q", C, {"k": 3, "name": "c"})
    c.commit()
    c.flush()
    c.cypher("CREATE (:P {k: 'x', name: 'd'})")
    return c


CASES = [
    # (query, parameters, names, plan operator)
    ("MATCH (n:P) WHERE id(n) IN [$a, $b] RETURN n.name AS v", {"a": A, "b": B}, ["a", "b"], "NodeById"),
    ("MATCH (n:P) WHERE id(n) IN [$a, $a, 'A'] RETURN n.name AS v", {"a": A}, ["a"], "NodeById"),
    ("MATCH (n:P) WHERE id(n) IN [$c] RETURN n.name AS v", {"c": C}, [], "NodeById"),
    ("MATCH (n) WHERE id(n) IN [$c, null, 1] RETURN n.name AS v", {"c": C}, ["c"], "NodeById"),
    ("MATCH (n:Q) WHERE id(n) IN [$a, $b, $c] RETURN n.name AS v", {"a": A, "b": B, "c": C}, ["b", "c"], "NodeById"),
    ("MATCH (n:P) WHERE n.k IN [1, 2, 9] RETURN n.name AS v", {}, ["a", "b"], "NodeByPropertyValue"),
    ("MATCH (n:P) WHERE n.k IN [2, 2, 'x'] RETURN n.name AS v", {}, ["b", "d"], "NodeByPropertyValue"),
    ("MATCH (n:P) WHERE n.k IN [null] RETURN n.name AS v", {}, [], "NodeByPropertyValue"),
    ("MATCH (n:P) WHERE n.k IN [$k, 'x', null] RETURN n.name AS v", {"k": 2}, ["b", "d"], "NodeByPropertyValue"),
    ("MATCH (n:P) WHERE n.k IN [$k, 'x'] RETURN n.name AS v", {"k": "x"}, ["d"], "NodeByPropertyValue"),
    ("MATCH (n:P) WHERE n.k IN [$k] RETURN n.name AS v", {"k": [1, 2]}, [], "NodeByPropertyValue"),
    ("MATCH (n:P) WHERE n.k IN [1, 2.0] RETURN n.name AS v", {}, ["a", "b"], "NodeScan"),
    ("MATCH (n:P) WHERE n.k IN [$k, 1] RETURN n.name AS v", {"k": 1.0}, ["a"], "NodeScan"),
    ("MATCH (n:P) WHERE n.k IN [$a, $b] RETURN n.name AS v", {"a": 1, "b": 1.0}, ["a"], "NodeScan"),
    ("MATCH (n:P) WHERE n.k IN $ks RETURN n.name AS v", {"ks": [1, 1.0]}, ["a"], "NodeScan"),
    ("MATCH (n:P) WHERE id(n) IN $ids RETURN n.name AS v", {"ids": "abc"}, [], "NodeScan"),
]


@pytest.mark.parametrize("query,params,names,operator", CASES)
def test_in_list_lookup(client, query, params, names, operator):
    plan = client.cypher("EXPLAIN " + query, params).first()["plan"]
    assert operator in plan
    assert sorted(r["v"] for r in client.cypher(query, params).rows()) == names
