"""ORDER BY ... LIMIT over a compacted label large enough that its scan is
cut into runs on several threads: many ties, nulls, a key of two types
(and rows whose overflow text is read whole), deleted nodes, a filter.
Every executor gives the full sort cut to the window, first run and
warm alike."""
import random
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from korvel import Client

EXECUTORS = {
    "walker": {},
    "factorised": {"KORVEL_FACTORIZE": "1"},
    "multiway": {"KORVEL_FACTORIZE": "1", "KORVEL_WCOJ": "1"},
}

ROWS = 300_000

QUERIES = [
    "MATCH (p:P) RETURN id(p), p.age, p.name ORDER BY p.age DESC, p.name{window}",
    "MATCH (p:P) RETURN id(p), p.name ORDER BY p.name, p.age{window}",
    "MATCH (p:P) WHERE p.age > 5 RETURN id(p), p.age ORDER BY p.age{window}",
    "MATCH (p:P) RETURN id(p) ORDER BY p.mixed DESC{window}",
]
WINDOWS = [(0, 1), (0, 10), (7, 30), (0, 600)]


def _parquet(path, first, rows, rng, mixed_text):
    ids = [uuid.UUID(int=first + i + 1).bytes for i in range(rows)]
    ages = [rng.randrange(20) if rng.random() > 0.1 else None for _ in range(rows)]
    names = [f"n{rng.randrange(50)}" if rng.random() > 0.05 else None for _ in range(rows)]
    mixed = [(f"t{rng.randrange(9)}" if mixed_text else rng.randrange(9)) for _ in range(rows)]
    table = pa.table({
        "node_id": pa.array(ids, pa.binary(16)),
        "age": pa.array(ages, pa.int64()),
        "name": pa.array(names, pa.string()),
        "mixed": pa.array(mixed, pa.string() if mixed_text else pa.int64()),
    })
    pq.write_table(table, path)
    return str(path)


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    root = tmp_path_factory.mktemp("top-n-parts")
    rng = random.Random(11)
    c = Client(f"file://{root}/store?ns=g")
    c.load_parquet_nodes("P", _parquet(root / "a.parquet", 0, ROWS - 20_000, rng, False))
    c.commit()
    c.flush()
    # A later part whose `mixed` is text: the compacted label holds both types.
    c.load_parquet_nodes("P", _parquet(root / "b.parquet", ROWS - 20_000, 20_000, rng, True))
    c.commit()
    c.flush()
    for i in range(0, ROWS, 997):
        c.cypher("MATCH (p:P) WHERE id(p) = $id DELETE p", {"id": str(uuid.UUID(int=i + 1))})
    c.commit()
    c.flush()
    c.compact()
    return root / "store"


@pytest.mark.parametrize("executor", EXECUTORS)
def test_order_by_limit_over_runs_equals_the_cut_full_sort(client, executor, monkeypatch):
    for var in ("KORVEL_FACTORIZE", "KORVEL_WCOJ"):
        monkeypatch.delenv(var, raising=False)
    for var, value in EXECUTORS[executor].items():
        monkeypatch.setenv(var, value)
    # A fresh client: the first window of each query is its first run.
    c = Client(f"file://{client}?ns=g")
    for q in QUERIES:
        windows = [c.cypher(q.format(window=f" SKIP {s} LIMIT {n}")).rows() for s, n in WINDOWS]
        full = c.cypher(q.format(window="")).rows()
        for (s, n), got in zip(WINDOWS, windows):
            assert got == full[s:s + n], (q, s, n)
        again = c.cypher(q.format(window=" LIMIT 10")).rows()
        assert again == full[:10], q
