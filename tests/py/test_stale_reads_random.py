"""A file:// store driven through random writes (Cypher and the client's
methods, relabels, deletes, whole-node upserts, batches), flushes,
compactions, index builds and reopens, with a small label M beside a large
label P: after every step, label scans, index lookups, MERGE, id lookups,
expansions, degrees and EXISTS on the executors in turn, and the client's
reads, equal what a model of the writes gives. Reads repeat between changes,
so caches are warm when a change lands."""
import random
import shutil
import uuid
from collections import Counter

import pytest

import korvel
from cypher_table import EXECUTORS, set_executor

LABELS = ["A", "B", "C", "M", "P"]
TYPES = ["R", "S"]


def uid(rng):
    return str(uuid.UUID(int=rng.getrandbits(128)))


class Model:
    def __init__(self):
        self.nodes = {}   # id -> (frozenset labels, dict props)
        self.edges = {}   # (type, src, dst) -> props

    def live_edges(self, t=None):
        return {k: v for k, v in self.edges.items()
                if (t is None or k[0] == t) and k[1] in self.nodes and k[2] in self.nodes}


# Each step's kind by its cumulative share of draws, and the arguments it
# draws.
STEPS = [
    (0.06, lambda rng: ("fill", rng.randint(100, 300), rng.getrandbits(32))),
    (0.14, lambda rng: ("upsert", rng.getrandbits(32))),
    (0.20, lambda rng: ("create", rng.getrandbits(32))),
    (0.25, lambda rng: ("merge", rng.randint(0, 4))),
    (0.35, lambda rng: ("set", rng.getrandbits(32))),
    (0.40, lambda rng: ("remove_prop", rng.getrandbits(32))),
    (0.50, lambda rng: ("relabel", rng.getrandbits(32))),
    (0.54, lambda rng: ("delete", rng.getrandbits(32))),
    (0.57, lambda rng: ("tombstone", rng.getrandbits(32))),
    (0.66, lambda rng: ("edge", rng.getrandbits(32))),
    (0.71, lambda rng: ("del_edge", rng.getrandbits(32))),
    (0.76, lambda rng: ("api_edge", rng.getrandbits(32))),
    (0.86, lambda rng: ("flush",)),
    (0.92, lambda rng: ("compact",)),
    (0.96, lambda rng: ("reopen",)),
    (0.97, lambda rng: ("index",)),
    (1.00, lambda rng: ("bulk", rng.getrandbits(32))),
]


def gen_ops(rng, n):
    """A list of abstract steps; ids picked from a pool that grows."""
    ops = []
    for _ in range(n):
        r = rng.random()
        ops.append(next(step for share, step in STEPS if r < share)(rng))
        if rng.random() < 0.15:
            ops.append(("wret", rng.getrandbits(32)))
        if rng.random() < 0.1:
            ops.append(("batch", rng.getrandbits(32)))
        if rng.random() < 0.2:
            ops.append(("wread", rng.getrandbits(32)))
    return ops


def props_for(r, labels):
    p = {}
    if r.random() < 0.8:
        p["i"] = r.choice([0, 1, 2, 3, 4, 5, None, "x"])
    if r.random() < 0.7:
        p["k"] = r.choice([0, 1, 2, 3, None])
    if r.random() < 0.3:
        p["s"] = r.choice(["a", "b", "c"])
    return p


