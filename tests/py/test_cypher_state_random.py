"""A file:// store driven through random changes (Cypher creates, property
and label changes down to no label, DETACH DELETE, nodes and edges removed
through the client so that edges dangle and come back with a node's id,
edges made again between the same pair, a bulk of filler nodes and edges),
flushes, compactions, reopens and range and full-text index builds. After
each step, the shapes the engine answers on fast paths (counts per label and
type, folds over one hop with edge and far-node filters, counts grouped per
end under ORDER BY ... LIMIT or a filter on the count, EXISTS and OPTIONAL
MATCH counts, ordered and unordered LIMIT over mixed kinds with nulls,
equality, range and IN lookups with and without an index, correlated
equality, DISTINCT under LIMIT, two-hop chains and shortest paths) are
compared with a model of the graph, on one executor per step in turn and on
all of them after a flush, compaction, reopen or index build.

Run `python test_cypher_state_random.py FIRST COUNT [STEPS]` to try more
seeds."""
import random
import sys
from collections import Counter, deque
from functools import cmp_to_key

import pytest

import korvel
from cypher_table import EXECUTORS, set_executor
from test_cypher_aggregate_random import CList, aggregate, canon, is_num, key_text, matches, sort_cmp

LABELS = ["A", "B", "C"]
TYPES = ["R", "S"]
PVALS = [0, 1, 2, 3, 5, 1.0, 2.5, -1.5, "a", "b", "", True, False, CList((1, 2)), CList(("a",)), None]
QVALS = [0, 1, 2, "x", "y", None]
WVALS = [0, 1, 2, 3, 4, 1.5, 2.0, None, None]


def uid(rng):
    return "00000000-0000-4000-8000-%012x" % rng.getrandbits(40)


def plain(v):
    if isinstance(v, CList):
        return list(v)
    return v


def cmp3(a, b):
    """Cypher comparison: -1/0/1 or None."""
    if a is None or b is None:
        return None
    if isinstance(a, bool) or isinstance(b, bool):
        if isinstance(a, bool) and isinstance(b, bool):
            return (a > b) - (a < b)
        return None
    if is_num(a) and is_num(b):
        if isinstance(a, int) and isinstance(b, int):
            return (a > b) - (a < b)
        x, y = float(a), float(b)
        return (x > y) - (x < y)
    if isinstance(a, str) and isinstance(b, str):
        x, y = a.encode(), b.encode()
        return (x > y) - (x < y)
    assert not (isinstance(a, CList) and isinstance(b, CList)), "no list is compared with a list here"
    return None


def eq3(a, b):
    if a is None or b is None:
        return None
    if isinstance(a, CList) or isinstance(b, CList):
        if isinstance(a, CList) and isinstance(b, CList):
            if len(a) != len(b):
                return False
            rs = [eq3(x, y) for x, y in zip(a, b)]
            if False in rs:
                return False
            if None in rs:
                return None
            return True
        return False
    if isinstance(a, bool) or isinstance(b, bool):
        return isinstance(a, bool) and isinstance(b, bool) and a == b
    if is_num(a) and is_num(b):
        return a == b
    if isinstance(a, str) and isinstance(b, str):
        return a == b
    return False


class Model:
    def __init__(self):
        self.nodes = {}
        self.edges = {}

    def live(self, t=None):
        return {k: v for k, v in self.edges.items()
                if (t is None or k[0] == t) and k[1] in self.nodes and k[2] in self.nodes}


def rand_props(r, edge=False):
    p = {}
    if edge:
        w = r.choice(WVALS)
        if w is not None:
            p["w"] = w
        return p
    v = r.choice(PVALS)
    if v is not None:
        p["p"] = v
    v = r.choice(QVALS)
    if v is not None:
        p["q"] = v
    return p


def cy_props(p):
    return {k: plain(v) for k, v in p.items()}


