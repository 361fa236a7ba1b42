"""A vector index whose build fails on the stored rows does not stop
compaction: the pass installs without the index's objects, searches answer
by scanning, and a definition that fits is built by a later pass."""

import json
import math

import pytest

from korvel import Client

VECTORS = [[float(i), 1.0, 0.5, float(i % 2)] for i in range(1, 7)]
QUERY = [1.0, 1.0, 0.5, 0.0]
SEARCHES = [
    "CALL search.vector({label: 'Doc', property: 'emb', query: $q, k: 2}) "
    "YIELD node, score RETURN id(node) AS id, score",
    "CALL db.index.vector.queryNodes('v', 2, $q) YIELD node, score RETURN id(node) AS id, score",
]


def nid(n):
    return f"00000000-0000-0000-0000-{n:012x}"


def manifest(root):
    with open(root / "g" / "manifest" / "current.json") as f:
        pointer = json.load(f)
    with open(root / pointer["manifest_path"]) as f:
        return json.load(f)


def objects(root, kind):
    return [s for s in manifest(root)["ssts"] if s["kind"] == kind]


def cosine(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    return dot / math.sqrt(sum(x * x for x in a) * sum(y * y for y in b))


def expected_top2():
    scored = sorted(((cosine(v, QUERY), nid(i + 1)) for i, v in enumerate(VECTORS)), reverse=True)
    return [(n, pytest.approx(s)) for s, n in scored[:2]]


def answers(c, sql, q):
    return [(r["id"], r["score"]) for r in c.cypher(sql, {"q": q}).rows()]


@pytest.fixture
def failed(tmp_path):
    c = Client(f"file://{tmp_path}?ns=g")
    for i, v in enumerate(VECTORS):
        c.upsert_node("Doc", nid(i + 1), {"emb": v, "text": f"doc {i}"})
    c.commit()
    c.flush()
    c.cypher("CREATE VECTOR INDEX v ON :Doc(emb) METRIC cosine DIMENSION 3")
    r = c.compact()
    assert r["applied"] is True
    # The pass only records the failed build: the flushed SST, which needs
    # no rewrite, stays at level 0.
    assert (r["l0_before"], r["l0_after"]) == (1, 1)
    assert (r["source_ssts_removed"], r["new_ssts_written"]) == (0, 0)
    return c


def test_failed_vector_build_installs_the_pass_without_index_objects(failed, tmp_path):
    assert objects(tmp_path, "VectorGraph") == []
    builds = [b for b in manifest(tmp_path)["search_index_builds"] if b["name"] == "v"]
    assert [b["kind"] for b in builds] == ["VectorGraph"]
    # The failure is recorded, so the next pass does not try the same build.
    assert failed.compact()["applied"] is False


@pytest.mark.parametrize("sql", SEARCHES)
def test_searches_over_a_failed_index_scan(failed, sql):
    assert answers(failed, sql, QUERY) == expected_top2()
    # The declared size matches no stored vector: the scan says so.
    with pytest.raises(RuntimeError, match=r"vector dimension mismatch \(4 vs 3\)"):
        answers(failed, sql, QUERY[:3])


def test_level_zero_keeps_merging_after_a_failed_build(failed):
    for n in (1, 2):
        failed.upsert_node("Note", nid(100 + n), {"n": n})
        failed.commit()
        failed.flush()
    r = failed.compact()
    assert r["applied"] is True
    # The first flush's SST, left at level 0 by the failed build, merges
    # with the two new ones.
    assert (r["l0_before"], r["l0_after"]) == (3, 0)
    assert r["manifest_version_after"] == r["manifest_version_before"] + 1
    assert failed.compact()["applied"] is False
    assert failed.cypher("MATCH (n:Note) RETURN count(n) AS c").rows() == [{"c": 2}]
    assert answers(failed, SEARCHES[0], QUERY) == expected_top2()


def test_a_definition_that_fits_is_built_by_the_next_pass(failed, tmp_path):
    failed.cypher("DROP VECTOR INDEX v")
    failed.cypher("CREATE VECTOR INDEX v ON :Doc(emb) METRIC cosine DIMENSION 4")
    assert failed.compact()["applied"] is True
    assert [(o["scope"], o["row_count"]) for o in objects(tmp_path, "VectorGraph")] == [("v", 6)]
    for sql in SEARCHES:
        assert answers(failed, sql, QUERY) == expected_top2()
    del failed
    reopened = Client(f"file://{tmp_path}?ns=g")
    assert answers(reopened, SEARCHES[1], QUERY) == expected_top2()
