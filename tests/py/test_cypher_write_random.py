"""Random write statements (multi-row SET, CREATE from UNWIND and from pairs
of matched nodes, MERGE of nodes and of relationships with ON CREATE and ON
MATCH, map and label SETs, REMOVE, DELETE and DETACH DELETE, FOREACH, unique
constraints, statements that fail part way, reads after writes) against a
small model of the graph, on every executor, on a file:// store that is
flushed, compacted and reopened between statements. After each statement
the returned rows and the whole graph (labels and properties of every node,
type, ends and properties of every relationship) equal the model's; a
statement the model says fails must fail and leave the graph as it was.

Every node carries a property `u` that no statement changes or shares, so
it names the node in the graph dump. Statements whose answer would depend on
the order rows reach a write clause are not drawn."""
import os
import random
import sys
import uuid
from collections import Counter

import pytest

import korvel

EXECUTORS = {
    "walker": {},
    "factorised": {"KORVEL_FACTORIZE": "1"},
    "multiway": {"KORVEL_FACTORIZE": "1", "KORVEL_WCOJ": "1"},
}

LABELS = ["P", "Q", "M"]
TYPES = ["R", "S"]
I64_MAX = 2 ** 63 - 1


class Fails(Exception):
    """The model's verdict that the statement fails as a whole."""


def add(a, b):
    if a is None or b is None:
        return None
    if isinstance(a, bool) or isinstance(b, bool):
        raise Fails("bool +")
    if isinstance(a, int) and isinstance(b, int):
        r = a + b
        if not -2 ** 63 <= r < 2 ** 63:
            raise Fails("overflow")
        return r
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return float(a) + float(b)
    if isinstance(a, str) and isinstance(b, str):
        return a + b
    if isinstance(a, str) and isinstance(b, int):
        return a + str(b)
    if isinstance(a, int) and isinstance(b, str):
        return str(a) + b
    raise Fails("+ types")


def lt(a, b):
    """Cypher `a < b` for the values drawn here: None when not comparable."""
    if a is None or b is None:
        return None
    num = (int, float)
    if isinstance(a, bool) or isinstance(b, bool):
        return (a < b) if isinstance(a, bool) and isinstance(b, bool) else None
    if isinstance(a, num) and isinstance(b, num):
        return a < b
    if isinstance(a, str) and isinstance(b, str):
        return a < b
    return None


def eq(a, b):
    """Cypher `a = b` (None when unknown) for scalars and lists drawn here."""
    if a is None or b is None:
        return None
    if isinstance(a, bool) != isinstance(b, bool):
        return False
    num = (int, float)
    if isinstance(a, num) and isinstance(b, num):
        return a == b
    if type(a) is not type(b):
        return False
    return a == b


class Model:
    def __init__(self):
        self.nodes = {}   # model id -> [set labels, dict props]
        self.edges = {}   # (type, src, dst) -> props
        self.next_id = 0

    def copy(self):
        m = Model()
        m.nodes = {k: [set(l), dict(p)] for k, (l, p) in self.nodes.items()}
        m.edges = {k: dict(v) for k, v in self.edges.items()}
        m.next_id = self.next_id
        return m

    def new_node(self, labels, props):
        self.next_id += 1
        self.nodes[self.next_id] = [set(labels), dict(props)]
        return self.next_id

    def by_u(self, u):
        for i, (_, p) in self.nodes.items():
            if p.get("u") == u and not isinstance(p.get("u"), bool):
                return i
        return None

    def with_label(self, label):
        return sorted((i for i, (ls, _) in self.nodes.items() if label in ls),
                      key=lambda i: self.nodes[i][1]["u"])

    def detach_delete(self, i):
        del self.nodes[i]
        for key in [k for k in self.edges if i in (k[1], k[2])]:
            del self.edges[key]

    def out_of(self, t, us):
        """Live relationships of type t from the nodes named by us."""
        return [k for k in self.live_edges() if k[0] == t and self.u(k[1]) in us]

    def m_ends(self, t, src, k):
        """What MERGE (src)-[:t]->(b:M {k: k}) matches."""
        return [d for (tt, s, d) in self.live_edges() if tt == t and s == src
                and "M" in self.nodes[d][0] and eq(self.nodes[d][1].get("k"), k) is True]

    def live_edges(self):
        return {k: v for k, v in self.edges.items() if k[1] in self.nodes and k[2] in self.nodes}

    def dump(self):
        nodes = Counter(repr((sorted(ls), sorted(p.items()))) for ls, p in self.nodes.values())
        edges = Counter(repr((self.nodes[s][1]["u"], t, sorted(p.items()), self.nodes[d][1]["u"]))
                        for (t, s, d), p in self.live_edges().items())
        return nodes, edges

    def u(self, i):
        return self.nodes[i][1]["u"]

    def counts(self):
        got = {label: len(self.with_label(label)) for label in LABELS + ["U"]}
        for t in TYPES:
            got[t] = sum(1 for k in self.live_edges() if k[0] == t)
        return got


NODE_DUMP = "MATCH (n) RETURN labels(n) AS l, properties(n) AS p"
EDGE_DUMP = "MATCH (a)-[r]->(b) RETURN a.u AS a, type(r) AS t, properties(r) AS p, b.u AS b"


def engine_dump(c):
    nodes = Counter(repr((sorted(r["l"]), sorted(r["p"].items()))) for r in c.cypher(NODE_DUMP).rows())
    edges = Counter(repr((r["a"], r["t"], sorted(r["p"].items()), r["b"]))
                    for r in c.cypher(EDGE_DUMP).rows())
    return nodes, edges


