"""A search index that a compaction rebuilt is deleted from a file:// store;
the client's own cache must let go of the old object then, or every rebuild
followed by a search leaves one mapping of a deleted file in the process
(its pages and disk space held) until the cache's LRU reaches it."""

import uuid

import pytest

import korvel

SEARCHES = {
    "full-text": (
        "CREATE FULLTEXT INDEX t ON :P(bio)",
        "CALL search.bm25({label: 'P', text_property: 'bio', query: 'alpha', k: 3}) YIELD node RETURN node.n",
    ),
    "vector": (
        "CREATE VECTOR INDEX v ON :P(e) METRIC cosine DIMENSION 4",
        "CALL search.vector({label: 'P', property: 'e', query: [1.0, 0.5, 0.2, 0.1], k: 3}) YIELD node RETURN node.n",
    ),
}


def deleted_mappings(under):
    with open("/proc/self/maps") as maps:
        return [line for line in maps if str(under) in line and line.rstrip().endswith("(deleted)")]


@pytest.mark.parametrize("kind", SEARCHES)
def test_rebuilt_index_objects_are_not_kept_mapped(tmp_path, kind):
    create, search = SEARCHES[kind]
    c = korvel.Client(f"file://{tmp_path}?ns=r")
    c.cypher(create)
    for round_ in range(20):
        for i in range(50):
            c.upsert_node("P", str(uuid.UUID(int=i + 1)),
                          {"n": i, "bio": f"alpha w{(round_ * i) % 13}", "e": [float(round_ % 7), float(i % 5), 1.0, 0.5]})
        c.flush()
        c.compact()
        assert len(c.cypher(search).rows()) == 3
    assert deleted_mappings(tmp_path) == []
