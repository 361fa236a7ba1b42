"""Full-text, vector and hybrid searches against a small reference
(search_model) on a file:// store driven through random writes (whole-node
upserts, SET/REMOVE of properties and labels, deletes, tombstones), left
uncommitted or committed, flushed, compacted (which builds the indexes) and
reopened. After every step each search answers what the reference gives for
the committed nodes, whether it read a built index or scanned the label, and
its rows, its Arrow table and a second projection of the same call agree."""
import os
import random
import sys
import uuid

import pytest

import korvel
import search_model as ref

EXECUTORS = {
    "walker": {},
    "factorised": {"KORVEL_FACTORIZE": "1"},
    "multiway": {"KORVEL_FACTORIZE": "1", "KORVEL_WCOJ": "1"},
}
WORDS = ["red", "apple", "Apple", "car", "sky", "blue", "applet", "app", "ΣΟΦΟΣ", "σοφος", "Straße",
         "café", "e\u0301t\u00e9", "东京", "東京都", "かな", "한국어", "x1", "²", "don't", "a-b", "_u_",
         "İi", "ǅ", "Ωμέγα"]
SEPS = [" ", " ", " ", ", ", "  ", "\n", "-", "_", "!", "'", "\u00a0", "🙂", "\u0301"]
LABELS = ["Doc", "Other"]
DIM = 4
METRICS = ["cosine", "dot", "euclidean"]


def uid(r):
    return str(uuid.UUID(int=r.getrandbits(128)))


def text(r):
    n = r.choice([0, 1, 2, 3, 5, 8])
    out = []
    for i in range(n):
        out.append(r.choice(WORDS[:8] if r.random() < 0.6 else WORDS))
        if i + 1 < n:
            out.append(r.choice(SEPS))
    return "".join(out)


def vec(r):
    if r.random() < 0.03:
        return [0.0] * DIM
    return [round(r.gauss(0, 1), 3) for _ in range(DIM)]


def props(r):
    p = {}
    for key, share in (("title", 0.6), ("body", 0.8)):
        if r.random() < share:
            p[key] = text(r) if r.random() < 0.9 else r.choice([7, 2.5, True])
    if r.random() < 0.85:
        p["v"] = vec(r)
    if r.random() < 0.7:
        p["tag"] = r.choice(["a", "b", "c"])
    if r.random() < 0.5:
        p["num"] = r.randint(0, 5)
    return p


def query(r):
    n = r.choice([1, 1, 2, 3, 4])
    parts = [r.choice(WORDS[:8] + ["zzz", "missing"] if r.random() < 0.7 else WORDS) for _ in range(n)]
    return " ".join(parts)


def fancy_query(r):
    q = query(r)
    w = r.choice(WORDS[:8])
    return r.choice([f'"{q}"', f"{w[:2]}*", f'{q} "{w} {r.choice(WORDS[:8])}"', f"{w}* {q}", f'"{q}'])