def counts(c):
    """The count shortcuts per label and per type."""
    got = {label: c.cypher(f"MATCH (n:{label}) RETURN count(n) AS c").rows()[0]["c"]
           for label in LABELS + ["U"]}
    for t in TYPES:
        got[t] = c.cypher(f"MATCH ()-[r:{t}]->() RETURN count(r) AS c").rows()[0]["c"]
    return got


VALUES = [0, 1, 2, 3, 5, -1, None, "a", "b", 1.5, [1, 2], True, I64_MAX - 1]


def val(r, plain=False):
    if plain or r.random() < 0.7:
        return r.choice([0, 1, 2, 3, 4, 5, 7, -2])
    return r.choice(VALUES)


# --- statement families ---------------------------------------------------------------
# Each takes (rng, model, fresh u base) and returns (query, params, expect), where
# expect(model) changes the model and returns the rows (compared as a multiset, or in
# order when `ordered`), or raises Fails.


def pick_us(r, m, k=None):
    us = [p["u"] for _, p in m.nodes.values()]
    if not us:
        return []
    k = k if k is not None else r.randint(1, min(4, len(us)))
    return r.sample(us, min(k, len(us)))


def f_inc(r, m, base):
    label = r.choice(LABELS)
    d = r.choice([1, 2, -1])
    if r.random() < 0.5:
        c = r.choice([2, 4, 6, 100])
        q = (f"MATCH (n:{label}) WHERE n.v < $c SET n.v = n.v + $d "
             "RETURN n.u AS u, n.v AS v")

        def expect(m):
            out = []
            for i in m.with_label(label):
                p = m.nodes[i][1]
                if lt(p.get("v"), c) is True:
                    p["v"] = add(p["v"], d)
                    out.append((p["u"], p["v"]))
            return out
        return q, {"c": c, "d": d}, expect
    q = f"MATCH (n:{label}) SET n.v = n.v + $d WITH n RETURN count(*) AS c, sum(n.u) AS s"

    def expect(m):
        ids = m.with_label(label)
        for i in ids:
            p = m.nodes[i][1]
            p["v"] = add(p.get("v"), d)
        return [(len(ids), sum(m.u(i) for i in ids))]
    return q, {"d": d}, expect


def f_set_prop(r, m, base):
    us = pick_us(r, m)
    key = r.choice(["v", "w", "k"])
    v = val(r)
    q = f"MATCH (n) WHERE n.u IN $us SET n.{key} = $x RETURN n.u AS u, n.{key} AS x"

    def expect(m):
        out = []
        for u in us:
            i = m.by_u(u)
            m.nodes[i][1][key] = v
            out.append((u, v))
        return out
    return q, {"us": us, "x": v}, expect


def f_set_map(r, m, base):
    us = pick_us(r, m)
    mp = {k: val(r) for k in r.sample(["v", "w", "k"], r.randint(0, 3))}
    op = r.choice(["=", "+="])
    if op == "=":
        q = "MATCH (n) WHERE n.u IN $us WITH n, n.u AS uu SET n = $m SET n.u = uu RETURN n.u AS u"
    else:
        q = "MATCH (n) WHERE n.u IN $us SET n += $m RETURN n.u AS u"

    def expect(m):
        for u in us:
            p = m.nodes[m.by_u(u)][1]
            if op == "=":
                keep = p["u"]
                p.clear()
                p.update({k: v for k, v in mp.items() if v is not None})
                p["u"] = keep
            else:
                for k, v in mp.items():
                    if v is None:
                        p.pop(k, None)
                    else:
                        p[k] = v
        return [(u,) for u in us]
    return q, {"us": us, "m": mp}, expect


def f_copy(r, m, base):
    us = pick_us(r, m, 2)
    if not us:
        return None
    a, b = us[0], us[-1]
    op = r.choice(["=", "+="])
    q = (f"MATCH (a {{u: $a}}), (b {{u: $b}}) SET a {op} b SET a.u = $a "
         "RETURN a.u AS u, a.v AS v")

    def expect(m):
        ia = m.by_u(a)
        la, pa = m.nodes[ia]
        pb = dict(m.nodes[m.by_u(b)][1])
        # A property b stores as null removes a's, as `+= {p: null}` does.
        if op == "=":
            pa.clear()
        for k, v in pb.items():
            if v is None:
                pa.pop(k, None)
            else:
                pa[k] = v
        if "U" in la and "e" in pa:
            for j in m.with_label("U"):
                pj = m.nodes[j][1]
                if j != ia and type(pj.get("e")) is type(pa["e"]) and pj.get("e") == pa["e"]:
                    raise Fails("unique")
        pa["u"] = a
        return [(a, pa.get("v"))]
    return q, {"a": a, "b": b}, expect


def f_labels(r, m, base):
    us = pick_us(r, m)
    add_l = r.choice(LABELS)
    rem_l = r.choice(LABELS)
    if r.random() < 0.5:
        q = f"MATCH (n) WHERE n.u IN $us SET n:{add_l} RETURN n.u AS u, labels(n) AS l"

        def expect(m):
            out = []
            for u in us:
                ls = m.nodes[m.by_u(u)][0]
                ls.add(add_l)
                out.append((u, sorted(ls)))
            return out
        return q, {"us": us}, expect
    # Keep at least one label on every node.
    q = (f"MATCH (n:{rem_l}) WHERE n.u IN $us AND size(labels(n)) > 1 "
         f"REMOVE n:{rem_l} REMOVE n.w RETURN n.u AS u, labels(n) AS l, n.w AS w")

    def expect(m):
        out = []
        for u in us:
            ls, p = m.nodes[m.by_u(u)]
            if rem_l in ls and len(ls) > 1:
                ls.discard(rem_l)
                p.pop("w", None)
                out.append((u, sorted(ls), None))
        return out
    return q, {"us": us}, expect, "labels"


