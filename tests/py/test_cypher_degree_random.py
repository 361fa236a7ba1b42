"""Degree counts over one hop, written from either end, on random stores:
nodes and edges tombstoned, edges in the memtable, flushed and compacted,
self-loops, edges of two types between one pair, nodes of several labels,
names shared or missing. Every executor must give the rows counted here
from the writes, and the rows the same query gives when built row by row."""
import random
import uuid

import pytest

from korvel import Client

EXECUTORS = {
    "walker": {},
    "factorised": {"KORVEL_FACTORIZE": "1"},
    "multiway": {"KORVEL_FACTORIZE": "1", "KORVEL_WCOJ": "1"},
}

NAMES = ["ann", "bo", "cy", "di", "ed", "flo", "gus"]


def nid(i):
    return str(uuid.UUID(int=i + 1))


class Model:
    """What the store must hold after the writes."""

    def __init__(self):
        self.nodes = {}  # i -> (labels, name or None)
        self.edges = set()  # (type, src, dst)


def write_store(seed):
    rng = random.Random(seed)
    client = Client(f"memory://degree-{seed}")
    model = Model()
    n = rng.randint(4, 60)
    for batch in range(rng.randint(2, 5)):
        for i in range(n):
            if batch > 0 and rng.random() < 0.7:
                continue
            labels = [lb for lb in ("Person", "X") if rng.random() < 0.6] or ["Other"]
            props = {}
            if rng.random() < 0.85:
                props["name"] = rng.choice(NAMES) if rng.random() < 0.5 else f"p{i}"
            client.upsert_node_with_labels(labels, nid(i), props)
            model.nodes[i] = (set(labels), props.get("name"))
        for _ in range(rng.randint(0, 4 * n)):
            s = rng.randrange(n)
            # Self-loops, and a few far ends never written.
            d = s if rng.random() < 0.1 else rng.randrange(n + 3)
            t = "KNOWS" if rng.random() < 0.7 else "LIKES"
            client.upsert_edge(t, nid(s), nid(d), {})
            model.edges.add((t, s, d))
        if model.edges and rng.random() < 0.5:
            for t, s, d in rng.sample(sorted(model.edges), min(3, len(model.edges))):
                client.tombstone_edge(t, nid(s), nid(d))
                model.edges.discard((t, s, d))
        if model.nodes and rng.random() < 0.4:
            i = rng.choice(sorted(model.nodes))
            client.tombstone_node(sorted(model.nodes[i][0])[0], nid(i))
            del model.nodes[i]
        client.commit()
        # The last batch stays in the memtable half the time.
        if rng.random() < 0.6:
            client.flush()
    if rng.random() < 0.5:
        client.flush()
        client.compact()
    return client, model


def degree_rows(model, types, direction, target_labels, source_labels):
    """Per name of the target, how many (source, relationship) pairs match."""
    counts = {}

    def match(node, labels):
        return node in model.nodes and labels <= model.nodes[node][0]

    def add(q, p):
        if match(q, source_labels) and match(p, target_labels):
            name = model.nodes[p][1]
            counts[name] = counts.get(name, 0) + 1

    for t, s, d in model.edges:
        if types is not None and t not in types:
            continue
        if direction in ("->", "-"):
            add(s, d)
        if direction in ("<-", "-") and not (direction == "-" and s == d):
            add(d, s)
    return counts


def top(counts, k):
    # Counts descending, then names ascending with a missing name last.
    ordered = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0] is None, kv[0] or ""))
    return [(name, deg) for name, deg in ordered[:k]]