class Store:
    def __init__(self, path, r):
        self.uri = f"file://{path}?ns=g"
        self.c = korvel.Client(self.uri)
        self.nodes = {}      # committed: id -> (frozenset labels, props)
        self.pending = []    # staged through the client methods, not committed
        self.pool = []
        self.metric = r.choice(METRICS)
        self.quant = r.choice(["none", "int8"]) if self.metric == "cosine" else "none"
        self.indexes = False

    def make_indexes(self):
        c = self.c
        c.cypher("CREATE FULLTEXT INDEX ft_body IF NOT EXISTS ON :Doc(body)")
        c.cypher("CREATE INDEX IF NOT EXISTS FOR (n:Doc) ON (n.tag)")
        c.cypher("CREATE FULLTEXT INDEX ft_both IF NOT EXISTS ON :Doc(title, body)")
        c.cypher(f"CREATE VECTOR INDEX vi IF NOT EXISTS ON :Doc(v) METRIC {self.metric} DIMENSION {DIM} "
                 f"WITH {{quantization: {self.quant}}}")
        self.indexes = True

    def settle(self):
        for f in self.pending:
            f()
        self.pending = []

    def pick(self, r):
        return r.choice(self.pool) if self.pool else None

    def step(self, r):
        c, kind = self.c, r.random()
        if kind < 0.30:
            n = self.pick(r) if r.random() < 0.3 else None
            n = n or uid(r)
            labels = sorted(set(r.sample(LABELS, r.randint(1, 2)))) if r.random() < 0.4 else ["Doc"]
            p = props(r)
            c.upsert_node_with_labels(labels, n, p)
            self.pending.append(lambda: self.nodes.__setitem__(n, (frozenset(labels), p)))
            if n not in self.pool:
                self.pool.append(n)
            if r.random() < 0.6:
                c.commit()
                self.settle()
            return f"upsert {n[:8]} {labels}"
        n = self.pick(r)
        if n is None:
            return "none"
        if kind < 0.45:
            key = r.choice(["title", "body", "body", "v", "tag"])
            val = vec(r) if key == "v" else (text(r) if key != "tag" else r.choice(["a", "b", "c"]))
            # vector(): a list of numbers set through Cypher before the
            # vector index exists stays a list, which the index skips while
            # a scan scores it (kept as it is).
            value = "vector($v)" if key == "v" else "$v"
            c.cypher(f"MATCH (x) WHERE id(x) = $id SET x.{key} = {value}", {"id": n, "v": val})
            self.settle()
            if n in self.nodes:
                self.nodes[n][1][key] = val
            return f"set {n[:8]}.{key}"
        if kind < 0.55:
            key = r.choice(["title", "body", "v", "tag"])
            c.cypher(f"MATCH (x) WHERE id(x) = $id REMOVE x.{key}", {"id": n})
            self.settle()
            if n in self.nodes:
                self.nodes[n][1].pop(key, None)
            return f"remove {n[:8]}.{key}"
        if kind < 0.65:
            lab = r.choice(LABELS)
            add = r.random() < 0.5
            c.cypher(f"MATCH (x) WHERE id(x) = $id {'SET' if add else 'REMOVE'} x:{lab}", {"id": n})
            self.settle()
            if n in self.nodes:
                ls, p = self.nodes[n]
                ls = ls | {lab} if add else ls - {lab}
                self.nodes[n] = (ls, p)
            return f"{'add' if add else 'drop'} {n[:8]}:{lab}"
        if kind < 0.72:
            c.cypher("MATCH (x) WHERE id(x) = $id DETACH DELETE x", {"id": n})
            self.settle()
            self.nodes.pop(n, None)
            return f"delete {n[:8]}"
        if kind < 0.78:
            c.tombstone_node(r.choice(LABELS), n)
            self.pending.append(lambda: self.nodes.pop(n, None))
            if r.random() < 0.7:
                c.commit()
                self.settle()
            return f"tombstone {n[:8]}"
        if kind < 0.785:
            # Many small documents of a few words: long posting lists.
            many = r.choice([50, 300, 1500])
            for _ in range(many):
                m = uid(r)
                words = " ".join(r.choice(WORDS[:8]) for _ in range(r.randint(0, 6)))
                p = {"body": words, "tag": r.choice(["a", "b", "c"]), "v": vec(r)}
                c.upsert_node("Doc", m, p)
                self.nodes[m] = (frozenset(["Doc"]), p)
            c.commit()
            self.settle()
            return f"bulk {many}"
        if kind < 0.80:
            c.flush()
            self.settle()
            return "flush"
        if kind < 0.84:
            c.compact()
            return "compact"
        if kind < 0.94:
            c.flush()
            self.settle()
            c.compact()
            return "flush+compact"
        if kind < 0.97:
            c.commit()
            self.settle()
            self.c = korvel.Client(self.uri)
            return "reopen"
        if not self.indexes:
            self.make_indexes()
            return "indexes"
        c.commit()
        self.settle()
        return "commit"


def cols(result, names):
    rows = result.rows()
    table = result.to_arrow()
    assert table.column_names == names
    from_arrow = table.to_pylist()
    assert from_arrow == rows, (rows, from_arrow)
    return rows


def close(a, b, rel):
    return abs(a - b) <= rel * max(1.0, abs(a), abs(b))


def same_hits(got, full, k, what, rel=1e-9, better=lambda a, b: a > b):
    """`full` is the reference's whole ranking. Scores of equal ranks agree;
    ids whose reference score beats the cut agree; ids at the cut come from
    the reference's tie at the cut."""
    want = full if k is None else full[:k]
    assert len(got) == len(want), (what, got, want)
    scores = dict(full)
    for (gid, gs), (_, ws) in zip(got, want):
        assert close(gs, ws, rel), (what, "score", got, want)
        assert gid in scores and close(scores[gid], gs, rel), (what, "id", gid, got, want)
    if want:
        cut = want[-1][1]
        firm = {i for i, s in want if better(s, cut) and not close(s, cut, rel)}
        assert firm <= {i for i, _ in got}, (what, "missing", got, want)


