"""Randomised differential test of aggregates, DISTINCT and ORDER BY over
stored property values of mixed kinds: integers (at the edges of 64 bits
too), floats (NaN, -0.0, infinities), texts beyond ASCII, booleans, null
and missing, vectors, lists, maps, dates, date-times and bytes, on nodes of
one or two labels with edges between them. The store is written through the
client, flushed, partly rewritten, tombstoned and compacted, and partly left
in the memtable, with more writes between the reads; a range index, a text
index or a unique constraint sometimes declares a property's column. Queries
fold count, count(DISTINCT), sum, avg, min, max, collect and
collect(DISTINCT) over a label, under a filter, grouped by a property or by
labels, and over one or two hops or an OPTIONAL MATCH (the folds over far
nodes, the grouped counts per source), take DISTINCT rows with and without
LIMIT, and order mixed kinds with nulls both ways with SKIP and LIMIT (the
top-n shortcuts).
Each runs on every executor against a small model of the dialect's rules:
unordered answers compare as multisets, rows that tie under ORDER BY as
groups, float sums within rounding, and a value the rules leave to row
order (min of 1 and 1.0) as any of its candidates.

Run `python test_cypher_aggregate_random.py FIRST COUNT [NODES [QUERIES]]`
to try more seeds."""

import datetime
import math
import os
import random
import struct
import sys
from collections import Counter
from functools import cmp_to_key

import pytest

from cypher_table import EXECUTORS, set_executor
from korvel import Client

I64_MAX = 2**63 - 1
I64_MIN = -(2**63)


class Vec(tuple):
    """A stored float32 vector (a Python list property)."""


class CList(tuple):
    """A list written through Cypher."""


class CMap(tuple):
    """A map written through Cypher: its (key, value) pairs in key order."""


INTS = [0, 1, -1, 2, 7, -7, 42, 2**53 + 1, 2**62, I64_MAX, I64_MIN, I64_MIN + 1, 10**18]
FLOATS = [0.0, -0.0, 0.5, 1.0, -2.5, 7.0, 3.25, math.nan, math.inf, -math.inf, 1e300, -1e300, 1e19]
TEXTS = ["", "a", "B", "aa", "é", "😀", "a b", "Z", "ab", "1", "\x00a"]
VECS = [Vec((1.0, 0.5)), Vec((0.25,)), Vec((-2.0, 8.0, 0.0)), Vec((-2.0, 8.0, -0.0)), Vec((0.0,)), Vec((-0.0,))]
CLISTS = [CList(("a", 1)), CList((1, 2.5)), CList(()), CList((True,)), CList((None, -0.0)), CList((None, 0.0)),
          CList((CList((1,)), "x")), CList((math.nan,))]
DATES = [datetime.date(2024, 1, 2), datetime.date(1969, 12, 31),
         datetime.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=datetime.timezone.utc)]
MAPS = [CMap((("a", 1),)), CMap((("a", "x"), ("b", 2.5))), CMap(())]
BYTES = [b"\x00\x01", b"z"]
GROUPS = ["x", "y", 1, 1.0, True, -0.0, 0.0, None, CList(("x",))]
SUMS_SMALL = [0, 1, -3, 5, 12, 0.5, -0.0, 2.25]
SUMS_EDGE = [I64_MAX, I64_MIN, 2**62, math.nan, math.inf, -math.inf]


def uid(k):
    return f"00000000-0000-4000-8000-{k:012x}"


# ---------------------------------------------------------------- the rules

def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def kind_rank(v):
    if isinstance(v, str):
        return 0
    if isinstance(v, bool):
        return 1
    if is_num(v):
        return 2
    # The other kinds each in a place of their own, after the numbers.
    return {CList: 8, CMap: 9, datetime.date: 12, datetime.datetime: 13, bytes: 14, Vec: 15}[type(v)]


def total_cmp(a, b):
    """-1, 0, 1, or None for a pair without an order."""
    if isinstance(a, bool) or isinstance(b, bool):
        if isinstance(a, bool) and isinstance(b, bool):
            return (a > b) - (a < b)
        return None
    if is_num(a) and is_num(b):
        if isinstance(a, int) and isinstance(b, int):
            return (a > b) - (a < b)
        x, y = float(a), float(b)
        if math.isnan(x) or math.isnan(y):
            return None
        return (x > y) - (x < y)
    if isinstance(a, str) and isinstance(b, str):
        x, y = a.encode(), b.encode()
        return (x > y) - (x < y)
    if type(a) is type(b) and type(a) in (datetime.date, datetime.datetime):
        return (a > b) - (a < b)
    return None


def order_cmp(a, b):
    """The order of ORDER BY, min and max over non-null values; 0 also for
    pairs of one kind that have no order (lists). An integer beside a float
    orders by exact value, as Python compares them."""
    if is_num(a) and is_num(b) and type(a) is not type(b) and not (math.isnan(a) or math.isnan(b)):
        return (a > b) - (a < b)
    c = total_cmp(a, b)
    if c is not None:
        return c
    ra, rb = kind_rank(a), kind_rank(b)
    if ra != rb:
        return -1 if ra < rb else 1
    if ra == 2:
        an, bn = math.isnan(a), math.isnan(b)
        return (an > bn) - (an < bn)
    return 0


def sort_cmp(a, b, desc):
    """One ORDER BY item: nulls after everything ascending, first descending."""
    if a is None or b is None:
        c = (a is None) - (b is None)
    else:
        c = order_cmp(a, b)
    return -c if desc else c


