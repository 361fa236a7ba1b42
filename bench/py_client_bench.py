"""Python-level throughput of korvel.Client: upserts/s and commits/s for
batch sizes 1, 100 and 10,000 on memory:// and file://; then the edge reads
(out_edges, in_edges, scan_edge_type), scan_label_arrow and scan_label rows/s, and
lookup_node calls/s; then Cypher: RETURN 1 through cypher and acypher, 8
concurrent acypher reads on one client against 8 clients, rows(), to_arrow()
and to_pandas() of a 1e6-row result, and merge_nodes of 1e5 rows against an
upsert_node loop."""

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


def run_reads(uri, nodes=2_000, fanout=10, label_rows=20_000):
    client = korvel.Client(uri)
    ids = [str(uuid.UUID(int=i + 1)) for i in range(max(nodes, label_rows))]
    for i in range(nodes):
        for k in range(1, fanout + 1):
            client.upsert_edge("E", ids[i], ids[(i * 7 + k) % nodes], {"w": k})
    for i in range(label_rows):
        client.upsert_node("Item", ids[i], {"n": i, "name": "item"})
    client.commit()
    if hasattr(client, "flush"):
        client.flush()
    for name, call in (("out_edges", client.out_edges), ("in_edges", client.in_edges)):
        t0 = time.perf_counter()
        found = sum(len(call("E", ids[i])) for i in range(nodes))
        dt = time.perf_counter() - t0
        print(f"  {name:<16} {nodes / dt:>12,.0f} calls/s ({found} edges)")
    t0 = time.perf_counter()
    n = len(client.scan_edge_type("E"))
    print(f"  scan_edge_type   {n / (time.perf_counter() - t0):>12,.0f} edges/s")
    t0 = time.perf_counter()
    table = client.scan_label_arrow("Item")
    print(f"  scan_label_arrow {table.num_rows / (time.perf_counter() - t0):>12,.0f} rows/s")
    t0 = time.perf_counter()
    rows = client.scan_label("Item")
    print(f"  scan_label       {len(rows) / (time.perf_counter() - t0):>12,.0f} rows/s")
    probes = [ids[(i * 7919) % label_rows] for i in range(2_000)]
    t0 = time.perf_counter()
    hits = sum(client.lookup_node("Item", node) is not None for node in probes)
    print(f"  lookup_node      {len(probes) / (time.perf_counter() - t0):>12,.0f} calls/s ({hits} hits)")


def run_cypher_bench(root):
    import asyncio

    client = korvel.Client("memory://cy")
    n = 5_000
    t0 = time.perf_counter()
    for _ in range(n):
        client.cypher("RETURN 1 AS x")
    print(f"  cypher RETURN 1   {n / (time.perf_counter() - t0):>12,.0f} calls/s")

    async def sequential():
        for _ in range(n):
            await client.acypher("RETURN 1 AS x")
    t0 = time.perf_counter()
    asyncio.run(sequential())
    print(f"  acypher RETURN 1  {n / (time.perf_counter() - t0):>12,.0f} calls/s (awaited one by one)")

    # 8 concurrent reads: one client (one request at a time) vs 8 clients.
    rows = 20_000
    clients = [korvel.Client(f"file://{root}?ns=conc{i}") for i in range(8)]
    for c in clients:
        c.cypher("UNWIND range(1, $n) AS i CREATE (:Item {i: i})", {"n": rows})
    query = "MATCH (n:Item) WHERE n.i % 7 = 3 RETURN count(n) AS c"

    async def concurrent(targets):
        await asyncio.gather(*(t.acypher(query) for t in targets))
    for label, targets in (("1 client ", [clients[0]] * 8), ("8 clients", clients)):
        t0 = time.perf_counter()
        asyncio.run(concurrent(targets))
        dt = time.perf_counter() - t0
        print(f"  8 acypher reads, {label} {dt * 1000:>9,.1f} ms ({8 * rows / dt:,.0f} rows scanned/s)")
    del clients

    big = client.cypher("UNWIND range(1, 1000000) AS i RETURN i, toString(i) AS s")
    for name in ("rows", "to_arrow", "to_pandas"):
        t0 = time.perf_counter()
        getattr(big, name)()
        print(f"  {name + '()':<17} {len(big) / (time.perf_counter() - t0):>12,.0f} rows/s (1e6 rows)")

    m = 100_000
    ids = [str(uuid.UUID(int=i + 1)) for i in range(m)]
    batch = [{"id": ids[i], "n": i, "name": "item"} for i in range(m)]
    for label, unique in (("", False), (" (unique n)", True)):
        a = korvel.Client(f"memory://merge{int(unique)}a")
        b = korvel.Client(f"memory://merge{int(unique)}b")
        if unique:
            a.cypher("CREATE CONSTRAINT FOR (x:Item) REQUIRE x.n IS UNIQUE")
            b.cypher("CREATE CONSTRAINT FOR (x:Item) REQUIRE x.n IS UNIQUE")
        t0 = time.perf_counter()
        a.merge_nodes("Item", batch)
        merge_rate = m / (time.perf_counter() - t0)
        t0 = time.perf_counter()
        for row in batch:
            b.upsert_node("Item", row["id"], {"n": row["n"], "name": row["name"]})
        loop_rate = m / (time.perf_counter() - t0)
        print(f"  merge_nodes{label:<12} {merge_rate:>12,.0f} rows/s; upsert_node loop {loop_rate:,.0f} rows/s")


def main():
    with tempfile.TemporaryDirectory() as root:
        for scheme in ("memory", "file"):
            for batch in BATCHES:
                ns = f"b{batch}"
                uri = f"memory://{ns}" if scheme == "memory" else f"file://{root}?ns={ns}"
                upserts, commits = run(uri, batch)
                print(f"{scheme}:// batch={batch:>6}: {upserts:>12,.0f} upserts/s "
                      f"{commits:>10,.1f} commits/s")
        for scheme in ("memory", "file"):
            print(f"{scheme}:// reads:")
            run_reads("memory://reads" if scheme == "memory" else f"file://{root}?ns=reads")
        print("cypher:")
        run_cypher_bench(root)


if __name__ == "__main__":
    main()