# (query, relationship types or None for any, direction from q to p,
# labels of p, labels of q, k of its ORDER BY ... LIMIT k or None)
SHAPES = [
    ("MATCH (p:Person)<-[:KNOWS]-(q) RETURN p.name AS name, count(q) AS deg "
     "ORDER BY deg DESC, name LIMIT 5", {"KNOWS"}, "->", {"Person"}, set(), 5),
    ("MATCH (q)-[:KNOWS]->(p:Person) RETURN p.name AS name, count(q) AS deg "
     "ORDER BY deg DESC, name LIMIT 5", {"KNOWS"}, "->", {"Person"}, set(), 5),
    ("MATCH (q)-[:KNOWS]->(p:Person) RETURN p.name, count(q) AS deg "
     "ORDER BY deg DESC, p.name LIMIT 3", {"KNOWS"}, "->", {"Person"}, set(), 3),
    ("MATCH (q)-->(p:Person) RETURN p.name AS name, count(*) AS deg "
     "ORDER BY deg DESC, name LIMIT 5", None, "->", {"Person"}, set(), 5),
    ("MATCH (p:Person)-[:KNOWS]->(q) RETURN p.name AS name, count(q) AS deg "
     "ORDER BY deg DESC, name LIMIT 4", {"KNOWS"}, "<-", {"Person"}, set(), 4),
    ("MATCH (q:X)-[:KNOWS|LIKES]->(p:Person) RETURN p.name AS name, count(q) AS deg "
     "ORDER BY deg DESC, name LIMIT 2", {"KNOWS", "LIKES"}, "->", {"Person"}, {"X"}, 2),
    ("MATCH (q)-[:KNOWS]->(p:Person:X) RETURN p.name AS name, count(p) AS deg "
     "ORDER BY deg DESC, name LIMIT 3", {"KNOWS"}, "->", {"Person", "X"}, set(), 3),
    ("MATCH (q)-[:KNOWS]-(p:Person) RETURN p.name AS name, count(q) AS deg "
     "ORDER BY deg DESC, name LIMIT 5", {"KNOWS"}, "-", {"Person"}, set(), 5),
    ("MATCH (q)<-[:LIKES]-(p) RETURN p.name AS name, count(*) AS deg", {"LIKES"}, "<-", set(), set(), None),
    ("MATCH (q:Person)-[:KNOWS]->(p) RETURN p.name AS name, count(q) AS deg", {"KNOWS"}, "->", set(),
     {"Person"}, None),
]


# Keyed by the node itself: a row per node, whose counts add up by name.
NODE_SHAPES = [
    ("MATCH (p:Person)<-[:KNOWS]-(q)", "WITH p, count(q) AS deg RETURN p.name AS name, deg",
     {"KNOWS"}, "->", {"Person"}, set()),
    ("MATCH (q:Person)-[:KNOWS]->(p)", "WITH p, count(*) AS deg WHERE deg > 0 RETURN p.name AS name, deg",
     {"KNOWS"}, "->", set(), {"Person"}),
]


def row_by_row(query):
    # A filter between the hop and the count that passes every row: the
    # count is then taken over built rows.
    head, tail = query.split(" RETURN ", 1)
    return f"{head} WITH p, q WHERE q IS NOT NULL RETURN {tail}"


def as_pairs(result):
    name, deg = result.columns
    return [(r[name], r[deg]) for r in result.rows()]


@pytest.mark.parametrize("executor", sorted(EXECUTORS))
def test_degrees_equal_the_counted_writes(executor, monkeypatch):
    for var in ("KORVEL_FACTORIZE", "KORVEL_WCOJ"):
        monkeypatch.delenv(var, raising=False)
    for var, value in EXECUTORS[executor].items():
        monkeypatch.setenv(var, value)
    for seed in range(40):
        client, model = write_store(seed)
        for query, types, direction, p_labels, q_labels, k in SHAPES:
            counts = degree_rows(model, types, direction, p_labels, q_labels)
            got = as_pairs(client.cypher(query))
            rows = as_pairs(client.cypher(row_by_row(query)))
            if k is None:
                got, rows = sorted(got, key=repr), sorted(rows, key=repr)
                want = sorted(counts.items(), key=repr)
            else:
                want = top(counts, k)
            assert got == want, (seed, query)
            assert rows == want, (seed, query)
        for match, rest, types, direction, p_labels, q_labels in NODE_SHAPES:
            counts = degree_rows(model, types, direction, p_labels, q_labels)
            query = f"{match} {rest}"
            got = sorted(as_pairs(client.cypher(query)), key=repr)
            rows = client.cypher(f"{match} WITH p, q WHERE q IS NOT NULL {rest}")
            assert got == sorted(as_pairs(rows), key=repr), (seed, query)
            by_name = {}
            for name, deg in got:
                by_name[name] = by_name.get(name, 0) + deg
            assert by_name == counts, (seed, query)
