"""The random store both ordered-index tests churn: P nodes keyed by k with
one indexed property, written and changed by deletes, relabels away and
back, removals and new values, and the states each test checks it in."""
from korvel import Client


def shown(rows):
    # NaN is unequal to itself: rows compare by their text.
    return [repr(sorted(r.items())) for r in rows]


class IndexedStore:
    prop = ""  # the indexed property

    def __init__(self, rng, nulls):
        self.rng = rng
        self.c = Client("memory://t")
        self.values = {}  # k -> value (None: none) of the live P nodes
        self.other = {}  # k -> value of nodes relabelled away from P
        self.next_k = 0
        self.nulls = nulls

    def new_value(self, op):
        """A value for a node written or set at random (op: the change's draw)."""
        raise NotImplementedError

    def extra(self, k):
        """Further properties of node k, as Cypher map entries and parameters."""
        return "", {}

    def create(self, count, first=None):
        for _ in range(count):
            k = self.next_k
            self.next_k += 1
            entries, params = self.extra(k)
            params["k"] = k
            if first is None and self.nulls and self.rng.random() < 0.1:
                self.c.cypher(f"CREATE (:P {{k: $k{entries}}})", params)
                self.values[k] = None
            else:
                params["v"] = self.new_value(1.0) if first is None else first
                self.c.cypher(f"CREATE (:P {{k: $k, {self.prop}: $v{entries}}})", params)
                self.values[k] = params["v"]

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
                self.c.cypher(f"MATCH (n:P {{k: $k}}) REMOVE n.{self.prop}", {"k": k})
                self.values[k] = None
            else:
                v = self.new_value(op)
                self.c.cypher(f"MATCH (n:P {{k: $k}}) SET n.{self.prop} = $v", {"k": k, "v": v})
                self.values[k] = v


def check_in_every_state(s, check):
    """`check`() over the memtable alone, flushed, a memtable over an SST,
    compacted, and a memtable beside a level-0 SST and a compacted one."""
    rng = s.rng
    s.create(rng.randint(20, 120))
    check()  # memtable only
    s.c.flush()
    check()  # flushed
    s.create(rng.randint(0, 40))
    s.change(rng.randint(0, 30))
    check()  # memtable over an SST
    s.c.flush()
    for _ in range(4):
        if not s.c.compact()["applied"]:
            break
    check()  # compacted
    s.change(rng.randint(0, 30))
    s.c.flush()
    s.create(rng.randint(0, 30))
    s.change(rng.randint(0, 20))
    check()  # memtable, a level-0 SST and a compacted one
