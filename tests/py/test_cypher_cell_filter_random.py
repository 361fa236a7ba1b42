"""Randomised differential test of filters over one label's nodes: a
predicate in WHERE (which a label scan decides from its columns where it
can) keeps exactly the nodes for which the same expression, projected in
RETURN, is true. Properties of mixed kinds (integers near 2**53, floats
with NaN, -0.0 and infinities, texts beyond ASCII, booleans, lists, missing
values), constants of every kind as literals and parameters, string tests,
IN lists with nulls and three-valued AND, OR, XOR and NOT; nodes flushed,
rewritten and left in the memtable; every executor."""

import math
import random

import pytest

from cypher_table import EXECUTORS, set_executor
from korvel import Client

NODES = 400
XS = [0, 1, -1, 7, 42, 2**53, 2**53 + 1, -(2**63), 2**63 - 1, 0.0, -0.0, 0.5, 7.0, -2.5, math.nan, math.inf,
      -math.inf, "", "a", "ab", "b", "é", "7", True, False, [1, 2], None]
YS = ["", "a", "ab", "abc", "b", "ba", "é", "éa", "😀", "a😀", "A", 3, None]
CONSTANTS = ["0", "1", "-1", "7", "42", "9007199254740992", "9007199254740993", "0.0", "-0.0", "0.5", "7.0",
             "'a'", "'ab'", "''", "'é'", "'7'", "true", "false", "null", "$p", "$q"]
PARAMS = [0, 7, 7.0, 2**53 + 1, math.nan, math.inf, "a", "é", "", True, None, [1, 2], 0.5]


def uid(i):
    return f"00000000-0000-0000-0000-{i:012x}"


def props(rng, k):
    p = {"k": k}
    for name, pool in (("x", XS), ("y", YS), ("b", [True, False, 1, None])):
        v = rng.choice(pool)
        if v is not None:
            p[name] = v
    return p


def build(client, rng):
    for generation in range(3):
        for k in rng.sample(range(NODES), NODES // (1 if generation == 0 else 3)):
            client.upsert_node("P", uid(k), props(rng, k))
        client.commit()
        if generation < 2:
            client.flush()


def gen_leaf(rng):
    c = rng.choice(CONSTANTS)
    prop = rng.choice(["n.x", "n.x", "n.y", "n.b"])
    kind = rng.randrange(7)
    if kind == 0:
        op = rng.choice(["=", "<>", "<", "<=", ">", ">="])
        return f"{prop} {op} {c}" if rng.random() < 0.7 else f"{c} {op} {prop}"
    if kind == 1:
        op = rng.choice(["STARTS WITH", "ENDS WITH", "CONTAINS"])
        return f"{prop} {op} {rng.choice(['$q', chr(39) + rng.choice(['a', 'b', '', 'é', '😀', 'ab']) + chr(39), c])}"
    if kind == 2:
        return f"{prop} IS {'NOT ' if rng.random() < 0.5 else ''}NULL"
    if kind == 3:
        items = ", ".join(rng.choice(CONSTANTS) for _ in range(rng.randrange(4)))
        return f"{prop} IN [{items}]"
    if kind == 4:
        return f"{prop} IN $l"
    if kind == 5:
        return "n.b"
    return rng.choice(["true", "false", "null", "n.x = n.x", "n.k % 3 = 0"])


def gen_predicate(rng, depth=0):
    if depth >= 3 or rng.random() < 0.4:
        return gen_leaf(rng)
    r = rng.random()
    if r < 0.2:
        return f"NOT ({gen_predicate(rng, depth + 1)})"
    op = rng.choice(["AND", "OR", "XOR"])
    return f"({gen_predicate(rng, depth + 1)}) {op} ({gen_predicate(rng, depth + 1)})"


@pytest.mark.parametrize("seed", range(4))
def test_where_keeps_the_nodes_the_projected_predicate_holds_for(tmp_path, monkeypatch, seed):
    rng = random.Random(seed)
    client = Client(f"file://{tmp_path}/db?ns=cf{seed}")
    build(client, rng)
    if seed % 2:
        client = Client(f"file://{tmp_path}/db?ns=cf{seed}")  # cold: the columns decode afresh
    failures = []
    for _ in range(60):
        pred = gen_predicate(rng)
        params = {"p": rng.choice(PARAMS), "q": rng.choice(PARAMS),
                  "l": [rng.choice(PARAMS) for _ in range(rng.randrange(4))]}
        for name in EXECUTORS:
            set_executor(monkeypatch, name)
            got = sorted(r["k"] for r in client.cypher(f"MATCH (n:P) WHERE {pred} RETURN n.k AS k", params).rows())
            want = sorted(r["k"] for r in client.cypher(f"MATCH (n:P) RETURN n.k AS k, {pred} AS v", params).rows()
                          if r["v"] is True)
            if got != want:
                failures.append(f"[{name}] {pred} {params}: got {len(got)} rows, want {len(want)}; "
                                f"extra {sorted(set(got) - set(want))[:5]} missing {sorted(set(want) - set(got))[:5]}")
    assert not failures, "\n".join(failures[:10])


# A stored null against an empty list: `null IN []` is null, as for a
# missing property.
EMPTY_IN_CASES = [
    ("MATCH (n:A) WHERE NOT (n.s IN []) RETURN n.k AS k", {}, [3]),
    ("MATCH (n:A) WHERE NOT (n.s IN $l) RETURN n.k AS k", {"l": []}, [3]),
    ("MATCH (n:A) WHERE n.s IN [] RETURN n.k AS k", {}, []),
    ("MATCH (n:A) WHERE (n.s IN []) IS NULL RETURN n.k AS k", {}, [1, 2]),
    ("MATCH (n:A) WHERE n.s IN [] OR n.k = 1 RETURN n.k AS k", {}, [1]),
    ("MATCH (n:A) WHERE NOT (n.s IN []) OR n.k = 2 RETURN n.k AS k", {}, [2, 3]),
]


@pytest.mark.parametrize("flushed", [False, True])
@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("query,params,expected", EMPTY_IN_CASES)
def test_stored_null_in_empty_list_is_null(monkeypatch, flushed, executor, query, params, expected):
    set_executor(monkeypatch, executor)
    client = Client(f"memory://empty-in-{int(flushed)}-{executor}")
    client.upsert_node("A", uid(1), {"k": 1, "s": None})
    client.upsert_node("A", uid(2), {"k": 2})
    client.upsert_node("A", uid(3), {"k": 3, "s": "x"})
    client.commit()
    if flushed:
        client.flush()
    assert sorted(r["k"] for r in client.cypher(query, params).rows()) == expected
