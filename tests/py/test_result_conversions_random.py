"""Every reading of one result agrees: rows(), first(), the Arrow table, the
pandas and polars frames and acypher, for random values of every kind that
goes in as a parameter or comes back from a stored property, memtable, WAL
replay and SST alike.

The model of a parameter's round trip: an int beyond 64 bits comes back as
the nearest float, an aware datetime as the same instant in UTC, everything
else as it went in (floats bit for bit, -0.0 and NaN included; map keys in
byte order). The Arrow table is pyarrow.array's inference over the rows'
values, column by column, and a column pyarrow cannot type is a ValueError
whose cause is pyarrow's error. pandas and polars are that table's own
conversions."""
import asyncio
import datetime as dt
import math
import os
import random
import shutil
import struct
import uuid

import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

from korvel import Client

UTC = dt.timezone.utc
INT_EDGES = [0, 1, -1, 2**31, -2**31 - 1, 2**53 + 1, -(2**53) - 1, 2**62 + 1, 2**63 - 1, -2**63]
WIDE_INTS = [2**63, -2**63 - 1, 2**64 + 1, 10**30]
FLOAT_EDGES = [0.0, -0.0, 0.1, -1.5, 1e15, 1e16, 1e-5, 1e-7, 5e-324, 1.7976931348623157e308,
               2.0**63, float("nan"), float("inf"), float("-inf")]
# Code points from several planes, the NUL and the characters a text form
# escapes; no surrogates (a str holding one has no UTF-8 form).
CHARS = ["a", "Z", "0", " ", "\x00", "\n", "\t", '"', "\\", "'", "$", "{", "\x7f", "\u00e9", "\u00df",
         "\u0130", "\u4e2d", "\u200b", "\ufeff", "\U0001f600", "\U0010ffff"]


def rand_text(rng):
    return "".join(rng.choice(CHARS) for _ in range(rng.randrange(0, 7)))


def rand_datetime(rng):
    micros = rng.randrange(-62135596800 * 10**6, 253402300799 * 10**6)
    instant = dt.datetime(1970, 1, 1, tzinfo=UTC) + dt.timedelta(microseconds=micros)
    if rng.random() < 0.5:
        return instant
    # The same instant at another offset (kept inside Python's range).
    offset = dt.timezone(dt.timedelta(minutes=rng.choice([-600, -330, 60, 345, 840])))
    try:
        return instant.astimezone(offset)
    except OverflowError:
        return instant


def rand_scalar(rng, kind=None):
    kind = kind or rng.choice(["null", "bool", "int", "wide", "float", "str", "bytes", "date",
                               "datetime"])
    if kind == "null":
        return None
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "int":
        return rng.choice(INT_EDGES + [rng.randrange(-2**63, 2**63)])
    if kind == "wide":
        return rng.choice(WIDE_INTS)
    if kind == "float":
        if rng.random() < 0.5:
            return rng.choice(FLOAT_EDGES)
        return struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
    if kind == "str":
        return rand_text(rng)
    if kind == "bytes":
        return bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 5)))
    if kind == "date":
        return dt.date(1, 1, 1) + dt.timedelta(days=rng.randrange(0, 3652059))
    return rand_datetime(rng)


def rand_value(rng, depth=0, kind=None):
    kind = kind or rng.choice(["scalar"] * 6 + ["list", "map"])
    if depth >= 3 or kind == "scalar":
        return rand_scalar(rng)
    if kind == "list":
        return [rand_value(rng, depth + 1) for _ in range(rng.randrange(0, 4))]
    keys = {rand_text(rng) for _ in range(rng.randrange(0, 4))}
    keys |= {rng.choice(["$bytes", "$date", "$map", "$list"])} if rng.random() < 0.2 else set()
    return {k: rand_value(rng, depth + 1) for k in keys}


def model(v):
    """The Python value a parameter comes back as."""
    if isinstance(v, bool) or v is None:
        return v
    if isinstance(v, int):
        return v if -2**63 <= v < 2**63 else float(v)
    if isinstance(v, dt.datetime):
        return v.astimezone(UTC)
    if isinstance(v, list):
        return [model(x) for x in v]
    if isinstance(v, dict):
        return {k: model(v[k]) for k in sorted(v, key=lambda s: s.encode())}
    return v


