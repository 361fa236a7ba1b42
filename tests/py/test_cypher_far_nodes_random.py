"""Randomised differential test of one-hop reads whose far nodes are many:
the hop's far nodes are then read by one scan of their labels instead of a
lookup each, and aggregates over a filter on the far node fold per far node.
Both must give what a lookup per row gives: labels beyond the hop's own,
deleted and never-written ends, memtable versions over flushed ones, filters
that give null or fail. Checked against a model of the graph on every
executor; narrow sources keep the lookups in play beside the scans. A
DISTINCT of the far node's properties folds the same way and must keep the
first occurrences, in the order the hop's rows give them."""
import random
from collections import Counter

import pytest

from korvel import Client
from cypher_table import EXECUTORS, as_tuples, set_executor

LABELS = ["A", "B", "C"]


def uid(i):
    return f"00000000-0000-0000-0000-{i:012x}"


def build(client, rng):
    """nodes: k -> (labels, props); edges: (src, dst) -> None (type R)."""
    nodes, edges = {}, {}
    n = rng.randint(40, 120)

    def put_node(k):
        labels = sorted(rng.sample(LABELS, rng.choice([1, 1, 1, 2, 3])))
        props = {"k": k}
        r = rng.random()
        if r < 0.7:
            props["v"] = rng.randint(0, 9)
        elif r < 0.8:
            props["v"] = str(rng.randint(0, 9))  # a text where numbers are
        elif r < 0.9:
            props["v"] = rng.random() * 9
        if rng.random() < 0.5:
            props["c"] = rng.choice(["x", "y", "z"])
        client.upsert_node_with_labels(labels, uid(k), props)
        nodes[k] = (labels, props)

    for k in range(n):
        put_node(k)
    ends = list(range(n + 5))  # a few never written
    for _ in range(rng.randint(2 * n, 4 * n)):
        edges[(rng.choice(ends), rng.choice(ends))] = None
    for s, d in edges:
        edges[(s, d)] = edge_props(rng)
        client.upsert_edge("R", uid(s), uid(d), edges[(s, d)])
    client.commit()
    client.flush()
    # Newer versions, relabels, deletions and edges in the memtable.
    for k in rng.sample(range(n), rng.randint(1, n // 4)):
        put_node(k)
    for k in rng.sample(sorted(nodes), rng.randint(1, 4)):
        client.tombstone_node(nodes[k][0][0], uid(k))
        del nodes[k]
    for _ in range(rng.randint(1, n)):
        e = (rng.choice(ends), rng.choice(ends))
        if e not in edges or rng.random() < 0.3:  # new edges, or newer versions
            edges[e] = edge_props(rng)
            client.upsert_edge("R", uid(e[0]), uid(e[1]), edges[e])
    client.commit()
    if rng.random() < 0.5:
        client.flush()
    return nodes, edges


def edge_props(rng):
    r = rng.random()
    if r < 0.6:
        return {"w": rng.randint(0, 9)}
    if r < 0.7:
        return {"w": rng.random() * 9, "x": 1}
    if r < 0.8:
        return {"w": str(rng.randint(0, 9))}
    return {}


def lt(a, b):
    if a is None or b is None:
        return None
    if isinstance(a, str) != isinstance(b, str):
        return None
    return a < b


def matches(nodes, edges, src_label, dst_label, src_ok, incoming=False, with_edge=False):
    """(a, b) pairs of the hop (and the edge's properties): both ends live,
    with their labels."""
    for (s, d), props in edges.items():
        if incoming:
            s, d = d, s
        if s in nodes and d in nodes and src_label in nodes[s][0] and (
                dst_label is None or dst_label in nodes[d][0]) and src_ok(nodes[s][1]):
            yield (nodes[s], nodes[d], props) if with_edge else (nodes[s], nodes[d])


def cases(rng, nodes, edges):
    t = rng.randint(0, 9)
    src = rng.choice(LABELS)
    dst = rng.choice(LABELS + [None])
    hop = f"(a:{src})-[:R]->(b{':' + dst if dst else ''})"
    narrow = rng.random() < 0.4
    k0 = rng.choice(sorted(nodes))
    where_a = f"a.k = {k0}" if narrow else "a.k >= 0"

    def src_ok(p):
        return p["k"] == k0 if narrow else True

    pairs = list(matches(nodes, edges, src, dst, src_ok))
    passing = [(a, b) for a, b in pairs if lt(b[1].get("v"), t) is True]
    out = []
    out.append((f"MATCH {hop} WHERE {where_a} AND b.v < {t} RETURN count(*) AS n",
                [(len(passing),)]))
    groups = Counter(b[1].get("c") for a, b in passing)
    out.append((f"MATCH {hop} WHERE {where_a} AND b.v < {t} RETURN b.c AS c, count(*) AS n",
                list(groups.items())))
    distinct = {}
    for a, b in passing:
        distinct.setdefault(b[1].get("c"), set()).add(b[1]["k"])
    out.append((f"MATCH {hop} WHERE {where_a} AND b.v < {t} RETURN b.c AS c, count(DISTINCT b) AS d, count(b) AS n",
                [(c, len(distinct[c]), groups[c]) for c in groups]))
    ints = [b[1]["v"] for a, b in passing if isinstance(b[1].get("v"), int)]
    out.append((f"MATCH {hop} WHERE {where_a} AND b.v < {t} AND b.v = toInteger(b.v) "
                f"RETURN sum(b.v) AS s, max(b.k) AS m",
                [(sum(ints), max([b[1]["k"] for a, b in passing
                                  if isinstance(b[1].get("v"), int)], default=None))]))
    other = rng.choice(LABELS)
    labelled = [(a, b) for a, b in pairs if other in b[0]]
    out.append((f"MATCH {hop} WHERE {where_a} AND b:{other} RETURN count(b) AS n",
                [(len(labelled),)]))
    out.append((f"MATCH {hop} WHERE {where_a} RETURN a.k AS a, b.k AS b, labels(b) AS l, b.v AS v",
                [(a[1]["k"], b[1]["k"], b[0], b[1].get("v")) for a, b in pairs]))
    out.append((f"MATCH {hop} WHERE {where_a} RETURN labels(b) AS l, count(*) AS n",
                list(Counter(tuple(b[0]) for a, b in pairs).items())))
    out.append((f"MATCH {hop} WHERE {where_a} WITH b, count(a) AS n RETURN b.k AS b, n",
                list(Counter(b[1]["k"] for a, b in pairs).items())))
    # Filters on the relationship's properties, either way round.
    incoming = rng.random() < 0.3
    arrow = f"(a:{src})<-[r:R]-(b{':' + dst if dst else ''})" if incoming else hop.replace("[:R]", "[r:R]")
    hops = list(matches(nodes, edges, src, dst, src_ok, incoming, True))
    w = rng.randint(0, 9)
    passing = [(a, b) for a, b, e in hops if lt(e.get("w"), w) is True]
    out.append((f"MATCH {arrow} WHERE {where_a} AND r.w < {w} RETURN count(*) AS n",
                [(len(passing),)]))
    out.append((f"MATCH {arrow} WHERE {where_a} AND (r.w < {w} OR r.x = 1) "
                f"RETURN b.c AS c, count(b) AS n",
                list(Counter(b[1].get("c") for a, b, e in hops
                             if lt(e.get("w"), w) is True or e.get("x") == 1).items())))
    out.append((f"MATCH {arrow} WHERE {where_a} AND r.w IS NULL RETURN count(*) AS n",
                [(sum(1 for a, b, e in hops if "w" not in e),)]))
    # Filters, keys and arguments over both ends and the relationship.
    sources = {}
    for a, b, e in hops:
        if lt(e.get("w"), w) is True:
            sources.setdefault(b[1].get("c"), set()).add(a[1]["k"])
    out.append((f"MATCH {arrow} WHERE {where_a} AND r.w < {w} RETURN b.c AS c, count(DISTINCT a) AS n",
                [(c, len(ks)) for c, ks in sources.items()]))
    out.append((f"MATCH {arrow} WHERE {where_a} AND a.v < b.v RETURN count(*) AS n",
                [(sum(1 for a, b, e in hops if lt(a[1].get("v"), b[1].get("v")) is True),)]))
    out.append((f"MATCH {arrow} WHERE {where_a} AND (r.w < {w} OR a.c = b.c) RETURN a.k AS x, b.k AS y, r.w AS w",
                [(a[1]["k"], b[1]["k"], e.get("w")) for a, b, e in hops
                 if lt(e.get("w"), w) is True or (a[1].get("c") is not None and a[1].get("c") == b[1].get("c"))]))
    sums = {}
    for a, b, e in hops:
        key = (a[1].get("c"), b[1].get("c"))
        sums.setdefault(key, [0, 0])
        sums[key][0] += 1
        if "w" in e:
            sums[key][1] += int(float(e["w"]))
    out.append((f"MATCH {arrow} WHERE {where_a} RETURN a.c AS x, b.c AS y, count(*) AS n, "
                f"sum(toInteger(r.w)) AS s", [(x, y, n, t) for (x, y), (n, t) in sums.items()]))
    return out


def distinct_cases(rng):
    """(DISTINCT query, the same rows undeduplicated)."""
    src = rng.choice(LABELS)
    dst = rng.choice(LABELS + [None])
    hop = f"(a:{src})-[:R]->(b{':' + dst if dst else ''})"
    t = rng.randint(0, 9)
    where = rng.choice(["", f" WHERE b.v < {t}", " WHERE a.k >= 0", " WHERE b.c IS NOT NULL"])
    where = rng.choice([where, where, f" WHERE r.w >= {t}", " WHERE r.x IS NULL"])
    hop = hop.replace("[:R]", "[r:R]")
    items = rng.choice(["b.c AS c", "b.v AS v", "b.c AS c, b.v AS v", "labels(b) AS l",
                        "b.v AS v, b.c AS c, b.k % 2 AS p", "b AS b"])
    return (f"MATCH {hop}{where} RETURN DISTINCT {items}",
            f"MATCH {hop}{where} RETURN {items}")


def first_occurrences(rows):
    """Rows as DISTINCT keeps them: an Integer and a Float that compare
    equal are still two values."""
    def key(x):
        if isinstance(x, list):
            return ("list", tuple(key(y) for y in x))
        if isinstance(x, dict):
            return ("map", tuple(sorted((k, key(v)) for k, v in x.items())))
        return (type(x).__name__, x)
    seen, out = set(), []
    for r in rows:
        k = tuple(key(x) for x in r)
        if k not in seen:
            seen.add(k)
            out.append(r)
    return out


def normal(rows):
    return Counter(tuple(tuple(x) if isinstance(x, list) else
                         round(x, 9) if isinstance(x, float) else x for x in r) for r in rows)


@pytest.mark.parametrize("seed", range(40))
def test_far_node_reads_match_the_model(seed, tmp_path, monkeypatch):
    rng = random.Random(seed)
    client = Client(f"file://{tmp_path}?ns=far")
    nodes, edges = build(client, rng)
    for _ in range(4):
        for query, expected in cases(rng, nodes, edges):
            for executor in EXECUTORS:
                set_executor(monkeypatch, executor)
                got = as_tuples(client.cypher(query))
                assert normal(got) == normal(expected), (executor, query)
        distinct, plain = distinct_cases(rng)
        set_executor(monkeypatch, "walker")
        expected = first_occurrences(as_tuples(client.cypher(plain)))
        for executor in EXECUTORS:
            set_executor(monkeypatch, executor)
            assert as_tuples(client.cypher(distinct)) == expected, (executor, distinct)


# A comparison of an edge property with a constant is tested on the stored
# value alone; wrapped in NOT NOT, the same test goes through rows.
EDGE_COMPARISONS = ["r.w < 5", "r.w >= 4.5", "5 > r.w", "r.w = '3'", "r.w <> 3", "r.w = $v",
                    "$v <= r.w", "r.w > null", "r.w = 3.0", "r.w < [1]", "r.x = 1", "r.w <= true",
                    "'4' < r.w", "r.w = $f", "r.missing = 1"]


@pytest.mark.parametrize("seed", range(3))
def test_edge_comparisons_on_stored_values(seed, tmp_path, monkeypatch):
    rng = random.Random(1000 + seed)
    client = Client(f"file://{tmp_path}?ns=cmp")
    build(client, rng)
    params = {"v": 4, "f": 2.0}
    for executor in EXECUTORS:
        set_executor(monkeypatch, executor)
        for test in EDGE_COMPARISONS:
            for ret in ["count(*) AS n", "b.c AS c, count(*) AS n"]:
                fast = f"MATCH (a)-[r:R]->(b) WHERE {test} RETURN {ret}"
                rows = f"MATCH (a)-[r:R]->(b) WHERE NOT (NOT ({test})) RETURN {ret}"
                assert normal(as_tuples(client.cypher(fast, params))) == \
                    normal(as_tuples(client.cypher(rows, params))), (executor, fast)


@pytest.mark.parametrize("executor", EXECUTORS)
def test_a_failing_far_filter_fails_the_folded_count(executor, monkeypatch):
    # The fold tests each far node once; a filter that fails on one must
    # still fail the query, as it does row by row.
    set_executor(monkeypatch, executor)
    c = Client("memory://far-filter-error")
    for k in range(200):
        c.upsert_node("P", uid(k), {"k": k, "s": "x" if k == 150 else k})
    for k in range(200):
        c.upsert_edge("R", uid(k), uid((k * 7 + 1) % 200), {})
    c.commit()
    c.flush()
    with pytest.raises(RuntimeError, match="cannot apply `\\*` between STRING and INTEGER"):
        c.cypher("MATCH (a:P)-[:R]->(b:P) WHERE b.s * 2 >= 0 RETURN b.k % 3 AS g, count(*)").rows()
    rows = as_tuples(c.cypher("MATCH (a:P)-[:R]->(b:P) WHERE b.s < 100 RETURN count(*)"))
    assert rows == [(sum(1 for k in range(200) if (k * 7 + 1) % 200 < 100
                         and (k * 7 + 1) % 200 != 150),)]
    # The same for a filter on the relationship, tested per edge; an edge
    # whose far end is gone makes no row, so its failure fails nothing.
    c.upsert_edge("R", uid(3), uid(4), {"s": "x"})
    c.upsert_edge("R", uid(5), uid(999), {"s": "x"})
    c.commit()
    with pytest.raises(RuntimeError, match="cannot apply `\\*` between STRING and INTEGER"):
        c.cypher("MATCH (a:P)-[r:R]->(b:P) WHERE r.s * 2 >= 0 RETURN count(*)").rows()
    c.tombstone_node("P", uid(4))
    c.commit()
    c.flush()
    assert as_tuples(c.cypher("MATCH (a:P)-[r:R]->(b:P) WHERE r.s * 2 >= 0 RETURN count(*)")) == [(0,)]


@pytest.mark.parametrize("executor", EXECUTORS)
def test_distinct_far_values_unequal_to_themselves_stay_apart(executor, monkeypatch):
    # DISTINCT tells rows apart structurally, and NaN is unequal to itself:
    # every row reaching a NaN is kept, folded or not.
    set_executor(monkeypatch, executor)
    c = Client("memory://far-distinct-nan")
    for k in range(100):
        c.upsert_node("P", uid(k), {"v": float("nan") if k % 10 == 0 else k % 3, "l": [k % 2]})
    for k in range(100):
        for d in (1, 2):
            c.upsert_edge("R", uid(k), uid((k + d * 10) % 100), {})
    c.commit()
    c.flush()
    values = [r[0] for r in as_tuples(c.cypher("MATCH (a:P)-[:R]->(b:P) RETURN DISTINCT b.v"))]
    assert sum(1 for v in values if v != v) == 20
    assert sorted(v for v in values if v == v) == [0, 1, 2]
    assert as_tuples(c.cypher("MATCH (a:P)-[:R]->(b:P) RETURN DISTINCT b.l AS l")) == [([0],), ([1],)]
