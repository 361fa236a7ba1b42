"""round() and toBoolean() at their edges, on every executor, with the
values read both as literals and from a stored node (round halves away from
zero, toBoolean takes 0 and 1 alone of the integers: see the README), and
unaliased float literals beyond the 64-bit integer range, whose columns are
named after their exact integer and so never clash."""
import math

import pytest

from cypher_table import EXECUTORS, set_executor
from korvel import Client


@pytest.fixture(scope="module")
def client():
    c = Client("memory://function-values")
    c.cypher("CREATE (:N {a: -2.5, b: -1.5, c: -0.5, d: 0.5, i: 2, j: -1, z: 0})")
    return c


def same(got, want):
    if isinstance(want, float):
        return isinstance(got, float) and (got == want or (math.isnan(got) and math.isnan(want))) \
            and math.copysign(1.0, got) == math.copysign(1.0, want)
    return type(got) is type(want) and got == want


# (query, expected value of column x)
CASES = [
    pytest.param("RETURN round(-2.5) AS x", -3.0),
    pytest.param("RETURN round(-1.5) AS x", -2.0),
    pytest.param("RETURN round(-0.5) AS x", -1.0),
    pytest.param("MATCH (n:N) RETURN round(n.a) AS x", -3.0),
    pytest.param("MATCH (n:N) RETURN round(n.b) AS x", -2.0),
    pytest.param("MATCH (n:N) RETURN round(n.c) AS x", -1.0),
    pytest.param("MATCH (n:N) RETURN round(n.d) AS x", 1.0),
    pytest.param("RETURN round(2.5) AS x", 3.0),
    pytest.param("RETURN round(-2.6) AS x", -3.0),
    pytest.param("RETURN toBoolean(2) AS x", None),
    pytest.param("RETURN toBoolean(-1) AS x", None),
    pytest.param("MATCH (n:N) RETURN toBoolean(n.i) AS x", None),
    pytest.param("MATCH (n:N) RETURN toBoolean(n.j) AS x", None),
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


# Unaliased float literals beyond the 64-bit integer range, side by side.
LITERAL_COLUMNS = [
    pytest.param("RETURN 1e19, 2e19", [1e19, 2e19]),
    pytest.param("RETURN 1e300 + 1, 2e300 + 1", [1e300, 2e300]),
    pytest.param("MATCH (n:N) RETURN 1e20, 3e20", [1e20, 3e20]),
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

