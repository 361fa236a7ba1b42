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


@pytest.mark.parametrize("seed", range(6))
def test_shortest_path_to_a_target_pinned_by_parameter(seed, monkeypatch, tmp_path):
    """A target pinned by an indexed property compared with a parameter is
    bound before the search; the answer is the one the same statement gives
    with the pin hidden from the planner (`+ 0`), which searches from the
    source alone. `v` repeats across nodes, so a pin may name several."""
    rng = random.Random(900 + seed)
    client = Client(f"file://{tmp_path}?ns=pinned")
    client.cypher("CREATE INDEX FOR (n:P) ON (n.k)")
    client.cypher("CREATE INDEX FOR (n:P) ON (n.v)")
    # Nodes beyond reach, enough that a pin the planner could not size
    # would not be bound; the build flushes them with its first part.
    for k in range(1000, 1300):
        client.upsert_node("P", uid(k), {"k": k, "v": k % 4})
    g = build(client, rng)
    keys = sorted(g.nodes)
    failures = []
    for _ in range(15):
        a = rng.choice(keys)
        prop, b = ("k", rng.choice(keys + [max(keys) + 1])) if rng.random() < 0.6 else ("v", rng.randint(0, 4))
        most = rng.randint(1, 5)
        arrow, types, direction = rng.choice([(f"-[:R*..{most}]->", ["R"], ">"), (f"<-[*..{most}]-", [], "<"),
                                              (f"-[:R|S*..{most}]-", ["R", "S"], "-")])
        shape = "MATCH p = shortestPath((x:P {{k: $a}}){arrow}(y:P)) WHERE {test} " \
                "RETURN y.k AS far, length(p) AS l ORDER BY far"
        pinned = shape.format(arrow=arrow, test=f"y.{prop} = $b")
        hidden = shape.format(arrow=arrow, test=f"y.{prop} + 0 = $b")
        for name in EXECUTORS:
            set_executor(monkeypatch, name)
            want = client.cypher(hidden, {"a": a, "b": b}).rows()
            got = client.cypher(pinned, {"a": a, "b": b}).rows()
            if got != want:
                failures.append(f"[{name}] {pinned} a={a} b={b}: {got} != {want}")
            if prop == "k" and a != b:
                d = distance(g, a, b, types, direction, most)
                if "P" not in g.nodes.get(b, ([],))[0]:
                    d = None
                if [r["l"] for r in got] != ([] if d is None or "P" not in g.nodes[a][0] else [d]):
                    failures.append(f"[{name}] {pinned} a={a} b={b}: {got}, model length {d}")
    assert not failures, "\n".join(failures[:5])
