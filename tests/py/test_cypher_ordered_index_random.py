"""ORDER BY an indexed text property, either way, alone and before a second
key, with SKIP and LIMIT and under a WHERE range of the same property, over
random small stores: nodes in the memtable, flushed, compacted and mixed,
with deletes, relabels, updates, removed names and values of other kinds,
on every executor. Each answer equals the same statement whose sort key and
filter no index read takes (the property through coalesce) and a sort of
the model."""
import math
import random

import pytest

from cypher_table import EXECUTORS, set_executor
from ordered_index_store import IndexedStore, check_in_every_state, shown

ALPHABET = ["a", "b", "é", "z", "Z", "", "ab", "\u4e2d"]


def model_order(values, descending):
    # Texts in code point order, nulls last ascending and first descending.
    texts = sorted((v for v in values if v is not None), reverse=descending)
    nulls = [None] * sum(v is None for v in values)
    return nulls + texts if descending else texts + nulls


class Store(IndexedStore):
    prop = "name"

    def __init__(self, rng):
        # Half the stores keep a name on every node: a null in an SST sends
        # a descending read to the scan.
        super().__init__(rng, nulls=rng.random() < 0.5)
        # Values of other kinds, flushed too: a sidecar lists the scalars
        # under their kinds' keys; a list counts as no scalar at all.
        self.other_kinds = rng.random() < 0.5

    def new_value(self, op):
        r = self.rng
        if self.other_kinds and op < 0.75:
            # NaN has no key: an SST holding one lists it nowhere.
            return r.choice([5, -2, 1.5, True, False, "i:x", math.nan] + ([[1, 2]] if self.nulls else []))
        # Long texts spread the index over several pages.
        return r.choice(ALPHABET) + r.choice(ALPHABET) + "x" * r.choice([0, 0, 40, 200])

    def check(self, monkeypatch):
        other_kinds = self.other_kinds
        for executor in EXECUTORS:
            set_executor(monkeypatch, executor)
            self.check_executor(other_kinds)

    def check_executor(self, other_kinds):
        r = self.rng
        for descending in (False, True):
            way = "DESC" if descending else ""
            for skip, limit in [(0, 1), (0, 5), (2, 7), (0, 40), (15, 100), (0, 1000)]:
                params = {"s": skip, "l": limit}
                got = self.c.cypher(f"MATCH (n:P) RETURN n.name AS v, id(n) AS i ORDER BY n.name {way} "
                                    "SKIP $s LIMIT $l", params).rows()
                want = self.c.cypher(f"MATCH (n:P) RETURN n.name AS v, id(n) AS i ORDER BY coalesce(n.name) {way} "
                                     "SKIP $s LIMIT $l", params).rows()
                assert shown(got) == shown(want), (way, skip, limit)
                if not other_kinds:
                    values = model_order(list(self.values.values()), descending)[skip:skip + limit]
                    assert [r["v"] for r in got] == values, (way, skip, limit)
                # A second key sorts the ties of the first.
                got = self.c.cypher(f"MATCH (n:P) RETURN n.name AS v, n.k AS k ORDER BY n.name {way}, n.k DESC "
                                    "SKIP $s LIMIT $l", params).rows()
                want = self.c.cypher(f"MATCH (n:P) RETURN n.name AS v, n.k AS k ORDER BY coalesce(n.name) {way}, "
                                     "n.k DESC SKIP $s LIMIT $l", params).rows()
                assert shown(got) == shown(want), (way, skip, limit, "two keys")
                # A range of the same property, each end open, closed or absent.
                lo, hi = sorted([r.choice(ALPHABET) + r.choice(["", "x"]), r.choice(ALPHABET) + r.choice(["", "x"])])
                # Literals, which the scan takes as its own tests.
                where = r.choice(["n.name >= $lo", "n.name > $lo", "n.name < $hi", "n.name <= $hi", "n.name = $lo",
                                  "n.name >= $lo AND n.name < $hi", "n.name > $lo AND n.name <= $hi"])
                where = where.replace("$lo", f"'{lo}'").replace("$hi", f"'{hi}'")
                got = self.c.cypher(f"MATCH (n:P) WHERE {where} RETURN n.name AS v, id(n) AS i "
                                    f"ORDER BY n.name {way} SKIP $s LIMIT $l", params).rows()
                want = self.c.cypher(f"MATCH (n:P) WHERE {where.replace('n.name', 'coalesce(n.name)')} "
                                     f"RETURN n.name AS v, id(n) AS i ORDER BY coalesce(n.name) {way} "
                                     "SKIP $s LIMIT $l", params).rows()
                assert shown(got) == shown(want), (way, skip, limit, where, lo, hi)


@pytest.mark.parametrize("seed", range(16))
def test_order_by_indexed_text_either_way_matches_the_sort(seed, monkeypatch):
    rng = random.Random(seed)
    s = Store(rng)
    s.c.cypher("CREATE INDEX FOR (n:P) ON (n.name)")
    check_in_every_state(s, lambda: s.check(monkeypatch))
