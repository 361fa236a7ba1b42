"""A full-text index declared after a load is built by the next compact(),
not by a flush, and once built the search answers the scan's rows."""

import json
import uuid

from korvel import Client

SEARCH = ("CALL search.bm25({label: 'Person', text_property: 'text', query: $q, k: 10}) "
          "YIELD node, score RETURN id(node) AS id, score")
QUERIES = ["w0", "w3", "w1 w4", "w2 w7 w11"]


def manifest(root):
    with open(root / "g" / "manifest" / "current.json") as f:
        pointer = json.load(f)
    with open(root / pointer["manifest_path"]) as f:
        return json.load(f)


def text_index_objects(root):
    return [s for s in manifest(root)["ssts"] if s["kind"] == "TextIndex"]


def load(client, n=300):
    ids = [str(uuid.UUID(int=i + 1)) for i in range(n)]
    for i, node in enumerate(ids):
        words = " ".join(f"w{(i * (w + 3)) % (w * w + 5)}" for w in range(4 + i % 5))
        client.upsert_node("Person", node, {"name": f"person-{i}", "age": 18 + i % 70, "text": words})
    for i, node in enumerate(ids):
        client.upsert_edge("KNOWS", node, ids[(i * 7 + 1) % n], {"since": 2000 + i % 20})
    client.commit()
    client.flush()


def search_all(client):
    return [[(r["id"], r["score"]) for r in client.cypher(SEARCH, {"q": q}).rows()] for q in QUERIES]


def test_index_declared_after_compact_is_built_by_the_next_compact(tmp_path):
    c = Client(f"file://{tmp_path}?ns=g")
    load(c)
    c.compact()
    c.cypher("CREATE FULLTEXT INDEX person_text IF NOT EXISTS ON :Person(text)")
    c.flush()
    assert text_index_objects(tmp_path) == []
    by_scan = search_all(c)
    assert all(by_scan)

    assert c.compact()["applied"]
    objects = text_index_objects(tmp_path)
    assert [(o["scope"], o["row_count"]) for o in objects] == [("person_text", 300)]
    assert (tmp_path / "g" / objects[0]["path"]).exists()
    builds = [b for b in manifest(tmp_path)["search_index_builds"] if b["name"] == "person_text"]
    assert [b["kind"] for b in builds] == ["TextIndex"]
    assert search_all(c) == by_scan

    # A second pass finds the index current and leaves it.
    c.compact()
    assert [o["id"] for o in text_index_objects(tmp_path)] == [objects[0]["id"]]
    reopened = Client(f"file://{tmp_path}?ns=g")
    assert search_all(reopened) == by_scan


def node_ssts(root):
    return sorted(s["id"] for s in manifest(root)["ssts"] if s["kind"] == "Nodes")


def test_build_leaves_node_ssts_that_need_no_rewrite_and_later_writes_rebuild(tmp_path):
    c = Client(f"file://{tmp_path}?ns=g")
    load(c)
    c.compact()
    nodes = node_ssts(tmp_path)
    c.cypher("CREATE FULLTEXT INDEX person_text IF NOT EXISTS ON :Person(text)")
    by_scan = search_all(c)

    report = c.compact()
    assert (report["applied"], report["source_ssts_removed"], report["new_ssts_written"]) == (True, 0, 1)
    assert node_ssts(tmp_path) == nodes
    assert len(text_index_objects(tmp_path)) == 1
    assert search_all(c) == by_scan
    assert not c.compact()["applied"]

    # Words moved between nodes and one node gone: the next pass merges the
    # new SST with the old and builds the index again from the merged rows.
    c.upsert_node("Person", str(uuid.UUID(int=1)), {"text": "w0 w0 w3"})
    c.upsert_node("Person", str(uuid.UUID(int=2)), {"text": "nothing here"})
    c.cypher("MATCH (p:Person) WHERE id(p) = $id DETACH DELETE p", {"id": str(uuid.UUID(int=3))})
    c.commit()
    c.flush()
    by_scan = search_all(c)
    assert c.compact()["applied"]
    assert node_ssts(tmp_path) != nodes
    assert len(text_index_objects(tmp_path)) == 1
    assert search_all(c) == by_scan
    assert search_all(Client(f"file://{tmp_path}?ns=g")) == by_scan
