"""Wrong answers found by comparing korvel's Cypher functions with openCypher
and Neo4j 5. Each case is marked xfail until korvel answers it right; run on
every executor, with the values read both as literals and from a stored node."""
import math

import pytest

from korvel import Client

EXECUTORS = {
    "walker": {},
    "factorised": {"KORVEL_FACTORIZE": "1"},
    "multiway": {"KORVEL_FACTORIZE": "1", "KORVEL_WCOJ": "1"},
}


def set_executor(monkeypatch, name):
    for var in ("KORVEL_FACTORIZE", "KORVEL_WCOJ"):
        monkeypatch.delenv(var, raising=False)
    for var, value in EXECUTORS[name].items():
        monkeypatch.setenv(var, value)


@pytest.fixture(scope="module")
def client():
    c = Client("memory://writes-and-functions-found")
    c.cypher("CREATE (:N {a: -2.5, b: -1.5, c: -0.5, d: 0.5, i: 2, j: -1, z: 0})")
    return c


def same(got, want):
    if isinstance(want, float):
        return isinstance(got, float) and (got == want or (math.isnan(got) and math.isnan(want))) \
            and math.copysign(1.0, got) == math.copysign(1.0, want)
    return type(got) is type(want) and got == want


ROUND = "round() rounds a tie towards positive infinity (Neo4j 5: round(-1.5) is -1.0); korvel rounds it away from zero"
TO_BOOLEAN = "toBoolean() of an integer is false for 0 and true for any other; korvel answers null for all but 0 and 1"

# (query, expected value of column x)
CASES = [
    pytest.param("RETURN round(-2.5) AS x", -2.0, marks=pytest.mark.xfail(strict=True, reason=ROUND)),
    pytest.param("RETURN round(-1.5) AS x", -1.0, marks=pytest.mark.xfail(strict=True, reason=ROUND)),
    pytest.param("RETURN round(-0.5) AS x", -0.0, marks=pytest.mark.xfail(strict=True, reason=ROUND)),
    pytest.param("MATCH (n:N) RETURN round(n.a) AS x", -2.0, marks=pytest.mark.xfail(strict=True, reason=ROUND)),
    pytest.param("MATCH (n:N) RETURN round(n.b) AS x", -1.0, marks=pytest.mark.xfail(strict=True, reason=ROUND)),
    pytest.param("MATCH (n:N) RETURN round(n.c) AS x", -0.0, marks=pytest.mark.xfail(strict=True, reason=ROUND)),
    # already right: positive ties and non-ties
    pytest.param("MATCH (n:N) RETURN round(n.d) AS x", 1.0),
    pytest.param("RETURN round(2.5) AS x", 3.0),
    pytest.param("RETURN round(-2.6) AS x", -3.0),
    pytest.param("RETURN toBoolean(2) AS x", True, marks=pytest.mark.xfail(strict=True, reason=TO_BOOLEAN)),
    pytest.param("RETURN toBoolean(-1) AS x", True, marks=pytest.mark.xfail(strict=True, reason=TO_BOOLEAN)),
    pytest.param("MATCH (n:N) RETURN toBoolean(n.i) AS x", True, marks=pytest.mark.xfail(strict=True, reason=TO_BOOLEAN)),
    pytest.param("MATCH (n:N) RETURN toBoolean(n.j) AS x", True, marks=pytest.mark.xfail(strict=True, reason=TO_BOOLEAN)),
    # already right
    pytest.param("MATCH (n:N) RETURN toBoolean(n.z) AS x", False),
    pytest.param("RETURN toBoolean(1) AS x", True),
]


@pytest.mark.parametrize("executor", list(EXECUTORS))
@pytest.mark.parametrize("query,want", CASES)
def test_function_value(client, monkeypatch, executor, query, want):
    set_executor(monkeypatch, executor)
    rows = client.cypher(query).rows()
    assert len(rows) == 1
    assert same(rows[0]["x"], want), (rows[0]["x"], want)


FLOAT_NAME = ("an unaliased float literal of 2^63 or more is named after the integer it saturates to "
              "(`RETURN 1e30` is named `9223372036854775807.0`), so two such columns clash")

# Valid queries with unaliased float literals beyond the 64-bit integer range:
# openCypher answers them; korvel refuses them with a ColumnNameConflict.
LITERAL_COLUMNS = [
    pytest.param("RETURN 1e19, 2e19", [1e19, 2e19], marks=pytest.mark.xfail(strict=True, reason=FLOAT_NAME)),
    pytest.param("RETURN 1e300 + 1, 2e300 + 1", [1e300, 2e300], marks=pytest.mark.xfail(strict=True, reason=FLOAT_NAME)),
    pytest.param("MATCH (n:N) RETURN 1e20, 3e20", [1e20, 3e20], marks=pytest.mark.xfail(strict=True, reason=FLOAT_NAME)),
    # already right: below 2^63
    pytest.param("RETURN 1e18, 2e18", [1e18, 2e18]),
]


@pytest.mark.parametrize("executor", list(EXECUTORS))
@pytest.mark.parametrize("query,want", LITERAL_COLUMNS)
def test_float_literal_columns(client, monkeypatch, executor, query, want):
    set_executor(monkeypatch, executor)
    result = client.cypher(query)
    rows = result.rows()
    assert len(rows) == 1
    assert [rows[0][c] for c in result.columns] == want
    assert len(set(result.columns)) == len(want)

