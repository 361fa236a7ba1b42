"""Graph procedures over random stores built through the client: nodes of
several labels, relabelled, tombstoned and written again; edges of three
types with self-loops, parallel edges of other types, ends never written,
weights missing, null, of other types, zero or negative; Cypher writes among
them; part flushed, compacted and reopened, part in the memtable. Every
procedure, with random labels, edge types and direction, must give the rows
the reference in algo_model.py computes from the writes, and the rows fed
into MATCH, WITH, ORDER BY and aggregates must give the same answers on
every executor."""
import math
import random
import uuid

import networkx as nx
import pytest

import algo_model as ref
import korvel

EXECUTORS = {
    "walker": {},
    "factorised": {"KORVEL_FACTORIZE": "1"},
    "multiway": {"KORVEL_FACTORIZE": "1", "KORVEL_WCOJ": "1"},
}
LABELS = ["A", "B", "C"]
TYPES = ["R", "S", "T"]
WEIGHTS = [{}, {"weight": 1}, {"weight": 3}, {"weight": 0.5}, {"weight": 2.5}, {"weight": None},
           {"weight": "2"}, {"weight": True}, {"weight": [1.0, 2.0]}, {"weight": -1.5}, {"weight": 0},
           {"weight": 2.0, "other": 5}, {"other": "x"}, {"weight": 2 ** 70}, {"weight": -0.0}]


class Store:
    """What the writes leave: live nodes and their labels, ids whose newest
    version is a deletion, live edges and their properties."""

    def __init__(self):
        self.live = {}
        self.deleted = set()
        self.edges = {}
        self.known_types = set()
        self.compacted = False


def forget_dangling(client, store):
    """A bottom compaction may drop a node's tombstone, after which its edges
    project it again as an end never written (kept as it stands; see
    test_deleted_end_stays_out_after_compaction): the stores here remove the
    edges of deleted nodes before compacting, and name no deleted node in an
    edge after it."""
    store.compacted = True
    for key in [k for k in store.edges if k[1] in store.deleted or k[2] in store.deleted]:
        client.tombstone_edge(*key)
        del store.edges[key]
    client.commit()


def cypher_write(client, store, rng):
    i = rng.choice(sorted(store.live))
    op = rng.randrange(5)
    if op == 0:
        label = rng.choice(LABELS)
        client.cypher(f"MATCH (n) WHERE id(n) = $id SET n:{label}", {"id": i})
        store.live[i].add(label)
    elif op == 1 and len(store.live[i]) > 1:
        label = sorted(store.live[i])[0]
        client.cypher(f"MATCH (n) WHERE id(n) = $id REMOVE n:{label}", {"id": i})
        store.live[i].discard(label)
    elif op == 2:
        client.cypher("MATCH (n) WHERE id(n) = $id DETACH DELETE n", {"id": i})
        del store.live[i]
        store.deleted.add(i)
        for key in [k for k in store.edges if i in k[1:]]:
            del store.edges[key]
    elif op == 3:
        j, t, w = rng.choice(sorted(store.live)), rng.choice(TYPES), rng.choice([1, 2.5, -3])
        client.cypher(f"MATCH (a), (b) WHERE id(a) = $a AND id(b) = $b CREATE (a)-[:{t} {{weight: $w}}]->(b)",
                      {"a": i, "b": j, "w": w})
        store.edges[(t, i, j)] = {"weight": w}
        store.known_types.add(t)
    else:
        # MATCH sees an edge only between live nodes.
        mine = sorted(k for k in store.edges if k[1] == i and k[2] in store.live)
        if mine:
            t, s, d = rng.choice(mine)
            w = rng.choice([3, 0.25])
            client.cypher(f"MATCH (a)-[r:{t}]->(b) WHERE id(a) = $s AND id(b) = $d SET r.weight = $w",
                          {"s": s, "d": d, "w": w})
            store.edges[(t, s, d)] = dict(store.edges[(t, s, d)], weight=w)


