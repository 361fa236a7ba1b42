"""Equality on an indexed property whose Parquet load gave it a numeric
type: the stored SSTs keep no equality sidecar for it, so the lookup scans
that one property and reads the matching nodes whole. Random stores with
versions in the memtable, level-0 and compacted SSTs (values rewritten to
other kinds, relabels, tombstones, SET and REMOVE over flushed versions);
every answer, with the whole node, equals a model of the writes, on each
executor."""
import os
import random
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from cypher_table import EXECUTORS, set_executor
from korvel import Client

VALUES = [0, 1, 2, 2.0, 1.5, -1, "1", "2", True, None]


def cypher_equal(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return isinstance(a, bool) and isinstance(b, bool) and a == b
    if isinstance(a, str) or isinstance(b, str):
        return isinstance(a, str) and isinstance(b, str) and a == b
    return float(a) == float(b)


def build(rng, name, tmp_path, flushes):
    c = Client(f"memory://{name}")
    model = {}  # id -> (labels, props) or None
    ids = [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(300)]
    ages = [rng.randrange(4) for _ in ids]
    scores = [rng.choice([0.0, 1.0, 1.5, 2.0]) for _ in ids]
    table = pa.table({"node_id": pa.array([uuid.UUID(i).bytes for i in ids], pa.binary(16)),
                      "age": pa.array(ages, pa.int64()), "score": pa.array(scores, pa.float64()),
                      "wide": [f"w{k}-" * 40 for k in range(len(ids))]})
    path = os.path.join(tmp_path, f"{name}.parquet")
    pq.write_table(table, path)
    c.load_parquet_nodes("P", path)
    c.commit()
    for k, i in enumerate(ids):
        model[i] = ({"P"}, {"age": ages[k], "score": scores[k], "wide": f"w{k}-" * 40})
    c.cypher("CREATE INDEX FOR (n:P) ON (n.age)")
    c.cypher("CREATE INDEX FOR (n:P) ON (n.score)")
    for step in range(5):
        if step in flushes:
            c.flush()
        if step == 2 and flushes:
            c.compact()
        for _ in range(30):
            node = rng.choice(ids)
            roll, found = rng.random(), model.get(node)
            if roll < 0.1:
                c.tombstone_node("P", node)
                model[node] = None
            elif roll < 0.4 and found is not None:
                prop, x = rng.choice(["age", "score"]), rng.choice(VALUES)
                c.cypher(f"MATCH (n) WHERE id(n) = $id SET n.{prop} = $x", {"id": node, "x": x})
                props = dict(found[1])
                if x is None:
                    props.pop(prop, None)
                else:
                    props[prop] = x
                model[node] = (found[0], props)
            elif roll < 0.5 and found is not None:
                c.cypher("MATCH (n) WHERE id(n) = $id REMOVE n:P SET n:Q", {"id": node})
                model[node] = ({"Q"}, found[1])
            else:
                props = {"age": rng.choice(VALUES[:-1]), "wide": f"s{step}-" * 40}
                labels = rng.choice([["P"], ["Q"], ["P", "Q"]])
                c.upsert_node_with_labels(labels, node, props)
                model[node] = (set(labels), props)
        c.commit()
    return c, model


@pytest.mark.parametrize("executor", list(EXECUTORS))
@pytest.mark.parametrize("seed,flushes", [(0, (1, 3)), (1, (0, 2, 4)), (2, (1, 2)), (3, ())])
def test_equality_on_typed_numeric_index_equals_the_model(monkeypatch, tmp_path, executor, seed, flushes):
    set_executor(monkeypatch, executor)
    rng = random.Random(seed)
    c, model = build(rng, f"typed-{executor}-{seed}", tmp_path, flushes)
    live = {i: n for i, n in model.items() if n is not None}

    def want(label, prop, x):
        return sorted((i, repr(props.get("age")), props["wide"]) for i, (labs, props) in live.items()
                      if (label is None or label in labs) and prop in props and cypher_equal(props[prop], x))

    for x in VALUES[:-1] + [3, 0.0, float("nan")]:
        for prop in ("age", "score"):
            for label, query in (("P", f"MATCH (n:P) WHERE n.{prop} = $x RETURN n"),
                                 ("P", f"MATCH (n:P {{{prop}: $x}}) RETURN n"),
                                 (None, f"MATCH (n {{{prop}: $x}}) RETURN n")):
                rows = c.cypher(query, {"x": x}).rows()
                got = sorted((r["n"]["id"], repr(r["n"]["properties"].get("age")), r["n"]["properties"]["wide"])
                             for r in rows)
                assert got == want(label, prop, x), (query, x)
            count = c.cypher(f"MATCH (n:P) WHERE n.{prop} = $x RETURN count(*) AS c", {"x": x}).rows()
            assert count == [{"c": len(want("P", prop, x))}], (prop, x)
