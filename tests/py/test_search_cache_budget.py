"""A vector index larger than the search-index cache fails with an error
that names KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES; raising that variable must
then let the same search run. Each case runs in a fresh interpreter, since
the cache budgets are read from the environment."""

import textwrap

from fresh_process import run_script

SCRIPT = textwrap.dedent(
    """
    import sys, uuid, korvel
    c = korvel.Client(sys.argv[1])
    if sys.argv[2] == "build":
        c.cypher("CREATE VECTOR INDEX v ON :P(e) METRIC cosine DIMENSION 4")
        for i in range(300):
            c.upsert_node("P", str(uuid.UUID(int=i + 1)), {"name": f"p{i}", "e": [float(i % 7), float(i % 5), 1.0, float(i % 3)]})
        c.commit()
        c.flush()
        c.compact()
    q = "CALL search.vector({label: 'P', property: 'e', query: [1.0, 1.0, 1.0, 1.0], k: 3}) YIELD node RETURN node.name AS n"
    try:
        print(len(c.cypher(q).rows()))
    except Exception as e:
        print("ERROR", e)
    """
)


def run(uri, step, **env):
    return run_script(SCRIPT, uri, step, timeout=120, **env)


def test_the_search_override_lets_a_refused_index_load(tmp_path):
    uri = f"file://{tmp_path}?ns=g"
    no_room = {"KORVEL_TEXT_INDEX_CACHE_BUDGET_MIB": "0", "KORVEL_VECTOR_INDEX_CACHE_BUDGET_MIB": "0"}
    assert run(uri, "build") == "3"
    refused = run(uri, "search", **no_room)
    assert refused.startswith("ERROR") and "raise KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES" in refused
    assert run(uri, "search", **no_room, KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES="100000000") == "3"
