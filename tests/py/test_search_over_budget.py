"""A full-text index whose object is several times the search-index cache
budget answers BM25, filtered BM25 and hybrid searches exactly as with a
roomy budget. Each side runs in a fresh interpreter, since the budgets are
read from the environment."""

import json
import textwrap
from pathlib import Path

from fresh_process import run_script

SCRIPT = textwrap.dedent(
    """
    import json, random, sys, uuid, korvel
    c = korvel.Client(sys.argv[1])
    rng = random.Random(41)
    word = lambda: "w" + str(int(300 ** rng.random()))
    if sys.argv[2] == "build":
        c.cypher("CREATE FULLTEXT INDEX doc_body ON :Doc(body)")
        for i in range(3000):
            body = " ".join(word() for _ in range(rng.randrange(3, 15)))
            c.upsert_node("Doc", str(uuid.UUID(int=i + 1)),
                          {"body": body, "g": i % 3, "e": [rng.random() for _ in range(4)]})
        c.commit()
        c.flush()
        c.compact()
        print("built")
        sys.exit()
    out = []
    for q in range(60):
        text = " ".join(word() for _ in range(rng.randrange(1, 4)))
        if q % 4 == 1:
            text += ' "w1 w2"'
        if q % 5 == 2:
            text += " w1*"
        k = rng.randrange(1, 25)
        bm25 = c.cypher("CALL search.bm25({label: 'Doc', text_property: 'body', query: $q, k: $k}) "
                        "YIELD node, score RETURN id(node) AS id, score", {"q": text, "k": k}).rows()
        filtered = c.cypher("CALL search.bm25({label: 'Doc', text_property: 'body', query: $q, k: $k}) "
                            "YIELD node, score WITH node, score WHERE node.g = 1 RETURN id(node) AS id, score",
                            {"q": text, "k": k}).rows()
        hybrid = c.cypher("CALL search.hybrid({label: 'Doc', k: $k, query_text: $q, text_property: 'body', "
                          "query_vector: $v, vector_property: 'e'}) YIELD node, score "
                          "RETURN id(node) AS id, score",
                          {"q": text, "k": k, "v": [rng.random() for _ in range(4)]}).rows()
        hybrid_filtered = c.cypher("CALL search.hybrid({label: 'Doc', k: $k, query_text: $q, text_property: 'body', "
                                   "query_vector: $v, vector_property: 'e', filter: {g: 1}}) YIELD node, score "
                                   "RETURN id(node) AS id, score",
                                   {"q": text, "k": k, "v": [rng.random() for _ in range(4)]}).rows()
        out.append([[(r["id"], repr(r["score"])) for r in rows]
                    for rows in (bm25, filtered, hybrid, hybrid_filtered)])
    print(json.dumps(out))
    """
)


def run(uri, step, **env):
    return run_script(SCRIPT, uri, step, **env)


def test_an_index_larger_than_the_budget_answers_as_with_a_roomy_one(tmp_path):
    uri = f"file://{tmp_path}?ns=g"
    assert run(uri, "build") == "built"
    [index] = list(Path(tmp_path).rglob("*.ft"))
    budget = 120_000
    assert index.stat().st_size > 3 * budget
    small = json.loads(run(uri, "search", KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES=str(budget)))
    roomy = json.loads(run(uri, "search", KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES=str(1 << 32)))
    assert small == roomy
    assert sum(len(leg) for case in small for leg in case) > 0
    assert all(case[0] for case in small[:10])
