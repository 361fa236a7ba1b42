"""Label scans that name a few properties keep their decoded row groups
between queries: repeated queries must keep giving the rows a model of the
data gives, across commits, tombstones, flushes and compactions, and with
the row-group cache too small to hold the scan."""
import random
import uuid

import pytest

from korvel import Client

QUERIES = {
    "pairs": "MATCH (p:P) RETURN p.name AS name, p.age AS age",
    "filtered": "MATCH (p:P) WHERE p.age > 40 RETURN p.name AS name",
    "count": "MATCH (p:P) WHERE p.age > 40 RETURN count(*) AS n",
    "top": "MATCH (p:P) RETURN p.name AS name, p.age AS age ORDER BY p.age DESC, p.name LIMIT 10",
}


def pair_key(pair):
    return (pair[0], pair[1] is None, pair[1] or 0)


def expected(model, name):
    live = [props for labels, props in model.values() if "P" in labels]
    if name == "pairs":
        return sorted(((p.get("name"), p.get("age")) for p in live), key=pair_key)
    if name == "filtered":
        return sorted(p.get("name") for p in live if p.get("age") is not None and p["age"] > 40)
    if name == "count":
        return sum(1 for p in live if p.get("age") is not None and p["age"] > 40)
    with_age = [p for p in live if p.get("age") is not None]
    without = [p for p in live if p.get("age") is None]
    # Nulls sort after every value, so first in descending order.
    ordered = sorted(without, key=lambda p: p["name"]) + sorted(with_age, key=lambda p: (-p["age"], p["name"]))
    return [(p["name"], p.get("age")) for p in ordered[:10]]


def observed(client, name):
    rows = client.cypher(QUERIES[name]).rows()
    if name == "pairs":
        return sorted(((r["name"], r["age"]) for r in rows), key=pair_key)
    if name == "filtered":
        return sorted(r["name"] for r in rows)
    if name == "count":
        return rows[0]["n"]
    return [(r["name"], r["age"]) for r in rows]


def random_props(rng):
    props = {"name": f"n{rng.randrange(10_000):05d}", "emb": [rng.random() for _ in range(32)],
             "text": "x" * rng.randrange(200)}
    if rng.random() > 0.15:
        props["age"] = rng.randrange(90)
    return props


@pytest.mark.parametrize("budget_mib", [None, "0", "1"])
def test_repeated_projected_scans_follow_writes_flush_and_compaction(tmp_path, monkeypatch, budget_mib):
    if budget_mib is not None:
        monkeypatch.setenv("KORVEL_DECODED_NODE_RG_CACHE_BUDGET_MIB", budget_mib)
    rng = random.Random(hash(budget_mib) & 0xFFFF)
    client = Client(f"file://{tmp_path}?ns=g")
    model = {}
    ids = [str(uuid.UUID(int=i + 1)) for i in range(600)]

    def check():
        for _ in range(2):
            for name in QUERIES:
                assert observed(client, name) == expected(model, name), name

    for step in range(6):
        for _ in range(250):
            node = rng.choice(ids)
            roll = rng.random()
            if roll < 0.1 and node in model:
                client.tombstone_node("P", node)
                del model[node]
            elif roll < 0.15:
                props = random_props(rng)
                client.upsert_node("Q", node, props)
                model[node] = ({"Q"}, props)
            else:
                props = random_props(rng)
                client.upsert_node("P", node, props)
                model[node] = ({"P"}, props)
        client.commit()
        check()
        if step % 2 == 0:
            client.flush()
            check()
        if step in (3, 5):
            client.compact()
            check()
