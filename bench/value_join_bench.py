"""Joins by a property value outside a plain MATCH: OPTIONAL MATCH, EXISTS,
NOT EXISTS, pattern comprehensions and CALL subqueries (rows, counts,
lists, a top row) over the :B nodes whose k equals an :A node's k, with
the comma join beside them as the yardstick. :A and :B hold N nodes each;
their keys repeat (about two nodes per value on each side) and are
missing, floats equal to integers (2.0 and 2), strings or one-item lists
(of 50 values) on some nodes. Each store is built once per N, with and without a range
index on B.k, flushed to SSTs.

Every figure is one query in a fresh process (open, one run to warm the
caches, then the median of --runs), for each executor in turn
(walker, factorised, factorised with multiway joins). With --old PATH
(a python/ folder of another build) each figure is taken for that build
too, alternating with this one, on the same cores: run under taskset.
A query still running after --timeout seconds is stopped and printed as
"> timeout". ROWS DIFFER flags builds whose rows (as a multiset) differ.

Usage: PYTHONPATH=python .venv/bin/python bench/value_join_bench.py
           [--sizes 2000,20000] [--runs 3] [--timeout 120] [--old DIR]
           [--shapes optional,exists] [--executors walker,factorised]"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

SHAPES = {
    "comma": "MATCH (a:A), (b:B) WHERE b.k = a.k RETURN count(b) AS n",
    "optional": "MATCH (a:A) OPTIONAL MATCH (b:B) WHERE b.k = a.k RETURN count(b) AS n",
    "optional rows": "MATCH (a:A) OPTIONAL MATCH (b:B) WHERE b.k = a.k RETURN a.i AS ai, b.i AS bi",
    "optional residual": "MATCH (a:A) OPTIONAL MATCH (b:B) WHERE b.k = a.k AND b.i > a.i AND b.i <> 5 "
                         "RETURN count(b) AS n",
    # Arithmetic can fail: read on every pair, as written, it keeps the apply.
    "optional failing": "MATCH (a:A) OPTIONAL MATCH (b:B) WHERE b.k = a.k AND b.i % 3 <> 0 RETURN count(b) AS n",
    "exists": "MATCH (a:A) WHERE EXISTS { MATCH (b:B) WHERE b.k = a.k } RETURN count(a) AS n",
    "not exists": "MATCH (a:A) WHERE NOT EXISTS { MATCH (b:B) WHERE b.k = a.k } RETURN count(a) AS n",
    "comprehension": "MATCH (a:A) WITH a, [(b:B) WHERE b.k = a.k | b.i] AS l RETURN sum(size(l)) AS n",
    "comprehension rows": "MATCH (a:A) RETURN a.i AS ai, [(b:B) WHERE b.k = a.k AND b.i > a.i | b.i] AS l",
    "call count": "MATCH (a:A) CALL { WITH a MATCH (b:B) WHERE b.k = a.k RETURN count(b) AS c } "
                  "RETURN sum(c) AS n",
    "call collect": "MATCH (a:A) CALL { WITH a MATCH (b:B) WHERE b.k = a.k RETURN collect(b.i) AS l } "
                    "RETURN a.i AS ai, l",
    "call rows": "MATCH (a:A) CALL { WITH a MATCH (b:B) WHERE b.k = a.k RETURN b.i AS bi } "
                 "RETURN count(*) AS n, sum(bi) AS s",
    "call top": "MATCH (a:A) CALL { WITH a MATCH (b:B) WHERE b.k = a.k RETURN b.i AS bi ORDER BY bi DESC LIMIT 1 } "
                "RETURN count(*) AS n, sum(bi) AS s",
    # Arithmetic can fail: read on every pair, as written, it keeps the apply.
    "call failing": "MATCH (a:A) CALL { WITH a MATCH (b:B) WHERE b.k = a.k AND b.i % 3 <> 0 RETURN count(b) AS c } "
                    "RETURN sum(c) AS n",
    # A few rows: the outer scan is read in prefixes, each probing the built side.
    "optional limit": "MATCH (a:A) OPTIONAL MATCH (b:B) WHERE b.k = a.k RETURN a.i AS ai, b.i AS bi LIMIT 5",
    # One outer row: an index on B.k answers it without the join.
    "optional one row": "MATCH (a:A) WHERE a.i = 7 OPTIONAL MATCH (b:B) WHERE b.k = a.k RETURN count(b) AS n",
    "comprehension one row": "MATCH (a:A) WHERE a.i = 7 RETURN [(b:B) WHERE b.k = a.k | b.i] AS l",
    "call one row": "MATCH (a:A) WHERE a.i = 7 CALL { WITH a MATCH (b:B) WHERE b.k = a.k RETURN count(b) AS c } "
                    "RETURN c",
}

EXECUTORS = {
    "walker": {},
    "factorised": {"KORVEL_FACTORIZE": "1"},
    "multiway": {"KORVEL_FACTORIZE": "1", "KORVEL_WCOJ": "1"},
}


def key(i, n):
    """Node i's key: repeated values, missing ones, floats and strings."""
    base = (i * 7919) % max(1, n // 2)
    kind = i % 10
    if kind == 0:
        return None
    if kind == 1:
        return float(base)
    if kind == 2:
        return str(base)
    if kind == 3:
        return [base % 50]
    return base


def build(path, n, indexed):
    import korvel

    client = korvel.Client(f"file://{path}?ns=join")
    if indexed:
        client.cypher("CREATE INDEX FOR (n:B) ON (n.k)")
    for label, shift in (("A", 0), ("B", 3)):
        rows = [{"i": i, "k": key(i + shift, n)} for i in range(n)]
        for lo in range(0, n, 5000):
            client.cypher(f"UNWIND $rows AS r CREATE (x:{label} {{i: r.i}}) SET x.k = r.k",
                          {"rows": rows[lo:lo + 5000]})
    client.flush()


RUN = """
import hashlib, json, statistics, sys, time, korvel
c = korvel.Client(sys.argv[1])
runs = int(sys.argv[3])
rows = c.cypher(sys.argv[2]).rows()
times = []
for _ in range(runs):
    t0 = time.perf_counter()
    c.cypher(sys.argv[2]).rows()
    times.append(time.perf_counter() - t0)
digest = hashlib.sha256(repr(sorted(repr(r) for r in rows)).encode()).hexdigest()[:12]
print(json.dumps({"median": statistics.median(times), "rows": len(rows), "first": rows[0] if rows else None,
                  "digest": digest}))
"""


def timed(python_dir, uri, query, executor, runs, timeout):
    env = dict(os.environ)
    for var in ("KORVEL_FACTORIZE", "KORVEL_WCOJ"):
        env.pop(var, None)
    env.update(EXECUTORS[executor])
    env["PYTHONPATH"] = python_dir
    try:
        out = subprocess.run([sys.executable, "-c", RUN, uri, query, str(runs)], env=env, check=True,
                             capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def figure(r, timeout):
    return f"> {timeout:.0f} s".rjust(10) if r is None else f"{r['median'] * 1e3:8.1f} ms"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="2000,20000")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--old")
    ap.add_argument("--shapes")
    ap.add_argument("--executors", default=",".join(EXECUTORS))
    args = ap.parse_args()
    here = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python")
    builds = [("new", here)] + ([("old", os.path.abspath(args.old))] if args.old else [])
    shapes = [s for s in SHAPES if not args.shapes or s in args.shapes.split(",")]
    work = tempfile.mkdtemp(prefix="korvel-value-join-")
    try:
        for n in (int(s) for s in args.sizes.split(",")):
            for indexed in (False, True):
                path = os.path.join(work, f"s{n}{'i' if indexed else ''}")
                build(path, n, indexed)
                uri = f"file://{path}?ns=join"
                print(f"== {n} x {n}, {'range index on B.k' if indexed else 'no index'}", flush=True)
                for shape in shapes:
                    for executor in args.executors.split(","):
                        got = {}
                        for name, python_dir in builds:
                            got[name] = timed(python_dir, uri, SHAPES[shape], executor, args.runs, args.timeout)
                        line = f"{shape:18s} {executor:10s}"
                        for name, _ in builds:
                            line += f"  {name} {figure(got[name], args.timeout)}"
                        if args.old and got["new"] and got["old"]:
                            line += f"  x{got['old']['median'] / max(got['new']['median'], 1e-9):7.1f}"
                            if got["new"]["digest"] != got["old"]["digest"]:
                                line += "  ROWS DIFFER"
                        r = got["new"]
                        if r:
                            line += f"  ({r['rows']} rows, first {r['first']})"
                        print(line, flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
