"""Filters, counts, groups and LIMIT straight over one label's nodes, on a
store large enough that a selective filter reads only the passing nodes by
id while a broad one reads the whole label: versions of a node in two SSTs
and the memtable, tombstones, label changes and properties of mixed kinds,
against a model of the nodes, on every executor."""

import random
from collections import Counter

import pytest

from cypher_table import EXECUTORS, set_executor
from korvel import Client

NODES = 1500
YS = ["a", "b", "bc", "c"]


def uid(i):
    return f"00000000-0000-0000-0000-{i:012x}"


def build(client, rng):
    """Three generations of writes: flushed, flushed again, left in the
    memtable. Returns {k: (labels, props)} of the live nodes."""
    nodes = {}

    def put(k):
        labels = rng.choice([["P"], ["P"], ["P"], ["Q"], ["P", "Q"]])
        props = {"k": k}
        r = rng.random()
        if r < 0.7:
            props["x"] = rng.randrange(100)
        elif r < 0.85:
            props["x"] = rng.randrange(100) + 0.5
        if rng.random() < 0.8:
            props["y"] = rng.choice(YS)
        # Another label's version of the node replaces this one.
        for old in nodes.get(k, ([],))[0]:
            if old not in labels:
                client.tombstone_node(old, uid(k))
        if len(labels) == 1:
            client.upsert_node(labels[0], uid(k), props)
        else:
            client.upsert_node_with_labels(labels, uid(k), props)
        nodes[k] = (labels, props)

    def drop(k):
        for label in nodes[k][0]:
            client.tombstone_node(label, uid(k))
        del nodes[k]

    for k in range(NODES):
        put(k)
    client.commit()
    client.flush()
    for generation in range(2):
        for k in rng.sample(sorted(nodes), NODES // (8 + 4 * generation)):
            put(k)
        for k in rng.sample(sorted(nodes), NODES // 40):
            drop(k)
        for k in range(NODES + 100 * generation, NODES + 100 * (generation + 1)):
            put(k)
        client.commit()
        if generation == 0:
            client.flush()
    return nodes


# Predicates as (Cypher text, the model's three-valued test of props).
def num(v):
    return v if isinstance(v, (int, float)) and not isinstance(v, bool) else None


def cmp(op, a, b):
    if a is None or b is None:
        return None
    return {"=": a == b, "<": a < b, ">": a > b, ">=": a >= b, "<>": a != b}[op]


def and3(p, q):
    if p is False or q is False:
        return False
    if p is None or q is None:
        return None
    return True


def not3(p):
    return None if p is None else not p


def gen_predicate(rng):
    c = rng.randrange(100)
    choices = [
        (f"n.x = {c}", lambda p: cmp("=", num(p.get("x")), c)),
        (f"n.x = {c}.5", lambda p: cmp("=", num(p.get("x")), c + 0.5)),
        (f"n.x > {c}", lambda p: cmp(">", num(p.get("x")), c)),
        (f"n.x >= {c} AND n.y = 'a'", lambda p: and3(cmp(">=", num(p.get("x")), c), cmp("=", p.get("y"), "a"))),
        ("n.y STARTS WITH 'b'", lambda p: None if p.get("y") is None else p["y"].startswith("b")),
        ("n.x IS NULL", lambda p: p.get("x") is None),
        (f"n.x IN [{c}, {(c + 7) % 100}]", lambda p: None if num(p.get("x")) is None
         else p["x"] in (c, (c + 7) % 100)),
        ("n.y <> 'a'", lambda p: cmp("<>", p.get("y"), "a")),
        (f"NOT n.x < {c}", lambda p: not3(cmp("<", num(p.get("x")), c))),
        (f"n.k = {rng.randrange(NODES)}", None),  # filled below
    ]
    text, test = rng.choice(choices)
    if test is None:
        k = int(text.split("= ")[1])
        test = lambda p, k=k: p.get("k") == k  # noqa: E731
    return text, test


def gen_query(rng, nodes):
    """(text, expected rows, kind): kind 'bag' compares as a multiset,
    'limit' as a subset of the given size."""
    label = rng.choice(["P", "P", "Q", None])
    pattern = f"(n:{label})" if label else "(n)"
    text, test = gen_predicate(rng)
    if label and rng.random() < 0.2:
        y = rng.choice(YS)
        pattern = f"(n:{label} {{y: '{y}'}})"
        base_test = test
        test = lambda p, y=y, t=base_test: p.get("y") == y and t(p) is True  # noqa: E731
    passing = [(labels, props) for labels, props in nodes.values()
               if (label is None or label in labels) and test(props) is True]
    shape = rng.choice(["count", "group", "rows", "limit", "scalar", "node", "order", "props", "distinct",
                        "tally"])
    # WITH n passes the node on unchanged: the same answers.
    head = f"MATCH {pattern} {'WITH n ' if rng.random() < 0.3 else ''}WHERE {text} "
    if shape == "order":
        # Nulls sort after every number ascending, before them descending;
        # n.k breaks ties.
        desc = rng.random() < 0.5
        limit = rng.choice([1, 5, 20])
        def key(p):
            x = p.get("x")
            if desc:
                return (x is not None, -(x or 0), p["k"])
            return (x is None, x or 0, p["k"])
        ordered = sorted((p for _, p in passing), key=key)[:limit]
        return (head + f"RETURN n.k AS k, n.x AS x ORDER BY n.x{' DESC' if desc else ''}, n.k LIMIT {limit}",
                [(p["k"], p.get("x")) for p in ordered], "ordered")
    if shape == "props":
        return (head + "RETURN n.k AS k, n.x + 1 AS x, n.y AS y",
                [(p["k"], None if p.get("x") is None else p["x"] + 1, p.get("y")) for _, p in passing], "bag")
    if shape == "distinct":
        return head + "RETURN DISTINCT n.y AS y", list({(p.get("y"),) for _, p in passing}), "bag"
    if shape == "node":
        rows = [(p["k"], tuple(sorted(p.items()))) for _, p in passing]
        return head + "WITH n RETURN n.k AS k, n", rows, "node"
    if shape == "count":
        return head + "RETURN count(*) AS c", [(len(passing),)], "bag"
    if shape == "group":
        groups = {}
        for _, props in passing:
            g = groups.setdefault(props.get("y"), [0, 0, []])
            g[0] += 1
            if props.get("x") is not None:
                g[1] += 1
                g[2].append(props["x"])
        rows = [(y, n, cx, None if not xs else min(xs), sorted(xs)) for y, (n, cx, xs) in groups.items()]
        return (head + "WITH n.y AS y, count(*) AS n, count(n.x) AS cx, min(n.x) AS lo, collect(n.x) AS xs "
                "RETURN y, n, cx, lo, xs"), rows, "group"
    if shape == "tally":
        tally = Counter((p.get("y"), p.get("x")) for _, p in passing)
        return head + "RETURN n.y AS y, n.x AS x, count(*) AS c", [(y, x, c) for (y, x), c in tally.items()], "bag"
    if shape == "scalar":
        xs = [p["x"] for _, p in passing if p.get("x") is not None]
        ks = [p["k"] for _, p in passing]
        return (head + "RETURN count(n.x) AS c, max(n.x) AS hi, sum(n.k) AS s"),\
            [(len(xs), max(xs) if xs else None, sum(ks) if ks else 0)], "bag"
    rows = [(p["k"], p.get("x"), p.get("y"), tuple(sorted(labels))) for labels, p in passing]
    ret = "RETURN n.k AS k, n.x AS x, n.y AS y, labels(n) AS l"
    if shape == "rows":
        return head + ret, rows, "bag"
    limit = rng.choice([1, 3, 10])
    return head + ret + f" LIMIT {limit}", (rows, limit), "limit"


def normal(row, kind):
    if kind == "node":
        node = row[1]
        return (row[0], tuple(sorted(node["properties"].items())) if isinstance(node, dict) else node)
    if kind == "group":
        return row[:4] + (tuple(sorted(row[4])),)
    if len(row) == 4 and isinstance(row[3], list):
        return row[:3] + (tuple(sorted(row[3])),)
    return tuple(row)


@pytest.mark.parametrize("seed", [0, 1])
def test_filters_over_one_label_answer_as_the_model(tmp_path, monkeypatch, seed):
    rng = random.Random(seed)
    client = Client(f"file://{tmp_path}/db?ns=scan")
    nodes = build(client, rng)
    failures = []
    for _ in range(30):
        query, expected, kind = gen_query(rng, nodes)
        for name in EXECUTORS:
            set_executor(monkeypatch, name)
            result = client.cypher(query)
            got = [normal(tuple(r[c] for c in result.columns), kind) for r in result.rows()]
            if kind == "ordered":
                ok = got == [normal(r, kind) for r in expected]
            elif kind == "limit":
                rows, limit = expected
                want = Counter(normal(r, kind) for r in rows)
                ok = len(got) == min(limit, len(rows)) and not Counter(got) - want
            else:
                ok = Counter(got) == Counter(normal(r, kind) for r in expected)
            if not ok:
                failures.append(f"[{name}] {query}\n  got      {sorted(got, key=repr)[:12]}\n"
                                f"  expected {sorted(expected if kind != 'limit' else expected[0], key=repr)[:12]}")
    assert not failures, "\n".join(failures[:10])
