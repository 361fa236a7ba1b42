"""Client.cypher: the request driver's results, error formats and the
session state each outcome leaves, and the schema commands."""
import inspect
import uuid

import pytest

from korvel import Client, QueryResult

A = "00000000-0000-0000-0000-00000000000a"
B = "00000000-0000-0000-0000-00000000000b"


@pytest.fixture
def client():
    return Client("memory://t")


def test_signature_and_docstring():
    assert str(inspect.signature(Client.cypher)) == "(self, /, query, params=None)"
    assert Client.cypher.__doc__.startswith(
        "Run a Cypher query synchronously and return a [`QueryResult`].")


# --- results ----------------------------------------------------------------

@pytest.mark.parametrize("query, params, columns, rows", [
    ("RETURN 1 AS x", None, ["x"], [{"x": 1}]),
    ("RETURN $a AS a, $b AS b", {"a": [1, 2.5], "b": {"k": None}}, ["a", "b"],
     [{"a": [1, 2.5], "b": {"k": None}}]),
    # A Project under a TopN keeps its one column even without rows.
    ("UNWIND [] AS v RETURN v AS w ORDER BY w LIMIT 3", None, ["w"], []),
    ("UNWIND [3, 1, 2] AS v RETURN DISTINCT v ORDER BY v DESC LIMIT 2", None, ["v"],
     [{"v": 3}, {"v": 2}]),
    ("MATCH (n:Nobody) RETURN count(n) AS c", None, ["c"], [{"c": 0}]),
])
def test_results(client, query, params, columns, rows):
    r = client.cypher(query, params)
    assert isinstance(r, QueryResult)
    assert r.columns == columns
    assert r.rows() == rows


def test_params_none_and_empty_dict_are_the_same(client):
    assert client.cypher("RETURN 2 AS x", None).rows() == client.cypher("RETURN 2 AS x", {}).rows()


@pytest.mark.parametrize("args, exc, message", [
    (("RETURN 1", [1]), TypeError, r"^argument 'params': 'list' object cannot be converted to 'dict'$"),
    ((b"RETURN 1",), TypeError, r"^argument 'query': 'bytes' object cannot be converted to 'str'$"),
    (("RETURN $p AS p", {"p": {1, 2}}), ValueError,
     r"^unsupported Python value for Cypher parameter: set$"),
])
def test_argument_errors(client, args, exc, message):
    with pytest.raises(exc, match=message):
        client.cypher(*args)


@pytest.mark.parametrize("query, exc, message", [
    ("RETURN", ValueError, r"^Cypher parse error \[UnexpectedEof\]: expected expression at \[6\.\.6\)$"),
    ("RETURN 'a\\qb'", ValueError,
     r"^Cypher parse error \[InvalidEscape\]: unknown escape `\\q` at \[9\.\.11\)$"),
    # The whole character, not its first byte.
    ("RETURN 1 § 2", ValueError, r"^Cypher parse error \[UnexpectedToken\]: unexpected character `§` at \[9\.\.10\)$"),
    ("MATCH (n) RETURN m", ValueError,
     r"^Cypher lower error: BindingNotFound: binding `m` is not in scope at \[17\.\.18\)$"),
    # A schema clause behind EXPLAIN is not a schema command.
    ("EXPLAIN CREATE INDEX FOR (n:P) ON (n.x)", ValueError, r"^Cypher lower error: "),
    ("RETURN 1 / 0 AS z", RuntimeError, r"^Cypher execution error: EvalError: integer division by zero"),
    # Refused by the parser, whether or not IF NOT EXISTS is given.
    ("CREATE VECTOR INDEX v ON :P(e) METRIC dot DIMENSION 4 WITH {quantization: int8}",
     ValueError, r"^Cypher parse error \[.*int8 quantization requires METRIC cosine"),
    ("CREATE VECTOR INDEX v IF NOT EXISTS ON :P(e) METRIC dot DIMENSION 4 WITH {quantization: int8}",
     ValueError, r"^Cypher parse error \[.*int8 quantization requires METRIC cosine"),
])
def test_failures(client, query, exc, message):
    with pytest.raises(exc, match=message):
        client.cypher(query)


