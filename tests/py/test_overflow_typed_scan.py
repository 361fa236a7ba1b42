"""Scans, ORDER BY ... LIMIT and aggregates over undeclared properties of
mixed types read from a compacted store answer as the same writes answer
from the memtable, on every executor, on the first run after open (row
groups typed as they are decoded, or found cached by an earlier query that
read more columns) and on the next (from the cache). Two layouts: many
small row groups, and one row group of several pages, which a first run
decodes in pieces on several threads."""
import json
import math
import os
import random
import subprocess
import sys
import uuid

import pytest

from korvel import Client

QUERIES = [
    ("top_w", True, "MATCH (p:P) RETURN p.name AS name, p.w AS w ORDER BY p.w DESC, p.name LIMIT 7"),
    ("top_s", True, "MATCH (p:P) RETURN p.s AS s, p.name AS name ORDER BY p.s, p.name LIMIT 7"),
    ("top_f", True, "MATCH (p:P) RETURN p.f AS f, p.name AS name ORDER BY p.f DESC, p.name LIMIT 9"),
    ("top_v", True, "MATCH (p:P) RETURN p.v AS v, p.name AS name ORDER BY p.v, p.name LIMIT 9"),
    ("count_w", False, "MATCH (p:P) WHERE p.w > 40 RETURN count(*) AS n"),
    ("group_v", False, "MATCH (p:P) RETURN p.v AS v, count(*) AS n"),
    ("group_b", False, "MATCH (p:P) WHERE p.b RETURN p.city AS city, count(*) AS n"),
    ("expand", False, "MATCH (a:P)-[:KNOWS]->(b) WHERE a.w > 40 RETURN b.city AS city, count(*) AS n"),
    ("expand_f", False, "MATCH (a:P)-[:KNOWS]->(b:P) WHERE a.f < 0.5 RETURN b.s AS s, count(*) AS n"),
    # Last: the groups it caches hold every column the others read.
    ("all", False, "MATCH (p:P) RETURN p.name AS name, p.v AS v, p.w AS w, p.s AS s, p.f AS f, p.b AS b"),
]

EXECUTORS = {
    "walker": {},
    "factorised": {"KORVEL_FACTORIZE": "1"},
    "multiway": {"KORVEL_FACTORIZE": "1", "KORVEL_WCOJ": "1"},
}

TEXTS = ["plain", "é accent", 'quote " and \\ slash', "tab\tline\nend", "emoji 😀", "", "\u0001ctl"]


def person(rng, i, n):
    props = {"name": f"n{i:04d}", "city": f"c{rng.randrange(5)}"}
    if rng.random() < 0.85:
        props["w"] = rng.randrange(90)
    if rng.random() < 0.8:
        props["s"] = rng.choice(TEXTS) + str(rng.randrange(3))
    if rng.random() < 0.8:
        # Floats, with ints among them late in the store: one property of
        # two types in a row group.
        props["f"] = rng.randrange(3) if i > n - 40 and rng.random() < 0.3 else rng.random()
    if rng.random() < 0.7:
        props["b"] = rng.random() < 0.5
    kind = rng.randrange(7)
    props["v"] = [rng.randrange(100), f"t{rng.randrange(9)}", float(rng.randrange(50)) / 4, rng.random() < 0.5,
                  [float(rng.randrange(3)), 0.5], math.inf if rng.random() < 0.5 else -math.inf,
                  bytes([rng.randrange(256), 7])][kind]
    if rng.random() < 0.1:
        del props["v"]
    # Long members the reads pass over.
    props["emb"] = [rng.random() for _ in range(16)]
    props["text"] = "z" * rng.randrange(100)
    return props


def write(client, n=700, seed=41):
    rng = random.Random(seed)
    ids = [str(uuid.UUID(int=i + 1)) for i in range(n)]
    for i, node in enumerate(ids):
        client.upsert_node("P", node, person(rng, i, n))
    for _ in range(3 * n):
        client.upsert_edge("KNOWS", rng.choice(ids), rng.choice(ids), {})
    client.commit()


def normal(rows, ordered):
    out = [json.dumps(r, sort_keys=True, default=repr) for r in rows]
    return out if ordered else sorted(out)


CHILD = """
import json, sys
from korvel import Client
queries = json.loads(sys.argv[2])
client = Client(sys.argv[1])
out = {}
for name, q in queries:
    out[name] = [client.cypher(q).rows(), client.cypher(q).rows()]
print(json.dumps(out, default=repr))
"""


# (nodes, rows per row group): groups of 96 rows; one group of three pages
# (the writer starts a page every 8192 rows).
LAYOUTS = {"small_groups": (700, "96"), "one_group_of_pages": (18000, "131072")}


@pytest.fixture(scope="module", params=list(LAYOUTS))
def layout(request):
    return request.param


@pytest.fixture(scope="module")
def reference(layout):
    client = Client(f"memory://overflow-typed-ref-{layout.replace('_', '-')}")
    write(client, LAYOUTS[layout][0])
    return {name: normal(client.cypher(q).rows(), ordered) for name, ordered, q in QUERIES}


@pytest.fixture(scope="module")
def store(tmp_path_factory, layout):
    root = tmp_path_factory.mktemp("overflow-typed")
    n, group_rows = LAYOUTS[layout]
    env = dict(os.environ, KORVEL_NODE_SST_ROW_GROUP_ROWS=group_rows)
    code = ("import sys; sys.path[:0] = sys.argv[3:]; from korvel import Client; "
            "import test_overflow_typed_scan as t; c = Client(sys.argv[1]); t.write(c, int(sys.argv[2])); "
            "c.flush(); c.compact()")
    uri = f"file://{root}?ns=g"
    subprocess.run([sys.executable, "-c", code, uri, str(n), os.path.dirname(os.path.abspath(__file__))], env=env,
                   check=True)
    return uri


@pytest.mark.parametrize("executor", list(EXECUTORS))
def test_first_and_cached_runs_match_the_memtable(reference, store, executor):
    env = dict(os.environ, **EXECUTORS[executor])
    for var in ("KORVEL_FACTORIZE", "KORVEL_WCOJ"):
        if var not in EXECUTORS[executor]:
            env.pop(var, None)
    queries = [(name, q) for name, _, q in QUERIES]
    proc = subprocess.run([sys.executable, "-c", CHILD, store, json.dumps(queries)], env=env,
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr[-2000:]
    got = json.loads(proc.stdout)
    for name, ordered, _ in QUERIES:
        first, again = got[name]
        assert normal(first, ordered) == reference[name], (executor, name, "first run")
        assert normal(again, ordered) == reference[name], (executor, name, "cached run")
