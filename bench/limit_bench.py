"""LIMIT without ORDER BY on the comparison's data (bench/compare/generate.py):
a few rows of a label, of one and two hops, of hops filtered on the far
node, of OPTIONAL MATCH, of DISTINCT far values and of every edge under ORDER BY, which should cost what their rows reach, not the whole label; the
last query's filter passes nothing, so it reads everything. First run after
opening and warm runs, each executor in a fresh process, as
bench/aggregate_expand_bench.py runs them.

Usage: PYTHONPATH=python .venv/bin/python bench/limit_bench.py DATA_DIR STORE_DIR [runs]"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aggregate_expand_bench import main  # noqa: E402

QUERIES = {
    "scan limit": "MATCH (a:Person) RETURN a.name LIMIT 5",
    "one hop limit": "MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name, b.name LIMIT 5",
    "two hops limit": "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN c.name LIMIT 5",
    "far filter limit": "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE b.age < 19 RETURN a.name, b.name LIMIT 5",
    "optional hop limit": "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) WHERE b.age > 50 "
                          "RETURN a.name, b.name LIMIT 5",
    "distinct far limit": "MATCH (a:Person)-[:KNOWS]->(b) RETURN DISTINCT b.city LIMIT 3",
    "exists limit": "MATCH (a:Person) WHERE EXISTS { MATCH (a)-[:KNOWS]->(b:Person) WHERE b.age > 60 } "
                    "RETURN a.name LIMIT 5",
    "edge order limit": "MATCH (a:Person)-[r:KNOWS]->(b) RETURN a.name, r.since ORDER BY r.since DESC, a.name LIMIT 10",
    "far filter none": "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE b.age > 200 RETURN a.name LIMIT 5",
}

if __name__ == "__main__":
    main(QUERIES, __file__)
