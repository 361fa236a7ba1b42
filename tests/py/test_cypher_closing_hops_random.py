"""Randomised differential test of patterns that close on a node they bound
before (cycles, a second MATCH between bound nodes, an OPTIONAL MATCH back):
graphs dense enough that many rows share an end, written through the client
(flushed, compacted and left in the memtable, with tombstones), each query
run under every executor and compared with a reference over plain dicts."""
import random
from collections import Counter

import pytest

from korvel import Client
from test_cypher_random import EXECUTORS, set_executor, uid

TYPES = ["R", "S", "T"]


class Graph:
    def __init__(self):
        self.nodes = {}  # k -> (labels, props)
        self.edges = {}  # (type, src, dst) -> props

    def live(self):
        return [(e, p) for e, p in self.edges.items() if e[1] in self.nodes and e[2] in self.nodes]


def build(client, rng):
    g = Graph()
    n = rng.randint(12, 30)
    labels = {k: rng.choice([["P"], ["P"], ["Q"], ["P", "Q"]]) for k in range(n)}

    def put_node(k):
        props = {"k": k, "v": rng.randint(0, 3)}
        if len(labels[k]) == 1:
            client.upsert_node(labels[k][0], uid(k), props)
        else:
            client.upsert_node_with_labels(labels[k], uid(k), props)
        g.nodes[k] = (labels[k], props)

    def put_edges(count):
        for _ in range(count):
            s = rng.randrange(n)
            # Few hubs, so rows pile up on some ends and not on others.
            d = s if rng.random() < 0.08 else rng.choice([rng.randrange(n), rng.randrange(3)])
            t = rng.choice(TYPES[:2] if rng.random() < 0.8 else TYPES)
            props = {} if rng.random() < 0.2 else {"w": rng.randint(0, 4)}
            client.upsert_edge(t, uid(s), uid(d), props)
            g.edges[(t, s, d)] = props

    def tombstones():
        for e in rng.sample(sorted(g.edges), min(len(g.edges), rng.randint(0, 4))):
            client.tombstone_edge(e[0], uid(e[1]), uid(e[2]))
            del g.edges[e]
        single = [k for k in g.nodes if len(labels[k]) == 1]
        if single and rng.random() < 0.5:
            k = rng.choice(single)
            client.tombstone_node(labels[k][0], uid(k))
            del g.nodes[k]

    for k in range(n):
        put_node(k)
    put_edges(rng.randint(3 * n, 8 * n))
    client.commit()
    client.flush()
    if rng.random() < 0.5:
        put_edges(rng.randint(n, 3 * n))
        tombstones()
        client.commit()
        client.flush()
        client.compact()
    # What stays in the memtable: new edges, rewritten nodes, tombstones.
    put_edges(rng.randint(0, 2 * n))
    for k in rng.sample(sorted(g.nodes), min(3, len(g.nodes))):
        put_node(k)
    tombstones()
    client.commit()
    return g


# A pattern is a list of node variables (a repeated name closes a cycle)
# with a hop between each pair: (relationship variable, types, direction).

def steps(g, k, types, direction):
    for e, _ in g.live():
        if types and e[0] not in types:
            continue
        # A self-loop is one step, not two.
        if direction in (">", "-") and e[1] == k:
            yield e, e[2]
        elif direction in ("<", "-") and e[2] == k:
            yield e, e[1]


def match(g, nodes, hops, labels, seed_binding):
    """The bindings extending seed_binding, with the pattern's relationships
    all different."""
    out = []

    def node_ok(k, var):
        lab = labels.get(var)
        return lab is None or lab in g.nodes[k][0]

    def go(i, b, used):
        if i == len(hops):
            out.append(dict(b))
            return
        rel, types, direction = hops[i]
        cur, nxt_var = b[nodes[i]], nodes[i + 1]
        for e, nxt in steps(g, cur, types, direction):
            if e in used or not node_ok(nxt, nxt_var):
                continue
            if nxt_var in b and b[nxt_var] != nxt:
                continue
            fresh = nxt_var not in b
            b[nxt_var] = nxt
            if rel:
                b[rel] = e
            go(i + 1, b, used | {e})
            if fresh:
                del b[nxt_var]

    start = nodes[0]
    if start in seed_binding:
        if seed_binding[start] is not None and node_ok(seed_binding[start], start):
            go(0, dict(seed_binding), frozenset())
    else:
        for k in sorted(g.nodes):
            if node_ok(k, start):
                go(0, {**seed_binding, start: k}, frozenset())
    return out


