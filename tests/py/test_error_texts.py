"""Failures that used to surface as a library's own text name what the user
gave: the column whose values Arrow cannot put in one array, the argument
whose integer does not fit, the package that `to_pandas()` needs. Each runs
in a fresh interpreter."""

import os
import subprocess
import sys
import textwrap

import pytest

import korvel

CHILD = textwrap.dedent("""
    import sys
    from korvel import Client

    client = Client("memory://texts")
    client.upsert_node("P", "00000000-0000-0000-0000-000000000001", {"x": [1.0, 2.0], "y": 1})
    client.upsert_node("P", "00000000-0000-0000-0000-000000000002", {"x": 5, "y": 2})
    client.commit()
    path = sys.argv[2]
    call = eval("lambda: " + sys.argv[1])
    try:
        call()
    except Exception as e:
        print(type(e).__name__)
        print(e)
        print(type(e.__cause__).__name__)
    else:
        print("no error")
    # The client still answers.
    print(client.cypher("MATCH (n:P) RETURN count(n) AS c").rows()[0]["c"])
""")


def _run(call, path="", prelude=""):
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(korvel.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    out = subprocess.run([sys.executable, "-c", prelude + CHILD, call, path], env=env,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr[-3000:]
    return out.stdout.splitlines()


MIXED = "holds values that Arrow cannot put in one column (cannot mix list and non-list, non-null values); "
FOR_RESULTS = ("return one type per column (convert or split it in the query, for example with "
               "CASE), or read the values with rows(), which keeps each as it is")


@pytest.mark.parametrize("call, message", [
    ('client.scan_label_arrow("P")',
     "column `x` of label `P` " + MIXED + "the property has more than one type across the "
     "label's nodes: give it one type (rewrite the odd nodes with upsert_node() or a Cypher SET), "
     "or read the nodes with scan_label(), which keeps each value as it is"),
    ('client.cypher("MATCH (n:P) RETURN n.y AS y, n.x AS x").to_arrow()',
     "column `x` " + MIXED + FOR_RESULTS),
    ('client.cypher("MATCH (n:P) RETURN n.x AS x").to_pandas()', "column `x` " + MIXED + FOR_RESULTS),
    ('client.cypher("MATCH (n:P) RETURN n.x AS x").to_polars()', "column `x` " + MIXED + FOR_RESULTS),
    ('client.cypher("MATCH (n:P) RETURN n").to_arrow()', "column `n` " + MIXED + FOR_RESULTS),
])
def test_a_column_arrow_cannot_hold_is_named(call, message):
    lines = _run(call)
    assert lines == ["ValueError", message, "ArrowInvalid", "2"]


FITS = " (give an integer from 0 to 18446744073709551615)"


@pytest.mark.parametrize("call, message", [
    ('client.load_parquet_nodes("P", path, commit_every=-1)',
     "argument 'commit_every': can't convert negative int to unsigned" + FITS),
    ('client.load_parquet_edges("R", path, -1)',
     "argument 'commit_every': can't convert negative int to unsigned" + FITS),
    ('client.load_parquet_nodes("P", path, 2**64)',
     "argument 'commit_every': int too big to convert" + FITS),
    ('client.load_vault(path, commit_every=-5)',
     "argument 'commit_every': can't convert negative int to unsigned" + FITS),
    ('Client("memory://other", -1)',
     "argument 'cache_bytes': can't convert negative int to unsigned" + FITS),
])
def test_an_integer_argument_out_of_range_is_named(tmp_path, call, message):
    lines = _run(call, str(tmp_path / "missing.parquet"))
    assert lines == ["OverflowError", message, "NoneType", "2"]


def test_to_pandas_without_pandas_says_what_to_install():
    lines = _run('client.cypher("RETURN 1 AS x").to_pandas()',
                 prelude="import sys\nsys.modules['pandas'] = None\n")
    assert lines[0] == "ImportError"
    assert lines[1].startswith("pandas is required for QueryResult.to_pandas(). Install it with "
                               "`pip install 'korvel[pandas]'`. Original error: "
                               "ModuleNotFoundError: "), lines
    assert lines[-1] == "2"
