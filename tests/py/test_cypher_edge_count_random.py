"""Counts of every edge between two live nodes (count(r), count(*), one
type, several, any, and grouped by type) over random small stores in every
state, on every executor: the memtable
alone, flushed, compacted, and fresh writes (a level-0 SST and a memtable)
beside compacted SSTs, with deleted and revived end nodes, relabels,
deleted and rewritten edges and edges to nodes never written. Each count
equals the model's, whichever way the engine takes it."""
import random
import uuid

import pytest

from korvel import Client

from cypher_table import EXECUTORS, set_executor

TYPES = ["K", "L"]


class Store:
    def __init__(self, rng):
        self.rng = rng
        self.c = Client("memory://t")
        self.ids = [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(rng.randint(8, 60))]
        self.live = set()  # ids of live nodes
        self.edges = set()  # (type, src, dst) of live edges
        # Stores of each shape take different counting paths: fewer edges
        # than nodes, and no end node ever gone (counted by degrees).
        self.node_share = rng.choice([0.3, 0.8])
        self.clean = rng.random() < 0.4

    def write(self, count):
        r = self.rng
        for _ in range(count):
            op = r.random()
            a, b = r.choice(self.ids), r.choice(self.ids)
            if self.clean and self.live:
                a, b = r.choice(sorted(self.live)), r.choice(sorted(self.live))
            if op < self.node_share or (self.clean and not self.live):
                self.c.upsert_node_with_labels(r.choice([["P"], ["Q"], ["P", "Q"]]), a, {"v": r.randint(0, 9)})
                self.live.add(a)
            elif op < self.node_share + 0.1 and not self.clean:
                # Its edges stay and no longer match; a later upsert revives them.
                self.c.tombstone_node("P", a)
                self.live.discard(a)
            elif op < 0.9:
                t = r.choice(TYPES)
                self.c.upsert_edge(t, a, b, {})
                self.edges.add((t, a, b))
            else:
                t = r.choice(TYPES)
                self.c.tombstone_edge(t, a, b)
                self.edges.discard((t, a, b))
            if r.random() < 0.2:
                self.c.commit()
        self.c.commit()

    def compact(self):
        # A pass may leave level 0 alone; flushing first gives it more to take.
        self.c.flush()
        for _ in range(4):
            if not self.c.compact()["applied"]:
                break

    def want(self, types):
        return sum(1 for t, a, b in self.edges if t in types and a in self.live and b in self.live)

    def check(self, state):
        for query, types in [("MATCH ()-[r:K]->() RETURN count(r) AS n", ["K"]),
                             ("MATCH ()-[r:L]->() RETURN count(*) AS n", ["L"]),
                             ("MATCH ()<-[r:K]-() RETURN count(*) AS n", ["K"]),
                             ("MATCH ()-[r:K|L]->() RETURN count(r) AS n", TYPES),
                             ("MATCH ()-[r]->() RETURN count(*) AS n", TYPES)]:
            got = self.c.cypher(query).rows()[0]["n"]
            assert got == self.want(types), (state, query)
        for query, types in [("MATCH ()-[r]->() RETURN type(r) AS t, count(*) AS n", TYPES),
                             ("MATCH ()<-[r:K|L]-() RETURN type(r) AS t, count(r) AS n", TYPES),
                             ("MATCH ()-[r:L]->() RETURN type(r) AS t, count(*) AS n", ["L"])]:
            got = {row["t"]: row["n"] for row in self.c.cypher(query).rows()}
            want = {t: self.want([t]) for t in types if self.want([t]) > 0}
            assert got == want, (state, query)


@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("seed", range(30))
def test_edge_counts_match_the_model_in_every_state(seed, executor, monkeypatch):
    set_executor(monkeypatch, executor)
    rng = random.Random(seed)
    s = Store(rng)
    s.write(rng.randint(20, 150))
    s.check("memtable")
    s.c.flush()
    s.check("flushed")
    s.write(rng.randint(0, 30))
    s.compact()
    s.check("compacted")
    for round in range(3):
        s.write(rng.randint(0, 60))
        s.c.flush()
        s.check(f"level 0 beside compacted, round {round}")
        s.write(rng.randint(1, 40))
        s.check(f"memtable and level 0 beside compacted, round {round}")
        if rng.random() < 0.3:
            s.compact()
            s.check(f"compacted again, round {round}")
