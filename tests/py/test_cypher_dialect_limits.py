"""openCypher forms at the edge of korvel's dialect: the ones it answers, and
the ones it refuses, each with a clear parse, lower or execution error rather
than an empty answer or a crash. One table, run on every executor over the
small graph committed and flushed."""
import subprocess
import sys
from datetime import datetime, timezone

import pytest

from cypher_table import EXECUTORS, Ordered, check, graph, set_executor

NAME = "dialect-limits"

PARSE = ValueError
LOWER = ValueError
EXEC = RuntimeError


def parse_error(kind, message):
    return (PARSE, r"^Cypher parse error \[" + kind + r"\]: " + message)


def lower_error(message):
    return (LOWER, r"^Cypher lower error: " + message)


def exec_error(message):
    return (EXEC, r"^Cypher execution error: " + message)


NESTED_PC = lower_error(r"UnsupportedFeature: pattern comprehensions are only supported as "
                        r"top-level projection items in v0 at \[\d+\.\.\d+\)$")
COUNT_LIMIT = lower_error(r"InvalidPattern: SKIP / LIMIT must be a non-negative integer literal "
                          r"or a \$parameter at \[\d+\.\.\d+\)$")


def unsupported(name):
    return exec_error(r"EvalError: function `" + name + r"` is not supported in v0 at ")


