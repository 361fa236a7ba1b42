"""Randomised differential test of the reads that answer from less than the
whole store: in-degree top-k with ties, EXISTS over a hop to a labelled far
node under a range test, ORDER BY two keys with LIMIT over nulls, mixed
kinds and ties, counts grouped under a filter on the near node, and
equality, range and IN lookups through a declared range index beside labels
that have none. A small file:// graph (nodes of several labels, self loops,
parallel edges of two types, edges whose ends were removed or never
written) is checked in the memtable, flushed, rewritten over the flush (SET,
relabels, whole-node upserts, DETACH DELETE, tombstones), compacted, and
reopened in a fresh client, on every executor, against a model of the
writes.

Run `python test_cypher_shortcuts_random.py FIRST COUNT [MOST_NODES]` to try
more seeds."""

import os
import random
import sys
import tempfile
import uuid
from collections import Counter
from functools import cmp_to_key

import pytest

import korvel
from cypher_table import EXECUTORS, set_executor
from test_cypher_aggregate_random import canon, sort_cmp
from test_cypher_state_random import cmp3, eq3

LABELS = ["P", "L", "M"]
TYPES = ["R", "S"]
XVALS = [0, 1, 2, 3, 1.0, 2.5, -1, "a", "b", True, None]
AVALS = [0, 1, 1.0, 2, 2.5, -0.5, 2**53, 2**53 + 1, float(2**53), "a", "b", "", True, False, None, None]
BVALS = [0, 1, 1.5, "a", "b", None]
NAMES = ["ann", "bo", "cy", None]
CONSTS = [0, 1, 1.5, 2, -1, "a", "", True]


def nid(i):
    return str(uuid.UUID(int=i + 1))


class Model:
    def __init__(self):
        self.nodes = {}  # k -> (labels, props with k)
        self.edges = set()  # (type, src, dst)

    def live(self, types=None):
        return [(t, s, d) for t, s, d in self.edges
                if (types is None or t in types) and s in self.nodes and d in self.nodes]

    def has(self, k, label):
        return k in self.nodes and (label is None or label in self.nodes[k][0])

    def prop(self, k, name):
        return self.nodes[k][1].get(name)


def rand_props(rng, k):
    props = {"k": k}
    for name, values in (("x", XVALS), ("a", AVALS), ("b", BVALS), ("name", NAMES)):
        v = rng.choice(values)
        if v is not None:
            props[name] = v
    return props


