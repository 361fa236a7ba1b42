"""A vector index on a local store is searched where its object lies: a
search-index budget far below what the decoded graph would take still
serves it, with the answers of a roomy budget, in a fresh interpreter."""

import json
import os
import textwrap

from fresh_process import run_script

SCRIPT = textwrap.dedent(
    """
    import json, random, sys, uuid, korvel
    c = korvel.Client(sys.argv[1])
    rng = random.Random(5)
    if sys.argv[2] == "build":
        c.cypher("CREATE VECTOR INDEX v ON :P(e) METRIC cosine DIMENSION 16")
        for i in range(3000):
            c.upsert_node("P", str(uuid.UUID(int=i + 1)), {"e": [rng.gauss(0, 1) for _ in range(16)]})
        c.commit()
        c.flush()
        c.compact()
        print("built")
        sys.exit()
    out = []
    for _ in range(20):
        q = [rng.gauss(0, 1) for _ in range(16)]
        rows = c.cypher("CALL search.vector({label: 'P', property: 'e', query: $q, k: 5}) "
                        "YIELD node, score RETURN id(node) AS id, score", {"q": q}).rows()
        out.append([(r["id"], repr(r["score"])) for r in rows])
    print(json.dumps(out))
    """
)


def run(uri, step, **env):
    return run_script(SCRIPT, uri, step, **env)


def test_a_tight_budget_serves_the_mapped_graph_with_the_same_answers(tmp_path):
    uri = f"file://{tmp_path}?ns=g"
    assert run(uri, "build") == "built"
    objects = [f for d, _, fs in os.walk(tmp_path) for f in fs if f.endswith(".vg")]
    assert len(objects) == 1
    roomy = json.loads(run(uri, "search"))
    assert all(len(rows) == 5 for rows in roomy)
    # 3,000 points of 16 floats decode to well over a megabyte.
    tight = {"KORVEL_TEXT_INDEX_CACHE_BUDGET_MIB": "0", "KORVEL_VECTOR_INDEX_CACHE_BUDGET_MIB": "0",
             "KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES": "100000"}
    assert json.loads(run(uri, "search", **tight)) == roomy
