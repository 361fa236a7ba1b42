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
from ordered_index_store import IndexedStore, check_in_every_state, shown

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


class Store(IndexedStore):
    prop = "v"

    def __init__(self, rng):
        self.floats = rng.random() < 0.5  # the declared type: Float64, else Int64
        self.mixed = rng.random() < 0.6  # Integers and Floats both
        super().__init__(rng, nulls=rng.random() < 0.3)
        self.nan = rng.random() < 0.3
        self.other_kinds = rng.random() < 0.3

    def new_value(self, op):
        r = self.rng
        pool = list(FLOATS if self.floats else INTS)
        if self.mixed:
            pool += INTS if self.floats else FLOATS
        if self.nan:
            pool.append(math.nan)
        if self.other_kinds:
            pool += OTHERS
        return r.choice(pool)

    def extra(self, k):
        # A second sort key with ties of its own.
        return ", name: $n", {"n": str(k % 3)}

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
    check_in_every_state(s, lambda: s.check(monkeypatch))
