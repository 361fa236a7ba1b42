"""ORDER BY ... LIMIT over a labelled scan, on flushed, compacted and
unflushed nodes that carry a large property: the rows equal a full sort cut
to the window, whole nodes included."""
import random

import pytest

from korvel import Client


@pytest.mark.parametrize("seed", [4, 5])
def test_order_by_limit_equals_the_cut_full_sort(tmp_path, seed):
    rng = random.Random(seed)
    c = Client(f"file://{tmp_path}?ns=g")
    for step in range(3):
        for i in range(60):
            props = {"emb": [rng.random() for _ in range(16)], "name": f"n{rng.randrange(40)}"}
            if rng.random() > 0.2:
                props["age"] = rng.randrange(10)
            c.cypher("CREATE (:P $p)", {"p": props})
        c.cypher("CREATE (:Q {age: 1, name: 'other'})")
        c.commit()
        if step == 0:
            c.flush()
        elif step == 1:
            c.flush()
            c.compact()
    queries = [
        "MATCH (p:P) RETURN p ORDER BY p.age DESC, p.name{window}",
        "MATCH (p:P) RETURN p.name, p.emb ORDER BY p.age{window}",
        "MATCH (p:P) WHERE p.age > 3 RETURN p.emb, p.age ORDER BY p.name DESC{window}",
    ]
    for q in queries:
        full = c.cypher(q.format(window="")).rows()
        for skip, limit in [(0, 1), (0, 7), (3, 5), (0, 500)]:
            got = c.cypher(q.format(window=f" SKIP {skip} LIMIT {limit}")).rows()
            assert got == full[skip:skip + limit], (q, skip, limit)


def test_a_deep_skip_ranks_the_skipped_rows_without_reading_them(tmp_path):
    # More rows before the window than are ever read back one by one: the
    # window must still be the full sort's.
    rng = random.Random(7)
    c = Client(f"file://{tmp_path}?ns=g")
    for part in range(2):
        rows = [{"name": f"n{rng.randrange(3000)}", "age": rng.randrange(50), "k": part * 3000 + i} for i in range(3000)]
        for r in rows[::17]:
            del r["age"]
        c.cypher("UNWIND $rows AS r CREATE (:P {name: r.name, age: r.age, k: r.k})", {"rows": rows})
        c.commit()
        if part == 0:
            c.flush()
    for q in ["MATCH (p:P) RETURN p.k AS k ORDER BY p.name DESC, p.age{window}",
              "MATCH (p:P) WHERE p.age > 5 RETURN p.k AS k, p.name AS n ORDER BY p.age, p.name{window}"]:
        full = c.cypher(q.format(window="")).rows()
        for skip, limit in [(4090, 10), (4500, 20), (5990, 50), (0, 4097)]:
            got = c.cypher(q.format(window=f" SKIP {skip} LIMIT {limit}")).rows()
            assert got == full[skip:skip + limit], (q, skip, limit)
