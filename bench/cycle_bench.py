"""Patterns that close on a node they bound before, on the comparison's data
(bench/compare/generate.py): a 2-cycle, a triangle, a second MATCH between
bound ends and an OPTIONAL MATCH back. Each closing hop is a test per row of
whether an edge joins two known nodes. First run after opening and warm
runs, each executor in a fresh process, as bench/aggregate_expand_bench.py
runs them.

Usage: PYTHONPATH=python .venv/bin/python bench/cycle_bench.py DATA_DIR STORE_DIR [runs]"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aggregate_expand_bench import main  # noqa: E402

QUERIES = {
    "two cycle": "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(a) RETURN count(*)",
    "triangle": "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c)-[:KNOWS]->(a) RETURN count(*)",
    "second match": "MATCH (a:Person)-[:KNOWS]->(b) WHERE a.age < 30 MATCH (b)-[r:KNOWS]->(a) "
                    "RETURN a.name, b.name, r.since",
    "optional back": "MATCH (a:Person)-[:KNOWS]->(b) WHERE a.age < 20 OPTIONAL MATCH (b)-[r:KNOWS]->(a) "
                     "RETURN count(r)",
}

if __name__ == "__main__":
    main(QUERIES, __file__)