def write_store(seed, path):
    rng = random.Random(seed)
    n = rng.randint(3, 30) if rng.random() < 0.85 else rng.randint(30, 90)
    # Random ids, so byte order is not write order; the last four are never
    # written as nodes.
    ids = [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(n + 4)]
    memory = rng.random() < 0.2
    uri = f"memory://algo-random-{seed}" if memory else f"file://{path}?ns=db"
    client = korvel.Client(uri)
    store = Store()
    if rng.random() < 0.3:
        client.cypher("CREATE INDEX IF NOT EXISTS FOR (n:A) ON (n.k)")
    for batch in range(rng.randint(1, 5)):
        for i in range(n):
            if batch > 0 and rng.random() < 0.75:
                continue
            labels = [lb for lb in LABELS if rng.random() < 0.45] or [rng.choice(LABELS)]
            client.upsert_node_with_labels(labels, ids[i], {"k": i})
            store.live[ids[i]] = set(labels)
            store.deleted.discard(ids[i])
        for _ in range(rng.randint(0, 3 * n)):
            s = rng.randrange(n)
            r = rng.random()
            d = s if r < 0.08 else (n + rng.randrange(4) if r < 0.14 else rng.randrange(n))
            t = rng.choice(TYPES) if rng.random() < 0.5 else "R"
            if store.compacted and (ids[s] in store.deleted or ids[d] in store.deleted):
                continue
            props = rng.choice(WEIGHTS)
            if rng.random() < 0.15 and isinstance(props.get("weight", 1), (int, float)):
                client.merge_edges(t, [dict(props, src=ids[s], dst=ids[d])])
            else:
                client.upsert_edge(t, ids[s], ids[d], props)
            store.edges[(t, ids[s], ids[d])] = props
            store.known_types.add(t)
        if store.edges and rng.random() < 0.5:
            for key in rng.sample(sorted(store.edges), min(rng.randint(1, 4), len(store.edges))):
                client.tombstone_edge(*key)
                del store.edges[key]
        if store.live and rng.random() < 0.5:
            for i in rng.sample(sorted(store.live), min(rng.randint(1, 3), len(store.live))):
                client.tombstone_node(sorted(store.live[i])[0], i)
                del store.live[i]
                store.deleted.add(i)
        if rng.random() < 0.15 and not store.compacted:
            # A deletion of a node that was never written.
            i = ids[n + rng.randrange(4)]
            client.tombstone_node("A", i)
            store.deleted.add(i)
        client.commit()
        if store.live and rng.random() < 0.3:
            cypher_write(client, store, rng)
        r = rng.random()
        if r < 0.5:
            client.flush()
        if r < 0.2:
            forget_dangling(client, store)
            client.compact()
        if rng.random() < 0.15 and not memory:
            del client
            client = korvel.Client(uri)
    if rng.random() < 0.3:
        forget_dangling(client, store)
        client.flush()
        client.compact()
    return client, store, rng


def projection_options(rng, store):
    opts = {}
    known_labels = sorted({lb for ls in store.live.values() for lb in ls})
    if known_labels and rng.random() < 0.35:
        opts["labels"] = rng.sample(known_labels, rng.randint(1, len(known_labels)))
        if rng.random() < 0.1:
            opts["labels"].append(opts["labels"][0])
    # A type whose edges are all gone may be unknown to the store.
    live_types = sorted({k[0] for k in store.edges})
    if live_types and rng.random() < 0.35:
        opts["edge_types"] = rng.sample(live_types, rng.randint(1, len(live_types)))
        if rng.random() < 0.1:
            opts["edge_types"].append(opts["edge_types"][0])
    if rng.random() < 0.6:
        opts["direction"] = rng.choice(["natural", "reverse", "undirected", "UNDIRECTED", "Reverse"])
    return opts


def option_map(opts):
    def text(v):
        if isinstance(v, list):
            return "[" + ", ".join(text(x) for x in v) + "]"
        if isinstance(v, bool):
            return "true" if v else "false"
        if isinstance(v, str):
            return f"'{v}'"
        return repr(v)

    return "{" + ", ".join(f"{k}: {text(v)}" for k, v in opts.items()) + "}"


def projected(store, opts):
    return ref.project(store, opts.get("labels"), opts.get("edge_types"), opts.get("direction", "natural").lower())


def close(a, b, tol=1e-9):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return abs(a - b) <= tol * max(1.0, abs(a), abs(b))


