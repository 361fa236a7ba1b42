"""Python-level write throughput of korvel.Client: upserts/s and commits/s
for batch sizes 1, 100 and 10,000 on memory:// and file://."""

import gc
import tempfile
import time
import uuid

import korvel

TOTAL = 20_000
BATCHES = (1, 100, 10_000)


def run(uri, batch):
    client = korvel.Client(uri)
    ids = [str(uuid.UUID(int=i + 1)) for i in range(TOTAL)]
    staged = committed = 0
    stage_time = commit_time = 0.0
    # Small batches commit often; cap their total so each row stays quick.
    total = min(TOTAL, batch * 200)
    for start in range(0, total, batch):
        t0 = time.perf_counter()
        for i in range(start, min(start + batch, total)):
            client.upsert_node("Item", ids[i], {"n": i, "name": "item"})
        t1 = time.perf_counter()
        client.commit()
        t2 = time.perf_counter()
        staged += min(batch, total - start)
        committed += 1
        stage_time += t1 - t0
        commit_time += t2 - t1
    del client
    gc.collect()
    return staged / stage_time, committed / commit_time


def main():
    with tempfile.TemporaryDirectory() as root:
        for scheme in ("memory", "file"):
            for batch in BATCHES:
                ns = f"b{batch}"
                uri = f"memory://{ns}" if scheme == "memory" else f"file://{root}?ns={ns}"
                upserts, commits = run(uri, batch)
                print(f"{scheme}:// batch={batch:>6}: {upserts:>12,.0f} upserts/s "
                      f"{commits:>10,.1f} commits/s")


if __name__ == "__main__":
    main()
