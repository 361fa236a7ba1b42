"""The driver of the table-shaped Cypher tests: one small graph, committed
and flushed, the executors, and the check of one (query, parameters,
expected rows or error) case."""
from collections import Counter

import pytest

from korvel import Client

GRAPH = ("CREATE (a:A {name: 'a'})-[:KNOWS {w: 1}]->(b:B {name: 'b'})"
         "-[:FRIEND]->(c:C {name: 'c'})")

EXECUTORS = {
    "walker": {},
    "factorised": {"KORVEL_FACTORIZE": "1"},
    "multiway": {"KORVEL_FACTORIZE": "1", "KORVEL_WCOJ": "1"},
}


class Ordered(list):
    """Expected rows whose order the query fixes."""


_GRAPHS = {}


def graph(name, flushed, setup=(GRAPH,)):
    """One client per table and form of the graph, shared by its cases: none
    writes. `setup` is the statements that build the graph."""
    key = (name, flushed)
    if key not in _GRAPHS:
        c = Client(f"memory://{name}-{int(flushed)}")
        for statement in setup:
            c.cypher(statement)
        if flushed:
            c.flush()
        _GRAPHS[key] = c
    return _GRAPHS[key]


def set_executor(monkeypatch, name):
    for var in ("KORVEL_FACTORIZE", "KORVEL_WCOJ"):
        monkeypatch.delenv(var, raising=False)
    for var, value in EXECUTORS[name].items():
        monkeypatch.setenv(var, value)


def as_tuples(result):
    return [tuple(r[c] for c in result.columns) for r in result.rows()]


def check(client, query, params, expected):
    """`expected` is rows (any order, or Ordered) or (exception, pattern)."""
    if isinstance(expected, tuple):
        exc, pattern = expected
        with pytest.raises(exc, match=pattern):
            client.cypher(query, params)
        return
    got = as_tuples(client.cypher(query, params))
    if isinstance(expected, Ordered):
        assert got == list(expected)
    else:
        assert Counter(map(repr, got)) == Counter(map(repr, expected))