class Run:
    def __init__(self, path, log):
        self.uri = f"file://{path}?ns=h"
        self.c = korvel.Client(self.uri)
        self.m = Model()
        self.pool = []
        self.gone = []
        self.idx = set()
        self.fill = []
        self.log = log

    def pick(self, r):
        live = [i for i in dict.fromkeys(self.pool) if i in self.m.nodes]
        if not live:
            return None
        return r.choice(live)

    def q(self, text, params=None):
        self.log.append((text, params))
        return self.read(text, params)

    def read(self, text, params=None):
        res = self.c.cypher(text, params or {})
        return [tuple(x[col] for col in res.columns) for x in res.rows()]

    def apply(self, r):
        c, m = self.c, self.m
        x = r.random()
        if x < 0.16:
            for _ in range(r.randint(1, 5)):
                labels = sorted(set(r.sample(LABELS, r.randint(1, 2))))
                props = rand_props(r)
                got = self.q(f"CREATE (n:{':'.join(labels)} $p) RETURN id(n)", {"p": cy_props(props)})
                n = got[0][0]
                m.nodes[n] = (set(labels), props)
                self.pool.append(n)
            return ("create", n)
        if x < 0.20 and self.gone:
            # The id of a removed node comes back (its old edges may too).
            n = r.choice(self.gone)
            labels = sorted(set(r.sample(LABELS, r.randint(1, 2))))
            props = {k: v for k, v in rand_props(r).items() if not isinstance(v, CList)}
            self.log.append(("upsert_node_with_labels", labels, n, props))
            c.upsert_node_with_labels(labels, n, props)
            c.commit()
            m.nodes[n] = (set(labels), props)
            self.gone = [i for i in self.gone if i != n]
            self.pool.append(n)
            return ("revive", n)
        if x < 0.21 or (x < 0.215 and self.fill):
            if self.fill and r.random() < 0.3:
                # many removals at once: their edges dangle
                dead = r.sample(self.fill, len(self.fill) // 5)
                self.log.append(("bulk tombstone", len(dead)))
                for n in dead:
                    c.tombstone_node("P", n)
                    m.nodes.pop(n, None)
                    self.fill.remove(n)
                    self.pool = [i for i in self.pool if i != n]
                    self.gone.append(n)
                c.commit()
                return ("bulk_tombstone",)
            rows = []
            for _ in range(r.randint(50, 250)):
                labels = ["P"] + (["A"] if r.random() < 0.3 else []) + (["B"] if r.random() < 0.1 else [])
                props = rand_props(r)
                props = {k: v for k, v in props.items() if not isinstance(v, CList)}
                rows.append((uid(r), labels, props))
            self.log.append(("fill", len(rows)))
            for n, labels, props in rows:
                c.upsert_node_with_labels(labels, n, props)
                m.nodes[n] = (set(labels), props)
                self.fill.append(n)
            ends = self.fill + self.pool
            for _ in range(r.randint(0, 800)):
                t = r.choice(TYPES)
                a, b = r.choice(self.fill), r.choice(ends)
                props = rand_props(r, edge=True)
                c.upsert_edge(t, a, b, props)
                m.edges[(t, a, b)] = props
            c.commit()
            for row in rows[:3]:
                self.pool.append(row[0])
            return ("fill",)
        n = self.pick(r)
        if n is None:
            return ("noop",)
        if x < 0.32:
            key = r.choice(["p", "q"])
            v = r.choice(PVALS if key == "p" else QVALS)
            self.q(f"MATCH (n) WHERE id(n) = $id SET n.{key} = $v", {"id": n, "v": plain(v)})
            if v is None:
                m.nodes[n][1].pop(key, None)
            else:
                m.nodes[n][1][key] = v
            return ("set", n, key, v)
        if x < 0.36:
            key = r.choice(["p", "q"])
            self.q(f"MATCH (n) WHERE id(n) = $id REMOVE n.{key}", {"id": n})
            m.nodes[n][1].pop(key, None)
            return ("remove", n, key)
        if x < 0.44:
            lab = r.choice(LABELS)
            ls = m.nodes[n][0]
            if lab in ls and (len(ls) > 1 or r.random() < 0.5):
                self.q(f"MATCH (n) WHERE id(n) = $id REMOVE n:{lab}", {"id": n})
                ls.discard(lab)
                return ("unlabel", n, lab)
            self.q(f"MATCH (n) WHERE id(n) = $id SET n:{lab}", {"id": n})
            ls.add(lab)
            return ("label", n, lab)
        if x < 0.48:
            self.q("MATCH (n) WHERE id(n) = $id DETACH DELETE n", {"id": n})
            for k in list(m.edges):
                if n in (k[1], k[2]):
                    del m.edges[k]
            del m.nodes[n]
            self.pool = [i for i in self.pool if i != n]
            self.gone.append(n)
            return ("detach", n)
        if x < 0.52:
            ls = sorted(m.nodes[n][0]) or ["A"]
            self.log.append(("tombstone_node", ls[0], n))
            c.tombstone_node(ls[0], n)
            c.commit()
            del m.nodes[n]
            self.pool = [i for i in self.pool if i != n]
            self.gone.append(n)
            return ("tombstone", n)
        if x < 0.68:
            for _ in range(r.randint(1, 4)):
                n = self.pick(r)
                b = self.pick(r)
                t = r.choice(TYPES)
                props = rand_props(r, edge=True)
                self.q(f"MATCH (a), (b) WHERE id(a) = $a AND id(b) = $b CREATE (a)-[:{t} $p]->(b)",
                       {"a": n, "b": b, "p": props})
                m.edges[(t, n, b)] = props
            return ("edge", t, n, b)
        if x < 0.72:
            b = self.pick(r)
            t = r.choice(TYPES)
            props = rand_props(r, edge=True)
            self.log.append(("upsert_edge", t, n, b, props))
            c.upsert_edge(t, n, b, props)
            c.commit()
            m.edges[(t, n, b)] = props
            return ("api_edge", t, n, b)
        if x < 0.76:
            outs = [k for k in m.live() if k[1] == n]
            if not outs:
                return ("noop",)
            k = r.choice(outs)
            w = r.choice(WVALS)
            self.q(f"MATCH (a)-[r:{k[0]}]->(b) WHERE id(a) = $a AND id(b) = $b SET r.w = $w",
                   {"a": k[1], "b": k[2], "w": w})
            if w is None:
                m.edges[k].pop("w", None)
            else:
                m.edges[k]["w"] = w
            return ("set_edge", k)
        if x < 0.81:
            outs = [k for k in m.live() if k[1] == n]
            if not outs:
                return ("noop",)
            k = r.choice(outs)
            if r.random() < 0.5:
                self.q(f"MATCH (a)-[r:{k[0]}]->(b) WHERE id(a) = $a AND id(b) = $b DELETE r",
                       {"a": k[1], "b": k[2]})
            else:
                self.log.append(("tombstone_edge", k))
                c.tombstone_edge(*k)
                c.commit()
            del m.edges[k]
            return ("del_edge", k)
        if x < 0.88:
            self.log.append(("flush",))
            c.flush()
            return ("flush",)
        if x < 0.92:
            self.log.append(("compact",))
            c.compact()
            return ("compact",)
        if x < 0.96:
            self.log.append(("reopen",))
            self.c = None
            del c
            self.c = korvel.Client(self.uri)
            return ("reopen",)
        lab, key = r.choice(LABELS), r.choice(["p", "q"])
        if (lab, key) not in self.idx:
            self.idx.add((lab, key))
            self.q(f"CREATE INDEX FOR (n:{lab}) ON (n.{key})")
            if r.random() < 0.3:
                self.q(f"CREATE FULLTEXT INDEX ft{lab}{key} ON :{lab}({key})")
        return ("index", lab, key)


# ---------------------------------------------------------------- checks

def conv(v):
    """Engine value to model form."""
    if isinstance(v, list):
        return CList(conv(x) for x in v)
    return v


def bag_eq(got, want):
    g = Counter(repr(tuple(canon(conv(x)) for x in row)) for row in got)
    w = Counter(repr(tuple(canon(x) for x in row)) for row in want)
    return g == w, (g - w), (w - g)


class Mismatch(Exception):
    pass


def expect_bag(run, text, params, want):
    got = run.read(text, params)
    ok, extra, missing = bag_eq(got, want)
    if not ok:
        raise Mismatch(f"{text} {params}\n extra={list(extra.items())[:5]}\n missing={list(missing.items())[:5]}"
                       f"\n got={got[:10]}")


def expect_aggs(run, text, params, want_rows, nkeys):
    """Rows of group keys then aggregate expectations (with matches)."""
    got = run.read(text, params)
    if len(got) != len(want_rows):
        raise Mismatch(f"{text} {params}: {len(got)} rows vs {len(want_rows)}\n got={got[:8]}\n want={want_rows[:8]}")
    pool = list(want_rows)
    for raw in got:
        row = tuple(conv(v) for v in raw)
        for i, w in enumerate(pool):
            if all(canon(row[j]) == canon(w[j]) for j in range(nkeys)) and \
                    all(matches(w[j], raw[j]) for j in range(nkeys, len(row))):
                pool.pop(i)
                break
        else:
            raise Mismatch(f"{text} {params}: row {row} unmatched\n got={got[:8]}\n want={[tuple(getattr(x,'values',getattr(x,'value',x)) for x in w) for w in want_rows][:8]}")


def expect_ordered(run, text, params, full, keyfns, limit, skip=0):
    """full: all candidate rows; keyfns: [(index, desc)]. Check top `limit`."""
    def cmp(a, b):
        for i, desc in keyfns:
            c = sort_cmp(a[i], b[i], desc)
            if c:
                return c
        return 0
    srt = sorted(full, key=cmp_to_key(cmp))
    want = srt[skip:skip + limit]
    got = [tuple(conv(v) for v in row) for row in run.read(text, params)]
    if len(got) != len(want):
        raise Mismatch(f"{text} {params}: len {len(got)} vs {len(want)}\n got={got}\n want={want}")
    for g, w in zip(got, want):
        if cmp(g, w) != 0:
            raise Mismatch(f"{text} {params}: order\n got={got}\n want={want}")
    # rows chosen must exist
    avail = Counter(repr(tuple(canon(x) for x in row)) for row in full)
    for g in got:
        k = repr(tuple(canon(x) for x in g))
        if avail[k] <= 0:
            raise Mismatch(f"{text} {params}: row {g} not available\n got={got}\n want={want}")
        avail[k] -= 1


def bfs(m, a, b, types, directed, maxlen):
    adj = {}
    for (t, s, d) in m.live():
        if t in types:
            adj.setdefault(s, set()).add(d)
            if not directed:
                adj.setdefault(d, set()).add(s)
    if a == b:
        return None
    dist = {a: 0}
    dq = deque([a])
    while dq:
        u = dq.popleft()
        if dist[u] >= maxlen:
            continue
        for v in adj.get(u, ()):
            if v not in dist:
                dist[v] = dist[u] + 1
                dq.append(v)
    return dist.get(b)


def battery(run, r):
    m = run.m
    N = m.nodes
    # per label counts
    for lab in LABELS:
        mem = [i for i, (ls, p) in N.items() if lab in ls]
        expect_bag(run, f"MATCH (n:{lab}) RETURN count(*), count(n)", None, [(len(mem), len(mem))])
        expect_bag(run, f"MATCH (n:{lab}) RETURN count(*)", None, [(len(mem),)])
        expect_bag(run, f"MATCH (n:{lab}) RETURN count(n)", None, [(len(mem),)])
        expect_bag(run, f"MATCH (n:{lab}) WHERE n.q IS NOT NULL RETURN count(*)", None,
                   [(len([i for i in mem if N[i][1].get("q") is not None]),)])
    expect_bag(run, "MATCH (n) UNWIND labels(n) AS l RETURN l, count(*)", None,
               list(Counter(l for ls, p in N.values() for l in ls).items()))
    expect_bag(run, "MATCH (n) RETURN count(n)", None, [(len(N),)])
    expect_bag(run, "MATCH (n) RETURN labels(n), count(*)", None,
               list(Counter(CList(sorted(ls)) for ls, p in N.values()).items()))
    for lab in LABELS:
        mem = [p for ls, p in N.values() if lab in ls]
        expect_aggs(run, f"MATCH (n:{lab}) RETURN n.q, count(*), min(n.p), max(n.p), count(DISTINCT n.p)", None,
                    [(g[0].get("q"), len(g), aggregate("min", [x.get("p") for x in g]),
                      aggregate("max", [x.get("p") for x in g]), aggregate("countd", [x.get("p") for x in g]))
                     for g in group_by(mem, lambda x: x.get("q"))], 1)
        expect_aggs(run, f"MATCH (n:{lab}) RETURN min(n.p), max(n.p), min(n.q), max(n.q), count(n.p)", None,
                    [(aggregate("min", [x.get("p") for x in mem]), aggregate("max", [x.get("p") for x in mem]),
                      aggregate("min", [x.get("q") for x in mem]), aggregate("max", [x.get("q") for x in mem]),
                      len([1 for x in mem if x.get("p") is not None]))], 0)
    expect_bag(run, "MATCH (n) RETURN count(*)", None, [(len(N),)])
    expect_bag(run, "MATCH (n:A:B) RETURN count(*)", None, [(len([1 for ls, p in N.values() if {'A', 'B'} <= ls]),)])
    for t in TYPES + [None]:
        live = m.live(t)
        tt = f":{t}" if t else ""
        expect_bag(run, f"MATCH ()-[r{tt}]->() RETURN count(r)", None, [(len(live),)])
        expect_bag(run, f"MATCH (a)-[r{tt}]->(b) RETURN count(*)", None, [(len(live),)])
        expect_bag(run, f"MATCH (a)-[r{tt}]-(b) RETURN count(*)", None, [(sum(1 if k[1] == k[2] else 2 for k in live),)])
    expect_bag(run, "MATCH ()-[r]->() RETURN type(r), count(*)", None,
               list(Counter(k[0] for k in m.live()).items()))
    # The hop shapes over a draw of labels and one type per step.
    for lab in r.sample(LABELS, 2):
        for t in [r.choice(TYPES)]:
            live = m.live(t)
            hops = [(k, v) for k, v in live.items() if lab in N[k[1]][0]]
            # filtered grouped count on far node property
            x = r.choice([0, 1, 1.5, 2, "a"])
            sel = [(k, v) for k, v in hops if cmp3(v.get("w"), x) == 1]
            expect_bag(run, f"MATCH (a:{lab})-[r:{t}]->(b) WHERE r.w > $x RETURN b.q, count(*)", {"x": x},
                       grouped(sel, lambda kv: N[kv[0][2]][1].get("q")))
            # whole aggregates
            ws = [v.get("w") for k, v in hops]
            bps = [N[k[2]][1].get("p") for k, v in hops]
            want = [(len(hops), len({k[1] for k, v in hops}), len({k[2] for k, v in hops}),
                     aggregate("sum", ws), aggregate("avg", ws), aggregate("min", bps), aggregate("max", bps),
                     aggregate("collect", [N[k[2]][1].get("q") for k, v in hops]), aggregate("countd", bps))]
            expect_aggs(run, f"MATCH (a:{lab})-[r:{t}]->(b) RETURN count(*), count(DISTINCT a), count(DISTINCT b), "
                        "sum(r.w), avg(r.w), min(b.p), max(b.p), collect(b.q), count(DISTINCT b.p)", None, want, 0)
            # grouped aggregates by a.q
            groups = {}
            for k, v in hops:
                groups.setdefault(key_text(N[k[1]][1].get("q")), []).append((k, v))
            want = [(N[g[0][0][1]][1].get("q"), len(g), aggregate("sum", [v.get("w") for k, v in g]),
                     aggregate("max", [N[k[2]][1].get("p") for k, v in g]),
                     aggregate("countd", [k[2] for k, v in g]))
                    for g in groups.values()]
            expect_aggs(run, f"MATCH (a:{lab})-[r:{t}]->(b) RETURN a.q, count(*), sum(r.w), max(b.p), "
                        "count(DISTINCT id(b))", None, want, 1)
            # top-k per far node (label on far)
            far = Counter(k[2] for k in live if lab in N[k[2]][0])
            full = [(i, c) for i, c in far.items()]
            lim = r.randint(1, 4)
            expect_ordered(run, f"MATCH (a)-[:{t}]->(b:{lab}) RETURN id(b) AS b, count(*) AS c "
                           f"ORDER BY c DESC, b LIMIT {lim}", None, full, [(1, True), (0, False)], lim)
            far = Counter(k[2] for k in live)
            expect_ordered(run, f"MATCH ()-[:{t}]->(b) RETURN id(b) AS b, count(*) AS c "
                           f"ORDER BY c DESC, b LIMIT {lim}", None, list(far.items()), [(1, True), (0, False)], lim)
            far = Counter(k[1] for k in live if lab in N[k[1]][0])
            expect_ordered(run, f"MATCH (a:{lab})-[:{t}]->() RETURN id(a) AS a, count(*) AS c "
                           f"ORDER BY c DESC, a LIMIT {lim}", None, list(far.items()), [(1, True), (0, False)], lim)
            lab2 = r.choice(LABELS)
            far = grouped([k for k in live if lab in N[k[1]][0]], lambda k: N[k[1]][1].get("q"))
            expect_ordered(run, f"MATCH (a:{lab})-[:{t}]->(b) RETURN a.q AS q, count(*) AS c "
                           f"ORDER BY c DESC, q LIMIT {lim}", None, far, [(1, True), (0, False)], lim)
            expect_ordered(run, f"MATCH (a:{lab})-[:{t}]->(b) RETURN a.q AS q, count(b) AS c "
                           f"ORDER BY c, q DESC LIMIT {lim}", None, far, [(1, False), (0, True)], lim)
            far = Counter(k[1] for k in live if lab in N[k[1]][0] and lab2 in N[k[2]][0])
            expect_ordered(run, f"MATCH (a:{lab})-[:{t}]->(b:{lab2}) RETURN id(a) AS a, count(*) AS c "
                           f"ORDER BY c DESC, a LIMIT {lim}", None, list(far.items()), [(1, True), (0, False)], lim)
            far = [(N[i][1].get("q"), c) for i, c in Counter(k[2] for k in live if lab in N[k[2]][0]).items()]
            expect_ordered(run, f"MATCH (a)-[:{t}]->(b:{lab}) WITH b, count(a) AS c "
                           f"RETURN b.q, c ORDER BY c DESC, b.q LIMIT {lim}", None, far, [(1, True), (0, False)], lim)
            x = r.choice([0, 1, 2, 1.5, "a", "x"])
            sel = [(k, v) for k, v in hops if cmp3(N[k[2]][1].get("p"), x) == 1]
            want = [(len(sel), len({k[1] for k, v in sel}), aggregate("sum", [v.get("w") for k, v in sel]),
                     aggregate("max", [N[k[2]][1].get("q") for k, v in sel]))]
            expect_aggs(run, f"MATCH (a:{lab})-[r:{t}]->(b) WHERE b.p > $x RETURN count(*), count(DISTINCT a), "
                        "sum(r.w), max(b.q)", {"x": x}, want, 0)
            sel = [(k, v) for k, v in hops if lab2 in N[k[2]][0] and cmp3(v.get("w"), x) in (0, 1)]
            expect_bag(run, f"MATCH (a:{lab})-[r:{t}]->(b:{lab2}) WHERE r.w >= $x RETURN a.q, count(b)", {"x": x},
                       grouped(sel, lambda kv: N[kv[0][1]][1].get("q")))
            sel = [(k, v) for k, v in live.items() if lab in N[k[2]][0]]
            groups = {}
            for k, v in sel:
                groups.setdefault(key_text(N[k[1]][1].get("q")), []).append((k, v))
            want = [(N[g[0][0][1]][1].get("q"), len(g), aggregate("min", [v.get("w") for k, v in g]),
                     aggregate("countd", [N[k[2]][1].get("q") for k, v in g]))
                    for g in groups.values()]
            expect_aggs(run, f"MATCH (a:{lab})<-[r:{t}]-(b) RETURN b.q, count(*), min(r.w), count(DISTINCT a.q)",
                        None, want, 1)
            have = {k[1] for k in live if eq3(N[k[2]][1].get("q"), 1) is True}
            memb = [i for i, (ls, p) in N.items() if lab in ls]
            expect_bag(run, f"MATCH (n:{lab}) WHERE EXISTS {{ MATCH (n)-[:{t}]->(b) WHERE b.q = 1 }} RETURN id(n)",
                       None, [(i,) for i in memb if i in have])
            have = {k[2] for k in live if cmp3(live[k].get("w"), 1) == 1}
            expect_bag(run, f"MATCH (n:{lab}) WHERE NOT EXISTS {{ MATCH (n)<-[r:{t}]-() WHERE r.w > 1 }} "
                       "RETURN count(*)", None, [(len([i for i in memb if i not in have]),)])
            far = Counter(k[2] for k in live if lab in N[k[1]][0])
            expect_bag(run, f"MATCH (a:{lab})-[:{t}]->(b) RETURN id(b), count(a)", None, list(far.items()))
            expect_bag(run, f"MATCH (a:{lab})<-[:{t}]-(b) RETURN id(b), count(*)", None,
                       list(Counter(k[1] for k in live if lab in N[k[2]][0]).items()))
            v = r.choice([0, 1, "x", 1.0])
            srcs = {k[1] for k in live if lab in N[k[1]][0] and eq3(N[k[2]][1].get("q"), v) is True}
            expect_bag(run, f"MATCH (a:{lab})-[:{t}]->(b) WHERE b.q = $v RETURN count(DISTINCT a)", {"v": v},
                       [(len(srcs),)])
            srcs = {k[2] for k in live if lab in N[k[2]][0] and cmp3(N[k[1]][1].get("p"), v) == 1}
            expect_bag(run, f"MATCH (a:{lab})<-[:{t}]-(b) WHERE b.p > $v RETURN count(DISTINCT a), count(DISTINCT a.q)",
                       {"v": v}, [(len(srcs), len({key_text(N[i][1].get("q")) for i in srcs if N[i][1].get("q") is not None}))])
            expect_bag(run, f"MATCH (a:{lab})-[r:{t}]->(b) RETURN a.q, r.w, b.p", None,
                       [(N[k[1]][1].get("q"), v.get("w"), N[k[2]][1].get("p")) for k, v in hops])
            expect_bag(run, f"MATCH (a:{lab})-[r:{t}]->(b:{lab2}) WHERE r.w < b.q RETURN id(a), r.w, b.q", None,
                       [(k[1], v.get("w"), N[k[2]][1].get("q")) for k, v in hops
                        if lab2 in N[k[2]][0] and cmp3(v.get("w"), N[k[2]][1].get("q")) == -1])
            expect_aggs(run, f"MATCH (a:{lab})-[r:{t}]->(b) WHERE a.q = b.q RETURN count(*), sum(r.w)", None,
                       [(len([1 for k, v in hops if eq3(N[k[1]][1].get("q"), N[k[2]][1].get("q")) is True]),
                         aggregate("sum", [v.get("w") for k, v in hops
                                           if eq3(N[k[1]][1].get("q"), N[k[2]][1].get("q")) is True]))], 0)
            full = [(v.get("w"), N[k[2]][1].get("q"), N[k[1]][1].get("q")) for k, v in hops]
            expect_ordered(run, f"MATCH (a:{lab})-[r:{t}]->(b) RETURN r.w, b.q, a.q ORDER BY r.w DESC, b.q LIMIT {lim}",
                           None, full, [(0, True), (1, False)], lim)
            expect_ordered(run, f"MATCH (a:{lab})-[r:{t}]->(b) WHERE r.w > 0 RETURN r.w, b.q, a.q "
                           f"ORDER BY r.w, b.q DESC SKIP 1 LIMIT {lim}",
                           None, [x for x in full if cmp3(x[0], 0) == 1], [(0, False), (1, True)], lim, skip=1)
            th = r.choice([1, 2, 3])
            outc = Counter(k[1] for k in live if lab in N[k[1]][0])
            expect_bag(run, f"MATCH (a:{lab})-[:{t}]->(b) WITH a, count(b) AS c WHERE c >= {th} RETURN id(a), c", None,
                       [(i, c) for i, c in outc.items() if c >= th])
            inc = Counter(k[2] for k in live if lab in N[k[2]][0] and lab2 in N[k[1]][0])
            expect_bag(run, f"MATCH (a:{lab2})-[:{t}]->(b:{lab}) WITH b, count(*) AS c WHERE c > {th} RETURN b.q, c", None,
                       [(N[i][1].get("q"), c) for i, c in inc.items() if c > th])
            inc = Counter(k[2] for k in live if lab in N[k[2]][0])
            expect_bag(run, f"MATCH (b:{lab})<-[:{t}]-(a) WITH b, count(a) AS c WHERE c < {th} RETURN id(b), c * 10", None,
                       [(i, c * 10) for i, c in inc.items() if c < th])
            have = {k[1] for k in live if eq3(N[k[2]][1].get("q"), N[k[1]][1].get("q")) is True}
            expect_bag(run, f"MATCH (n:{lab}) WHERE EXISTS {{ MATCH (n)-[:{t}]->(m) WHERE m.q = n.q }} RETURN id(n)",
                       None, [(i,) for i in memb if i in have])
            have = {k[2] for k, v in live.items() if cmp3(v.get("w"), N[k[2]][1].get("q")) == 1}
            expect_bag(run, f"MATCH (n:{lab}) WHERE NOT EXISTS {{ MATCH (n)<-[r:{t}]-(m) WHERE r.w > n.q }} "
                       "RETURN id(n)", None, [(i,) for i in memb if i not in have])
            # in-degree with size / COUNT
            mem = [i for i, (ls, p) in N.items() if lab in ls]
            deg = Counter(k[2] for k in live)
            expect_bag(run, f"MATCH (n:{lab}) OPTIONAL MATCH (n)<-[:{t}]-(x) RETURN id(n), count(x)", None,
                       [(i, deg[i]) for i in mem])
            # EXISTS
            lab2 = r.choice(LABELS)
            have = {k[1] for k in live if lab2 in N[k[2]][0]}
            expect_bag(run, f"MATCH (n:{lab}) WHERE EXISTS {{ (n)-[:{t}]->(:{lab2}) }} RETURN count(n)", None,
                       [(len([i for i in mem if i in have]),)])
            expect_bag(run, f"MATCH (n:{lab}) WHERE NOT EXISTS {{ (n)-[:{t}]->(:{lab2}) }} RETURN count(*)", None,
                       [(len([i for i in mem if i not in have]),)])
            # OPTIONAL MATCH
            outs = Counter(k[1] for k in live)
            expect_bag(run, f"MATCH (n:{lab}) OPTIONAL MATCH (n)-[:{t}]->(m) RETURN id(n), count(m)", None,
                       [(i, outs[i]) for i in mem])
            expect_bag(run, f"MATCH (n:{lab}) OPTIONAL MATCH (n)-[:{t}]->(m) RETURN count(*), count(m)", None,
                       [(sum(max(1, outs[i]) for i in mem), sum(outs[i] for i in mem))])
            outl = Counter(k[1] for k in live if lab2 in N[k[2]][0])
            expect_bag(run, f"MATCH (n:{lab}) OPTIONAL MATCH (n)-[:{t}]->(m:{lab2}) RETURN count(*), count(m)",
                       None, [(sum(max(1, outl[i]) for i in mem), sum(outl[i] for i in mem))])
    # correlated equality (index lookups per row)
    for lab in r.sample(LABELS, 1):
        lab2 = r.choice(LABELS)
        A_ = [(i, p) for i, (ls, p) in N.items() if lab in ls]
        B_ = [(i, p) for i, (ls, p) in N.items() if lab2 in ls]
        want = [(i, j) for i, p in A_ for j, q in B_ if eq3(q.get("p"), p.get("q")) is True]
        expect_bag(run, f"MATCH (a:{lab}) MATCH (b:{lab2}) WHERE b.p = a.q RETURN id(a), id(b)", None, want)
        expect_bag(run, f"MATCH (a:{lab}) MATCH (b:{lab2} {{q: a.p}}) RETURN count(*)", None,
                   [(len([1 for i, p in A_ for j, q in B_ if eq3(q.get("q"), p.get("p")) is True]),)])
        expect_bag(run, f"MATCH (a:{lab}) OPTIONAL MATCH (b:{lab2}) WHERE b.p = a.p RETURN id(a), count(b)", None,
                   [(i, len([1 for j, q in B_ if eq3(q.get("p"), p.get("p")) is True])) for i, p in A_])
    # LIMIT without order: any rows, each right
    for lab in LABELS:
        lim = r.randint(1, 5)
        for where, ok in (("", lambda p: True), ("WHERE n.q = 1 ", lambda p: eq3(p.get("q"), 1) is True),
                          ("WHERE n.p > 1 ", lambda p: cmp3(p.get("p"), 1) == 1)):
            text = f"MATCH (n:{lab}) {where}RETURN id(n), n.p, n.q LIMIT {lim}"
            mem = {i: p for i, (ls, p) in N.items() if lab in ls and ok(p)}
            got = run.read(text)
            if len(got) != min(lim, len(mem)) or len({g[0] for g in got}) != len(got):
                raise Mismatch(f"{text}: {got} vs {len(mem)} members")
            for g in got:
                if g[0] not in mem or canon(conv(g[1])) != canon(mem[g[0]].get("p")) or \
                        canon(conv(g[2])) != canon(mem[g[0]].get("q")):
                    raise Mismatch(f"{text}: row {g} vs {mem.get(g[0])}")
    # DISTINCT under LIMIT
    for lab in LABELS:
        lim = r.randint(1, 4)
        for text, vals in ((f"MATCH (n:{lab}) RETURN DISTINCT n.q LIMIT {lim}",
                            [p.get("q") for ls, p in N.values() if lab in ls]),
                           (f"MATCH (a:{lab})-[:R]->(b) RETURN DISTINCT b.p LIMIT {lim}",
                            [N[k[2]][1].get("p") for k in m.live("R") if lab in N[k[1]][0]]),
                           (f"MATCH (a:{lab})-[:S]->(b) WITH DISTINCT b LIMIT {lim} RETURN b.q",
                            None)):
            got = run.read(text)
            if vals is None:
                cands = {k[2] for k in m.live("S") if lab in N[k[1]][0]}
                if len(got) != min(lim, len(cands)):
                    raise Mismatch(f"{text}: {got} vs {len(cands)} distinct")
                continue
            keys = {key_text(v): v for v in vals}
            gk = [key_text(conv(g[0])) for g in got]
            if len(got) != min(lim, len(keys)) or len(set(gk)) != len(gk) or any(k not in keys for k in gk):
                raise Mismatch(f"{text}: {got} vs {list(keys.values())}")
    # ORDER BY mixed, and the lookups
    for lab in r.sample(LABELS, 2):
        mem = [(p.get("p"), p.get("q")) for i, (ls, p) in N.items() if lab in ls]
        lim = r.randint(1, 6)
        expect_ordered(run, f"MATCH (n:{lab}) RETURN n.p, n.q ORDER BY n.p DESC, n.q LIMIT {lim}", None,
                       mem, [(0, True), (1, False)], lim)
        expect_ordered(run, f"MATCH (n:{lab}) RETURN n.p, n.q ORDER BY n.p, n.q DESC LIMIT {lim}", None,
                       mem, [(0, False), (1, True)], lim)
        for key in ("p", "q"):
            expect_ordered(run, f"MATCH (n:{lab}) RETURN n.{key} ORDER BY n.{key} LIMIT {lim}", None,
                           [(p if key == "p" else q,) for p, q in mem], [(0, False)], lim)
            expect_ordered(run, f"MATCH (n:{lab}) RETURN n.{key} AS v ORDER BY v DESC LIMIT {lim}", None,
                           [(p if key == "p" else q,) for p, q in mem], [(0, True)], lim)
            expect_ordered(run, f"MATCH (n:{lab}) WHERE n.{key} > 0 RETURN n.{key} ORDER BY n.{key} LIMIT {lim}", None,
                           [(p if key == "p" else q,) for p, q in mem if cmp3(p if key == "p" else q, 0) == 1],
                           [(0, False)], lim)
            expect_ordered(run, f"MATCH (n:{lab}) RETURN n.{key} ORDER BY n.{key} SKIP 2 LIMIT {lim}", None,
                           [(p if key == "p" else q,) for p, q in mem], [(0, False)], lim, skip=2)
        expect_ordered(run, f"MATCH (n:{lab}) RETURN n.q ORDER BY n.q DESC LIMIT {lim}", None,
                       [(q,) for p, q in mem], [(0, True)], lim)
        # filters with/without index
        ids = {i: p for i, (ls, p) in N.items() if lab in ls}
        for key, vals in (("p", [0, 1, 2, 1.0, 2.5, 2.4, "a", "", True, -1.5, 5]), ("q", [0, 1, "x", 1.0, 0.5])):
            for v in r.sample(vals, 3):
                expect_bag(run, f"MATCH (n:{lab}) WHERE n.{key} = $v RETURN id(n)", {"v": v},
                           [(i,) for i, p in ids.items() if eq3(p.get(key), v) is True])
                for op, want in (("<", -1), (">", 1)):
                    expect_bag(run, f"MATCH (n:{lab}) WHERE n.{key} {op} $v RETURN id(n)", {"v": v},
                               [(i,) for i, p in ids.items() if cmp3(p.get(key), v) == want])
                expect_bag(run, f"MATCH (n:{lab}) WHERE n.{key} <= $v RETURN id(n)", {"v": v},
                           [(i,) for i, p in ids.items() if cmp3(p.get(key), v) in (-1, 0)])
                expect_bag(run, f"MATCH (n:{lab}) WHERE n.{key} >= $v AND n.{key} < 3 RETURN id(n)", {"v": v},
                           [(i,) for i, p in ids.items() if cmp3(p.get(key), v) in (1, 0)
                            and cmp3(p.get(key), 3) == -1])
            lst = r.sample(vals, 3)
            expect_bag(run, f"MATCH (n:{lab}) WHERE n.{key} IN $l RETURN id(n)", {"l": lst},
                       [(i,) for i, p in ids.items() if any(eq3(p.get(key), v) is True for v in lst)])
            lit = ", ".join(repr(v) if not isinstance(v, bool) else str(v).lower() for v in lst)
            expect_bag(run, f"MATCH (n:{lab}) WHERE n.{key} IN [{lit}] RETURN id(n)", None,
                       [(i,) for i, p in ids.items() if any(eq3(p.get(key), v) is True for v in lst)])
            expect_bag(run, f"MATCH (n:{lab} {{{key}: $v}}) RETURN count(*)", {"v": lst[0]},
                       [(len([i for i, p in ids.items() if eq3(p.get(key), lst[0]) is True]),)])
            expect_bag(run, f"MATCH (n:{lab}) WHERE n.{key} STARTS WITH 'a' RETURN id(n)", None,
                       [(i,) for i, p in ids.items() if isinstance(p.get(key), str) and p[key].startswith("a")])
    # 2-hop chains with selective end
    for lab in LABELS:
        v = r.choice([0, 1, 2, "a", 1.0])
        lr, ls_ = m.live("R"), m.live("S")
        outs_s, outs_r = {}, {}
        for (_, x, y) in ls_:
            outs_s.setdefault(x, []).append(("S", x, y))
        for (_, x, y) in lr:
            outs_r.setdefault(x, []).append(("R", x, y))
        want = [(N[a][1].get("q"),) for (_, a, b) in lr for (_, b2, c2) in outs_s.get(b, ())
                if b2 == b and lab in N[c2][0] and eq3(N[c2][1].get("p"), v) is True]
        expect_bag(run, f"MATCH (a)-[:R]->(b)-[:S]->(c:{lab}) WHERE c.p = $v RETURN a.q, count(*)", {"v": v},
                   grouped_keys(want))
        lab2 = r.choice(LABELS)
        want = [1 for (_, a, b) in lr for (_, b2, c2) in outs_s.get(b, ())
                if b2 == b and lab in N[c2][0] and lab2 in N[a][0] and eq3(N[c2][1].get("p"), v) is True]
        expect_bag(run, f"MATCH (c:{lab})<-[:S]-(b)<-[:R]-(a:{lab2}) WHERE c.p = $v RETURN count(*)", {"v": v},
                   [(len(want),)])
        want = [1 for (_, a, b) in lr for (_, b2, c2) in outs_r.get(b, ())
                if b2 == b and (a, b) != (b2, c2) and lab in N[c2][0] and eq3(N[c2][1].get("q"), v) is True]
        expect_bag(run, f"MATCH (a)-[:R]->()-[:R]->(c:{lab} {{q: $v}}) RETURN count(*)", {"v": v},
                   [(len(want),)])
    # shortest paths
    ids = [i for i in run.pool if i in N]
    for _ in range(2):
        if len(ids) < 2:
            break
        a, b = r.sample(ids, 2)
        for types, tt in ((["R"], ":R"), (["R", "S"], ":R|S"), (["S"], ":S")):
            for directed in (True, False):
                d = bfs(m, a, b, types, directed, 5)
                arrow = "->" if directed else "-"
                expect_bag(run, f"MATCH p = shortestPath((a)-[{tt}*..5]{arrow}(b)) WHERE id(a) = $a AND id(b) = $b "
                           "RETURN length(p)", {"a": a, "b": b}, [] if d is None else [(d,)])


def grouped(sel, keyf):
    groups = {}
    for kv in sel:
        k = keyf(kv)
        kt = key_text(k)
        if kt not in groups:
            groups[kt] = [k, 0]
        groups[kt][1] += 1
    return [tuple(v) for v in groups.values()]


def group_by(items, keyf):
    groups = {}
    for x in items:
        groups.setdefault(key_text(keyf(x)), []).append(x)
    return list(groups.values())


def grouped_keys(rows):
    groups = {}
    for (k,) in rows:
        kt = key_text(k)
        if kt not in groups:
            groups[kt] = [k, 0]
        groups[kt][1] += 1
    return [tuple(v) for v in groups.values()]


def run_seed(seed, steps, path, use_executor):
    """None, or the failure with the step and the statements that led there."""
    r = random.Random(seed)
    log = []
    run = Run(path, log)
    names = list(EXECUTORS)
    for step in range(steps):
        op = run.apply(r)
        qs = r.getrandbits(32)
        after_storage = op[0] in ("flush", "compact", "reopen", "index")
        for ex in names if after_storage else [names[step % len(names)]]:
            use_executor(ex)
            try:
                battery(run, random.Random(qs))
            except Mismatch as err:
                return f"seed {seed} step {step} {op} on {ex}: {err}\nlast writes: {log[-8:]}"
    return None


@pytest.mark.parametrize("seed", range(5))
def test_fast_paths_agree_with_the_model_as_the_store_changes(monkeypatch, tmp_path, seed):
    failure = run_seed(seed, 32, tmp_path, lambda ex: set_executor(monkeypatch, ex))
    assert failure is None, failure


if __name__ == "__main__":
    import os
    import tempfile

    def use(ex):
        for var in ("KORVEL_FACTORIZE", "KORVEL_WCOJ"):
            os.environ.pop(var, None)
        os.environ.update(EXECUTORS[ex])

    first, count = int(sys.argv[1]), int(sys.argv[2])
    steps = int(sys.argv[3]) if len(sys.argv) > 3 else 40
    for s in range(first, first + count):
        with tempfile.TemporaryDirectory() as d:
            print(run_seed(s, steps, d, use) or f"seed {s} ok", flush=True)
