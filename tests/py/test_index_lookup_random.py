"""Equality lookups through a range index and labelled scans, over random
stores whose versions sit in the memtable, level-0 SSTs and compacted SSTs
(relabels, tombstones, integers beside equal floats): every answer equals
the one a model of the writes gives, on each executor."""
import random
import uuid

import pytest

from cypher_table import EXECUTORS, set_executor
from korvel import Client

VALUES = [0, 1, 2, 2.0, 1.5, -1, -0.0, "1", "2", True, False, 2**53 + 1, float(2**53)]
LABELS = ["A", "B"]


def cypher_equal(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return isinstance(a, bool) and isinstance(b, bool) and a == b
    if isinstance(a, str) or isinstance(b, str):
        return isinstance(a, str) and isinstance(b, str) and a == b
    return float(a) == float(b) if isinstance(a, float) or isinstance(b, float) else a == b


def build(rng, name):
    c = Client(f"memory://{name}")
    c.cypher("CREATE INDEX FOR (n:A) ON (n.v)")
    model = {}  # id -> (label, props) or None for a tombstone
    ids = [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(60)]
    for step in range(6):
        for _ in range(40):
            node = rng.choice(ids)
            roll = rng.random()
            if roll < 0.15:
                c.tombstone_node(rng.choice(LABELS), node)
                model[node] = None
            else:
                label = rng.choice(LABELS)
                props = {} if roll < 0.25 else {"v": rng.choice(VALUES)}
                c.upsert_node(label, node, props)
                model[node] = (label, props)
        c.commit()
        if step in (1, 3):
            c.flush()
        if step == 3:
            c.compact()
    return c, model


@pytest.mark.parametrize("executor", list(EXECUTORS))
@pytest.mark.parametrize("seed", range(4))
def test_index_lookups_and_label_scans_equal_the_model(monkeypatch, executor, seed):
    set_executor(monkeypatch, executor)
    rng = random.Random(seed)
    c, model = build(rng, f"idx-{executor}-{seed}")
    live = {i: n for i, n in model.items() if n is not None}
    for label in LABELS:
        got = sorted(r["id"] for r in c.cypher(f"MATCH (n:{label}) RETURN id(n) AS id").rows())
        assert got == sorted(i for i, (lab, _) in live.items() if lab == label)
    for value in VALUES + [3, float("nan")]:
        for query in ("MATCH (n:A {v: $x}) RETURN id(n) AS id",
                      "MATCH (n:A) WHERE n.v = $x RETURN id(n) AS id"):
            got = sorted(r["id"] for r in c.cypher(query, {"x": value}).rows())
            want = sorted(i for i, (lab, props) in live.items()
                          if lab == "A" and "v" in props and cypher_equal(props["v"], value))
            assert got == want, (query, value)
        got = sorted(r["id"] for r in c.cypher("MATCH (n {v: $x}) RETURN id(n) AS id", {"x": value}).rows())
        assert got == sorted(i for i, (lab, props) in live.items()
                             if "v" in props and cypher_equal(props["v"], value)), value
        got = c.cypher("MATCH (n:A) WHERE n.v = $x RETURN count(n) AS c", {"x": value}).rows()
        assert got[0]["c"] == sum(1 for lab, props in live.values()
                                  if lab == "A" and "v" in props and cypher_equal(props["v"], value))
