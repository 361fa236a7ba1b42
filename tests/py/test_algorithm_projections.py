"""Graph procedures over projections named with repeats, and Louvain beside
a NaN edge weight: each case holds the answer igraph gives for the same
projection, written as a literal. PageRank takes any damping unchanged
(see the README); 0 and 1 are checked here."""
import uuid

import pytest

import korvel


def nid(i: int) -> str:
    return str(uuid.UUID(int=(1 << 120) | i))


def key(node: dict) -> int:
    return uuid.UUID(node["id"]).int & 0xFF


@pytest.fixture
def square(tmp_path):
    """0 -R-> 1 -R-> 3 and 0 -S-> 2 -S-> 3, no weights."""
    client = korvel.Client(f"file://{tmp_path}?ns=db")
    for i in range(4):
        client.upsert_node("N", nid(i), {})
    client.upsert_edge("R", nid(0), nid(1), {})
    client.upsert_edge("R", nid(1), nid(3), {})
    client.upsert_edge("S", nid(0), nid(2), {})
    client.upsert_edge("S", nid(2), nid(3), {})
    client.commit()
    return client


# The same projection as edge_types: ['R', 'S']; the answers are igraph's.
REPEATED_EDGE_TYPES = [
    pytest.param(
        "CALL algo.degree({edge_types: ['R', 'S', 'S']}) YIELD node_id, in_degree, out_degree",
        lambda r: (r["in_degree"], r["out_degree"]),
        {0: (0, 2), 1: (1, 1), 2: (1, 1), 3: (2, 0)},
        id="degree",
    ),
    pytest.param(
        "CALL algo.degree({edge_types: ['R', 'R', 'S'], direction: 'undirected'}) YIELD node_id, degree",
        lambda r: r["degree"],
        {0: 4, 1: 4, 2: 4, 3: 4},
        id="degree-undirected",
    ),
    pytest.param(
        "CALL algo.betweenness({edge_types: ['S', 'R', 'S']}) YIELD node_id, score",
        lambda r: r["score"],
        {0: 0.0, 1: 0.5, 2: 0.5, 3: 0.0},
        id="betweenness",
    ),
    pytest.param(
        "CALL algo.pagerank({edge_types: ['R', 'S', 'S'], tolerance: 1e-12, max_iterations: 1000}) "
        "YIELD node_id, score",
        lambda r: round(r["score"], 9),
        {0: 0.137504297, 1: 0.195943623, 2: 0.195943623, 3: 0.470608457},
        id="pagerank",
    ),
    pytest.param(
        "CALL algo.louvain({edge_types: ['R', 'S', 'S']}) YIELD node_id, community",
        lambda r: r["community"],
        {0: 0, 1: 0, 2: 1, 3: 1},  # what edge_types: ['R', 'S'] gives
        id="louvain",
    ),
    # A label named twice is already taken once.
    pytest.param(
        "CALL algo.degree({labels: ['N', 'N']}) YIELD node_id, in_degree, out_degree",
        lambda r: (r["in_degree"], r["out_degree"]),
        {0: (0, 2), 1: (1, 1), 2: (1, 1), 3: (2, 0)},
        id="degree-labels-twice",
    ),
]


@pytest.mark.parametrize("query, value, want", REPEATED_EDGE_TYPES)
def test_a_repeated_name_projects_once(square, query, value, want):
    got = {key(r["node_id"]): value(r) for r in square.cypher(query).rows()}
    assert got == want


@pytest.mark.parametrize("damping, want", [(0.0, [0.25] * 4), (1.0, None)])
def test_pagerank_damping_at_the_ends_is_accepted(square, damping, want):
    rows = square.cypher("CALL algo.pagerank({damping: $d}) YIELD node_id, score", {"d": damping}).rows()
    assert len(rows) == 4
    if want is not None:
        assert [r["score"] for r in rows] == want


def partition(rows, column):
    groups = {}
    for r in rows:
        groups.setdefault(r[column], set()).add(key(r["node_id"]))
    return sorted(sorted(g) for g in groups.values())


@pytest.mark.parametrize("weight", [float("nan"), float("inf"), float("-inf")])
def test_louvain_leaves_out_an_edge_of_no_finite_weight(tmp_path, weight):
    client = korvel.Client(f"file://{tmp_path}?ns=db")
    for i in range(7):
        client.upsert_node("N", nid(i), {})
    for a, b in [(0, 1), (1, 2), (2, 0), (3, 4), (4, 5), (5, 3), (2, 3)]:
        client.upsert_edge("R", nid(a), nid(b), {"weight": 1.0})
    client.upsert_edge("S", nid(6), nid(6), {"weight": weight})  # a loop on an otherwise lone node
    client.upsert_edge("S", nid(0), nid(4), {"weight": weight})
    client.commit()
    rows = client.cypher("CALL algo.louvain() YIELD node_id, community").rows()
    # As without those edges (igraph's multilevel on the R edges alone).
    assert partition(rows, "community") == [[0, 1, 2], [3, 4, 5], [6]]