# (query, parameters, expected): rows as tuples in column order, compared as
# a multiset unless Ordered, or (exception class, message pattern).
CASES = [
    # Pattern comprehensions: a whole projection item is answered ...
    ("MATCH (p) RETURN p.name AS n, [(p)-[:KNOWS]-(q) | q.name] AS ks", None,
     [("a", ["b"]), ("b", ["a"]), ("c", [])]),
    ("MATCH (p) WITH p, [(p)-->(q) WHERE q.name <> 'x' | q.name] AS qs WHERE size(qs) > 0 "
     "RETURN p.name, qs", None, [("a", ["b"]), ("b", ["c"])]),
    ("MATCH (p) RETURN p.name, [(p)-[*1..2]->(q) | q.name] AS qs", None,
     [("a", ["b", "c"]), ("b", ["c"]), ("c", [])]),
    # ... one inside a projection expression is refused while lowering ...
    ("MATCH (p) RETURN size([(p)-[:KNOWS]-() | 1])", None, NESTED_PC),
    ("MATCH (p) RETURN size([(p)-->() | 1]) + 1 AS s", None, NESTED_PC),
    ("MATCH (p) RETURN collect([(p)-->() | 1]) AS c", None, NESTED_PC),
    ("MATCH (p) RETURN CASE WHEN true THEN [(p)-->() | 1] END AS c", None, NESTED_PC),
    # ... and so is one anywhere else, whether rows come or not.
    ("MATCH (p) WHERE size([(p)-->() | 1]) > 0 RETURN p.name", None, NESTED_PC),
    ("MATCH (p:Missing) WHERE size([(p)-->() | 1]) > 0 RETURN p.name", None, NESTED_PC),
    ("MATCH (p) WITH p WHERE size([(p)-->() | 1]) > 0 RETURN p.name", None, NESTED_PC),
    ("MATCH (p:Missing) WITH p WHERE size([(p)-->() | 1]) > 0 RETURN p.name", None, NESTED_PC),
    ("MATCH (p) RETURN p.name ORDER BY size([(p)-->() | 1])", None, NESTED_PC),
    ("MATCH (p:Missing) RETURN p.name ORDER BY size([(p)-->() | 1])", None, NESTED_PC),
    ("MATCH (p) UNWIND [(p)-->(q) | q.name] AS x RETURN x", None, NESTED_PC),
    ("MATCH (p:Missing) UNWIND [(p)-->(q) | q.name] AS x RETURN x", None, NESTED_PC),
    ("MATCH (p) RETURN [(p)-->(q) | [(q)-->(r) | r.name]] AS x", None, NESTED_PC),
    ("MATCH (p:Missing) RETURN [(p)-->(q) | [(q)-->(r) | r.name]] AS x", None, NESTED_PC),
    ("MATCH (p) RETURN [(p)-->(q) WHERE size([(q)-->(r) | r]) > 0 | q.name] AS x", None,
     NESTED_PC),
    ("MATCH (p:Missing) RETURN [(p)-->(q) WHERE size([(q)-->(r) | r]) > 0 | q.name] AS x", None,
     NESTED_PC),
    ("MATCH (p) MATCH (q {name: [(p)-->(r) | r.name][0]}) RETURN q.name", None, NESTED_PC),
    ("MATCH (p) WHERE EXISTS { MATCH (p)-->(q) WHERE size([(q)-->(r) | r]) > 0 } RETURN p.name",
     None, NESTED_PC),
    ("CALL { MATCH (p) WHERE size([(p)-->(r) | r]) > 0 RETURN p } RETURN p.name", None,
     NESTED_PC),
    # A pattern comprehension has no path variable.
    ("MATCH (p) RETURN [path = (p)-->() | length(path)] AS l", None,
     parse_error("UnexpectedToken", r"expected `\]`, found `\|` at \[34\.\.35\)$")),
    # EXISTS { } holds one MATCH or one pattern list with its WHERE.
    ("MATCH (p) WHERE EXISTS { MATCH (p)-->(q) WHERE q.name = 'c' } RETURN p.name", None, [("b",)]),
    ("MATCH (p) WHERE NOT EXISTS { (p)-->() } RETURN p.name", None, [("c",)]),
    ("MATCH (p) WHERE EXISTS { MATCH (p)-->() RETURN p } RETURN p.name", None,
     parse_error("UnexpectedToken", r"expected `\}`, found `RETURN` at \[40\.\.46\)$")),
    ("MATCH (p) WHERE EXISTS { MATCH (p)-->(q) WITH q RETURN q } RETURN p.name", None,
     parse_error("UnexpectedToken", r"expected `\}`, found `WITH` at \[41\.\.45\)$")),
    # Either direction is `--`; `<-->` and `<-[...]->` are refused.
    ("MATCH (a:A)--(b) RETURN b.name", None, [("b",)]),
    ("MATCH (a:B)-[r]-(b) RETURN type(r), b.name", None, [("KNOWS", "a"), ("FRIEND", "c")]),
    ("MATCH (a)<-->(b) RETURN a.name, b.name", None,
     parse_error("UnexpectedToken", r"relationship cannot be both `<-` and `->` at \[9\.\.13\)$")),
    ("MATCH (a)<-[:KNOWS]->(b) RETURN a.name", None,
     parse_error("UnexpectedToken", r"relationship cannot be both `<-` and `->` at \[9\.\.21\)$")),
    # An empty variable-length range is a syntax error naming the range; the
    # same range from parameters fails when the query runs.
    ("MATCH (a)-[*2..1]->(b) RETURN a.name", None,
     parse_error("InvalidNumber", r"invalid variable-length range \*2\.\.1 at \[11\.\.12\)$")),
    ("MATCH (a)-[*..0]->(b) RETURN a.name", None,
     parse_error("InvalidNumber", r"invalid variable-length range \*1\.\.0 at \[11\.\.12\)$")),
    ("MATCH (a) WHERE (a)-[:KNOWS*3..2]->() RETURN a", None,
     parse_error("InvalidNumber", r"invalid variable-length range \*3\.\.2 at \[27\.\.28\)$")),
    ("MATCH (a)-[*$lo..$hi]->(b) RETURN a.name", {"lo": 2, "hi": 1},
     exec_error(r"runtime: variable-length range resolves to \*2\.\.1 \(max < min\)$")),
    ("MATCH (a)-[*0..0]->(b) RETURN a.name, b.name", None, [("a", "a"), ("b", "b"), ("c", "c")]),
    ("MATCH (a:A)-[*2..2]->(b) RETURN b.name", None, [("c",)]),
    # SKIP and LIMIT take a literal or a parameter; expressions are refused.
    ("MATCH (a) RETURN a.name ORDER BY a.name SKIP $s LIMIT $n", {"s": 1, "n": 1}, Ordered([("b",)])),
    ("MATCH (a) RETURN a.name LIMIT $n + 1", {"n": 1}, COUNT_LIMIT),
    ("MATCH (a) RETURN a.name SKIP toInteger($s)", {"s": "1"}, COUNT_LIMIT),
    ("MATCH (a) RETURN a.name LIMIT -1", None, COUNT_LIMIT),
    ("MATCH (a) WITH a SKIP a.k RETURN a", None, COUNT_LIMIT),
    ("MATCH (a) RETURN a.name LIMIT $n", {"n": -1},
     exec_error(r"runtime: LIMIT parameter `\$n` must be non-negative$")),
    ("MATCH (a) WITH a SKIP $s RETURN a.name", {"s": 1.0},
     exec_error(r"runtime: SKIP parameter `\$s` must be an integer, got FLOAT$")),
    # Numbers carry no sign, so the smallest integer is written as arithmetic.
    ("RETURN -9223372036854775807 - 1 AS m", None, [(-9223372036854775808,)]),
    ("RETURN -9223372036854775808 AS m", None,
     parse_error("InvalidNumber", r"`9223372036854775808` overflows i64 or is not an integer "
                                  r"at \[8\.\.27\)$")),
    # Integer literals are decimal only, and a float too large for a double is
    # infinite rather than refused.
    ("RETURN 010 AS a, 1e999 AS b, -1e999 AS c", None,
     [(10, float("inf"), float("-inf"))]),
    ("RETURN 0x1F AS h", None,
     parse_error("UnexpectedToken", r"expected a clause keyword, found `identifier` "
                                    r"at \[8\.\.11\)$")),
    # Indexing a value of the wrong kind, or with an index of the wrong kind,
    # is null rather than an error.
    ("RETURN true[0] AS a, 'ab'[0] AS b, [1, 2]['a'] AS c, {a: 1}[0] AS d, [1, 2][1.0] AS e",
     None, [(None, None, None, None, None)]),
    ("WITH $l AS l, $i AS i RETURN l[i] AS x", {"l": 100, "i": 0}, [(None,)]),
    # Elements of lists and maps compare as values: a null inside is no
    # unknown.
    ("RETURN [1, 2] = [null, 2] AS a, [null] = [1] AS b, {a: 1} = {a: null} AS c, "
     "[1, 2] IN [[null, 2]] AS d, [null] IN [[null]] AS e", None,
     [(False, False, False, False, True)]),
    # A date-time text with an offset reads as its UTC instant, to the
    # microsecond.
    ("RETURN datetime('2015-07-21T21:40:32.1234567+01:00') AS t", None,
     [(datetime(2015, 7, 21, 20, 40, 32, 123456, tzinfo=timezone.utc),)]),
    # Strings know eight escapes and no \u form.
    ("RETURN 'a\\tb\\\\u01FF\\'' AS s", None, [("a\tb\\u01FF'",)]),
    ("RETURN '\\u01FF' AS s", None,
     parse_error("InvalidEscape", r"unknown escape `\\u` at \[8\.\.10\)$")),
    ("RETURN \"x\\U000001FF\" AS s", None,
     parse_error("InvalidEscape", r"unknown escape `\\U` at \[9\.\.11\)$")),
    # Forms outside the dialect.
    ("RETURN reduce(acc = 0, x IN [1, 2] | acc + x) AS r", None,
     parse_error("UnexpectedToken", r"expected `\)`, found `\|` at \[35\.\.36\)$")),
    ("MATCH (n) RETURN n {.name} AS m", None,
     parse_error("UnexpectedToken", r"expected a clause keyword, found `\{` at \[19\.\.20\)$")),
    ("MATCH (n) RETURN COUNT { (n)-->() } AS c", None,
     parse_error("UnexpectedToken", r"expected a clause keyword, found `\{` at \[23\.\.24\)$")),
    ("MATCH ()-[r]->() RETURN startNode(r)", None, unsupported("startnode")),
    ("MATCH ()-[r]->() RETURN endNode(r)", None, unsupported("endnode")),
    ("RETURN rand() AS r", None, unsupported("rand")),
    ("RETURN sin(1.0) AS r", None, unsupported("sin")),
    ("RETURN log(1.0) AS r", None, unsupported("log")),
    ("RETURN pi() AS r", None, unsupported("pi")),
    ("RETURN duration('P1D') AS d", None, unsupported("duration")),
    ("RETURN time({hour: 1}) AS t", None, unsupported("time")),
    ("RETURN date({year: 2020, month: 1, day: 2}) AS d", None,
     exec_error(r"EvalError: date\(\) takes no arguments or a single YYYY-MM-DD string at ")),
    ("RETURN datetime({year: 2020}) AS d", None,
     exec_error(r"EvalError: datetime\(\) takes no arguments or a single ISO-8601 string at ")),
]


