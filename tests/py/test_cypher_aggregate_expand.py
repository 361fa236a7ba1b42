"""Grouped aggregates over one hop, read only through the far node: the
results the client sees, against the same figures computed in Python."""
import uuid

import pytest

from korvel import Client


def nid(i):
    return str(uuid.UUID(int=i + 1))


CITIES = ["Oslo", "Rome", None, "Lima"]


@pytest.fixture(scope="module")
def graph():
    client = Client("memory://aggregate-expand")
    people = {}
    for i in range(40):
        props = {"age": 20 + (i * 7) % 50, "score": (i % 5) * 0.1}
        if CITIES[i % 4] is not None:
            props["city"] = CITIES[i % 4]
        people[i] = props
        client.upsert_node("Person", nid(i), props)
    edges = sorted({(i, (i * 3 + k) % 40) for i in range(40) for k in (1, 5, 11)})
    for s, d in edges:
        client.upsert_edge("KNOWS", nid(s), nid(d), {})
    client.commit()
    return client, people, edges


def groups(people, edges, src_filter):
    out = {}
    for s, d in edges:
        if not src_filter(people[s]):
            continue
        b = people[d]
        g = out.setdefault(b.get("city"), {"n": 0, "ages": [], "scores": []})
        g["n"] += 1
        g["ages"].append(b["age"])
        g["scores"].append(b["score"])
    return out


def test_count_by_far_city(graph):
    client, people, edges = graph
    rows = client.cypher(
        "MATCH (a:Person)-[:KNOWS]->(b) WHERE a.age > 40 RETURN b.city AS city, count(*) AS n").rows()
    want = groups(people, edges, lambda p: p["age"] > 40)
    assert {r["city"]: r["n"] for r in rows} == {c: g["n"] for c, g in want.items()}
    # Groups come out in the key order the row-by-row aggregate gives.
    assert [r["city"] for r in rows] == ["Lima", "Oslo", "Rome", None]


def test_sums_and_extremes_by_far_city(graph):
    client, people, edges = graph
    rows = client.cypher(
        "MATCH (a)-[:KNOWS]->(b) RETURN b.city AS city, sum(b.age) AS s, min(b.age) AS lo, "
        "max(b.age) AS hi, avg(b.age) AS av, count(DISTINCT b.age) AS d").rows()
    want = groups(people, edges, lambda p: True)
    got = {r["city"]: r for r in rows}
    assert set(got) == set(want)
    for city, g in want.items():
        r = got[city]
        assert (r["s"], r["lo"], r["hi"], r["d"]) == (sum(g["ages"]), min(g["ages"]), max(g["ages"]),
                                                      len(set(g["ages"])))
        assert r["av"] == pytest.approx(sum(g["ages"]) / len(g["ages"]))
        assert isinstance(r["s"], int) and isinstance(r["av"], float)


def test_float_sum_adds_in_row_order(graph):
    client, people, edges = graph
    rows = client.cypher("MATCH (a)-[:KNOWS]->(b) RETURN sum(b.score) AS s").rows()
    total = 0.0
    for s, d in edges:  # edges of one source come in target order, sources in id order
        total += people[d]["score"]
    assert rows == [{"s": total}]


def test_errors_match_the_row_by_row_run(graph):
    client, _, _ = graph
    with pytest.raises(Exception, match="sum/avg requires numeric values, got STRING"):
        client.cypher("MATCH (a)-[:KNOWS]->(b) RETURN sum(b.city) AS s")


def test_counts_of_bare_far_nodes_read_no_properties_but_count_right(graph):
    # count(c) and count(DISTINCT c) need only which node c is; the answers
    # must be those of the whole nodes, flushed or not.
    client, people, edges = graph
    out = {}
    for s, d in edges:
        out.setdefault(s, []).append(d)
    for start in (0, 7, 13):
        reach = [c for b in out.get(start, []) for c in out.get(b, [])]
        rows = client.cypher(
            "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE id(a) = $id "
            "RETURN count(DISTINCT c) AS d, count(c) AS n, count(DISTINCT c.city) AS cities",
            {"id": nid(start)}).rows()
        cities = {people[c].get("city") for c in reach} - {None}
        assert rows == [{"d": len(set(reach)), "n": len(reach), "cities": len(cities)}]
    rows = client.cypher("MATCH (p:Person) WHERE p.age > 40 RETURN count(p) AS n, count(DISTINCT p) AS d").rows()
    n = sum(1 for p in people.values() if p["age"] > 40)
    assert rows == [{"n": n, "d": n}]


@pytest.mark.parametrize("flushed", [False, True])
def test_distinct_far_nodes_per_source_key(tmp_path, monkeypatch, flushed):
    """count(DISTINCT b) grouped by the source's property: 1 and 1.0 are two
    groups, 0.0 and -0.0 one shown as its first row that has a match, NaNs
    one; sources without edges make no group; the same as the rows give
    (a filter on b between keeps the hop's rows), on every executor."""
    from cypher_table import EXECUTORS, set_executor

    client = Client(f"file://{tmp_path}?ns=distinct")
    keys = [1, 1.0, 0.0, -0.0, float("nan"), float("nan"), None, "x", 2]
    for i, k in enumerate(keys):
        client.upsert_node("S", nid(i), {} if k is None else {"k": k})
    for j in range(6):
        client.upsert_node("T", nid(100 + j), {})
    # Source 2 (0.0) has no edge; source 8's only far end was never written.
    edges = {0: [0, 1, 1], 1: [1, 2], 3: [3], 4: [4], 5: [4, 5], 6: [0, 5], 7: [2], 8: [9]}
    for s, ds in edges.items():
        for d in ds:
            client.upsert_edge("R", nid(s), nid(100 + d), {})
    client.commit()
    if flushed:
        client.flush()

    def answer(where):
        rows = client.cypher(f"MATCH (a:S)-[:R]->(b:T) {where} "
                             "RETURN a.k AS k, count(DISTINCT b) AS d, count(*) AS n").rows()
        return {("nan" if isinstance(r["k"], float) and r["k"] != r["k"] else repr(r["k"])): (r["d"], r["n"])
                for r in rows}, len(rows)

    for name in EXECUTORS:
        set_executor(monkeypatch, name)
        expected = {"1": (2, 2), "1.0": (2, 2), "-0.0": (1, 1), "nan": (2, 3), "None": (2, 2), "'x'": (1, 1)}
        assert answer("") == (expected, 6), name
        assert answer("WHERE b.none IS NULL") == (expected, 6), name