def test_deep_generated_queries_run(client):
    ors = " OR ".join(f"$x = {i}" for i in range(10_000))
    assert client.cypher(f"RETURN {ors} AS hit", {"x": 9_999}).rows() == [{"hit": True}]
    adds = " + ".join("1" for _ in range(10_000))
    assert client.cypher(f"RETURN {adds} AS s").rows() == [{"s": 10_000}]
    with pytest.raises(ValueError, match=r"\[RecursionLimit\]: expression tree depth exceeds"):
        client.cypher("RETURN " + " + ".join("1" for _ in range(40_000)))


# --- session state by outcome ------------------------------------------------

@pytest.mark.parametrize("query", [
    "RETURN",                  # parse failure
    "MATCH (n) RETURN m",      # lower failure
    "MATCH (n) RETURN n",      # read success
    "RETURN 1 / 0 AS z",       # read failure
    "SHOW INDEXES",            # schema command
    "EXPLAIN MATCH (n) DETACH DELETE n",  # a write explained, not run
    "CREATE INDEX FOR (n:Q) ON (n.x)",
])
def test_staged_writes_survive_requests_that_do_not_write(client, query):
    client.upsert_node("P", A, {"name": "a"})
    try:
        client.cypher(query)
    except (ValueError, RuntimeError):
        pass
    assert client.commit() is not None
    assert client.lookup_node("P", A)["properties"] == {"name": "a"}


def test_successful_write_commits_earlier_staged_writes(client):
    client.upsert_node("P", A, {"name": "a"})
    client.upsert_edge("E", A, B, {})
    client.cypher("CREATE (:Q {k: 1})")
    assert client.commit() is None
    assert client.lookup_node("P", A)["properties"] == {"name": "a"}
    assert len(client.out_edges("E", A)) == 1


def test_failing_write_discards_earlier_staged_writes(client):
    # Also the writes that upsert_node staged before the request.
    client.upsert_node("P", A, {"name": "a"})
    with pytest.raises(RuntimeError, match=r"^Cypher execution error: "):
        client.cypher("MATCH (n:P) SET n.name = 1 / 0")
    assert client.commit() is None
    assert client.lookup_node("P", A) is None


def test_discard_restores_keys_a_discarded_tombstone_released(client):
    client.cypher("CREATE CONSTRAINT FOR (n:P) REQUIRE n.email IS UNIQUE")
    client.upsert_node("P", A, {"email": "x"})
    client.commit()
    client.tombstone_node("P", A)  # releases A's key while staged
    with pytest.raises(RuntimeError):
        client.cypher("CREATE (:Q {k: 1 / 0})")
    # A is still committed with its key: a second holder is refused.
    with pytest.raises(ValueError, match=r"already exists \(unique constraint\)"):
        client.upsert_node("P", B, {"email": "x"})
    assert client.lookup_node("P", A)["properties"] == {"email": "x"}


# --- schema commands ---------------------------------------------------------

def show(client, what):
    return client.cypher(f"SHOW {what}").rows()


def test_show_on_an_empty_namespace(client):
    for what in ("INDEXES", "CONSTRAINTS", "INDEX", "CONSTRAINT"):
        r = client.cypher(f"SHOW {what}")
        assert r.columns == ["name", "type", "entityType", "labelsOrTypes", "properties"]
        assert r.rows() == []


VEC = "CREATE VECTOR INDEX {name} {ine}ON :Doc(emb) METRIC {metric} DIMENSION 4"


