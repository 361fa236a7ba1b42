"""Randomised differential test of counts grouped by the far end of one hop
(`MATCH (a:L)-[:T]->(b) RETURN b.k, count(a)`), which the planner may drive
from the grouped end instead: random graphs with hubs, self-loops, nodes of
two labels, tombstones and edges to deleted nodes, flushed, compacted and in
the memtable; each query under every executor against a reference over plain
dicts, and the reversed plan checked to be the one that ran."""
import random
from collections import Counter

from korvel import Client
from test_cypher_closing_hops_random import build
from test_cypher_random import EXECUTORS, set_executor


def hop_rows(g, a_label, types, direction, b_label):
    """(a, rel, b) of every row of (a[:a_label])-[rel]-(b[:b_label])."""
    rows = []
    for (t, s, d), _ in g.live():
        if types and t not in types:
            continue
        ends = []
        if direction in (">", "-"):
            ends.append((s, d))
        if direction == "<" or (direction == "-" and s != d):
            ends.append((d, s))
        for a, b in ends:
            if a_label and a_label not in g.nodes[a][0]:
                continue
            if b_label and b_label not in g.nodes[b][0]:
                continue
            rows.append((a, (t, s, d), b))
    return rows


COUNTS = {
    "count(*)": lambda rows: len(rows),
    "count(a)": lambda rows: len(rows),
    "count(DISTINCT a)": lambda rows: len({a for a, _, _ in rows}),
    "count(r)": lambda rows: len(rows),
    "count(b)": lambda rows: len(rows),
    "count(DISTINCT b)": lambda rows: len({b for _, _, b in rows}),
}


def gen_query(rng, g):
    a_label = rng.choice([None, "P", "P", "Q"])
    b_label = rng.choice([None, None, "P", "Q"])
    types = rng.choice([["R"], ["S"], ["R", "S"], []])
    direction = rng.choice([">", ">", "<", "-"])
    t = (":" + "|".join(types)) if types else ""
    rel = {">": f"-[r{t}]->", "<": f"<-[r{t}]-", "-": f"-[r{t}]-"}[direction]
    pattern = f"(a{':' + a_label if a_label else ''}){rel}(b{':' + b_label if b_label else ''})"
    counts = rng.sample(sorted(COUNTS), rng.randint(1, 3))
    rows = hop_rows(g, a_label, types, direction, b_label)
    groups = {}
    for row in rows:
        groups.setdefault(row[2], []).append(row)
    # Keys: the node itself (through WITH) or a property many nodes share.
    if rng.random() < 0.5:
        items = ", ".join(f"{c} AS c{i}" for i, c in enumerate(counts))
        outs = ", ".join(f"c{i}" for i in range(len(counts)))
        text = f"MATCH {pattern} WITH b, {items} RETURN b.k AS k, {outs}"
        expected = [(g.nodes[b][1]["k"],) + tuple(COUNTS[c](rs) for c in counts) for b, rs in groups.items()]
        if rng.random() < 0.3:
            # Ordered and cut inside WITH, over the groups of nodes.
            down = rng.random() < 0.7
            text = (f"MATCH {pattern} WITH b, {items} ORDER BY c0{' DESC' if down else ''}, b.k LIMIT 3 "
                    f"RETURN b.k AS k, {outs}")
            expected = sorted(expected, key=lambda r: (-r[1] if down else r[1], r[0]))[:3]
            return text, expected, True
    else:
        by_v = {}
        for b, rs in groups.items():
            by_v.setdefault(g.nodes[b][1]["v"], []).extend(rs)
        items = ", ".join(f"{c} AS c{i}" for i, c in enumerate(counts))
        text = f"MATCH {pattern} RETURN b.v AS v, {items}"
        expected = [(v,) + tuple(COUNTS[c](rs) for c in counts) for v, rs in by_v.items()]
    if rng.random() < 0.4:
        # The order of equal counts is the groups' own, by key: the first
        # column breaks the ties the reference cannot know.
        text += " ORDER BY c0 DESC, " + ("k" if "WITH b" in text else "v") + " LIMIT 3"
        expected = sorted(expected, key=lambda r: (-r[1], r[0]))[:3]
        return text, expected, True
    return text, expected, False


def test_counts_grouped_by_the_far_end_match_reference(monkeypatch, tmp_path):
    reversed_plans = 0
    failures = []
    for seed in range(10):
        rng = random.Random(1000 + seed)
        client = Client(f"file://{tmp_path}/s{seed}?ns=grouped")
        g = build(client, rng)
        for _ in range(20):
            query, expected, ordered = gen_query(rng, g)
            plan = client.cypher("EXPLAIN " + query).rows()[0]["plan"]
            reversed_plans += "NodeScan b" in plan
            for name in EXECUTORS:
                set_executor(monkeypatch, name)
                got = [tuple(r.values()) for r in client.cypher(query).rows()]
                same = got == expected if ordered else Counter(got) == Counter(expected)
                if not same:
                    failures.append(f"[{name}] {query}\n  got      {got}\n  expected {expected}")
    assert not failures, "\n".join(failures[:5])
    # The planner drove most of them from the grouped end.
    assert reversed_plans > 100


def test_counts_over_optional_hops_match_reference(monkeypatch, tmp_path):
    # Every source is a row: one without edges counts 0, and count(*) would
    # count its null row.
    failures = []
    for seed in range(8):
        rng = random.Random(2000 + seed)
        client = Client(f"file://{tmp_path}/s{seed}?ns=optional")
        g = build(client, rng)
        for _ in range(15):
            a_label = rng.choice(["P", "Q"])
            b_label = rng.choice([None, None, "P", "Q"])
            types = rng.choice([["R"], ["S"], ["R", "S"]])
            direction = rng.choice([">", "<", "-"])
            t = ":" + "|".join(types)
            rel = {">": f"-[r{t}]->", "<": f"<-[r{t}]-", "-": f"-[r{t}]-"}[direction]
            far = f"(b{':' + b_label if b_label else ''})"
            rows = hop_rows(g, a_label, types, direction, b_label)
            per_a = {a: 0 for a in g.nodes if a_label in g.nodes[a][0]}
            for a, _, _ in rows:
                per_a[a] += 1
            what = rng.choice(["count(b)", "count(r)", "count(*)"])
            if rng.random() < 0.5:
                key, value = "a.k", lambda a: g.nodes[a][1]["k"]
            else:
                key, value = "a.v", lambda a: g.nodes[a][1]["v"]
            grouped = {}
            for a, n in per_a.items():
                grouped[value(a)] = grouped.get(value(a), 0) + (n if what != "count(*)" else max(n, 1))
            query = f"MATCH (a:{a_label}) OPTIONAL MATCH (a){rel}{far} RETURN {key} AS x, {what} AS n"
            expected = list(grouped.items())
            ordered = rng.random() < 0.5
            if ordered:
                query += " ORDER BY n DESC, x LIMIT 4"
                expected = sorted(expected, key=lambda r: (-r[1], r[0]))[:4]
            for name in EXECUTORS:
                set_executor(monkeypatch, name)
                got = [tuple(r.values()) for r in client.cypher(query).rows()]
                if (got != expected) if ordered else (Counter(got) != Counter(expected)):
                    failures.append(f"[{name}] {query}\n  got      {got}\n  expected {expected}")
    assert not failures, "\n".join(failures[:5])
