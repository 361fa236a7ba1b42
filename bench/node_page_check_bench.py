"""What reading node SST pages costs: a limited scan and a whole-label
aggregate over a loaded store (bench/compare/korvel_run.py --child load),
each in a fresh process: the first run after opening (every page it needs
read, checked and decoded) and the median of the warm runs.

To compare two builds side by side, alternate them on the same cores:
  for i in 1 2 3; do for p in /tmp/pyold python; do
    PYTHONPATH=$p taskset -c 6,7 .venv/bin/python bench/node_page_check_bench.py STORE [runs]; done; done

Usage: PYTHONPATH=python .venv/bin/python bench/node_page_check_bench.py STORE_DIR [runs]"""

import os
import statistics
import subprocess
import sys
import time

QUERIES = {
    "scan limit": "MATCH (n:Person) RETURN n.name LIMIT 10",
    "label aggregate": "MATCH (n:Person) RETURN n.city, count(*) AS n, avg(n.age) AS age, max(n.name) AS name",
}


def child(uri, name, runs):
    import korvel
    client = korvel.Client(uri)
    t0 = time.perf_counter()
    rows = client.cypher(QUERIES[name]).rows()
    first = time.perf_counter() - t0
    warm = []
    for _ in range(runs):
        t0 = time.perf_counter()
        if client.cypher(QUERIES[name]).rows() != rows:
            raise SystemExit(f"{name}: rows changed between runs")
        warm.append(time.perf_counter() - t0)
    print(f"{first} {statistics.median(warm)} {len(rows)}")


def main():
    if sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    root = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    uri = f"file://{os.path.abspath(root)}?ns=g"
    build = os.environ.get("PYTHONPATH", "")
    for name in QUERIES:
        out = subprocess.run([sys.executable, __file__, "--child", uri, name, str(runs)],
                             check=True, capture_output=True, text=True).stdout.split()
        first, warm, rows = float(out[0]), float(out[1]), int(out[2])
        print(f"{build:12s} {name:16s} first {first * 1e3:8.1f} ms  warm median {warm * 1e3:8.1f} ms  ({rows} rows)",
              flush=True)


if __name__ == "__main__":
    main()
