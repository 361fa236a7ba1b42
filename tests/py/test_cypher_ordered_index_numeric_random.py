"""ORDER BY an indexed numeric property, either way, alone and before a
second key, with SKIP and LIMIT, over random small stores: nodes in the
memtable, flushed, compacted and mixed, with deletes, relabels, updates,
Integers and Floats of equal and of near values (beyond 2^53 too), NaN,
infinities, nulls and values of other kinds. Each answer equals the same
statement whose sort key no index read takes (the property through
coalesce) and, where the values allow, a sort of the model, on every
executor."""
import math
import random

import pytest

from cypher_table import EXECUTORS, set_executor
from korvel import Client

INTS = [-3, -1, 0, 1, 2, 7, 2**53, 2**53 + 1, -(2**53) - 1, 2**62]
FLOATS = [-2.5, -0.0, 0.0, 0.5, 1.0, 2.0, 7.25, 2.0**53, 1e300, -1e300, math.inf, -math.inf]
OTHERS = ["a", "i:x", "", True, False, [1, 2]]


def rank(v):
    # Texts, booleans, numbers (NaN last), lists, then nulls.
    if isinstance(v, str):
        return (0, v)
    if isinstance(v, bool):
        return (1, v)
    if isinstance(v, (int, float)):
        return (3, 0) if isinstance(v, float) and math.isnan(v) else (2, NumberKey(v))
    if v is None:
        return (5, 0)
    return (4, 0)


class NumberKey:
    """A number compared with Integers and Floats by exact value."""

    def __init__(self, v):
        self.v = v

    def exact(self):
        from fractions import Fraction

        return Fraction(self.v) if not isinstance(self.v, float) or math.isfinite(self.v) else self.v

    def __lt__(self, other):
        a, b = self.exact(), other.exact()
        return a < b

    def __eq__(self, other):
        return self.exact() == other.exact()


def model_order(rows, descending):
    # A stable sort of the id-ordered rows; equal keys keep ascending ids.
    rows = sorted(rows, key=lambda r: r[1])
    if not descending:
        return sorted(rows, key=lambda r: rank(r[0]))
    import functools

    def cmp(a, b):
        ra, rb = rank(a[0]), rank(b[0])
        if ra < rb:
            return 1
        if rb < ra:
            return -1
        return 0

    return sorted(rows, key=functools.cmp_to_key(cmp))


def shown(rows):
    # NaN is unequal to itself: rows compare by their text.
    return [repr(sorted(r.items())) for r in rows]


class Store:
    def __init__(self, rng):
        self.rng = rng
        self.c = Client("memory://t")
        self.values = {}  # k -> value (None: none) of the live P nodes
        self.other = {}  # k -> value of nodes relabelled away from P
        self.next_k = 0
        self.floats = rng.random() < 0.5  # the declared type: Float64, else Int64
        self.mixed = rng.random() < 0.6  # Integers and Floats both
        self.nulls = rng.random() < 0.3
        self.nan = rng.random() < 0.3
        self.other_kinds = rng.random() < 0.3

    def value(self):
        r = self.rng
        pool = list(FLOATS if self.floats else INTS)
        if self.mixed:
            pool += INTS if self.floats else FLOATS
        if self.nan:
            pool.append(math.nan)
        if self.other_kinds:
            pool += OTHERS
        return r.choice(pool)

    def create(self, count, first=None):
        for _ in range(count):
            k = self.next_k
            self.next_k += 1
            if first is None and self.nulls and self.rng.random() < 0.1:
                self.c.cypher("CREATE (:P {k: $k, name: $n})", {"k": k, "n": str(k % 3)})
                self.values[k] = None
            else:
                v = self.value() if first is None else first
                self.c.cypher("CREATE (:P {k: $k, v: $v, name: $n})", {"k": k, "v": v, "n": str(k % 3)})
                self.values[k] = v

    def change(self, count):
        r = self.rng
        for _ in range(count):
            if not self.values:
                return
            k = r.choice(sorted(self.values))
            op = r.random()
            if op < 0.25:
                self.c.cypher("MATCH (n:P {k: $k}) DETACH DELETE n", {"k": k})
                del self.values[k]
            elif op < 0.4:
                self.c.cypher("MATCH (n:P {k: $k}) REMOVE n:P SET n:Q", {"k": k})
                self.other[k] = self.values.pop(k)
            elif op < 0.5 and self.other:
                back = r.choice(sorted(self.other))
                self.c.cypher("MATCH (n:Q {k: $k}) REMOVE n:Q SET n:P", {"k": back})
                self.values[back] = self.other.pop(back)
            elif self.nulls and op < 0.6:
                self.c.cypher("MATCH (n:P {k: $k}) REMOVE n.v", {"k": k})
                self.values[k] = None
            else:
                v = self.value()
                self.c.cypher("MATCH (n:P {k: $k}) SET n.v = $v", {"k": k, "v": v})
                self.values[k] = v

    def check(self, monkeypatch):
        everything = None
        for executor in EXECUTORS:
            set_executor(monkeypatch, executor)
            for descending in (False, True):
                way = "DESC" if descending else ""
                for skip, limit in [(0, 1), (0, 5), (2, 7), (0, 40), (15, 100), (0, 1000)]:
                    params = {"s": skip, "l": limit}
                    for later in ("", ", n.name", ", n.name DESC, n.k"):
                        got = self.c.cypher(f"MATCH (n:P) RETURN n.v AS v, n.name AS m, id(n) AS i "
                                            f"ORDER BY n.v {way}{later} SKIP $s LIMIT $l", params).rows()
                        want = self.c.cypher(f"MATCH (n:P) RETURN n.v AS v, n.name AS m, id(n) AS i "
                                             f"ORDER BY coalesce(n.v) {way}{later} SKIP $s LIMIT $l", params).rows()
                        assert shown(got) == shown(want), (executor, way, later, skip, limit)
                    if not any(isinstance(v, list) for v in self.values.values()):
                        if everything is None:
                            everything = [(r["v"], r["i"]) for r in
                                          self.c.cypher("MATCH (n:P) RETURN n.v AS v, id(n) AS i").rows()]
                        model = model_order(everything, descending)[skip:skip + limit]
                        got = self.c.cypher(f"MATCH (n:P) RETURN n.v AS v, id(n) AS i ORDER BY n.v {way} "
                                            "SKIP $s LIMIT $l", params).rows()
                        assert [repr(r["i"]) for r in got] == [repr(i) for _, i in model], (executor, way, skip, limit)


@pytest.mark.parametrize("seed", range(24))
def test_order_by_indexed_number_either_way_matches_the_sort(seed, monkeypatch):
    rng = random.Random(seed)
    s = Store(rng)
    # The first node's value declares the indexed property's type.
    s.create(1, first=2.5 if s.floats else 3)
    s.c.cypher("CREATE INDEX FOR (n:P) ON (n.v)")
    s.create(rng.randint(20, 120))
    s.check(monkeypatch)  # memtable only
    s.c.flush()
    s.check(monkeypatch)  # flushed
    s.create(rng.randint(0, 40))
    s.change(rng.randint(0, 30))
    s.check(monkeypatch)  # memtable over an SST
    s.c.flush()
    for _ in range(4):
        if not s.c.compact()["applied"]:
            break
    s.check(monkeypatch)  # compacted
    s.change(rng.randint(0, 30))
    s.c.flush()
    s.create(rng.randint(0, 30))
    s.change(rng.randint(0, 20))
    s.check(monkeypatch)  # memtable, a level-0 SST and a compacted one