def by_node(rows, *columns):
    return {r["node_id"]["id"]: tuple(r[c] for c in columns) for r in rows}


def assert_order(rows, key, what):
    keys = [key(r) for r in rows]
    assert keys == sorted(keys), what


def check_procedures(client, store, rng):
    """Every procedure once, each with its own random projection options."""
    for name in ["wcc", "scc", "pagerank", "degree", "triangle_count", "label_propagation", "louvain",
                 "betweenness", "shortest_path", "weighted_path", "fastRP"]:
        opts = projection_options(rng, store)
        g = projected(store, opts)
        undirected = opts.get("direction", "").lower() == "undirected"
        what = (name, opts)
        node_key = lambda r: ref.bkey(r["node_id"]["id"])  # noqa: E731
        if name in ("wcc", "scc"):
            rows = client.cypher(f"CALL algo.{name}({option_map(opts)})").rows()
            want = ref.wcc(g) if name == "wcc" else ref.scc(g)
            assert {k: v[0] for k, v in by_node(rows, "component").items()} == want, what
            assert_order(rows, lambda r: (r["component"], node_key(r)), what)
        elif name == "pagerank":
            own = rng.choice([{}, {"damping": 0.5, "max_iterations": 5}, {"max_iterations": 0},
                              {"damping": 0.99, "tolerance": 1e-12}])
            rows = client.cypher(f"CALL algo.pagerank({option_map(dict(opts, **own))})").rows()
            want = ref.pagerank(g, own.get("damping", 0.85), own.get("max_iterations", 100),
                                own.get("tolerance", 1e-6))
            got = by_node(rows, "score")
            assert got.keys() == want.keys(), what
            assert all(close(got[k][0], want[k]) for k in want), (what, own)
            assert_order(rows, lambda r: (-r["score"], node_key(r)), what)
        elif name == "degree":
            rows = client.cypher(f"CALL algo.degree({option_map(opts)})").rows()
            assert by_node(rows, "in_degree", "out_degree", "degree") == ref.degree(g), what
            assert_order(rows, lambda r: (-r["degree"], node_key(r)), what)
        elif name == "triangle_count":
            rows = client.cypher(f"CALL algo.triangle_count({option_map(opts)})").rows()
            got, want = by_node(rows, "triangles", "coefficient"), ref.triangles(g)
            assert got.keys() == want.keys(), what
            assert all(got[k][0] == want[k][0] and close(got[k][1], want[k][1]) for k in want), what
            assert_order(rows, lambda r: (-r["triangles"], node_key(r)), what)
        elif name == "label_propagation":
            passes = rng.choice([None, 0, 1, 3])
            call_opts = opts if passes is None else dict(opts, max_iterations=passes)
            rows = client.cypher(f"CALL algo.label_propagation({option_map(call_opts)})").rows()
            want = ref.label_propagation(g, 10 if passes is None else passes)
            assert {k: v[0] for k, v in by_node(rows, "community").items()} == want, what
        elif name == "louvain":
            rows = client.cypher(f"CALL algo.louvain({option_map(opts)})").rows()
            assert {k: v[0] for k, v in by_node(rows, "community").items()} == ref.louvain(g), what
            assert_order(rows, lambda r: (r["community"], node_key(r)), what)
        elif name == "betweenness":
            rows = client.cypher(f"CALL algo.betweenness({option_map(opts)})").rows()
            got, want = by_node(rows, "score"), ref.betweenness(g, undirected)
            assert got.keys() == want.keys(), what
            assert all(close(got[k][0], want[k]) for k in want), what
        elif name in ("shortest_path", "weighted_path"):
            weighted = name == "weighted_path"
            source = rng.choice(g.nodes + sorted(store.deleted) + [str(uuid.UUID(int=7))])
            call = f"CALL algo.shortest_path({option_map(dict(opts, weighted=weighted))[:-1]}, source: $s}})"
            want = ref.shortest_path(g, source, weighted)
            if want is None:
                with pytest.raises(RuntimeError, match="does not support negative edge weights"):
                    client.cypher(call, {"s": source})
                continue
            rows = client.cypher(call, {"s": source}).rows()
            got = by_node(rows, "distance", "hops")
            assert got.keys() == want.keys(), what
            assert all(close(got[k][0], want[k][0]) for k in want), what
            if not weighted:
                assert got == want, what
            assert_order(rows, lambda r: (r["distance"], node_key(r)), what)
        else:
            own = rng.choice([{"dimension": 8}, {"dimension": 4, "normalization_strength": 0.5, "seed": 7},
                              {"dimension": 4, "iteration_weights": [1.0, 0.5, 2]}])
            rows = client.cypher(f"CALL algo.fastRP({option_map(dict(opts, **own))})").rows()
            want = ref.fastrp(g, own["dimension"], own.get("seed", 42), own.get("normalization_strength", 0.0),
                              own.get("iteration_weights", (0.0, 1.0, 1.0, 1.0)))
            got = {k: v[0] for k, v in by_node(rows, "embedding").items()}
            assert got.keys() == want.keys(), what
            assert all(close(a, b, 1e-5) for k in want for a, b in zip(got[k], want[k])), (what, own)
            assert [r["node_id"]["id"] for r in rows] == sorted(got, key=ref.bkey), what


