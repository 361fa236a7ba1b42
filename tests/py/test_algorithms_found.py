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


DAMPING = "a PageRank damping outside [0, 1] (or NaN) is run instead of refused"


@pytest.mark.parametrize(
    "damping",
    [
        pytest.param(1.5, marks=pytest.mark.xfail(strict=True, reason=DAMPING)),
        pytest.param(-0.1, marks=pytest.mark.xfail(strict=True, reason=DAMPING)),
        pytest.param(float("inf"), marks=pytest.mark.xfail(strict=True, reason=DAMPING)),
        pytest.param(float("nan"), marks=pytest.mark.xfail(strict=True, reason=DAMPING)),
    ],
)
def test_pagerank_damping_out_of_range_is_refused(square, damping):
    with pytest.raises(RuntimeError, match="damping"):
        square.cypher("CALL algo.pagerank({damping: $d}) YIELD node_id, score", {"d": damping}).rows()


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


@pytest.mark.xfail(strict=True, reason="one NaN edge weight anywhere in the projection makes every node "
                                       "its own Louvain community (igraph refuses NaN weights)")
def test_louvain_is_not_undone_by_one_nan_weight(tmp_path):
    client = korvel.Client(f"file://{tmp_path}?ns=db")
    for i in range(7):
        client.upsert_node("N", nid(i), {})
    for a, b in [(0, 1), (1, 2), (2, 0), (3, 4), (4, 5), (5, 3), (2, 3)]:
        client.upsert_edge("R", nid(a), nid(b), {"weight": 1.0})
    client.upsert_edge("S", nid(6), nid(6), {"weight": float("nan")})  # a loop on an otherwise lone node
    client.commit()
    try:
        rows = client.cypher("CALL algo.louvain() YIELD node_id, community").rows()
    except RuntimeError as e:  # refusing the weight, naming it, is right too
        assert "weight" in str(e)
        return
    # What PageRank and weighted shortest_path do with a NaN weight: leave the
    # edge out. igraph's multilevel gives the same on the R edges alone.
    assert partition(rows, "community") == [[0, 1, 2], [3, 4, 5], [6]]


@pytest.mark.xfail(strict=True, reason="a compaction forgets an edge type whose edges are all deleted, so "
                                       "the same logical graph answers rows before it and an error after")
def test_a_deleted_edge_type_answers_alike_before_and_after_compaction(tmp_path):
    client = korvel.Client(f"file://{tmp_path}?ns=db")
    client.upsert_node("A", nid(0), {})
    client.upsert_node("C", nid(1), {})
    client.upsert_edge("T", nid(0), nid(1), {})
    client.commit()
    client.flush()
    client.tombstone_edge("T", nid(0), nid(1))
    client.tombstone_node("C", nid(1))
    client.commit()
    client.flush()
    query = "CALL algo.degree({edge_types: ['T']}) YIELD node_id, degree"
    labels = "CALL algo.degree({labels: ['C']}) YIELD node_id, degree"
    before = [(key(r["node_id"]), r["degree"]) for r in client.cypher(query).rows()]
    assert before == [(0, 0)]
    assert client.cypher(labels).rows() == []
    client.compact()
    # The label of deleted nodes stays known after the compaction; the type
    # should too.
    assert client.cypher(labels).rows() == []
    assert [(key(r["node_id"]), r["degree"]) for r in client.cypher(query).rows()] == before
