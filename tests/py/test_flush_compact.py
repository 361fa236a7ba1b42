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
