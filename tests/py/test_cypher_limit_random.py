"""Randomised test of LIMIT without ORDER BY over hops and over plain
scans: such reads take their rows from growing prefixes of the scan and,
from flushed files, read only the pages those rows sit in. Whatever rows
they pick, there must be min(LIMIT, all) of them and each must be a row of
the whole answer, with memtable versions over flushed ones, deletions,
several row groups per file and every executor; a filter that fails on some
row must fail the query as the whole answer does."""
import random
from collections import Counter

import pytest

from korvel import Client
from cypher_table import EXECUTORS, as_tuples, set_executor


def uid(i):
    return f"00000000-0000-0000-0000-{i:012x}"


def build(client, rng):
    n = rng.randint(30, 150)
    labels = {}

    def put_node(k):
        label = rng.choice(["A", "A", "B"])
        props = {"k": k}
        if rng.random() < 0.8:
            props["v"] = rng.randint(0, 9)
        if rng.random() < 0.5:
            props["s"] = rng.choice(["x1", "x2", "y1", "z"])
        if rng.random() < 0.3:
            props["t"] = "w" * rng.randint(0, 400)  # text that spreads rows over pages
        client.upsert_node(label, uid(k), props)
        labels[k] = label

    for k in range(n):
        put_node(k)
    ends = list(range(n + 3))  # a few never written
    for _ in range(rng.randint(n, 4 * n)):
        client.upsert_edge(rng.choice(["R", "S"]), uid(rng.choice(ends)), uid(rng.choice(ends)), {})
    client.commit()
    if rng.random() < 0.8:
        client.flush()
        # Newer versions and deletions in the memtable over the flushed rows.
        if rng.random() < 0.5:
            for k in rng.sample(range(n), rng.randint(1, n // 3)):
                put_node(k)
            for k in rng.sample(range(n), rng.randint(1, 5)):
                client.tombstone_node(labels[k], uid(k))
            client.commit()
        elif rng.random() < 0.5:
            client.compact()
    return n


QUERIES = [
    "MATCH (a:A) RETURN a.k AS k",
    "MATCH (a:A)-[:R]->(b) RETURN a.k AS a, b.k AS b",
    "MATCH (a:A)-[:R]->(b:B) WHERE b.v < $v RETURN a.k AS a, b.k AS b",
    "MATCH (a:A)-[:R|S]->(b) WHERE b.s STARTS WITH 'x' OR b.v IS NULL RETURN a.k AS a, b.s AS s",
    "MATCH (a:A)-[r:R]->(b)-[:S]->(c) WHERE c.v >= $v AND a <> c RETURN a.k AS a, c.k AS c",
    "MATCH (a:A)-[:R]->(b) WITH a, b WHERE b.v IN [1, 2, $v] RETURN a.k AS a, b.v AS v",
    "MATCH (a:A) WHERE a.v > $v MATCH (a)-[:S]->(b) RETURN a.k AS a, b.k AS b",
    "MATCH (a:A)-[:R*1..2]->(b) WHERE b.v = $v RETURN a.k AS a, b.k AS b",
    "MATCH (a:B)<-[:R]-(b) WHERE NOT b.s CONTAINS '1' RETURN a.k AS a, b.k AS b",
    "MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b) WHERE b.v > $v RETURN a.k AS a, b.k AS b",
    "MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b)-[:S]->(c) RETURN a.k AS a, c.v AS c",
    "MATCH (a:A)-[:R]->(b) RETURN DISTINCT b.v AS v, b.s AS s",
    "MATCH (a:A) OPTIONAL MATCH (a)-[:S]->(b) RETURN DISTINCT a.v AS a, b.v AS b",
    "MATCH (a:A) WHERE EXISTS { MATCH (a)-[:S]->(b) WHERE b.v < $v } RETURN a.k AS a",
    "MATCH (a:A) WHERE NOT EXISTS { MATCH (a)-[:R]->(b:B) WHERE b.v > $v } RETURN a.k AS a, a.v AS v",
    "MATCH (a:A)-[:R]->(b) WHERE size(coalesce(b.s, '')) > 1 RETURN toUpper(b.s) AS s, size(labels(b)) AS l, id(b) AS i",
    # Equalities on the scan: its few matches are found through its columns.
    "MATCH (a:A) WHERE a.v = $v MATCH (a)-[:S]->(b) RETURN a.k AS a, b.k AS b",
    "MATCH (a:A)-[:R]->(b)-[:S]->(c) WHERE a.s IN ['x1', 'z'] RETURN a.k AS a, c.k AS c",
    "MATCH (a:A)-[:R]->(b:B {v: $v}) RETURN a.k AS a, b.k AS b",
    # DISTINCT straight over the scan: prefixes until K values.
    "MATCH (a:A) RETURN DISTINCT a.v AS v",
    "MATCH (a) RETURN DISTINCT a.s AS s, head(labels(a)) AS l",
    "MATCH (a:B) WHERE a.v > $v RETURN DISTINCT a.s AS s, a.v AS v",
]


@pytest.mark.parametrize("seed", range(30))
def test_limited_reads_pick_rows_of_the_whole_answer(seed, tmp_path, monkeypatch):
    rng = random.Random(seed)
    monkeypatch.setenv("KORVEL_NODE_SST_ROW_GROUP_ROWS", str(rng.choice([7, 16, 64, 1000])))
    # A cache too small for a file keeps its reads ranged, page by page.
    client = Client(f"file://{tmp_path}?ns=lim", cache_bytes=rng.choice([None, 1]))
    build(client, rng)
    for query in rng.sample(QUERIES, 6):
        params = {"v": rng.randint(0, 9)}
        skip, limit = rng.choice([0, 0, 2]), rng.choice([1, 3, 10, 50])
        limited_query = query + (f" SKIP {skip}" if skip else "") + f" LIMIT {limit}"
        for executor in EXECUTORS:
            set_executor(monkeypatch, executor)
            whole = Counter(as_tuples(client.cypher(query, params)))
            got = Counter(as_tuples(client.cypher(limited_query, params)))
            where = f"{executor}: {limited_query} {params}"
            assert sum(got.values()) == min(limit, max(0, sum(whole.values()) - skip)), where
            assert not got - whole, where


@pytest.mark.parametrize("executor", EXECUTORS)
def test_a_filter_that_fails_on_a_later_row_fails_the_limited_read(executor, tmp_path, monkeypatch):
    set_executor(monkeypatch, executor)
    client = Client(f"file://{tmp_path}?ns=fail")
    for k in range(200):
        client.upsert_node("A", uid(k), {"k": k, "step": 0 if k == 199 else 1})
    for k in range(199):
        client.upsert_edge("R", uid(k), uid(k + 1), {})
    client.commit()
    client.flush()
    # Only the far end of the last edge makes the division (or the range) fail.
    for query in ("MATCH (a:A)-[:R]->(b) WHERE 10 / (b.k - 199) < 0 RETURN b.k",
                  "MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b) WHERE 10 / (b.k - 199) < 0 RETURN a.k, b.k",
                  "MATCH (a:A)-[:R]->(b) RETURN DISTINCT 10 / (b.k - 199) AS q",
                  "MATCH (a:A)-[:R]->(b) WHERE size(range(0, 1, b.step)) >= 0 RETURN b.k"):
        for q in (query, query + " LIMIT 1"):
            with pytest.raises(RuntimeError, match="division by zero|step must be non-zero"):
                client.cypher(q).rows()


@pytest.mark.parametrize("executor", EXECUTORS)
def test_limits_that_span_page_runs_and_row_groups(executor, tmp_path, monkeypatch):
    """Flushed rows are read in runs that grow from a few hundred rows: a
    limit whose rows the first runs do not hold (half the file is another
    label) goes on through later runs and row groups. A cache too small to
    hold a file keeps the reads ranged, as on a large store."""
    set_executor(monkeypatch, executor)
    monkeypatch.setenv("KORVEL_NODE_SST_ROW_GROUP_ROWS", "1000")
    client = Client(f"file://{tmp_path}?ns=runs", cache_bytes=1)
    n = 2500
    for k in range(n):
        client.upsert_node("A" if k % 2 else "B", uid(k), {"k": k, "t": "p" * (k % 300)})
        client.upsert_edge("R", uid(k), uid((k * 7) % n), {})
    client.commit()
    client.flush()

    def check(limits):
        whole = Counter(as_tuples(client.cypher("MATCH (a:A) RETURN a.k, size(a.t)")))
        hops = Counter(as_tuples(client.cypher("MATCH (a:A)-[:R]->(b) RETURN a.k, b.k")))
        # Values spread so that some limits need more rows than the
        # prefixes of a DISTINCT alone go to, and some more than there are.
        values = Counter(as_tuples(client.cypher("MATCH (a:A) RETURN DISTINCT a.k % 400 AS m, size(a.t) AS t")))
        for limit in limits + (7, 40):
            got = Counter(as_tuples(client.cypher(
                f"MATCH (a:A) RETURN DISTINCT a.k % 400 AS m, size(a.t) AS t LIMIT {limit}")))
            assert sum(got.values()) == min(limit, sum(values.values())) and not got - values, limit
        for limit in limits:
            got = Counter(as_tuples(client.cypher(f"MATCH (a:A) RETURN a.k, size(a.t) LIMIT {limit}")))
            assert sum(got.values()) == min(limit, sum(whole.values())) and not got - whole, limit
            got = Counter(as_tuples(client.cypher(f"MATCH (a:A)-[:R]->(b) RETURN a.k, b.k LIMIT {limit}")))
            assert sum(got.values()) == min(limit, sum(hops.values())) and not got - hops, limit

    check((100, 200, 499, 501, 1100, 1250, 3000))
    for k in range(1, n, 97):  # newer versions over the flushed rows
        client.upsert_node("A", uid(k), {"k": -k})
    client.commit()
    check((200, 1250, 3000))
