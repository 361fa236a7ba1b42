"""Graph-procedure answers found wrong by differential runs against igraph
(see the reasons); each case holds the answer igraph gives for the same
projection, written as a literal."""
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


DUPLICATE_TYPE = "naming an edge type twice in `edge_types` projects each of its edges twice"

# The same projection as edge_types: ['R', 'S']; the answers are igraph's.
REPEATED_EDGE_TYPES = [
    pytest.param(
        "CALL algo.degree({edge_types: ['R', 'S', 'S']}) YIELD node_id, in_degree, out_degree",
        lambda r: (r["in_degree"], r["out_degree"]),
        {0: (0, 2), 1: (1, 1), 2: (1, 1), 3: (2, 0)},
        id="degree",
        marks=pytest.mark.xfail(strict=True, reason=DUPLICATE_TYPE),
    ),
    pytest.param(
        "CALL algo.degree({edge_types: ['R', 'R', 'S'], direction: 'undirected'}) YIELD node_id, degree",
        lambda r: r["degree"],
        {0: 4, 1: 4, 2: 4, 3: 4},
        id="degree-undirected",
        marks=pytest.mark.xfail(strict=True, reason=DUPLICATE_TYPE),
    ),
    pytest.param(
        "CALL algo.betweenness({edge_types: ['S', 'R', 'S']}) YIELD node_id, score",
        lambda r: r["score"],
        {0: 0.0, 1: 0.5, 2: 0.5, 3: 0.0},
        id="betweenness",
        marks=pytest.mark.xfail(strict=True, reason=DUPLICATE_TYPE),
    ),
    pytest.param(
        "CALL algo.pagerank({edge_types: ['R', 'S', 'S'], tolerance: 1e-12, max_iterations: 1000}) "
        "YIELD node_id, score",
        lambda r: round(r["score"], 9),
        {0: 0.137504297, 1: 0.195943623, 2: 0.195943623, 3: 0.470608457},
        id="pagerank",
        marks=pytest.mark.xfail(strict=True, reason=DUPLICATE_TYPE),
    ),
    pytest.param(
        "CALL algo.louvain({edge_types: ['R', 'S', 'S']}) YIELD node_id, community",
        lambda r: r["community"],
        {0: 0, 1: 0, 2: 1, 3: 1},  # what edge_types: ['R', 'S'] gives
        id="louvain",
        marks=pytest.mark.xfail(strict=True, reason=DUPLICATE_TYPE),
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


DAMPING = "a PageRank damping outside [0, 1] is run instead of refused"


@pytest.mark.parametrize(
    "damping",
    [
        pytest.param("1.5", marks=pytest.mark.xfail(strict=True, reason=DAMPING)),
        pytest.param("-0.1", marks=pytest.mark.xfail(strict=True, reason=DAMPING)),
        pytest.param("1e400", marks=pytest.mark.xfail(strict=True, reason=DAMPING)),
    ],
)
def test_pagerank_damping_out_of_range_is_refused(square, damping):
    with pytest.raises(RuntimeError, match="damping"):
        square.cypher(f"CALL algo.pagerank({{damping: {damping}}}) YIELD node_id, score").rows()