class Run:
    def __init__(self, path, monkeypatch):
        self.mp = monkeypatch
        self.uri = f"file://{path}?ns=x"
        self.c = korvel.Client(self.uri)
        self.m = Model()
        self.pool = []
        self.indexed = False
        self.fill = []

    def pick(self, r):
        if not self.pool or r.random() < 0.1:
            return None
        if self.fill and r.random() < 0.25:
            return r.choice(self.fill)
        return r.choice(self.pool)

    def apply(self, op):
        c, m = self.c, self.m
        kind = op[0]
        r = random.Random(op[-1]) if len(op) > 1 else None
        if kind == "fill":
            for _ in range(op[1]):
                n = uid(r)
                props = {"i": r.randint(0, 9)}
                c.upsert_node("P", n, props)
                m.nodes[n] = (frozenset(["P"]), props)
                if r.random() < 0.05:
                    self.fill.append(n)
            c.commit()
        elif kind == "upsert":
            n = self.pick(r) or uid(r)
            labels = sorted(set(r.sample(LABELS, r.randint(1, 3))))
            props = props_for(r, labels)
            c.upsert_node_with_labels(labels, n, props)
            c.commit()
            m.nodes[n] = (frozenset(labels), props)
            if n not in self.pool:
                self.pool.append(n)
        elif kind == "create":
            labels = sorted(set(r.sample(LABELS, r.randint(1, 3))))
            props = {k: v for k, v in props_for(r, labels).items()}
            lab = ":".join(labels)
            made = c.cypher(f"CREATE (n:{lab} $p) RETURN id(n) AS id", {"p": props}).rows()
            n = made[0]["id"]
            m.nodes[n] = (frozenset(labels), props)
            self.pool.append(n)
        elif kind == "merge":
            k = op[1]
            merged = c.cypher("MERGE (m:M {k: $k}) RETURN id(m) AS id", {"k": k}).rows()
            want = sorted(i for i, (ls, p) in m.nodes.items() if "M" in ls and p.get("k") == k
                          and not isinstance(p.get("k"), bool))
            got = sorted(x["id"] for x in merged)
            if want:
                assert got == want, ("merge", k, got, want)
            else:
                assert len(got) == 1, ("merge new", got)
                m.nodes[got[0]] = (frozenset(["M"]), {"k": k})
                self.pool.append(got[0])
        elif kind == "set":
            n = self.pick(r)
            if n is None:
                return
            key = r.choice(["i", "k", "s"])
            val = r.choice([0, 1, 2, 3, 4, None] + ([] if key == "k" else ["y"]))
            c.cypher(f"MATCH (n) WHERE id(n) = $id SET n.{key} = $v", {"id": n, "v": val})
            if n in m.nodes:
                m.nodes[n][1][key] = val
        elif kind == "remove_prop":
            n = self.pick(r)
            if n is None:
                return
            key = r.choice(["i", "k", "s"])
            c.cypher(f"MATCH (n) WHERE id(n) = $id REMOVE n.{key}", {"id": n})
            if n in m.nodes:
                m.nodes[n][1].pop(key, None)
        elif kind == "relabel":
            n = self.pick(r)
            if n is None:
                return
            lab = r.choice(LABELS)
            if r.random() < 0.5:
                c.cypher(f"MATCH (n) WHERE id(n) = $id SET n:{lab}", {"id": n})
                if n in m.nodes:
                    ls, p = m.nodes[n]
                    m.nodes[n] = (ls | {lab}, p)
            else:
                c.cypher(f"MATCH (n) WHERE id(n) = $id REMOVE n:{lab}", {"id": n})
                if n in m.nodes:
                    ls, p = m.nodes[n]
                    if ls - {lab}:
                        m.nodes[n] = (ls - {lab}, p)
                    else:
                        # Removing the last label: whatever korvel does, learn it.
                        got = c.cypher("MATCH (n) WHERE id(n) = $id RETURN labels(n) AS l", {"id": n}).rows()
                        if got:
                            m.nodes[n] = (frozenset(got[0]["l"]), p)
                        else:
                            del m.nodes[n]
        elif kind == "delete":
            n = self.pick(r)
            if n is None:
                return
            if r.random() < 0.5:
                c.cypher("MATCH (n) WHERE id(n) = $id DETACH DELETE n", {"id": n})
                if n in m.nodes:
                    for k in list(m.edges):
                        if n in (k[1], k[2]):
                            del m.edges[k]
                    del m.nodes[n]
            else:
                c.cypher("MATCH (n) WHERE id(n) = $id DELETE n", {"id": n})
                m.nodes.pop(n, None)
        elif kind == "tombstone":
            n = self.pick(r)
            if n is None:
                return
            c.tombstone_node(r.choice(LABELS), n)
            c.commit()
            m.nodes.pop(n, None)
        elif kind == "edge":
            a, b = self.pick(r), self.pick(r)
            if a is None or b is None:
                return
            t = r.choice(TYPES)
            w = r.randint(0, 9)
            c.cypher(f"MATCH (a), (b) WHERE id(a) = $a AND id(b) = $b CREATE (a)-[:{t} {{w: $w}}]->(b)",
                     {"a": a, "b": b, "w": w})
            if a in m.nodes and b in m.nodes:
                m.edges[(t, a, b)] = {"w": w}
        elif kind == "del_edge":
            a = self.pick(r)
            if a is None:
                return
            t = r.choice(TYPES)
            c.cypher(f"MATCH (a)-[r:{t}]->(b) WHERE id(a) = $a DELETE r", {"a": a})
            if a in m.nodes:
                for k in list(m.edges):
                    if k[0] == t and k[1] == a and k[2] in m.nodes:
                        del m.edges[k]
        elif kind == "api_edge":
            a, b = self.pick(r), self.pick(r)
            if a is None or b is None:
                return
            t = r.choice(TYPES)
            if r.random() < 0.6:
                w = r.randint(0, 9)
                c.upsert_edge(t, a, b, {"w": w})
                m.edges[(t, a, b)] = {"w": w}
            else:
                c.tombstone_edge(t, a, b)
                m.edges.pop((t, a, b), None)
            c.commit()
        elif kind == "bulk":
            # Writes over many rows of a label, then their returned rows.
            lab = r.choice(["M", "C", "A"])
            k = r.choice([0, 1, 2, 3])
            if r.random() < 0.5:
                got = rows(c, f"MATCH (n:{lab}) WHERE n.k = $k REMOVE n:{lab} SET n:B, n.k = $k + 1 "
                              "RETURN id(n), labels(n), n.k", {"k": k})
                want = []
                for i, (ls, p) in list(m.nodes.items()):
                    if lab in ls and num(p.get("k")) and p["k"] == k:
                        m.nodes[i] = ((ls - {lab}) | {"B"}, p)
                        p["k"] = k + 1
                        want.append((i, sorted(m.nodes[i][0]), k + 1))
            else:
                got = rows(c, f"MATCH (n:{lab}) SET n.k = coalesce(n.k, 0) + 1 RETURN id(n), n.k, keys(n)")
                want = []
                for i, (ls, p) in m.nodes.items():
                    if lab in ls:
                        p["k"] = (p["k"] if num(p.get("k")) else 0) + 1
                        want.append((i, p["k"], sorted(p)))
            same(got, want, ("bulk", lab, k))
        elif kind == "wret":
            # A write statement's own returned rows after other changes.
            n = self.pick(r)
            if n is None or n not in m.nodes:
                return
            lab = r.choice(LABELS)
            got = rows(c, f"MATCH (n) WHERE id(n) = $id SET n:{lab}, n.s = 'w' WITH n "
                          "OPTIONAL MATCH (n)-[e:R]->(x) RETURN labels(n), properties(n), count(x)", {"id": n})
            ls, p = m.nodes[n]
            p["s"] = "w"
            m.nodes[n] = (ls | {lab}, p)
            deg = sum(1 for k in m.live_edges("R") if k[1] == n)
            same(got, [(sorted(ls | {lab}), p, deg)], ("wret", n))
        elif kind == "batch":
            # Several versions of a few nodes in one commit.
            staged = {}
            for _ in range(r.randint(2, 6)):
                n = self.pick(r) or uid(r)
                if r.random() < 0.3:
                    c.tombstone_node(r.choice(LABELS), n)
                    staged[n] = None
                else:
                    labels = sorted(set(r.sample(LABELS, r.randint(1, 3))))
                    props = props_for(r, labels)
                    c.upsert_node_with_labels(labels, n, props)
                    staged[n] = (frozenset(labels), props)
                if n not in self.pool:
                    self.pool.append(n)
            if r.random() < 0.5:
                c.commit()
            else:
                # A Cypher write commits what was staged before it.
                c.cypher("MATCH (n:C) WHERE n.k = -1 SET n.k = -2")
            for n, v in staged.items():
                if v is None:
                    m.nodes.pop(n, None)
                else:
                    m.nodes[n] = v
        elif kind == "wread":
            # Reads later in a write statement, after its writes.
            n = self.pick(r)
            if n is None:
                return
            shape = r.randint(0, 4)
            k = r.randint(0, 3)
            live = n in m.nodes
            if shape == 0:
                got = rows(c, "MATCH (n) WHERE id(n) = $id SET n:M, n.k = $k WITH count(*) AS c "
                              "MATCH (m:M {k: $k}) RETURN count(m)", {"id": n, "k": k})
                if live:
                    ls, p = m.nodes[n]
                    p["k"] = k
                    m.nodes[n] = (ls | {"M"}, p)
                want = sum(1 for ls, p in m.nodes.values() if "M" in ls and num(p.get("k")) and p["k"] == k)
            elif shape == 1:
                got = rows(c, "MATCH (n) WHERE id(n) = $id REMOVE n:M WITH count(*) AS c "
                              "MATCH (m:M) RETURN count(m), sum(m.k)", {"id": n})
                if live:
                    ls, p = m.nodes[n]
                    m.nodes[n] = (ls - {"M"}, p)
                mem = [p for ls, p in m.nodes.values() if "M" in ls]
                want = (len(mem), sum(p["k"] for p in mem if num(p.get("k"))))
            elif shape == 2:
                got = rows(c, "MATCH (n) WHERE id(n) = $id DETACH DELETE n WITH count(*) AS c "
                              "MATCH (a)-[:R]->(b) RETURN count(*)", {"id": n})
                if live:
                    for key in list(m.edges):
                        if n in (key[1], key[2]):
                            del m.edges[key]
                    del m.nodes[n]
                want = len(m.live_edges("R"))
            elif shape == 3:
                got = rows(c, "MATCH (n) WHERE id(n) = $id SET n.i = $k WITH count(*) AS c "
                              "MATCH (p:P) WHERE p.i >= 1 AND p.i < 3 RETURN count(p)", {"id": n, "k": k})
                if live:
                    m.nodes[n][1]["i"] = k
                want = sum(1 for ls, p in m.nodes.values() if "P" in ls and num(p.get("i")) and 1 <= p["i"] < 3)
            else:
                got = rows(c, "MATCH (n) WHERE id(n) = $id SET n:P REMOVE n:A WITH count(*) AS c "
                              "MATCH (p:P)<-[:R]-(q:A) RETURN count(*)", {"id": n})
                if live:
                    ls, p = m.nodes[n]
                    if ls - {"A"} | {"P"}:
                        m.nodes[n] = ((ls - {"A"}) | {"P"}, p)
                want = sum(1 for key in m.live_edges("R") if "P" in m.nodes[key[2]][0] and "A" in m.nodes[key[1]][0])
            want = want if isinstance(want, tuple) else (want,)
            same(got, [want], ("wread", shape, n, live))
        elif kind == "flush":
            c.flush()
        elif kind == "compact":
            c.compact()
        elif kind == "reopen":
            self.c = None
            del c
            self.c = korvel.Client(self.uri)
        elif kind == "index":
            if not self.indexed:
                self.c.cypher("CREATE INDEX FOR (n:P) ON (n.i)")
                self.c.cypher("CREATE INDEX FOR (n:M) ON (n.k)")
                self.indexed = True

    def check(self, r, tag=""):
        # One executor per step, in turn: each meets every kind of change.
        self.turn = getattr(self, "turn", 0) + 1
        ex = list(EXECUTORS)[self.turn % len(EXECUTORS)]
        set_executor(self.mp, ex)
        check_cypher(self.c, self.m, r, (tag, ex))
        check_api(self.c, self.m, r, self.pool, tag)