@pytest.mark.parametrize("first", range(0, 120, 40))
def test_procedures_match_the_model(tmp_path, first):
    for seed in range(first, first + 40):
        client, store, rng = write_store(seed, tmp_path / str(seed))
        try:
            check_procedures(client, store, rng)
        except AssertionError as e:
            raise AssertionError(f"seed {seed}: {e}") from None


def test_model_agrees_with_networkx(tmp_path):
    """The reference itself, on the projections of random stores."""
    for seed in range(20):
        _, store, rng = write_store(seed, tmp_path / str(seed))
        for direction in ["natural", "undirected"]:
            g = ref.project(store, direction=direction)
            multi = nx.MultiDiGraph()
            multi.add_nodes_from(range(len(g.nodes)))
            for p, entries in enumerate(g.adj):
                for q, w in entries:
                    multi.add_edge(p, q, weight=w)
            wcc = ref.wcc(g)
            assert {frozenset(g.nodes[p] for p in c) for c in nx.weakly_connected_components(multi)} == {
                frozenset(k for k in wcc if wcc[k] == c) for c in set(wcc.values())}
            scc = ref.scc(g)
            assert {frozenset(g.nodes[p] for p in c) for c in nx.strongly_connected_components(multi)} == {
                frozenset(k for k in scc if scc[k] == c) for c in set(scc.values())}
            simple = nx.Graph(multi)
            simple.remove_edges_from(nx.selfloop_edges(simple))
            triangles, clustering = nx.triangles(simple), nx.clustering(simple)
            for p, (t, coefficient) in enumerate(ref.triangles(g)[v] for v in g.nodes):
                assert t == triangles[p] and close(coefficient, clustering[p])
            if g.nodes:
                source = rng.randrange(len(g.nodes))
                hops = ref.shortest_path(g, g.nodes[source], False)
                assert {g.pos[k]: d for k, (d, _) in hops.items()} == nx.single_source_shortest_path_length(
                    multi, source)
                positive = nx.MultiDiGraph()
                positive.add_nodes_from(multi)
                positive.add_edges_from((p, q, d) for p, q, d in multi.edges(data=True) if d["weight"] > 0)
                weighted = ref.shortest_path(g, g.nodes[source], True)
                if weighted is not None:
                    want = nx.single_source_dijkstra_path_length(multi, source, weight="weight")
                    assert {g.pos[k] for k in weighted} == set(want)
                    assert all(close(weighted[g.nodes[p]][0], d) for p, d in want.items())
                # Weights of zero or less carry no score: such edges are left out.
                from networkx.algorithms.link_analysis.pagerank_alg import _pagerank_python

                scores = ref.pagerank(g, tol=1e-14, max_iter=10000)
                nx_scores = _pagerank_python(positive, alpha=0.85, tol=1e-15, max_iter=10000, weight="weight")
                assert all(close(scores[g.nodes[p]], s, 1e-8) for p, s in nx_scores.items())
            # Without parallel entries networkx counts the same shortest paths.
            plain = nx.DiGraph(multi)
            if plain.number_of_edges() == multi.number_of_edges():
                # Both ways of an undirected edge are entries: each pair counts
                # twice, and the procedure halves it.
                factor = 0.5 if direction == "undirected" else 1.0
                between = ref.betweenness(g, direction == "undirected")
                nx_between = nx.betweenness_centrality(plain, normalized=False)
                assert all(close(between[g.nodes[p]], s * factor) for p, s in nx_between.items())