@pytest.mark.parametrize("first, second, message", [
    (VEC.format(name="v", ine="", metric="cosine"), VEC.format(name="v", ine="", metric="dot"),
     "a vector index named `v` already exists"),
    (VEC.format(name="v", ine="", metric="cosine"), VEC.format(name="w", ine="", metric="cosine"),
     "a vector index on (Doc:emb) with metric `cosine_similarity` already exists: `v`"),
    ("CREATE FULLTEXT INDEX t ON :Doc(b, a)", "CREATE FULLTEXT INDEX u ON :Doc(a, b, a)",
     "a text index on (Doc:a,b) already exists: `t`"),
    ("CREATE FULLTEXT INDEX t ON :Doc(a)", "CREATE FULLTEXT INDEX t ON :Doc(c)",
     "a text index named `t` already exists"),
    ("CREATE INDEX FOR (n:P) ON (n.x)", "CREATE INDEX i2 FOR (n:P) ON (n.x)",
     "an index on P(x) already exists"),
    ("CREATE CONSTRAINT FOR (n:P) REQUIRE n.e IS UNIQUE",
     "CREATE CONSTRAINT FOR (n:P) REQUIRE n.e IS UNIQUE",
     "a uniqueness constraint on P(e) already exists"),
    ("CREATE CONSTRAINT c1 FOR (n:P) REQUIRE (n.a, n.b) IS UNIQUE",
     "CREATE CONSTRAINT c1 FOR (n:P) REQUIRE (n.b, n.a) IS UNIQUE",
     "a uniqueness constraint on P(b, a) already exists"),
    ("CREATE CONSTRAINT c1 FOR (n:P) REQUIRE n.a IS UNIQUE",
     "CREATE CONSTRAINT c1 FOR (n:P) REQUIRE n.b IS UNIQUE",
     "a constraint named 'c1' already exists with a different definition"),
])
def test_second_definition_is_refused_or_skipped(client, first, second, message):
    client.cypher(first)
    before = show(client, "INDEXES"), show(client, "CONSTRAINTS")
    with pytest.raises(RuntimeError) as e:
        client.cypher(second)
    assert str(e.value) == f"korvel storage error: precondition failed: {message}"
    if "different definition" not in message:
        ine = (second.replace(" ON :", " IF NOT EXISTS ON :", 1) if " ON :" in second
               else second.replace(" FOR ", " IF NOT EXISTS FOR ", 1))
        r = client.cypher(ine)
        assert r.columns == [] and r.rows() == []
    assert (show(client, "INDEXES"), show(client, "CONSTRAINTS")) == before


def test_vector_index_with_another_metric_is_accepted(client):
    client.cypher(VEC.format(name="v", ine="", metric="cosine"))
    client.cypher(VEC.format(name="w", ine="", metric="euclidean"))
    assert sorted(r["name"] for r in show(client, "INDEXES")) == ["v", "w"]


@pytest.mark.parametrize("query, message", [
    ("DROP INDEX index_P_x", "no text index named `index_P_x` exists"),
    ("DROP VECTOR INDEX nope", "no vector index named `nope` exists"),
    ("DROP FULLTEXT INDEX nope", "no text index named `nope` exists"),
    ("CREATE CONSTRAINT FOR (n:P) REQUIRE (n.a, n.a) IS UNIQUE",
     "property 'a' is listed twice in the same constraint"),
])
def test_refusals(client, query, message):
    client.cypher("CREATE INDEX FOR (n:P) ON (n.x)")
    with pytest.raises(RuntimeError) as e:
        client.cypher(query)
    assert str(e.value) == f"korvel storage error: precondition failed: {message}"
    if query.startswith("DROP"):
        assert client.cypher(query + " IF EXISTS").rows() == []


def test_drops_remove_the_index(client):
    client.cypher(VEC.format(name="v", ine="", metric="cosine"))
    client.cypher("CREATE FULLTEXT INDEX t ON :Doc(a)")
    client.cypher("DROP VECTOR INDEX v")
    client.cypher("DROP INDEX t")
    assert show(client, "INDEXES") == []


def test_constraint_validates_existing_data_by_text_form(client):
    client.upsert_node("P", A, {"k": "1"})
    client.upsert_node("P", B, {"k": 1})
    client.commit()
    with pytest.raises(RuntimeError) as e:
        client.cypher("CREATE CONSTRAINT FOR (n:P) REQUIRE n.k IS UNIQUE")
    assert str(e.value) == ("korvel storage error: precondition failed: cannot create unique "
                            "constraint on P(k): duplicate (k=1) already exists")
    assert show(client, "CONSTRAINTS") == []
    # The refusal loses nothing.
    assert client.lookup_node("P", A)["properties"] == {"k": "1"}
    assert client.lookup_node("P", B)["properties"] == {"k": 1}


def test_nulls_and_missing_values_never_collide(client):
    for i in range(4):
        client.upsert_node("P", str(uuid.UUID(int=i + 1)), {"k": None} if i % 2 else {})
    client.commit()
    client.cypher("CREATE CONSTRAINT FOR (n:P) REQUIRE n.k IS UNIQUE")
    assert [r["name"] for r in show(client, "CONSTRAINTS")] == ["uniq_P_k"]