def rows(c, q, p=None):
    res = c.cypher(q, p or {})
    return [tuple(x[col] for col in res.columns) for x in res.rows()]


# The plain values, by their exact type, settled before the containers are
# looked for: half of a step's time is spent comparing its answers.
_PLAIN = {t: t.__name__ for t in (str, int, float, bool, type(None))}


def canon(v):
    name = _PLAIN.get(type(v))
    if name is not None:
        return (name, v)
    if isinstance(v, dict):
        return tuple(sorted([(k, canon(x)) for k, x in v.items()]))
    if isinstance(v, (list, tuple)):
        return tuple([canon(x) for x in v])
    return (type(v).__name__, v)


def same(got, want, what):
    g = Counter(repr(canon(x)) for x in got)
    w = Counter(repr(canon(x)) for x in want)
    if g != w:
        raise AssertionError(f"{what}\n  extra {list((g - w).items())[:6]}\n  missing {list((w - g).items())[:6]}")


def num(v):
    return isinstance(v, int) and not isinstance(v, bool)


def check_cypher(c, m, r, tag):
    nodes = m.nodes
    same(rows(c, "MATCH (n) RETURN id(n), labels(n), properties(n)"),
         [(i, sorted(ls), p) for i, (ls, p) in nodes.items()], (tag, "all"))
    same(rows(c, "MATCH (n) RETURN count(*)"), [(len(nodes),)], (tag, "count all"))
    for lab in LABELS:
        mem = {i: p for i, (ls, p) in nodes.items() if lab in ls}
        same(rows(c, f"MATCH (n:{lab}) RETURN id(n)"), [(i,) for i in mem], (tag, lab, "ids"))
        same(rows(c, f"MATCH (n:{lab}) RETURN count(n)"), [(len(mem),)], (tag, lab, "count"))
        same(rows(c, f"MATCH (n:{lab}) RETURN id(n), n.k, n.i"),
             [(i, p.get("k"), p.get("i")) for i, p in mem.items()], (tag, lab, "proj"))
        same(rows(c, f"MATCH (n:{lab}) RETURN keys(n), n.s"),
             [(sorted(p), p.get("s")) for p in mem.values()], (tag, lab, "keys"))
        ks = [p["k"] for p in mem.values() if num(p.get("k"))]
        same(rows(c, f"MATCH (n:{lab}) RETURN sum(n.k)"), [(sum(ks),)], (tag, lab, "sum"))
    for v in [0, 1, 2, 3, 4, 5, 9, "x"]:
        want = [(i,) for i, (ls, p) in nodes.items() if "P" in ls and "i" in p and p["i"] == v
                and type(p["i"]) is type(v)]
        same(rows(c, "MATCH (p:P) WHERE p.i = $v RETURN id(p)", {"v": v}), want, (tag, "P.i =", v))
        want = [(i,) for i, (ls, p) in nodes.items() if "M" in ls and "k" in p and p["k"] == v
                and type(p["k"]) is type(v)]
        same(rows(c, "MATCH (m:M {k: $v}) RETURN id(m)", {"v": v}), want, (tag, "M.k =", v))
    for lo, hi in [(0, 3), (2, 5), (1, 10), (4, 5)]:
        want = [(i,) for i, (ls, p) in nodes.items() if "P" in ls and num(p.get("i")) and lo <= p["i"] < hi]
        same(rows(c, "MATCH (p:P) WHERE p.i >= $lo AND p.i < $hi RETURN id(p)", {"lo": lo, "hi": hi}),
             want, (tag, "P.i range", lo, hi))
        want = [(i,) for i, (ls, p) in nodes.items() if "M" in ls and num(p.get("k")) and lo <= p["k"] < hi]
        same(rows(c, "MATCH (m:M) WHERE m.k >= $lo AND m.k < $hi RETURN id(m)", {"lo": lo, "hi": hi}),
             want, (tag, "M.k range", lo, hi))
    for t in TYPES:
        live = m.live_edges(t)
        same(rows(c, f"MATCH (a)-[r:{t}]->(b) RETURN id(a), id(b), r.w"),
             [(k[1], k[2], v.get("w")) for k, v in live.items()], (tag, t, "1hop"))
        same(rows(c, f"MATCH (b)<-[r:{t}]-(a) RETURN id(a), id(b), r.w"),
             [(k[1], k[2], v.get("w")) for k, v in live.items()], (tag, t, "1hop in"))
        same(rows(c, f"MATCH (a:M)-[:{t}]->(b) RETURN id(a), count(b)"),
             list(Counter(k[1] for k in live if "M" in nodes[k[1]][0]).items()), (tag, t, "deg M out"))
        deg = Counter()
        for k in live:
            if "P" in nodes[k[2]][0]:
                deg[(k[2], nodes[k[2]][1].get("i"))] += 1
        same(rows(c, f"MATCH (p:P)<-[:{t}]-(q) RETURN id(p), p.i, count(q)"),
             [(a, b, n) for (a, b), n in deg.items()], (tag, t, "deg P in"))
        same(rows(c, f"MATCH (n:A) WHERE EXISTS {{ (n)-[:{t}]->(:M) }} RETURN id(n)"),
             [(i,) for i in {k[1] for k in live if "A" in nodes[k[1]][0] and "M" in nodes[k[2]][0]}],
             (tag, t, "exists"))
    lr, ls_ = m.live_edges("R"), m.live_edges("S")
    want = [(a, c2) for (_, a, b) in lr for (_, b2, c2) in ls_ if b2 == b]
    same(rows(c, "MATCH (a)-[:R]->(b)-[:S]->(x) RETURN id(a), id(x)"), want, (tag, "2hop"))
    want = [(a, c2) for (_, a, b) in lr for (_, b2, c2) in ls_ if b2 == b and "M" in nodes[b][0]]
    same(rows(c, "MATCH (x)<-[:S]-(b:M)<-[:R]-(a) RETURN id(a), id(x)"), want, (tag, "2hop M in"))
    for n in [k for k in nodes if "P" not in nodes[k][0] or len(nodes[k][0]) > 1][:20]:
        ls, p = nodes[n]
        same(rows(c, "MATCH (n) WHERE id(n) = $id RETURN labels(n), properties(n)", {"id": n}),
             [(sorted(ls), p)], (tag, "id", n))


