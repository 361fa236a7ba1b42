import uuid

from korvel import Client


def node(i):
    return str(uuid.UUID(int=i + 1))


def names(path):
    return sorted(p.name for p in path.rglob("*") if p.is_file())


def test_history_and_sweep_keep_a_file_namespace_bounded(tmp_path, monkeypatch):
    monkeypatch.setenv("KORVEL_MANIFEST_HISTORY", "4")
    monkeypatch.setenv("KORVEL_ORPHAN_GRACE_SECONDS", "0")
    c = Client(f"file://{tmp_path}?ns=acme")
    for i in range(120):
        c.upsert_node("P", node(i), {"i": i})
        c.commit()
        if i % 10 == 9:
            c.flush()
    report = c.compact()
    assert set(report) == {"applied", "manifest_version_before", "manifest_version_after", "l0_before",
                           "l0_after", "source_ssts_removed", "new_ssts_written", "bloom_sidecars_written"}
    for i in range(120, 130):
        c.upsert_node("P", node(i), {"i": i})
        c.commit()
    c.compact()
    manifests = names(tmp_path / "acme" / "manifest")
    assert len([n for n in manifests if n.startswith("v")]) <= 4 + 8
    assert "p0000000000000000.json" in manifests
    assert len(names(tmp_path / "acme" / "wal")) <= 11
    assert len(names(tmp_path / "acme" / "sst")) < 12 * 3
    del c
    c = Client(f"file://{tmp_path}?ns=acme")
    assert len(c.scan_label("P")) == 130


def test_memory_namespace_sweeps_with_no_grace():
    c = Client("memory://space")
    for i in range(300):
        c.upsert_node("P", node(i), {"i": i})
        c.commit()
        if i % 50 == 49:
            c.flush()
    c.compact()
    for i in range(300, 340):
        c.upsert_node("P", node(i), {"i": i})
        c.commit()
    c.compact()
    assert len(c.scan_label("P")) == 340
    assert c.lookup_node("P", node(7))["properties"] == {"i": 7}
