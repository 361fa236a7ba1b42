import random
import uuid

import pytest

from korvel import Client

A = "00000000-0000-0000-0000-00000000000a"
B = "00000000-0000-0000-0000-00000000000b"


@pytest.fixture
def client():
    return Client("memory://t")


def file_uri(tmp_path, ns="acme"):
    return f"file://{tmp_path}?ns={ns}"


def flush_if_available(c):
    if not hasattr(c, "flush"):
        pytest.skip("Client.flush is not available yet")
    c.flush()


@pytest.mark.parametrize("name, signature, doc", [
    ("lookup_node", "(self, /, label, id)", "Look up a single node by `(label, id)`."),
    ("scan_label", "(self, /, label)", "All nodes under `label` (memtable + SSTs, last-write-wins)."),
])
def test_signatures_and_docstrings(name, signature, doc):
    import inspect
    method = getattr(Client, name)
    assert str(inspect.signature(method)) == signature
    assert method.__doc__ == doc


def test_node_view_dict(client):
    client.upsert_node_with_labels(["Person", "Admin"], A, {"name": "ann", "age": 7})
    assert client.lookup_node("Person", A) is None  # staged, not committed
    lsn = client.commit()
    view = client.lookup_node("Person", A)
    assert list(view) == ["id", "label", "labels", "lsn", "schema_version", "properties"]
    assert view == {"id": A, "label": "Admin", "labels": ["Admin", "Person"], "lsn": lsn,
                    "schema_version": 0, "properties": {"age": 7, "name": "ann"}}
    assert client.lookup_node("Admin", A) == view
    assert client.lookup_node("Company", A) is None
    assert client.lookup_node("", A) is None  # the empty name, not "any label"
    assert client.scan_label("Admin") == [view]
    assert client.scan_label("Company") == []


def test_tombstones_and_last_write_wins(client):
    client.upsert_node("P", B, {"v": 1})
    client.upsert_node("P", A, {"v": 1})
    client.commit()
    client.upsert_node("P", A, {"v": 2})
    client.tombstone_node("P", B)
    client.commit()
    assert client.lookup_node("P", B) is None
    assert [n["properties"]["v"] for n in client.scan_label("P")] == [2]
    assert client.lookup_node("P", A)["properties"] == {"v": 2}


@pytest.mark.parametrize("args, kwargs, exc, text", [
    ((1, A), {}, TypeError, "argument 'label'"),
    (("P", None), {}, TypeError, "argument 'id'"),
    (("P",), {}, TypeError, "missing 1 required positional argument: 'id'"),
    (("P", A, 3), {}, TypeError, "takes 2 positional arguments but 3 were given"),
    (("P",), {"ident": A}, TypeError, "unexpected keyword argument 'ident'"),
    ((1, "nope"), {}, TypeError, "argument 'label'"),
    (("P", "nope"), {}, ValueError, "invalid UUID 'nope': "),
])
def test_lookup_argument_errors(client, args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        client.lookup_node(*args, **kwargs)
    assert text in str(info.value)


@pytest.mark.parametrize("args, exc, text", [
    ((), TypeError, "missing 1 required positional argument: 'label'"),
    ((None,), TypeError, "argument 'label'"),
    (("P", "Q"), TypeError, "takes 1 positional arguments but 2 were given"),
])
def test_scan_argument_errors(client, args, exc, text):
    with pytest.raises(exc) as info:
        client.scan_label(*args)
    assert text in str(info.value)


def test_scan_orders_by_id_bytes(client):
    ids = [str(uuid.UUID(int=random.getrandbits(128))) for _ in range(40)]
    for i, node in enumerate(ids):
        client.upsert_node("P", node, {"i": i})
    client.commit()
    assert [n["id"] for n in client.scan_label("P")] == sorted(ids)


def test_random_model(tmp_path):
    rnd = random.Random(12)
    c = Client(file_uri(tmp_path))
    pool = [str(uuid.UUID(int=rnd.getrandbits(128))) for _ in range(30)]
    labels = ["A", "B"]
    model = {}      # id -> (labels, v) committed
    pending = {}
    for step in range(300):
        op = rnd.random()
        node = rnd.choice(pool)
        if op < 0.5:
            ls = sorted(set(rnd.sample(labels, rnd.randint(1, 2))))
            c.upsert_node_with_labels(ls, node, {"v": step})
            pending[node] = (ls, step)
        elif op < 0.65:
            c.tombstone_node("A", node)
            pending[node] = None
        elif op < 0.8:
            c.commit()
            model.update(pending)
            pending.clear()
        elif op < 0.83 and hasattr(c, "flush"):
            c.flush()
            model.update(pending)
            pending.clear()
        for label in labels:
            probe = rnd.choice(pool)
            want = model.get(probe)
            got = c.lookup_node(label, probe)
            if want is None or label not in want[0]:
                assert got is None
            else:
                assert got["properties"] == {"v": want[1]} and got["labels"] == want[0]
        label = rnd.choice(labels)
        expect = sorted(n for n, w in model.items() if w is not None and label in w[0])
        assert [n["id"] for n in c.scan_label(label)] == expect


def test_missing_sst_object_is_a_storage_error(tmp_path):
    c = Client(file_uri(tmp_path))
    c.upsert_node("P", A, {"v": 1})
    c.commit()
    flush_if_available(c)
    for sst in tmp_path.rglob("*.parquet"):
        sst.unlink()
    with pytest.raises(RuntimeError) as info:
        c.scan_label("P")
    assert str(info.value).startswith("korvel storage error: ")
    c.upsert_node("P", B, {"v": 2})
    c.commit()
    assert c.lookup_node("P", B)["properties"] == {"v": 2}
