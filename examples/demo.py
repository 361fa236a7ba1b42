"""A tour of what korvel does today: write to a file:// namespace, commit, reopen."""

import gc
import tempfile
import uuid

import korvel
import pandas as pd  # after korvel on purpose: import order must not matter

print(f"korvel {korvel.__version__}")

with tempfile.TemporaryDirectory() as root:
    uri = f"file://{root}?ns=demo"
    alice, bob, carol = (str(uuid.uuid4()) for _ in range(3))

    client = korvel.Client(uri)
    print("store:", client.store_repr(), "namespace:", client.namespace_prefix())
    client.upsert_node("Person", alice, {"name": "Alice", "age": 34})
    client.upsert_node("Person", bob, {"name": "Bob", "embedding": [0.1, 0.2, 0.3]})
    client.upsert_node_with_labels(["Person", "Admin"], carol, {"name": "Carol"})
    client.upsert_edge("KNOWS", alice, bob, {"since": 2019})
    client.upsert_edge("KNOWS", bob, carol, {})
    print("first commit, last LSN:", client.commit())
    print("empty commit:", client.commit())

    del client  # staged but uncommitted writes would be lost here
    gc.collect()

    client = korvel.Client(uri)  # recovery replays the committed batch
    client.tombstone_edge("KNOWS", bob, carol)
    print("after reopen, next commit's LSN:", client.commit())
    print("cache stats:", client.cache_stats())

    hits, misses, inserts, usage = client.cache_stats()
    print(pd.DataFrame({"hits": [hits], "misses": [misses], "inserts": [inserts], "bytes": [usage]}).to_string(index=False))

    # Bulk loads: a Parquet file of nodes and a small markdown vault.
    import os
    import pyarrow as pa
    import pyarrow.parquet as pq

    people = os.path.join(root, "people.parquet")
    person_ids = [uuid.uuid4() for _ in range(1000)]
    pq.write_table(pa.table({
        "node_id": pa.array([p.bytes for p in person_ids], pa.binary(16)),
        "name": [f"person {i}" for i in range(1000)],
        "score": pa.array(range(1000), pa.float32()),
    }), people)
    print("parquet rows loaded:", client.load_parquet_nodes("Person", people, commit_every=256))
    print("commit of the rows after the last commit point, LSN:", client.commit())

    vault = os.path.join(root, "vault")
    os.makedirs(os.path.join(vault, "ideas"))
    with open(os.path.join(vault, "index.md"), "w") as f:
        f.write("# Index\nSee [[Graphs]] and [[missing note]]. #topic/graphs\n")
    with open(os.path.join(vault, "ideas", "graphs.md"), "w") as f:
        f.write("---\naliases: [networks]\n---\nBack to [[index]]. ![[index]]\n")
    report = client.load_vault(vault, placeholders=True)
    print("vault:", {k: v for k, v in report.items() if v})
    person = client.lookup_node("Person", str(person_ids[7]))
    assert person is not None  # None for an id that is not there
    print("person 7:", person["properties"])
    keys = {n["id"]: n["properties"]["key"] for n in client.scan_label("Note")}
    print("notes:", sorted(keys.values()))
    print("links:", sorted((keys[e["src"]], keys[e["dst"]]) for e in client.scan_edge_type("LINKS_TO")))

    # Cypher: parameters, CREATE/MATCH, a constraint, SHOW INDEXES, acypher.
    import asyncio

    client.cypher("CREATE CONSTRAINT FOR (c:City) REQUIRE c.name IS UNIQUE")
    client.cypher("CREATE INDEX FOR (p:Person) ON (p.score)")
    client.cypher("UNWIND $cities AS name CREATE (:City {name: name})", {"cities": ["Oslo", "Lima"]})
    client.cypher("MATCH (p:Person {name: 'Alice'}), (c:City {name: 'Oslo'}) CREATE (p)-[:LIVES_IN]->(c)")
    try:
        client.cypher("CREATE (:City {name: 'Oslo'})")
    except RuntimeError as e:
        print("refused:", e)
    print("indexes:", [(r["name"], r["type"]) for r in client.cypher("SHOW INDEXES").rows()])
    print(client.cypher("MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN p.name AS person, c.name AS city").to_pandas())

    async def count_people():
        return (await client.acypher("MATCH (p:Person) RETURN count(p) AS n")).first()

    print("people:", asyncio.run(count_people()))
    staged = client.merge_nodes("City", [{"id": str(uuid.uuid4()), "name": "Kyiv"}])
    print("merged", staged, "city; commit LSN:", client.commit())
