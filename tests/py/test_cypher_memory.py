"""Aggregates fold their rows as they arrive. 2e7 unwound rows aggregate in a
fresh process whose address space allows one gigabyte more than it holds at
rest; holding the rows, or the range's list of 2e7 values, needs several."""
import json
import os
import subprocess
import sys

import pytest

import korvel

N = 20_000_000

CAPPED = r"""
import json, re, resource, sys
from korvel import Client
client = Client("memory://capped")
# One small query first: whatever the query paths set up once is in place
# before the cap is measured.
client.cypher("UNWIND range(1, 10) AS i RETURN count(*) AS c, sum(i) AS s")
size = int(re.search(r"VmSize:\s+(\d+) kB", open("/proc/self/status").read()).group(1)) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.RLIM_INFINITY))
try:
    rows = client.cypher(sys.argv[1]).rows()
except MemoryError:
    print("MemoryError")
else:
    print(json.dumps(rows))
"""


def run_capped(query, env_extra):
    env = dict(os.environ)
    for var in ("KORVEL_FACTORIZE", "KORVEL_WCOJ"):
        env.pop(var, None)
    env.update(env_extra)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(korvel.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    proc = subprocess.run([sys.executable, "-c", CAPPED, query], env=env, text=True,
                          capture_output=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout.strip()
    return out if out == "MemoryError" else json.loads(out)


def residue_sum(g):
    """The sum of the i in 1..N with i % 100 == g."""
    m = N // 100
    first = g or 100
    return m * first + 100 * (m - 1) * m // 2


CASES = [
    (f"UNWIND range(1, {N}) AS i RETURN count(*) AS c, sum(i) AS s, avg(i) AS a, min(i) AS lo, "
     "max(i) AS hi",
     [{"c": N, "s": N * (N + 1) // 2, "a": (N + 1) / 2, "lo": 1, "hi": N}]),
    (f"UNWIND range(1, {N}) AS i RETURN i % 100 AS g, count(*) AS c, sum(i) AS s",
     [{"g": g, "c": N // 100, "s": residue_sum(g)} for g in range(100)]),
    (f"UNWIND range(1, {N}) AS i WITH i WHERE i % 2000000 = 0 "
     "RETURN collect(i) AS l, count(DISTINCT i % 3) AS d",
     [{"l": list(range(2_000_000, N + 1, 2_000_000)), "d": 3}]),
]


@pytest.mark.parametrize("env_extra", [{}, {"KORVEL_FACTORIZE": "1"}], ids=["walker", "factorised"])
@pytest.mark.parametrize("query, expected", CASES, ids=["plain", "grouped", "collect"])
def test_aggregate_over_unwound_rows_runs_in_constant_memory(query, expected, env_extra):
    got = run_capped(query, env_extra)
    key = (lambda r: r["g"]) if "g" in expected[0] else None
    assert (sorted(got, key=key) if key else got) == expected


def test_the_cap_stops_a_query_that_holds_its_rows():
    # ORDER BY keeps every row: the same input fails under the same cap.
    query = f"UNWIND range(1, {N}) AS i WITH i ORDER BY i DESC RETURN count(*) AS c"
    assert run_capped(query, {}) == "MemoryError"
