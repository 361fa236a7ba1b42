import pytest

from korvel import Client

A = "00000000-0000-0000-0000-00000000000a"
B = "00000000-0000-0000-0000-00000000000b"


def file_uri(tmp_path, ns="acme"):
    return f"file://{tmp_path}?ns={ns}"


def test_flush_signature_and_doc():
    assert Client.flush.__text_signature__ == "($self)"
    assert Client.flush.__doc__ == "Flush the memtable into L0 SSTs."


def test_flush_commits_staged_writes_first(tmp_path):
    c = Client(file_uri(tmp_path))
    c.upsert_node("P", A, {"v": 1})
    c.upsert_edge("E", A, B, {"w": 2})
    assert c.flush() is None
    assert c.commit() is None
    sst_dir = tmp_path / "acme" / "sst" / "level0"
    names = sorted(p.name for p in sst_dir.iterdir())
    assert any(n.endswith("-nodes.parquet") for n in names)
    assert any("-edges-fwd-E." in n for n in names)
    assert any(n.endswith("-edges-inv-E.csr") for n in names)


def test_flush_of_an_empty_client_is_a_no_op():
    c = Client("memory://t")
    assert c.flush() is None
    assert c.flush() is None


def test_flushed_rows_survive_reopen(tmp_path):
    c = Client(file_uri(tmp_path))
    c.upsert_node("P", A, {"v": 1})
    c.flush()
    del c
    c = Client(file_uri(tmp_path))
    c.upsert_node("P", B, {"v": 2})
    assert c.commit() is not None
    c.flush()


REPORT_KEYS = ["applied", "manifest_version_before", "manifest_version_after", "l0_before",
               "l0_after", "source_ssts_removed", "new_ssts_written", "bloom_sidecars_written"]


def nid(n):
    return f"00000000-0000-0000-0000-{n:012x}"


def two_flushes(c):
    for n in (1, 2):
        c.upsert_node("P", nid(n), {"v": n})
        c.upsert_edge("E", nid(n), nid(n + 1), {})
        c.flush()


def test_compact_signatures():
    assert Client.compact.__text_signature__ == "($self)"
    assert Client.acompact.__text_signature__ == "($self)"
    assert "leveled compaction pass" in Client.compact.__doc__


def test_compact_on_a_fresh_namespace_reports_nothing():
    c = Client("memory://t")
    r = c.compact()
    assert list(r) == REPORT_KEYS
    assert r["applied"] is False
    assert r["source_ssts_removed"] == r["new_ssts_written"] == r["bloom_sidecars_written"] == 0
    assert r["manifest_version_before"] <= r["manifest_version_after"]


def test_compact_merges_level_zero(tmp_path):
    c = Client(file_uri(tmp_path))
    two_flushes(c)
    r = c.compact()
    assert r["applied"] is True
    assert r["l0_before"] == 2
    assert r["l0_after"] == 0
    assert r["source_ssts_removed"] == 6
    assert r["new_ssts_written"] == 3
    assert r["manifest_version_after"] == r["manifest_version_before"] + 1
    assert c.compact()["applied"] is False


def test_acompact_outside_a_loop_raises():
    c = Client("memory://t")
    with pytest.raises(RuntimeError, match="no running event loop"):
        c.acompact()


def test_acompact_resolves_to_the_report():
    import asyncio

    c = Client("memory://t")
    two_flushes(c)

    async def main():
        first, second = await asyncio.gather(c.acompact(), c.acompact())
        return first, second

    reports = asyncio.run(main())
    assert all(list(r) == REPORT_KEYS for r in reports)
    # The two passes run on worker threads and either may take the
    # compaction lock first: one applies, the other plans over what it
    # installed.
    applied = [r for r in reports if r["applied"]]
    idle = [r for r in reports if not r["applied"]]
    assert len(applied) == 1 and len(idle) == 1
    assert idle[0]["manifest_version_before"] == applied[0]["manifest_version_after"]


def test_cancelled_acompact_frees_the_mutexes():
    import asyncio

    c = Client("memory://t")
    two_flushes(c)

    async def main():
        f = c.acompact()
        f.cancel()
        try:
            await f
        except asyncio.CancelledError:
            pass
        return await c.acompact()

    r = asyncio.run(main())
    assert list(r) == REPORT_KEYS
    c.upsert_node("P", nid(9), {})
    assert c.commit() is not None


def test_reads_agree_across_flush_and_compaction(tmp_path):
    c = Client(file_uri(tmp_path))
    for n in range(1, 6):
        c.upsert_node("P", nid(n), {"v": n})
        c.upsert_edge("E", nid(n), nid(n % 5 + 1), {"w": n})
    c.flush()
    c.upsert_node("P", nid(2), {"v": 20})
    c.tombstone_node("P", nid(3))
    c.tombstone_edge("E", nid(1), nid(2))
    c.flush()

    def state():
        nodes = sorted((r["id"], r["properties"]["v"]) for r in c.scan_label("P"))
        out = [(e["dst"], e["properties"]) for e in c.out_edges("E", nid(4))]
        edges = sorted((e["src"], e["dst"]) for e in c.scan_edge_type("E"))
        return nodes, out, edges

    before = state()
    assert c.compact()["applied"] is True
    assert state() == before
    assert (nid(3), 3) not in before[0]
    assert (nid(1), nid(2)) not in before[2]
    del c
    c = Client(file_uri(tmp_path))
    assert state() == before
