"""CALL procedures through Client.cypher: argument errors with their texts, and
the graph algorithms checked against networkx on random graphs loaded through
the client and committed, part of them flushed."""

import math
import random
import uuid

import networkx as nx
import pytest

import korvel


def nid(i: int) -> str:
    return str(uuid.UUID(int=(1 << 120) | i))


def key(node: dict) -> int:
    return uuid.UUID(node["id"]).int & ((1 << 120) - 1)


def load(client, nodes, edges, flush_at=None):
    """Nodes (int ids) under label N; edges (type, src, dst, props). Commits
    and, when `flush_at` is given, flushes after that many edges."""
    for n in nodes:
        client.upsert_node("N", nid(n), {"n": n})
    for i, (t, s, d, props) in enumerate(edges):
        client.upsert_edge(t, nid(s), nid(d), props)
        if flush_at is not None and i == flush_at:
            client.commit()
            client.flush()
    client.commit()


def random_graph(rng, n, m):
    """A graph with self-loops, parallel edges of two types, isolated nodes and
    positive weights (integers and floats); (type, src, dst) is unique."""
    edges = {}
    for _ in range(m):
        s, d = rng.randrange(n), rng.randrange(n)
        if rng.random() < 0.02:
            d = s
        t = "R" if rng.random() < 0.8 else "S"
        if t == "R" and ("R", d, s) in edges:
            t = "S"  # R stays free of two-way pairs, so R is simple undirected too
        w = rng.choice([1, 2, 3, 0.5, 1.25, 4.0])
        edges[(t, s, d)] = {"weight": w}
    return [(t, s, d, p) for (t, s, d), p in edges.items()]


def multi_digraph(nodes, edges):
    g = nx.MultiDiGraph()
    g.add_nodes_from(nodes)
    for t, s, d, p in edges:
        g.add_edge(s, d, weight=float(p["weight"]))
    return g


def rows(client, query, params=None):
    return client.cypher(query, params).rows()


def per_node(client, query, column, params=None):
    return {key(r["node_id"]): r[column] for r in rows(client, query, params)}


def partition(mapping):
    groups = {}
    for n, c in mapping.items():
        groups.setdefault(c, set()).add(n)
    return sorted(sorted(g) for g in groups.values())