def key_text(v):
    """The key under which values group and count as distinct."""
    if v is None:
        return b"Z;"
    if isinstance(v, bool):
        return b"B1" if v else b"B0"
    if isinstance(v, int):
        return b"I%d;" % v
    if isinstance(v, float):
        if v == 0:
            v = 0.0
        return b"F" + struct.pack(">d", v).hex().encode() + b";"
    if isinstance(v, str):
        raw = v.encode()
        return b"S%d:" % len(raw) + raw
    if isinstance(v, Vec):
        # -0.0 keys as 0.0 in a vector too: the two are equal.
        return b"V%d:" % len(v) + b"".join(struct.pack(">f", x + 0.0).hex().encode() for x in v)
    if isinstance(v, CList):
        return b"L%d:" % len(v) + b"".join(key_text(x) for x in v)
    if isinstance(v, CMap):
        return b"M%d:" % len(v) + b"".join(b"%d=" % len(k.encode()) + k.encode() + key_text(x) for k, x in v)
    if isinstance(v, datetime.datetime):
        epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
        return b"T%d;" % ((v - epoch) // datetime.timedelta(microseconds=1))
    if isinstance(v, datetime.date):
        return b"D%d;" % (v - datetime.date(1970, 1, 1)).days
    if isinstance(v, bytes):
        return b"Y%d:" % len(v) + v.hex().encode()
    if type(v) is tuple:  # a relationship by its ends
        return b"R%d>%d;" % v
    raise TypeError(v)


def canon(v, zero=True):
    """A hashable form of a value, as the client returns it or as the model
    holds it. `zero=False` merges -0.0 into 0.0 (they share a key)."""
    if v is None:
        return ("N",)
    if isinstance(v, bool):
        return ("B", v)
    if isinstance(v, int):
        return ("I", v)
    if isinstance(v, float):
        if math.isnan(v):
            return ("F", "nan")
        if v == 0 and not zero:
            return ("F", "0.0")
        return ("F", repr(v))
    if isinstance(v, CMap):
        v = dict(v)
    if isinstance(v, dict):
        return ("M", tuple(sorted((k, canon(x, zero)) for k, x in v.items())))
    if isinstance(v, (list, tuple)):
        return ("L", tuple(canon(x, zero) for x in v))
    if isinstance(v, datetime.datetime):
        return ("T", v.isoformat())
    if isinstance(v, datetime.date):
        return ("D", v.isoformat())
    if isinstance(v, bytes):
        return ("Y", v)
    if isinstance(v, str):
        return ("S", v)
    raise TypeError(v)


class AggError(Exception):
    pass


def agg_sum(values):
    vs = [v for v in values if v is not None]
    for v in vs:
        if not is_num(v):
            raise AggError("sum/avg requires numeric values")
    if all(isinstance(v, int) for v in vs):
        total = sum(vs)
        if not I64_MIN <= total <= I64_MAX:
            raise AggError("integer overflow in sum")
        return total
    return float_total(vs)


def float_total(vs):
    fs = [float(v) for v in vs if isinstance(v, float)]
    if any(math.isnan(f) for f in fs) or (math.inf in fs and -math.inf in fs):
        return math.nan
    if math.inf in fs or -math.inf in fs:
        return math.inf if math.inf in fs else -math.inf
    return float(sum(v for v in vs if isinstance(v, int))) + math.fsum(fs)


def agg_avg(values):
    vs = [v for v in values if v is not None]
    if not vs:
        return None
    agg_sum([v for v in vs if not is_num(v)][:1] or [0])
    if all(isinstance(v, int) for v in vs):
        return float(sum(vs)) / len(vs)
    return float_total(vs) / len(vs)


class Approx:
    """A float sum or mean: its order of additions is the engine's."""

    def __init__(self, value, scale):
        self.value, self.scale = value, scale

    def matches(self, got):
        if not isinstance(got, float):
            return False
        if math.isnan(self.value) or math.isinf(self.value):
            return canon(got) == canon(self.value)
        return abs(got - self.value) <= 1e-9 * self.scale + 1e-12


class OneOf:
    """min or max where ties leave the choice to row order."""

    def __init__(self, values):
        self.values = {canon(v) for v in values}

    def matches(self, got):
        return canon(got) in self.values


class Bag:
    """collect: the values in row order, which is free."""

    def __init__(self, values, zero=True):
        self.zero = zero
        self.values = Counter(canon(v, zero) for v in values)

    def matches(self, got):
        return isinstance(got, list) and Counter(canon(v, self.zero) for v in got) == self.values


def extreme(values, sign):
    vs = [v for v in values if v is not None]
    if not vs:
        return None
    best = vs[0]
    for v in vs[1:]:
        if sign * order_cmp(v, best) < 0:
            best = v
    return OneOf([v for v in vs if order_cmp(v, best) == 0])


def distinct(values):
    seen, out = set(), []
    for v in values:
        if v is None:
            continue
        k = key_text(v)
        if k not in seen:
            seen.add(k)
            out.append(v)
    return out


def aggregate(fn, values):
    """The expected answer of one aggregate over a group's argument values
    (None for count(*)'s rows), or raises AggError."""
    present = [v for v in values if v is not None]
    if fn == "count(*)":
        return len(values)
    if fn == "count":
        return len(present)
    if fn == "countd":
        return len(distinct(values))
    if fn == "collect":
        return Bag(present)
    if fn == "collectd":
        return Bag(distinct(values), zero=False)
    if fn == "min":
        return extreme(values, 1)
    if fn == "max":
        return extreme(values, -1)
    if fn in ("sum", "sumd", "avg", "avgd"):
        vs = distinct(values) if fn.endswith("d") else present
        scale = sum(abs(float(v)) for v in vs if is_num(v) and math.isfinite(float(v))) + 1
        r = agg_sum(vs) if fn.startswith("sum") else agg_avg(vs)
        return Approx(r, scale) if isinstance(r, float) else r
    raise ValueError(fn)


AGG_TEXT = {"count(*)": "count(*)", "count": "count({})", "countd": "count(DISTINCT {})", "sum": "sum({})",
            "sumd": "sum(DISTINCT {})", "avg": "avg({})", "avgd": "avg(DISTINCT {})", "min": "min({})",
            "max": "max({})", "collect": "collect({})", "collectd": "collect(DISTINCT {})"}


def matches(expected, got):
    if hasattr(expected, "matches"):
        return expected.matches(got)
    if expected is None or got is None:
        return expected is None and got is None
    return canon(expected) == canon(got)


# ---------------------------------------------------------------- the store

def mixed_value(rng):
    r = rng.random()
    if r < 0.1:
        return None
    pool = rng.choice([INTS, INTS, FLOATS, FLOATS, TEXTS, TEXTS, [True, False], VECS, CLISTS, DATES, BYTES, MAPS])
    return rng.choice(pool)


def sum_value(rng):
    r = rng.random()
    if r < 0.15:
        return None
    if r < 0.2:
        return rng.choice(SUMS_EDGE)
    return rng.choice(SUMS_SMALL) if r < 0.6 else rng.randrange(-50, 50)


def write_value(v):
    """What the Python write methods take; None where only Cypher can
    write the value."""
    if isinstance(v, Vec):
        return list(v)
    if isinstance(v, (CList, CMap, datetime.date)):
        return None
    return v


def cypher_value(v):
    if isinstance(v, CMap):
        return {k: cypher_value(x) for k, x in v}
    return [cypher_value(x) for x in v] if isinstance(v, CList) else v


class Store:
    def __init__(self, client, rng, n):
        self.client, self.rng, self.n = client, rng, n
        self.nodes = {}  # k -> (labels, props)
        self.edges = {}  # type -> {(src k, dst k): props}
        self.next_k = 0
        self.late = {}  # k -> [(name, value)] for Cypher SET

    def props(self):
        rng = self.rng
        props = {}
        for name, gen in (("p", mixed_value), ("q", mixed_value), ("s", sum_value),
                          ("g", lambda r: r.choice(GROUPS)), ("t", lambda r: r.choice(TEXTS + [None])),
                          ("f", lambda r: r.choice(FLOATS + [math.nan, None]))):
            v = gen(rng)
            if v is None and rng.random() < 0.5:
                continue  # missing rather than stored null
            props[name] = v
        return props

    def put(self, k):
        rng = self.rng
        labels = rng.choice([["A"], ["A"], ["B"], ["A", "B"]])
        props = self.props()
        props["k"] = k
        written = {}
        self.late.pop(k, None)
        for name, v in props.items():
            w = write_value(v)
            if w is None and v is not None:
                self.late.setdefault(k, []).append((name, v))
            else:
                written[name] = w
        for old in self.nodes.get(k, ([],))[0]:
            if old not in labels:
                self.client.tombstone_node(old, uid(k))
        if len(labels) == 1:
            self.client.upsert_node(labels[0], uid(k), written)
        else:
            self.client.upsert_node_with_labels(labels, uid(k), written)
        self.nodes[k] = (labels, {name: v for name, v in props.items() if name in written})

    def drop(self, k):
        for label in self.nodes[k][0]:
            self.client.tombstone_node(label, uid(k))
        del self.nodes[k]

    def edge(self, kind, a, b, live=True):
        if live:
            props = {"w": sum_value(self.rng), "x": mixed_value(self.rng)}
            props = {name: v for name, v in props.items()
                     if v is not None and write_value(v) is not None or v is None and self.rng.random() < 0.5}
            self.client.upsert_edge(kind, uid(a), uid(b), {name: write_value(v) for name, v in props.items()})
            self.edges.setdefault(kind, {})[(a, b)] = props
        else:
            self.client.tombstone_edge(kind, uid(a), uid(b))
            self.edges.get(kind, {}).pop((a, b), None)

    def commit_late(self):
        """Commit, then store the lists and dates through Cypher."""
        self.client.commit()
        for name in ("p", "q", "g"):
            batch = [{"id": uid(k), "v": cypher_value(v)} for k, late in self.late.items() if k in self.nodes
                     for n, v in late if n == name]
            if batch:
                self.client.cypher(f"UNWIND $rows AS r MATCH (n) WHERE id(n) = r.id SET n.{name} = r.v",
                                   {"rows": batch})
        for k, name, v in [(k, n, v) for k, late in self.late.items() for n, v in late]:
            if k in self.nodes:
                self.nodes[k][1][name] = v
        self.late = {}

    def churn(self):
        """A few writes between reads: caches and memos kept from earlier
        queries must give way to them."""
        rng = self.rng
        live = sorted(self.nodes)
        for k in rng.sample(live, min(3, len(live))):
            self.put(k)
        if live:
            k = rng.choice(live)
            if k in self.nodes:
                self.drop(k)
        self.put(self.next_k)
        self.next_k += 1
        ks = sorted(self.nodes)
        for _ in range(2):
            self.edge("T", rng.choice(ks), rng.choice(ks))
        pairs = sorted(self.edges.get("T", {}))
        if pairs:
            self.edge("T", *rng.choice(pairs), live=False)
        self.commit_late()
        r = rng.random()
        if r < 0.3:
            self.client.flush()
        elif r < 0.4:
            self.client.flush()
            self.client.compact()

    def build(self):
        rng, n = self.rng, self.n
        # A range index declares its property's column: before any write as
        # text, after them as the kind of the first value found.
        index_at = rng.choice([None, None, "start", "later"])
        indexed = rng.choice("ppqsg")
        if index_at == "start":
            self.client.cypher(f"CREATE INDEX FOR (n:A) ON (n.{indexed})")
        if rng.random() < 0.3:
            self.client.cypher("CREATE CONSTRAINT FOR (n:A) REQUIRE n.k IS UNIQUE")
        if rng.random() < 0.3:
            self.client.cypher("CREATE INDEX FOR (n:B) ON (n.t)")
        for k in range(n):
            self.put(k)
        self.next_k = n
        ks = list(range(n))
        for _ in range(2 * n):
            self.edge(rng.choice("TTU"), rng.choice(ks), rng.choice(ks))
        self.commit_late()
        self.client.flush()
        for generation in range(2):
            live = sorted(self.nodes)
            for k in rng.sample(live, n // 5):
                self.put(k)
            for k in rng.sample(live, n // 15):
                if k in self.nodes:
                    self.drop(k)
            for k in range(self.next_k, self.next_k + n // 10):
                self.put(k)
            self.next_k += n // 10
            ks = sorted(self.nodes)
            for _ in range(n // 4):
                self.edge("T", rng.choice(ks), rng.choice(ks))
            for kind, pairs in self.edges.items():
                for pair in rng.sample(sorted(pairs), min(len(pairs), n // 20)):
                    self.edge(kind, *pair, live=False)
            self.commit_late()
            if generation == 0 and index_at == "later":
                self.client.cypher(f"CREATE INDEX FOR (n:A) ON (n.{indexed})")
            if generation == 0:
                self.client.flush()
                if rng.random() < 0.6:
                    self.client.compact()
        if rng.random() < 0.2:
            self.client.flush()
            self.client.compact()


# ---------------------------------------------------------------- queries

def prop(node, name):
    return node[1].get(name)


def gen_filter(rng, var):
    """(text, test of a node's props giving True, False or None)."""
    c = rng.randrange(-20, 20)
    choices = [
        (None, None),
        (f"{var}.k % 3 = {c % 3}", lambda p: p["k"] % 3 == c % 3),
        (f"{var}.s > {c}", lambda p: None if not is_num(p.get("s")) or (isinstance(p["s"], float)
                                                                          and math.isnan(p["s"]))
         else p["s"] > c),
        (f"{var}.p IS NOT NULL", lambda p: p.get("p") is not None),
        (f"{var}.q IS NULL", lambda p: p.get("q") is None),
        (f"{var}.g = 'x'", lambda p: None if p.get("g") is None else p["g"] == "x"),
    ]
    if rng.random() < 0.4:
        return mixed_filter(rng, var)
    if rng.random() < 0.2:
        # Selective: the scan reads only the few passing nodes by id.
        ks = rng.sample(range(80), rng.choice([1, 3, 6]))
        if len(ks) == 1:
            return f"{var}.k = {ks[0]}", lambda p: p["k"] == ks[0]
        return f"{var}.k IN {ks}", lambda p: p["k"] in ks
    return rng.choice(choices)


LITERALS = [0, 1, -1, 7, 42, 2**53, 9007199254740992.0, I64_MAX, 0.5, -0.0, 1.0, 7.0, 1e19, -1e300, "a", "aa",
            "é", "", "Z", True, False]


def literal(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, str):
        return "'" + v + "'"
    return repr(v)


def value_eq(a, b):
    """`=` between two non-null values."""
    if isinstance(a, bool) or isinstance(b, bool):
        return isinstance(a, bool) and isinstance(b, bool) and a == b
    if is_num(a) and is_num(b):
        if isinstance(a, int) and isinstance(b, int):
            return a == b
        return float(a) == float(b)
    if isinstance(a, Vec) or isinstance(b, Vec):
        return False
    if type(a) is not type(b):
        return False
    if isinstance(a, (CList, CMap)):
        return len(a) == len(b) and all(structural_eq(x, y) for x, y in zip(a, b))
    return a == b


def structural_eq(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, tuple):
        return len(a) == len(b) and all(structural_eq(x, y) for x, y in zip(a, b))
    return a == b


def compare(op, a, b):
    if a is None or b is None:
        return None
    if op in ("=", "<>"):
        e = value_eq(a, b)
        return e if op == "=" else not e
    c = total_cmp(a, b)
    if c is None:
        return None
    return {"<": c < 0, "<=": c <= 0, ">": c > 0, ">=": c >= 0}[op]


def mixed_filter(rng, var):
    """A comparison of a mixed property with a literal: the scans' pushed
    predicates test stored cells of every kind."""
    name = rng.choice("pqg")
    shape = rng.random()
    if shape < 0.15:
        lits = rng.sample(LITERALS, 2)
        text = f"{var}.{name} IN [{', '.join(literal(x) for x in lits)}]"

        def test(p):
            v = p.get(name)
            if v is None:
                return None
            return any(value_eq(v, x) for x in lits)
        return text, test
    if shape < 0.25:
        prefix = rng.choice(["a", "", "é", "Z"])

        def test(p):
            v = p.get(name)
            return v.startswith(prefix) if isinstance(v, str) else None
        return f"{var}.{name} STARTS WITH {literal(prefix)}", test
    op = rng.choice(["=", "<>", "<", "<=", ">", ">="])
    lit = rng.choice(LITERALS)
    if rng.random() < 0.5:
        return f"{var}.{name} {op} {literal(lit)}", lambda p: compare(op, p.get(name), lit)
    flipped = {"<": ">", ">": "<", "<=": ">=", ">=": "<="}.get(op, op)
    return f"{literal(lit)} {flipped} {var}.{name}", lambda p: compare(op, p.get(name), lit)


def labelled(nodes, label):
    return [(k, nd) for k, nd in sorted(nodes.items()) if label is None or label in nd[0]]


def gen_items(rng, var, agg_names):
    """Random aggregate items over properties of `var`: [(fn, prop)]."""
    items = []
    for _ in range(rng.randrange(1, 4)):
        fn = rng.choice(agg_names)
        if fn == "count(*)":
            items.append((fn, None))
        elif var == "r":
            items.append((fn, "w" if fn.startswith(("sum", "avg")) and rng.random() < 0.7 else "x"))
        elif fn.startswith(("sum", "avg")):
            items.append((fn, "s" if rng.random() < 0.7 else rng.choice("pgff")))
        else:
            items.append((fn, rng.choice("pqsgf")))
    return items


AGGS = ["count(*)", "count", "countd", "sum", "sumd", "avg", "avgd", "min", "max", "collect", "collectd"]


def grouped(rows, key_fn, items, key_count):
    """rows: list of (group key values tuple, {prop: value}). Returns the
    expected rows as tuples, or an AggError for the first failing group in
    key order."""
    groups = {}
    for key, props in rows:
        text = b"".join(key_text(v) + b"|" for v in key)
        groups.setdefault(text, (key, []))[1].append(props)
    if not groups and key_count == 0:
        groups[b""] = ((), [])
    out = []
    for text in sorted(groups):
        key, members = groups[text]
        row = list(key)
        for fn, name in items:
            values = [None if name is None else p.get(name) for p in members]
            row.append(aggregate(fn, values))  # AggError propagates: first group in key order
        out.append(tuple(row))
    return out


def gen_expression(rng, var):
    """An aggregate argument computed from one property: (text, value of a
    node's props)."""
    name = rng.choice("pqsgf")
    lit = rng.choice(LITERALS)
    shape = rng.randrange(3)
    if shape == 0:
        return f"coalesce({var}.{name}, {literal(lit)})", lambda p: lit if p.get(name) is None else p[name]
    if shape == 1:
        op = rng.choice(["=", "<>", "<", ">="])
        return (f"CASE WHEN {var}.{name} {op} {literal(lit)} THEN 1 ELSE 0 END",
                lambda p: 1 if compare(op, p.get(name), lit) is True else 0)
    return f"CASE WHEN {var}.{name} IS NULL THEN null ELSE {var}.{name} END", lambda p: p.get(name)


def gen_aggregate_query(rng, store, aggs=AGGS, computed_share=0.3):
    nodes = store.nodes
    label = rng.choice(["A", "A", "B", None])
    where, test = gen_filter(rng, "n")
    items = gen_items(rng, "n", aggs)
    by = rng.choice([None, None, "g", "p", "t", "f", "labels"])
    passing = [nd for _, nd in labelled(nodes, label) if test is None or test(nd[1]) is True]
    keys = []
    if by == "labels":
        keys.append(("labels(n)", lambda nd: CList(sorted(nd[0]))))
    elif by:
        keys.append((f"n.{by}", lambda nd, by=by: nd[1].get(by)))
    if rng.random() < 0.2:
        items.insert(0, (rng.choice(["count", "countd"]), "__id"))
    computed, compute = None, None
    if rng.random() < computed_share:
        computed, compute = gen_expression(rng, "n")
        items.append((rng.choice([a for a in aggs if a != "count(*)"]), "__e"))
    rows = [(tuple(f(nd) for _, f in keys),
             dict(nd[1], __id=nd[1]["k"], **({"__e": compute(nd[1])} if compute else {}))) for nd in passing]
    pattern = f"(n:{label})" if label else "(n)"
    text = f"MATCH {pattern} " + (f"WHERE {where} " if where else "")
    ret = [f"{e} AS key{i}" for i, (e, _) in enumerate(keys)]
    arg = {"__id": "n", "__e": computed}
    ret += [f"{AGG_TEXT[fn].format(arg.get(name, f'n.{name}'))} AS a{i}" for i, (fn, name) in enumerate(items)]
    return text + "RETURN " + ", ".join(ret), lambda: grouped(rows, None, items, len(keys)), len(keys)


def hop_rows(store, a_label, b_label):
    """(a's node, edge props, b's node) of every live T edge whose ends are
    live and carry the labels."""
    out = []
    for (a, b), props in sorted(store.edges.get("T", {}).items()):
        if a not in store.nodes or b not in store.nodes:
            continue
        na, nb = store.nodes[a], store.nodes[b]
        if a_label and a_label not in na[0] or b_label and b_label not in nb[0]:
            continue
        out.append((na, dict(props, __id=(a, b)), nb))
    return out


def holder_props(row, side):
    """The props `side` (a, r or b) names in a hop row, with its identity."""
    na, r, nb = row
    if side == "r":
        return {} if r is None else r
    node = na if side == "a" else nb
    # An OPTIONAL MATCH that found nothing binds null.
    return {} if node is None else dict(node[1], __id=node[1]["k"])


def gen_hop(rng, store):
    """The pattern and filter of a one-hop read: (text, passing rows)."""
    a_label = rng.choice(["A", "B", None])
    b_label = rng.choice(["A", "B", None, None])
    if rng.random() < 0.15:
        # Every a, with a null row where it has no such hop.
        where, test = gen_filter(rng, "a")
        rows = []
        by_source = {}
        for row in hop_rows(store, None, b_label):
            by_source.setdefault(row[0][1]["k"], []).append(row)
        for k, na in labelled(store.nodes, a_label):
            if test is not None and test(holder_props((na, None, None), "a")) is not True:
                continue
            rows += by_source.get(k) or [(na, None, None)]
        a_pat = f"(a:{a_label})" if a_label else "(a)"
        b_pat = f"(b:{b_label})" if b_label else "(b)"
        return (f"MATCH {a_pat} " + (f"WHERE {where} " if where else "")
                + f"OPTIONAL MATCH (a)-[r:T]->{b_pat} "), rows
    filter_side = rng.choice(["a", "b"])
    where, test = gen_filter(rng, filter_side)
    rows = [row for row in hop_rows(store, a_label, b_label)
            if test is None or test(holder_props(row, filter_side)) is True]
    a_pat = f"(a:{a_label})" if a_label else "(a)"
    b_pat = f"(b:{b_label})" if b_label else "(b)"
    pattern = f"{a_pat}-[r:T]->{b_pat}" if rng.random() < 0.7 else f"{b_pat}<-[r:T]-{a_pat}"
    if rng.random() < 0.25:
        # A second hop on from b: every row once per U edge to a live node.
        c_label = rng.choice(["A", "B", None])
        pattern += f", (b)-[:U]->(c{':' + c_label if c_label else ''})"
        onward = {}
        for (src, dst) in store.edges.get("U", {}):
            if dst in store.nodes and (c_label is None or c_label in store.nodes[dst][0]):
                onward[src] = onward.get(src, 0) + 1
        rows = [row for row in rows for _ in range(onward.get(row[2][1]["k"], 0))]
    return f"MATCH {pattern} " + (f"WHERE {where} " if where else ""), rows


def gen_hop_query(rng, store, aggs=AGGS):
    text, hop = gen_hop(rng, store)
    side = rng.choice(["a", "b", "b", "r"])
    items = gen_items(rng, side, aggs)
    if rng.random() < 0.2:
        items.append(("countd", "__id"))
    if rng.random() < 0.3:
        items.insert(0, ("count", "__id"))
        if rng.random() < 0.5:
            items = [x for x in items if x[0] in ("count(*)", "count") and (x[0] != "count" or x[1] == "__id")]
    by_side = rng.choice(["a", "b", "r", None])
    by = rng.choice("xw" if by_side == "r" else "gpkttf") if by_side else None
    ret = [f"{by_side}.{by} AS key0"] if by else []
    for i, (fn, name) in enumerate(items):
        ret.append(f"{AGG_TEXT[fn].format(side if name == '__id' else f'{side}.{name}')} AS a{i}")

    def expected():
        rows = []
        for row in hop:
            key = (holder_props(row, by_side).get(by),) if by else ()
            rows.append((key, holder_props(row, side)))
        return grouped(rows, None, items, 1 if by else 0)

    return text + "RETURN " + ", ".join(ret), expected, 1 if by else 0


def gen_hop_order_query(rng, store):
    text, hop = gen_hop(rng, store)
    keys = []
    for _ in range(1 if rng.random() < 0.6 else 2):
        side = rng.choice("abr")
        keys.append((side, rng.choice("xw" if side == "r" else "pqgk"), rng.random() < 0.5))
    skip = rng.choice([0, 0, 1, 4])
    limit = rng.choice([None, 1, 3, 10])
    first_side, first_name, _ = keys[0]
    ret = f"{first_side}.{first_name} AS v, a.k AS ak, b.k AS bk"
    order = ", ".join(f"{side}.{name}{' DESC' if d else ''}" for side, name, d in keys)
    text += (f"RETURN {ret} ORDER BY {order}" + (f" SKIP {skip}" if skip else "")
             + (f" LIMIT {limit}" if limit is not None else ""))
    flat = []
    for row in hop:
        flat.append({(side, name): holder_props(row, side).get(name) for side, name, _ in keys}
                    | {"ak": row[0][1]["k"], "bk": holder_props(row, "b").get("k")})
    groups = sorted_groups(flat, [((side, name), d) for side, name, d in keys],
                           lambda f: (f[(first_side, first_name)], f["ak"], f["bk"]), zero=False)
    return text, groups, skip, limit


def gen_order_query(rng, store):
    """(text, expected rows in order as lists of tie groups, skip, limit)."""
    label = rng.choice(["A", "A", "B", None])
    where, test = gen_filter(rng, "n") if rng.random() < 0.4 else (None, None)
    passing = [nd for _, nd in labelled(store.nodes, label) if test is None or test(nd[1]) is True]
    first = rng.choice("pqgsftt")
    keys = [(first, rng.random() < 0.5)]
    if rng.random() < 0.4:
        keys.append((rng.choice([x for x in "pqgftk" if x != first]), rng.random() < 0.5))
    shape = rng.choice(["value", "value", "with_k", "node"])
    skip = rng.choice([0, 0, 0, 1, 3, 10])
    limit = rng.choice([None, 1, 2, 5, 10, 40])
    pattern = f"(n:{label})" if label else "(n)"
    order = ", ".join(f"n.{name}{' DESC' if d else ''}" for name, d in keys)
    if shape == "value":
        ret = f"n.{first} AS v"
        project = lambda p: (p.get(first),)  # noqa: E731
    elif shape == "with_k":
        ret = f"n.{first} AS v, n.k AS k"
        project = lambda p: (p.get(first), p["k"])  # noqa: E731
    else:
        ret = "n"
        project = lambda p: (p["k"],)  # noqa: E731
    text = (f"MATCH {pattern} " + (f"WHERE {where} " if where else "") + f"RETURN {ret} ORDER BY {order}"
            + (f" SKIP {skip}" if skip else "") + (f" LIMIT {limit}" if limit is not None else ""))
    return text, sorted_groups([nd[1] for nd in passing], keys, project), skip, limit, shape


def sorted_groups(props_list, keys, project, zero=True):
    def cmp(x, y):
        for name, desc in keys:
            c = sort_cmp(x.get(name), y.get(name), desc)
            if c:
                return c
        return 0
    ordered = sorted(props_list, key=cmp_to_key(cmp))
    groups = []
    for p in ordered:
        if groups and cmp(groups[-1][0], p) == 0:
            groups[-1].append(p)
        else:
            groups.append([p])
    return [[tuple(canon(v, zero) for v in project(p)) for p in g] for g in groups]


def gen_ordered_group_query(rng, store):
    """Counts per group (of a label or over a hop) ordered by a count and
    then perhaps by the key: the shapes that build only the groups that can
    reach the window."""
    counts = ["count(*)", "count(*)", "count", "countd"]
    for _ in range(20):
        text, expected_fn, key_count = (gen_aggregate_query if rng.random() < 0.4 else gen_hop_query)(
            rng, store, counts)
        if key_count:
            break
    else:
        return None
    n_items = text.count(" AS a")
    first = rng.randrange(n_items)
    keys = [(f"a{first}", 1 + first, rng.random() < 0.7)]
    if rng.random() < 0.6:
        keys.append(("key0", 0, rng.random() < 0.5))
    skip = rng.choice([0, 0, 1, 2])
    limit = rng.choice([1, 2, 3, 5, None])
    rows = [{i: v for i, v in enumerate(r)} for r in expected_fn()]
    if rng.random() < 0.3:
        # A filter on a count after the grouping keeps the groups it passes.
        at, least = rng.randrange(n_items), rng.randrange(1, 4)
        head, tail = text.split(" RETURN ", 1)
        text = (f"{head} WITH {tail} WHERE a{at} >= {least} RETURN key0, "
                + ", ".join(f"a{i}" for i in range(n_items)))
        rows = [r for r in rows if r[1 + at] >= least]
    text += (" ORDER BY " + ", ".join(f"{name}{' DESC' if d else ''}" for name, _, d in keys)
             + (f" SKIP {skip}" if skip else "") + (f" LIMIT {limit}" if limit is not None else ""))
    groups = sorted_groups(rows, [(i, d) for _, i, d in keys],
                           lambda r: tuple(r[i] for i in range(len(r))), zero=False)
    return text, groups, skip, limit


def gen_distinct_order_query(rng, store):
    label = rng.choice(["A", "B", None])
    name = rng.choice("pqgft")
    desc = rng.random() < 0.5
    skip = rng.choice([0, 0, 2])
    limit = rng.choice([1, 3, 8, None])
    values = [nd[1].get(name) for _, nd in labelled(store.nodes, label)]
    kept, seen = [], set()
    for v in values:
        # NaN is unequal to itself, so no two NaN rows merge.
        k = key_text(v)
        if k in seen and not holds_nan(v):
            continue
        seen.add(k)
        kept.append({name: v})
    pattern = f"(n:{label})" if label else "(n)"
    text = (f"MATCH {pattern} RETURN DISTINCT n.{name} AS v ORDER BY v{' DESC' if desc else ''}"
            + (f" SKIP {skip}" if skip else "") + (f" LIMIT {limit}" if limit is not None else ""))
    return text, sorted_groups(kept, [(name, desc)], lambda p: (p[name],), zero=False), skip, limit


def holds_nan(v):
    if isinstance(v, float):
        return math.isnan(v)
    if isinstance(v, tuple):
        return any(holds_nan(x) for x in v)
    return False


def distinct_rows(rows):
    """DISTINCT over model rows: rows with equal key texts merge, except
    that a NaN merges with nothing."""
    kept, seen = [], set()
    for row in rows:
        if any(holds_nan(v) for v in row):
            kept.append(row)
            continue
        k = tuple(key_text(v) for v in row)
        if k not in seen:
            seen.add(k)
            kept.append(row)
    return kept


def gen_distinct_query(rng, store):
    """DISTINCT without ORDER BY, over a label or over the far node of a
    hop (folded per far node), perhaps with LIMIT or counted after WITH:
    (text, expected distinct rows, limit, counted)."""
    names = rng.sample("pqgtsff", rng.choice([1, 1, 2]))
    names = list(dict.fromkeys(names))
    if rng.random() < 0.5:
        label = rng.choice(["A", "B", None])
        where, test = gen_filter(rng, "n")
        rows = [tuple(nd[1].get(x) for x in names) for _, nd in labelled(store.nodes, label)
                if test is None or test(nd[1]) is True]
        text = f"MATCH {'(n:' + label + ')' if label else '(n)'} " + (f"WHERE {where} " if where else "")
        var = "n"
    else:
        text, hop = gen_hop(rng, store)
        rows = [tuple(holder_props(row, "b").get(x) for x in names) for row in hop]
        var = "b"
    items = ", ".join(f"{var}.{x} AS c{i}" for i, x in enumerate(names))
    kept = distinct_rows(rows)
    if rng.random() < 0.25:
        return text + f"WITH DISTINCT {items} RETURN count(*) AS n", kept, None, True
    limit = rng.choice([None, None, 1, 2, 5])
    return text + f"RETURN DISTINCT {items}" + (f" LIMIT {limit}" if limit is not None else ""), kept, limit, False


def check_distinct(got, kept, limit):
    want = Counter(tuple(canon(v, False) for v in row) for row in kept)
    have = Counter(tuple(canon(v, False) for v in row) for row in got)
    if limit is None:
        if have != want:
            return f"got {sorted(map(repr, have - want))[:5]} beyond, missing {sorted(map(repr, want - have))[:5]}"
        return None
    if len(got) != min(limit, len(kept)):
        return f"{len(got)} rows, expected {min(limit, len(kept))}"
    if have - want:
        return f"rows beyond the distinct ones: {sorted(map(repr, have - want))[:5]}"
    return None


def check_ordered(got, groups, skip, limit):
    """Rows at each position come from the tie group that covers that
    position, each group giving no row more often than it holds it."""
    slots = [gi for gi, g in enumerate(groups) for _ in g]
    window = slots[skip:] if limit is None else slots[skip:skip + limit]
    if len(got) != len(window):
        return f"{len(got)} rows, expected {len(window)}"
    left = [Counter(g) for g in groups]
    for pos, (row, gi) in enumerate(zip(got, window)):
        if left[gi][row] <= 0:
            return f"row {pos} {row} is not among the rows tied at that place: {sorted(left[gi])[:6]}"
        left[gi][row] -= 1
    return None


def check_grouped(got_rows, expected, key_count, limit=None):
    """Rows match by their group key values (under the key text's merging of
    -0.0 into 0.0); under a LIMIT, any that many of the groups."""
    if len(got_rows) != (len(expected) if limit is None else min(limit, len(expected))):
        return f"{len(got_rows)} groups, expected {len(expected)} (limit {limit})"
    want = {}
    for row in expected:
        want[tuple(canon(v, False) for v in row[:key_count])] = row
    for row in got_rows:
        key = tuple(canon(v, False) for v in row[:key_count])
        if key not in want:
            return f"unexpected group {row[:key_count]}"
        exp = want.pop(key)
        for i in range(key_count, len(row)):
            if not matches(exp[i], row[i]):
                return f"group {row[:key_count]} item {i - key_count}: got {row[i]!r}, expected {describe(exp[i])}"
    return None


def describe(e):
    if isinstance(e, Approx):
        return f"~{e.value!r}"
    if isinstance(e, OneOf):
        return f"one of {sorted(map(repr, e.values))}"
    if isinstance(e, Bag):
        return f"bag {sorted(map(repr, e.values.elements()))[:10]}"
    return repr(e)


def run_query(client, query):
    try:
        result = client.cypher(query)
        return [tuple(r[c] for c in result.columns) for r in result.rows()], None
    except RuntimeError as e:
        return None, str(e)


def make_check(rng, store):
    """One random query: (text, check), where check(rows, error) gives the
    failure or None. The expectation is worked out once for every executor."""
    kind = rng.choice(["agg", "agg", "hop", "hop", "order", "order", "group_order", "distinct_order",
                       "hop_order", "distinct"])

    def answered(check):
        return lambda got, err: f"failed: {err}" if err else check(got)

    if kind == "distinct":
        text, kept, limit, counted = gen_distinct_query(rng, store)
        if counted:
            return text, answered(lambda got: None if got == [(len(kept),)]
                                  else f"counted {got}, expected {len(kept)}")
        return text, answered(lambda got: check_distinct(got, kept, limit))
    if kind in ("group_order", "distinct_order", "hop_order"):
        made = {"group_order": gen_ordered_group_query, "distinct_order": gen_distinct_order_query,
                "hop_order": gen_hop_order_query}[kind](rng, store)
        if made is None:
            return None, None
        text, groups, skip, limit = made
        return text, answered(lambda got: check_ordered([tuple(canon(v, False) for v in r) for r in got],
                                                        groups, skip, limit))
    if kind == "order":
        text, groups, skip, limit, shape = gen_order_query(rng, store)

        def ordered(got):
            if shape == "node":
                got = [(canon(r[0]["properties"]["k"]),) for r in got]
            else:
                got = [tuple(canon(v) for v in r) for r in got]
            return check_ordered(got, groups, skip, limit)
        return text, answered(ordered)
    text, expected_fn, key_count = (gen_aggregate_query if kind == "agg" else gen_hop_query)(rng, store)
    return grouped_check(rng, text, expected_fn, key_count)


def grouped_check(rng, text, expected_fn, key_count):
    """(text, check) of a grouped aggregate read, now and then with LIMIT."""
    limit = rng.choice([1, 2, 3]) if rng.random() < 0.15 else None
    if limit is not None:
        text += f" LIMIT {limit}"
    try:
        expected, want_error = expected_fn(), None
    except AggError as e:
        expected, want_error = None, str(e)

    def check(got, err):
        if want_error:
            if err is None or want_error not in err:
                return f"expected error {want_error!r}, got {err or got[:5]}"
            return None
        if err:
            return f"failed: {err}"
        return check_grouped(got, expected, key_count, limit)
    return text, check


def build_store(tmp, seed, n):
    rng = random.Random(seed)
    uri = f"file://{tmp}/db?ns=agg{seed}"
    store = Store(Client(uri), rng, n)
    store.build()
    if rng.random() < 0.5:
        # Cold reads: a new client decodes every row group afresh.
        store.client = None
        store.client = Client(uri)
    return store


def hunt(tmp, seed, n=60, queries=40):
    """Failures of one seed on every executor, as text."""
    store = build_store(tmp, seed, n)
    failures = []
    for q in range(queries):
        if q % 10 == 9:
            store.churn()
        text, check = make_check(random.Random(f"{seed}-{q}"), store)
        if text is None:
            continue
        for name, env in EXECUTORS.items():
            for var in ("KORVEL_FACTORIZE", "KORVEL_WCOJ"):
                os.environ.pop(var, None)
            os.environ.update(env)
            failure = check(*run_query(store.client, text))
            if failure:
                failures.append(f"[seed {seed} {name}] {text}\n    {failure}")
    return failures


def failures_on_every_executor(store, monkeypatch, text, check):
    failures = []
    for name in EXECUTORS:
        set_executor(monkeypatch, name)
        failure = check(*run_query(store.client, text))
        if failure:
            failures.append(f"[{name}] {text}\n    {failure}")
    return failures


@pytest.mark.parametrize("seed,n", [(0, 70), (1, 70), (2, 70), (3, 70), (4, 400)])
def test_aggregates_and_order_answer_as_the_model(tmp_path, monkeypatch, seed, n):
    store = build_store(tmp_path, seed, n)
    failures = []
    for q in range(50):
        if q % 10 == 9:
            store.churn()
        text, check = make_check(random.Random(f"{seed}-{q}"), store)
        if text is None:
            continue
        failures += failures_on_every_executor(store, monkeypatch, text, check)
    assert not failures, "\n".join(failures[:10])


@pytest.mark.parametrize("seed", range(5))
def test_computed_arguments_answer_as_the_model(tmp_path, monkeypatch, seed):
    """Arguments computed from a node's properties (evaluated once per
    distinct tuple of the cells they read where the scan's columns fold)."""
    store = build_store(tmp_path, seed, 300)
    failures = []
    for q in range(25):
        rng = random.Random(f"computed-{seed}-{q}")
        text, check = grouped_check(rng, *gen_aggregate_query(rng, store, computed_share=1.0))
        failures += failures_on_every_executor(store, monkeypatch, text, check)
    assert not failures, "\n".join(failures[:10])


# Vectors equal component by component (0.0 beside -0.0) are one value
# wherever values group, count as distinct or dedupe, whatever other rows
# stand between them. NaN is unequal to itself: DISTINCT keeps each NaN row,
# grouping and count(DISTINCT) join them.
SELF_EQUALITY_CASES = [
    ("MATCH (n:V) RETURN count(DISTINCT n.v) AS c", [(2,)]),
    ("MATCH (n:V) WHERE n.k < 3 RETURN count(DISTINCT n.v) AS c", [(1,)]),
    ("MATCH (n:V) RETURN n.v AS v, count(*) AS c", [([0.0], 2), ([1.0], 1), (None, 1)]),
    ("MATCH (n:V) WHERE n.v IS NOT NULL RETURN DISTINCT n.v AS v", [([0.0],), ([1.0],)]),
    ("MATCH (n:V) WHERE n.k < 3 RETURN DISTINCT n.v AS v", [([0.0],)]),
    ("MATCH (n:V) WITH DISTINCT n.v AS v RETURN count(*) AS c", [(3,)]),
    ("MATCH (a:V)-[:T]->(b) RETURN DISTINCT b.v AS v", [([0.0],), ([1.0],)]),
    ("MATCH (a:V)-[:T]->(b) RETURN b.v AS v, count(*) AS c", [([0.0], 2), ([1.0], 1)]),
    ("MATCH (n:V) RETURN size(collect(DISTINCT n.v)) AS c", [(2,)]),
    ("MATCH (n:V) RETURN DISTINCT n.f AS f", [(math.nan,), (math.nan,), (1.0,), (None,)]),
    ("MATCH (n:V) WHERE n.k < 3 RETURN DISTINCT n.f AS f", [(math.nan,), (math.nan,)]),
    ("MATCH (n:V) WITH DISTINCT n.f AS f RETURN count(*) AS c", [(4,)]),
    ("MATCH (n:V) RETURN n.f AS f, count(*) AS c", [(math.nan, 2), (1.0, 1), (None, 1)]),
    ("MATCH (n:V) RETURN count(DISTINCT n.f) AS c", [(2,)]),
    ("MATCH (a:V)-[:T]->(b) RETURN DISTINCT b.f AS f", [(math.nan,), (math.nan,), (1.0,)]),
]


@pytest.mark.parametrize("flushed", [False, True])
def test_values_equal_and_unequal_to_themselves(tmp_path, monkeypatch, flushed):
    client = Client(f"file://{tmp_path}/db?ns=zeros")
    for k, v, f in [(1, [0.0], math.nan), (2, [-0.0], math.nan), (3, [1.0], 1.0), (4, None, None),
                    (5, [-0.0, 8.0], 2.0)]:
        client.upsert_node("V", uid(k), {"k": k, "v": v, "f": f})
    for a, b in [(4, 1), (4, 2), (4, 3)]:
        client.upsert_edge("T", uid(a), uid(b), {})
    client.commit()
    client.cypher("MATCH (n:V {k: 5}) DETACH DELETE n")
    if flushed:
        client.flush()
    for query, expected in SELF_EQUALITY_CASES:
        for name in EXECUTORS:
            set_executor(monkeypatch, name)
            result = client.cypher(query)
            got = [tuple(r[c] for c in result.columns) for r in result.rows()]
            # A group or a distinct row keeps either of the two zeros.
            assert (Counter(tuple(canon(v, False) for v in row) for row in got)
                    == Counter(tuple(canon(v, False) for v in row) for row in expected)), (name, query, got)

if __name__ == "__main__":
    import tempfile
    first, count = int(sys.argv[1]), int(sys.argv[2])
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 60
    queries = int(sys.argv[4]) if len(sys.argv) > 4 else 40
    seen = 0
    for seed in range(first, first + count):
        with tempfile.TemporaryDirectory() as tmp:
            for f in hunt(tmp, seed, n=n, queries=queries):
                seen += 1
                print(f, flush=True)
    print(f"{count} seeds, {seen} failures")


@pytest.mark.parametrize("state", ["memtable", "flushed", "compacted"])
def test_columns_of_one_kind_fold_as_the_model(tmp_path, monkeypatch, state):
    """Aggregates over a label's columns that hold one kind of value (the
    scan's integer and float cells fold in place), beside a column of floats
    with zeros of both signs, NaN and infinities, which take the general
    comparison."""
    rng = random.Random(f"one-kind-{state}")
    client = Client(f"file://{tmp_path}/db?ns=kinds")
    rows = []
    for k in range(600):
        props = {"k": k, "g": rng.randrange(4)}
        if rng.random() < 0.9:
            props["i"] = rng.choice([rng.randrange(-1000, 1000), rng.randrange(-2**52, 2**52)])
        if rng.random() < 0.9:
            props["x"] = rng.choice([-1.0, 1.0]) * rng.uniform(1e-3, 1e6)
        if rng.random() < 0.9:
            props["z"] = rng.choice([0.0, -0.0, 1.5, -2.5, math.inf, -math.inf, math.nan])
        client.upsert_node("A", uid(k), props)
        rows.append(props)
    client.commit()
    if state != "memtable":
        client.flush()
    if state == "compacted":
        client.compact()
    failures = []
    for prop in ("i", "x", "z"):
        for fn in ("count", "sum", "avg", "min", "max"):
            for where, keep in (("", lambda r: True), ("WHERE n.k % 3 = 1 ", lambda r: r["k"] % 3 == 1)):
                text = f"MATCH (n:A) {where}RETURN n.g AS g, {fn}(n.{prop}) AS v"
                groups = {}
                for r in rows:
                    if keep(r):
                        groups.setdefault(r["g"], []).append(r.get(prop))
                for name in EXECUTORS:
                    set_executor(monkeypatch, name)
                    got = {row["g"]: row["v"] for row in client.cypher(text).rows()}
                    for g, values in groups.items():
                        want = aggregate(fn, values)
                        same = want.matches(got.get(g)) if hasattr(want, "matches") else \
                            canon(want) == canon(got.get(g))
                        if not same or set(got) != set(groups):
                            failures.append(f"[{name}] {text}: group {g} gave {got.get(g)!r}")
    assert not failures, "\n".join(failures[:10])
