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
from korvel import Client

ALPHABET = ["a", "b", "é", "z", "Z", "", "ab", "\u4e2d"]


def shown(rows):
    # NaN is unequal to itself: rows compare by their text.
    return [repr(sorted(r.items())) for r in rows]


def model_order(values, descending):
    # Texts in code point order, nulls last ascending and first descending.
    texts = sorted((v for v in values if v is not None), reverse=descending)
    nulls = [None] * sum(v is None for v in values)
    return nulls + texts if descending else texts + nulls


class Store:
    def __init__(self, rng):
        self.rng = rng
        self.c = Client("memory://t")
        self.names = {}  # k -> name (None: no name) of the live P nodes
        self.other = {}  # k -> name of nodes relabelled away from P
        self.next_k = 0
        # Half the stores keep a name on every node: a null in an SST sends
        # a descending read to the scan.
        self.nulls = rng.random() < 0.5
        # Values of other kinds, flushed too: a sidecar lists the scalars
        # under their kinds' keys; a list counts as no scalar at all.
        self.other_kinds = rng.random() < 0.5

    def text(self):
        r = self.rng
        # Long texts spread the index over several pages.
        return r.choice(ALPHABET) + r.choice(ALPHABET) + "x" * r.choice([0, 0, 40, 200])

    def create(self, count):
        for _ in range(count):
            k = self.next_k
            self.next_k += 1
            if self.nulls and self.rng.random() < 0.1:
                self.c.cypher("CREATE (:P {k: $k})", {"k": k})
                self.names[k] = None
            else:
                name = self.text()
                self.c.cypher("CREATE (:P {k: $k, name: $n})", {"k": k, "n": name})
                self.names[k] = name

    def change(self, count):
        r = self.rng
        other_kinds = self.other_kinds
        for _ in range(count):
            if not self.names:
                return
            k = r.choice(sorted(self.names))
            op = r.random()
            if op < 0.25:
                self.c.cypher("MATCH (n:P {k: $k}) DETACH DELETE n", {"k": k})
                del self.names[k]
            elif op < 0.4:
                self.c.cypher("MATCH (n:P {k: $k}) REMOVE n:P SET n:Q", {"k": k})
                self.other[k] = self.names.pop(k)
            elif op < 0.5 and self.other:
                back = r.choice(sorted(self.other))
                self.c.cypher("MATCH (n:Q {k: $k}) REMOVE n:Q SET n:P", {"k": back})
                self.names[back] = self.other.pop(back)
            elif self.nulls and op < 0.6:
                self.c.cypher("MATCH (n:P {k: $k}) REMOVE n.name", {"k": k})
                self.names[k] = None
            elif other_kinds and op < 0.75:
                # NaN has no key: an SST holding one lists it nowhere.
                value = r.choice([5, -2, 1.5, True, False, "i:x", math.nan] + ([[1, 2]] if self.nulls else []))
                self.c.cypher("MATCH (n:P {k: $k}) SET n.name = $v", {"k": k, "v": value})
                self.names[k] = value
            else:
                name = self.text()
                self.c.cypher("MATCH (n:P {k: $k}) SET n.name = $n", {"k": k, "n": name})
                self.names[k] = name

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
                    values = model_order(list(self.names.values()), descending)[skip:skip + limit]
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
