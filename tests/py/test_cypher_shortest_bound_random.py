"""Randomised test of shortestPath between two bound nodes: the path each
executor gives must be a real path of the least length (checked edge by
edge against the graph: ends, directions, types, distinct nodes), or no
row when none is within the hops allowed. Graphs from the closing-hops
test: hubs, self-loops, two labels, tombstones leaving dangling edges,
flushed, compacted and memtable parts."""
import random

import pytest

from korvel import Client
from test_cypher_closing_hops_random import build, steps
from test_cypher_random import EXECUTORS, set_executor, uid


def distance(g, a, b, types, direction, most):
    if a == b:
        return None
    seen, frontier = {a}, [a]
    for depth in range(1, most + 1):
        nxt = []
        for k in frontier:
            for _, far in steps(g, k, types, direction):
                if far == b:
                    return depth
                if far not in seen:
                    seen.add(far)
                    nxt.append(far)
        frontier = nxt
    return None


def path_problems(g, row, a, b, types, direction):
    nodes, rels = row["ns"], row["rs"]
    if nodes[0] != a or nodes[-1] != b or len(rels) != len(nodes) - 1 or len(set(nodes)) != len(nodes):
        return "not a simple path between the ends"
    for i, (s, d, t) in enumerate(rels):
        if (t, s, d) not in g.edges or s not in g.nodes or d not in g.nodes:
            return f"edge {(t, s, d)} is not a live edge"
        if types and t not in types:
            return f"edge of type {t}"
        here, there = nodes[i], nodes[i + 1]
        if direction == ">" and (s, d) != (here, there):
            return "edge against the direction"
        if direction == "<" and (d, s) != (here, there):
            return "edge against the direction"
        if direction == "-" and {s, d} != {here, there}:
            return "edge not between its nodes"
    return None


@pytest.mark.parametrize("seed", range(8))
def test_shortest_path_between_bound_nodes(seed, monkeypatch, tmp_path):
    rng = random.Random(500 + seed)
    client = Client(f"file://{tmp_path}?ns=shortest")
    g = build(client, rng)
    keys = sorted(k for k in g.nodes)
    key_of = {uid(k): k for k in range(max(keys) + 40)}
    failures = []
    for _ in range(20):
        a, b = rng.choice(keys), rng.choice(keys)
        types = rng.choice([["R"], ["R", "S"], []])
        direction = rng.choice([">", "<", "-"])
        most = rng.randint(1, 5)
        t = (":" + "|".join(types)) if types else ""
        lo = rng.choice(["", "1"])
        body = f"[{t}*{lo}..{most}]"
        arrow = {">": f"-{body}->", "<": f"<-{body}-", "-": f"-{body}-"}[direction]
        query = (f"MATCH (x {{k: {a}}}), (y {{k: {b}}}) MATCH p = shortestPath((x){arrow}(y)) "
                 "RETURN length(p) AS l, [n IN nodes(p) | n.k] AS ns, relationships(p) AS rs")
        want = distance(g, a, b, types, direction, most)
        for name in EXECUTORS:
            set_executor(monkeypatch, name)
            rows = client.cypher(query).rows()
            if a == b:
                continue  # a zero-length path or none: the search from both ends is not used
            if want is None:
                if rows:
                    failures.append(f"[{name}] {query}: expected no path, got {rows}")
                continue
            if len(rows) != 1 or rows[0]["l"] != want:
                failures.append(f"[{name}] {query}: expected one path of length {want}, got {rows}")
                continue
            rels = [(key_of[r["src"]], key_of[r["dst"]], r["edge_type"]) for r in rows[0]["rs"]]
            problem = path_problems(g, {"ns": rows[0]["ns"], "rs": rels}, a, b, types, direction)
            if problem:
                failures.append(f"[{name}] {query}: {problem}: {rows[0]}")
    assert not failures, "\n".join(failures[:5])
