"""Randomised differential test of counts over two hops, (a)-->(b)-->(c)
in one MATCH (whose two relationships must differ) or two, with filters
on each node, over graphs with many self-loops and parallel edges of two
types, flushed, compacted and left in the memtable: every executor against
a reference over plain dicts."""
import random
from collections import Counter

import pytest

from korvel import Client
from test_cypher_closing_hops_random import build, gen_hop, match, pattern_text, rows_on_every_executor


def gen_filter(rng, var):
    """(text, test on the node's props) or None."""
    n = rng.randint(0, 3)
    return rng.choice([
        None, None,
        (f"{var}.v = {n}", lambda p: p.get("v") == n),
        (f"{var}.v > {n}", lambda p: p.get("v") is not None and p["v"] > n),
        (f"{var}.k % 2 = {n % 2}", lambda p: p["k"] % 2 == n % 2),
        (f"{var}.v IN [{n}, {n + 1}]", lambda p: p.get("v") in (n, n + 1)),
    ])


def gen_query(rng, g):
    labels = {v: rng.choice([None, None, "P", "Q"]) for v in "abc"}
    h1, h2 = gen_hop(rng), gen_hop(rng)
    if rng.random() < 0.5:  # the same types one way, where the edges must differ
        h2 = (None, h1[1], h1[2])
    filters = {v: gen_filter(rng, v) for v in "abc"}
    one_match = rng.random() < 0.6
    declared = set()
    if one_match:
        bindings = match(g, ["a", "b", "c"], [h1, h2], labels, {})
        where = [f[0] for f in filters.values() if f]
        text = ["MATCH " + pattern_text(["a", "b", "c"], [h1, h2], labels, declared)]
        if where:
            text.append("WHERE " + " AND ".join(where))
    else:
        bindings = [b2 for b1 in match(g, ["a", "b"], [h1], labels, {})
                    for b2 in match(g, ["b", "c"], [h2], labels, b1)]
        text = ["MATCH " + pattern_text(["a", "b"], [h1], labels, declared)]
        w1 = [filters[v][0] for v in "ab" if filters[v]]
        if w1:
            text.append("WHERE " + " AND ".join(w1))
        text.append("MATCH " + pattern_text(["b", "c"], [h2], labels, declared))
        if filters["c"]:
            text.append("WHERE " + filters["c"][0])
    bindings = [b for b in bindings if all(f is None or f[1](g.nodes[b[v]][1]) for v, f in filters.items())]
    shape = rng.randrange(4)
    if shape == 0:
        text.append("RETURN count(*) AS n")
        return " ".join(text), [(len(bindings),)]
    if shape == 1:
        text.append("RETURN count(DISTINCT c) AS d, count(b) AS n")
        return " ".join(text), [(len({b["c"] for b in bindings}), len(bindings))]
    if shape == 2:
        text.append("RETURN count(c.v) AS n")
        return " ".join(text), [(sum(1 for b in bindings if g.nodes[b["c"]][1].get("v") is not None),)]
    text.append("RETURN c.v AS v, count(*) AS n")
    counts = Counter(g.nodes[b["c"]][1].get("v") for b in bindings)
    return " ".join(text), list(counts.items())


@pytest.mark.parametrize("seed", range(10))
def test_two_hop_counts_match_reference(seed, monkeypatch, tmp_path):
    rng = random.Random(seed)
    client = Client(f"file://{tmp_path}?ns=twohop")
    g = build(client, rng)
    failures = []
    for _ in range(30):
        query, expected = gen_query(rng, g)
        failures += rows_on_every_executor(client, monkeypatch, query, expected)
    assert not failures, "\n".join(failures[:5])