@pytest.fixture(scope="module", params=["small", "medium"])
def graph(request, tmp_path_factory):
    tmp_path = tmp_path_factory.mktemp(request.param)
    rng = random.Random(17 if request.param == "small" else 23)
    if request.param == "small":
        n, m = 150, 400
    else:
        n, m = 10_000, 100_000
    nodes = list(range(n))
    edges = random_graph(rng, n - 10, m)  # the last ten stay isolated
    client = korvel.Client(f"file://{tmp_path}?ns=db")
    load(client, nodes, edges, flush_at=len(edges) // 2)
    return request.param, client, nodes, edges


def test_components_degrees_and_triangles_match_networkx(graph):
    size, client, nodes, edges = graph
    g = multi_digraph(nodes, edges)
    wcc = per_node(client, "CALL algo.wcc() YIELD node_id, component", "component")
    assert partition(wcc) == sorted(sorted(c) for c in nx.weakly_connected_components(g))
    scc = per_node(client, "CALL algo.scc() YIELD node_id, component", "component")
    assert partition(scc) == sorted(sorted(c) for c in nx.strongly_connected_components(g))

    degree = {key(r["node_id"]): r for r in rows(client, "CALL algo.degree()")}
    for v in nodes:
        assert degree[v]["in_degree"] == g.in_degree(v)
        assert degree[v]["out_degree"] == g.out_degree(v)
        assert degree[v]["degree"] == g.in_degree(v) + g.out_degree(v)

    simple = nx.Graph(g)
    simple.remove_edges_from(nx.selfloop_edges(simple))
    triangles = nx.triangles(simple)
    clustering = nx.clustering(simple)
    got = {key(r["node_id"]): r for r in rows(client, "CALL algo.triangle_count()")}
    for v in nodes:
        assert got[v]["triangles"] == triangles[v]
        assert got[v]["coefficient"] == pytest.approx(clustering[v], abs=1e-9)


def test_counts_over_calls_match_their_rows(graph):
    size, client, nodes, edges = graph
    wcc = per_node(client, "CALL algo.wcc() YIELD node_id, component", "component")
    got = rows(
        client,
        "CALL algo.wcc() YIELD node_id, component "
        "RETURN count(*) AS n, count(DISTINCT component) AS c, count(DISTINCT node_id) AS d",
    )
    assert got == [{"n": len(wcc), "c": len(set(wcc.values())), "d": len(wcc)}]
    scores = per_node(client, "CALL algo.pagerank() YIELD node_id, score", "score")
    got = rows(client, "CALL algo.pagerank() YIELD node_id, score RETURN count(*) AS n, count(score) AS s")
    assert got == [{"n": len(scores), "s": len(scores)}]


def test_pagerank_matches_networkx(graph):
    size, client, nodes, edges = graph
    g = multi_digraph(nodes, edges)
    ours = per_node(
        client,
        "CALL algo.pagerank({tolerance: 1e-12, max_iterations: 10000}) YIELD node_id, score",
        "score",
    )
    # The pure-Python power iteration: the same fixed point, without scipy.
    from networkx.algorithms.link_analysis.pagerank_alg import _pagerank_python

    ref = _pagerank_python(g, alpha=0.85, tol=1e-14, max_iter=10000, weight="weight")
    for v in nodes:
        assert ours[v] == pytest.approx(ref[v], abs=1e-9)
    # Rows come best first, ties by node id.
    scores = [r["score"] for r in rows(client, "CALL algo.pagerank() YIELD node_id, score")]
    assert scores == sorted(scores, reverse=True)


def test_paths_and_betweenness_match_networkx(graph):
    size, client, nodes, edges = graph
    if size != "small":
        pytest.skip("betweenness and paths are checked on the small graph")
    g = multi_digraph(nodes, edges)
    source = edges[0][1]
    params = {"s": nid(source)}
    hops = per_node(client, "CALL algo.shortest_path({source: $s}) YIELD node_id, distance", "distance", params)
    assert hops == {v: float(d) for v, d in nx.single_source_shortest_path_length(g, source).items()}
    weighted = per_node(
        client,
        "CALL algo.shortest_path({source: $s, weighted: true}) YIELD node_id, distance",
        "distance",
        params,
    )
    ref = nx.single_source_dijkstra_path_length(g, source, weight="weight")
    assert weighted.keys() == ref.keys()
    for v, d in ref.items():
        assert weighted[v] == pytest.approx(d, abs=1e-9)

    # Edges of type R have no parallel twins, in either direction: networkx's
    # count of shortest paths agrees there.
    r_only = nx.DiGraph()
    r_only.add_nodes_from(nodes)
    r_only.add_edges_from((s, d) for t, s, d, _ in edges if t == "R")
    ours = per_node(client, "CALL algo.betweenness({edge_types: ['R']}) YIELD node_id, score", "score")
    ref = nx.betweenness_centrality(r_only, normalized=False)
    for v in nodes:
        assert ours[v] == pytest.approx(ref[v], abs=1e-9)
    undirected = per_node(
        client,
        "CALL algo.betweenness({edge_types: ['R'], direction: 'undirected'}) YIELD node_id, score",
        "score",
    )
    simple = nx.Graph(r_only)
    simple.remove_edges_from(nx.selfloop_edges(simple))
    ref = nx.betweenness_centrality(simple, normalized=False)
    for v in nodes:
        assert undirected[v] == pytest.approx(ref[v], abs=1e-9)


def test_louvain_modularity_and_fastrp_determinism(graph):
    size, client, nodes, edges = graph
    undirected = nx.Graph()
    undirected.add_nodes_from(nodes)
    for t, s, d, p in edges:
        w = float(p["weight"])
        if undirected.has_edge(s, d):
            undirected[s][d]["weight"] += w
        else:
            undirected.add_edge(s, d, weight=w)
    ours = per_node(client, "CALL algo.louvain({direction: 'undirected'}) YIELD node_id, community", "community")
    q_ours = nx.community.modularity(undirected, partition(ours), weight="weight")
    q_ref = nx.community.modularity(
        undirected, nx.community.louvain_communities(undirected, weight="weight", seed=1), weight="weight"
    )
    assert q_ours >= q_ref - 0.03

    query = "CALL algo.fastRP({dimension: 16}) YIELD node_id, embedding RETURN node_id, embedding"
    first, second = rows(client, query), rows(client, query)
    assert [key(r["node_id"]) for r in first] == sorted(nodes)
    assert first == second
    assert all(len(r["embedding"]) == 16 for r in first)


def test_write_back_keeps_other_labels_and_properties(tmp_path):
    client = korvel.Client(f"file://{tmp_path}?ns=db")
    client.upsert_node_with_labels(["N", "Person"], nid(1), {"name": "ann"})
    client.upsert_node("N", nid(2), {"name": "bob"})
    client.upsert_edge("R", nid(1), nid(2), {})
    client.commit()
    client.cypher("CALL algo.pagerank() YIELD node_id, score SET node_id.pr = score")
    got = {r["name"]: r for r in rows(client, "MATCH (n:N) RETURN n.name AS name, n.pr AS pr, labels(n) AS l")}
    assert got["ann"]["l"] == ["N", "Person"]
    assert got["bob"]["l"] == ["N"]
    assert got["ann"]["pr"] < got["bob"]["pr"]


def test_deleted_node_is_in_no_row(tmp_path):
    client = korvel.Client(f"file://{tmp_path}?ns=db")
    load(client, [1, 2, 3], [("R", 1, 2, {}), ("R", 2, 3, {})])
    client.flush()
    client.tombstone_node("N", nid(2))
    client.commit()
    got = sorted(key(r["node_id"]) for r in rows(client, "CALL algo.degree() YIELD node_id"))
    assert got == [1, 3]


ERRORS = [
    ("CALL Algo.wcc()", "unknown procedure namespace `Algo` (supported: `algo`, `search`, `db.index.vector`)"),
    ("CALL algo.nope()", "unknown procedure `algo.nope` (supported: algo.wcc, algo.scc, algo.pagerank, "
     "algo.degree, algo.triangle_count, algo.label_propagation, algo.louvain, algo.betweenness, "
     "algo.shortest_path, algo.fastRP)"),
    ("CALL search.nope()", "unknown procedure `search.nope` (supported: search.bm25, search.vector, search.hybrid)"),
    ("CALL db.index.vector.nope()", "unknown procedure `db.index.vector.nope` (supported: queryNodes)"),
    ("CALL algo.wcc() YIELD node", "procedure `algo.wcc` has no output column `node` (available: node_id, component)"),
    # The procedure is named as the query called it.
    ("CALL algo.fast_rp({dimension: 2}) YIELD bogus",
     "procedure `algo.fast_rp` has no output column `bogus` (available: node_id, embedding)"),
    ("CALL algo.fastrp({dimension: 2}) YIELD bogus",
     "procedure `algo.fastrp` has no output column `bogus` (available: node_id, embedding)"),
    ("CALL algo.fastRP({dimension: 2}) YIELD bogus",
     "procedure `algo.fastRP` has no output column `bogus` (available: node_id, embedding)"),
    ("CALL fast_rp({dimension: 2}) YIELD bogus RETURN count(bogus)",
     "procedure `algo.fast_rp` has no output column `bogus` (available: node_id, embedding)"),
    ("CALL algo.wcc({labels: 'N'})", "algo projection `labels` must be a non-empty list of strings"),
    ("CALL algo.wcc({labels: ['Nope']})", "unknown label `Nope` in algo projection (known: N)"),
    ("CALL algo.wcc({label: ['N']})", "algo.wcc accepts only projection options (labels, edge_types, direction); "
     "unknown option `label`"),
    ("CALL algo.pagerank({damping: 'x'})", "algo.pagerank `damping` must be a number"),
    ("CALL algo.louvain(1)", "algo.louvain expects a single map argument, e.g. {max_levels: 5}"),
    ("CALL algo.label_propagation({max_iterations: -1})",
     "algo.label_propagation `max_iterations` must be a non-negative integer"),
    ("CALL algo.shortest_path({})", "algo.shortest_path requires a `source` (node-id string or node)"),
    ("CALL algo.fastRP({dimension: 0})", "algo.fastRP `dimension` must be >= 1"),
    ("CALL algo.fastRP({iterations: 1000000000000})", "algo.fastRP `iterations` must be at most 1000"),
    ("CALL search.bm25({label: 'N'})", "search.bm25 requires a `query` string"),
    ("CALL search.vector({label: 'N', property: 'v', query: 'x'})",
     "search.vector requires a `query` vector (list or vector())"),
    ("CALL db.index.vector.queryNodes('x', 1, [1.0])", "no vector index named `x`"),
    ("CALL search.hybrid({label: 'N'})", "search.hybrid needs a dense leg (query_vector + vector_property) "
     "and/or a sparse leg (query_text + text_property/properties)"),
]


@pytest.mark.parametrize("query,message", ERRORS)
def test_argument_errors(tmp_path, query, message):
    client = korvel.Client(f"file://{tmp_path}?ns=db")
    load(client, [1, 2], [("R", 1, 2, {})])
    with pytest.raises(RuntimeError) as err:
        client.cypher(query)
    assert message in str(err.value)


# A query vector holding NaN or an infinity scores NaN against every node;
# it is refused as stored vectors are, whether the index or a scan answers.
NON_FINITE_QUERIES = [
    ("CALL search.vector({label: 'D', property: 'v', query: $q})", "search.vector `query` element 1 is not finite"),
    ("CALL db.index.vector.queryNodes('vi', 2, $q)", "queryNodes `queryVector` element 1 is not finite"),
    ("CALL search.hybrid({label: 'D', query_vector: $q, vector_property: 'v', query_text: 'a', text_property: 't'})",
     "search.hybrid `query_vector` element 1 is not finite"),
]


@pytest.mark.parametrize("built", [False, True])
@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf"), 1e300])
@pytest.mark.parametrize("query,message", NON_FINITE_QUERIES)
def test_a_non_finite_query_vector_is_refused(tmp_path, query, message, value, built):
    client = korvel.Client(f"file://{tmp_path}?ns=db")
    client.cypher("CREATE VECTOR INDEX vi ON :D(v) METRIC cosine DIMENSION 2")
    for i in range(3):
        client.upsert_node("D", f"00000000-0000-4000-8000-00000000000{i}", {"v": [1.0, float(i)], "t": "a"})
    client.commit()
    if built:
        client.flush()
        client.compact()
    with pytest.raises(RuntimeError) as err:
        client.cypher(query + " YIELD node RETURN node", {"q": [0.5, value]})
    assert message in str(err.value)


PROJECTION = "labels, edge_types, direction"
# A key the procedure does not read is refused, naming it and the accepted
# keys, before any required key is looked for; the first unknown key in byte
# order is the one named.
UNKNOWN_KEYS = [
    ("CALL algo.pagerank({dampin: 0.5})",
     f"algo.pagerank accepts only options ({PROJECTION}, damping, max_iterations, tolerance); "
     "unknown option `dampin`"),
    ("CALL algo.label_propagation({max_iteration: 3})",
     f"algo.label_propagation accepts only options ({PROJECTION}, max_iterations); "
     "unknown option `max_iteration`"),
    ("CALL algo.louvain({labels: ['N'], maxLevels: 2})",
     f"algo.louvain accepts only options ({PROJECTION}, max_levels, max_iterations, tolerance); "
     "unknown option `maxLevels`"),
    ("CALL algo.shortest_path({source: $s, weight: true})",
     f"algo.shortest_path accepts only options ({PROJECTION}, source, weighted); "
     "unknown option `weight`"),
    ("CALL algo.shortest_path({sources: $s})",
     f"algo.shortest_path accepts only options ({PROJECTION}, source, weighted); "
     "unknown option `sources`"),
    ("CALL algo.fastRP({dimensions: 8})",
     f"algo.fastRP accepts only options ({PROJECTION}, dimension, normalization_strength, seed, "
     "iterations, iteration_weights); unknown option `dimensions`"),
    ("CALL algo.fast_rp({dimension: 8, edge_type: ['R']})",
     f"algo.fastRP accepts only options ({PROJECTION}, dimension, normalization_strength, seed, "
     "iterations, iteration_weights); unknown option `edge_type`"),
    ("CALL algo.betweenness({directions: 'undirected'})",
     f"algo.betweenness accepts only projection options ({PROJECTION}); unknown option `directions`"),
    ("CALL algo.degree({zeta: 1, alpha: 2})",
     f"algo.degree accepts only projection options ({PROJECTION}); unknown option `alpha`"),
    ("CALL search.bm25({label: 'N', text_property: 'n', query: 'a', limit: 2})",
     "search.bm25 accepts only options (label, query, text_properties, text_property, k); "
     "unknown option `limit`"),
    ("CALL search.bm25({label: 'N', text_property: 'n', query: 'a', filter: {n: 1}})",
     "search.bm25 accepts only options (label, query, text_properties, text_property, k); "
     "unknown option `filter`"),
    ("CALL search.bm25({label: 'N', text_property: 'n', qurey: 'a'})",
     "search.bm25 accepts only options (label, query, text_properties, text_property, k); "
     "unknown option `qurey`"),
    ("CALL search.vector({label: 'N', property: 'v', query: [1.0], top_k: 3})",
     "search.vector accepts only options (label, property, query, k, ef, metric, filter); "
     "unknown option `top_k`"),
    ("CALL search.hybrid({label: 'N', query_txt: 'a', query_vector: [1.0], vector_property: 'v'})",
     "search.hybrid accepts only options (label, k, ef, metric, filter, fusion, rrf_k, alpha, "
     "k_dense, k_sparse, query_vector, vector_property, query_text, text_properties, "
     "text_property); unknown option `query_txt`"),
    ("CALL db.index.vector.queryNodes('x', 1, [1.0], {eff: 3})",
     "db.index.vector.queryNodes accepts only options (ef, filter); unknown option `eff`"),
]


@pytest.mark.parametrize("query,message", UNKNOWN_KEYS)
def test_unknown_option_keys_are_refused(tmp_path, query, message):
    client = korvel.Client(f"file://{tmp_path}?ns=db")
    load(client, [1, 2], [("R", 1, 2, {})])
    with pytest.raises(RuntimeError) as err:
        client.cypher(query, {"s": nid(1)})
    assert message in str(err.value)


def test_search_rows_and_arrow(tmp_path):
    client = korvel.Client(f"file://{tmp_path}?ns=db")
    for i, body in enumerate(["red apple", "red red car", "blue sky"]):
        client.upsert_node("Doc", nid(i), {"body": body, "v": [1.0, float(i)]})
    client.commit()
    result = client.cypher(
        "CALL search.bm25({label: 'Doc', text_property: 'body', query: 'red apple'}) YIELD node, score"
    )
    got = [(r["node"]["properties"]["body"], r["score"]) for r in result.rows()]
    assert [b for b, _ in got] == ["red apple", "red red car"]
    assert got[0][1] > got[1][1] > 0
    assert result.to_arrow().num_rows == 2
    vec = client.cypher(
        "CALL search.vector({label: 'Doc', property: 'v', query: [1.0, 2.0], k: 1, metric: 'l2'}) "
        "YIELD node, score"
    ).rows()
    assert vec[0]["node"]["properties"]["body"] == "blue sky"
    assert vec[0]["score"] == 0.0


@pytest.mark.parametrize("flushed", [False, True])
def test_search_hits_read_only_what_the_query_returns(tmp_path, flushed):
    client = korvel.Client(f"file://{tmp_path}?ns=db")
    for i in range(40):
        body = "red apple" if i % 3 == 0 else "blue sky"
        client.upsert_node("Doc", nid(i), {"body": body, "n": i, "v": [1.0, float(i)], "extra": "x" * i})
    client.commit()
    if flushed:
        client.flush()
        client.compact()
    whole = client.cypher(
        "CALL search.bm25({label: 'Doc', text_property: 'body', query: 'apple', k: 5}) YIELD node, score "
        "RETURN node, score"
    ).rows()
    expected = [(r["node"]["id"], r["node"]["labels"], r["node"]["properties"]["n"], r["score"]) for r in whole]
    for query in [
        "CALL search.bm25({label: 'Doc', text_property: 'body', query: 'apple', k: 5}) YIELD node, score "
        "RETURN id(node) AS id, labels(node) AS labels, node.n AS n, score",
        "CALL search.bm25({label: 'Doc', text_property: 'body', query: 'apple', k: 5}) YIELD node AS d, score "
        "RETURN id(d) AS id, labels(d) AS labels, d.n AS n, score",
    ]:
        got = [(r["id"], r["labels"], r["n"], r["score"]) for r in client.cypher(query).rows()]
        assert got == expected
    vec_whole = client.cypher(
        "CALL search.vector({label: 'Doc', property: 'v', query: [1.0, 7.0], k: 3, metric: 'l2'}) "
        "YIELD node, score RETURN node.n AS n, node.extra AS extra, score"
    ).rows()
    vec_ids = client.cypher(
        "CALL search.vector({label: 'Doc', property: 'v', query: [1.0, 7.0], k: 3, metric: 'l2'}) "
        "YIELD node, score RETURN id(node) AS id, node.n AS n, score"
    ).rows()
    assert [r["n"] for r in vec_ids] == [r["n"] for r in vec_whole]
    assert vec_whole[0]["n"] == 7 and vec_whole[0]["extra"] == "x" * 7


def test_expand_far_nodes_read_in_batches_match_whole_reads(tmp_path):
    client = korvel.Client(f"file://{tmp_path}?ns=db")
    rng = random.Random(3)
    for i in range(300):
        client.upsert_node("P", nid(i), {"n": i, "city": f"c{i % 7}", "pad": "y" * (i % 50)})
    weights = {}
    for _ in range(3000):
        s, d = rng.randrange(300), rng.randrange(310)
        weights[(s, d)] = rng.randrange(100)
        client.upsert_edge("K", nid(s), nid(d), {"w": weights[(s, d)]})
    client.commit()
    client.flush()
    client.compact()
    for i in range(0, 300, 10):  # newer versions in the memtable
        client.upsert_node("P", nid(i), {"n": i, "city": "moved"})
    client.commit()
    by_city = {r["b.city"]: r["count(*)"] for r in client.cypher(
        "MATCH (a:P)-[:K]->(b) WHERE a.n > 100 RETURN b.city, count(*)").rows()}
    pairs = client.cypher("MATCH (a:P)-[:K]->(b) WHERE a.n > 100 RETURN b").rows()
    expected = {}
    for r in pairs:
        city = r["b"]["properties"].get("city")
        expected[city] = expected.get(city, 0) + 1
    assert by_city == expected
    assert sum(by_city.values()) > 1000
    # Expansions that never bind the relationship read no edge properties;
    # one that does still sees them.
    with_rel = client.cypher("MATCH (a:P)-[r:K]->(b) WHERE a.n > 100 RETURN count(*) AS c, sum(r.w) AS w").rows()
    expected_w = sum(w for (s, d), w in weights.items() if s > 100 and d < 300)
    assert with_rel == [{"c": sum(by_city.values()), "w": expected_w}]
    limited = client.cypher("MATCH (a:P)-[:K]->(b) WHERE a.n > 100 RETURN id(b) AS id LIMIT 5").rows()
    assert len(limited) == 5


def test_search_hits_passed_on_whole_keep_their_properties(tmp_path):
    client = korvel.Client(f"file://{tmp_path}?ns=db")
    client.upsert_node("Doc", nid(1), {"body": "red apple", "n": 1})
    client.commit()
    call = "CALL search.bm25({label: 'Doc', text_property: 'body', query: 'apple'}) YIELD node, score"
    for query in [call, call + " RETURN *", call + " WITH * RETURN node",
                  call + " WITH node, id(node) AS i RETURN node"]:
        rows = client.cypher(query).rows()
        assert rows[0]["node"]["properties"] == {"body": "red apple", "n": 1}, query
