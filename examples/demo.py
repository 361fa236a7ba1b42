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