def check_bm25(st, r, ex, note):
    c = st.c
    props = r.choice([["body"], ["title", "body"], ["body", "title", "body"], ["title"]])
    q = query(r) if r.random() < 0.8 else fancy_query(r)
    k = r.choice([None, 1, 2, 3, 5, 50])
    arg = {"label": "Doc", "query": q, "text_properties": props}
    if k is not None:
        arg["k"] = k
    res = c.cypher("CALL search.bm25($a) YIELD node, score RETURN id(node) AS id, score", {"a": arg})
    got = [(x["id"], x["score"]) for x in cols(res, ["id", "score"])]
    want = ref.bm25(st.nodes, "Doc", props, q)
    same_hits(got, want, k, ("bm25", note, ex, q, props, k))
    if got:
        low = got[len(got) // 2][1]
        rows = c.cypher("CALL search.bm25($a) YIELD node AS d, score AS s WITH d, s WHERE s >= $low "
                        "RETURN id(d) AS id, s ORDER BY s DESC, id", {"a": arg, "low": low}).rows()
        assert [(x["id"], x["s"]) for x in rows] == [h for h in got if h[1] >= low], (note, q, rows, got)
    # The same call, nodes returned whole.
    again = c.cypher("CALL search.bm25($a) YIELD node, score RETURN node, score", {"a": arg}).rows()
    assert [(x["node"]["id"], x["score"]) for x in again] == got, (note, q)
    for x in again:
        nid = x["node"]["id"]
        assert nid in st.nodes and "Doc" in st.nodes[nid][0], ("bm25 dead node", note, nid)
        assert x["node"]["properties"] == canon(st.nodes[nid][1]), ("bm25 stale node", note, x, st.nodes[nid])
    return got, want


def canon(p):
    return {k: ([ref.f32(x) for x in v] if isinstance(v, list) else v) for k, v in p.items()}


def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def random_filter(r):
    """A filter map and the reference's predicate over a node's properties."""
    t, n = r.choice(["a", "b"]), r.randint(0, 5)
    terms = r.sample([
        ({"tag": t}, lambda p: p.get("tag") == t),
        ({"tag": {"in": [t, "c"]}}, lambda p: p.get("tag") in (t, "c")),
        ({"tag": [t]}, lambda p: p.get("tag") == t),
        ({"tag": {"ne": t}}, lambda p: isinstance(p.get("tag"), str) and p["tag"] != t),
        ({"num": {"gte": n, "LT": 5}}, lambda p: is_num(p.get("num")) and n <= p["num"] < 5),
        ({"num": n}, lambda p: is_num(p.get("num")) and p["num"] == n),
    ], r.choice([1, 1, 2]))
    filt, preds = {}, []
    for f, pred in terms:
        if set(f) & set(filt):
            continue
        filt.update(f)
        preds.append(pred)
    return filt, lambda p: all(pred(p) for pred in preds)


def check_vector(st, r, ex, note):
    c = st.c
    q = vec(r)
    k = r.choice([1, 3, 5, 10, 40])
    metric = st.metric if r.random() < 0.8 else r.choice(METRICS)
    # A beam as wide as the graph: the search is exhaustive.
    arg = {"label": "Doc", "property": "v", "query": q, "k": k, "metric": metric, "ef": 4000}
    if len(st.nodes) < 60 and r.random() < 0.5:
        del arg["ef"]
    keep = lambda p: True
    if r.random() < 0.4:
        arg["filter"], keep = random_filter(r)
    res = c.cypher("CALL search.vector($a) YIELD node, score RETURN id(node) AS id, score", {"a": arg})
    got = [(x["id"], x["score"]) for x in cols(res, ["id", "score"])]
    want = ref.vector_hits(st.nodes, "Doc", "v", q, metric, None, keep)
    better = (lambda a, b: a < b) if metric == "euclidean" else (lambda a, b: a > b)
    what = ("vector", note, ex, metric, st.metric, st.quant, arg.get("filter"), k, q, arg.get("ef"))
    same_hits(got, want, k, what, 1e-5, better)
    again = c.cypher("CALL search.vector($a) YIELD node, score RETURN node, score", {"a": arg}).rows()
    assert [(x["node"]["id"], x["score"]) for x in again] == got, (note, q)
    for x in again:
        nid = x["node"]["id"]
        assert x["node"]["properties"] == canon(st.nodes[nid][1]), ("vector stale node", note, x)
    if st.indexes and metric == st.metric:
        opts = {key: arg[key] for key in ("ef", "filter") if key in arg}
        rows = c.cypher("CALL db.index.vector.queryNodes('vi', $k, $q, $o) YIELD node, score "
                        "RETURN id(node) AS id, score", {"q": q, "k": k, "o": opts}).rows()
        assert [(x["id"], x["score"]) for x in rows] == got, ("queryNodes", note, ex, rows, got)
    zero = any(isinstance(p.get("v"), list) and not any(p["v"]) for _, p in st.nodes.values())
    if metric == st.metric and not ((zero or not any(q)) and metric == "cosine"):
        fn = {"cosine": "cosine_similarity", "dot": "dot_product", "euclidean": "euclidean_distance"}[metric]
        order = "ASC" if metric == "euclidean" else "DESC"
        t = r.choice(["a", "b"])
        cond, keep = r.choice([("", lambda p: True), (f" AND d.tag = '{t}'", lambda p: p.get("tag") == t),
                               (f" AND d.tag IN ['{t}', 'c']", lambda p: p.get("tag") in (t, "c"))])
        rows = c.cypher(f"MATCH (d:Doc) WHERE d.v IS NOT NULL{cond} RETURN id(d) AS id, {fn}(d.v, $q) AS score "
                        f"ORDER BY score {order} LIMIT $k", {"q": q, "k": k}).rows()
        top = [(x["id"], x["score"]) for x in rows]
        want_all = ref.vector_hits(st.nodes, "Doc", "v", q, metric, None, keep)
        same_hits(top, want_all, k, ("topn", note, ex, metric, cond), 1e-5, better)
    return got, want


def distinct(hits):
    s = [x[1] for x in hits]
    return all(not close(a, b, 1e-6) for a, b in zip(s, s[1:]))


def check_hybrid(st, r, ex, note):
    c = st.c
    qv = vec(r)
    qt = query(r) if r.random() < 0.8 else fancy_query(r)
    k = r.choice([1, 2, 3, 5, 10])
    kd, ks = r.choice([None, 2, 5, 20]), r.choice([None, 2, 5, 20])
    fusion = r.choice(["rrf", "linear"])
    arg = {"label": "Doc", "k": k, "query_vector": qv, "vector_property": "v", "query_text": qt,
           "text_property": "body", "fusion": fusion, "metric": st.metric, "ef": 4000}
    props = ["body"]
    if r.random() < 0.3:
        props = arg["text_properties"] = r.choice([["title", "body"], ["title"]])
    if r.random() < 0.3:
        del arg["query_vector"], arg["vector_property"]
    elif r.random() < 0.3:
        del arg["query_text"], arg["text_property"]
    if kd is not None:
        arg["k_dense"] = kd
    if ks is not None:
        arg["k_sparse"] = ks
    kd = kd if kd is not None else 8 * k
    ks = ks if ks is not None else 8 * k
    keep = lambda p: True
    if r.random() < 0.3:
        arg["filter"], keep = random_filter(r)
    alpha = r.choice([0.0, 0.3, 0.5, 1.0])
    arg["alpha"] = alpha
    res = c.cypher("CALL search.hybrid($a) YIELD node, score RETURN id(node) AS id, score", {"a": arg})
    got = [(x["id"], x["score"]) for x in cols(res, ["id", "score"])]
    dense = ref.vector_hits(st.nodes, "Doc", "v", qv, st.metric, kd + 1, keep) if "query_vector" in arg else []
    sparse = []
    if "query_text" in arg:
        docs = {i: v for i, v in st.nodes.items() if keep(v[1])} if "filter" in arg else st.nodes
        allhits = ref.bm25(st.nodes, "Doc", props, qt)
        sparse = [h for h in allhits if h[0] in docs][:ks + 1]
    # Legs whose scores tie (at their cut too) may rank either way.
    ties = not distinct(dense) or not distinct(sparse)
    dense, sparse = dense[:kd], sparse[:ks]
    fused = ref.fuse(dense, sparse, fusion, 60.0, alpha)
    want = [h for h in fused if h[0] in st.nodes and "Doc" in st.nodes[h[0]][0]][:k]
    # Index scores are 32-bit; linear fusion divides their error by the
    # spread of the dense leg's scores.
    tol = 1e-6
    if fusion == "linear" and len(dense) > 1 and dense[0][1] != dense[-1][1]:
        tol += 1e-6 * max(abs(x[1]) for x in dense) / abs(dense[0][1] - dense[-1][1])
    if not ties:
        same_hits(got, want, k, ("hybrid", note, ex, arg, dense, sparse), tol)
    return got, want


PHRASE_CORPUS = ["red apple pie", "applet pie", "app store red", "new york pizza", "york new apple",
                 "blue sky", "", "Apple APP appstore", "東京都 new york", "pie red apple red"]
# Quoted phrases and trailing-asterisk prefixes rank alike whether a built
# index answers or the label is scanned (an index that cannot be trusted).
PHRASE_QUERIES = ["app*", '"new york"', '"york new"', '"red apple" app*', 'pie "apple"', "ap* pi*",
                  '"東京都 new"', "東京*", '"red', '"missing words"', "zz* red", '"" red', "a*"]


@pytest.mark.parametrize("query", PHRASE_QUERIES)
def test_phrases_and_prefixes_rank_alike_scanned_or_indexed(tmp_path, query):
    c = korvel.Client(f"file://{tmp_path}?ns=g")
    c.cypher("CREATE FULLTEXT INDEX ft ON :Doc(body)")
    nodes = {}
    for i, body in enumerate(PHRASE_CORPUS):
        n = str(uuid.UUID(int=i + 1))
        c.upsert_node("Doc", n, {"body": body, "tag": "ab"[i % 2]})
        nodes[n] = (frozenset(["Doc"]), {"body": body, "tag": "ab"[i % 2]})
    c.commit()
    bm25 = "CALL search.bm25({label: 'Doc', text_property: 'body', query: $q}) YIELD node, score " \
           "RETURN id(node) AS id, score"
    # The filtered text leg of the hybrid search scans too when the index
    # cannot answer.
    hybrid = "CALL search.hybrid({label: 'Doc', text_property: 'body', query_text: $q, k: 20, " \
             "filter: {tag: 'a'}}) YIELD node, score RETURN id(node) AS id, score"
    want = ref.bm25(nodes, "Doc", ["body"], query)
    want_a = ref.fuse([], [h for h in want if nodes[h[0]][1]["tag"] == "a"])
    for stage in ["scanned", "indexed", "unflushed write"]:
        if stage == "indexed":
            c.flush()
            c.compact()
        if stage == "unflushed write":
            c.upsert_node("Doc", str(uuid.UUID(int=99)), {"body": "unrelated"})
            c.commit()
            nodes[str(uuid.UUID(int=99))] = (frozenset(["Doc"]), {"body": "unrelated"})
            want = ref.bm25(nodes, "Doc", ["body"], query)
        got = [(x["id"], x["score"]) for x in c.cypher(bm25, {"q": query}).rows()]
        same_hits(got, want, None, (stage, query))
        got = [(x["id"], x["score"]) for x in c.cypher(hybrid, {"q": query}).rows()]
        same_hits(got, want_a, None, (stage, "hybrid", query))


VECTOR_PATHS = [
    ("search.vector", "CALL search.vector({label: 'Doc', property: 'v', query: $q, k: 1, metric: $m, "
                      "filter: {num: {gte: 1}}}) YIELD node RETURN id(node) AS id"),
    ("queryNodes", "CALL db.index.vector.queryNodes('vi', 1, $q, {filter: {num: {gte: 1}}}) "
                   "YIELD node RETURN id(node) AS id"),
    ("top-n", "MATCH (d:Doc) WHERE d.num >= 1 RETURN id(d) AS id ORDER BY {fn}(d.v, $q) {order} LIMIT 1"),
    ("hybrid", "CALL search.hybrid({label: 'Doc', query_vector: $q, vector_property: 'v', metric: $m, "
               "k: 1, k_dense: 1, filter: {num: {gte: 1}}}) YIELD node RETURN id(node) AS id"),
]


@pytest.mark.parametrize("metric", ["cosine", "euclidean"])
@pytest.mark.parametrize("path", [p for p, _ in VECTOR_PATHS])
def test_a_filtered_vector_search_looks_past_an_unflushed_match(tmp_path, metric, path):
    """The best node passing the filter lies in the built graph beyond the
    first hits fetched; a worse one that passes is unflushed."""
    c = korvel.Client(f"file://{tmp_path}?ns=g")
    c.cypher(f"CREATE VECTOR INDEX vi ON :Doc(v) METRIC {metric} DIMENSION 2")
    for i in range(40):
        c.upsert_node("Doc", str(uuid.UUID(int=i + 1)), {"v": [1.0, i / 100]})
    best = str(uuid.UUID(int=100))
    c.upsert_node("Doc", best, {"v": [1.0, 1.0], "num": 1})
    c.commit()
    c.flush()
    c.compact()
    c.upsert_node("Doc", str(uuid.UUID(int=101)), {"v": [0.0, 1.0], "num": 2})
    c.commit()
    fn, order = {"cosine": ("cosine_similarity", "DESC"), "euclidean": ("euclidean_distance", "ASC")}[metric]
    query = dict(VECTOR_PATHS)[path].replace("{fn}", fn).replace("{order}", order)
    assert c.cypher(query, {"q": [1.0, 0.0], "m": metric}).rows() == [{"id": best}]


@pytest.mark.parametrize("metric", METRICS)
def test_a_search_as_wide_as_the_graph_finds_every_point(tmp_path, metric):
    """More identical vectors than a point keeps neighbours: the graph's
    lists hold only some of them, and a search as wide as the graph still
    returns them all."""
    c = korvel.Client(f"file://{tmp_path}?ns=g")
    c.cypher(f"CREATE VECTOR INDEX vi ON :Doc(v) METRIC {metric} DIMENSION 2 WITH {{r: 4}}")
    same = set()
    for i in range(300):
        n = str(uuid.UUID(int=i + 1))
        if i % 2:
            c.upsert_node("Doc", n, {"v": [3.0, 4.0], "tag": "a"})
            same.add(n)
        else:
            c.upsert_node("Doc", n, {"v": [i / 10 - 3.0, -1.0 - i / 20], "tag": "b"})
    c.commit()
    c.flush()
    c.compact()
    for extra in ["", ", filter: {tag: 'a'}"]:
        rows = c.cypher(f"CALL search.vector({{label: 'Doc', property: 'v', query: [3.0, 4.0], k: 150, "
                        f"ef: 1000, metric: '{metric}'{extra}}}) YIELD node RETURN id(node) AS id").rows()
        assert {x["id"] for x in rows} == same, (metric, extra)


def run(seed, steps, path, checks=3, log=None):
    r = random.Random(seed)
    st = Store(path, r)
    if r.random() < 0.7:
        st.make_indexes()
    for i in range(steps):
        note = f"seed {seed} step {i}: " + st.step(r)
        if log:
            log(note)
        ex = list(EXECUTORS)[i % 3]
        for var in ("KORVEL_FACTORIZE", "KORVEL_WCOJ"):
            os.environ.pop(var, None)
        os.environ.update(EXECUTORS[ex])
        for _ in range(checks * (3 if note.endswith("compact") else 1)):
            check_bm25(st, r, ex, note)
            check_vector(st, r, ex, note)
            check_hybrid(st, r, ex, note)


@pytest.mark.parametrize("seed", [1, 2, 3, 4, 5, 6])
def test_searches_equal_the_reference_as_the_store_changes(tmp_path, seed, monkeypatch):
    for var in ("KORVEL_FACTORIZE", "KORVEL_WCOJ"):
        monkeypatch.delenv(var, raising=False)
    run(seed, 60, tmp_path)


if __name__ == "__main__":
    import shutil
    import tempfile
    import traceback
    first, last, steps = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    fails = 0
    for seed in range(first, last):
        d = tempfile.mkdtemp(prefix="srch")
        try:
            run(seed, steps, d)
        except AssertionError as e:
            fails += 1
            print("FAIL", seed, repr(e)[:3000], flush=True)
        except Exception:
            fails += 1
            print("ERROR", seed, traceback.format_exc()[-3000:], flush=True)
        finally:
            shutil.rmtree(d, ignore_errors=True)
    print("done", fails)
