"""ORDER BY an indexed text property with LIMIT, over flushed and unflushed
nodes: the rows equal a plain sort, whichever way the engine reads them."""
import random

import pytest

from korvel import Client

ALPHABET = ["a", "b", "é", "z", "Z", "", "ab", "\u4e2d"]


def ordered(names, skip, limit):
    # Texts in code point order (UTF-8 byte order); nodes without one last.
    have = sorted(n for n in names if n is not None)
    rest = [None] * sum(n is None for n in names)
    return (have + rest)[skip:skip + limit]


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_order_by_indexed_text_matches_a_plain_sort(seed):
    rng = random.Random(seed)
    c = Client("memory://t")
    names = []

    def add(count):
        batch = [rng.choice(ALPHABET) + rng.choice(ALPHABET) if rng.random() > 0.15 else None
                 for _ in range(count)]
        for n in batch:
            if n is None:
                c.cypher("CREATE (:P {other: 1})")
            else:
                c.cypher("CREATE (:P {name: $n})", {"n": n})
        names.extend(batch)

    add(40)
    c.cypher("CREATE INDEX FOR (n:P) ON (n.name)")
    c.flush()
    add(25)
    for skip, limit in [(0, 1), (0, 5), (3, 7), (0, 60), (10, 100)]:
        rows = c.cypher("MATCH (n:P) RETURN n.name AS v ORDER BY n.name SKIP $s LIMIT $l",
                        {"s": skip, "l": limit}).rows()
        assert [r["v"] for r in rows] == ordered(names, skip, limit), (skip, limit)
