"""Randomised differential test of tests that can fail (`1 / (a.v - c)`)
after a hop, a second filter, a grouping, a pattern predicate or a join:
each query answers, or fails with division by zero, as the rows that reach
the test as written decide, never by rows a plan that moved the test would
meet. Random graphs with hubs, self-loops, nodes of two labels, tombstones
and edges to deleted nodes, flushed, compacted and in the memtable; each
query under every executor against a reference over plain dicts."""
import random
from collections import Counter

from korvel import Client
from test_cypher_closing_hops_random import build
from test_cypher_grouped_end_random import hop_rows
from test_cypher_random import EXECUTORS, set_executor

FAILS = "division by zero"


def passes(g, k, c):
    """Whether 1 / (v - c) > 0 for node k, or FAILS."""
    d = g.nodes[k][1]["v"] - c
    if d == 0:
        return FAILS
    return abs(d) == 1 and d > 0


def answer(g, rows, tested, c, out):
    """The output of the rows that pass, the node `tested` picks from each."""
    verdicts = [passes(g, tested(row), c) for row in rows]
    if FAILS in verdicts:
        return FAILS
    return [out(row) for row, ok in zip(rows, verdicts) if ok]


def gen_query(rng, g):
    la, lb = rng.choice(["", ":P", ":Q"]), rng.choice(["", ":P", ":Q"])
    t = rng.choice(["R", "S", "T", "T"])
    c = rng.randint(0, 3)
    x = rng.choice(["a", "b"])
    pick = 0 if x == "a" else 2
    rows = hop_rows(g, la[1:] or None, [t], ">", lb[1:] or None)
    k = lambda n: g.nodes[n][1]["k"]
    test = f"1 / ({x}.v - {c}) > 0"
    shape = rng.randrange(6)
    hop = f"MATCH (a{la})-[:{t}]->(b{lb})"
    if shape == 0:
        q = f"{hop} WHERE {test} RETURN a.k, b.k"
    elif shape == 1:
        q = f"{hop} WITH a, b WHERE {test} RETURN a.k, b.k"
    elif shape == 2:
        c2 = rng.randint(0, 3)
        q = f"{hop} WHERE a.v <> {c2} WITH a, b WHERE {test} RETURN a.k, b.k"
        rows = [r for r in rows if g.nodes[r[0]][1]["v"] != c2]
    elif shape == 3:
        q = f"{hop} WITH {x}, count(*) AS n WHERE {test} RETURN {x}.k, n"
        groups = Counter(r[pick] for r in rows)
        return q, answer(g, list(groups), lambda n: n, c, lambda n: (k(n), groups[n]))
    elif shape == 4:
        q = f"MATCH (a{la}) WHERE (a)-[:{t}]->() WITH a WHERE 1 / (a.v - {c}) > 0 RETURN a.k"
        sources = sorted({a for a, _, _ in hop_rows(g, la[1:] or None, [t], ">", None)})
        return q, answer(g, sources, lambda n: n, c, lambda n: (k(n),))
    else:
        d = rng.randint(1, 40)
        q = (f"MATCH (a{la}), (b{lb}) WHERE a.k = b.k + {d} WITH a, b "
             f"WHERE 1 / (a.v - {c}) > 0 RETURN a.k, b.k")
        ends = lambda lab: [n for n in g.nodes if not lab or lab[1:] in g.nodes[n][0]]
        pairs = [(a, None, b) for a in ends(la) for b in ends(lb) if k(a) == k(b) + d]
        return q, answer(g, pairs, lambda r: r[0], c, lambda r: (k(r[0]), k(r[2])))
    return q, answer(g, rows, lambda r: r[pick], c, lambda r: (k(r[0]), k(r[2])))


def test_tests_that_can_fail_meet_the_rows_written(monkeypatch, tmp_path):
    failures = []
    both = Counter()
    for seed in range(12):
        rng = random.Random(5000 + seed)
        client = Client(f"file://{tmp_path}/s{seed}?ns=failing")
        g = build(client, rng)
        for _ in range(25):
            query, expected = gen_query(rng, g)
            both[expected == FAILS] += 1
            for name in EXECUTORS:
                set_executor(monkeypatch, name)
                try:
                    got = Counter(tuple(r.values()) for r in client.cypher(query).rows())
                except RuntimeError as e:
                    got = FAILS if FAILS in str(e) else str(e)
                want = expected if expected == FAILS else Counter(expected)
                if got != want:
                    failures.append(f"[{name}] {query}\n  got      {got}\n  expected {want}")
    assert not failures, "\n".join(failures[:5])
    # Both outcomes occur: the graphs leave rows that fail and rows that do not.
    assert both[True] > 20 and both[False] > 20, both