@pytest.mark.parametrize("flushed", [False, True], ids=["committed", "flushed"])
@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("query, params, expected", CASES, ids=[c[0] for c in CASES])
def test_cases(query, params, expected, executor, flushed, monkeypatch):
    set_executor(monkeypatch, executor)
    check(graph(NAME, flushed), query, params, expected)


def test_refusals_leave_a_fresh_interpreter_sound():
    code = (
        "from korvel import Client\n"
        "c = Client('memory://x')\n"
        "c.cypher(\"CREATE (:A {name: 'a'})-[:R]->(:B)\")\n"
        "for q in ['MATCH (p) WHERE size([(p)-->() | 1]) > 0 RETURN p',\n"
        "          'MATCH (p) RETURN size([(p)-->() | 1])', 'RETURN \\'\\\\u01FF\\'',\n"
        "          'MATCH (a)<-->(b) RETURN a', 'RETURN reduce(a = 0, x IN [1] | a)']:\n"
        "    try:\n"
        "        c.cypher(q)\n"
        "    except (ValueError, RuntimeError):\n"
        "        pass\n"
        "    else:\n"
        "        raise SystemExit('answered: ' + q)\n"
        "print(c.cypher('MATCH (n) RETURN count(n) AS n').rows()[0]['n'])\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "2"
