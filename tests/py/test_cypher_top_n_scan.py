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