class Store:
    def __init__(self, path, rng, most):
        self.uri = f"file://{path}?ns=s"
        self.c = korvel.Client(self.uri)
        self.m = Model()
        self.rng = rng
        self.n = rng.randint(6, most)

    def reopen(self):
        self.c = None
        self.c = korvel.Client(self.uri)

    def write(self, first):
        """One batch through the client, then a few Cypher changes."""
        rng, c, m, n = self.rng, self.c, self.m, self.n
        for k in range(n):
            if not first and rng.random() < 0.75:
                continue
            labels = sorted({lb for lb in LABELS if rng.random() < 0.45} or {rng.choice(LABELS)})
            props = rand_props(rng, k)
            c.upsert_node_with_labels(labels, nid(k), props)
            m.nodes[k] = (set(labels), props)
        for _ in range(rng.randint(n // 2, 3 * n) if first else rng.randint(0, n)):
            s = rng.randrange(n)
            r = rng.random()
            d = s if r < 0.1 else (n + rng.randrange(3) if r < 0.15 else rng.randrange(n))
            t = rng.choice(TYPES)
            c.upsert_edge(t, nid(s), nid(d), {})
            m.edges.add((t, s, d))
            if rng.random() < 0.2:  # the same pair under the other type
                t2 = "S" if t == "R" else "R"
                c.upsert_edge(t2, nid(s), nid(d), {})
                m.edges.add((t2, s, d))
        if not first:
            for t, s, d in rng.sample(sorted(m.edges), min(len(m.edges), rng.randint(0, 3))):
                c.tombstone_edge(t, nid(s), nid(d))
                m.edges.discard((t, s, d))
            if m.nodes and rng.random() < 0.5:
                # A removed node's edges dangle; an upsert of its id brings them back.
                k = rng.choice(sorted(m.nodes))
                c.tombstone_node(sorted(m.nodes[k][0])[0], nid(k))
                del m.nodes[k]
        c.commit()
        if first:
            return
        for _ in range(rng.randint(1, 6)):
            live = sorted(k for k in m.nodes if m.nodes[k][0])
            if not live:
                break
            k = rng.choice(live)
            labels, props = m.nodes[k]
            lab = sorted(labels)[0]
            r = rng.random()
            if r < 0.5:
                name = rng.choice(["x", "a", "b", "name"])
                v = rng.choice({"x": XVALS, "a": AVALS, "b": BVALS, "name": NAMES}[name])
                c.cypher(f"MATCH (n:{lab} {{k: $k}}) SET n.{name} = $v", {"k": k, "v": v})
                if v is None:
                    props.pop(name, None)
                else:
                    props[name] = v
            elif r < 0.7:
                other = rng.choice(LABELS)
                c.cypher(f"MATCH (n:{lab} {{k: $k}}) SET n:{other}", {"k": k})
                labels.add(other)
            elif r < 0.85 and len(labels) > 1:
                c.cypher(f"MATCH (n:{lab} {{k: $k}}) REMOVE n:{lab}", {"k": k})
                labels.discard(lab)
            else:
                c.cypher(f"MATCH (n:{lab} {{k: $k}}) DETACH DELETE n", {"k": k})
                del m.nodes[k]
                m.edges = {e for e in m.edges if k not in (e[1], e[2])}


class Mismatch(AssertionError):
    pass


def rows_of(c, query, params):
    res = c.cypher(query, params)
    return [tuple(r[col] for col in res.columns) for r in res.rows()]


def check_bag(c, query, params, want):
    got = rows_of(c, query, params)
    g = Counter(repr(tuple(canon(v) for v in row)) for row in got)
    w = Counter(repr(tuple(canon(v) for v in row)) for row in want)
    if g != w:
        raise Mismatch(f"{query} {params}\n extra={list((g - w).items())[:5]}\n missing={list((w - g).items())[:5]}")


def check_ordered(c, query, params, full, keys, limit, skip=0):
    """`full` is every row of the answer before ORDER BY; `keys` is
    [(column, descending)]. The rows must be the window's sort keys in
    order, each a row of `full` (ties may pick any of their rows)."""
    def cmp(x, y):
        for i, desc in keys:
            r = sort_cmp(x[i], y[i], desc)
            if r:
                return r
        return 0
    want = sorted(full, key=cmp_to_key(cmp))[skip:skip + limit]
    got = rows_of(c, query, params)
    bad = len(got) != len(want) or any(cmp(g, w) != 0 for g, w in zip(got, want))
    avail = Counter(repr(tuple(canon(v) for v in row)) for row in full)
    for g in got:
        key = repr(tuple(canon(v) for v in g))
        bad = bad or avail[key] <= 0
        avail[key] -= 1
    if bad:
        raise Mismatch(f"{query} {params}\n got={got}\n want={want}")


def check_all(c, m, rng, index_labels):
    P = lambda k, name: m.prop(k, name)  # noqa: E731
    t = rng.choice(TYPES)
    lab, lab2 = rng.choice(LABELS), rng.choice(LABELS)
    lim = rng.randint(1, 6)
    cst = rng.choice(CONSTS)
    live = m.live()
    of_type = [e for e in live if e[0] == t]

    # In-degree top-k, keyed by a name (one row per name) or by the node.
    deg = Counter(P(d, "name") for _, s, d in of_type if m.has(d, "P"))
    check_ordered(c, f"MATCH (q)-[:{t}]->(p:P) RETURN p.name AS name, count(q) AS deg "
                  f"ORDER BY deg DESC, name LIMIT {lim}", {}, list(deg.items()), [(1, True), (0, False)], lim)
    deg = Counter(P(d, "k") for _, s, d in of_type if m.has(d, lab))
    check_ordered(c, f"MATCH (p:{lab})<-[:{t}]-() RETURN p.k AS k, count(*) AS deg "
                  f"ORDER BY deg DESC, k LIMIT {lim}", {}, list(deg.items()), [(1, True), (0, False)], lim)
    deg = Counter(P(d, "name") for _, s, d in live)
    check_ordered(c, f"MATCH ()-->(p) RETURN p.name AS name, count(*) AS deg "
                  f"ORDER BY deg DESC, name LIMIT {lim}", {}, list(deg.items()), [(1, True), (0, False)], lim)
    deg = Counter(d for _, s, d in live if m.has(s, lab2) and m.has(d, "P"))
    full = [(P(d, "name"), n) for d, n in deg.items()]
    check_ordered(c, f"MATCH (q:{lab2})-[:R|S]->(p:P) WITH p, count(q) AS deg "
                  f"RETURN p.name AS name, deg ORDER BY deg DESC, name LIMIT {lim}", {}, full,
                  [(1, True), (0, False)], lim)
    # Out-degrees: far ends removed or never written must not count.
    deg = Counter(P(s, "k") for _, s, d in of_type if m.has(s, lab))
    check_ordered(c, f"MATCH (p:{lab})-[:{t}]->() RETURN p.k AS k, count(*) AS deg "
                  f"ORDER BY deg DESC, k LIMIT {lim}", {}, list(deg.items()), [(1, True), (0, False)], lim)
    check_ordered(c, f"MATCH (p:{lab})-[:{t}]->(q) RETURN p.name AS name, count(q) AS deg "
                  f"ORDER BY deg, name DESC LIMIT {lim}", {},
                  list(Counter(P(s, "name") for _, s, d in of_type if m.has(s, lab)).items()),
                  [(1, False), (0, True)], lim)
    deg = Counter(P(d, "k") for _, s, d in of_type if m.has(d, lab))
    check_bag(c, f"MATCH (p:{lab})<-[:{t}]-(q) RETURN p.k, count(q)", {}, list(deg.items()))

    # EXISTS and counts over a hop to a labelled far node under a range test.
    out_pass = {s for _, s, d in of_type if m.has(d, lab) and cmp3(P(d, "x"), cst) == 1}
    in_pass = {d for _, s, d in of_type if m.has(s, lab) and cmp3(P(s, "x"), cst) == 1}
    near = [k for k in m.nodes if m.has(k, lab2)]
    check_bag(c, f"MATCH (p:{lab2}) WHERE EXISTS {{ MATCH (p)-[:{t}]->(q:{lab}) WHERE q.x > $c }} "
              "RETURN p.k", {"c": cst}, [(P(k, "k"),) for k in near if k in out_pass])
    check_bag(c, f"MATCH (p:{lab2}) WHERE NOT EXISTS {{ MATCH (p)<-[:{t}]-(q:{lab}) WHERE q.x > $c }} "
              "RETURN count(*)", {"c": cst}, [(len([k for k in near if k not in in_pass]),)])
    check_bag(c, f"MATCH (p:{lab2})-[:{t}]->(q:{lab}) WHERE q.x > $c RETURN count(DISTINCT p)", {"c": cst},
              [(len([k for k in near if k in out_pass]),)])
    has_far = {s for _, s, d in of_type if m.has(d, lab)}
    check_bag(c, f"MATCH (p:{lab2}) WHERE EXISTS {{ (p)-[:{t}]->(:{lab}) }} RETURN count(*)", {},
              [(len([k for k in near if k in has_far]),)])
    far = Counter(s for _, s, d in of_type if m.has(s, lab2) and m.has(d, lab) and cmp3(P(d, "x"), cst) == 1)
    check_bag(c, f"MATCH (p:{lab2})-[:{t}]->(q:{lab}) WHERE q.x > $c RETURN p.k, count(*)", {"c": cst},
              [(P(k, "k"), n) for k, n in far.items()])

    # ORDER BY two keys with LIMIT over mixed kinds, nulls and ties.
    members = [k for k in m.nodes if m.has(k, lab)]
    full = [(P(k, "a"), P(k, "b"), k) for k in members]
    check_ordered(c, f"MATCH (n:{lab}) RETURN n.a AS a, n.b AS b, n.k AS k ORDER BY a DESC, b LIMIT {lim}",
                  {}, full, [(0, True), (1, False)], lim)
    skip = rng.randint(0, 3)
    check_ordered(c, f"MATCH (n:{lab}) RETURN n.a AS a, n.b AS b, n.k AS k ORDER BY a, b DESC "
                  f"SKIP {skip} LIMIT {lim}", {}, full, [(0, False), (1, True)], lim, skip)
    sel = [r for r in full if cmp3(P(r[2], "x"), cst) in (0, 1)]
    check_ordered(c, f"MATCH (n:{lab}) WHERE n.x >= $c RETURN n.a AS a, n.b AS b, n.k AS k "
                  f"ORDER BY a DESC, b LIMIT {lim}", {"c": cst}, sel, [(0, True), (1, False)], lim)
    full = [(P(k, "a"), P(k, "b"), P(k, "name")) for k in members]
    check_ordered(c, f"MATCH (n:{lab}) RETURN n.a, n.b, n.name ORDER BY n.a DESC, n.b LIMIT {lim}",
                  {}, full, [(0, True), (1, False)], lim)
    full = [(P(d, "a"), P(s, "b"), s, d) for _, s, d in of_type if m.has(s, lab)]
    check_ordered(c, f"MATCH (n:{lab})-[:{t}]->(m) RETURN m.a AS a, n.b AS b, n.k, m.k "
                  f"ORDER BY a DESC, b LIMIT {lim}", {}, full, [(0, True), (1, False)], lim)

    # Counts grouped under a filter on the near node.
    hops = [(s, d) for _, s, d in of_type if m.has(s, lab)]
    sel = [(s, d) for s, d in hops if cmp3(P(s, "x"), cst) == 1]
    check_bag(c, f"MATCH (a:{lab})-[:{t}]->(b) WHERE a.x > $c RETURN b.name, count(*)", {"c": cst},
              list(Counter(P(d, "name") for s, d in sel).items()))
    sel = [(s, d) for s, d in hops if eq3(P(s, "x"), cst) is True]
    check_bag(c, f"MATCH (a:{lab})-[:{t}]->(b) WHERE a.x = $c RETURN a.k, count(b)", {"c": cst},
              list(Counter(s for s, d in sel).items()))
    sel = [(s, d) for s, d in hops if m.has(d, lab2) and cmp3(P(s, "a"), cst) in (0, 1)]
    groups = {}
    for s, d in sel:
        groups.setdefault(repr(canon(P(s, "name"))), (P(s, "name"), set()))[1].add(d)
    check_bag(c, f"MATCH (a:{lab})-[:{t}]->(b:{lab2}) WHERE a.a >= $c RETURN a.name, count(DISTINCT b)",
              {"c": cst}, [(name, len(ds)) for name, ds in groups.values()])
    sel = [(s, d) for _, s, d in live if m.has(s, lab) and cmp3(P(s, "x"), cst) == -1]
    check_bag(c, f"MATCH (a:{lab})-->(b) WHERE a.x < $c RETURN count(*), count(DISTINCT a)", {"c": cst},
              [(len(sel), len({s for s, d in sel}))])

    # Equality, range and IN lookups; the indexed labels beside the others.
    for label in sorted({lab, lab2, *index_labels}):
        members = [k for k in m.nodes if m.has(k, label)]
        v = rng.choice(XVALS[:-1])
        check_bag(c, f"MATCH (n:{label}) WHERE n.x = $v RETURN n.k", {"v": v},
                  [(k,) for k in members if eq3(P(k, "x"), v) is True])
        check_bag(c, f"MATCH (n:{label} {{x: $v}}) RETURN count(*)", {"v": v},
                  [(len([k for k in members if eq3(P(k, "x"), v) is True]),)])
        lo, hi = rng.choice(CONSTS), rng.choice(CONSTS)
        check_bag(c, f"MATCH (n:{label}) WHERE n.x > $lo AND n.x <= $hi RETURN n.k", {"lo": lo, "hi": hi},
                  [(k,) for k in members if cmp3(P(k, "x"), lo) == 1 and cmp3(P(k, "x"), hi) in (-1, 0)])
        check_bag(c, f"MATCH (n:{label}) WHERE n.x < $hi RETURN count(*)", {"hi": hi},
                  [(len([k for k in members if cmp3(P(k, "x"), hi) == -1]),)])
        vs = rng.sample(XVALS, 3)
        check_bag(c, f"MATCH (n:{label}) WHERE n.x IN $vs RETURN n.k, n.x", {"vs": vs},
                  [(k, P(k, "x")) for k in members if any(eq3(P(k, "x"), x) is True for x in vs)])
        check_bag(c, f"MATCH (n:{label})-[:{t}]->(b) WHERE n.x = $v RETURN b.k", {"v": v},
                  [(d,) for _, s, d in of_type if m.has(s, label) and eq3(P(s, "x"), v) is True])


def run_seed(seed, path, use_executor, most=30):
    rng = random.Random(seed)
    store = Store(path, rng, most)
    index_labels = set()

    def index(label):
        if label not in index_labels:
            store.c.cypher(f"CREATE INDEX FOR (n:{label}) ON (n.x)")
            index_labels.add(label)

    if rng.random() < 0.5:
        index("P")
    steps = ["write", "flush", "update", "index", "flush_compact", "update", "reopen", "update",
             "flush", "reopen", "update", "compact", "reopen"]
    store.write(first=True)
    for step in ["first"] + steps:
        if step == "flush":
            store.c.flush()
        elif step == "update":
            store.write(first=False)
        elif step == "index":
            index(rng.choice(["P", "L"]))
        elif step == "flush_compact":
            store.c.flush()
            store.c.compact()
        elif step == "compact":
            store.c.compact()
        elif step == "reopen":
            store.reopen()
        elif step == "write":
            store.write(first=False)
        draw = rng.random()  # the same queries on every executor
        for executor in EXECUTORS:
            use_executor(executor)
            try:
                check_all(store.c, store.m, random.Random(draw), index_labels)
            except Mismatch as e:
                raise Mismatch(f"seed {seed} step {step} executor {executor}: {e}") from None


@pytest.mark.parametrize("seed", range(2))
def test_shortcuts_answer_as_the_model(seed, tmp_path, monkeypatch):
    run_seed(seed, tmp_path, lambda executor: set_executor(monkeypatch, executor))


BIG = [2**53 + 1, float(2**53), 2**53, 2**53 + 1, float(2**53), -2**63, float(-2**63), 2**63 - 1, 1e19]


@pytest.mark.parametrize("flushed", [False, True], ids=["memtable", "flushed"])
@pytest.mark.parametrize("executor", list(EXECUTORS))
def test_integers_beside_floats_order_by_exact_value(executor, flushed, monkeypatch):
    """Beyond 2^53 an integer and the float it rounds to are equal under =,
    but ORDER BY, min and max place them by exact value, so that a top-k
    heap and a whole sort agree on which rows come first. Python's == and
    sort compare an integer with a float exactly too."""
    set_executor(monkeypatch, executor)
    c = korvel.Client(f"memory://big-order-{executor}-{int(flushed)}")
    c.cypher("UNWIND range(0, size($vs) - 1) AS i CREATE (:N {k: i, a: $vs[i]})", {"vs": BIG})
    if flushed:
        c.flush()
    for desc in (False, True):
        want = sorted(BIG, reverse=desc)
        order = "DESC" if desc else ""
        for limit in ["", *(f"LIMIT {k}" for k in range(1, len(BIG) + 1))]:
            got = [r[0] for r in rows_of(c, f"MATCH (n:N) RETURN n.a ORDER BY n.a {order} {limit}", {})]
            assert len(got) == (int(limit[6:]) if limit else len(BIG)), (order, limit, got)
            assert all(g == w for g, w in zip(got, want)), (order, limit, got)
    got = rows_of(c, "MATCH (n:N) WHERE n.k < 5 RETURN min(n.a), max(n.a)", {})
    assert got[0][0] == 2**53 and got[0][1] == 2**53 + 1 and type(got[0][1]) is int, got


if __name__ == "__main__":
    def use(executor):
        for var in ("KORVEL_FACTORIZE", "KORVEL_WCOJ"):
            os.environ.pop(var, None)
        os.environ.update(EXECUTORS[executor])

    first, count = int(sys.argv[1]), int(sys.argv[2])
    most = int(sys.argv[3]) if len(sys.argv) > 3 else 30
    failures = 0
    for seed in range(first, first + count):
        with tempfile.TemporaryDirectory() as d:
            try:
                run_seed(seed, d, use, most)
            except Mismatch as e:
                failures += 1
                print(e, flush=True)
    print(f"{count} seeds, {failures} failures")
