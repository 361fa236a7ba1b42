"""Values that keep their meaning across the boundary: date-times as
instants (aware in, UTC out, naive refused, out of range refused) and
non-finite floats through every store and every read path."""
import datetime as dt
import math
import os
import subprocess
import sys
import textwrap
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import korvel
from korvel import Client

UTC = dt.timezone.utc
A = "00000000-0000-0000-0000-00000000000a"
B = "00000000-0000-0000-0000-00000000000b"


def file_uri(tmp_path, ns="v"):
    return f"file://{tmp_path}/store?ns={ns}"


class OddOffset(dt.tzinfo):
    """A hand-written zone whose offset has seconds and microseconds."""

    def utcoffset(self, when):
        return dt.timedelta(hours=2, minutes=30, seconds=15, microseconds=7)

    def dst(self, when):
        return None

    def tzname(self, when):
        return "ODD"


class NoOffset(dt.tzinfo):
    """A tzinfo that knows no offset: the datetime is naive all the same."""

    def utcoffset(self, when):
        return None


class BrokenOffset(dt.tzinfo):
    def utcoffset(self, when):
        raise RuntimeError("offset lookup failed")


# --- date-times -------------------------------------------------------------

@pytest.mark.parametrize("value, utc", [
    (dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC), dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC)),
    (dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=dt.timezone(dt.timedelta(hours=1))),
     dt.datetime(2024, 1, 2, 2, 4, 5, tzinfo=UTC)),
    (dt.datetime(2024, 1, 2, 23, 4, 5, 123456,
                 tzinfo=dt.timezone(-dt.timedelta(hours=5, minutes=30))),
     dt.datetime(2024, 1, 3, 4, 34, 5, 123456, tzinfo=UTC)),
    (dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=OddOffset()),
     dt.datetime(2024, 1, 2, 0, 33, 49, 999993, tzinfo=UTC)),
    (dt.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC),
     dt.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)),
    (dt.datetime.max.replace(tzinfo=UTC), dt.datetime.max.replace(tzinfo=UTC)),
    (dt.date(2024, 1, 2), dt.date(2024, 1, 2)),
])
def test_an_aware_datetime_parameter_is_its_instant_in_utc(value, utc):
    c = Client("memory://t")
    row = c.cypher("RETURN $p AS v, [$p] AS l, {k: $p} AS m", {"p": value}).first()
    for got in (row["v"], row["l"][0], row["m"]["k"]):
        assert got == utc and type(got) is type(utc)
        if isinstance(utc, dt.datetime):
            assert got.tzinfo is UTC
    # The same instant written as text compares equal inside the engine.
    if isinstance(utc, dt.datetime):
        text = utc.strftime("%Y-%m-%dT%H:%M:%S.%f") + "Z"
        assert c.cypher(f"RETURN $p = datetime('{text}') AS same", {"p": value}).first() == {
            "same": True}


def test_parameters_at_different_offsets_order_by_instant():
    c = Client("memory://t")
    early = dt.datetime(2024, 1, 2, 10, 0, tzinfo=dt.timezone(dt.timedelta(hours=9)))  # 01:00Z
    late = dt.datetime(2024, 1, 2, 0, 0, tzinfo=dt.timezone(-dt.timedelta(hours=5)))  # 05:00Z
    row = c.cypher("RETURN $a < $b AS before, $a = $b AS same", {"a": early, "b": late}).first()
    assert row == {"before": True, "same": False}


def test_an_instant_past_pythons_years_is_kept_inside_the_engine():
    c = Client("memory://t")
    p = dt.datetime.min.replace(tzinfo=dt.timezone(dt.timedelta(hours=1)))  # 0000-12-31T23:00Z
    row = c.cypher("RETURN $p < datetime('0001-01-01T00:00:00Z') AS before", {"p": p}).first()
    assert row == {"before": True}
    with pytest.raises(ValueError, match=r"^DateTime -62135600400000000 \(microseconds since "
                                         r"1970-01-01T00:00:00 UTC\) is out of Python's "
                                         r"datetime range$"):
        c.cypher("RETURN $p AS v", {"p": p}).rows()