def rows_on_every_executor(client, monkeypatch, query, expected):
    """The failures of `query` against the expected rows, in any order,
    under every executor."""
    failures = []
    for name in EXECUTORS:
        set_executor(monkeypatch, name)
        got = [tuple(r.values()) for r in client.cypher(query).rows()]
        if Counter(got) != Counter(expected):
            failures.append(f"[{name}] {query}\n  got      {sorted(got, key=repr)}\n"
                            f"  expected {sorted(expected, key=repr)}")
    return failures


def pattern_text(nodes, hops, labels, declared):
    out = []
    for i, var in enumerate(nodes):
        lab = labels.get(var) if var not in declared else None
        declared.add(var)
        out.append(f"({var}{':' + lab if lab else ''})")
        if i < len(hops):
            rel, types, direction = hops[i]
            body = f"[{rel or ''}{':' + '|'.join(types) if types else ''}]"
            out.append({">": f"-{body}->", "<": f"<-{body}-", "-": f"-{body}-"}[direction])
    return "".join(out)


def gen_hop(rng, rel=None):
    types = rng.choice([["R"], ["R"], ["S"], ["R", "S"], []])
    return rel, types, rng.choice([">", ">", "<", "-"])


def gen_query(rng, g):
    """(text, rows): the rows as tuples of what RETURN gives."""
    labels = {v: rng.choice([None, None, "P", "Q"]) for v in "abc"}
    shape = rng.randrange(5)
    if shape == 0:  # a 2-cycle
        nodes, hops = ["a", "b", "a"], [gen_hop(rng, "r"), gen_hop(rng, "s")]
        clauses = [(False, nodes, hops)]
    elif shape == 1:  # a triangle
        nodes, hops = ["a", "b", "c", "a"], [gen_hop(rng, "r"), gen_hop(rng), gen_hop(rng, "s")]
        clauses = [(False, nodes, hops)]
    elif shape == 2:  # a second MATCH between bound nodes
        clauses = [(False, ["a", "b"], [gen_hop(rng)]), (False, ["a", "b"], [gen_hop(rng, "s")])]
    elif shape == 3:  # an OPTIONAL MATCH back
        clauses = [(False, ["a", "b"], [gen_hop(rng, "r")]), (True, ["b", "a"], [gen_hop(rng, "s")])]
    else:  # a path out and a hop back to its start
        clauses = [(False, ["a", "b", "c"], [gen_hop(rng, "r"), gen_hop(rng)]),
                   (False, ["c", "a"], [gen_hop(rng, "s")])]
    declared, text, bindings = set(), [], [{}]
    for optional, nodes, hops in clauses:
        text.append(("OPTIONAL MATCH " if optional else "MATCH ") + pattern_text(nodes, hops, labels, declared))
        grown = []
        for b in bindings:
            found = match(g, nodes, hops, labels, b)
            if not found and optional:
                found = [{**b, **{v: None for v in nodes + [h[0] for h in hops if h[0]] if v not in b}}]
            grown.extend(found)
        bindings = grown
    rels = sorted({h[0] for _, _, hops in clauses for h in hops if h[0]})

    def rel_w(b, r):
        e = b.get(r)
        return None if e is None else g.edges[e].get("w")

    def node_k(b, v):
        return None if b.get(v) is None else g.nodes[b[v]][1]["k"]

    node_vars = sorted({v for _, nodes, _ in clauses for v in nodes})
    if rng.random() < 0.4:
        text.append("RETURN count(*) AS n")
        return " ".join(text), [(len(bindings),)]
    items = [f"{v}.k" for v in node_vars] + [f"{r}.w" for r in rels] + [f"type({r})" for r in rels]
    text.append("RETURN " + ", ".join(items))
    rows = [tuple(node_k(b, v) for v in node_vars) + tuple(rel_w(b, r) for r in rels) +
            tuple(None if b.get(r) is None else b[r][0] for r in rels) for b in bindings]
    return " ".join(text), rows


@pytest.mark.parametrize("seed", range(12))
def test_closing_hops_match_reference(seed, monkeypatch, tmp_path):
    rng = random.Random(seed)
    client = Client(f"file://{tmp_path}?ns=closing")
    g = build(client, rng)
    failures = []
    for _ in range(25):
        query, expected = gen_query(rng, g)
        failures += rows_on_every_executor(client, monkeypatch, query, expected)
    assert not failures, "\n".join(failures[:5])
