"""Shortest paths and chains whose selective node is not the first one
written, on the comparison's data (bench/compare/generate.py): a shortest
path between two bound persons, one whose ends are found by their names
inside the pattern, chains driven from their last or middle node, a LIMIT
over such a chain, and a count of nodes per label. First run after opening
and warm runs, each executor in a fresh process, as
bench/aggregate_expand_bench.py runs them.

Usage: PYTHONPATH=python .venv/bin/python bench/path_bench.py DATA_DIR STORE_DIR [runs]"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aggregate_expand_bench import main  # noqa: E402

QUERIES = {
    "shortest bound": "MATCH (a:Person {name: 'person-7'}), (b:Person {name: 'person-9'}) "
                      "MATCH p = shortestPath((a)-[:KNOWS*..6]-(b)) RETURN length(p)",
    "shortest by names": "MATCH p = shortestPath((a:Person {name: 'person-7'})-[:KNOWS*..6]-"
                         "(b:Person {name: 'person-9'})) RETURN length(p)",
    "shortest directed": "MATCH (a:Person {name: 'person-7'}), (b:Person {name: 'person-9'}) "
                         "MATCH p = shortestPath((a)-[:KNOWS*..6]->(b)) RETURN length(p)",
    "chain to last": "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c:Person {name: 'person-9'}) RETURN count(*)",
    "chain via middle": "MATCH (a:Person)-[:KNOWS]->(b:Person {name: 'person-9'})-[:KNOWS]->(c) "
                        "RETURN count(*)",
    "chain to last limit": "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person {name: 'person-9'}) "
                           "WHERE a.age > 50 RETURN a.name LIMIT 5",
    "nodes per label": "MATCH (n) RETURN labels(n) AS l, count(*) AS c",
}

if __name__ == "__main__":
    main(QUERIES, __file__)
