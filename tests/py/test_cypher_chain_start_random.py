"""Randomised differential test of hop chains the planner may drive from
their far end: chains of one to three hops between distinct nodes, with
property tests on some nodes (often the last or a middle one), run
under every executor and compared with a reference over plain dicts. The
graphs come from the closing-hops test: flushed, compacted and memtable
parts, tombstones, self-loops, hubs."""
import random

import pytest

from korvel import Client
from test_cypher_closing_hops_random import build, gen_hop, match, pattern_text, rows_on_every_executor
from test_cypher_random import EXECUTORS, set_executor, uid

VARS = "abcd"


def node_test(rng, g, var):
    """(Cypher text, predicate over a node's props) for one node."""
    ks = sorted(p["k"] for _, p in g.nodes.values())
    form = rng.randrange(5)
    if form == 0:
        k = rng.choice(ks + [999])
        return f"{var}.k = {k}", lambda p: p["k"] == k
    if form == 1:
        some = rng.sample(ks, min(len(ks), 2))
        return f"{var}.k IN {some}", lambda p: p["k"] in some
    if form == 2:
        v = rng.randint(0, 3)
        return f"{var}.v = {v} AND {var}.k > 2", lambda p: p["v"] == v and p["k"] > 2
    if form == 3:
        return f"{var}.v < 1", lambda p: p["v"] < 1
    # Every node has v: a null test the scan applies alone.
    negated = rng.random() < 0.5
    return f"{var}.v IS {'NOT ' if negated else ''}NULL", lambda p: negated


def gen_query(rng, g):
    hops_n = rng.randint(1, 3)
    nodes = list(VARS[:hops_n + 1])
    hops = [gen_hop(rng, f"r{i}" if rng.random() < 0.6 else None) for i in range(hops_n)]
    labels = {v: rng.choice([None, "P", "Q"]) for v in nodes}
    tests = {}
    # The last node usually carries a test, a middle one often; any may.
    if rng.random() < 0.7:
        tests[nodes[-1]] = node_test(rng, g, nodes[-1])
    if len(nodes) > 2 and rng.random() < 0.5:
        v = rng.choice(nodes[1:-1])
        tests[v] = node_test(rng, g, v)
    for v in nodes:
        if v not in tests and rng.random() < 0.2:
            tests[v] = node_test(rng, g, v)
    text = "MATCH " + pattern_text(nodes, hops, labels, set())
    if tests:
        text += " WHERE " + " AND ".join(f"({t})" for t, _ in tests.values())
    found = [b for b in match(g, nodes, hops, labels, {})
             if all(ok(g.nodes[b[v]][1]) for v, (_, ok) in tests.items())]
    rels = [h[0] for h in hops if h[0]]
    shape = rng.randrange(3)
    if shape == 0:
        return text + " RETURN count(*) AS n", [(len(found),)]
    if shape == 1:
        return (text + f" RETURN count(DISTINCT {nodes[0]}) AS n",
                [(len({b[nodes[0]] for b in found}),)])
    items = [f"{v}.k" for v in nodes] + [f"{r}.w" for r in rels]
    rows = [tuple(g.nodes[b[v]][1]["k"] for v in nodes) + tuple(g.edges[b[r]].get("w") for r in rels)
            for b in found]
    return text + " RETURN " + ", ".join(items), rows


def starts_far(client, query):
    """Whether the plan scans a node other than the first one written."""
    plan = client.cypher("EXPLAIN " + query).rows()[0]["plan"]
    scans = [line.split("NodeScan ")[1].split()[0].split(":")[0]
             for line in plan.splitlines() if "NodeScan " in line]
    return bool(scans) and scans[-1] != "a"


@pytest.mark.parametrize("seed", range(10))
def test_chain_starts_match_reference(seed, monkeypatch, tmp_path):
    rng = random.Random(1000 + seed)
    client = Client(f"file://{tmp_path}?ns=chains")
    g = build(client, rng)
    failures, reversed_seen = [], 0
    for _ in range(25):
        query, expected = gen_query(rng, g)
        reversed_seen += starts_far(client, query)
        failures += rows_on_every_executor(client, monkeypatch, query, expected)
    assert not failures, "\n".join(failures[:5])
    # The far end's test is selective in most queries: some must start there.
    assert reversed_seen > 0


# A chain the planner would drive from the small Q end, under tests that
# can fail: a test meets only the rows the written order makes, so each
# query answers or fails as it would from `a`. Node 0 alone has v = 1; it
# reaches Q node 100 (v = 1), node 1 reaches Q node 101 (v = 2).
FAILING_TESTS = [
    ("MATCH (a:P)-[:R]->(b:Q) WHERE a.v <> 1 AND b.k / (b.v - 1) > 0 RETURN a.k, b.k", [(1, 101)]),
    ("MATCH (a:P) WHERE a.v <> 1 MATCH (a)-[:R]->(b:Q) WHERE b.k % (b.v - 1) = 0 RETURN a.k, b.k", [(1, 101)]),
    ("MATCH (a:P)-[:R]->(b:Q) WHERE a.v <> 1 WITH a, b WHERE b.k / (b.v - 1) > 0 RETURN count(*)", [(1,)]),
    ("MATCH (a:P)-[:R]->(b:Q) WHERE a.k / (a.v - 1) < 100 AND b.k = 101 RETURN a.k", "division by zero"),
    # A test that reads no node goes down to whichever scan starts the chain.
    ("MATCH (a:P)-[:R]->(b:Q) WITH a, b WHERE b.k = 5 AND 1 / $z > 0 RETURN a.k", "division by zero"),
]


@pytest.mark.parametrize("query,expected", FAILING_TESTS)
def test_chain_start_keeps_where_a_test_can_fail(query, expected, monkeypatch):
    client = Client("memory://chain-failing")
    for k in range(40):
        client.upsert_node("P", uid(k), {"k": k, "v": 1 if k == 0 else 0})
    for k, v in ((100, 1), (101, 2)):
        client.upsert_node("Q", uid(k), {"k": k, "v": v})
    client.upsert_edge("R", uid(0), uid(100), {})
    client.upsert_edge("R", uid(1), uid(101), {})
    client.commit()
    for name in EXECUTORS:
        set_executor(monkeypatch, name)
        if isinstance(expected, str):
            with pytest.raises(RuntimeError, match=expected):
                client.cypher(query, {"z": 0}).rows()
        else:
            assert [tuple(r.values()) for r in client.cypher(query, {"z": 0}).rows()] == expected, name