def check_api(c, m, r, pool, tag):
    nodes = m.nodes
    for lab in LABELS:
        got = [(x["id"], sorted(x["labels"]), x["properties"]) for x in c.scan_label(lab)]
        same(got, [(i, sorted(ls), p) for i, (ls, p) in nodes.items() if lab in ls], (tag, "scan_label", lab))
    for n in pool:
        for lab in LABELS:
            got = c.lookup_node(lab, n)
            if n in nodes and lab in nodes[n][0]:
                assert got is not None and got["properties"] == nodes[n][1] \
                    and sorted(got["labels"]) == sorted(nodes[n][0]), (tag, "lookup", lab, n, got, nodes[n])
            else:
                assert got is None, (tag, "lookup gone", lab, n, got)
        for t in TYPES:
            got = [(e["src"], e["dst"], e["properties"]) for e in c.out_edges(t, n)]
            same(got, [(k[1], k[2], v) for k, v in m.edges.items() if k[0] == t and k[1] == n],
                 (tag, "out_edges", t, n))
            got = [(e["src"], e["dst"], e["properties"]) for e in c.in_edges(t, n)]
            same(got, [(k[1], k[2], v) for k, v in m.edges.items() if k[0] == t and k[2] == n],
                 (tag, "in_edges", t, n))


@pytest.mark.parametrize("seed", range(4))
def test_reads_equal_the_model_as_the_store_changes(monkeypatch, tmp_path, seed):
    rng = random.Random(seed)
    store = Run(tmp_path, monkeypatch)
    for step, op in enumerate(gen_ops(rng, 60)):
        store.apply(op)
        store.check(rng, (step, op))


def test_a_namespace_made_again_in_place_reads_its_own_nodes(tmp_path):
    # Each client counts its generations from the catalog version it opened:
    # a second store at the same place repeats the first one's numbers.
    node = "0a1b2c3d-0000-4000-8000-000000000001"
    for v in (1, 2):
        store = tmp_path / "again"
        if store.exists():
            shutil.rmtree(store)
        store.mkdir()
        c = korvel.Client(f"file://{store}?ns=x")
        c.upsert_node("P", node, {"v": v})
        c.commit()
        assert c.lookup_node("P", node)["properties"] == {"v": v}
        assert c.cypher("MATCH (n) WHERE id(n) = $id RETURN n.v AS v", {"id": node}).rows() == [{"v": v}]
        del c