def set_executor(monkeypatch, executor):
    for var in ("KORVEL_FACTORIZE", "KORVEL_WCOJ"):
        monkeypatch.delenv(var, raising=False)
    for var, value in EXECUTORS[executor].items():
        monkeypatch.setenv(var, value)


CALLS = {
    "wcc": "component", "scc": "component", "pagerank": "score", "degree": "degree",
    "triangle_count": "triangles", "label_propagation": "community", "louvain": "community",
    "betweenness": "score", "shortest_path": "distance",
}


@pytest.mark.parametrize("executor", sorted(EXECUTORS))
def test_procedure_rows_feed_queries_alike(tmp_path, monkeypatch, executor):
    """Each procedure's rows, joined back to the stored nodes, grouped,
    counted (also by the count shortcut that reads the procedure's columns),
    ordered and limited, against what its own rows say."""
    for seed in range(30):
        set_executor(monkeypatch, "walker")
        client, store, rng = write_store(1000 + seed, tmp_path / str(seed))
        name = sorted(CALLS)[seed % len(CALLS)]
        col = CALLS[name]
        opts = projection_options(rng, store)
        if name == "shortest_path":
            opts["source"] = rng.choice(sorted(store.live) or [str(uuid.UUID(int=7))])
        call = f"CALL algo.{name}({option_map(opts)})"
        plain = client.cypher(call).rows()
        values = {r["node_id"]["id"]: r[col] for r in plain}
        stored = {r["i"]: r["k"] for r in client.cypher("MATCH (n) RETURN id(n) AS i, n.k AS k").rows()}
        groups = {}
        for v in values.values():
            groups[v] = groups.get(v, 0) + 1
        top = sorted(values.items(), key=lambda kv: (-kv[1], kv[0]))[:3]
        counts = {"n": len(values), "d": len(groups), "m": len(values)}
        cases = [
            (call, lambda rows: rows, plain),
            (f"{call} YIELD node_id, {col} MATCH (n) WHERE id(n) = id(node_id) RETURN n.k AS k, {col} AS v",
             lambda rows: sorted((r["k"], r["v"]) for r in rows),
             sorted((stored[i], v) for i, v in values.items() if i in stored)),
            (f"{call} YIELD node_id, {col} RETURN {col} AS v, count(*) AS c ORDER BY v",
             lambda rows: [(r["v"], r["c"]) for r in rows], sorted(groups.items())),
            (f"{call} YIELD node_id, {col} WITH {col} AS v, collect(id(node_id)) AS ids "
             f"RETURN v, size(ids) AS c ORDER BY v", lambda rows: [(r["v"], r["c"]) for r in rows],
             sorted(groups.items())),
            (f"{call} YIELD node_id, {col} RETURN count(*) AS n, count(DISTINCT {col}) AS d, count(node_id) AS m",
             lambda rows: rows, [counts]),
            (f"{call} YIELD node_id, {col} WITH node_id, {col} WHERE {col} IS NOT NULL "
             f"RETURN count(*) AS n, count(DISTINCT {col}) AS d, count(node_id) AS m", lambda rows: rows, [counts]),
            (f"{call} YIELD node_id, {col} WITH node_id, {col} ORDER BY {col} DESC, id(node_id) LIMIT 3 "
             f"RETURN id(node_id) AS i, {col} AS v", lambda rows: [(r["i"], r["v"]) for r in rows], top),
            (f"{call} YIELD node_id, {col} RETURN DISTINCT {col} AS v ORDER BY v",
             lambda rows: [r["v"] for r in rows], sorted(groups)),
            (f"{call} YIELD node_id, {col} MATCH (n)-[r]->(x) WHERE id(n) = id(node_id) RETURN count(*) AS c",
             lambda rows: rows,
             [{"c": sum(1 for (t, s, d) in store.edges if s in values and s in stored and d in stored)}]),
        ]
        set_executor(monkeypatch, executor)
        for query, rows_of, want in cases:
            result = client.cypher(query)
            assert rows_of(result.rows()) == want, (seed, query)
            assert result.to_arrow().to_pylist() == result.rows(), (seed, query)