@pytest.mark.parametrize("params, message", [
    ({"when": dt.datetime(2024, 1, 2, 3, 4, 5)},
     "naive datetime for parameter `when`: give it a tzinfo"),
    ({"when": dt.datetime(2024, 1, 2, tzinfo=NoOffset())},
     "naive datetime for parameter `when`: give it a tzinfo"),
    ({"ok": 1, "xs": [dt.datetime(2024, 1, 2, tzinfo=UTC), dt.datetime(2024, 1, 2)]},
     "naive datetime for parameter `xs` at [1]: give it a tzinfo"),
    ({"m": {"a": [{"when": dt.datetime(2024, 1, 2)}]}},
     "naive datetime for parameter `m` at ['a'][0]['when']: give it a tzinfo"),
])
def test_a_naive_datetime_parameter_is_refused_by_name(params, message):
    c = Client("memory://t")
    with pytest.raises(ValueError) as caught:
        c.cypher("CREATE (:Never {x: 1})", params)
    assert str(caught.value) == message
    assert c.cypher("MATCH (n:Never) RETURN count(n) AS n").first() == {"n": 0}


def test_a_tzinfo_whose_offset_fails_raises_its_own_error():
    c = Client("memory://t")
    with pytest.raises(RuntimeError, match="^offset lookup failed$"):
        c.cypher("RETURN $p AS v", {"p": dt.datetime(2024, 1, 2, tzinfo=BrokenOffset())})


@pytest.mark.parametrize("value, name", [
    (dt.datetime(2024, 1, 2, tzinfo=UTC), "datetime"),
    (dt.datetime(2024, 1, 2), "datetime"),
    (dt.date(2024, 1, 2), "date"),
])
def test_properties_still_refuse_dates_and_datetimes(value, name):
    c = Client("memory://t")
    with pytest.raises(ValueError, match=f"^unsupported Python value: {name}$"):
        c.upsert_node("P", A, {"when": value})


@pytest.mark.parametrize("query, raw", [
    ("RETURN datetime('9999-12-31T23:59:59-23:59') AS v", 253402387139000000),
    ("RETURN datetime('0001-01-01T00:00:00+00:01') AS v", -62135596860000000),
])
def test_a_datetime_beyond_pythons_range_raises_instead_of_a_substitute(query, raw):
    c = Client("memory://t")
    result = c.cypher(query)
    message = (rf"^DateTime {raw} \(microseconds since 1970-01-01T00:00:00 UTC\) is out of "
               r"Python's datetime range$")
    for read in (result.rows, result.first, result.to_arrow):
        with pytest.raises(ValueError, match=message):
            read()
    assert c.cypher("RETURN 1 AS x").first() == {"x": 1}


# --- non-finite floats ------------------------------------------------------

SPECIAL = {"nan": float("nan"), "inf": float("inf"), "ninf": float("-inf"), "nzero": -0.0,
           "one": 1.5}


def same_float(got, want):
    if not isinstance(got, float):
        return False
    if math.isnan(want):
        return math.isnan(got)
    return got == want and math.copysign(1.0, got) == math.copysign(1.0, want)


def node_id(n):
    return str(uuid.UUID(int=0x100 + n))


def next_id(i):
    """The edges of the table make a ring over its nodes."""
    return node_id((i + 1) % len(SPECIAL))


def assert_props(got, want):
    got = {k: v for k, v in got.items() if k != "name"}
    assert set(got) == set(want), (got, want)
    for k, v in want.items():
        assert same_float(got[k], v), (k, got[k], v)


def check_reads(c):
    """Every read path gives each node and edge property back as stored."""
    names = list(SPECIAL)
    # Undeclared properties live in the JSON text; `k` is declared by the
    # index, so it gets a typed column once flushed.
    for i, name in enumerate(names):
        want = {"x": SPECIAL[name], "k": SPECIAL[name]}
        assert_props(c.lookup_node("N", node_id(i))["properties"], want)
        edges = c.out_edges("E", node_id(i))
        assert len(edges) == 1
        assert_props(edges[0]["properties"], {"x": SPECIAL[name]})
        assert_props(c.in_edges("E", next_id(i))[0]["properties"], {"x": SPECIAL[name]})
    by_id = {n["id"]: n["properties"] for n in c.scan_label("N")}
    for i, name in enumerate(names):
        assert_props(by_id[node_id(i)], {"x": SPECIAL[name], "k": SPECIAL[name]})
    assert len(c.scan_edge_type("E")) == len(names)

    result = c.cypher(
        "MATCH (n:N)-[r:E]->() RETURN n.name AS name, n.x AS x, n.k AS k, r.x AS rx, "
        "n.x IS NULL AS isnull, r.x IS NULL AS risnull, n.x = n.x AS selfeq, "
        "n.x <> n.x AS selfne, 'x' IN keys(n) AS listed ORDER BY name")
    rows = result.rows()
    assert [r["name"] for r in rows] == sorted(names)
    for row in rows:
        want = SPECIAL[row["name"]]
        for col in ("x", "k", "rx"):
            assert same_float(row[col], want), (row, col)
        assert row["isnull"] is False and row["risnull"] is False and row["listed"] is True
        assert row["selfeq"] is (not math.isnan(want))
        assert row["selfne"] is math.isnan(want)
    table = result.to_arrow()
    for col in ("x", "k", "rx"):
        assert table.column(col).type == pa.float64()
        assert table.column(col).null_count == 0
        for row, got in zip(rows, table.column(col).to_pylist()):
            assert same_float(got, SPECIAL[row["name"]])

    arrow = c.scan_label_arrow("N")
    assert arrow.column("x").type == pa.float64()
    assert arrow.column("x").null_count == 0
    for node, x, k in zip(arrow.column("id").to_pylist(), arrow.column("x").to_pylist(),
                          arrow.column("k").to_pylist()):
        want = SPECIAL[names[int(uuid.UUID(node)) - 0x100]]
        assert same_float(x, want) and same_float(k, want)