def test_constraint_is_enforced_and_survives_reopen(tmp_path):
    uri = f"file://{tmp_path}?ns=acme"
    c = Client(uri)
    c.cypher("CREATE CONSTRAINT byemail FOR (n:P) REQUIRE n.email IS UNIQUE")
    c.upsert_node("P", A, {"email": "x"})
    c.commit()
    with pytest.raises(ValueError, match=r"already exists \(unique constraint\)"):
        c.upsert_node("P", B, {"email": "x"})
    del c
    again = Client(uri)
    assert [r["name"] for r in show(again, "CONSTRAINTS")] == ["byemail"]
    with pytest.raises(ValueError):
        again.upsert_node("P", B, {"email": "x"})


# --- write statements, read back through the read methods -------------------

def test_write_statements_are_durable_when_the_call_returns(tmp_path):
    uri = f"file://{tmp_path}?ns=acme"
    c = Client(uri)
    r = c.cypher("CREATE (a:P {name: $n, id: 1})-[:KNOWS {since: 2020}]->(b:P {name: 'b', id: 2}) "
                 "RETURN a.name AS name", {"n": "ann"})
    assert r.rows() == [{"name": "ann"}]
    c.cypher("MATCH (n:P {id: 2}) SET n.age = 7, n:Admin")
    c.cypher("MATCH (n:P {id: 1}) REMOVE n.id")
    c.cypher("MERGE (n:P {name: 'c'}) ON CREATE SET n.new = true")
    c.cypher("MERGE (n:P {name: 'c'}) ON MATCH SET n.new = false")
    assert c.commit() is None  # nothing left staged
    del c
    again = Client(uri)
    rows = {n["properties"]["name"]: n for n in again.scan_label("P")}
    assert rows["ann"]["properties"] == {"name": "ann"}
    assert rows["b"]["properties"] == {"name": "b", "id": 2, "age": 7}
    assert rows["b"]["labels"] == ["Admin", "P"]
    assert rows["c"]["properties"] == {"name": "c", "new": False}
    [edge] = again.out_edges("KNOWS", rows["ann"]["id"])
    assert edge["dst"] == rows["b"]["id"] and edge["properties"] == {"since": 2020}
    again.cypher("MATCH (n:P {name: 'b'}) DETACH DELETE n")
    assert again.lookup_node("P", rows["b"]["id"]) is None
    assert again.out_edges("KNOWS", rows["ann"]["id"]) == []


def test_unique_violation_in_a_write_commits_nothing(client):
    client.cypher("CREATE CONSTRAINT FOR (n:P) REQUIRE n.email IS UNIQUE")
    client.cypher("CREATE (:P {email: 'x'})")
    with pytest.raises(RuntimeError, match=r"^Cypher execution error: constraint violation: "):
        client.cypher("CREATE (:P {email: 'y'}), (:P {email: 'x'})")
    assert client.cypher("MATCH (n:P) RETURN n.email AS e ORDER BY e").rows() == [{"e": "x"}]


def test_result_as_arrow_and_pandas(client):
    r = client.cypher("UNWIND range(1, 3) AS i RETURN i, toString(i) AS s ORDER BY i DESC")
    table = r.to_arrow()
    assert table.column_names == ["i", "s"]
    assert table.column("i").to_pylist() == [3, 2, 1]
    assert r.to_pandas()["s"].tolist() == ["3", "2", "1"]
    empty = client.cypher("UNWIND [] AS i RETURN i AS x")
    assert empty.to_arrow().column_names == ["x"] and len(empty) == 0


@pytest.mark.parametrize("query, column", [
    ("RETURN 1 AS a, 2 AS a", "a"),
    ("UNWIND [1] AS x RETURN x, x", "x"),
    ("WITH 1 AS a RETURN a, 1 AS a", "a"),
    ("RETURN 1, 1", "1"),
])
def test_two_columns_of_one_name_are_refused(client, query, column):
    # No result, and so no Arrow view, ever holds two columns of one name.
    with pytest.raises(ValueError) as info:
        client.cypher(query)
    assert str(info.value).startswith(
        f"Cypher lower error: DoubleBinding: ColumnNameConflict: more than one column is named "
        f"`{column}`")
    # Names that differ only in case are two names.
    assert client.cypher("RETURN 1 AS a, 2 AS A").to_arrow().to_pylist() == [{"a": 1, "A": 2}]