@pytest.mark.parametrize("executor", sorted(EXECUTORS))
def test_write_back_sets_only_the_written_property(tmp_path, monkeypatch, executor):
    for seed in range(12):
        set_executor(monkeypatch, "walker")
        client, store, rng = write_store(2000 + seed, tmp_path / str(seed))
        opts = projection_options(rng, store)
        degrees = ref.degree(projected(store, opts))
        read = "MATCH (n) RETURN id(n) AS i, labels(n) AS l, properties(n) AS p"
        before = {r["i"]: (sorted(r["l"]), r["p"]) for r in client.cypher(read).rows()}
        set_executor(monkeypatch, executor)
        client.cypher(f"CALL algo.degree({option_map(opts)}) YIELD node_id, degree "
                      "MATCH (n) WHERE id(n) = id(node_id) SET n.deg = degree")
        after = {r["i"]: (sorted(r["l"]), r["p"]) for r in client.cypher(read).rows()}
        want = {i: (labels, dict(props, deg=degrees[i][2]) if i in degrees else props)
                for i, (labels, props) in before.items()}
        assert after == want, seed


@pytest.mark.xfail(strict=True, reason="a compaction that drops a node's tombstone lets its edges "
                                       "project it again as an end never written")
def test_deleted_end_stays_out_after_compaction(tmp_path):
    client = korvel.Client(f"file://{tmp_path}?ns=db")
    a, b = str(uuid.UUID(int=1)), str(uuid.UUID(int=2))
    client.upsert_node("A", a, {})
    client.upsert_node("A", b, {})
    client.upsert_edge("R", a, b, {})
    client.flush()
    client.tombstone_node("A", b)
    client.flush()
    assert [r["node_id"]["id"] for r in client.cypher("CALL algo.degree()").rows()] == [a]
    client.compact()
    assert [r["node_id"]["id"] for r in client.cypher("CALL algo.degree()").rows()] == [a]


def test_history_never_changes_an_answer(tmp_path):
    """The stores' final graph written once into a new store: every procedure
    gives the same rows, bit for bit, whatever flushes, compactions,
    rewrites and deletions led to it in the first."""
    calls = ["CALL algo.wcc({o})", "CALL algo.scc({o})", "CALL algo.pagerank({o})", "CALL algo.degree({o})",
             "CALL algo.triangle_count({o})", "CALL algo.label_propagation({o})", "CALL algo.louvain({o})",
             "CALL algo.betweenness({o})", "CALL algo.fastRP({{dimension: 8, {p}}})",
             "CALL algo.shortest_path({{source: $s, weighted: true, {p}}})"]
    for seed in range(30):
        client, store, rng = write_store(3000 + seed, tmp_path / str(seed))
        fresh = korvel.Client(f"memory://algo-history-{seed}")
        for i, labels in sorted(store.live.items()):
            fresh.upsert_node_with_labels(sorted(labels), i, {"k": 0})
        for (t, s, d), props in sorted(store.edges.items()):
            fresh.upsert_edge(t, s, d, props)
        for i in sorted({i for k in store.edges for i in k[1:]} & store.deleted):
            fresh.tombstone_node("A", i)
        fresh.commit()
        for call in calls:
            opts = projection_options(rng, store)
            opts.setdefault("direction", "natural")
            text = option_map(opts)
            query = call.format(o=text, p=text[1:-1])
            source = {"s": rng.choice(sorted(store.live) or [str(uuid.UUID(int=7))])}
            try:
                want = fresh.cypher(query, source).rows()
            except RuntimeError as e:
                with pytest.raises(RuntimeError) as err:
                    client.cypher(query, source)
                assert str(err.value) == str(e), (seed, query)
                continue
            assert client.cypher(query, source).rows() == want, (seed, query)
