"""Randomised differential test of tests that can fail (`1 / (a.v - c)`,
`range(0, 1, a.v - c)`) after a hop or two, a second filter, a grouping, a
pattern predicate, a join or an earlier test that can fail:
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

FAILS = "fails"
# What each kind of test fails with, and its text over `x.v - c`.
MESSAGES = {"div": "division by zero", "range": "step must be non-zero"}
TESTS = {"div": "1 / ({x}.v - {c}) > 0", "range": "size(range(0, 1, {x}.v - {c})) > 0"}


def passes(g, k, c, kind="div"):
    """Whether the test of `kind` passes for node k, or FAILS."""
    d = g.nodes[k][1]["v"] - c
    if d == 0:
        return FAILS
    return d == 1 if kind == "div" else d > 0


def answer(g, rows, tested, c, out, kind="div"):
    """The output of the rows that pass, the node `tested` picks from each."""
    verdicts = [passes(g, tested(row), c, kind) for row in rows]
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
    kind = rng.choice(["div", "div", "range"])
    test = TESTS[kind].format(x=x, c=c)
    shape = rng.randrange(10)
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
        return q, kind, answer(g, list(groups), lambda n: n, c, lambda n: (k(n), groups[n]), kind)
    elif shape == 4:
        q = f"MATCH (a{la}) WHERE (a)-[:{t}]->() WITH a WHERE {TESTS[kind].format(x='a', c=c)} RETURN a.k"
        sources = sorted({a for a, _, _ in hop_rows(g, la[1:] or None, [t], ">", None)})
        return q, kind, answer(g, sources, lambda n: n, c, lambda n: (k(n),), kind)
    elif shape == 5:
        d = rng.randint(1, 40)
        q = (f"MATCH (a{la}), (b{lb}) WHERE a.k = b.k + {d} WITH a, b "
             f"WHERE {TESTS[kind].format(x='a', c=c)} RETURN a.k, b.k")
        ends = lambda lab: [n for n in g.nodes if not lab or lab[1:] in g.nodes[n][0]]
        pairs = [(a, None, b) for a in ends(la) for b in ends(lb) if k(a) == k(b) + d]
        return q, kind, answer(g, pairs, lambda r: r[0], c, lambda r: (k(r[0]), k(r[2])), kind)
    elif shape == 6:
        # Two hops: the test on the first node meets only rows of both.
        t2 = rng.choice(["R", "S", "T"])
        test = TESTS[kind].format(x="a", c=c)
        q = f"MATCH (a{la})-[:{t}]->(b)-[:{t2}]->(e{lb}) WHERE {test} RETURN a.k, e.k"
        second = hop_rows(g, None, [t2], ">", lb[1:] or None)
        rows = [(a, r1, e) for a, r1, b in hop_rows(g, la[1:] or None, [t], ">", None)
                for b2, r2, e in second if b2 == b and r2 != r1]
        return q, kind, answer(g, rows, lambda r: r[0], c, lambda r: (k(r[0]), k(r[2])), kind)
    elif shape in (8, 9):
        # Grouped by the far node, or one count: the hop's fold tests the
        # source once per node.
        test = TESTS[kind].format(x="a", c=c)
        if shape == 8:
            q = f"{hop} WHERE {test} RETURN b.k, count(*)"
            out = lambda r: (k(r[2]),)
        else:
            q = f"{hop} WHERE {test} RETURN count(*)"
            out = lambda r: ()
        got = answer(g, rows, lambda r: r[0], c, out, kind)
        if got == FAILS:
            return q, kind, FAILS
        counts = Counter(got)
        if shape == 9:
            return q, kind, [(counts[()],)]
        return q, kind, [key + (n,) for key, n in counts.items()]
    else:
        # An earlier test that can fail sees every node; the later one only
        # the rows of the hop from those that pass.
        c1 = rng.randint(0, 3)
        first = TESTS[kind].format(x="a", c=c1)
        q = (f"MATCH (a{la}) WHERE {first} WITH a MATCH (a)-[:{t}]->(b{lb}) "
             f"WHERE {TESTS[kind].format(x='a', c=c)} RETURN a.k, b.k")
        nodes = [n for n in g.nodes if not la or la[1:] in g.nodes[n][0]]
        kept = answer(g, nodes, lambda n: n, c1, lambda n: n, kind)
        if kept == FAILS:
            return q, kind, FAILS
        rows = [r for r in rows if r[0] in set(kept)]
        return q, kind, answer(g, rows, lambda r: r[0], c, lambda r: (k(r[0]), k(r[2])), kind)
    return q, kind, answer(g, rows, lambda r: r[pick], c, lambda r: (k(r[0]), k(r[2])), kind)


def test_tests_that_can_fail_meet_the_rows_written(monkeypatch, tmp_path):
    failures = []
    both = Counter()
    for seed in range(12):
        rng = random.Random(5000 + seed)
        client = Client(f"file://{tmp_path}/s{seed}?ns=failing")
        g = build(client, rng)
        for _ in range(25):
            query, kind, expected = gen_query(rng, g)
            both[expected == FAILS] += 1
            for name in EXECUTORS:
                set_executor(monkeypatch, name)
                try:
                    got = Counter(tuple(r.values()) for r in client.cypher(query).rows())
                except RuntimeError as e:
                    got = FAILS if MESSAGES[kind] in str(e) else str(e)
                want = expected if expected == FAILS else Counter(expected)
                if got != want:
                    failures.append(f"[{name}] {query}\n  got      {got}\n  expected {want}")
    assert not failures, "\n".join(failures[:5])
    # Both outcomes occur: the graphs leave rows that fail and rows that do not.
    assert both[True] > 20 and both[False] > 20, both