def same(a, b):
    """Equal in type and value: floats bit for bit (NaN equal to NaN), lists
    in order, dicts in key order."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b) or (math.isnan(a) and math.isnan(b))
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, dt.datetime):
        return a == b and a.utcoffset() == b.utcoffset()
    return a == b


def kept(value, cell):
    """Whether Arrow's reading `cell` keeps the row's `value`."""
    if same(value, cell):
        return True
    if isinstance(value, int) and not isinstance(value, bool) and isinstance(cell, float):
        return float(value) == cell
    if isinstance(value, dt.datetime) and isinstance(cell, dt.datetime):
        return value == cell and cell.utcoffset() == dt.timedelta(0)
    if isinstance(value, list) and isinstance(cell, list):
        return len(value) == len(cell) and all(kept(x, y) for x, y in zip(value, cell))
    if isinstance(value, dict) and isinstance(cell, dict):
        return (all(k in cell and kept(value[k], cell[k]) for k in value)
                and all(cell[k] is None for k in cell if k not in value))
    return False


def assert_same(got, want, where):
    assert same(got, want), f"{where}: got {got!r}, want {want!r}"


def kind(v):
    if isinstance(v, (int, float)) and not isinstance(v, bool):
        return "number"
    return type(v).__name__


def clashes(values):
    """Whether values of two kinds meet in one column, list or map field
    (ints and floats are one kind; None goes with any)."""
    present = [v for v in values if v is not None]
    if len({kind(v) for v in present}) > 1:
        return True
    lists = [v for v in present if isinstance(v, list)]
    maps = [v for v in present if isinstance(v, dict)]
    if lists and clashes([x for v in lists for x in v]):
        return True
    fields = {k for m in maps for k in m}
    return any(clashes([m[k] for m in maps if k in m]) for k in fields)


def key_with_nul(v):
    if isinstance(v, dict):
        return any("\x00" in k or key_with_nul(x) for k, x in v.items())
    if isinstance(v, list):
        return any(key_with_nul(x) for x in v)
    return False


def reference_table(columns, rows):
    """pyarrow.array over each column's rows() values; a column pyarrow
    cannot type gives its error, one whose kinds pyarrow would merge gives
    None in place of the table."""
    arrays = []
    for name in columns:
        values = [row[name] for row in rows]
        try:
            arrays.append(pa.array(values))
        except (pa.ArrowException, ValueError, TypeError, OverflowError) as error:
            return error
        if clashes(values):
            return None
    return pa.Table.from_arrays(arrays, columns)


def deep_equal(a, b):
    """Equality of frame cells: NaN equal to NaN, arrays as lists."""
    if hasattr(a, "tolist") and not isinstance(a, (int, float)):
        a = a.tolist()
    if hasattr(b, "tolist") and not isinstance(b, (int, float)):
        b = b.tolist()
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(deep_equal(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(deep_equal(a[k], b[k]) for k in a)
    return bool(a == b) or (a is pd.NaT and b is pd.NaT)


def frames_equal(a, b):
    if a.shape != b.shape or list(a.columns) != list(b.columns) or list(a.dtypes) != list(b.dtypes):
        return False
    return all(deep_equal(x, y) for name in a.columns for x, y in zip(a[name], b[name]))


def check_readings(result, columns, want_rows, where, async_result=None):
    """Every reading of `result` against the rows the model gives."""
    assert result.columns == columns, where
    assert len(result) == len(want_rows), where
    rows = result.rows()
    assert len(rows) == len(want_rows), where
    for i, (got, want) in enumerate(zip(rows, want_rows)):
        assert list(got) == columns, where
        for name in columns:
            assert_same(got[name], want[name], f"{where} row {i} column {name}")
    first = result.first()
    assert (first is None) == (not rows), where
    if rows:
        assert_same(first, rows[0], f"{where} first()")
    if async_result is not None:
        assert async_result.columns == columns, where
        assert_same(async_result.rows(), rows, f"{where} acypher")
    ref = reference_table(columns, rows)
    if not isinstance(ref, pa.Table):
        # The ValueError names the column and carries pyarrow's error when
        # pyarrow gave one.
        for read in (result.to_arrow, result.to_pandas, result.to_polars):
            with pytest.raises(ValueError, match="holds values that Arrow cannot put in one column") as e:
                read()
            if ref is None:
                assert "would be read as one type" in str(e.value), where
            else:
                assert e.value.__cause__ is not None and str(ref) in str(e.value), where
        return
    table = result.to_arrow()
    assert table.schema == ref.schema, f"{where}: {table.schema} != {ref.schema}"
    assert table.num_rows == len(rows), where
    for name in columns:
        assert_same(table.column(name).to_pylist(), ref.column(name).to_pylist(), f"{where} arrow {name}")
    # Arrow keeps every value: an int of a column holding floats becomes the
    # equal float, a map lacking a field of its column's other maps gains it
    # as None; nothing else changes.
    for name in columns:
        for i, (cell, row) in enumerate(zip(table.column(name).to_pylist(), rows)):
            assert kept(row[name], cell), f"{where} arrow {name} row {i}: {row[name]!r} -> {cell!r}"
    if any(key_with_nul(row[name]) for row in rows for name in columns):
        # pandas and polars would cut such a key short at the NUL.
        for read in (result.to_pandas, result.to_polars):
            with pytest.raises(ValueError, match="map key or property name with a NUL character"):
                read()
        return
    assert frames_equal(result.to_pandas(), ref.to_pandas()), where
    assert result.to_polars().equals(pl.from_arrow(ref)), where


def run_async(client, query, params):
    async def main():
        return await client.acypher(query, params)
    return asyncio.run(main())


def rand_columns(rng, n_rows):
    """Column name -> list of values. Each column holds one kind, mixed kinds,
    or nulls only."""
    columns = {}
    for c in range(rng.randrange(1, 5)):
        shape = rng.choice(["one", "one", "mixed", "numbers", "nulls", "nested"])
        if shape == "one":
            kind = rng.choice(["bool", "int", "float", "str", "bytes", "date", "datetime", "wide"])
            gen = lambda: rand_scalar(rng, kind) if rng.random() < 0.9 else None  # noqa: E731
        elif shape == "numbers":
            gen = lambda: rand_scalar(rng, rng.choice(["int", "float"]))  # noqa: E731
        elif shape == "nulls":
            gen = lambda: None  # noqa: E731
        elif shape == "nested":
            kind = rng.choice(["list", "map"])
            gen = lambda: rand_value(rng, 1, kind)  # noqa: E731
        else:
            gen = lambda: rand_value(rng)  # noqa: E731
        columns[f"c{c}"] = [gen() for _ in range(n_rows)]
    return columns


def param_round_trip(client, rng, n_rows):
    columns = rand_columns(rng, n_rows)
    names = list(columns)
    rows = [{name: columns[name][i] for name in names} for i in range(n_rows)]
    query = "UNWIND $rows AS r RETURN " + ", ".join(f"r.{n} AS {n}" for n in names)
    params = {"rows": rows}
    want = [{n: model(row[n]) for n in names} for row in rows]
    check_readings(client.cypher(query, params), names, want, f"params {n_rows}",
                   run_async(client, query, params))


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def property_model(v):
    """What a write method stores for a value it takes."""
    if isinstance(v, list):
        return [f32(float(x)) for x in v]
    return model(v)


def rand_property(rng, kind):
    if kind == "vector":
        return [rng.choice([0.1, -0.0, 1e30, -3.5, 2**40 + 1, True, 7]) for _ in range(rng.randrange(0, 5))]
    return rand_scalar(rng, kind) if rng.random() < 0.9 else None


def stored_round_trip(uri, path, rng, n_rows):
    """The same values as properties, read back from every layer they pass;
    written by a Cypher statement or, for the kinds they take, by upsert_node."""
    by_method = rng.random() < 0.5
    if by_method:
        kinds = ["bool", "int", "wide", "float", "str", "bytes", "vector"]
        columns = {f"c{c}": [rand_property(rng, kind) for _ in range(n_rows)]
                   for c, kind in enumerate(rng.sample(kinds, rng.randrange(1, 5)))}
    else:
        columns = rand_columns(rng, n_rows)
    names = list(columns)
    rows = [{"i": i, **{n: columns[n][i] for n in names}} for i in range(n_rows)]
    client = Client(uri)
    if rng.random() < 0.3:
        client.cypher(f"CREATE INDEX FOR (n:T) ON (n.{rng.choice(names)})")
    if by_method:
        for row in rows:
            client.upsert_node("T", str(uuid.UUID(int=row["i"] + 1)), row)
        client.commit()
        want = [{n: property_model(row[n]) for n in names} for row in rows]
    else:
        sets = ", ".join(f"n.{n} = r.{n}" for n in names)
        client.cypher(f"UNWIND $rows AS r CREATE (n:T {{i: r.i}}) SET {sets}", {"rows": rows})
        want = [{n: model(row[n]) for n in names} for row in rows]
    query = "MATCH (n:T) RETURN " + ", ".join(f"n.{n} AS {n}" for n in names) + " ORDER BY n.i"
    whole = "MATCH (n:T) RETURN n ORDER BY n.i"

    def check(where):
        check_readings(client.cypher(query), names, want, where)
        nodes = client.cypher(whole).rows()
        assert len(nodes) == n_rows, where
        for node, row in zip(nodes, want):
            props = node["n"]["properties"]
            for n in names:
                assert_same(props[n], row[n], f"{where} node property {n}")

    check("committed")
    del client
    client = Client(uri)
    check("replayed")
    client.flush()
    check("flushed")
    del client
    client = Client(uri)
    check("reopened")
    client.compact()
    check("compacted")
    del client
    shutil.rmtree(path, ignore_errors=True)


def graph_values(client, rng):
    """Nodes, relationships and paths of random properties, alone and in lists."""
    ids = [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(rng.randrange(1, 6))]
    props = [{k: rand_value(rng) for k in {rand_text(rng) or "p" for _ in range(3)}} for _ in ids]
    labels = [sorted({rng.choice(["A", "B", "a", "\u00c9"]) for _ in range(2)}) for _ in ids]
    for i, node in enumerate(ids):
        client.cypher("CREATE (n:" + ":".join(f"`{x}`" for x in labels[i]) + " {id: $id}) SET n += $p",
                      {"id": node, "p": props[i]})
    for a, b in zip(ids, ids[1:]):
        client.cypher("MATCH (a {id: $a}), (b {id: $b}) CREATE (a)-[:R {w: $w}]->(b)",
                      {"a": a, "b": b, "w": rand_scalar(rng)})
    query = ("MATCH p = (a)-[r:R]->(b) RETURN a, r, p, [a, r] AS l, {x: a} AS m, id(a) AS ida "
             "ORDER BY a.id")
    result = client.cypher(query)
    rows = result.rows()
    assert len(rows) == len(ids) - 1
    index = {node_id: i for i, node_id in enumerate(ids)}
    for row in rows:
        a = row["a"]
        i = index[a["properties"]["id"]]
        # SET n += map leaves out the map's null entries.
        want_props = model({**{k: v for k, v in props[i].items() if v is not None}, "id": ids[i]})
        assert list(a) == ["_kind", "id", "label", "labels", "properties"]
        assert a["_kind"] == "node" and a["labels"] == sorted(labels[i], key=str.encode)
        assert a["label"] == a["labels"][0]
        assert_same(a["properties"], want_props, "node properties")
        assert row["r"]["_kind"] == "rel" and list(row["r"]) == ["_kind", "edge_type", "src", "dst",
                                                                 "properties"]
        assert row["r"]["src"] == a["id"] == row["ida"]
        assert_same(row["p"], [a, row["r"], row["p"][2]], "path")
        assert_same(row["l"], [a, row["r"]], "list of graph values")
        assert_same(row["m"], {"x": a}, "map of a node")
    check_readings(result, result.columns, rows, "graph values", run_async(client, query, None))


SEEDS = int(os.environ.get("KORVEL_CONVERSION_SEEDS", "6"))


@pytest.mark.parametrize("seed", range(SEEDS))
def test_parameters_read_the_same_every_way(seed):
    rng = random.Random(seed)
    client = Client("memory://conv")
    for n_rows in (0, 1, rng.randrange(2, 40)):
        param_round_trip(client, rng, n_rows)


def test_many_rows_read_the_same_every_way():
    rng = random.Random(99)
    param_round_trip(Client("memory://conv"), rng, 5000)


@pytest.mark.parametrize("seed", range(SEEDS // 2 or 1))
def test_stored_values_read_the_same_from_every_layer(tmp_path, seed):
    rng = random.Random(1000 + seed)
    stored_round_trip(f"file://{tmp_path}/s?ns=g", tmp_path / "s", rng, rng.randrange(1, 30))


@pytest.mark.parametrize("seed", range(SEEDS // 2 or 1))
def test_graph_values_read_the_same_every_way(seed):
    graph_values(Client("memory://conv"), random.Random(2000 + seed))


@pytest.mark.parametrize("query, columns", [
    ("MATCH (n:Nope) RETURN n, n.a AS a", ["n", "a"]),
    ("UNWIND [] AS x RETURN x", ["x"]),
    ("MATCH (n:Nope) RETURN n UNION MATCH (n:Nope) RETURN n", ["n"]),
    ("MATCH (n:Nope) CREATE (m:Q)", []),
])
def test_empty_results_read_the_same_every_way(query, columns):
    client = Client("memory://conv")
    result = client.cypher(query)
    check_readings(result, result.columns, [], "empty")
    assert result.to_arrow().column_names == result.columns
    assert result.to_pandas().shape == (0, len(result.columns))
    assert result.to_polars().shape == (0, len(result.columns))


# Columns pyarrow would type by changing some of their values, and columns it
# fails on with the interpreter's own errors: each is a ValueError naming the
# column, in this process and in a fresh one.
@pytest.mark.parametrize("values, reason", [
    ([1.5, True], "float and bool values would be read as one type"),
    ([b"\x00", "a"], "bytes and str values would be read as one type"),
    ([dt.date(2024, 1, 2), dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC)],
     "date and datetime values would be read as one type"),
    ([dt.datetime(2024, 1, 2, tzinfo=UTC), 5], "datetime and int values would be read as one type"),
    ([dt.date(2024, 1, 2), 0.5], "date and float values would be read as one type"),
    ([[1.5], [None, True]], "in list items: float and bool values"),
    ([{"a": ["x"]}, {"a": [b"y"]}], "in field `a`: in list items: str and bytes values"),
    ([dt.date(2024, 1, 2), 1e300], "Python int too large to convert"),
    ([dt.date(2024, 1, 2), float("nan")], "cannot convert float NaN to integer"),
])
def test_a_column_arrow_would_change_is_refused(values, reason):
    client = Client("memory://conv")
    result = client.cypher("UNWIND $v AS x RETURN x", {"v": values})
    assert_same([row["x"] for row in result.rows()], values, "rows")
    for read in (result.to_arrow, result.to_pandas, result.to_polars):
        with pytest.raises(ValueError, match="^column `x` holds values that Arrow cannot put in one column") as e:
            read()
        assert reason in str(e.value)


def test_a_mixed_property_column_of_a_label_scan_is_refused():
    client = Client("memory://conv")
    client.upsert_node("T", str(uuid.UUID(int=1)), {"a": 1.5})
    client.upsert_node("T", str(uuid.UUID(int=2)), {"a": True})
    client.commit()
    with pytest.raises(ValueError, match="^column `a` of label `T` holds values .*float and bool"):
        client.scan_label_arrow("T")


@pytest.mark.parametrize("query, params", [
    ("RETURN $m AS m", {"m": {"a\x00b": 1, "c": 2}}),
    ("RETURN [$m] AS m", {"m": {"a\x00b": 1, "a": 2}}),
    ("CREATE (n:T) SET n += $m RETURN n AS m", {"m": {"p\x00": 1}}),
])
def test_a_key_with_a_nul_is_kept_or_refused(query, params):
    result = Client("memory://conv").cypher(query, params)
    def keys(v):
        if isinstance(v, dict):
            return set(v) | {k for x in v.values() for k in keys(x)}
        return {k for x in v for k in keys(x)} if isinstance(v, list) else set()

    key = next(iter(params["m"]))
    assert key in keys(result.rows()[0]["m"]) and key in keys(result.to_arrow().to_pylist()[0]["m"])
    for read in (result.to_pandas, result.to_polars):
        with pytest.raises(ValueError, match=r"^column `m` holds a map key or property name with a NUL "):
            read()


def test_refusals_in_a_fresh_interpreter():
    from fresh_process import run_script
    out = run_script(
        "import datetime as dt\n"
        "from korvel import Client\n"
        "r = Client('memory://f').cypher('UNWIND $v AS x RETURN x', {'v': [dt.date(2024, 1, 2), 0.5]})\n"
        "m = Client('memory://g').cypher('RETURN $m AS m', {'m': {'a\\x00b': 1}})\n"
        "out = []\n"
        "for read in (r.to_arrow, r.to_pandas, r.to_polars, m.to_pandas, m.to_polars):\n"
        "    try:\n"
        "        read()\n"
        "    except ValueError as e:\n"
        "        out.append(str(e).split(' (')[0])\n"
        "print(out)\n")
    assert out == str(["column `x` holds values that Arrow cannot put in one column"] * 3
                      + ["column `m` holds a map key or property name with a NUL character"] * 2)