def test_non_finite_floats_survive_the_memtable_flush_and_compaction(tmp_path):
    c = Client(file_uri(tmp_path))
    c.upsert_node("N", node_id(99), {"k": 0.25})
    c.commit()
    c.cypher("CREATE INDEX FOR (n:N) ON (n.k)")
    for i, (name, value) in enumerate(SPECIAL.items()):
        c.upsert_node("N", node_id(i), {"name": name, "x": value, "k": value})
        c.upsert_edge("E", node_id(i), next_id(i), {"x": value})
    c.tombstone_node("N", node_id(99))
    c.commit()
    check_reads(c)
    c.flush()
    check_reads(c)
    c.compact()
    check_reads(c)
    # A fresh client replays nothing from the WAL here: it reads the SSTs.
    check_reads(Client(file_uri(tmp_path)))


def test_non_finite_floats_come_back_from_the_wal_in_a_fresh_process(tmp_path):
    uri = file_uri(tmp_path)
    write = f"""
        from korvel import Client
        c = Client({uri!r})
        c.upsert_node("N", {A!r}, {{"nan": float("nan"), "inf": float("inf"),
                                   "ninf": float("-inf"), "nzero": -0.0}})
        c.upsert_edge("E", {A!r}, {B!r}, {{"nan": float("nan")}})
        c.commit()
    """
    read = f"""
        import math
        from korvel import Client
        c = Client({uri!r})
        p = c.lookup_node("N", {A!r})["properties"]
        assert math.isnan(p["nan"]) and p["inf"] == math.inf and p["ninf"] == -math.inf, p
        assert math.copysign(1.0, p["nzero"]) == -1.0, p
        assert math.isnan(c.out_edges("E", {A!r})[0]["properties"]["nan"])
        row = c.cypher("MATCH (n:N) RETURN n.nan IS NULL AS isnull, n.nan AS v").first()
        assert row["isnull"] is False and math.isnan(row["v"]), row
        try:
            c.cypher("RETURN $p AS v", {{"p": __import__("datetime").datetime(2024, 1, 2)}})
        except ValueError as e:
            assert str(e) == "naive datetime for parameter `p`: give it a tzinfo", e
        else:
            raise AssertionError("a naive datetime was accepted")
        print("ok")
    """
    for code, out in ((write, ""), (read, "ok\n")):
        env = dict(os.environ)
        root = os.path.dirname(os.path.dirname(os.path.abspath(korvel.__file__)))
        env["PYTHONPATH"] = os.pathsep.join(p for p in (root, env.get("PYTHONPATH")) if p)
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, text=True,
                              capture_output=True, timeout=120)
        assert (proc.returncode, proc.stdout) == (0, out), proc.stderr


def test_non_finite_values_through_cypher_writes_and_parameters():
    c = Client("memory://t")
    c.cypher("CREATE (:C {id: 1, x: $nan, y: $inf, z: -0.0})",
             {"nan": float("nan"), "inf": float("-inf")})
    row = c.cypher("MATCH (n:C) RETURN n.x AS x, n.y AS y, n.z AS z").first()
    assert same_float(row["x"], math.nan) and same_float(row["y"], -math.inf)
    assert same_float(row["z"], -0.0)
    # NaN equals nothing, itself included.
    assert c.cypher("MATCH (n:C) WHERE n.x = $nan RETURN n.id AS id",
                    {"nan": float("nan")}).rows() == []
    assert c.cypher("MATCH (n:C) WHERE n.y = $v RETURN n.id AS id",
                    {"v": float("-inf")}).rows() == [{"id": 1}]