def f_create(r, m, base):
    n = r.randint(0, 4)
    xs = list(range(n))
    label = r.choice(LABELS)
    shape = r.random()
    if shape < 0.4:
        q = f"UNWIND $xs AS x CREATE (n:{label} {{u: $base + x, v: x * $mul}}) RETURN n.u AS u, n.v AS v"
        mul = r.choice([1, 2, I64_MAX // 2])

        def expect(m):
            out = []
            for x in xs:
                v = x * mul
                if v > I64_MAX:
                    raise Fails("overflow")
                m.new_node([label], {"u": base + x, "v": v})
                out.append((base + x, v))
            return out
        return q, {"xs": xs, "base": base, "mul": mul}, expect
    if shape < 0.7:
        t = r.choice(TYPES)
        q = (f"UNWIND $xs AS x CREATE (a:{label} {{u: $base + 2 * x}})-[:{t} {{x: x}}]->"
             "(b:Q {u: $base + 2 * x + 1, v: 10 / (x - $z)}) RETURN a.u AS a, b.v AS v")
        z = r.choice([-1, -1, n - 1 if n else -1])

        def expect(m):
            out = []
            for x in xs:
                if x == z:
                    raise Fails("division by zero")
                v = int(10 / (x - z))
                a = m.new_node([label], {"u": base + 2 * x})
                b = m.new_node(["Q"], {"u": base + 2 * x + 1, "v": v})
                m.edges[(t, a, b)] = {"x": x}
                out.append((base + 2 * x, v))
            return out
        return q, {"xs": xs, "base": base, "z": z}, expect
    # Writes followed by a read in the same statement.
    q = (f"UNWIND $xs AS x CREATE (n:{label} {{u: $base + x}}) "
         f"WITH n MATCH (m:{label}) RETURN n.u AS u, count(m) AS c")

    def expect(m):
        for x in xs:
            m.new_node([label], {"u": base + x})
        total = len(m.with_label(label))
        return [(base + x, total) for x in xs]
    return q, {"xs": xs, "base": base}, expect


def f_pairs(r, m, base):
    l1, l2 = r.choice(LABELS), r.choice(LABELS)
    t = r.choice(TYPES)
    if r.random() < 0.5:
        q = (f"MATCH (a:{l1}), (b:{l2}) WHERE a.u < b.u AND b.u - a.u < $gap "
             f"CREATE (a)-[r:{t} {{s: a.u + b.u}}]->(b) RETURN count(r) AS c")
    else:
        q = (f"MATCH (a:{l1}), (b:{l2}) WHERE a.u < b.u AND b.u - a.u < $gap "
             f"MERGE (a)-[r:{t}]->(b) ON CREATE SET r.s = a.u + b.u, r.c = 0 "
             "ON MATCH SET r.c = coalesce(r.c, 0) + 1 RETURN count(r) AS c")
    gap = r.choice([2, 5, 40, 1000])
    merge = "MERGE" in q

    def expect(m):
        n = 0
        for a in m.with_label(l1):
            for b in m.with_label(l2):
                ua, ub = m.u(a), m.u(b)
                if ua < ub and ub - ua < gap:
                    n += 1
                    key = (t, a, b)
                    if not merge:
                        m.edges[key] = {"s": ua + ub}
                    elif key in m.edges:
                        e = m.edges[key]
                        e["c"] = add(e.get("c") if e.get("c") is not None else 0, 1)
                    else:
                        m.edges[key] = {"s": ua + ub, "c": 0}
        return [(n,)]
    return q, {"gap": gap}, expect


def f_merge_node(r, m, base):
    ks = [r.choice([0, 1, 2, 3, 4, "a", "b"]) for _ in range(r.randint(0, 5))]
    if r.random() < 0.1:
        ks.insert(r.randint(0, len(ks)), None)
    label = r.choice(["M", "M", "P"])
    q = (f"UNWIND range(0, size($ks) - 1) AS i WITH i, $ks[i] AS k "
         f"MERGE (n:{label} {{k: k}}) ON CREATE SET n.u = $base + i, n.c = 0 "
         "ON MATCH SET n.c = coalesce(n.c, 0) + 1 RETURN k, n.u AS u, n.c AS c")

    def expect(m):
        out = []
        for i, k in enumerate(ks):
            if k is None:
                raise Fails("merge null")
            hits = [j for j in m.with_label(label) if eq(m.nodes[j][1].get("k"), k) is True]
            if hits:
                for j in hits:
                    p = m.nodes[j][1]
                    c = p.get("c")
                    p["c"] = add(c if c is not None else 0, 1)
                    out.append((k, p["u"], p["c"]))
            else:
                m.new_node([label], {"k": k, "u": base + i, "c": 0})
                out.append((k, base + i, 0))
        return out
    return q, {"ks": ks, "base": base}, expect


def f_merge_rel(r, m, base):
    us = pick_us(r, m, 2)
    if not us:
        return None
    a, b = us[0], us[-1]
    t = r.choice(TYPES)
    shape = r.random()
    if shape < 0.4:
        q = (f"MATCH (a {{u: $a}}), (b {{u: $b}}) MERGE (a)-[r:{t}]->(b) "
             "ON CREATE SET r.c = 0 ON MATCH SET r.c = coalesce(r.c, 0) + 1 RETURN r.c AS c")

        def expect(m):
            key = (t, m.by_u(a), m.by_u(b))
            if key in m.edges:
                e = m.edges[key]
                e["c"] = add(e.get("c") if e.get("c") is not None else 0, 1)
            else:
                e = m.edges[key] = {"c": 0}
            return [(e["c"],)]
        return q, {"a": a, "b": b}, expect
    k = r.choice([0, 1, 2, "a"])
    if shape < 0.8:
        q = (f"MATCH (a {{u: $a}}) MERGE (a)-[r:{t}]->(b:M {{k: $k}}) "
             "ON CREATE SET b.u = $base RETURN b.u AS u")

        def expect(m):
            ia = m.by_u(a)
            hits = m.m_ends(t, ia, k)
            if hits:
                return [(m.u(d),) for d in hits]
            ib = m.new_node(["M"], {"k": k, "u": base})
            m.edges[(t, ia, ib)] = {}
            return [(base,)]
        return q, {"a": a, "k": k, "base": base}, expect
    k2 = r.choice([0, 1, 2])
    q = (f"MERGE (a:M {{k: $k}})-[r:{t}]->(b:M {{k: $k2}}) "
         "ON CREATE SET a.u = $base, b.u = $base + 1 RETURN a.u AS a, b.u AS b")

    def expect(m):
        rows = []
        for (tt, s, d) in m.live_edges():
            if tt == t and "M" in m.nodes[s][0] and "M" in m.nodes[d][0] \
                    and eq(m.nodes[s][1].get("k"), k) is True and eq(m.nodes[d][1].get("k"), k2) is True:
                rows.append((m.u(s), m.u(d)))
        if rows:
            return rows
        ia = m.new_node(["M"], {"k": k, "u": base})
        ib = m.new_node(["M"], {"k": k2, "u": base + 1})
        m.edges[(t, ia, ib)] = {}
        return [(base, base + 1)]
    return q, {"k": k, "k2": k2, "base": base}, expect


def f_delete(r, m, base):
    us = pick_us(r, m)
    shape = r.random()
    if shape < 0.55:
        # With a second pattern node, each node is deleted by several rows.
        twice = shape >= 0.35
        q = ("MATCH (n), (x) WHERE n.u IN $us AND x.u IN $us DETACH DELETE n RETURN count(*) AS c"
             if twice else "MATCH (n) WHERE n.u IN $us DETACH DELETE n RETURN count(*) AS c")

        def expect(m):
            for u in us:
                m.detach_delete(m.by_u(u))
            return [(len(us) ** 2 if twice else len(us),)]
        return q, {"us": us}, expect
    if shape < 0.75:
        t = r.choice(TYPES)
        q = f"MATCH (a)-[r:{t}]->(b) WHERE a.u IN $us DELETE r, b RETURN count(*) AS c"

        # Plain DELETE of b keeps b's other relationships stored; the dump
        # shows only relationships whose ends both live.
        def expect(m):
            hits = m.out_of(t, us)
            for k in hits:
                del m.edges[k]
            for k in hits:
                m.nodes.pop(k[2], None)
            return [(len(hits),)]
        return q, {"us": us}, expect
    # Reading a deleted node's properties later in the statement fails.
    q = "MATCH (n) WHERE n.u IN $us DELETE n RETURN n.u AS u"

    def expect(m):
        if us:
            raise Fails("deleted entity access")
        return []
    return q, {"us": us}, expect


def f_unique(r, m, base):
    es = [r.choice(["a", "b", "c", "d", 1, 2]) for _ in range(r.randint(1, 4))]
    shape = r.random()
    if shape < 0.4:
        q = "UNWIND range(0, size($es) - 1) AS i CREATE (n:U {u: $base + i, e: $es[i]}) RETURN n.u AS u"

        def expect(m):
            out = []
            for i, e in enumerate(es):
                if any(eq(p.get("e"), e) is True and "U" in ls and type(p.get("e")) is type(e)
                       for ls, p in m.nodes.values()):
                    raise Fails("unique")
                m.new_node(["U"], {"u": base + i, "e": e})
                out.append((base + i,))
            return out
        return q, {"es": es, "base": base}, expect
    if shape < 0.7:
        q = ("UNWIND range(0, size($es) - 1) AS i WITH i, $es[i] AS e MERGE (n:U {e: e}) "
             "ON CREATE SET n.u = $base + i ON MATCH SET n.hit = coalesce(n.hit, 0) + 1 "
             "RETURN e, n.u AS u")

        def expect(m):
            out = []
            for i, e in enumerate(es):
                hits = [j for j in m.with_label("U")
                        if type(m.nodes[j][1].get("e")) is type(e) and m.nodes[j][1].get("e") == e]
                if hits:
                    for j in hits:
                        p = m.nodes[j][1]
                        p["hit"] = add(p.get("hit") if p.get("hit") is not None else 0, 1)
                        out.append((e, p["u"]))
                else:
                    m.new_node(["U"], {"e": e, "u": base + i})
                    out.append((e, base + i))
            return out
        return q, {"es": es, "base": base}, expect
    us = [m.u(i) for i in m.with_label("U")]
    if not us:
        return None
    targets = r.sample(us, min(len(us), len(es)))
    # Rows reach SET in an order the plan chooses (a hash join keeps the
    # scan's order) and each row's value is checked when it is set, so a value
    # that another of the statement's targets gives up is not drawn: whether it
    # is free would depend on that order.
    start = {m.u(i): m.nodes[i][1].get("e") for i in m.with_label("U")}
    pairs = [(u, e) for u, e in zip(targets, es)
             if not any(t != u and type(start[t]) is type(e) and start[t] == e for t in targets)]
    q = "UNWIND $pairs AS p MATCH (n:U {u: p[0]}) SET n.e = p[1] RETURN n.u AS u, n.e AS e"

    def expect(m):
        out = []
        for u, e in pairs:
            i = m.by_u(u)
            for j in m.with_label("U"):
                pj = m.nodes[j][1]
                if j != i and type(pj.get("e")) is type(e) and pj.get("e") == e:
                    raise Fails("unique")
            m.nodes[i][1]["e"] = e
            out.append((u, e))
        return out
    return q, {"pairs": [list(p) for p in pairs]}, expect


def f_foreach(r, m, base):
    us = pick_us(r, m, 1)
    if not us:
        return None
    u = us[0]
    xs = [r.randint(0, 3) for _ in range(r.randint(0, 4))]
    t = r.choice(TYPES)
    q = (f"MATCH (a {{u: $u}}) FOREACH (x IN $xs | SET a.acc = coalesce(a.acc, 0) + x "
         f"CREATE (a)-[:{t} {{x: x}}]->(:P {{u: $base + x}})) "
         "RETURN a.acc AS acc")
    xs = sorted(set(xs), key=xs.index)

    def expect(m):
        i = m.by_u(u)
        p = m.nodes[i][1]
        for x in xs:
            acc = p.get("acc")
            p["acc"] = add(acc if acc is not None else 0, x)
            j = m.new_node(["P"], {"u": base + x})
            m.edges[(t, i, j)] = {"x": x}
        return [(p.get("acc"),)]
    return q, {"u": u, "xs": xs, "base": base}, expect


def f_chain(r, m, base):
    """Rows whose MATCH would find what earlier rows of the statement CREATE,
    if the MATCH did not finish before the CREATE began."""
    t = r.choice(TYPES)
    live = sorted((m.u(s), m.u(d)) for (tt, s, d) in m.live_edges() if tt == t)
    pairs = []
    for j in range(r.randint(1, 5)):
        new_u = base + j
        if pairs and r.random() < 0.4:
            prev = r.choice(pairs)
            pairs.append([prev[1], prev[2], new_u])
        elif live and r.random() < 0.8:
            a, b = r.choice(live)
            pairs.append([a, b, new_u])
        else:
            us = pick_us(r, m, 2) or [0]
            pairs.append([us[0], us[-1], new_u])
    q = (f"UNWIND $pairs AS p MATCH (a {{u: p[0]}})-[:{t}]->(b {{u: p[1]}}) "
         f"CREATE (b)-[:{t} {{from: p[0]}}]->(c:P {{u: p[2]}}) RETURN c.u AS u")

    def expect(m):
        start = set(live)
        out = []
        for a, b, c in pairs:
            if (a, b) in start:
                ib = m.by_u(b)
                ic = m.new_node(["P"], {"u": c})
                m.edges[(t, ib, ic)] = {"from": a}
                out.append((c,))
        return out
    return q, {"pairs": pairs}, expect


def f_reverse(r, m, base):
    t = r.choice(TYPES)
    q = (f"MATCH (a)-[:{t}]->(b) MERGE (b)-[s:{t}]->(a) "
         "ON CREATE SET s.rev = true RETURN count(*) AS c")

    def expect(m):
        start = [k for k in m.live_edges() if k[0] == t]
        for (_, a, b) in start:
            if (t, b, a) not in m.edges:
                m.edges[(t, b, a)] = {"rev": True}
        return [(len(start),)]
    return q, {}, expect


def f_rel_set(r, m, base):
    t = r.choice(TYPES)
    us = pick_us(r, m)
    mp = {k: val(r, plain=True) for k in r.sample(["x", "s", "y"], r.randint(0, 2))}
    q = (f"MATCH (a)-[r:{t}]->(b) WHERE a.u IN $us SET r.n = coalesce(r.n, 0) + 1, r += $m "
         "REMOVE r.rev RETURN r.n AS n, b.u AS b")

    def expect(m):
        out = []
        for k in m.out_of(t, us):
            e = m.edges[k]
            e["n"] = add(e.get("n") if e.get("n") is not None else 0, 1)
            e.update(mp)
            e.pop("rev", None)
            out.append((e["n"], m.u(k[2])))
        return out
    return q, {"us": us, "m": mp}, expect


def f_rel_redo(r, m, base):
    t = r.choice(TYPES)
    us = pick_us(r, m)
    q = (f"MATCH (a)-[r:{t}]->(b) WHERE a.u IN $us DELETE r "
         f"MERGE (a)-[s:{t}]->(b) ON CREATE SET s.re = 1 ON MATCH SET s.re = 2 "
         "RETURN count(*) AS c")

    def expect(m):
        hits = m.out_of(t, us)
        for k in hits:
            m.edges[k] = {"re": 1}
        return [(len(hits),)]
    return q, {"us": us}, expect


def f_agg_write(r, m, base):
    label = r.choice(LABELS)
    q = (f"MATCH (n:{label}) WITH count(n) AS c, sum(n.u) AS s "
         "CREATE (m:Q {u: $base, v: c, w: s}) WITH m MATCH (x:Q) RETURN m.v AS v, count(x) AS q")

    def expect(m):
        ids = m.with_label(label)
        m.new_node(["Q"], {"u": base, "v": len(ids), "w": sum(m.u(i) for i in ids)})
        return [(len(ids), len(m.with_label("Q")))]
    return q, {"base": base}, expect


def f_relabel_read(r, m, base):
    us = pick_us(r, m)
    label = r.choice(LABELS)
    q = (f"MATCH (n) WHERE n.u IN $us SET n:{label} WITH count(*) AS c "
         f"MATCH (m:{label}) RETURN c, count(m) AS total")

    def expect(m):
        for u in us:
            m.nodes[m.by_u(u)][0].add(label)
        return grouped(len(us), len(m.with_label(label)))
    return q, {"us": us}, expect


def f_unique_swap(r, m, base):
    held = [i for i in m.with_label("U") if isinstance(m.nodes[i][1].get("e"), (str, int))]
    if not held:
        return None
    gone = r.sample(held, r.randint(1, len(held)))
    es = [m.nodes[i][1]["e"] for i in gone]
    if r.random() < 0.3:
        es.append(r.choice(["a", "b", "z", 9]))
    r.shuffle(es)
    q = ("MATCH (n:U) WHERE n.u IN $us DETACH DELETE n WITH count(*) AS c "
         "UNWIND range(0, size($es) - 1) AS i CREATE (x:U {u: $base + i, e: $es[i]}) "
         "RETURN c, x.u AS u")

    def expect(m):
        for i in gone:
            m.detach_delete(i)
        out = []
        for j, e in enumerate(es):
            for i in m.with_label("U"):
                pe = m.nodes[i][1].get("e")
                if type(pe) is type(e) and pe == e:
                    raise Fails("unique")
            m.new_node(["U"], {"u": base + j, "e": e})
            out.append((len(gone), base + j))
        return out
    return q, {"us": [m.u(i) for i in gone], "es": es, "base": base}, expect


def f_merge_rel_rows(r, m, base):
    """MERGE of relationships over rows that repeat a pair: later rows match
    what earlier rows created."""
    t = r.choice(TYPES)
    us = [p["u"] for _, p in m.nodes.values()]
    if not us:
        return None
    left = r.random() < 0.3
    if r.random() < 0.5:
        rows = [[r.choice(us), r.choice(us), base + j] for j in range(r.randint(1, 6))]
        for j in range(1, len(rows)):
            if r.random() < 0.4:
                rows[j][:2] = rows[r.randrange(j)][:2]
        arrow = f"<-[r:{t}]-" if left else f"-[r:{t}]->"
        q = (f"UNWIND $rows AS p MATCH (a {{u: p[0]}}), (b {{u: p[1]}}) MERGE (a){arrow}(b) "
             "ON CREATE SET r.c = 0, r.first = p[2] ON MATCH SET r.c = coalesce(r.c, 0) + 1 "
             "RETURN p[2] AS p, r.c AS c, r.first AS f")

        def expect(m):
            out = []
            for a, b, j in rows:
                ia, ib = m.by_u(a), m.by_u(b)
                key = (t, ib, ia) if left else (t, ia, ib)
                if key in m.edges:
                    e = m.edges[key]
                    e["c"] = add(e.get("c") if e.get("c") is not None else 0, 1)
                else:
                    e = m.edges[key] = {"c": 0, "first": j}
                out.append((j, e["c"], e.get("first")))
            return out
        return q, {"rows": rows}, expect
    rows = [[r.choice(us), r.choice([0, 1, "a"]), base + j] for j in range(r.randint(1, 6))]
    for j in range(1, len(rows)):
        if r.random() < 0.4:
            rows[j][:2] = rows[r.randrange(j)][:2]
    q = (f"UNWIND $rows AS p MATCH (a {{u: p[0]}}) MERGE (a)-[:{t}]->(b:M {{k: p[1]}}) "
         "ON CREATE SET b.u = p[2] RETURN p[2] AS p, b.u AS b")

    def expect(m):
        out = []
        for a, k, j in rows:
            ia = m.by_u(a)
            hits = m.m_ends(t, ia, k)
            if hits:
                out.extend((j, m.u(d)) for d in hits)
            else:
                ib = m.new_node(["M"], {"k": k, "u": j})
                m.edges[(t, ia, ib)] = {}
                out.append((j, j))
        return out
    return q, {"rows": rows}, expect


def f_merge_fail(r, m, base):
    """A MERGE whose ON CREATE fails on a later row: nothing of the statement stays."""
    es = [r.choice(["a", "b", "c", "q", "r"]) for _ in range(r.randint(1, 5))]
    z = r.choice([-1, -1, r.randrange(len(es))])
    label = r.choice(["U", "M"])
    key = "e" if label == "U" else "k"
    q = (f"UNWIND range(0, size($es) - 1) AS i WITH i, $es[i] AS e "
         f"MERGE (n:{label} {{{key}: e}}) ON CREATE SET n.u = $base + i, n.v = 10 / (i - $z) "
         "ON MATCH SET n.v = 0 RETURN e, n.v AS v")

    def expect(m):
        out = []
        for i, e in enumerate(es):
            hits = [j for j in m.with_label(label)
                    if type(m.nodes[j][1].get(key)) is type(e) and m.nodes[j][1].get(key) == e]
            if hits:
                for j in hits:
                    m.nodes[j][1]["v"] = 0
                    out.append((e, 0))
            else:
                if i == z:
                    raise Fails("division by zero")
                v = int(10 / (i - z))
                m.new_node([label], {key: e, "u": base + i, "v": v})
                out.append((e, v))
        return out
    return q, {"es": es, "base": base, "z": z}, expect


def paths2(m, t):
    """Two-step paths over type t that use two different relationships."""
    es = [k for k in m.live_edges() if k[0] == t]
    return [(e1, e2) for e1 in es for e2 in es if e1[2] == e2[1] and e1 != e2]


def grouped(c, n):
    # Grouping by c over no rows gives no rows.
    return [(c, n)] if n else []


READS_AFTER = [
    # (Cypher after `WITH count(*) AS c`, model answer from (model, c, type))
    ("MATCH (a)-[:{t}]->(b) RETURN c, a.u AS a, b.u AS b",
     lambda m, c, t: [(c, m.u(s), m.u(d)) for (tt, s, d) in m.live_edges() if tt == t]),
    ("MATCH (a)-[:{t}]->()-[:{t}]->(b) RETURN c, count(*) AS n",
     lambda m, c, t: grouped(c, len(paths2(m, t)))),
    ("MATCH (a)-[:{t}]->(b)-[:{t}]->(x), (a)-[:{t}]->(x) RETURN c, count(*) AS n",
     lambda m, c, t: grouped(c, sum(1 for e1, e2 in paths2(m, t)
                                    if (t, e1[1], e2[2]) in m.live_edges()
                                    and (t, e1[1], e2[2]) not in (e1, e2)))),
    ("MATCH (a) OPTIONAL MATCH (a)<-[r:{t}]-() RETURN c, a.u AS a, count(r) AS n",
     lambda m, c, t: [(c, m.u(i), sum(1 for (tt, _, d) in m.live_edges() if tt == t and d == i))
                      for i in m.nodes]),
]


def f_then_read(r, m, base):
    """A write and then, in the same statement, reads that expand over what it wrote."""
    t = r.choice(TYPES)
    us = pick_us(r, m)
    shape = r.randrange(4)
    if shape == 0:
        w = f"MATCH (a), (b) WHERE a.u IN $us AND b.u IN $us CREATE (a)-[:{t}]->(b)"

        def write(m):
            ids = [m.by_u(u) for u in us]
            for a in ids:
                for b in ids:
                    m.edges[(t, a, b)] = {}
            return len(ids) ** 2
    elif shape == 1:
        w = f"MATCH (a)-[x:{t}]-(b) WHERE a.u IN $us DELETE x"

        def write(m):
            ids = {m.by_u(u) for u in us}
            hits = [k for k in m.live_edges() if k[0] == t and (k[1] in ids or k[2] in ids)]
            # An undirected pattern meets a self-loop once.
            rows = sum(1 if k[1] == k[2] else (k[1] in ids) + (k[2] in ids) for k in hits)
            for k in hits:
                del m.edges[k]
            return rows
    elif shape == 2:
        w = "MATCH (a) WHERE a.u IN $us DELETE a"

        def write(m):
            for u in us:
                del m.nodes[m.by_u(u)]
            return len(us)
    else:
        w = (f"UNWIND range(0, size($us) - 1) AS i MATCH (a {{u: $us[i]}}) "
             f"CREATE (a)-[:{t}]->(b:P {{u: $base + i}}) CREATE (b)-[:{t}]->(a)")

        def write(m):
            for i, u in enumerate(us):
                a = m.by_u(u)
                b = m.new_node(["P"], {"u": base + i})
                m.edges[(t, a, b)] = {}
                m.edges[(t, b, a)] = {}
            return len(us)
    read, answer = r.choice(READS_AFTER)
    q = w + " WITH count(*) AS c " + read.format(t=t)

    def expect(m):
        c = write(m)
        return answer(m, c, t)
    return q, {"us": us, "base": base}, expect


def f_counter(r, m, base):
    """Writes that read a node which earlier rows or clauses of the same
    statement changed."""
    us = pick_us(r, m)
    if not us:
        return None
    c = r.choice([p["u"] for _, p in m.nodes.values()])
    roll = r.random()
    if roll < 0.3:
        # MERGE under a uniqueness rule prepares its keys for all rows at once.
        es = [r.choice(["a", "b", "c", "q"]) for _ in range(r.randint(1, 4))]
        label = r.choice(["U", "M"])
        key = "e" if label == "U" else "k"
        q = (f"MATCH (c {{u: $c}}) UNWIND range(0, size($es) - 1) AS i WITH c, i, $es[i] AS e "
             f"MERGE (n:{label} {{{key}: e}}) ON CREATE SET n.u = $base + i, n.seq = c.n, "
             "c.n = coalesce(c.n, 0) + 1 ON MATCH SET n.again = c.n RETURN e, n.seq AS s")

        def expect(m):
            pc = m.nodes[m.by_u(c)][1]
            out = []
            for i, e in enumerate(es):
                hits = [j for j in m.with_label(label)
                        if type(m.nodes[j][1].get(key)) is type(e) and m.nodes[j][1].get(key) == e]
                if hits:
                    for j in hits:
                        m.nodes[j][1]["again"] = pc.get("n")
                        out.append((e, m.nodes[j][1].get("seq")))
                else:
                    j = m.new_node([label], {key: e, "u": base + i, "seq": pc.get("n")})
                    pc["n"] = add(pc.get("n") if pc.get("n") is not None else 0, 1)
                    out.append((e, m.nodes[j][1]["seq"]))
            return out
        return q, {"c": c, "es": es, "base": base}, expect
    if roll < 0.65:
        q = ("MATCH (c {u: $c}), (x) WHERE x.u IN $us WITH c, x ORDER BY x.u "
             "SET x.seq = c.n, c.n = coalesce(c.n, 0) + 1 RETURN x.u AS u, x.seq AS s")

        def expect(m):
            pc = m.nodes[m.by_u(c)][1]
            out = []
            for u in sorted(us):
                px = m.nodes[m.by_u(u)][1]
                px["seq"] = pc.get("n")
                pc["n"] = add(pc.get("n") if pc.get("n") is not None else 0, 1)
                out.append((u, px["seq"]))
            return out
        return q, {"c": c, "us": us}, expect
    q = ("MATCH (c {u: $c}), (x) WHERE x.u IN $us SET c.n = coalesce(c.n, 0) + 1 "
         "WITH c, x SET x.after = c.n RETURN x.u AS u, x.after AS a")

    def expect(m):
        pc = m.nodes[m.by_u(c)][1]
        for _ in us:
            pc["n"] = add(pc.get("n") if pc.get("n") is not None else 0, 1)
        for u in us:
            m.nodes[m.by_u(u)][1]["after"] = pc["n"]
        return [(u, pc["n"]) for u in us]
    return q, {"c": c, "us": us}, expect


FAMILIES = [f_inc, f_set_prop, f_set_map, f_copy, f_labels, f_create, f_create, f_pairs,
            f_merge_node, f_merge_node, f_merge_rel, f_merge_rel, f_delete, f_unique, f_unique,
            f_foreach, f_chain, f_reverse, f_rel_set, f_rel_redo, f_agg_write, f_relabel_read,
            f_unique_swap, f_merge_rel_rows, f_merge_rel_rows, f_merge_fail, f_then_read,
            f_then_read, f_counter]


def set_executor(name):
    for var in ("KORVEL_FACTORIZE", "KORVEL_WCOJ"):
        os.environ.pop(var, None)
    os.environ.update(EXECUTORS[name])


def rows_of(result):
    return [tuple(row[c] for c in result.columns) for row in result.rows()]


def canon(rows):
    return Counter(repr(r) for r in rows)


class Stores:
    """One file:// store per executor, driven through the same statements."""

    def __init__(self, root, indexed):
        self.uris = {ex: f"file://{root}/{ex}?ns=g" for ex in EXECUTORS}
        self.clients = {ex: korvel.Client(uri) for ex, uri in self.uris.items()}
        self.run_all("CREATE CONSTRAINT FOR (n:U) REQUIRE n.e IS UNIQUE")
        if indexed:
            self.run_all("CREATE INDEX FOR (n:M) ON (n.k)")
            self.run_all("CREATE INDEX FOR (n:P) ON (n.u)")

    def run_all(self, q, params=None):
        for ex, c in self.clients.items():
            set_executor(ex)
            c.cypher(q, params)

    def maintain(self, kind):
        for ex in list(self.clients):
            c = self.clients[ex]
            if kind == "flush":
                c.flush()
            elif kind == "compact":
                c.flush()
                c.compact()
            else:
                del c
                self.clients[ex] = None
                self.clients[ex] = korvel.Client(self.uris[ex])


STATS = Counter()
TRACE = [None] if os.environ.get("TRACE") else []


def run_seed(seed, steps, root, fail_fast=True):
    r = random.Random(seed)
    st = Stores(root, seed % 2 == 1)
    m = Model()
    base = 1000
    problems = []
    # A starting graph: a few nodes of each label with small values.
    init = []
    for i in range(r.randint(3, 8)):
        labels = sorted(set(r.sample(LABELS, r.randint(1, 2))))
        props = {"u": i, "v": val(r, plain=True)}
        if r.random() < 0.5:
            props["k"] = r.choice([0, 1, 2])
        init.append((labels, props))
    for labels, props in init:
        st.run_all(f"CREATE (n:{':'.join(labels)} $p)", {"p": props})
        m.new_node(labels, props)
    for step in range(steps):
        roll = r.random()
        if roll < 0.12:
            kind = r.choice(["flush", "flush", "compact", "reopen"])
            st.maintain(kind)
            if TRACE:
                TRACE.append(("maintain", kind))
            continue
        fam = r.choice(FAMILIES)
        made = fam(r, m, base)
        base += 100
        if made is None:
            continue
        q, params, expect = made[:3]
        if TRACE:
            TRACE.append((q, params))
        trial = m.copy()
        try:
            want = expect(trial)
            fails = False
        except Fails as e:
            want, fails = str(e), True
        STATS[(fam.__name__, fails, len(want) if not fails else -1)] += 1
        for ex, c in st.clients.items():
            set_executor(ex)
            try:
                got = rows_of(c.cypher(q, params))
                gerr = None
            except (RuntimeError, ValueError) as e:
                got, gerr = None, str(e)
            if fails and gerr is None:
                problems.append((seed, step, ex, q, params, f"should fail ({want})", got))
            elif not fails and gerr is not None:
                problems.append((seed, step, ex, q, params, "failed", gerr))
            elif not fails and canon(got) != canon(want):
                problems.append((seed, step, ex, q, params, "rows", got, want))
            graph_want = (trial if not fails else m).dump()
            graph_got = engine_dump(c)
            if graph_got != graph_want:
                gn, ge = graph_got
                wn, we = graph_want
                problems.append((seed, step, ex, q, params, "graph",
                                 {"extra_nodes": gn - wn, "missing_nodes": wn - gn,
                                  "extra_edges": ge - we, "missing_edges": we - ge}))
            if counts(c) != (trial if not fails else m).counts():
                problems.append((seed, step, ex, q, params, "counts", counts(c),
                                 (trial if not fails else m).counts()))
            if problems and fail_fast:
                return problems
        if not fails:
            m = trial
    return problems


@pytest.mark.parametrize("seed", range(1, 7))
def test_random_writes(seed, tmp_path, monkeypatch):
    for var in ("KORVEL_FACTORIZE", "KORVEL_WCOJ"):
        monkeypatch.delenv(var, raising=False)
    problems = run_seed(seed, 60, tmp_path)
    assert problems == []


if __name__ == "__main__":
    import tempfile
    first, count, steps = (int(a) for a in sys.argv[1:4])
    bad = 0
    for seed in range(first, first + count):
        with tempfile.TemporaryDirectory() as d:
            probs = run_seed(seed, steps, d)
        for p in probs[:3]:
            print(p, flush=True)
        if TRACE and probs:
            for t in TRACE[1:]:
                print("TRACE", t)
        del TRACE[1:]
        bad += bool(probs)
    print("seeds with problems:", bad, "of", count)
    if os.environ.get("STATS"):
        for k, v in sorted(STATS.items(), key=repr):
            print(k, v)