@pytest.mark.parametrize("order, limit, expected", [
    ("", None, [-math.inf, -1.0, 2.0, math.inf, math.nan, None]),
    (" DESC", None, [None, math.nan, math.inf, 2.0, -1.0, -math.inf]),
    ("", 3, [-math.inf, -1.0, 2.0]),
    ("", 5, [-math.inf, -1.0, 2.0, math.inf, math.nan]),
    (" DESC", 2, [None, math.nan]),
    (" DESC", 4, [None, math.nan, math.inf, 2.0]),
])
def test_order_by_puts_nan_after_every_other_number(order, limit, expected):
    c = Client("memory://t")
    for i, x in enumerate([2.0, math.nan, -math.inf, None, -1.0, math.inf]):
        c.upsert_node("O", node_id(i), {} if x is None else {"x": x})
    c.commit()
    cut = "" if limit is None else f" LIMIT {limit}"
    for query in (f"MATCH (n:O) RETURN n.x AS x ORDER BY n.x{order}{cut}",
                  f"MATCH (n:O) WITH n.x AS x RETURN x ORDER BY x{order}{cut}"):
        got = [r["x"] for r in c.cypher(query).rows()]
        assert len(got) == len(expected), (query, got)
        for g, w in zip(got, expected):
            assert (g is None and w is None) or same_float(g, w), (query, got)


def test_indexed_and_unique_non_finite_keys(tmp_path):
    c = Client(file_uri(tmp_path))
    c.upsert_node("U", node_id(0), {"k": 0.5})
    c.commit()
    c.cypher("CREATE INDEX FOR (n:U) ON (n.k)")
    c.cypher("CREATE CONSTRAINT FOR (n:U) REQUIRE n.u IS UNIQUE")
    for i, v in enumerate([math.nan, math.nan, math.inf, -math.inf], start=1):
        c.upsert_node("U", node_id(i), {"k": v, "u": v})  # two NaNs: never equal
    c.commit()

    def check():
        assert c.cypher("MATCH (n:U {k: $v}) RETURN count(n) AS n",
                        {"v": math.inf}).first() == {"n": 1}
        assert c.cypher("MATCH (n:U) WHERE n.k = $v RETURN count(n) AS n",
                        {"v": math.nan}).first() == {"n": 0}
        assert c.cypher("MATCH (n:U) WHERE n.k > 1.0 RETURN count(n) AS n").first() == {"n": 1}
        with pytest.raises(ValueError, match="already exists"):
            c.upsert_node("U", node_id(9), {"u": -math.inf})
        c.upsert_node("U", node_id(9), {"u": math.nan})
        # A batch of merges holds NaN to the same rule as single writes.
        assert c.merge_nodes("U", [{"id": node_id(10), "u": math.nan},
                                   {"id": node_id(11), "u": math.nan}]) == 2
        c.commit()
        for n in (9, 10, 11):
            assert math.isnan(c.lookup_node("U", node_id(n))["properties"]["u"])

    check()
    c.flush()
    check()
    c.compact()
    check()


def test_parquet_nan_and_infinite_cells_load_as_numbers(tmp_path):
    c = Client(file_uri(tmp_path))
    path = str(tmp_path / "n.parquet")
    pq.write_table(pa.table({
        "node_id": pa.array([uuid.UUID(node_id(i)).bytes for i in range(5)], pa.binary(16)),
        "f": pa.array([math.nan, math.inf, -math.inf, -0.0, None], pa.float64()),
        "g": pa.array([math.nan, -math.inf, math.inf, None, -0.0], pa.float32()),
    }), path)
    assert c.load_parquet_nodes("L", path) == 5
    c.commit()
    expected = [{"f": math.nan, "g": math.nan}, {"f": math.inf, "g": -math.inf},
                {"f": -math.inf, "g": math.inf}, {"f": -0.0}, {"g": -0.0}]

    def check():
        for i, want in enumerate(expected):
            assert_props(c.lookup_node("L", node_id(i))["properties"], want)
        rows = c.cypher("MATCH (n:L) RETURN n.f IS NULL AS fnull ORDER BY n.f").rows()
        assert [r["fnull"] for r in rows] == [False] * 4 + [True]

    check()
    c.flush()
    check()
    c.compact()
    check()
